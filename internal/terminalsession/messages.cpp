// The session's JSON messages: the canonical hello, the access lease, the
// providing end's options and the consent record.
#include <strings.h>

#include <ctime>

#include "internal/base/encoding.h"
#include "internal/base/json.h"
#include "internal/terminalsession/terminalsession.h"

namespace kestry::terminalsession {
namespace {

namespace json = base::json;

constexpr size_t kMaxHello = 1024;
constexpr size_t kMaxLease = 256;
constexpr size_t kMaxOptions = 2048;
// Three days, the same as the longest finite choice in ValidMinutes: 4320 * 60 = 259200.
constexpr int64_t kMaxLeaseSeconds = 259200;

base::Error OptionsInvalid() { return base::Error::New(std::string(kOptionsInvalid)); }

// Writes `out` only on success, so a caller's default survives a value of the wrong kind or one
// that does not convert.
bool ToInt(const json::Value& v, int64_t* out) {
  if (v.kind() != json::Value::Kind::kNumber) return false;
  auto n = v.ToInt64();
  if (!n.ok()) return false;
  *out = *n;
  return true;
}

// Overwrites every text of a parsed value, for values that held a secret.
void WipeValue(const json::Value& v) {
  // Overwrites the string inside the parsed tree itself, hence the const_cast; wiping a copy would
  // leave the secret in place. Nested arrays and objects are reached by recursion, but member
  // names are not wiped.
  if (v.kind() == json::Value::Kind::kString) {
    base::Wipe(const_cast<std::string&>(v.AsString()));
  }
  for (const auto& item : v.Items()) WipeValue(item);
  for (const auto& m : v.Members()) WipeValue(m.second);
}

size_t CodePoints(std::string_view s) {
  size_t n = 0;
  for (unsigned char c : s) {
    // UTF-8 continuation bytes have the form 10xxxxxx and are not counted. "é" is C3 A9: C3
    // counts, A9 does not, giving 1.
    if ((c & 0xC0) != 0x80) ++n;
  }
  return n;
}

// "2006-01-02T15:04:05.999999999-07:00" in local time ("Z" for UTC), with
// the fraction trimmed of trailing zeros.
std::string FormatLocal(std::chrono::system_clock::time_point t) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  int64_t secs = ns / 1000000000;
  int64_t frac = ns % 1000000000;
  // Division truncates towards zero, so times before 1970 need a borrow to keep the fraction
  // positive: -1.5 s gives secs -1 and frac -500000000, corrected to -2 and 500000000.
  if (frac < 0) {
    frac += 1000000000;
    --secs;
  }
  time_t tt = static_cast<time_t>(secs);
  tm local{};
  localtime_r(&tt, &local);
  char buf[64];
  std::strftime(buf, sizeof(buf), "%Y-%m-%dT%H:%M:%S", &local);
  std::string out = buf;
  if (frac != 0) {
    std::string f = std::to_string(frac);
    // Restores the leading zeros that to_string drops: 5000000 ns becomes "005000000" and, once
    // trimmed, ".005".
    f = std::string(9 - f.size(), '0') + f;
    while (!f.empty() && f.back() == '0') f.pop_back();
    out += "." + f;
  }
  long off = local.tm_gmtoff;
  if (off == 0) {
    out += "Z";
  } else {
    char sign = off < 0 ? '-' : '+';
    // The sign is taken off first so that the hours and minutes do not each print their own:
    // -12600 gives '-', 12600 / 3600 = 3 and 210 % 60 = 30, so "-03:30".
    if (off < 0) off = -off;
    std::snprintf(buf, sizeof(buf), "%c%02ld:%02ld", sign, off / 3600, (off / 60) % 60);
    out += buf;
  }
  return out;
}

}  // namespace

// The closed set of durations shared by the hello and the options. -1 stands for no limit, as
// ReadLease treats it; 0 is not valid.
bool ValidMinutes(int minutes) {
  switch (minutes) {
    case 5:
    case 15:
    case 30:
    case 60:
    case 1440:
    case 4320:
    case -1:
      return true;
    default:
      return false;
  }
}

// The member order is part of the wire format, because ReadHello encodes what it parsed with this
// function and compares the texts. Reordering or adding members makes the two ends reject each
// other unless both change.
std::string WriteHello(const Hello& hello) {
  json::Value v = json::Value::Object();
  v.Add("version", hello.Version)
      .Add("provider", hello.Provider)
      .Add("key", base::Base64StdEncode(hello.Key))
      .Add("minutes", hello.Minutes)
      .Add("shell", hello.Shell)
      .Add("note", hello.Note);
  return json::Write(v);
}

