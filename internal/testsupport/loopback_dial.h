// A stand-in for the chat's native dial inside one process: two callers
// with the same secret and opposite roles get the two ends of one socket
// pair, as two devices meeting on a native link would. Like a native link,
// each end closes when the context it was dialled under ends.
#ifndef KESTRY_INTERNAL_TESTSUPPORT_LOOPBACK_DIAL_H_
#define KESTRY_INTERNAL_TESTSUPPORT_LOOPBACK_DIAL_H_

#include <atomic>

#include "internal/base/bytes.h"
#include "internal/base/sync.h"
#include "internal/chat/native_dial.h"
#include "internal/testsupport/secret_meeting.h"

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
  base::Result<chat::ConnPtr> dial(const base::ContextPtr& ctx, base::ByteView secret,
                                   bool initiator);

  SecretMeeting<chat::ConnPtr> meeting_;
  std::atomic<int> attempts_{0};
  std::atomic<int> connected_{0};
  std::atomic<bool> unreachable_{false};
};

}  // namespace kestry::testsupport

#endif  // KESTRY_INTERNAL_TESTSUPPORT_LOOPBACK_DIAL_H_
