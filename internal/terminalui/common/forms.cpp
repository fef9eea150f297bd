/*
 * Turns typed or pasted text into addresses and invitations the program can use, or into a message
 * for the user. Address text runs through normalizeEndpointPunctuation and normalizeEndpoint;
 * validateEndpoint repeats that step itself, so raw and normalized text get the same verdict.
 * parseTCPTargets applies both to each field and then has the list checked as a whole.
 * normalizeSSHInvitation tells links from words before it picks a parser. Text is walked with
 * decodeRune, and characters that stay are copied as their source bytes.
 */
#include "internal/terminalui/common/forms.h"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <utility>

#include "internal/networksession/selection.h"
#include "internal/rendezvous/url.h"
#include "internal/serviceorigins/serviceorigins.h"
#include "internal/shortpairing/shortpairing.h"
#include "internal/terminalui/common/text.h"

namespace kestry::terminalui {
namespace {

constexpr std::string_view kFormatMessage = "请输入端口或 IP:端口；IPv6 地址需要方括号。";
constexpr std::string_view kNumberMessage = "请填写数字 IP 和 1–65535 的端口。";
constexpr std::string_view kListenerMessage = "加入连接只允许监听本机回环地址。";

// These are the characters endpointASCII would turn into dots although they also separate the
// entries of a list.
bool isListSeparator(char32_t c) { return c == 0x002C || c == 0x3001 || c == 0xFF0C; }

// The ASCII byte a character becomes, or 0 when it stays.
char endpointASCII(char32_t c) {
  // Commas map to a dot like the full stops do, because input methods produce either between the
  // numbers of an address.
  switch (c) {
    case 0x002C:
    case 0x060C:
    case 0x066B:
    case 0x3001:
    case 0x3002:
    case 0xFF0C:
    case 0xFF0E:
    case 0xFF61:
      return '.';
    case 0x2236:
    case 0xFE55:
    case 0xFF1A:
      return ':';
    case 0xFF3B:
      return '[';
    case 0xFF3D:
      return ']';
    default:
      break;
  }
  // The full-width digits are contiguous, so the offset from 0xFF10 is the digit's value: 0xFF12
  // gives '2'.
  if (c >= 0xFF10 && c <= 0xFF19) return static_cast<char>('0' + (c - 0xFF10));
  return 0;
}

bool allDigits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

bool containsLink(std::string_view s) {
  // The second form has a full-width colon before ASCII slashes. It counts as a link so that
  // normalizeSSHInvitation can name that mistake instead of treating the text as words.
  return s.find("://") != std::string_view::npos || s.find("：//") != std::string_view::npos;
}

}  // namespace

bool isWhiteSpace(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

std::string collapseSpace(std::string_view text) {
  std::string out;
  bool pending = false;
  for (size_t i = 0; i < text.size();) {
    char32_t c;
    const size_t n = decodeRune(text, i, &c);
    if (isWhiteSpace(c)) {
      // A blank is owed only once something has been written, and it is written only when the next
      // visible character arrives. That drops white space at both ends without a second pass.
      pending = !out.empty();
    } else {
      if (pending) out.push_back(' ');
      pending = false;
      out.append(text.substr(i, n));
    }
    i += n;
  }
  return out;
}

std::string normalizeEndpointPunctuation(std::string_view text, bool keepListSeparators) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    char32_t c;
    const size_t n = decodeRune(text, i, &c);
    // A real U+FFFD takes three bytes in UTF-8, so a length of 1 marks a byte that did not decode.
    // Such a byte is copied through unchanged.
    const bool invalid = c == 0xFFFD && n == 1 && static_cast<uint8_t>(text[i]) >= 0x80;
    const char ascii = invalid ? 0 : endpointASCII(c);
    // The flag holds back list separators only: while typing, "22、80" stays as it is, but "1。2"
    // still becomes "1.2".
    if (ascii != 0 && !(keepListSeparators && isListSeparator(c))) {
      out.push_back(ascii);
    } else {
      out.append(text.substr(i, n));
    }
    i += n;
  }
  return out;
}

std::string normalizePastedInvitation(std::string_view text) {
  const std::string_view trimmed = trimSpace(text);
  // Invitations made of words keep their inner blanks, since those separate the words.
  if (!containsLink(trimmed)) return std::string(trimmed);
  std::string out;
  for (size_t i = 0; i < trimmed.size();) {
    char32_t c;
    const size_t n = decodeRune(trimmed, i, &c);
    if (!isWhiteSpace(c)) out.append(trimmed.substr(i, n));
    i += n;
  }
  return out;
}

