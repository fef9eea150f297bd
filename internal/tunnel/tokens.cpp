// Option words, exact endpoints, the invitation and answer tokens and their
// strict readers. Pure: no input, output or threads.
#include <arpa/inet.h>

#include <cctype>
#include <cstring>
#include <set>
#include <string>

#include "internal/base/encoding.h"
#include "internal/base/json.h"
#include "internal/base/time.h"
#include "internal/tunnel/internal.h"

namespace kestry::tunnel {

namespace tcpresource = protocol::tcpresource;

namespace {

// How far, in milliseconds, the issue time of an invitation may lie ahead of the reader's clock.
// DecodeInvitation applies it to the start of the lifetime and not to the end.
constexpr int64_t kClockSkewMS = 30000;
// The bounds on DurationMS are one minute and thirty minutes, both inclusive.
constexpr int64_t kMinimumDurationMS = 60000;
constexpr int64_t kMaximumDurationMS = 1800000;
// Twelve bytes are 96 bits, and at six bits a character that is exactly 16 base64 characters with
// none left over.
constexpr size_t kIVChars = 16;
// Counts base64 characters, not decoded bytes, so the limit can be tested before anything is
// decoded.
constexpr size_t kMaxCiphertextChars = 60000;
// Longest token this side writes: one input line holds it with its line feed.
constexpr size_t kMaximumWrittenToken = maximumTokenBytes - 1;

// Four decimal fields of 0 to 255 without leading zeros.
std::optional<base::Bytes> ParseIPv4(std::string_view text) {
  base::Bytes out;
  size_t pos = 0;
  for (int field = 0; field < 4; ++field) {
    if (field > 0) {
      if (pos >= text.size() || text[pos] != '.') return std::nullopt;
      ++pos;
    }
    size_t start = pos;
    unsigned value = 0;
    // Reads up to four digits so that a field such as "1234" is seen as too long and refused
    // below, while the value stays at 9999 or less and cannot overflow.
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9' && pos - start < 4) {
      value = value * 10 + unsigned(text[pos] - '0');
      ++pos;
    }
    size_t len = pos - start;
    if (len == 0 || len > 3 || value > 255) return std::nullopt;
    // A single "0" passes, but "01" or "00" does not, so each address has one accepted spelling.
    if (len > 1 && text[start] == '0') return std::nullopt;
    out.push_back(uint8_t(value));
  }
  // Refuses trailing text, such as the last dot in "1.2.3.4." or a fifth field.
  if (pos != text.size()) return std::nullopt;
  return out;
}

// Returns the 16 address bytes in network order. The text is copied first because inet_pton needs
// a terminated string and a string_view does not promise one.
std::optional<base::Bytes> ParseIPv6(std::string_view text) {
  if (text.empty() || text.size() > 45) return std::nullopt;
  std::string s(text);
  uint8_t buf[16];
  if (inet_pton(AF_INET6, s.c_str(), buf) != 1) return std::nullopt;
  return base::Bytes(buf, buf + 16);
}

bool IsIPv4Mapped(base::ByteView a) {
  if (a.size() != 16) return false;
  for (int i = 0; i < 10; ++i) {
    if (a[i] != 0) return false;
  }
  return a[10] == 0xff && a[11] == 0xff;
}

// The caller must pass at least four bytes, since there is no length check here. FormatEndpoint
// tests the size first.
std::string FormatIPv4(base::ByteView a) {
  return std::to_string(a[0]) + "." + std::to_string(a[1]) + "." + std::to_string(a[2]) + "." +
         std::to_string(a[3]);
}

// RFC 5952: lower-case hex without leading zeros, the longest run of two or
// more zero groups (the first of equal runs) written as "::".
std::string FormatIPv6(base::ByteView a) {
  uint16_t groups[8];
  // Joins each pair of bytes with the high byte first, so 0x20 0x01 becomes the group 0x2001.
  for (int i = 0; i < 8; ++i) groups[i] = uint16_t((a[2 * i] << 8) | a[2 * i + 1]);
  int best_start = -1, best_len = 0;
  for (int i = 0; i < 8;) {
    if (groups[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && groups[j] == 0) ++j;
    // The strict comparison keeps the first of two equal runs. For 2001:db8:0:0:1:0:0:1 the run at
    // group 2 wins over the one at group 5, which gives 2001:db8::1:0:0:1.
    if (j - i > best_len) {
      best_start = i;
      best_len = j - i;
    }
    i = j;
  }
  // A lone zero group is written as "0". With best_start at -1 the loop below never reaches the
  // "::" branch.
  if (best_len < 2) best_start = -1;
  std::string out;
  char hex[8];
  for (int i = 0; i < 8; ++i) {
    if (i == best_start) {
      out += "::";
      // Skips the rest of the run, and the loop's own increment takes the last step. For ::1 the
      // run starts at 0 with length 7, so i goes to 6 and then to 7, where "1" is written.
      i += best_len - 1;
      continue;
    }
    // No separator is needed at the start or straight after "::", which already ends in a colon.
    if (!out.empty() && out.back() != ':') out += ':';
    snprintf(hex, sizeof(hex), "%x", groups[i]);
    out += hex;
  }
  return out;
}

// Accepts 0 to 65535 and writes *port only on success. Five digits give at most 99999, so the sum
// cannot overflow. Leading zeros are accepted, and zero itself is left for the caller to refuse.
bool ParsePort(std::string_view text, uint32_t* port) {
  if (text.empty() || text.size() > 5) return false;
  uint32_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + uint32_t(c - '0');
  }
  if (v > 65535) return false;
  *port = v;
  return true;
}

std::string AsciiLower(std::string_view s) {
  std::string out(s);
  // The cast to unsigned char is needed because std::tolower is undefined for negative values
  // other than EOF, which a plain char may hold.
  for (char& c : out) c = char(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Matches the members of `object` against `keys` without regard to ASCII
// letter case. Unknown members and members named twice (in any case) are
// refused. `found[i]` is the member for keys[i], or null.
base::Error MatchMembers(const base::json::Value& object, const std::vector<std::string_view>& keys,
                         std::vector<const base::json::Value*>* found) {
  if (object.kind() != base::json::Value::Kind::kObject) return base::json::ErrInvalid;
  // Starts with every slot null, so a slot that is already filled marks a repeated name and one
  // still null at the end marks an absent member.
  found->assign(keys.size(), nullptr);
  for (const auto& [name, value] : object.Members()) {
    const std::string lower = AsciiLower(name);
    bool matched = false;
    for (size_t i = 0; i < keys.size(); ++i) {
      if (AsciiLower(keys[i]) != lower) continue;
      // Catches a repeat in another case too: "IV" after "iv" lowers to the same key and finds its
      // slot taken.
      if ((*found)[i] != nullptr) return base::json::ErrInvalid;
      (*found)[i] = &value;
      matched = true;
      break;
    }
    if (!matched) return base::json::ErrInvalid;
  }
  // Absent keys are not an error here. Their fields keep their initial values, and the validate
  // functions decide whether those are acceptable.
  return base::Error();
}

base::Error ReadString(const base::json::Value* v, std::string* out) {
  if (v == nullptr) return base::Error();  // absent: the zero value
  if (v->kind() != base::json::Value::Kind::kString) return base::json::ErrInvalid;
  *out = v->AsString();
  return base::Error();
}

// Like the other readers, leaves *out untouched when the member is absent or refused, so the
// caller's initial value stands.
base::Error ReadInt64(const base::json::Value* v, int64_t* out) {
  if (v == nullptr) return base::Error();
  if (v->kind() != base::json::Value::Kind::kNumber) return base::json::ErrInvalid;
  auto r = v->ToInt64();
  if (!r.ok()) return r.error();
  *out = *r;
  return base::Error();
}

base::Error ReadUint32(const base::json::Value* v, uint32_t* out) {
  if (v == nullptr) return base::Error();
  if (v->kind() != base::json::Value::Kind::kNumber) return base::json::ErrInvalid;
  auto r = v->ToUint64();
  if (!r.ok()) return r.error();
  // Refuses values above 32 bits instead of letting the cast cut them: 4294967296 would otherwise
  // turn into 0.
  if (*r > 0xffffffffu) return base::json::ErrInvalid;
  *out = uint32_t(*r);
  return base::Error();
}

// Checks only the member names and types. The contents are judged by validateSignalEnvelope, which
// callers run afterwards.
base::Result<signaling::Envelope> EnvelopeFromJSON(const base::json::Value& v) {
  std::vector<const base::json::Value*> m;
  // The order of the keys fixes the indexes used below: m[0] is the version, m[1] the iv and m[2]
  // the ciphertext.
  KESTRY_RETURN_IF_ERROR(MatchMembers(v, {"version", "iv", "ciphertext"}, &m));
  signaling::Envelope e;
  KESTRY_RETURN_IF_ERROR(ReadInt64(m[0], &e.Version));
  KESTRY_RETURN_IF_ERROR(ReadString(m[1], &e.IV));
  KESTRY_RETURN_IF_ERROR(ReadString(m[2], &e.Ciphertext));
  return e;
}

base::json::Value EnvelopeToJSON(const signaling::Envelope& e) {
  base::json::Value v = base::json::Value::Object();
  v.Add("version", e.Version).Add("iv", e.IV).Add("ciphertext", e.Ciphertext);
  return v;
}

}  // namespace

// ---- Profiles and names ----

base::Result<featurecap::Profile> requireTunnelProfile(uint32_t feature) {
  // Only these two features may be used for a tunnel. Others are refused before their profile is
  // looked up, and each failure gives the same ErrArgumentsInvalid.
  if (feature != featurecap::TCPConnect && feature != featurecap::SSHForward) {
    return ErrArgumentsInvalid;
  }
  auto profile = featurecap::RequireProfile(feature);
  if (!profile.ok()) return ErrArgumentsInvalid;
  // The profile must also promise a reliable ordered lane and a direct path, so a change to the
  // profile table that drops either one makes the feature unusable here.
  if (profile->LanePolicy != featurecap::LaneStreamReliableOrdered ||
      profile->PathPolicy != featurecap::PathDirectOnly) {
    return ErrArgumentsInvalid;
  }
  return std::move(*profile);
}

// Meant for display, so an unknown feature is not an error: 7 without a profile gives "unknown-7".
std::string featureName(uint32_t feature) {
  auto profile = featurecap::ProfileFor(feature);
  if (!profile) return "unknown-" + std::to_string(feature);
  return profile->Name;
}

std::string formatLifetime(std::chrono::nanoseconds d) {
  // The cast drops any part of a second. 90 seconds give "1m30s" and ten minutes give "10m0s".
  const int64_t seconds = std::chrono::duration_cast<std::chrono::seconds>(d).count();
  return std::to_string(seconds / 60) + "m" + std::to_string(seconds % 60) + "s";
}

// ---- Endpoints ----

base::Result<Descriptor> parseExactEndpoint(std::string_view text) {
  // Blanks at either end are refused, not trimmed. The empty test must come first because front()
  // and back() need at least one character.
  if (text.empty() || isBlank(text.front()) || isBlank(text.back())) return ErrArgumentsInvalid;
  // Wildcards and address ranges are refused, as an endpoint names one address and one port.
  if (text.find('*') != std::string_view::npos || text.find('/') != std::string_view::npos) {
    return ErrArgumentsInvalid;
  }
  Descriptor d;
  std::string_view host, port;
  if (text.front() == '[') {
    size_t close = text.find(']');
    // The closing bracket must be followed directly by a colon, so "[::1]" and "[::1]22" both
    // fail.
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') {
      return ErrArgumentsInvalid;
    }
    host = text.substr(1, close - 1);
    port = text.substr(close + 2);
    size_t zone = host.find('%');
    if (zone != std::string_view::npos) {
      if (zone + 1 >= host.size()) return ErrArgumentsInvalid;
      host = host.substr(0, zone);
    }
    auto ip = ParseIPv6(host);
    if (!ip) return ErrArgumentsInvalid;
    // An IPv4 address has to be given in its dotted form, so that one address is not accepted
    // under two families.
    if (IsIPv4Mapped(*ip)) return ErrArgumentsInvalid;
    d.AddressFamily = tcpresource::AddressFamilyIPv6;
    d.Address = std::move(*ip);
  } else {
    // An IPv6 address without brackets also lands here: "::1:22" splits into "::1" and "22", and
    // ParseIPv4 then refuses the host.
    size_t colon = text.rfind(':');
    if (colon == std::string_view::npos) return ErrArgumentsInvalid;
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
    auto ip = ParseIPv4(host);
    if (!ip) return ErrArgumentsInvalid;
    d.AddressFamily = tcpresource::AddressFamilyIPv4;
    d.Address = std::move(*ip);
  }
  if (!ParsePort(port, &d.Port) || d.Port == 0) return ErrArgumentsInvalid;
  // A trial run whose output is dropped. It makes sure that a returned descriptor can be
  // marshalled.
  if (!tcpresource::Marshal(d).ok()) return ErrArgumentsInvalid;
  return d;
}

std::string FormatEndpoint(const Descriptor& endpoint) {
  const base::ByteView a(endpoint.Address);
  const std::string port = std::to_string(endpoint.Port);
  if (a.size() == 4) return FormatIPv4(a) + ":" + port;
  if (a.size() == 16) {
    // Shows the last four bytes as IPv4. parseExactEndpoint refuses such addresses, but a
    // descriptor can also come from elsewhere.
    if (IsIPv4Mapped(a)) return FormatIPv4(a.subspan(12)) + ":" + port;
    return "[" + FormatIPv6(a) + "]:" + port;
  }
  return "invalid";
}

// ---- Options ----

base::Result<uint32_t> parseUint32Argument(const std::vector<std::string>& words, size_t index) {
  if (index >= words.size()) return ErrArgumentsInvalid;
  const std::string& w = words[index];
  if (w.empty() || w.size() > 64) return ErrArgumentsInvalid;
  uint64_t v = 0;
  for (char c : w) {
    if (c < '0' || c > '9') return ErrArgumentsInvalid;
    v = v * 10 + uint64_t(c - '0');
    // Testing after each digit keeps v within 32 bits before the next step, so the 64-bit
    // multiplication cannot wrap however many digits follow.
    if (v > 0xffffffffull) return ErrArgumentsInvalid;
  }
  return uint32_t(v);
}

// A fixed set of characters, so the answer does not depend on the locale as std::isspace does.
bool isBlank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

namespace {

// ErrArgumentsInvalid naming the option, the value given (cut short when
// long) and what it takes.
base::Error OptionInvalid(std::string_view flag, std::string_view value, std::string_view takes) {
  constexpr size_t kShown = 64;
  std::string shown(value.substr(0, kShown));
  // A value of 70 characters is shown as its first 64 and "...", while one of exactly 64 is shown
  // whole.
  if (value.size() > kShown) shown += "...";
  return base::WithDetail(ErrArgumentsInvalid,
                          std::string(flag) + " " + shown + ": " + std::string(takes));
}

}  // namespace

base::Result<ProvideOptions> ParseProvideOptions(const std::vector<std::string>& words,
                                                 uint32_t feature) {
  // The profile comes first because its maximums bound --max-bytes and --max-streams and appear in
  // their error texts.
  KESTRY_ASSIGN_OR_RETURN(featurecap::Profile profile, requireTunnelProfile(feature));
  ProvideOptions o;
  o.Feature = feature;
  o.Duration = DefaultDuration;
  // Each feature has its own default limits. They stand unless the matching option is given below.
  if (feature == featurecap::SSHForward) {
    o.MaxStreams = DefaultSSHStreams;
    o.MaxBytes = DefaultSSHBytes;
  } else {
    o.MaxStreams = DefaultTCPStreams;
    o.MaxBytes = DefaultTCPBytes;
  }
  const std::string bytes_range =
      "a whole number of bytes from 1 to " + std::to_string(profile.MaximumBytes);
  const std::string streams_range =
      "a whole number from 1 to " + std::to_string(profile.MaximumStreams);
  std::set<std::string> given;
  // Words are taken in pairs of option and value, so the word after an option is read as its value
  // even if it looks like an option.
  for (size_t i = 0; i < words.size(); i += 2) {
    const std::string& flag = words[i];
    const bool known = flag == "--target" || flag == "--expires" || flag == "--max-bytes" ||
                       flag == "--max-streams";
    if (!known) {
      return base::WithDetail(ErrArgumentsInvalid, "unknown option " + flag.substr(0, 64));
    }
    if (i + 1 >= words.size()) {
      return base::WithDetail(ErrArgumentsInvalid, flag + " needs a value");
    }
    // The insert reports false when the option is already in the set, so a second use is an error
    // and does not override the first.
    if (!given.insert(flag).second) {
      return base::WithDetail(ErrArgumentsInvalid, flag + " given twice");
    }
    const std::string& value = words[i + 1];
    if (flag == "--target") {
      constexpr std::string_view takes =
          "a numeric IPv4 or IPv6 address and a port, such as 127.0.0.1:22 or [::1]:22";
      auto target = parseExactEndpoint(value);
      // The target must also be allowed for the feature. ValidateForFeature returns an error that
      // tests true when it refuses.
      if (!target.ok() || tcpresource::ValidateForFeature(feature, *target)) {
        return OptionInvalid(flag, value, takes);
      }
      o.Target = std::move(*target);
    } else if (flag == "--expires") {
      constexpr std::string_view takes = "a lifetime from 1m to 30m in whole seconds, such as 10m";
      auto d = base::ParseDuration(value);
      // The duration counts nanoseconds, so the remainder must be zero for whole seconds: 90.5
      // seconds leave 500000000 and are refused. The bounds themselves are accepted.
      if (!d.ok() || *d < MinimumDuration || *d > MaximumDuration || d->count() % 1000000000 != 0) {
        return OptionInvalid(flag, value, takes);
      }
      o.Duration = *d;
    } else if (flag == "--max-bytes") {
      auto v = parseUint32Argument(words, i + 1);
      if (!v.ok() || *v < 1 || *v > profile.MaximumBytes) {
        return OptionInvalid(flag, value, bytes_range);
      }
      o.MaxBytes = *v;
    } else {
      auto v = parseUint32Argument(words, i + 1);
      if (!v.ok() || *v < 1 || *v > profile.MaximumStreams) {
        return OptionInvalid(flag, value, streams_range);
      }
      o.MaxStreams = *v;
    }
  }
  // The target is the one option without a default.
  if (!given.count("--target")) {
    return base::WithDetail(ErrArgumentsInvalid, "--target is required");
  }
  return o;
}

base::Result<JoinOptions> ParseJoinOptions(const std::vector<std::string>& words) {
  // The size test comes first, which makes reading words[0] and words[1] valid.
  if (words.size() != 2 || words[0] != "--listen") {
    return base::WithDetail(ErrArgumentsInvalid,
                            "join takes exactly --listen <loopback-ip>:<port>");
  }
  auto listen = parseExactEndpoint(words[1]);
  // The address is judged by the rules of TCPListen, the listening side, and not by those of the
  // invitation's feature.
  if (!listen.ok() || tcpresource::ValidateForFeature(featurecap::TCPListen, *listen)) {
    return OptionInvalid(words[0], words[1],
                         "a loopback address and a port, such as 127.0.0.1:2222 or [::1]:2222");
  }
  JoinOptions o;
  o.Listen = std::move(*listen);
  return o;
}

// ---- Base64 and envelopes ----

base::Result<base::Bytes> decodeCanonicalBase64(std::string_view text) {
  auto decoded = base::Base64UrlDecode(text);
  if (!decoded.ok()) return ErrBase64Invalid;
  // Encoding the bytes again must give the same text, so each byte string has one accepted form.
  // "AA" and "AB" differ only in spare bits, and a decoder that ignores them reads one zero byte
  // from both, but only "AA" survives this comparison.
  if (base::Base64UrlEncode(*decoded) != text) {
    base::Wipe(*decoded);
    return ErrBase64Invalid;
  }
  return std::move(*decoded);
}

// Checks version, lengths and encoding only. It does not decrypt, so a passing envelope may still
// hold a ciphertext that no key opens.
base::Error validateSignalEnvelope(const signaling::Envelope& envelope) {
  if (envelope.Version != 1) return ErrSignalEnvelopeInvalid;
  if (envelope.IV.size() != kIVChars) return ErrSignalEnvelopeInvalid;
  auto iv = decodeCanonicalBase64(envelope.IV);
  if (!iv.ok()) return ErrSignalEnvelopeInvalid;
  const bool iv_ok = iv->size() == 12;
  // The decoded bytes served only for the size check, so they are wiped before either outcome
  // returns.
  base::Wipe(*iv);
  if (!iv_ok) return ErrSignalEnvelopeInvalid;
  // The length is tested before decoding, which bounds the work and memory that an oversized text
  // can cost.
  if (envelope.Ciphertext.empty() || envelope.Ciphertext.size() > kMaxCiphertextChars) {
    return ErrSignalEnvelopeInvalid;
  }
  auto ct = decodeCanonicalBase64(envelope.Ciphertext);
  if (!ct.ok()) return ErrSignalEnvelopeInvalid;
  const bool ct_ok = !ct->empty();
  base::Wipe(*ct);
  if (!ct_ok) return ErrSignalEnvelopeInvalid;
  return base::Error();
}

// Parses the shape only. Callers must still run validateSignalEnvelope on the result.
base::Result<signaling::Envelope> unmarshalEnvelopeJSON(std::string_view text) {
  base::json::ReadLimits limits;
  limits.max_bytes = maximumTokenBytes;
  auto value = base::json::ReadStrict(text, limits);
  if (!value.ok()) return value.error();
  return EnvelopeFromJSON(*value);
}

// ---- Invitations ----

std::string MarshalInvitationJSON(const Invitation& inv) {
  base::json::Value v = base::json::Value::Object();
  v.Add("schema", inv.Schema)
      .Add("feature", uint64_t(inv.Feature))
      .Add("resource", inv.Resource)
      .Add("issuedAtUnixMs", inv.IssuedAtUnixMS)
      .Add("expiresAtUnixMs", inv.ExpiresAtUnixMS)
      .Add("durationMs", inv.DurationMS)
      .Add("maxStreams", uint64_t(inv.MaxStreams))
      .Add("maxBytes", uint64_t(inv.MaxBytes))
      .Add("offer", EnvelopeToJSON(inv.Offer));
  return base::json::Write(v);
}

// Gives an invitation whose JSON is well formed but whose values are unchecked. validateInvitation
// has to follow before they are used.
base::Result<Invitation> unmarshalInvitationJSON(std::string_view text) {
  base::json::ReadLimits limits;
  limits.max_bytes = maximumTokenBytes;
  auto value = base::json::ReadStrict(text, limits);
  if (!value.ok()) return value.error();
  std::vector<const base::json::Value*> m;
  KESTRY_RETURN_IF_ERROR(
      MatchMembers(*value,
                   {"schema", "feature", "resource", "issuedAtUnixMs", "expiresAtUnixMs",
                    "durationMs", "maxStreams", "maxBytes", "offer"},
                   &m));
  Invitation inv;
  KESTRY_RETURN_IF_ERROR(ReadString(m[0], &inv.Schema));
  KESTRY_RETURN_IF_ERROR(ReadUint32(m[1], &inv.Feature));
  KESTRY_RETURN_IF_ERROR(ReadString(m[2], &inv.Resource));
  KESTRY_RETURN_IF_ERROR(ReadInt64(m[3], &inv.IssuedAtUnixMS));
  KESTRY_RETURN_IF_ERROR(ReadInt64(m[4], &inv.ExpiresAtUnixMS));
  KESTRY_RETURN_IF_ERROR(ReadInt64(m[5], &inv.DurationMS));
  KESTRY_RETURN_IF_ERROR(ReadUint32(m[6], &inv.MaxStreams));
  KESTRY_RETURN_IF_ERROR(ReadUint32(m[7], &inv.MaxBytes));
  // Without an offer the envelope stays as constructed, with an empty IV, and
  // validateSignalEnvelope later refuses it for its length.
  if (m[8] != nullptr) {
    KESTRY_ASSIGN_OR_RETURN(inv.Offer, EnvelopeFromJSON(*m[8]));
  }
  return inv;
}

// Used both before writing and after reading a token, so the two sides keep the same rules. It
// does not look at the clock; DecodeInvitation does that.
base::Result<ValidatedInvitation> validateInvitation(const Invitation& inv) {
  auto profile = requireTunnelProfile(inv.Feature);
  if (!profile.ok()) return ErrInvitationInvalid;
  if (inv.Schema != InvitationSchema) return ErrInvitationInvalid;
  if (inv.DurationMS < kMinimumDurationMS || inv.DurationMS > kMaximumDurationMS ||
      inv.DurationMS % 1000 != 0) {
    return ErrInvitationInvalid;
  }
  // With the issue time above zero and the expiry not before it, the difference below cannot
  // overflow, so this test must stay ahead of it. An issue time of 1000000 with a duration of
  // 600000 needs an expiry of exactly 1600000.
  if (inv.IssuedAtUnixMS <= 0) return ErrInvitationInvalid;
  // Subtraction without overflow: both sides are bounded before comparing.
  if (inv.ExpiresAtUnixMS < inv.IssuedAtUnixMS ||
      inv.ExpiresAtUnixMS - inv.IssuedAtUnixMS != inv.DurationMS) {
    return ErrInvitationInvalid;
  }
  if (inv.MaxStreams < 1 || inv.MaxStreams > profile->MaximumStreams) return ErrInvitationInvalid;
  if (inv.MaxBytes < 1 || inv.MaxBytes > profile->MaximumBytes) return ErrInvitationInvalid;
  auto resource = decodeCanonicalBase64(inv.Resource);
  if (!resource.ok()) return ErrInvitationInvalid;
  auto target = tcpresource::Unmarshal(*resource);
  if (!target.ok() || tcpresource::ValidateForFeature(inv.Feature, *target)) {
    // Once the resource is decoded, each failing return wipes it first. On success it moves into
    // the result, and the caller has to wipe it.
    base::Wipe(*resource);
    return ErrInvitationInvalid;
  }
  if (validateSignalEnvelope(inv.Offer)) {
    base::Wipe(*resource);
    return ErrInvitationInvalid;
  }
  ValidatedInvitation out;
  out.Target = std::move(*target);
  out.Resource = std::move(*resource);
  return out;
}

base::Result<std::string> EncodeInvitation(base::ByteView secret, const Invitation& invitation) {
  if (secret.size() != 32) return ErrInvitationSecretInvalid;
  auto validated = validateInvitation(invitation);
  if (!validated.ok()) return validated.error();
  // Only the verdict is needed here. The token carries the resource in its encoded form from the
  // invitation itself.
  base::Wipe(validated->Resource);
  auto secret_text = signaling::EncodeInvitationSecret(secret);
  if (!secret_text.ok()) return ErrInvitationSecretInvalid;
  std::string json = MarshalInvitationJSON(invitation);
  if (json.empty() || json.size() > maximumTokenBytes) {
    base::Wipe(*secret_text);
    return ErrInvitationInvalid;
  }
  // The layout is prefix, secret, one dot and the encoded JSON. DecodeInvitation splits at that
  // dot and refuses a second one.
  std::string token = std::string(InvitationPrefix) + *secret_text + "." +
                      base::Base64UrlEncode(base::AsBytes(json));
  base::Wipe(*secret_text);
  // Base64 makes the JSON about a third longer, so JSON that passed the earlier size test can
  // still give a token that is too long.
  if (token.size() > kMaximumWrittenToken) {
    base::Wipe(token);
    return ErrInvitationTooLarge;
  }
  return token;
}

base::Result<DecodedInvitation> DecodeInvitation(std::string_view token, WallTime now) {
  if (token.empty() || token.size() > maximumTokenBytes) return ErrInvitationInvalid;
  if (token.substr(0, InvitationPrefix.size()) != InvitationPrefix) return ErrInvitationInvalid;
  std::string_view rest = token.substr(InvitationPrefix.size());
  size_t dot = rest.find('.');
  if (dot == std::string_view::npos || rest.find('.', dot + 1) != std::string_view::npos) {
    return ErrInvitationInvalid;
  }
  std::string_view secret_text = rest.substr(0, dot);
  std::string_view body = rest.substr(dot + 1);
  auto secret = signaling::ParseInvitationSecret(secret_text);
  if (!secret.ok() || secret->size() != 32) return ErrInvitationInvalid;
  auto json = decodeCanonicalBase64(body);
  if (!json.ok() || json->empty() || json->size() > maximumTokenBytes) {
    if (json.ok()) base::Wipe(*json);
    return ErrInvitationInvalid;
  }
  auto inv = unmarshalInvitationJSON(base::AsText(*json));
  // The wipe sits between parsing and the result check, so the decoded JSON is cleared whether or
  // not parsing succeeded.
  base::Wipe(*json);
  if (!inv.ok()) return ErrInvitationInvalid;
  // The fields are validated before the clock is read, so a malformed invitation is reported as
  // invalid and not as expired or early.
  auto validated = validateInvitation(*inv);
  if (!validated.ok()) return ErrInvitationInvalid;
  const int64_t now_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
  // The window runs from 30 seconds before the issue time up to, but not including, the expiry.
  // Issued at 1000000 and expiring at 1600000, the token is accepted from 970000 to 1599999. The
  // issue time is positive by now, so the subtraction cannot underflow.
  if (now_ms < inv->IssuedAtUnixMS - kClockSkewMS) {
    base::Wipe(validated->Resource);
    return ErrInvitationNotYetValid;
  }
  if (now_ms >= inv->ExpiresAtUnixMS) {
    base::Wipe(validated->Resource);
    return ErrInvitationExpired;
  }
  // From here the secret and the resource belong to the returned value, and wiping them is up to
  // the caller.
  DecodedInvitation out;
  out.Secret = std::move(*secret);
  out.Invitation = std::move(*inv);
  out.Target = std::move(validated->Target);
  out.Resource = std::move(validated->Resource);
  return out;
}

// ---- Answers ----

base::Result<std::string> EncodeAnswer(const signaling::Envelope& envelope) {
  if (validateSignalEnvelope(envelope)) return ErrAnswerInvalid;
  std::string json = base::json::Write(EnvelopeToJSON(envelope));
  if (json.empty() || json.size() > maximumTokenBytes) return ErrAnswerInvalid;
  std::string token = std::string(AnswerPrefix) + base::Base64UrlEncode(base::AsBytes(json));
  base::Wipe(json);
  // A longer token could not be pasted back on the provider's input line.
  if (token.size() > kMaximumWrittenToken) return ErrAnswerInvalid;
  return token;
}

// Undoes EncodeAnswer and reports each failure as ErrAnswerInvalid, so the caller cannot tell a
// wrong prefix from bad JSON.
base::Result<signaling::Envelope> DecodeAnswer(std::string_view token) {
  if (token.empty() || token.size() > maximumTokenBytes) return ErrAnswerInvalid;
  if (token.substr(0, AnswerPrefix.size()) != AnswerPrefix) return ErrAnswerInvalid;
  auto json = decodeCanonicalBase64(token.substr(AnswerPrefix.size()));
  if (!json.ok()) return ErrAnswerInvalid;
  if (json->empty() || json->size() > maximumTokenBytes) {
    base::Wipe(*json);
    return ErrAnswerInvalid;
  }
  auto envelope = unmarshalEnvelopeJSON(base::AsText(*json));
  base::Wipe(*json);
  // The result must be tested before it is dereferenced. The short-circuit keeps
  // validateSignalEnvelope away from a failed parse.
  if (!envelope.ok() || validateSignalEnvelope(*envelope)) return ErrAnswerInvalid;
  return std::move(*envelope);
}

}  // namespace kestry::tunnel
