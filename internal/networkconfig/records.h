// The four config records shared by both ends of a network-sharing session
// and shown to the desktop side: Service, Grant, Request and Snapshot. Their
// JSON always carries every member, in the order below.
//
// Writing is exact (ToJSON, Line). Reading is lenient, as the peer's lines
// are read: unknown members are ignored, names match regardless of letter
// case (an exact match wins), a duplicate member overrides the earlier one,
// null leaves a field alone (and empties a list); a wrong type, or a number
// with a fraction, an exponent or out of range in an integer field, fails.
#ifndef KESTRY_INTERNAL_NETWORKCONFIG_RECORDS_H_
#define KESTRY_INTERNAL_NETWORKCONFIG_RECORDS_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/json.h"

namespace kestry::networkconfig {

inline constexpr std::string_view Protocol = "kestry.network.config.v1";

struct Service {
  std::string Target;          // "target"
  std::string Name;            // "name"
  bool Paused = false;         // "paused"
  int64_t MaxConnections = 0;  // "maxConnections"
  int64_t IdleSeconds = 0;     // "idleSeconds"

  bool operator==(const Service&) const = default;
};

struct Grant {
  bool Enabled = false;        // "enabled"
  bool Direct = false;         // "direct"
  bool Pause = false;          // "pause"
  bool Name = false;           // "name"
  bool Limits = false;         // "limits"
  int64_t MaxConnections = 0;  // "maxConnections"
  int64_t MaxIdleSeconds = 0;  // "maxIdleSeconds"

  bool operator==(const Grant&) const = default;
};

struct Request {
  std::string ID;                  // "id"
  std::string Kind;                // "kind"
  uint64_t Version = 0;            // "version"
  uint64_t GrantVersion = 0;       // "grantVersion"
  int64_t Index = 0;               // "index"
  networkconfig::Service Service;  // "service"
  networkconfig::Grant Grant;      // "grant"
  bool Approve = false;            // "approve"
  std::string RequestID;           // "requestId"

  bool operator==(const Request&) const = default;
};

// Lists that may be absent are optional: absent is written null, present
// and empty is [].
struct Snapshot {
  std::optional<std::vector<int64_t>> LocalPaused;              // "localPaused"
  std::string Protocol;                                         // "protocol"
  bool Supported = false;                                       // "supported"
  uint64_t Version = 0;                                         // "version"
  uint64_t GrantVersion = 0;                                    // "grantVersion"
  networkconfig::Grant Grant;                                   // "grant"
  std::optional<std::vector<networkconfig::Service>> Services;  // "services"
  std::optional<std::vector<Request>> Pending;                  // "pending"
  std::string Result;                                           // "result"
  std::string ResultID;                                         // "resultId"

  bool operator==(const Snapshot&) const = default;
};

base::json::Value ToJSON(const Service& s);
base::json::Value ToJSON(const Grant& g);
base::json::Value ToJSON(const Request& r);
base::json::Value ToJSON(const Snapshot& s);

// The record as one line for the control stream: compact JSON, HTML-safe
// escaping, and a final "\n".
std::string Line(const Request& r);
std::string Line(const Snapshot& s);

// Lenient decoding of one JSON text (see above). Errors wrap
// base::json::ErrInvalid.
base::Result<Request> DecodeRequest(std::string_view text);
base::Result<Snapshot> DecodeSnapshot(std::string_view text);

}  // namespace kestry::networkconfig

#endif  // KESTRY_INTERNAL_NETWORKCONFIG_RECORDS_H_
