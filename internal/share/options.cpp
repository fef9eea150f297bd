/*
 * Turns the words after `share` into an Options value, decides which connect-page addresses are
 * acceptable, and builds the texts a person reads around consent. ParseOptions works through the
 * words first and then hands the address to ValidateConnectURL, which splits it with ParseURL and
 * asks IsLoopbackHost about plain http hosts. The resulting Options feeds InitiatorPreview, while
 * the joiner's texts need just an expiry time. No state is kept between calls, and failures come
 * back as error values.
 */
#include "internal/share/options.h"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>

#include "internal/base/bytes.h"
#include "internal/base/encoding.h"
#include "internal/base/time.h"

namespace kestry::share {
namespace {

std::string ToLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes %XX escapes; a "%" not followed by two hexadecimal digits fails.
bool Unescape(std::string_view in, std::string* out) {
  out->clear();
  out->reserve(in.size());
  for (size_t i = 0; i < in.size(); ++i) {
    if (in[i] != '%') {
      out->push_back(in[i]);
      continue;
    }
    if (i + 2 >= in.size()) return false;
    const int hi = HexValue(in[i + 1]);
    const int lo = HexValue(in[i + 2]);
    if (hi < 0 || lo < 0) return false;
    // "%65" gives 6 * 16 + 5 = 101, the letter "e". The result is not scanned again, so "%2565"
    // becomes "%65" and stays so.
    out->push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return true;
}

// True for an empty text, which is what lets a host end in a bare ":".
bool AllDigits(std::string_view s) {
  for (char c : s) {
    if (!IsDigit(c)) return false;
  }
  return true;
}

// Fills the host part of `url` from the authority text after any "@".
bool ParseHost(std::string_view host, URL* url) {
  url->Host = std::string(host);
  // Escapes in a host are not decoded but refused, so "%6cocalhost" cannot pass as "localhost"; an
  // IPv6 zone such as "[::1%25lo]" fails here too.
  if (host.find('%') != std::string_view::npos) return false;
  std::string_view name;
  std::string_view port_part;  // ":" and digits, or empty
  if (!host.empty() && host.front() == '[') {
    const size_t close = host.find(']');
    if (close == std::string_view::npos) return false;
    name = host.substr(1, close - 1);
    port_part = host.substr(close + 1);
    if (!port_part.empty() && port_part.front() != ':') return false;
    if (name.find_first_of("[]") != std::string_view::npos) return false;
  } else {
    const size_t colon = host.find(':');
    if (colon == std::string_view::npos) {
      name = host;
    } else {
      name = host.substr(0, colon);
      port_part = host.substr(colon);
      // One colon only: an IPv6 literal needs brackets.
      if (port_part.find(':', 1) != std::string_view::npos) return false;
    }
    if (name.find_first_of("[]") != std::string_view::npos) return false;
  }
  if (!port_part.empty()) {
    // Set for the colon alone: "host:" has HasPort true and an empty Port, and ValidateConnectURL
    // depends on that to refuse any port on the https page.
    url->HasPort = true;
    url->Port = std::string(port_part.substr(1));
    if (!AllDigits(url->Port)) return false;
  }
  url->Hostname = std::string(name);
  return true;
}

// The first occurrence of `from` in `text` replaced by `to`.
void ReplaceFirst(std::string& text, std::string_view from, std::string_view to) {
  const size_t at = text.find(from);
  if (at != std::string::npos) text.replace(at, from.size(), to);
}

}  // namespace

// The flags decide which separators appear, not the texts, so a bare "?" or "@" survives the round
// trip. Host already contains the port, and RawPath keeps the escapes as they were written.
std::string URL::String() const {
  std::string out = Scheme;
  out += "://";
  if (HasUser) {
    out += UserInfo;
    out += '@';
  }
  out += Host;
  out += RawPath;
  if (HasQuery) {
    out += '?';
    out += RawQuery;
  }
  if (HasFragment) {
    out += '#';
    out += Fragment;
  }
  return out;
}

base::Result<URL> ParseURL(std::string_view text) {
  for (char c : text) {
    // Where char is signed, bytes from 0x80 up would be negative and count as below 0x20 without
    // this cast.
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b == 0x7f) return ErrConnectURLInvalid;
  }
  URL url;
  std::string_view rest = text;
  std::string_view raw_fragment;
  // The fragment is cut off before anything else, because it may itself contain ":", "?", "/" or
  // "@" that must not be taken for separators.
  if (const size_t hash = rest.find('#'); hash != std::string_view::npos) {
    url.HasFragment = true;
    raw_fragment = rest.substr(hash + 1);
    rest = rest.substr(0, hash);
  }
  // Scheme: a letter, then letters, digits, "+", "-" or ".", then ":".
  size_t colon = 0;
  while (colon < rest.size() && rest[colon] != ':') {
    const char c = rest[colon];
    const bool ok = IsAlpha(c) || (colon > 0 && (IsDigit(c) || c == '+' || c == '-' || c == '.'));
    if (!ok) return ErrConnectURLInvalid;
    ++colon;
  }
  if (colon == 0 || colon == rest.size()) return ErrConnectURLInvalid;
  url.Scheme = ToLower(rest.substr(0, colon));
  rest = rest.substr(colon + 1);
  // Cutting the query before looking for "/" keeps a slash inside the query from starting the
  // path.
  if (const size_t question = rest.find('?'); question != std::string_view::npos) {
    url.HasQuery = true;
    url.RawQuery = std::string(rest.substr(question + 1));
    rest = rest.substr(0, question);
  }
  if (rest.substr(0, 2) != "//") return ErrConnectURLInvalid;
  rest = rest.substr(2);
  const size_t slash = rest.find('/');
  std::string_view authority = rest.substr(0, slash);
  url.RawPath = slash == std::string_view::npos ? std::string() : std::string(rest.substr(slash));
  if (const size_t at = authority.rfind('@'); at != std::string_view::npos) {
    url.HasUser = true;
    url.UserInfo = std::string(authority.substr(0, at));
    authority = authority.substr(at + 1);
  }
  if (!ParseHost(authority, &url)) return ErrConnectURLInvalid;
  // Decoding comes after the splitting, so an escaped separator stays part of the path:
  // "/connect%2F" becomes the Path "/connect/" and does not match ConnectPagePath.
  if (!Unescape(url.RawPath, &url.Path)) return ErrConnectURLInvalid;
  // The fragment may carry a secret: it is decoded last, so that no failure
  // above leaves a decoded copy behind, and wiped when its decoding fails.
  if (!Unescape(raw_fragment, &url.Fragment)) {
    // Unescape keeps what it decoded before the bad escape, so "ab%zz" leaves "ab" here.
    base::Wipe(url.Fragment);
    return ErrConnectURLInvalid;
  }
  return url;
}

bool IsLoopbackHost(std::string_view host) {
  if (base::EqualFoldASCII(host, "localhost")) return true;
  if (host.empty() || host.size() > 64) return false;
  // inet_pton needs a terminated C string, which a string_view does not promise.
  const std::string text(host);
  std::array<uint8_t, 16> addr{};
  if (inet_pton(AF_INET, text.c_str(), addr.data()) == 1) return addr[0] == 127;
  if (inet_pton(AF_INET6, text.c_str(), addr.data()) != 1) return false;
  static constexpr std::array<uint8_t, 16> kLoopback6 = {0, 0, 0, 0, 0, 0, 0, 0,
                                                         0, 0, 0, 0, 0, 0, 0, 1};
  if (addr == kLoopback6) return true;
  static constexpr std::array<uint8_t, 12> kMappedPrefix = {0, 0, 0, 0, 0,    0,
                                                            0, 0, 0, 0, 0xff, 0xff};
  return std::memcmp(addr.data(), kMappedPrefix.data(), kMappedPrefix.size()) == 0 &&
         addr[12] == 127;
}

base::Error ValidateConnectURL(std::string_view address) {
  base::Result<URL> parsed = ParseURL(address);
  if (!parsed.ok()) return ErrConnectURLInvalid;
  const URL& url = *parsed;
  // User information is judged by its flag, query and fragment by their text; that is why a lone
  // "@" is refused while a bare "?" or "#" passes.
  if (url.HasUser || !url.RawQuery.empty() || !url.Fragment.empty()) return ErrConnectURLInvalid;
  if (url.Path != ConnectPagePath) return ErrConnectURLInvalid;
  if (url.Hostname.empty()) return ErrConnectURLInvalid;
  if (url.Scheme == "https" && base::EqualFoldASCII(url.Hostname, ConnectPageHost) &&
      !url.HasPort) {
    return base::Error();
  }
  if (url.Scheme == "http" && IsLoopbackHost(url.Hostname)) return base::Error();
  return ErrConnectURLInvalid;
}

base::Result<Options> ParseOptions(const std::vector<std::string>& args,
                                   std::string_view connect_url) {
  Options options;
  options.ConnectURL =
      connect_url.empty() ? std::string(DefaultConnectURL) : std::string(connect_url);
  bool seen_v2 = false;
  bool seen_log = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& word = args[i];
    // Words that take a value check this before reading args[++i]. The next word is consumed as
    // the value whatever it looks like, even when it starts with "--".
    const bool has_value = i + 1 < args.size();
    if (word == "--v2") {
      if (seen_v2) return ErrArgumentsInvalid;
      seen_v2 = true;
      options.V2 = true;
    } else if (word == "--expires") {
      if (!has_value) return ErrArgumentsInvalid;
      base::Result<std::chrono::nanoseconds> d = base::ParseDuration(args[++i]);
      // The remainder is taken on nanoseconds: 90500ms is within the bounds but leaves 500ms, so
      // it is refused. The ok() test must stay first, since the rest reads *d.
      if (!d.ok() || *d < MinimumDuration || *d > MaximumDuration ||
          *d % std::chrono::seconds(1) != std::chrono::nanoseconds(0)) {
        return ErrArgumentsInvalid;
      }
      options.Duration = *d;
    } else if (word == "--allow") {
      if (!has_value) return ErrArgumentsInvalid;
      const std::string& value = args[++i];
      if (value != "message" && value != "message.v1") return ErrArgumentsInvalid;
    } else if (word == "--diagnostic-log") {
      if (!has_value || seen_log) return ErrArgumentsInvalid;
      seen_log = true;
      base::Result<std::shared_ptr<const logtail::Catalog>> catalog =
          logtail::NewRuntimeCatalog(args[++i]);
      if (!catalog.ok()) return ErrArgumentsInvalid;
      options.LogCatalog = *std::move(catalog);
    } else {
      return ErrArgumentsInvalid;
    }
  }
  // Checked after the loop so that "--diagnostic-log" may come before "--v2".
  if (options.LogCatalog != nullptr && !options.V2) return ErrArgumentsInvalid;
  KESTRY_RETURN_IF_ERROR(ValidateConnectURL(options.ConnectURL));
  return options;
}

