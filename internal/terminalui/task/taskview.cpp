/*
 * Turns the raw text output of signed tasks and TCP tunnels into the Chinese text shown to the
 * user. For tasks, it looks for JSON objects embedded in the output, decodes them into a value
 * tree and renders previews and results as labelled lines, adding the approval phrase while the
 * task still waits for it. For tunnels, it works out the current stage from marker phrases in the
 * output and fills that stage's screen with fields picked from its lines. Nothing is remembered
 * between calls: each one derives its answer again from the whole text it is given.
 */
#include "internal/terminalui/task/taskview.h"

#include <algorithm>

#include "internal/terminalui/common/text.h"

namespace kestry::terminalui {
namespace {

// A bounded recursive-descent reader; every read checks the end.
class jsonReader {
 public:
  // The reader only borrows the text, so the text must outlive it. Decoded strings are copied out,
  // so the resulting values do not depend on it.
  jsonReader(std::string_view s, size_t pos) : s_(s), pos_(pos) {}
  size_t pos() const { return pos_; }

  // Reads one value at the current position and picks the reader by its first character. On false,
  // out may be partly filled and must be discarded.
  bool value(jsonValue& out, int depth) {
    skipSpace();
    if (pos_ >= s_.size()) return false;
    switch (s_[pos_]) {
      case '{':
        // Only containers raise the depth. The outermost one gets depth 1, and one nested beyond
        // kJSONMaxDepth is refused, which bounds the recursion and so the stack used on hostile or
        // damaged text.
        return object(out, depth + 1);
      case '[':
        return array(out, depth + 1);
      case '"':
        out.kind = jsonValue::kString;
        return string(out.text);
      case 't':
        out.kind = jsonValue::kTrue;
        return word("true");
      case 'f':
        out.kind = jsonValue::kFalse;
        return word("false");
      case 'n':
        out.kind = jsonValue::kNull;
        return word("null");
      default:
        out.kind = jsonValue::kNumber;
        // Any other character lands here too, and is rejected because a number needs at least one
        // digit.
        return number(out.text);
    }
  }

