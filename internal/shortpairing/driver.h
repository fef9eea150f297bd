// The three-word pairing driver: the one flow every caller that pairs by
// words runs.
//
// Start turns the words into the locator secret, opens the temporary link
// through the caller's dial and attaches a Session over it. Run then follows
// the session: it reads the state when the exchange's change event fires,
// when the session ends and when the caller's context ends, never on a
// timer, hands each state to the caller's step (to mirror it and act on it,
// as approving), and at "completed" takes what the pairing delivered: the
// joiner's secret, once, and the creator's view of the other side's intent.
// The session and its link stay open until Close, so a caller can finish
// with the peer (open the real connection) before the bootstrap goes.
#ifndef KESTRY_INTERNAL_SHORTPAIRING_DRIVER_H_
#define KESTRY_INTERNAL_SHORTPAIRING_DRIVER_H_

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/shortpairing/exchange.h"
#include "internal/shortpairing/session.h"

namespace kestry::shortpairing {

// Opens the temporary link for `locator` (LocatorSecret of the words) and
// returns the transport the session runs over.
using DialFunc = std::function<base::Result<std::shared_ptr<Transport>>(const base::ContextPtr& ctx,
                                                                        ByteView locator)>;
// Called by Run with each state it reads; an error ends Run with it.
using StepFunc = std::function<Error(Session& session, const Snapshot& state)>;

struct DriverOptions {
  bool creator = false;
  std::string words;  // as typed; Start validates them
  PersistenceIntent intent;
  SessionOptions session;
  // When set, the session's own context ends here (the session then ends
  // with ErrInvitationExpired) while the caller's goes on.
  std::optional<base::TimePoint> deadline;
  DialFunc dial;
};

// How Run ended without an error.
struct Outcome {
  // False when the session ended quietly short of "completed" (the
  // attempts ran out, the link closed under it).
  bool Completed = false;
  Snapshot State;                  // the last state read
  PersistenceIntent RemoteIntent;  // creator, once completed
  DeliveredSecret Delivered;       // joiner, once completed; the exchange no longer holds it
};

class Driver {
 public:
  // ErrTransportInvalid without a dial, ErrWordsInvalid for the words, then
  // the dial's error and Session::AttachWithIntent's. On error nothing runs
  // and a dialled transport is closed.
  static base::Result<std::unique_ptr<Driver>> Start(const base::ContextPtr& ctx,
                                                     DriverOptions options);

  Driver(const Driver&) = delete;
  Driver& operator=(const Driver&) = delete;
  ~Driver() { Close(); }

  // The running session, for callers that Approve or Confirm from another
  // thread.
  const std::shared_ptr<Session>& session() const { return session_; }

  // Follows the session until one of, in this order for each state read:
  // `step` fails (its error); "completed" (the outcome, with the joiner's
  // secret taken, ErrInvitationNotReady or ErrExchangeEnded when it cannot
  // be); the session's failure (Session::Err); the session's quiet end (an
  // outcome with Completed false); the end of `ctx` (its error). Call once.
  base::Result<Outcome> Run(const base::ContextPtr& ctx, const StepFunc& step);

  // Closes the session, ends its context and closes the transport, then
  // wipes the locator. Idempotent; not concurrent with Run.
  void Close();

 private:
  Driver() = default;

  bool creator_ = false;
  SecretBytes locator_;
  std::shared_ptr<Transport> transport_;
  base::ContextPtr sessionCtx_;
  base::CancelFunc sessionCancel_;
  std::shared_ptr<Session> session_;
  bool closed_ = false;
};

}  // namespace kestry::shortpairing

#endif  // KESTRY_INTERNAL_SHORTPAIRING_DRIVER_H_
