// The chat's LAN side: a TCP listener (port 39178 of every IPv4 address, or
// a free port when that one is taken), a discovery responder that tells
// searchers that port, a search every 10 s, and a Dial that returns a TLS
// connection to one named member.
//
// Both members of a pair dial at once; the member with the higher id
// connects out and the lower one waits for it to connect in, so a pair ends
// up with one connection. Only members with whom self shares a live,
// allowed conversation are ever connected.
#ifndef KESTRY_INTERNAL_CHAT_LAN_H_
#define KESTRY_INTERNAL_CHAT_LAN_H_

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/sync.h"
#include "internal/base/task_group.h"
#include "internal/base/thread_annotations.h"
#include "internal/chat/conn.h"
#include "internal/chat/records.h"
#include "internal/chat/store.h"

namespace kestry::chat {

inline constexpr std::string_view kLANAddress = "0.0.0.0:39178";
inline constexpr std::string_view kDiscoveryBind = "0.0.0.0:39177";
inline constexpr auto defaultDiscoveryRetryInterval = std::chrono::seconds(1);
inline constexpr std::string_view kLANDiscoveryConfigInvalid = "CHAT_LAN_DISCOVERY_CONFIG_INVALID";
inline constexpr std::string_view kLANDiscoveryUnavailable = "CHAT_LAN_DISCOVERY_UNAVAILABLE";
inline constexpr std::string_view kLANPeerUnreachable = "CHAT_LAN_PEER_UNREACHABLE";

// (context, bind address, control port, ready callback) -> error.
using serveDiscovery = std::function<base::Error(const base::ContextPtr&, std::string_view bind,
                                                 uint16_t control_port, std::function<void()>)>;
// (context) -> "ip:port" hints.
using findDiscovery =
    std::function<base::Result<std::vector<std::string>>(const base::ContextPtr&)>;

struct LANStatus {
  std::string Listener;  // "listening"
  bool ListenerFallback = false;
  std::string ListenerError;
  std::string DiscoveryError;  // "CHAT_LAN_DISCOVERY_UNAVAILABLE" or empty
  bool operator==(const LANStatus&) const = default;
};

// What the engine needs of the LAN side; `LAN` below is the real one, tests
// give their own.
class LANSide {
 public:
  virtual ~LANSide() = default;
  // A connection to the member, already secured.
  virtual base::Result<ConnPtr> Dial(const base::ContextPtr& ctx, const Member& member) = 0;
  virtual LANStatus status() = 0;
  virtual void Close() = 0;
};

// The time limits; only tests change them.
struct LANOptions {
  std::chrono::milliseconds refresh = std::chrono::seconds(10);
  std::chrono::milliseconds handshake = std::chrono::seconds(3);  // accept to hand-over
  std::chrono::milliseconds dial = std::chrono::seconds(5);       // after discovery is ready
  std::chrono::milliseconds hint = std::chrono::seconds(1);       // one hint
  int handshake_slots = 4;
};

class LAN : public LANSide {
 public:
  ~LAN() override;
  LAN(const LAN&) = delete;
  LAN& operator=(const LAN&) = delete;

  // A TLS connection whose peer proved p's key: by connecting out to the
  // discovery hints (self's id higher) or by waiting for p to connect in
  // (self's id lower). ErrDenied for a member not known now, or a second
  // Dial waiting for the same member; "CHAT_LAN_PEER_UNREACHABLE" when no
  // hint answered as p.
  base::Result<ConnPtr> Dial(const base::ContextPtr& ctx, const Member& p) override;
  LANStatus status() override;
  // Cancels everything and returns once every task has ended. Idempotent.
  void Close() override;
  // "127.0.0.1:<listener port>".
  std::string Address() const;
  // Whether some live, allowed conversation links self and member `id`.
  bool known(std::string_view id);

 private:
  friend base::Result<std::unique_ptr<LAN>> openLANWith(const base::ContextPtr& ctx, Store* store,
                                                        std::string_view address, bool discover,
                                                        std::string_view discovery_bind,
                                                        serveDiscovery serve, findDiscovery find,
                                                        std::chrono::milliseconds retry_interval,
                                                        const LANOptions& options);

  // The unbuffered hand-over of one connection to one waiting Dial.
  struct Handover {
    base::Mutex mu;
    std::condition_variable cv;
    ConnPtr offered GUARDED_BY(mu);
    bool taken GUARDED_BY(mu) = false;
    bool gone GUARDED_BY(mu) = false;  // the Dial left
    base::Queue<int> poke{1};
  };

  LAN() = default;
  void accept();
  void handshake(ConnPtr conn);
  void runDiscoveryServe();
  void refresh();
  void refreshDiscovery();
  void discoveryServeReady();
  void discoveryServeFailure();
  base::Result<ConnPtr> waitFor(const base::ContextPtr& bound, const Member& p);
  base::Result<ConnPtr> connectOut(const base::ContextPtr& bound, const Member& p);

  base::ContextPtr ctx_;
  base::CancelFunc cancel_;
  Store* store_ = nullptr;
  ListenerPtr listener_;
  bool listenerFallback_ = false;
  LANOptions options_;
  base::Mutex mu_;
  std::map<std::string, std::shared_ptr<Handover>, std::less<>> waiting_ GUARDED_BY(mu_);
  std::vector<std::string> hints_ GUARDED_BY(mu_);
  findDiscovery find_;
  serveDiscovery serve_;
  std::string discoveryBind_;
  std::chrono::milliseconds serveRetryInterval_{0};
  bool discoveryServeFailed_ GUARDED_BY(mu_) = false;
  bool discoveryFindFailed_ GUARDED_BY(mu_) = false;
  base::Event ready_;
  std::atomic<int> slots_used_{0};
  // Every task of the LAN; none starts once Close has begun.
  base::TaskGroup tasks_;
  std::once_flag close_once_;
};

// The LAN with the discovery of this system (responder on 0.0.0.0:39177).
base::Result<std::unique_ptr<LAN>> OpenLAN(const base::ContextPtr& ctx, Store* store,
                                           std::string_view address, bool discover,
                                           const LANOptions& options = {});
// The same with the responder, search and retry interval given (0 or less:
// 1 s). With discovery, both functions must be given.
base::Result<std::unique_ptr<LAN>> openLANWith(const base::ContextPtr& ctx, Store* store,
                                               std::string_view address, bool discover,
                                               std::string_view discovery_bind,
                                               serveDiscovery serve, findDiscovery find,
                                               std::chrono::milliseconds retry_interval,
                                               const LANOptions& options = {});

// The listener for `address`, or a free port of the same host when that
// address is in use; `*fallback` says which.
base::Result<ListenerPtr> listenTCP(std::string_view address, bool* fallback);
bool addressInUse(int sys_errno);

}  // namespace kestry::chat

#endif  // KESTRY_INTERNAL_CHAT_LAN_H_
