// The config side of one network-sharing session end. The providing end's
// Control holds the config authority, applies the provider's own commands
// and the joining end's requests, publishes every resulting snapshot on the
// control stream, and admits or refuses each incoming connection. The
// joining end's Control keeps the last snapshot received, forwards the
// user's requests, and keeps a local pause per service.
//
// The control stream carries one JSON object per line ("\n"-terminated, at
// most 65535 bytes before the newline): snapshots from the provider,
// requests from the joiner.
//
// Locks: `op` (apply-and-publish as one step) before `mu` (view, stream,
// counts, local pauses) before the Monitor's lock; `write` only after `mu`
// has been released; no lock is held across a stream read.
#ifndef KESTRY_INTERNAL_NETWORKSESSION_CONTROL_H_
#define KESTRY_INTERNAL_NETWORKSESSION_CONTROL_H_

#include <array>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/thread_annotations.h"
#include "internal/networkbinding/tcp.h"
#include "internal/networkconfig/networkconfig.h"
#include "internal/networksession/monitor.h"
#include "internal/streammux/streammux.h"

namespace kestry::networksession {

inline const base::Error ErrConfigInvalid = base::Error::New("NETWORK_CONFIG_INVALID");
inline const base::Error ErrConfigUnsupported = base::Error::New("NETWORK_CONFIG_UNSUPPORTED");

inline constexpr size_t MaxControlLine = 65535;

// The outcome of admission: whether a connection may go ahead, its idle
// time-out (zero: none) and the action to run exactly once when it ends.
struct Admission {
  bool admitted = false;
  std::chrono::seconds idle{0};
  std::function<void()> release;  // empty when refused
};

class Control {
 public:
  // `monitor` may be null. `clock` drives the control stream's write
  // deadline; RealClock() when null.
  Control(bool provider, const std::vector<std::string>& targets, Monitor* monitor,
          streammux::Clock* clock = nullptr);
  Control(const Control&) = delete;
  Control& operator=(const Control&) = delete;

  bool provider() const { return provider_; }
  // A copy of the view; "localPaused" lists the services paused here.
  networkconfig::Snapshot Snapshot();
  // One config request as JSON text from the local user.
  base::Error Command(std::string_view raw);

  // Runs the control stream on the caller's thread until it ends. A second
  // stream while one is served is closed at once. `attached`, when given,
  // runs once the stream is in use (before the first line).
  void Serve(std::shared_ptr<streammux::Stream> stream,
             const std::function<void()>& attached = nullptr);
  // Providing end: may service `index` take one more connection?
  Admission Admit(int index);
  // Joining end: false while the user paused service `index` here.
  bool LocalAllowed(int index);

 private:
  base::Error send(const std::string& line) EXCLUDES(mu_, write_);
  base::Error apply(const networkconfig::Request& r, bool local) EXCLUDES(op_, mu_);
  void serveLines(streammux::Stream& stream);

  const bool provider_;
  Monitor* const monitor_;
  streammux::Clock& clock_;
  // One change of the configuration at a time, the first line sent before any.
  base::Mutex op_;
  std::unique_ptr<networkconfig::Authority> authority_ PT_GUARDED_BY(op_);
  base::Mutex mu_;
  base::Mutex write_;  // one line written at a time
  networkconfig::Snapshot view_ GUARDED_BY(mu_);
  std::shared_ptr<streammux::Stream> stream_ GUARDED_BY(mu_);
  std::vector<int64_t> counts_ GUARDED_BY(mu_);
  std::array<bool, 128> local_paused_ GUARDED_BY(mu_){};
};

// Admission and local checks that accept an absent Control.
Admission Admit(Control* c, int index);
bool LocalAllowed(Control* c, int index);

// A TCP connection whose every read and write first moves its combined
// deadline to now + idle (when idle is above zero), so traffic either way
// keeps it alive and silence for `idle` fails the pending call.
class IdleConn {
 public:
  IdleConn(std::shared_ptr<networkbinding::TcpConn> conn, std::chrono::seconds idle)
      : conn_(std::move(conn)), idle_(idle) {}

  streammux::IoResult Read(base::MutableByteView buf);
  streammux::IoResult Write(base::ByteView data);
  // Closes the sending direction.
  base::Error CloseWrite() { return conn_->CloseWrite(); }
  base::Error Close() { return conn_->Close(); }
  networkbinding::TcpConn& conn() { return *conn_; }

 private:
  void touch();
  std::shared_ptr<networkbinding::TcpConn> conn_;
  const std::chrono::seconds idle_;
};

}  // namespace kestry::networksession

#endif  // KESTRY_INTERNAL_NETWORKSESSION_CONTROL_H_