 private:
  void skipSpace() {
    while (pos_ < s_.size() &&
           (s_[pos_] == ' ' || s_[pos_] == '\t' || s_[pos_] == '\n' || s_[pos_] == '\r')) {
      ++pos_;
    }
  }
  bool word(std::string_view w) {
    // substr stops at the end of the text, so a cut-off word such as "tru" compares unequal
    // instead of reading past the end.
    if (s_.substr(pos_, w.size()) != w) return false;
    pos_ += w.size();
    return true;
  }
  bool digits() {
    const size_t start = pos_;
    while (pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '9') ++pos_;
    return pos_ > start;
  }
  // Checks the JSON number form but keeps the number as its original text. Nothing is converted,
  // so large or long decimal values are shown without rounding or overflow.
  bool number(std::string& out) {
    const size_t start = pos_;
    if (pos_ < s_.size() && s_[pos_] == '-') ++pos_;
    // A leading zero stands alone: for "012" this reads "0" and leaves "12", which an enclosing
    // array or object then rejects because it expects a comma or its closing bracket.
    if (pos_ < s_.size() && s_[pos_] == '0') {
      ++pos_;
    } else if (!digits()) {
      return false;
    }
    if (pos_ < s_.size() && s_[pos_] == '.') {
      ++pos_;
      if (!digits()) return false;
    }
    if (pos_ < s_.size() && (s_[pos_] == 'e' || s_[pos_] == 'E')) {
      ++pos_;
      if (pos_ < s_.size() && (s_[pos_] == '+' || s_[pos_] == '-')) ++pos_;
      if (!digits()) return false;
    }
    out.assign(s_.substr(start, pos_ - start));
    return true;
  }
  // Reads exactly four hex digits, for example "00e9" to 0xE9. After a bad digit the position is
  // left partway through, so a caller that wants to go on must restore it.
  bool hex4(uint32_t& v) {
    // One check up front covers all four reads in the loop.
    if (pos_ + 4 > s_.size()) return false;
    v = 0;
    for (int i = 0; i < 4; ++i) {
      const char c = s_[pos_++];
      v <<= 4;
      if (c >= '0' && c <= '9') {
        v |= static_cast<uint32_t>(c - '0');
      } else if (c >= 'a' && c <= 'f') {
        v |= static_cast<uint32_t>(c - 'a' + 10);
      } else if (c >= 'A' && c <= 'F') {
        v |= static_cast<uint32_t>(c - 'A' + 10);
      } else {
        return false;
      }
    }
    return true;
  }
  bool string(std::string& out) {
    ++pos_;  // the opening quote
    out.clear();
    for (;;) {
      // Plain runs are copied whole: most of a task's text has no escapes.
      const size_t start = pos_;
      while (pos_ < s_.size() && s_[pos_] != '"' && s_[pos_] != '\\' &&
             static_cast<unsigned char>(s_[pos_]) >= 0x20) {
        ++pos_;
      }
      out.append(s_.substr(start, pos_ - start));
      // The run stopped either at the end of the text, meaning the string was never closed, or at
      // a character that needs handling below.
      if (pos_ >= s_.size()) return false;
      const char c = s_[pos_++];
      if (c == '"') return true;
      if (c != '\\') return false;  // a control character
      if (pos_ >= s_.size()) return false;
      const char e = s_[pos_++];
      switch (e) {
        case '"':
        case '\\':
        case '/':
          out.push_back(e);
          break;
        case 'b':
          out.push_back('\b');
          break;
        case 'f':
          out.push_back('\f');
          break;
        case 'n':
          out.push_back('\n');
          break;
        case 'r':
          out.push_back('\r');
          break;
        case 't':
          out.push_back('\t');
          break;
        case 'u': {
          uint32_t v;
          if (!hex4(v)) return false;
          // Characters above 0xFFFF are written in JSON as two escapes, a high half followed by a
          // low half. For D83D and DE00 the sum is 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
          if (v >= 0xD800 && v <= 0xDBFF && s_.substr(pos_, 2) == "\\u") {
            const size_t save = pos_;
            pos_ += 2;
            uint32_t lo;
            if (hex4(lo) && lo >= 0xDC00 && lo <= 0xDFFF) {
              v = 0x10000 + ((v - 0xD800) << 10) + (lo - 0xDC00);
            } else {
              // The second escape is not a low half, so step back and let the next round of the
              // loop decode it by itself.
              pos_ = save;
            }
          }
          appendRune(out, static_cast<char32_t>(v));
          break;
        }
        default:
          return false;
      }
    }
  }
  bool array(jsonValue& out, int depth) {
    if (depth > kJSONMaxDepth) return false;
    out.kind = jsonValue::kArray;
    ++pos_;
    skipSpace();
    // The empty array is handled before the loop, since the loop demands a value after the bracket
    // and after each comma. That is also why "[1,]" fails.
    if (pos_ < s_.size() && s_[pos_] == ']') {
      ++pos_;
      return true;
    }
    for (;;) {
      out.items.emplace_back();
      // The item is decoded in place inside the array, which avoids copying a large subtree once
      // it is complete.
      if (!value(out.items.back(), depth)) return false;
      skipSpace();
      if (pos_ >= s_.size()) return false;
      const char c = s_[pos_++];
      if (c == ']') return true;
      if (c != ',') return false;
    }
  }
  bool object(jsonValue& out, int depth) {
    if (depth > kJSONMaxDepth) return false;
    out.kind = jsonValue::kObject;
    ++pos_;
    skipSpace();
    if (pos_ < s_.size() && s_[pos_] == '}') {
      ++pos_;
      return true;
    }
    for (;;) {
      skipSpace();
      if (pos_ >= s_.size() || s_[pos_] != '"') return false;
      // Repeated names are all kept, in text order. Readers of the members decide which one
      // counts.
      out.members.emplace_back();
      if (!string(out.members.back().first)) return false;
      skipSpace();
      if (pos_ >= s_.size() || s_[pos_] != ':') return false;
      ++pos_;
      if (!value(out.members.back().second, depth)) return false;
      skipSpace();
      if (pos_ >= s_.size()) return false;
      const char c = s_[pos_++];
      if (c == '}') return true;
      if (c != ',') return false;
    }
  }

