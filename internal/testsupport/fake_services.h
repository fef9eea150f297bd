// In-process stand-ins for the admission issuer and the rendezvous service,
// on one Beast server at an ephemeral 127.0.0.1 port (plain or TLS).
//
// The issuer serves its keys document and grants credentials signed with a
// test key; rooms check all four admission headers (issuer signature, room,
// role, proof signature, digests, nonce, times), admit one member per role,
// report "waiting" and "ready", and relay text frames verbatim. Knobs make
// either service misbehave the ways clients must survive; observations let
// tests check what clients sent. No test framework is used here.
#ifndef KESTRY_INTERNAL_TESTSUPPORT_FAKE_SERVICES_H_
#define KESTRY_INTERNAL_TESTSUPPORT_FAKE_SERVICES_H_

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/bytes.h"
#include "internal/base/error.h"

namespace kestry::testsupport {

struct IssuerKnobs {
  enum class Admission {
    kNormal,
    kWrongNonce,
    kExpiresOffByOne,
    kExtraMember,
    kUnknownKeyID,
    kAlteredPayload,
    kLifetime121,
    kIssuedAtFuture31,
    kRedirect,
    kStall,
  };
  Admission admission = Admission::kNormal;
  // Replaces the credential answer with this status and body.
  std::optional<int> admission_status;
  std::optional<std::string> admission_body;
  // Replaces the keys document; status other than 200 or 302.
  std::optional<std::string> keys_body;
  int keys_status = 200;
};

struct RoomKnobs {
  bool send_control = true;  // "waiting"/"ready" on joins and leaves
};

// What one admitted or refused opening request carried.
struct SeenUpgrade {
  std::string path;
  std::map<std::string, std::string> headers;  // the four admission headers present
  bool admitted = false;
  std::string refusal;  // why the room refused it
};

struct CloseSeen {
  int code = 0;
  std::string reason;
};

class FakeServices {
 public:
  struct Options {
    bool tls = false;
    std::string cert_file;  // PEM, for tls
    std::string key_file;
    uint16_t port = 0;  // 0: an ephemeral one
  };
  static base::Result<std::unique_ptr<FakeServices>> Start(const Options& options);
  ~FakeServices();
  FakeServices(const FakeServices&) = delete;
  FakeServices& operator=(const FakeServices&) = delete;

  // "http://127.0.0.1:<port>" or "https://localhost:<port>".
  std::string Origin() const;
  uint16_t Port() const;

  uint32_t KeyID() const;
  base::Bytes IssuerPublicKey() const;
  // Signs record 117 with the issuer key (tests forge credentials with it).
  base::Bytes SignWithIssuerKey(base::ByteView message) const;

  void SetIssuerKnobs(const IssuerKnobs& knobs);
  void SetRoomKnobs(const RoomKnobs& knobs);

  // Sends one frame to the member of `role` ("creator" or "joiner") of
  // `room`; false when there is none.
  bool Inject(const std::string& room, const std::string& role, const std::string& data, bool text);

  // Waits until `room` has `count` members; false after `timeout`.
  bool WaitMembers(const std::string& room, size_t count, std::chrono::milliseconds timeout);
  // Waits until `n` close frames have been seen; false after `timeout`.
  bool WaitCloses(size_t n, std::chrono::milliseconds timeout);

  std::vector<SeenUpgrade> Upgrades() const;
  std::vector<CloseSeen> Closes() const;
  std::vector<std::string> AdmissionBodies() const;
  std::vector<std::string> RequestTargets() const;
  // Open sockets (HTTP and WebSocket) right now.
  size_t OpenConnections() const;

  class Impl;

 private:
  explicit FakeServices(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace kestry::testsupport

#endif  // KESTRY_INTERNAL_TESTSUPPORT_FAKE_SERVICES_H_
