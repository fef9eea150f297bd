// Native pairing: two devices that share a 32-byte secret reach each other
// through the rendezvous service and end up with a direct Peer.
//
//   config.Issuers = *nativepairing::LoadKeys(ctx, &config.Issuer);  // once
//   auto link = nativepairing::ConnectPersistent(ctx, config, secret, creator);
//   ... (*link)->Peer() ...
//   (*link)->Close();
#ifndef KESTRY_INTERNAL_NATIVEPAIRING_NATIVEPAIRING_H_
#define KESTRY_INTERNAL_NATIVEPAIRING_NATIVEPAIRING_H_

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>

#include "internal/base/bytes.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/shared_mutex.h"
#include "internal/base/sync.h"
#include "internal/base/thread_annotations.h"
#include "internal/rendezvous/rendezvous.h"
#include "internal/rendezvous/url.h"
#include "internal/serviceorigins/serviceorigins.h"
#include "internal/signaling/signaling.h"
#include "internal/webrtcpeer/webrtcpeer.h"

namespace kestry::nativepairing {

using namespace std::chrono_literals;

// ---- Trusted issuer keys ----

inline const base::Error ErrIssuerInvalid = base::Error::New("PAIRING_ISSUER_INVALID");
inline const base::Error ErrIssuerRedirect = base::Error::New("PAIRING_ISSUER_REDIRECT");
inline const base::Error ErrIssuerUnavailable = base::Error::New("PAIRING_ISSUER_UNAVAILABLE");
inline const base::Error ErrIssuerKeysInvalid = base::Error::New("PAIRING_ISSUER_KEYS_INVALID");

inline constexpr std::string_view IssuerKeysPath = "/.well-known/kestry-native-keys.json";
inline constexpr auto IssuerKeysTimeout = 8s;
inline constexpr size_t MaxIssuerKeysBytes = 4096;
inline constexpr size_t MaxIssuerKeys = 8;

// Fetches the issuer's keys document anew (8 s, at most 4096 bytes, no
// redirects, the system certificate store): 1 to 8 keys with unique ids.
// The query and fragment of `issuer` are dropped. Nothing is cached.
base::Result<rendezvous::TrustedKeys> LoadKeys(const base::ContextPtr& ctx,
                                               const rendezvous::URL* issuer);

// ---- Links ----

inline const base::Error ErrConfigurationInvalid =
    base::Error::New("NATIVE_PAIRING_CONFIGURATION_INVALID");
inline const base::Error ErrRendezvousClosed = base::Error::New("NATIVE_RENDEZVOUS_CLOSED");
inline const base::Error ErrRendezvousDetached = base::Error::New("NATIVE_RENDEZVOUS_DETACHED");

inline constexpr size_t SecretBytes = 32;

// How long a link may take or live. Only tests shrink them.
struct Timings {
  std::chrono::milliseconds PersistentSetup = 45s;     // ConnectPersistent
  std::chrono::milliseconds SessionSetup = 300s;       // ConnectSession*
  std::chrono::milliseconds TemporaryLifetime = 300s;  // Connect: the whole link
};

// The native pairing settings: a plain value that callers build and copy.
struct Config {
  // Stream channels with the defaults on every link's Peer.
  bool Diagnostics = false;
  std::optional<rendezvous::URL> Origin;            // rendezvous service
  std::optional<rendezvous::URL> InvitationOrigin;  // service site; not read here
  std::optional<rendezvous::URL> Issuer;            // admission issuer
  rendezvous::TrustedKeys Issuers;                  // filled with LoadKeys
  // The credential request's transport; null: the default.
  std::shared_ptr<rendezvous::HTTPTransport> HTTPTransport;
  nativepairing::Timings Timings;
};

// The three service origins as a configuration, every other field at its
// default (`Issuers` still to fetch); a bad setting's error unchanged.
base::Result<Config> ConfigFromOrigins();  // from the environment
base::Result<Config> ConfigFromOrigins(const serviceorigins::Lookup& lookup);

struct ConnectSessionOptions {
  // Absent: the Peer's defaults.
  std::optional<webrtcpeer::ControlChannelOptions> ControlChannel;
};

// The Peer's signal sink: passes signals to the room until detached; then a
// candidate is dropped (reported sent) and anything else fails with
// ErrRendezvousDetached. Detach waits for a send in progress.
class detachableSignalSender {
 public:
  explicit detachableSignalSender(webrtcpeer::SendSignal send) : send_(std::move(send)) {}
  base::Error Send(const base::Context& ctx, const signaling::Signal& signal) EXCLUDES(mu_);
  void Detach() EXCLUDES(mu_);