  std::string_view s_;
  size_t pos_;
};

// The search resumes after the inserted text, so a replacement that contains the searched text, as
// "\n" to "\n  " does, is not replaced again. The searched text must not be empty, or the loop
// would not end.
void replaceAll(std::string& s, std::string_view from, std::string_view to) {
  for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) {
    s.replace(at, from.size(), to);
  }
}

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += sep;
    out += parts[i];
  }
  return out;
}

// A whole-number text of 0 to 255.
bool byteNumber(std::string_view s, int* v) {
  // Limiting the length to three digits keeps the sum at 999 or less, so it cannot overflow before
  // the range check.
  if (s.empty() || s.size() > 3) return false;
  int n = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    n = n * 10 + (c - '0');
  }
  if (n > 255) return false;
  *v = n;
  return true;
}

const taskLabels& resultLabels() {
  static const taskLabels labels = {{"Started", "已启动"},
                                    {"ExitCode", "退出代码"},
                                    {"Output", "结果内容（Base64）"},
                                    {"CleanupVerified", "清理已核验"}};
  return labels;
}

}  // namespace

// Searches from the back, so the last of several members with the same name wins, matching what
// appendTaskDetails shows. The pointer refers into this value and is valid only while its members
// stay unchanged.
const jsonValue* jsonValue::member(std::string_view name) const {
  for (auto it = members.rbegin(); it != members.rend(); ++it) {
    if (it->first == name) return &it->second;
  }
  return nullptr;
}

// Decodes one value starting at pos and ignores whatever follows it. On success end receives the
// position just after the value, so a caller can continue from there; on failure it is left
// untouched.
std::optional<jsonValue> decodeJSONAt(std::string_view text, size_t pos, size_t* end) {
  jsonReader reader(text, pos);
  jsonValue v;
  if (!reader.value(v, 0)) return std::nullopt;
  if (end != nullptr) *end = reader.pos();
  return v;
}

namespace {

// The writers below append to one text: a task's result can carry most of
// 256 KiB, and each copy of it on a paint costs as much as the decoding.
void appendTaskValue(std::string& out, std::string_view name, const jsonValue& value);

void appendTaskDetails(std::string& out, const jsonValue& object, const taskLabels& labels) {
  // Sorts pointers, not members, so no value is copied. They stay valid because the object is not
  // changed here.
  std::vector<const jsonMember*> sorted;
  sorted.reserve(object.members.size());
  for (const auto& m : object.members) sorted.push_back(&m);
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const auto* a, const auto* b) { return a->first < b->first; });
  // A repeated name shows once, with its last value, as a decoder into a map
  // would keep it.
  bool first = true;
  for (size_t i = 0; i < sorted.size(); ++i) {
    // The stable sort keeps equal names in text order, so the last of a run is the last in the
    // text. Members a=1, b=2, a=3 sort to a=1, a=3, b=2, and the output shows a=3 and b=2.
    if (i + 1 < sorted.size() && sorted[i + 1]->first == sorted[i]->first) continue;
    const auto& [name, value] = *sorted[i];
    std::string_view label = name;
    for (const auto& [k, v] : labels) {
      // A name without a label, or with an empty one, is shown as it stands.
      if (k == name && !v.empty()) label = v;
    }
    if (!first) out += '\n';
    first = false;
    out += label;
    out += "：";
    appendTaskValue(out, name, value);
  }
}

