// Rendezvous: how a device enters the room of the rendezvous service that
// its pairing secret names.
//
//   auto headers = rendezvous::AcquireAdmission(ctx, &issuer, room, role, keys, nullptr);
//   auto client = rendezvous::Client::New(&origin, room, codec, *headers);
//   (*client)->Connect(ctx);
//   ... (*client)->SendSignal(ctx, signal);   States(), Signals(), Errors()
//   (*client)->Close();
//
// Admission: the issuer grants a credential for one room, role and
// ephemeral Ed25519 key (AcquireAdmission); SignedAdmission checks it and
// signs a proof bound to the credential and the request path; the four
// header values open the socket.
#ifndef KESTRY_INTERNAL_RENDEZVOUS_RENDEZVOUS_H_
#define KESTRY_INTERNAL_RENDEZVOUS_RENDEZVOUS_H_

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "internal/base/bytes.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/json.h"
#include "internal/base/sync.h"
#include "internal/base/thread_annotations.h"
#include "internal/rendezvous/http.h"
#include "internal/rendezvous/url.h"
#include "internal/signaling/signaling.h"

namespace kestry::rendezvous {

using namespace std::chrono_literals;

// Trusted issuer keys: key id -> 32-byte Ed25519 public key.
using TrustedKeys = std::map<uint32_t, base::Bytes>;

inline constexpr std::string_view RendezvousPathPrefix = "/api/rendezvous/";
inline constexpr std::string_view AdmissionPath = "/api/native-admission";
inline constexpr std::string_view HeaderRole = "Kestry-Native-Role";
inline constexpr std::string_view HeaderCredential = "Kestry-Native-Credential";
inline constexpr std::string_view HeaderProof = "Kestry-Native-Proof";
inline constexpr std::string_view HeaderProofNonce = "Kestry-Native-Proof-Nonce";
inline constexpr std::string_view ControlKind = "kestry.rendezvous-control";

// ---- Admission proof and headers ----

inline const base::Error ErrAdmissionConfigurationInvalid =
    base::Error::New("NATIVE_ADMISSION_CONFIGURATION_INVALID");
inline const base::Error ErrAdmissionIssuerUnknown =
    base::Error::New("NATIVE_ADMISSION_ISSUER_UNKNOWN");
inline const base::Error ErrAdmissionClientKeyInvalid =
    base::Error::New("NATIVE_ADMISSION_CLIENT_KEY_INVALID");
inline const base::Error ErrAdmissionHeadersInvalid =
    base::Error::New("RENDEZVOUS_ADMISSION_HEADERS_INVALID");
// The same codes and identities as the signaling unit's.
inline const base::Error& ErrInvalidBase64URL = signaling::ErrInvalidBase64URL;
inline const base::Error& ErrTrailingJSON = signaling::ErrTrailingJSON;

// All four empty (no admission) or all four set.
struct AdmissionHeaders {
  std::string Role;        // "creator" or "joiner"
  std::string Credential;  // base64url of the credential envelope, 1..240
  std::string Proof;       // base64url of the proof envelope, 1..272
  std::string ProofNonce;  // base64url of the proof's 16-byte nonce, 22

