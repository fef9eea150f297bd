// The short-code session: runs one Exchange over a frame transport on one
// thread of its own.
//
// It starts the exchange (the joiner's hello), feeds it every inbound
// frame, sends its replies, re-sends its retry frame every 500 ms while the
// latest step is younger than 15 s, limits each send to 5 s and its own life
// to 300 s within the caller's context, and records why it ended. Callers
// follow State (on its change event, as a Driver does) and act on the phases: Approve at "approval"
// (creator), Confirm the code (joiner), take the secret at "completed", and Close.
//
// Locks: `sendMu_` is held for a whole send, including the transport's
// Send and the exchange's Sent, so it is always taken before the
// exchange's lock; `mu_` guards only the failure and is never held with
// another lock. A caller's step (Approve, Confirm) holds `sendMu_` from its
// exchange operation through the send of its frame, so the session's own
// copies of that frame (the re-send on the tick, the stored frame that
// answers a repeated hello) wait behind it: the step's send is the first,
// and whatever the peer does about the frame, closing included, comes
// after that send has returned. The task handles an inbound frame and sends
// the exchange's answer under one hold of `sendMu_` too, so a caller that
// has seen the state the frame produced can wait (Flush) until the answer
// has gone to the transport before it closes the link: the reject that
// exhausts the attempts reaches the joiner before the link's end does.
#ifndef KESTRY_INTERNAL_SHORTPAIRING_SESSION_H_
#define KESTRY_INTERNAL_SHORTPAIRING_SESSION_H_

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string_view>
#include <thread>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/sync.h"
#include "internal/base/thread_annotations.h"
#include "internal/payload/frame_transport.h"
#include "internal/shortpairing/exchange.h"

namespace kestry::shortpairing {

// What a session runs over: the control channel of the temporary link's
// peer, whose Done fires once when it ends.
using Transport = payload::FrameTransport;

// The session's clocks. The defaults are the product's; tests scale them.
struct SessionOptions {
  std::chrono::milliseconds tick{500};
  std::chrono::milliseconds resend_window{15000};
  std::chrono::milliseconds send_limit{5000};
  std::chrono::milliseconds lifetime{300000};
  WallClock clock;  // the exchange's clock; empty means the system clock
};

class Session {
 public:
  // Starts a session. ErrTransportInvalid without a context or transport,
  // the parent's error when it has already ended, then the exchange's
  // ErrWordsInvalid or ErrDurableInvalid. On error nothing runs and the
  // transport stays the caller's.
  static base::Result<std::unique_ptr<Session>> AttachWithIntent(
      const base::ContextPtr& parent, bool creator, std::string_view words,
      std::shared_ptr<Transport> transport, PersistenceIntent intent,
      const SessionOptions& options = {});
  static base::Result<std::unique_ptr<Session>> Attach(const base::ContextPtr& parent, bool creator,
                                                       std::string_view words,
                                                       std::shared_ptr<Transport> transport,
                                                       const SessionOptions& options = {});

  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;
  // Closes, and joins the task if Close could not.
  ~Session();

  // Creator: approves and sends the challenge at once. Errors go back to
  // the caller only; the session keeps running. This call sends the
  // challenge before the session can send it again, so an error is this
  // send's own.
  Error Approve(ByteView secret, std::string_view mode);
  // Joiner: starts an attempt with the typed code and sends it at once,
  // first of every copy of it, as Approve does.
  Error Confirm(std::string_view code);

  Snapshot State() { return exchange_->State(); }
  // The exchange's change event (Exchange::Changes); a Driver follows it.
  const base::Waitable& Changes() const { return exchange_->Changes(); }
  bool TakeChange() { return exchange_->TakeChange(); }
  PersistenceIntent RemoteIntent() { return exchange_->RemoteIntent(); }
  base::Result<DeliveredSecret> TakeSecretWithIntent() { return exchange_->TakeSecretWithIntent(); }
  base::Result<DeliveredSecret> TakeSecret() { return exchange_->TakeSecret(); }

  // Returns once the answer to every inbound frame that the exchange has
  // taken so far has been handed to the transport (or refused by it).
  void Flush();

  // The failure that ended the task; empty while it runs and after a quiet
  // end.
  Error Err();
  // Set when the task ends.
  const base::Event& Done() const { return done_; }

  // Cancels the session, closes (wipes) the exchange and closes the
  // transport, then joins the task unless called from it. Idempotent.
  void Close();

 private:
  Session(bool creator, std::unique_ptr<Exchange> exchange, std::shared_ptr<Transport> transport,
          const SessionOptions& options);

  void run();
  Error send(const Frames& frames, bool reset);
  Error sendLocked(const Frames& frames, bool reset) REQUIRES(sendMu_);
  // Hands inbound frames that are already queued to the exchange, replies
  // dropped; false when one was refused (recorded) or the context ended.
  bool handleQueued(base::Queue<Bytes>& incoming);
  void record(const Error& err);
  void closeResources();
  // Joins the task once, unless called from it.
  void joinTask();
  bool expired(const Snapshot& s) const;

  const bool creator_;
  const SessionOptions options_;
  std::unique_ptr<Exchange> exchange_;
  std::shared_ptr<Transport> transport_;
  base::ContextPtr ctx_;
  base::CancelFunc cancel_;
  base::Event done_;

  base::Mutex mu_;
  Error failure_ GUARDED_BY(mu_);

  base::Mutex sendMu_;
  base::TimePoint retryUntil_ GUARDED_BY(sendMu_){};

  base::Mutex closeMu_;
  bool closed_ GUARDED_BY(closeMu_) = false;
  uint64_t closeOnCancel_ GUARDED_BY(closeMu_) = 0;
  // Close may run on several threads at once (a caller, a context's cancel
  // hook, the destructor): one joins the task while the others wait for it.
  // The task writes its own id first, so a Close from inside it never waits
  // for itself.
  base::Mutex joinMu_;
  std::atomic<std::thread::id> runThread_{};
  std::thread thread_ GUARDED_BY(joinMu_);
};

}  // namespace kestry::shortpairing

#endif  // KESTRY_INTERNAL_SHORTPAIRING_SESSION_H_