void appendTaskValue(std::string& out, std::string_view name, const jsonValue& value) {
  // A 32-item digest array is shown as 64 hex digits instead of a list of numbers. With any other
  // length it falls through to the ordinary array form.
  if (name == "DefinitionDigest" && value.kind == jsonValue::kArray && value.items.size() == 32) {
    static constexpr char kHex[] = "0123456789abcdef";
    // The digits are collected separately, so a bad item halfway through leaves only the error
    // text in the output and no partial digest.
    std::string hex;
    for (const jsonValue& item : value.items) {
      int b;
      const bool textual = item.kind == jsonValue::kNumber || item.kind == jsonValue::kString;
      if (!textual || !byteNumber(item.text, &b)) {
        out += "摘要格式异常";
        return;
      }
      // High half first: 171 gives 10 and 11, written as "ab".
      hex.push_back(kHex[b >> 4]);
      hex.push_back(kHex[b & 15]);
    }
    out += hex;
    return;
  }
  switch (value.kind) {
    case jsonValue::kNull:
      out += "无";
      return;
    case jsonValue::kTrue:
      out += "是";
      return;
    case jsonValue::kFalse:
      out += "否";
      return;
    case jsonValue::kObject: {
      // The nested object needs its own string because the indenting below rewrites every line
      // break in it, and must not touch text already written. Each outer level indents again, so a
      // second-level line ends up four spaces in.
      std::string details;
      appendTaskDetails(details, value, {});
      replaceAll(details, "\n", "\n  ");
      out += "\n  ";
      out += details;
      return;
    }
    case jsonValue::kArray:
      for (size_t i = 0; i < value.items.size(); ++i) {
        if (i > 0) out += "  |  ";
        // Items are passed without a name, so the digest form never applies to an array directly
        // inside another array.
        appendTaskValue(out, "", value.items[i]);
      }
      return;
    case jsonValue::kString:
      out += value.text.empty() ? std::string_view("无") : std::string_view(value.text);
      return;
    case jsonValue::kNumber:
      out += value.text;
      return;
  }
}

}  // namespace

std::string taskValue(std::string_view name, const jsonValue& value) {
  std::string out;
  appendTaskValue(out, name, value);
  return out;
}

std::string taskDetails(const jsonValue& object, const taskLabels& labels) {
  std::string out;
  appendTaskDetails(out, object, labels);
  return out;
}

// Rows appear in the order of the table, not that of the JSON, and absent members are skipped. The
// timeout and the output encoding are read from the enclosing object, because they sit beside the
// action and not inside it.
std::string taskPreview(const jsonValue& preview, const jsonValue& outer) {
  static constexpr std::pair<std::string_view, std::string_view> kRows[] = {
      {"ID", "任务编号"},
      {"Version", "定义版本"},
      {"Executable", "执行文件"},
      {"ExecutableSHA256", "执行文件 SHA-256"},
      {"Arguments", "参数"},
      {"WorkingDirectory", "工作目录"},
      {"Environment", "环境变量"},
      {"Privilege", "权限级别"},
      {"SideEffects", "预期影响"},
      {"Cleanup", "清理方式"},
      {"MaximumOutputBytes", "最大输出字节"},
      {"DefinitionDigest", "定义摘要"},
  };
  std::vector<std::string> lines;
  for (const auto& [name, label] : kRows) {
    if (const jsonValue* v = preview.member(name)) {
      lines.push_back(std::string(label) + "：" + taskValue(name, *v));
    }
  }
  if (const jsonValue* t = outer.member("timeoutMs")) {
    lines.push_back("超时：" + taskValue("timeoutMs", *t) + " 毫秒");
  }
  if (const jsonValue* e = outer.member("resultOutputEncoding")) {
    lines.push_back("结果编码：" + taskValue("resultOutputEncoding", *e));
  }
  lines.push_back("以上内容来自已验签的任务定义；运行仍需你输入一次性确认口令。");
  return join(lines, "\n");
}

// Extracts the exact phrase the user must type, without its quotes. From Type "approve x1" it
// returns approve x1; if the prompt or its closing quote has not arrived yet, it returns nothing.
std::optional<std::string> taskApprovalCommand(std::string_view raw) {
  static constexpr std::string_view kPrompt = "Type \"approve ";
  const size_t at = raw.find(kPrompt);
  if (at == std::string_view::npos) return std::nullopt;
  // Six characters cover the word Type, a space and the quote, so the result still begins with
  // approve.
  const size_t start = at + 6;  // after the opening quote
  const size_t close = raw.find('"', start);
  if (close == std::string_view::npos) return std::nullopt;
  return std::string(raw.substr(start, close - start));
}