  friend bool operator==(const AdmissionHeaders&, const AdmissionHeaders&) = default;
};

// The four header values for `credential` (record 114 as the issuer sent
// it) and the 64-byte Ed25519 key (seed then public key) it names: the
// issuer's signature verified with `issuers`, the credential checked
// against room, role, key and `now`, a fresh proof signed. Nothing is kept.
base::Result<AdmissionHeaders> SignedAdmission(std::string_view room_id, uint32_t role,
                                               base::ByteView credential, base::ByteView client_key,
                                               const TrustedKeys& issuers,
                                               std::chrono::system_clock::time_point now);

// ErrAdmissionHeadersInvalid unless all empty or all well formed.
base::Error validateAdmissionHeaders(const AdmissionHeaders& headers);
// 43 characters of canonical base64url that decode to 32 bytes.
bool isCanonicalRoomID(std::string_view room_id);
// ErrInvalidBase64URL unless canonical unpadded base64url; "" gives no bytes.
base::Result<base::Bytes> base64URLDecodeCanonical(std::string_view text);
// Exactly one JSON value with white space only after it (ErrTrailingJSON),
// within the readers' size and depth caps. The caller then takes members
// with an ObjectReader, which refuses unknown ones.
base::Result<base::json::Value> decodeStrictJSON(std::string_view text);

// ---- Admission issuer ----

inline const base::Error ErrIssuerConfigurationInvalid =
    base::Error::New("NATIVE_ISSUER_CONFIGURATION_INVALID");
inline const base::Error ErrIssuerHTTPSRequired = base::Error::New("NATIVE_ISSUER_HTTPS_REQUIRED");
inline const base::Error ErrIssuerRedirectRejected =
    base::Error::New("NATIVE_ISSUER_REDIRECT_REJECTED");
inline const base::Error ErrIssuerResponseTooLarge =
    base::Error::New("NATIVE_ISSUER_RESPONSE_TOO_LARGE");
inline const base::Error ErrIssuerRequestRejected =
    base::Error::New("NATIVE_ISSUER_REQUEST_REJECTED");
inline const base::Error ErrIssuerResponseInvalid =
    base::Error::New("NATIVE_ISSUER_RESPONSE_INVALID");
inline const base::Error ErrIssuerResponseBindingInvalid =
    base::Error::New("NATIVE_ISSUER_RESPONSE_BINDING_INVALID");

inline constexpr auto IssuerRequestTimeout = 10s;
inline constexpr size_t MaxIssuerResponseBytes = 2048;

// The issuer-address rule shared with the keys request: https, or http when
// the host is exactly "127.0.0.1" or "localhost".
bool IssuerSchemeAllowed(const URL& issuer);

// True for the statuses an HTTP client would follow.
bool IsRedirectStatus(int status);

// Test hook: sees the ephemeral private key buffer after it was wiped.
using KeyObserver = std::function<void(base::ByteView wiped_key)>;

// Asks the issuer for a credential for `room_id` and `role` (1 creator, 2
// joiner) bound to a fresh key and nonce, checks the answer's binding and
// returns SignedAdmission's headers. `transport` null: the default. The
// private key is wiped on every way out.
base::Result<AdmissionHeaders> AcquireAdmission(const base::ContextPtr& ctx, const URL* issuer,
                                                std::string_view room_id, uint32_t role,
                                                const TrustedKeys& trusted,
                                                std::shared_ptr<HTTPTransport> transport,
                                                const KeyObserver& observe_key = nullptr);

// ---- Rendezvous client ----

inline const base::Error ErrConfigurationInvalid =
    base::Error::New("RENDEZVOUS_CONFIGURATION_INVALID");
inline const base::Error ErrSchemeInvalid = base::Error::New("RENDEZVOUS_SCHEME_INVALID");
inline const base::Error ErrClosed = base::Error::New("RENDEZVOUS_CLOSED");
inline const base::Error ErrAlreadyConnected = base::Error::New("RENDEZVOUS_ALREADY_CONNECTED");
inline const base::Error ErrConnectFailed = base::Error::New("RENDEZVOUS_CONNECT_FAILED");
inline const base::Error ErrNotOpen = base::Error::New("RENDEZVOUS_NOT_OPEN");
inline const base::Error ErrFrameInvalid = base::Error::New("RENDEZVOUS_FRAME_INVALID");
inline const base::Error ErrSendFailed = base::Error::New("RENDEZVOUS_SEND_FAILED");
inline const base::Error ErrSocketError = base::Error::New("RENDEZVOUS_SOCKET_ERROR");
inline const base::Error ErrFrameTooLargeOrNonText =
    base::Error::New("RENDEZVOUS_FRAME_TOO_LARGE_OR_NON_TEXT");
inline const base::Error ErrInvalidEnvelope = base::Error::New("RENDEZVOUS_INVALID_ENVELOPE");
inline const base::Error ErrControlInvalid = base::Error::New("RENDEZVOUS_CONTROL_INVALID");
inline const base::Error ErrSignalQueueLimit = base::Error::New("RENDEZVOUS_SIGNAL_QUEUE_LIMIT");
inline const base::Error ErrCloseTimeout = base::Error::New("RENDEZVOUS_CLOSE_TIMEOUT");

inline constexpr auto OpenTimeout = 10s;
inline constexpr auto WriteTimeout = 5s;
inline constexpr auto CloseTimeout = 2s;
inline constexpr size_t MaxWireFrameBytes = 65536;
inline constexpr size_t StateQueueCapacity = 16;
inline constexpr size_t SignalQueueCapacity = 128;
inline constexpr size_t ErrorQueueCapacity = 16;

inline constexpr std::string_view StateDisconnected = "disconnected";
inline constexpr std::string_view StateConnecting = "connecting";
inline constexpr std::string_view StateWaiting = "waiting";
inline constexpr std::string_view StateReady = "ready";
inline constexpr std::string_view StateClosed = "closed";

// The socket address of a room: https -> wss, http -> ws (wss and ws kept),
// path "/api/rendezvous/<room>", no query or fragment. Plain ws only to
// "127.0.0.1" or "localhost", so credential and proof never cross a network
// in clear; otherwise ErrSchemeInvalid.
base::Result<URL> RoomEndpoint(const URL& base_url, std::string_view room_id);

// One error the reader reports (wrapped: a queue of bare errors could not
// tell an item from a failed pop).
struct Report {
  base::Error Err;
};

class Client {
 public:
  // No network activity. ErrConfigurationInvalid without base or codec or
  // with a non-canonical room, ErrSchemeInvalid, then the headers' check.
  // The codec is shared with the owner and never closed here.
  static base::Result<std::unique_ptr<Client>> New(const URL* base_url, std::string_view room_id,
                                                   std::shared_ptr<signaling::Codec> codec,
                                                   const AdmissionHeaders& headers);
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;
  ~Client();