bool IsConsentYes(std::string_view line) {
  return line == "y" || line == "Y" || base::EqualFoldASCII(line, "yes");
}

std::string FormatShareDuration(std::chrono::nanoseconds duration) {
  int64_t seconds = std::chrono::duration_cast<std::chrono::seconds>(duration).count();
  std::string sign;
  // Dividing a negative count would put a sign on both parts, as in "-1m-30s"; taking the sign out
  // first gives "-1m30s" for -90 seconds.
  if (seconds < 0) {
    sign = "-";
    seconds = -seconds;
  }
  return sign + std::to_string(seconds / 60) + "m" + std::to_string(seconds % 60) + "s";
}

std::string FormatExpiry(int64_t unix_ms) {
  // Within the range of the clock's nanoseconds (about 1678 to 2262).
  constexpr int64_t kLimitMS = 9'000'000'000'000;
  // The limit is 9e18 ns once converted, just under the signed 64-bit maximum of about 9.22e18; a
  // larger value could overflow the conversion below where the clock counts nanoseconds.
  unix_ms = std::clamp(unix_ms, -kLimitMS, kLimitMS);
  const std::chrono::system_clock::time_point t{
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::milliseconds(unix_ms))};
  return base::FormatRFC3339UTC(t);
}

std::string InitiatorPreview(const Options& options) {
  std::string format =
      "Temporary Kestry share request\n"
      "profile: message.v1\n"
      "resource: empty.v1\n"
      "duration: %s\n"
      "max streams: %d\n"
      "max application plaintext: %d bytes\n"
      "max frame bytes: %d\n"
      "connect page: %s\n"
      "No service or persistent device record will be installed.\n"
      "Approve this exact temporary grant? [y/N]: ";
  int64_t bytes = MaximumBytes;
  if (options.V2) {
    // Neither replaced text contains a directive, so the order and number of the values below hold
    // for both modes.
    ReplaceFirst(format, "max application plaintext:", "max encrypted record bytes:");
    ReplaceFirst(format, "Approve this exact temporary grant?",
                 "Allow this temporary connection (no message grant yet)?");
    bytes = MaximumV2RecordBytes;
  }
  // The template holds exactly the five directives above, in this order;
  // the values are substituted as text so that no "%" in the address can
  // act as a directive.
  const std::string values[] = {FormatShareDuration(options.Duration),
                                std::to_string(MaximumStreams), std::to_string(bytes),
                                std::to_string(MaximumFrameBytes), options.ConnectURL};
  std::string out;
  out.reserve(format.size() + options.ConnectURL.size() + 32);
  size_t next = 0;
  // One pass over the template; substituted text goes to `out` and is not scanned. A directive
  // takes the next value without a bounds check, so the template and `values` must change
  // together.
  for (size_t i = 0; i < format.size(); ++i) {
    if (format[i] == '%' && i + 1 < format.size() &&
        (format[i + 1] == 's' || format[i + 1] == 'd')) {
      out += values[next++];
      ++i;
      continue;
    }
    out += format[i];
  }
  return out;
}

