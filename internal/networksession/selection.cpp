/*
 * Turns a selection token into a checked list of loopback or private endpoints, a remote flag and
 * a lifetime in minutes. ParseSelectionWithDuration strips the prefix, reads the rest as lenient
 * JSON, accepts a bare list or an object, and passes the targets to Validate. Validate also works
 * on its own for a list that has no token around it; it splits each entry with parseTarget and
 * judges the bytes with allowedAddress. Failures travel as values, in Selection::err or as the
 * returned Error, so a caller must look at err before using the other fields.
 */
#include "internal/networksession/selection.h"

#include <arpa/inet.h>

#include <cstring>
#include <set>

#include "internal/base/encoding.h"
#include "internal/base/json.h"
#include "internal/networkconfig/lenient_json.h"

namespace kestry::networksession {
namespace {

using base::Error;
using base::json::Value;

// A JSON list of strings (null elements read as ""); false otherwise.
bool stringList(const Value& v, std::vector<std::string>* out) {
  if (v.kind() != Value::Kind::kArray) return false;
  std::vector<std::string> items;
  for (const Value& item : v.Items()) {
    if (item.is_null()) {
      items.emplace_back();
      continue;
    }
    if (item.kind() != Value::Kind::kString) return false;
    items.push_back(item.AsString());
  }
  *out = std::move(items);
  return true;
}

// An optional integer member; null reads as absent.
struct OptionalInt {
  // The flag is separate because 0 and -1 are both valid lifetimes, so no value of the integer
  // could stand for absent.
  bool present = false;
  int value = 0;
};

bool intValue(const Value& v, OptionalInt* out) {
  if (v.is_null()) {
    *out = OptionalInt{};
    return true;
  }
  if (v.kind() != Value::Kind::kNumber) return false;
  auto n = v.ToInt64();
  // The range is checked before the narrowing to int; a fraction such as 1.5 yields no integer and
  // fails here as well.
  if (!n.ok() || *n < INT32_MIN || *n > INT32_MAX) return false;
  *out = OptionalInt{true, int(*n)};
  return true;
}

bool allowedMinutes(int m) {
  return m == DurationDefault || m == Duration1Hour || m == Duration1Day || m == Duration72Hours ||
         m == DurationForever;
}

// Parses a target into its address bytes (4 or 16) or fails.
bool parseTarget(std::string_view text, uint8_t* addr, size_t* len, unsigned* port) {
  std::string host;
  std::string_view portText;
  // addr must have room for 16 bytes. For "[::1]:8080" the bracket closes at 4, so the host is the
  // 3 characters from 1 and the port starts at 6.
  if (!text.empty() && text.front() == '[') {
    size_t close = text.find(']');
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') {
      return false;
    }
    host = std::string(text.substr(1, close - 1));
    portText = text.substr(close + 2);
    // The zone is cut off before inet_pton, which takes no zone, and so plays no part in the
    // address check.
    size_t pct = host.find('%');
    if (pct != std::string::npos) {
      if (pct + 1 == host.size()) return false;  // an empty zone
      host.resize(pct);
    }
    if (::inet_pton(AF_INET6, host.c_str(), addr) != 1) return false;
    *len = 16;
  } else {
    size_t colon = text.find(':');
    // Exactly one colon is accepted without brackets, which turns away a bare IPv6 form such as
    // "::1:22".
    if (colon == std::string_view::npos || text.find(':', colon + 1) != std::string_view::npos) {
      return false;
    }
    host = std::string(text.substr(0, colon));
    portText = text.substr(colon + 1);
    if (::inet_pton(AF_INET, host.c_str(), addr) != 1) return false;
    *len = 4;
  }
  // Five digits at most keep the sum at or below 99999, so p cannot overflow before the range
  // check.
  if (portText.empty() || portText.size() > 5) return false;
  unsigned p = 0;
  for (char c : portText) {
    if (c < '0' || c > '9') return false;
    p = p * 10 + unsigned(c - '0');
  }
  if (p == 0 || p > 65535) return false;
  *port = p;
  return true;
}

bool allowedIPv4(const uint8_t* a) {
  if (a[0] == 127) return true;                         // loopback
  if (a[0] == 10) return true;                          // 10.0.0.0/8
  // The mask keeps the high four bits of the second byte: 31 & 0xF0 is 16 and passes, 32 & 0xF0 is
  // 32 and does not.
  if (a[0] == 172 && (a[1] & 0xF0) == 16) return true;  // 172.16.0.0/12
  if (a[0] == 192 && a[1] == 168) return true;          // 192.168.0.0/16
  return false;
}

bool allowedAddress(const uint8_t* a, size_t len) {
  if (len == 4) return allowedIPv4(a);
  static const uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
  if (std::memcmp(a, kMapped, 12) == 0) return allowedIPv4(a + 12);
  static const uint8_t kLoopback[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  if (std::memcmp(a, kLoopback, 16) == 0) return true;
  return (a[0] & 0xFE) == 0xFC;  // fc00::/7
}

}  // namespace

Error Validate(const std::vector<std::string>& targets) {
  if (targets.empty() || targets.size() > MaxTargets) return ErrTargetCount;
  // Holds views into the caller's strings, which outlive the set; entries count as repeated when
  // their text is identical.
  std::set<std::string_view> seen;
  for (const std::string& t : targets) {
    uint8_t addr[16];
    size_t len = 0;
    unsigned port = 0;
    if (!parseTarget(t, addr, &len, &port) || !allowedAddress(addr, len)) return ErrTargetInvalid;
    if (!seen.insert(t).second) return ErrTargetInvalid;
  }
  return {};
}

Selection ParseSelectionWithDuration(std::string_view endpoint) {
  Selection out;
  // substr clamps on a short input, so the prefix comparison fails cleanly, and the later substr
  // past the prefix is always in range.
  if (endpoint.size() > MaxSelectionBytes ||
      endpoint.substr(0, SelectionPrefix.size()) != SelectionPrefix) {
    out.err = ErrTargetInvalid;
    return out;
  }
  auto parsed = networkconfig::ParseLenient(endpoint.substr(SelectionPrefix.size()));
  if (!parsed.ok()) {
    out.err = ErrTargetInvalid;
    return out;
  }
  const Value& v = *parsed;
  if (stringList(v, &out.targets)) {
    out.err = Validate(out.targets);
    return out;
  }
  if (v.kind() != Value::Kind::kObject) {
    out.err = ErrTargetInvalid;
    return out;
  }
  OptionalInt minutes;
  OptionalInt networkMinutes;
  std::vector<std::string> targets;
  bool allowRemote = false;
  // Members in input order, names without regard to case: a later
  // duplicate wins, unknown members are ignored.
  for (const auto& [name_in, member] : v.Members()) {
    const std::string_view key = name_in;  // a lambda cannot capture a structured binding here
    auto is = [&](std::string_view name) { return key == name || base::EqualFoldASCII(key, name); };
    bool ok = true;
    if (is("targets")) {
      if (member.is_null()) {
        targets.clear();
      } else {
        ok = stringList(member, &targets);
      }
    } else if (is("allowRemote")) {
      // A null keeps the value read so far, unlike a null "targets", which empties the list, or
      // null minutes, which become absent again.
      if (!member.is_null()) {
        ok = member.kind() == Value::Kind::kBool;
        if (ok) allowRemote = member.AsBool();
      }
    } else if (is("minutes")) {
      ok = intValue(member, &minutes);
    } else if (is("networkMinutes")) {
      ok = intValue(member, &networkMinutes);
    }
    if (!ok) {
      out.err = ErrTargetInvalid;
      return out;
    }
  }
  // With neither member present this stays 0, the default lifetime. When both are present they
  // must agree: 60 with 1440 is refused, -1 with -1 gives -1.
  int m = minutes.present ? minutes.value : 0;
  if (networkMinutes.present) {
    if (minutes.present && minutes.value != networkMinutes.value) {
      out.err = ErrDurationInvalid;
      return out;
    }
    m = networkMinutes.value;
  }
  if (!allowedMinutes(m)) {
    out.err = ErrDurationInvalid;
    return out;
  }
  // Filled in only once the duration is accepted, so a duration error leaves targets empty, while
  // a Validate error leaves the rejected list in place.
  out.targets = std::move(targets);
  out.allowRemote = allowRemote;
  out.minutes = m;
  out.err = Validate(out.targets);
  return out;
}

}  // namespace kestry::networksession