 private:
  // Sends share it; Detach takes it alone.
  base::SharedMutex mu_;
  bool detached_ GUARDED_BY(mu_) = false;
  const webrtcpeer::SendSignal send_;
};

class Link;
using LinkPtr = std::unique_ptr<Link>;

// Behind the four kinds: `persistent` leaves the room once direct and
// bounds the set-up by `setup_bound`; otherwise the whole link lives
// `Timings.TemporaryLifetime`.
base::Result<LinkPtr> connect(const base::ContextPtr& ctx, const Config& config,
                              base::ByteView secret, bool creator, bool persistent,
                              webrtcpeer::Options peer_options,
                              std::chrono::milliseconds setup_bound);

// A direct Peer for the caller, who owns the link and must close it.
class Link {
 public:
  ~Link();
  Link(const Link&) = delete;
  Link& operator=(const Link&) = delete;

  const std::shared_ptr<webrtcpeer::Peer>& Peer() const { return peer_; }
  // Ends the link's context, closes the Peer and the room; once, from any
  // thread; always succeeds.
  base::Error Close();

 private:
  friend base::Result<LinkPtr> connect(const base::ContextPtr&, const Config&, base::ByteView, bool,
                                       bool, webrtcpeer::Options, std::chrono::milliseconds);
  Link(base::ContextPtr ctx, base::CancelFunc cancel, bool creator);
  void closeOnce();
  void pump();

  const base::ContextPtr ctx_;
  const base::CancelFunc cancel_;
  const bool creator_;
  std::shared_ptr<webrtcpeer::Peer> peer_;
  std::shared_ptr<rendezvous::Client> client_;
  std::shared_ptr<detachableSignalSender> sender_;
  base::Queue<rendezvous::Report> failures_{1};
  std::once_flag once_;
  base::Mutex pump_mu_;
  std::thread pump_ GUARDED_BY(pump_mu_);
  // The thread a cancelled context starts to close the Peer and the room
  // (cancel callbacks must not block); Close joins it, so none outlives the
  // link.
  struct CancelCloser {
    base::Mutex mu;
    std::thread thread GUARDED_BY(mu);
    bool closed GUARDED_BY(mu) = false;  // Close ran, nothing more starts
  };
  const std::shared_ptr<CancelCloser> closer_ = std::make_shared<CancelCloser>();
};

// Same signature for all kinds, so callers can pick one as a value.
using ConnectFunc = std::function<base::Result<LinkPtr>(const base::ContextPtr&, const Config&,
                                                        base::ByteView secret, bool creator)>;

// Temporary: the link, room included, ends 300 s after the start.
base::Result<LinkPtr> Connect(const base::ContextPtr& ctx, const Config& config,
                              base::ByteView secret, bool creator);
// Persistent: set-up within 45 s; the room is left once direct.
base::Result<LinkPtr> ConnectPersistent(const base::ContextPtr& ctx, const Config& config,
                                        base::ByteView secret, bool creator);
// Per session: as persistent, set-up within 300 s.
base::Result<LinkPtr> ConnectSession(const base::ContextPtr& ctx, const Config& config,
                                     base::ByteView secret, bool creator);
base::Result<LinkPtr> ConnectSessionWithOptions(const base::ContextPtr& ctx, const Config& config,
                                                base::ByteView secret, bool creator,
                                                const ConnectSessionOptions& options);

}  // namespace kestry::nativepairing

#endif  // KESTRY_INTERNAL_NATIVEPAIRING_NATIVEPAIRING_H_