base::Error WriteInitiatorPreview(cli::io::Writer& output, const Options& options) {
  if (output.WriteString(InitiatorPreview(options))) return ErrOutputFailed;
  if (options.V2) KESTRY_RETURN_IF_ERROR(output.WriteString(V2ConsentNote));
  return base::Error();
}

// The 16384 is part of the text and does not follow MaximumV2RecordBytes when that changes.
std::string JoinerPreview(int64_t expires_at_unix_ms) {
  return "Temporary v2 message connection\n"
         "resource: empty.v1\n"
         "max encrypted record bytes per grant: 16384\n"
         "expires: " +
         FormatExpiry(expires_at_unix_ms) +
         "\n"
         "No grant is approved by connecting. Allow connection? [y/N]: ";
}

base::Error WriteJoinerPreview(cli::io::Writer& output, int64_t expires_at_unix_ms) {
  return output.WriteString(JoinerPreview(expires_at_unix_ms));
}

std::string InitiatorApprovalSummary(std::chrono::nanoseconds duration) {
  // "\xC2\xB7" is the UTF-8 form of the middle dot. The space after it ends the second escape,
  // which would otherwise absorb hexadecimal digits that follow.
  return "Temporary peer connection \xC2\xB7 " + FormatShareDuration(duration) +
         ". Each feature requires separate approval.";
}

std::string JoinerApprovalSummary(int64_t expires_at_unix_ms) {
  return "Temporary peer connection. Expires " + FormatExpiry(expires_at_unix_ms) +
         ". Each feature requires separate approval.";
}

}  // namespace kestry::share