  // Opens the socket (bounded by `ctx` and 10 s) and starts the reader.
  base::Error Connect(const base::Context& ctx);
  // Seals and writes one signal; `ctx` contributes only its deadline.
  base::Error SendSignal(const base::Context& ctx, const signaling::Signal& signal);
  // Closes with 1000 "client closed" and waits up to 2 s for the reader.
  // Later calls wait for the first and return success.
  base::Error Close();

  base::Queue<std::string>& States() { return states_; }
  base::Queue<signaling::Signal>& Signals() { return signals_; }
  base::Queue<Report>& Errors() { return errors_; }
  std::string State();
  const URL& Endpoint() const { return endpoint_; }

  // The socket of one connection; defined where Beast is included.
  class Conn;

 private:
  Client(URL endpoint, std::string room_id, std::shared_ptr<signaling::Codec> codec,
         AdmissionHeaders headers);
  void setStateLocked(std::string_view state) REQUIRES(mu_);
  void emitError(const base::Error& err) EXCLUDES(mu_);
  void closeOutputs() EXCLUDES(mu_);
  void onMessage(const std::shared_ptr<Conn>& conn, std::string_view data, bool text);
  void onReaderEnd(const std::shared_ptr<Conn>& conn, const base::Error& err);
  bool handleControl(std::string_view data);

  const URL endpoint_;
  const std::string room_id_;
  const std::shared_ptr<signaling::Codec> codec_;
  const AdmissionHeaders headers_;

  base::Mutex writeMu_ ACQUIRED_BEFORE(mu_);
  base::Mutex mu_;
  std::shared_ptr<Conn> conn_ GUARDED_BY(mu_);
  std::shared_ptr<Conn> reader_conn_ GUARDED_BY(mu_);  // the reader's, kept for joining
  std::string state_ GUARDED_BY(mu_){StateDisconnected};
  bool connecting_ GUARDED_BY(mu_) = false;
  bool reader_active_ GUARDED_BY(mu_) = false;
  bool closed_ GUARDED_BY(mu_) = false;
  bool outputs_closed_ GUARDED_BY(mu_) = false;
  std::shared_ptr<Conn> dialing_ GUARDED_BY(mu_);  // cancelled by Close
  bool dropped_signal_ GUARDED_BY(mu_) = false;    // the reader stops delivering

  base::Queue<std::string> states_{StateQueueCapacity};
  base::Queue<signaling::Signal> signals_{SignalQueueCapacity};
  base::Queue<Report> errors_{ErrorQueueCapacity};
  base::Event done_;
  base::Event reader_done_;
  std::once_flag close_once_;
  base::Event close_finished_;
  base::Error close_result_;
};

}  // namespace kestry::rendezvous

#endif  // KESTRY_INTERNAL_RENDEZVOUS_RENDEZVOUS_H_