base::Result<Hello> ReadHello(base::ByteView message, bool own_provider) {
  if (message.size() > kMaxHello) return ErrProtocol;
  std::string_view text = base::AsText(message);
  auto parsed = json::ReadStrict(text, json::ReadLimits{kMaxHello, 4});
  if (!parsed.ok() || parsed->kind() != json::Value::Kind::kObject) return ErrProtocol;
  json::ObjectReader r(*parsed);
  int64_t version = 0, minutes = 0;
  std::string key;
  Hello h;
  r.Int64("version", &version)
      .Bool("provider", &h.Provider)
      .String("key", &key)
      .Int64("minutes", &minutes)
      .String("shell", &h.Shell)
      .String("note", &h.Note);
  if (r.Finish()) return ErrProtocol;
  // The two ends must have opposite roles, so a hello claiming the reader's own role is refused,
  // including the reader's own message sent back to it.
  if (version != 2 || h.Provider == own_provider) return ErrProtocol;
  // The range is tested on the 64-bit value before the cast; otherwise 4294967301 could narrow to
  // 5 and pass as a valid choice.
  if (minutes < -1 || minutes > 4320 || !ValidMinutes(static_cast<int>(minutes))) {
    return ErrProtocol;
  }
  h.Version = 2;
  h.Minutes = static_cast<int>(minutes);
  auto wire = base::Base64StdDecode(key);
  if (!wire.ok()) return ErrProtocol;
  h.Key = std::move(wire).value();
  // Only the canonical form is accepted: member order, spacing, escaping
  // and the base64 of the key are all fixed by re-encoding.
  if (WriteHello(h) != text) return ErrProtocol;
  auto pk = sshterminal::PublicKey::Parse(h.Key);
  if (!pk.ok() || !pk->IsEd25519()) return ErrProtocol;
  // Both sizes are in bytes. 320 leaves room for the 80 code points that ParseOptions allows in a
  // note, at up to 4 bytes each in UTF-8.
  if (h.Note.size() > 320 || h.Shell.size() > 32) return ErrProtocol;
  return h;
}

std::string WriteLease(const Lease& lease) {
  json::Value v = json::Value::Object();
  v.Add("version", 2).Add("seconds", lease.Seconds).Add("expires", lease.Expires);
  return json::Write(v);
}

// `minutes` is the duration that the lease has to fit, -1 for no limit. Unlike ReadHello, this
// accepts member names in any letter case and does not insist on a canonical encoding.
base::Result<Lease> ReadLease(base::ByteView message, int minutes) {
  if (message.size() > kMaxLease) return ErrProtocol;
  auto parsed = json::ReadStrict(base::AsText(message), json::ReadLimits{kMaxLease, 4});
  if (!parsed.ok() || parsed->kind() != json::Value::Kind::kObject) return ErrProtocol;
  int64_t version = 0;
  Lease lease;
  for (const auto& [name, value] : parsed->Members()) {
    int64_t* target = nullptr;
    if (strcasecmp(name.c_str(), "version") == 0) target = &version;
    if (strcasecmp(name.c_str(), "seconds") == 0) target = &lease.Seconds;
    if (strcasecmp(name.c_str(), "expires") == 0) target = &lease.Expires;
    if (target == nullptr) return ErrProtocol;  // unknown member
    // A null leaves the initial value, so a null version stays 0 and is refused below.
    if (value.is_null()) continue;
    if (!ToInt(value, target)) return ErrProtocol;
  }
  if (version != 2) return ErrProtocol;
  // An unlimited lease is valid only where no limit was chosen, and it must not carry an expiry
  // time.
  if (lease.Seconds == -1) {
    if (minutes != -1 || lease.Expires != 0) return ErrProtocol;
    return lease;
  }
  if (lease.Seconds < 1 || lease.Seconds > kMaxLeaseSeconds) return ErrProtocol;
  // A lease may be shorter than the chosen duration but not longer: 15 minutes allow at most 900
  // seconds. With -1 a finite lease is still accepted, up to kMaxLeaseSeconds.
  if (minutes != -1 && lease.Seconds > int64_t{minutes} * 60) return ErrProtocol;
  if (lease.Expires <= 0) return ErrProtocol;
  return lease;
}