std::string taskError(std::string_view raw) {
  static constexpr std::pair<std::string_view, std::string_view> kCodes[] = {
      {"NAMED_TASK_ARGUMENTS_INVALID", "任务参数不完整或格式不正确。"},
      {"NAMED_TASK_SIGNATURE_INVALID", "任务签名无效。"},
      {"NAMED_TASK_DEFINITION_INVALID", "任务定义无效。"},
      {"NAMED_TASK_APPROVAL_INVALID", "未确认执行，任务已取消。"},
      {"NAMED_TASK_EXECUTABLE_IDENTITY_INVALID", "执行文件与已签名定义不符。"},
      {"NAMED_TASK_OUTPUT_LIMIT", "任务输出超过允许上限。"},
      {"NAMED_TASK_PLATFORM_UNSUPPORTED", "当前系统不支持此签名任务。"},
      {"NAMED_TASK_CANCELED", "任务已取消。"},
  };
  // The table order decides when the text holds several codes, not their position in the text.
  for (const auto& [code, message] : kCodes) {
    if (raw.find(code) != std::string_view::npos) {
      return std::string(message) + "\n故障代码：" + std::string(code);
    }
  }
  return "签名任务未完成。请检查参数、签名和当前系统。";
}

std::string taskOutput(std::string_view raw, bool running, bool failed) {
  // After a failure only the error text is shown, even if a preview or result had already been
  // printed.
  if (failed) return taskError(raw);
  std::string out;
  // The view is about as long as the output; one buffer up front spares the
  // copies of growing it.
  out.reserve(raw.size() + 1024);
  // Starts a titled section, with a blank line before it unless it is the first.
  auto item = [&out](std::string_view title) {
    if (!out.empty()) out += "\n\n";
    out += title;
    out += "\n\n";
  };
  bool result_seen = false;
  for (size_t at = raw.find('{'); at != std::string_view::npos;) {
    size_t end = 0;
    auto v = decodeJSONAt(raw, at, &end);
    if (!v || v->kind != jsonValue::kObject) {
      // This brace does not open a complete JSON object, perhaps because it is ordinary text or
      // the rest has not arrived. Trying the very next brace lets a valid object further on still
      // be found.
      at = raw.find('{', at + 1);
      continue;
    }
    if (const jsonValue* p = v->member("resolvedAction"); p && p->kind == jsonValue::kObject) {
      item("签名任务 · 执行前核对");
      out += taskPreview(*p, *v);
    }
    if (const jsonValue* r = v->member("taskResult"); r && r->kind == jsonValue::kObject) {
      item("执行结果");
      appendTaskDetails(out, *r, resultLabels());
      result_seen = true;
    }
    // Continuing after the decoded object keeps its nested objects from being taken for separate
    // ones.
    at = raw.find('{', end);
  }
  // The prompt stays in the raw text after it has been answered, so the phrase is offered only
  // while the task runs and no result has appeared.
  if (running && !result_seen) {
    if (auto phrase = taskApprovalCommand(raw)) {
      if (!out.empty()) out += "\n\n";
      out +=
          "确认运行请输入以下完整内容：\n" + *phrase + "\n输入其他内容会拒绝执行；按 Esc 可取消。";
    }
  }
  if (out.empty()) return "正在读取并验证签名任务…";
  return out;
}

// ---- tunnel ----

int tunnelStage(std::string_view o, int action, bool consentSent) {
  auto has = [&](std::string_view m) { return o.find(m) != std::string_view::npos; };
  if (has("Grant active:") || has("Listening:")) return tunnelActive;
  if (action == 1) {
    if (has("Encrypted answer token (paste at provider):")) return tunnelConnecting;
    if (has("Approve this exact grant and local listener?")) {
      // The question remains in the text after the answer, so only consentSent tells a waiting
      // prompt from one already answered.
      return consentSent ? tunnelStarting : tunnelConsent;
    }
    if (has("Paste the Kestry tunnel invitation token:")) return tunnelInvitation;
    return tunnelStarting;
  }
  if (has("Connected: Direct")) return tunnelConnecting;
  if (has("Invitation (share only with the intended peer):")) return tunnelAnswer;
  if (has("Approve this exact grant?") && !consentSent) return tunnelConsent;
  return tunnelStarting;
}

