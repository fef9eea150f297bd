/*
 * Checks the form helpers with tables of inputs and exact outputs, user messages included, so
 * changing a sentence in forms.cpp means changing it here too. Each loop puts its row's input into
 * SCOPED_TRACE, which names the row when a check fails. The tests share no fixture and can run in
 * any order.
 */
#include "internal/terminalui/common/forms.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kestry::terminalui {
namespace {

TEST(FormsTest, EndpointPunctuationMap) {
  struct Row {
    std::string in, whole, typing;
  };
  // `whole` is the result without list separators kept, `typing` the result with them kept; they
  // differ only in rows holding a comma or "、". In the last row a lone 0xFF byte, never valid in
  // UTF-8, must survive while the full-width colon after it is still mapped.
  const std::vector<Row> rows = {
      {"１９２．１６８．１．２：２２", "192.168.1.2:22", "192.168.1.2:22"},
      {"22,80", "22.80", "22,80"},
      {"22、80，81", "22.80.81", "22、80，81"},
      {"1。2｡3٫4،5", "1.2.3.4.5", "1.2.3.4.5"},
      {"a∶b﹕c", "a:b:c", "a:b:c"},
      {"［::1］：２２", "[::1]:22", "[::1]:22"},
      {"中文 x", "中文 x", "中文 x"},
      {std::string("\xff\xef\xbc\x9a", 4), std::string("\xff:", 2), std::string("\xff:", 2)},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.in);
    EXPECT_EQ(normalizeEndpointPunctuation(row.in, false), row.whole);
    EXPECT_EQ(normalizeEndpointPunctuation(row.in, true), row.typing);
  }
}

TEST(FormsTest, NormalizeAndValidateEndpoint) {
  // The messages are spelled out because the constants in forms.cpp sit in an unnamed namespace
  // and cannot be named from here.
  const std::string format = "请输入端口或 IP:端口；IPv6 地址需要方括号。";
  const std::string number = "请填写数字 IP 和 1–65535 的端口。";
  const std::string listener = "加入连接只允许监听本机回环地址。";
  // `valid` and `validListener` hold the expected message, and an empty one means the address is
  // accepted.
  struct Row {
    std::string in, normal, valid, validListener;
  };
  const std::vector<Row> rows = {
      {"22", "127.0.0.1:22", "", ""},
      {" ２２ ", "127.0.0.1:22", "", ""},
      {"[::1]:22", "[::1]:22", "", ""},
      {"10.0.0.5:8080", "10.0.0.5:8080", "", listener},
      {"10.0.0.5:0", "10.0.0.5:0", number, number},
      {"10.0.0.5:65536", "10.0.0.5:65536", number, number},
      {"localhost:22", "localhost:22", number, number},
      {"::1:22", "::1:22", format, format},
      {"10.0.0.5", "10.0.0.5", format, format},
      {"", "", format, format},
      {"[::1]22", "[::1]22", format, format},
      {"[fe80::1]:443", "[fe80::1]:443", "", listener},
      {"127.0.0.2:9", "127.0.0.2:9", "", ""},
      {"10.0.0.5:+80", "10.0.0.5:+80", number, number},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.in);
    EXPECT_EQ(normalizeEndpoint(row.in), row.normal);
    // The raw input is passed, not the normalized one, so this also covers the normalization
    // inside validateEndpoint.
    EXPECT_EQ(validateEndpoint(row.in, false), row.valid);
    EXPECT_EQ(validateEndpoint(row.in, true), row.validListener);
  }
}

TEST(FormsTest, ServiceLists) {
  // One input mixes an ASCII comma, a full-width semicolon, full-width digits and a final line
  // break, which must not add a fourth service.
  auto ok = parseTCPTargets("22,80；１０．０．０．５：８０８０\n");
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(*ok, (std::vector<std::string>{"127.0.0.1:22", "127.0.0.1:80", "10.0.0.5:8080"}));
  struct Row {
    std::string in, message;
  };
  // The rows fail at successive stages: no fields at all, a bad port, then two lists whose
  // addresses are valid one by one but refused together by networksession::Validate. The last row
  // shows a format message passed on unchanged.
  const std::vector<Row> rows = {
      {",,;\n", "请填写 1–128 个本机或私网服务地址，多个地址用逗号分隔"},
      {"10.0.0.5:0", "请填写数字 IP 和 1–65535 的端口。"},
      {"8.8.8.8:53", "只可共享本机或私网中不重复的服务地址"},
      {"22,22", "只可共享本机或私网中不重复的服务地址"},
      {"::1:22", "请输入端口或 IP:端口；IPv6 地址需要方括号。"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.in);
    auto r = parseTCPTargets(row.in);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text(), row.message);
  }
  // The ports 1001 to 1129 are valid and distinct, so only their number, one above the 128 in the
  // message, can fail the list.
  std::string many;
  for (int i = 1; i <= 129; ++i) many += std::to_string(1000 + i) + ",";
  EXPECT_FALSE(parseTCPTargets(many).ok());
}