std::string normalizeEndpoint(std::string_view text) {
  // Mapping comes before the digit test, so a full-width "２２" is also seen as a bare port.
  const std::string mapped = normalizeEndpointPunctuation(text, false);
  std::string out(trimSpace(mapped));
  if (allDigits(out)) return "127.0.0.1:" + out;
  return out;
}

std::string validateEndpoint(std::string_view text, bool listener) {
  const std::string address = normalizeEndpoint(text);
  std::string_view host, port;
  const std::string_view a = address;
  if (!a.empty() && a.front() == '[') {
    const size_t close = a.find(']');
    // The length test must precede a[close + 1], or "[::1]" would be read past its end. Both
    // "[::1]" and "[::1]22" stop here.
    if (close == std::string_view::npos || close + 1 >= a.size() || a[close + 1] != ':') {
      return std::string(kFormatMessage);
    }
    host = a.substr(1, close - 1);
    port = a.substr(close + 2);
    if (host.find_first_of("[]") != std::string_view::npos ||
        port.find_first_of("[]:") != std::string_view::npos) {
      return std::string(kFormatMessage);
    }
  } else {
    // Splitting at the last colon exposes an IPv6 address without brackets: "::1:22" gives the
    // host "::1", whose remaining colons bring the format message.
    const size_t colon = a.rfind(':');
    if (colon == std::string_view::npos) return std::string(kFormatMessage);
    host = a.substr(0, colon);
    port = a.substr(colon + 1);
    if (host.find(':') != std::string_view::npos ||
        host.find_first_of("[]") != std::string_view::npos ||
        port.find_first_of("[]") != std::string_view::npos) {
      return std::string(kFormatMessage);
    }
  }
  std::array<unsigned char, 16> addr{};
  // inet_pton needs a terminated string, which a view into the address is not. It takes numeric
  // addresses only, so "localhost" fails without a name lookup.
  const std::string h(host);
  const bool v4 = inet_pton(AF_INET, h.c_str(), addr.data()) == 1;
  const bool v6 = !v4 && inet_pton(AF_INET6, h.c_str(), addr.data()) == 1;
  // Five digits at most keeps std::stoi within int, and allDigits refuses the sign in "+80", which
  // std::stoi would accept.
  bool port_ok = allDigits(port) && port.size() <= 5;
  if (port_ok) {
    const int p = std::stoi(std::string(port));
    port_ok = p >= 1 && p <= 65535;
  }
  if ((!v4 && !v6) || !port_ok) return std::string(kNumberMessage);
  if (listener) {
    const bool loopback = v4 ? addr[0] == 127
                             : (std::all_of(addr.begin(), addr.begin() + 15,
                                            [](unsigned char b) { return b == 0; }) &&
                                addr[15] == 1);
    if (!loopback) return std::string(kListenerMessage);
  }
  return std::string();
}

std::string mainHost() {
  auto origins = serviceorigins::Load();
  if (origins.ok()) return origins->InvitationOrigin.Host;
  // A setting that does not parse names no host: no link is then taken for
  // the service's own.
  return std::string();
}

base::Result<std::string> normalizeSSHInvitation(std::string_view text, std::string_view host) {
  const std::string_view trimmed = trimSpace(text);
  if (containsLink(trimmed)) {
    if (trimmed.find("：//") != std::string_view::npos) {
      return base::Error::New("邀请链接中的冒号应为英文 :；请重新复制完整链接");
    }
    auto url = rendezvous::ParseURL(trimmed);
    // An empty host, as mainHost returns for a setting that does not parse, refuses every link
    // instead of matching one without a host.
    if (url.ok() && url->Scheme == "https" && !host.empty() && url->Host == host) {
      return std::string(trimmed);
    }
    return base::Error::New("请粘贴完整 Kestry 邀请链接，或输入三个英文单词");
  }
  std::string words;
  for (size_t i = 0; i < trimmed.size();) {
    char32_t c;
    const size_t n = decodeRune(trimmed, i, &c);
    // Separators become blanks so that "ability-able" reaches NormalizeWords as two words.
    if (c == 0xFF0C || c == 0x3001 || c == 0xFF1B || c == ',' || c == ';' || c == '-') {
      words.push_back(' ');
    } else {
      words.append(trimmed.substr(i, n));
    }
    i += n;
  }
  auto normal = shortpairing::NormalizeWords(words);
  if (!normal.ok()) return base::Error::New("请输入三个英文单词（空格分隔），或粘贴完整邀请链接");
  return std::move(*normal);
}

