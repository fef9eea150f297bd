// The joining end's loopback listeners of a network-sharing session: one
// stable listener (a slot) per shared service for the whole session, while
// the real 127.0.0.1 listener behind a slot may be replaced at any time
// without stopping the session's accept loops or renumbering services.
//
//   auto [set, err] = Set::New(3);          // three free ports
//   auto slots = set->Listeners();          // the same objects forever
//   set->Replace({8022, 0, 0});              // move service 0 to port 8022
//
// One lock guards the bindings and slots; Replace holds it throughout, so
// replacements never interleave. One pump thread per binding in use hands
// accepted connections to its slot through a hand-over without buffer;
// a connection accepted by a binding that has since been replaced is closed,
// never handed to the session.
#ifndef KESTRY_INTERNAL_NETWORKBINDING_NETWORKBINDING_H_
#define KESTRY_INTERNAL_NETWORKBINDING_NETWORKBINDING_H_

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/task_group.h"
#include "internal/base/thread_annotations.h"
#include "internal/networkbinding/tcp.h"

namespace kestry::networkbinding {

inline const base::Error ErrTargetCount = base::Error::New("NETWORK_TARGET_COUNT");
inline const base::Error ErrBindingClosed = base::Error::New("NETWORK_BINDING_CLOSED");
inline const base::Error ErrPortCount = base::Error::New("NETWORK_PORT_COUNT");
// Reported as "NETWORK_PORT_DUPLICATE:<port>".
inline const base::Error ErrPortDuplicate = base::Error::New("NETWORK_PORT_DUPLICATE");
// Reported as "NETWORK_PORT_UNAVAILABLE:<service>:<port>".
inline const base::Error ErrPortUnavailable = base::Error::New("NETWORK_PORT_UNAVAILABLE");

inline constexpr int MaxServices = 128;

// What the session accepts local connections from.
class Listener {
 public:
  virtual ~Listener() = default;
  // The next connection; ErrNetClosed once the listener is closed.
  virtual base::Result<std::shared_ptr<TcpConn>> Accept() = 0;
  // "127.0.0.1:<port>".
  virtual std::string Addr() const = 0;
  virtual base::Error Close() = 0;
};

class Set : public std::enable_shared_from_this<Set> {
 public:
  // A Set of `count` services (1 to 128, else no Set and ErrTargetCount),
  // each on a free port. If binding fails the Set is returned with the
  // error and holds no listeners.
  static std::pair<std::shared_ptr<Set>, base::Error> New(int count);
  Set(const Set&) = delete;
  Set& operator=(const Set&) = delete;
  ~Set();

  // Binds service i to ports[i] (0 keeps a bound service's port, or picks a
  // free one for a new service) and returns every service's address in
  // order. A failure changes nothing.
  base::Result<std::vector<std::string>> Replace(const std::vector<uint16_t>& ports);
  // One listener per service, the same objects before and after Replace.
  std::vector<std::shared_ptr<Listener>> Listeners() const;
  // Closes every binding and wakes every Accept with ErrNetClosed; waits for
  // the pump threads. Idempotent.
  void Close();

 private:
  struct Binding;
  class Slot;
  Set() = default;
  void pump(std::shared_ptr<Slot> slot, std::shared_ptr<Binding> binding);
  bool isCurrent(int index, const Binding* b) EXCLUDES(mu_);
  std::string addrOf(int index) const EXCLUDES(mu_);

  mutable base::Mutex mu_;
  std::vector<std::shared_ptr<Binding>> bindings_ GUARDED_BY(mu_);
  std::vector<std::shared_ptr<Slot>> slots_ GUARDED_BY(mu_);
  std::atomic<bool> closed_{false};
  // One pump per binding in use; a retired binding's pump ends by itself.
  base::TaskGroup pumps_;
};

}  // namespace kestry::networkbinding

#endif  // KESTRY_INTERNAL_NETWORKBINDING_NETWORKBINDING_H_
