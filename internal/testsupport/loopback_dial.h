// A stand-in for the chat's native dial inside one process: two callers
// with the same secret and opposite roles get the two ends of one socket
// pair, as two devices meeting on a native link would.
#ifndef KESTRY_INTERNAL_TESTSUPPORT_LOOPBACK_DIAL_H_
#define KESTRY_INTERNAL_TESTSUPPORT_LOOPBACK_DIAL_H_

#include <atomic>
#include <list>
#include <memory>
#include <mutex>

#include "internal/base/bytes.h"
#include "internal/base/sync.h"
#include "internal/chat/native_dial.h"

namespace kestry::testsupport {

class LoopbackDialer {
 public:
  // The Dial to hand to an engine; every engine of a test shares one dialer.
  chat::Dial Dial();
  // How many dials have been made, and how many met their peer.
  int Attempts() const { return attempts_.load(); }
  int Connected() const { return connected_.load(); }
  // Dials fail at once while set (a peer that cannot be reached).
  void SetUnreachable(bool v) { unreachable_ = v; }

 private:
  struct Waiter {
    base::Bytes secret;
    bool initiator;
    chat::ConnPtr conn;
    base::Event met;
  };
  base::Result<chat::ConnPtr> dial(const base::ContextPtr& ctx, base::ByteView secret,
                                   bool initiator);

  std::mutex mu_;
  std::list<std::shared_ptr<Waiter>> waiting_;  // guarded by mu_
  std::atomic<int> attempts_{0};
  std::atomic<int> connected_{0};
  std::atomic<bool> unreachable_{false};
};

}  // namespace kestry::testsupport

#endif  // KESTRY_INTERNAL_TESTSUPPORT_LOOPBACK_DIAL_H_