base::Result<std::vector<std::string>> parseTCPTargets(std::string_view text) {
  std::vector<std::string> fields;
  std::string field;
  auto flush = [&] {
    // Empty fields are dropped, so ",," or a final line break adds no service. The clear
    // afterwards matters because a moved-from string has unspecified content.
    if (!field.empty()) fields.push_back(std::move(field));
    field.clear();
  };
  for (size_t i = 0; i < text.size();) {
    char32_t c;
    const size_t n = decodeRune(text, i, &c);
    if (c == '\n' || c == '\r' || c == ',' || c == ';' || c == 0x3001 || c == 0xFF0C ||
        c == 0xFF1B) {
      flush();
    } else {
      field.append(text.substr(i, n));
    }
    i += n;
  }
  // The last field has no separator after it and would be lost without this call.
  flush();
  // A field of blanks alone is not empty here. It is counted, and validateEndpoint then refuses it
  // with the format message.
  if (fields.empty() || fields.size() > networksession::MaxTargets) {
    return base::Error::New("请填写 1–128 个本机或私网服务地址，多个地址用逗号分隔");
  }
  std::vector<std::string> targets;
  for (const std::string& f : fields) {
    std::string target = normalizeEndpoint(trimSpace(f));
    // The first bad field ends the parse with its own message; no partial list is returned.
    if (std::string message = validateEndpoint(target, false); !message.empty()) {
      return base::Error::New(message);
    }
    targets.push_back(std::move(target));
  }
  if (networksession::Validate(targets)) {
    return base::Error::New("只可共享本机或私网中不重复的服务地址");
  }
  return targets;
}

std::string safeProviderError(const base::Error& err) {
  // No error must stay an empty text here, because the overload below answers an empty text with
  // the general sentence.
  if (!err) return std::string();
  return safeProviderError(err.text());
}

std::string safeProviderError(std::string_view text) {
  static constexpr std::pair<std::string_view, std::string_view> kSentences[] = {
      {"PAIRING_FEATURE_MISMATCH", "三词短码与当前功能不匹配；请在相同功能中创建和加入邀请"},
      {"REMOTE_POINTER_MOVE_REJECTED",
       "被控电脑拒绝鼠标移动，远控已安全停止；请在被控端检查桌面与输入权限"},
      {"REMOTE_TARGET_NOT_FOREGROUND",
       "被控的单个窗口已不在前台，远控输入已停止；不要在同一台电脑的终端里控制该窗口"},
      {"PAYLOAD_CHANNEL_CLOSED", "连接中断；请检查两端网络和共享状态，再重新配对"},
      {"TERMINAL_CLOSED_BEFORE_READY",
       "SSH 终端尚未就绪，连接就已断开；请确认对方仍在等待授权后重试"},
      {"TERMINAL_PEER_TIMEOUT", "SSH 连接长时间未收到对方响应；请检查两端网络后重试"},
      {"TERMINAL_APPROVAL_TIMEOUT", "SSH 授权等待超时；请双方重新创建邀请并及时确认"},
      {"PAIRING_TRANSPORT_CLOSED", "配对连接已中断；请确认对方仍在等待，再重新配对"},
      {"NETWORK_PORT_UNAVAILABLE", "本机端口已被占用；请更换端口或选择自动分配"},
      {"NETWORK_PORT_INVALID", "本机端口配置无效；请使用 1–65535 的不重复端口"},
  };
  // The code is what precedes the first colon of the first line: "NETWORK_PORT_UNAVAILABLE:2222:0"
  // is cut to "NETWORK_PORT_UNAVAILABLE". When a mark is absent, npos as the length keeps the
  // whole text.
  std::string_view code = text.substr(0, text.find('\n'));
  code = code.substr(0, code.find(':'));
  for (const auto& [c, sentence] : kSentences) {
    if (code == c) return std::string(sentence);
  }
  // Only text shaped like a code is shown, at most 64 capitals, digits and underscores. Other text
  // may carry details and gets the general sentence.
  bool plain = !code.empty() && code.size() <= 64;
  for (char c : code) {
    if (!((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_')) plain = false;
  }
  if (plain) return "连接未完成：" + std::string(code);
  return "创建或连接失败；请检查本机状态";
}

}  // namespace kestry::terminalui