void Options::WipeCredential() { base::Wipe(Credential); }

base::Result<Options> ParseOptions(std::string_view text) {
  Options o;
  // A bare shell name is accepted in place of JSON and leaves the other options at their defaults.
  if (text == "powershell" || text == "cmd") {
    o.Shell = std::string(text);
    return o;
  }
  if (text.size() > kMaxOptions) return OptionsInvalid();
  auto parsed = json::ReadStrict(text, json::ReadLimits{kMaxOptions, 8});
  if (!parsed.ok()) return OptionsInvalid();
  // The parsed tree keeps its own copy of the credential, so its strings are wiped on each return
  // from here on, success included. The guard is declared after `parsed` and therefore runs before
  // the tree is destroyed.
  struct Wiper {
    const json::Value& v;
    ~Wiper() { WipeValue(v); }
  } wiper{*parsed};
  if (parsed->kind() != json::Value::Kind::kObject) return OptionsInvalid();
  for (const auto& [name, value] : parsed->Members()) {
    auto is = [&](const char* want) { return strcasecmp(name.c_str(), want) == 0; };
    std::string* text_target = nullptr;
    int* int_target = nullptr;
    if (is("accountID"))
      text_target = &o.AccountID;
    else if (is("credential"))
      text_target = &o.Credential;
    else if (is("shell"))
      text_target = &o.Shell;
    else if (is("directory"))
      text_target = &o.Directory;
    else if (is("note"))
      text_target = &o.Note;
    else if (is("port"))
      int_target = &o.Port;
    else if (is("minutes"))
      int_target = &o.Minutes;
    else {
      o.WipeCredential();
      return OptionsInvalid();  // unknown member
    }
    if (value.is_null()) continue;  // null leaves the default
    bool ok = true;
    if (text_target != nullptr) {
      ok = value.kind() == json::Value::Kind::kString;
      if (ok) {
        // Names match in any letter case, so "credential" and "Credential" can both lead here. The
        // earlier text is wiped first, as the assignment might move to a new buffer and leave the
        // old one behind.
        if (text_target == &o.Credential) o.WipeCredential();
        *text_target = value.AsString();
      }
    } else {
      int64_t n = 0;
      // Checked in 64 bits so that the cast to int below cannot change the value.
      ok = ToInt(value, &n) && n >= INT32_MIN && n <= INT32_MAX;
      if (ok) *int_target = static_cast<int>(n);
    }
    if (!ok) {
      o.WipeCredential();
      return OptionsInvalid();
    }
  }
  // Sizes are in bytes except for the note, which is limited in code points. The set of characters
  // barred from it is built with an explicit length of 3, because a string made from the bare
  // literal would stop before the NUL and let that character through.
  bool valid = o.AccountID.size() <= 184 && (o.Port == 0 || (o.Port >= 1 && o.Port <= 65535)) &&
               o.Credential.size() <= 128 &&
               (o.Shell == "powershell" || o.Shell == "cmd" || o.Shell == "default") &&
               o.Directory.size() <= 1024 && ValidMinutes(o.Minutes) && CodePoints(o.Note) <= 80 &&
               o.Note.find_first_of(std::string("\r\n\0", 3)) == std::string::npos;
  if (!valid) {
    o.WipeCredential();
    return OptionsInvalid();
  }
  return o;
}

std::string ConsentJSON(const Consent& c) {
  json::Value v = json::Value::Object();
  v.Add("remainingSeconds", c.RemainingSeconds)
      .Add("minutes", c.Minutes)
      .Add("shell", c.Shell)
      .Add("account", c.Account)
      .Add("directory", c.Directory)
      .Add("note", c.Note);
  // This member is left out when empty, whereas the others are written in any case.
  if (!c.LocalAddress.empty()) v.Add("localAddress", c.LocalAddress);
  // Without an expiry time, expiresAt still appears, as a fixed timestamp in the year 1, so a
  // reader must not take that value for a real deadline.
  v.Add("provider", c.Provider)
      .Add("description", c.Description)
      .Add("fingerprint", c.Fingerprint)
      .Add("expiresAt", c.ExpiresAt ? FormatLocal(*c.ExpiresAt) : "0001-01-01T00:00:00Z");
  return json::Write(v);
}

}  // namespace kestry::terminalsession