TEST(FormsTest, Invitations) {
  // A link broken over lines is joined, while the words in the next check keep their double blank.
  EXPECT_EQ(normalizePastedInvitation("  https://kestry.test/s\n#abc \r\n def  "),
            "https://kestry.test/s#abcdef");
  EXPECT_EQ(normalizePastedInvitation(" apple  banana "), "apple  banana");
  EXPECT_EQ(normalizePastedInvitation("https：//a b"), "https：//ab");
  struct Row {
    std::string in;
    bool ok;
    std::string out;
  };
  // The accepted host is "kestry.test", so another port, scheme or host is refused even when the
  // rest of the link fits.
  const std::vector<Row> rows = {
      {" https://kestry.test/ssh#k ", true, "https://kestry.test/ssh#k"},
      {"https://kestry.test:8443/ssh", false, "请粘贴完整 Kestry 邀请链接，或输入三个英文单词"},
      {"http://kestry.test/ssh", false, "请粘贴完整 Kestry 邀请链接，或输入三个英文单词"},
      {"https://other.test/ssh", false, "请粘贴完整 Kestry 邀请链接，或输入三个英文单词"},
      {"https：//kestry.test/ssh", false, "邀请链接中的冒号应为英文 :；请重新复制完整链接"},
      {"Abandon, ability-able", true, "abandon ability able"},
      {"abandon；ability、able", true, "abandon ability able"},
      {"abandon ability", false, "请输入三个英文单词（空格分隔），或粘贴完整邀请链接"},
      {"abandon ability zzzz", false, "请输入三个英文单词（空格分隔），或粘贴完整邀请链接"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.in);
    auto r = normalizeSSHInvitation(row.in, "kestry.test");
    // This has to be an ASSERT: the next line reads the value or the error depending on row.ok,
    // and a mismatch would read the one that is not there.
    ASSERT_EQ(r.ok(), row.ok);
    EXPECT_EQ(row.ok ? *r : r.error().text(), row.out);
  }
  // The gap between b and c is the ideographic space U+3000, which has to collapse like ASCII
  // blanks.
  EXPECT_EQ(collapseSpace(" a \n\t b　c "), "a b c");
}

TEST(FormsTest, SafeProviderError) {
  struct Row {
    std::string in, out;
  };
  // The runs of 64 and 65 letters sit on either side of the length limit for a bare code, and
  // ":DETAIL" has an empty code before its colon.
  const std::vector<Row> rows = {
      {"", ""},
      {"NETWORK_PORT_UNAVAILABLE:2222:0", "本机端口已被占用；请更换端口或选择自动分配"},
      {"PAIRING_FEATURE_MISMATCH", "三词短码与当前功能不匹配；请在相同功能中创建和加入邀请"},
      {"PAYLOAD_CHANNEL_CLOSED: eof\nmore", "连接中断；请检查两端网络和共享状态，再重新配对"},
      {"SOME_CODE_9: secret detail\nsecond line", "连接未完成：SOME_CODE_9"},
      {"当前系统没有本机画面采集能力", "创建或连接失败；请检查本机状态"},
      {std::string(64, 'A'), "连接未完成：" + std::string(64, 'A')},
      {std::string(65, 'A'), "创建或连接失败；请检查本机状态"},
      {"lower_case", "创建或连接失败；请检查本机状态"},
      {"TWO WORDS", "创建或连接失败；请检查本机状态"},
      {":DETAIL", "创建或连接失败；请检查本机状态"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.in);
    // The empty row stands for base::Error(), the value for no error, not for an error with empty
    // text.
    if (row.in.empty()) {
      EXPECT_EQ(safeProviderError(base::Error()), "");
    } else {
      EXPECT_EQ(safeProviderError(base::Error::New(row.in)), row.out);
    }
  }
}

}  // namespace
}  // namespace kestry::terminalui
