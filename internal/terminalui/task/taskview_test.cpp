/*
 * Feeds sample command output to the pure view readers and compares the exact Chinese text they
 * return. The task tests build up: text is decoded into a value, taskValue prints it, and
 * taskOutput finds the preview object in mixed output, then adds the approval phrase, the result
 * or an error according to the running and failed flags. The tunnel test takes output through
 * tunnelStage, then checks the field readers and whole pages.
 */
#include "internal/terminalui/task/taskview.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kestry::terminalui {
namespace {

TEST(TaskViewTest, Values) {
  std::string digest = "[";
  // Gives 0, 8, 16 up to 248: 32 numbers that fit a byte, printed as two hex digits apiece, so 8
  // becomes 08 and 248 becomes f8.
  for (int i = 0; i < 32; ++i) digest += (i ? "," : "") + std::to_string(i * 8);
  digest += "]";
  // Also 32 numbers, but 256 is one past a byte, so the digest is reported as malformed. The
  // three-number row has the wrong length for a digest and prints as a plain list.
  std::string bad_digest = "[256";
  for (int i = 0; i < 31; ++i) bad_digest += ",1";
  bad_digest += "]";
  struct Row {
    std::string name, json, out;
  };
  // Numbers keep their spelling, so 2^64 is not rounded or wrapped by a numeric type. Nested
  // arrays are flattened into the parent's list, and object members print in name order (a before
  // b), indented two more spaces per level.
  const std::vector<Row> rows = {
      {"DefinitionDigest", digest,
       "0008101820283038404850586068707880889098a0a8b0b8c0c8d0d8e0e8f0f8"},
      {"DefinitionDigest", bad_digest, "摘要格式异常"},
      {"DefinitionDigest", "[1,2,3]", "1  |  2  |  3"},
      {"X", "null", "无"},
      {"X", "true", "是"},
      {"X", "false", "否"},
      {"X", "\"\"", "无"},
      {"X", "\"a\\u00e9\\ud83d\\ude00\"", "aé😀"},
      {"X", "18446744073709551616", "18446744073709551616"},
      {"X", "-1.50e+3", "-1.50e+3"},
      {"X", "[null,[1,2],\"x\"]", "无  |  1  |  2  |  x"},
      {"X", "{\"b\":1,\"a\":{\"c\":null}}", "\n  a：\n    c：无\n  b：1"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.json);
    size_t end = 0;
    auto v = decodeJSONAt(row.json, 0, &end);
    ASSERT_TRUE(v.has_value());
    EXPECT_EQ(end, row.json.size());
    EXPECT_EQ(taskValue(row.name, *v), row.out);
  }
}

TEST(TaskViewTest, DecoderRefusesMalformedAndDeepValues) {
  const std::vector<std::string> bad = {
      "{",
      "{\"a\"}",
      "{\"a\":}",
      "[1,]",
      "\"\x01\"",
      "01x",
      "{\"a\":1,}",
      "\"\\x\"",
      "tru",
      "-",
      "1.",
      "{a:1}",
      std::string(65, '[') + std::string(65, ']'),
  };
  for (const std::string& text : bad) {
    SCOPED_TRACE(text);
    size_t end = 0;
    auto v = decodeJSONAt(text, 0, &end);
    // The decoder reads one value and leaves what follows to its caller, so stopping short also
    // counts as refusal: 01x may yield the 0 with the offset still before the end.
    EXPECT_TRUE(!v.has_value() || end != text.size());
  }
  const std::string deep = std::string(64, '[') + std::string(64, ']');
  EXPECT_TRUE(decodeJSONAt(deep, 0, nullptr).has_value());
  // An object past the cap is no object: the view keeps waiting.
  std::string nested = "{\"resolvedAction\":";
  // Seventy inner objects inside the resolvedAction wrapper need 71 closing braces and pass the
  // cap of 64.
  for (int i = 0; i < 70; ++i) nested += "{\"a\":";
  nested += "1" + std::string(71, '}');
  EXPECT_EQ(taskOutput(nested, true, false), "正在读取并验证签名任务…");
}

// The action's own Timeout is 2500000000 while the outer timeoutMs is 2500; the view prints the
// outer one. The digest is written before the arguments here but shown after them, because the
// view sets its own order.
constexpr std::string_view kPreview =
    "{\n  \"resolvedAction\": {\n    \"ID\": \"logs.rotate\",\n    \"Version\": 7,\n"
    "    \"DefinitionDigest\": [1,2,3],\n    \"Arguments\": [\"-c\", \"x\"],\n"
    "    \"Environment\": {\"LANG\": \"C\"},\n    \"Timeout\": 2500000000,\n"
    "    \"Cleanup\": \"\"\n  },\n  \"timeoutMs\": 2500,\n  \"resultOutputEncoding\": "
    "\"base64\"\n}\n";

TEST(TaskViewTest, TaskOutputStages) {
  const std::string preview_text =
      "签名任务 · 执行前核对\n\n任务编号：logs.rotate\n定义版本：7\n参数：-c  |  x\n"
      "环境变量：\n  LANG：C\n清理方式：无\n定义摘要：1  |  2  |  3\n超时：2500 "
      "毫秒\n结果编码：base64\n"
      "以上内容来自已验签的任务定义；运行仍需你输入一次性确认口令。";
  const std::string prompt =
      "Type \"approve 0123456789abcdef\" to execute this resolved action; anything else "
      "denies. Ctrl+C cancels.\n";
  const std::string confirm =
      "\n\n确认运行请输入以下完整内容：\napprove 0123456789abcdef\n"
      "输入其他内容会拒绝执行；按 Esc 可取消。";
  // Extra has no Chinese label, so its own name is printed. The lines come out in name order,
  // CleanupVerified to Started, not as written.
  const std::string result =
      "{\"taskResult\":{\"Started\":false,\"ExitCode\":-1,\"Output\":\"\",\"CleanupVerified\":"
      "true,\"Extra\":null}}\n";
  const std::string result_text =
      "\n\n执行结果\n\n清理已核验：是\n退出代码：-1\nExtra：无\n结果内容（Base64）：无\n已启动：否";
  EXPECT_EQ(taskOutput("", true, false), "正在读取并验证签名任务…");
  // The scan has to pass a stray brace and a valid object without resolvedAction before it reaches
  // the preview.
  EXPECT_EQ(taskOutput("noise { not json {\"x\":1} " + std::string(kPreview), true, false),
            preview_text);
  const std::string with_prompt = std::string(kPreview) + prompt;
  // The prompt adds the confirm text while the task runs. The result page drops it, and a
  // taskResult after the prompt replaces it, so a finished task no longer asks for the phrase.
  EXPECT_EQ(taskOutput(with_prompt, true, false), preview_text + confirm);
  EXPECT_EQ(taskOutput(with_prompt, false, false), preview_text);
  EXPECT_EQ(taskOutput(with_prompt + result, true, false), preview_text + result_text);
  EXPECT_EQ(taskApprovalCommand(with_prompt), "approve 0123456789abcdef");
  // A prompt cut off while output is still arriving must not yield a phrase: there are 2 digits
  // here and 4 below, where 16 are needed.
  EXPECT_EQ(taskApprovalCommand("Type \"approve 01"), std::nullopt);
  EXPECT_EQ(taskApprovalCommand("approve 0123"), std::nullopt);
}

TEST(TaskViewTest, TaskErrors) {
  struct Row {
    std::string raw, out;
  };
  const std::vector<Row> rows = {
      {"NAMED_TASK_CANCELED\n", "任务已取消。\n故障代码：NAMED_TASK_CANCELED"},
      {"x NAMED_TASK_PLATFORM_UNSUPPORTED\n",
       "当前系统不支持此签名任务。\n故障代码：NAMED_TASK_PLATFORM_UNSUPPORTED"},
      // The first code of the table wins.
      {"NAMED_TASK_CANCELED NAMED_TASK_ARGUMENTS_INVALID",
       "任务参数不完整或格式不正确。\n故障代码：NAMED_TASK_ARGUMENTS_INVALID"},
      {"NAMED_TASK_FAILED", "签名任务未完成。请检查参数、签名和当前系统。"},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(taskError(row.raw), row.out);
    EXPECT_EQ(taskOutput(row.raw, false, true), row.out);
  }
}

TEST(TunnelViewTest, StagesFromRecordedOutput) {
  const std::string create_consent =
      "Tunnel grant preview\n  target: 10.0.0.5:22\n  duration: 10m0s\n"
      "  max concurrent streams: 8\n  max aggregate bytes: 1048576\nApprove this exact grant? "
      "[y/N] ";
  const std::string join_consent =
      "Paste the Kestry tunnel invitation token: \n  remote exact target: 10.0.0.5:22\n"
      "  local listener: 127.0.0.1:40000 (loopback only)\n  duration: 10m0s\n"
      "Approve this exact grant and local listener? [y/N] ";
  struct Row {
    std::string out;
    int action;
    bool sent;
    int stage;
  };
  // Output accumulates, so later text has to win: join_consent still contains the paste prompt yet
  // gives the consent stage. Sending consent returns the stage to starting until a new marker
  // appears.
  const std::vector<Row> rows = {
      {"", 0, false, tunnelStarting},
      {create_consent, 0, false, tunnelConsent},
      {create_consent, 0, true, tunnelStarting},
      {create_consent + "\nInvitation (share only with the intended peer):\nTOKEN\n", 0, true,
       tunnelAnswer},
      {create_consent + "\nInvitation (share only with the intended peer):\n", 0, false,
       tunnelAnswer},
      {"Connected: Direct\n", 0, true, tunnelConnecting},
      {"Grant active: 1\n", 0, true, tunnelActive},
      {"Paste the Kestry tunnel invitation token: ", 1, false, tunnelInvitation},
      {join_consent, 1, false, tunnelConsent},
      {join_consent, 1, true, tunnelStarting},
      {join_consent + "\nEncrypted answer token (paste at provider):\n\n  ANSWER\n", 1, true,
       tunnelConnecting},
      {"Listening: 127.0.0.1:40000 (Direct path)\n", 1, true, tunnelActive},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.out);
    EXPECT_EQ(tunnelStage(row.out, row.action, row.sent), row.stage);
  }
  // The bracketed remark after the address is not part of the value.
  EXPECT_EQ(tunnelField(join_consent, "local listener:"), "127.0.0.1:40000");
  EXPECT_EQ(tunnelField("  Listening: 127.0.0.1:1 (Direct path)", "Listening:"), "127.0.0.1:1");
  EXPECT_EQ(tunnelField("", "target:"), "正在读取…");
  EXPECT_EQ(outputLineAfter("A:\n\n  x y \nz", "A:"), "x y");
  EXPECT_EQ(outputLineAfter("A:\n \n", "A:"), "");
  EXPECT_EQ(outputLineAfter("", "A:"), "");
  EXPECT_EQ(tunnelOutput(create_consent, 0, false, false),
            "创建 TCP 连接\n\n共享目标：10.0.0.5:22\n有效期：10m0s\n最大并发通道：8\n"
            "总流量上限：1048576 字节\n\n仅建立直连，不开放公网监听、系统 Shell 或代理。\n"
            "是否允许共享这个目标？");
  // The join text carries no stream or byte limit, so both fields show the placeholder.
  EXPECT_EQ(tunnelOutput(join_consent, 1, false, false),
            "加入 TCP 连接\n\n对方目标：10.0.0.5:22\n本机监听：127.0.0.1:40000\n有效期：10m0s\n"
            "最大并发通道：正在读取…\n总流量上限：正在读取… 字节\n\n"
            "仅在本机回环地址监听。是否允许建立此连接？");
  EXPECT_EQ(tunnelOutput("Invitation (share only with the intended peer):\n", 0, true, false),
            "TCP 邀请已生成\n\n仅将下方邀请发给预期的对方：\n\n\n"
            "对方加入后，请把其返回的回答码粘贴到下方输入框。");
  EXPECT_EQ(tunnelOutput("TUNNEL_CONSENT_DENIED", 0, true, true), "本机已拒绝这次 TCP 连接。");
  EXPECT_EQ(tunnelOutput("x", 0, true, true), "TCP 连接已结束。请核对邀请、网络和对方状态后重试。");
  EXPECT_EQ(tunnelOutput("Grant active:\n  target: 1.2.3.4:5", 0, true, false),
            "TCP 共享已建立\n\n共享目标：1.2.3.4:5\n仅此目标可通过本次连接访问。按 Esc 可结束。");
}

}  // namespace
}  // namespace kestry::terminalui