// Returns the value from the first line that begins with prefix once trimmed, or a placeholder
// text while there is no such line. Matching at the line start keeps "target:" from picking up the
// "remote exact target:" line.
std::string tunnelField(std::string_view raw, std::string_view prefix) {
  size_t start = 0;
  // Start may equal the size, which gives one last empty line. A final line without a line break
  // sets nl to the size, so the next start lies past the end and the loop stops.
  while (start <= raw.size()) {
    size_t nl = raw.find('\n', start);
    if (nl == std::string_view::npos) nl = raw.size();
    const std::string_view line = trimSpace(raw.substr(start, nl - start));
    if (line.substr(0, prefix.size()) == prefix) {
      std::string_view value = trimSpace(line.substr(prefix.size()));
      constexpr std::string_view kLoopback = " (loopback only)";
      // The note is dropped only at the end of the value, so a line such as "local listener: A
      // (loopback only)" yields "A".
      if (prefix == "local listener:" && value.size() >= kLoopback.size() &&
          value.substr(value.size() - kLoopback.size()) == kLoopback) {
        value = value.substr(0, value.size() - kLoopback.size());
      }
      // When the note is absent, find returns npos and substr keeps the whole value.
      if (prefix == "Listening:") value = value.substr(0, value.find(" (Direct"));
      return std::string(value);
    }
    start = nl + 1;
  }
  return "正在读取…";
}

// Returns the first non-blank line after the marker, which may be the rest of the marker's own
// line. The result is empty if the marker or such a line has not arrived yet.
std::string outputLineAfter(std::string_view raw, std::string_view marker) {
  const size_t at = raw.find(marker);
  if (at == std::string_view::npos) return std::string();
  std::string_view rest = raw.substr(at + marker.size());
  size_t start = 0;
  while (start <= rest.size()) {
    size_t nl = rest.find('\n', start);
    if (nl == std::string_view::npos) nl = rest.size();
    const std::string_view line = trimSpace(rest.substr(start, nl - start));
    if (!line.empty()) return std::string(line);
    start = nl + 1;
  }
  return std::string();
}

std::string tunnelOutput(std::string_view raw, int action, bool consentSent, bool failed) {
  // Failure is checked before the stage, because the old markers are still in the text and would
  // otherwise show a live screen.
  if (failed) {
    return raw.find("TUNNEL_CONSENT_DENIED") != std::string_view::npos
               ? "本机已拒绝这次 TCP 连接。"
               : "TCP 连接已结束。请核对邀请、网络和对方状态后重试。";
  }
  // Fields are looked up only for the screen that uses them; one not printed yet shows the
  // placeholder from tunnelField.
  auto f = [&](std::string_view prefix) { return tunnelField(raw, prefix); };
  const bool join = action == 1;
  switch (tunnelStage(raw, action, consentSent)) {
    case tunnelInvitation:
      return "加入 TCP 连接\n\n请粘贴对方发来的完整邀请码。";
    case tunnelConsent:
      if (join) {
        return "加入 TCP 连接\n\n对方目标：" + f("remote exact target:") + "\n本机监听：" +
               f("local listener:") + "\n有效期：" + f("duration:") + "\n最大并发通道：" +
               f("max concurrent streams:") + "\n总流量上限：" + f("max aggregate bytes:") +
               " 字节\n\n仅在本机回环地址监听。是否允许建立此连接？";
      }
      return "创建 TCP 连接\n\n共享目标：" + f("target:") + "\n有效期：" + f("duration:") +
             "\n最大并发通道：" + f("max concurrent streams:") + "\n总流量上限：" +
             f("max aggregate bytes:") +
             " 字节\n\n仅建立直连，不开放公网监听、系统 Shell 或代理。\n是否允许共享这个目标？";
    case tunnelAnswer:
      return "TCP 邀请已生成\n\n仅将下方邀请发给预期的对方：\n" +
             outputLineAfter(raw, "Invitation (share only with the intended peer):") +
             "\n\n对方加入后，请把其返回的回答码粘贴到下方输入框。";
    case tunnelConnecting:
      if (join) {
        return "请将下方回答码发给创建方：\n" +
               outputLineAfter(raw, "Encrypted answer token (paste at provider):") +
               "\n\n正在建立连接…";
      }
      return "正在建立直连，请稍候…";
    case tunnelActive:
      if (join) {
        return "TCP 连接已建立\n\n本机监听：" + f("Listening:") +
               "\n\n可让本机应用连接到此监听地址。按 Esc 可结束。";
      }
      return "TCP 共享已建立\n\n共享目标：" + f("target:") +
             "\n仅此目标可通过本次连接访问。按 Esc 可结束。";
    default:
      return "正在准备 TCP 连接…";
  }
}

}  // namespace kestry::terminalui
