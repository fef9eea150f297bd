/*
 * Spaces out callbacks by a minimum interval, counted from the end of the previous successful one.
 * Both pacers keep a target time and their newest clock reading under `mu_`, and a turn loops
 * through context, clock and liveness checks and a timed wait until the target is reached.
 * ReceivePacer does the wait, the callback and the new target in one locked call; ProducerPacer
 * splits them into Wait and Complete, which Send joins under a second lock. Closing only cancels
 * the pacer's own context, so it needs neither lock and can reach a waiter that holds one.
 */
#include "internal/peersession/pacer.h"

#include "internal/base/sync.h"
#include "internal/peersession/session.h"

namespace kestry::peersession {

namespace {

PacerClock OrSteady(PacerClock clock) {
  if (clock) return clock;
  return [] { return std::chrono::steady_clock::now(); };
}

std::chrono::milliseconds NotNegative(std::chrono::milliseconds d) {
  return d.count() < 0 ? std::chrono::milliseconds(0) : d;
}

// Waits `wait` of real time or until `a` (or `b`) is done: 0 timer, 1 `a`,
// 2 `b`.
int TimedWait(std::chrono::nanoseconds wait, const base::Context& a, const base::Context* b) {
  // Measured on the real steady clock even when the pacer was given another one, which is why the
  // callers read their own clock again after waking.
  const auto deadline = std::chrono::steady_clock::now() + wait;
  int which =
      b ? base::WaitAny({&a.Done(), &b->Done()}, deadline) : base::WaitAny({&a.Done()}, deadline);
  return which + 1;
}

}  // namespace

ReceivePacer::ReceivePacer(const base::ContextPtr& parent, PacerClock clock,
                           std::chrono::milliseconds interval)
    : clock_(OrSteady(std::move(clock))), interval_(NotNegative(interval)) {
  auto [ctx, cancel] = base::WithCancel(parent ? parent : base::Background());
  ctx_ = ctx;
  cancel_ = cancel;
}

ReceivePacer::~ReceivePacer() { Close(); }

void ReceivePacer::Close() {
  if (cancel_) cancel_();
}

base::Error ReceivePacer::Receive(const LiveFunc& live,
                                  const std::function<base::Error()>& receive) {
  if (!receive) return ErrState;
  base::MutexLock lock(mu_);
  for (;;) {
    if (ctx_->IsDone()) return ErrState;
    const PacerTime now = clock_();
    // An equal reading is accepted; only a step backwards is refused.
    if (last_observed_ && now < *last_observed_) return ErrState;
    last_observed_ = now;
    if (live && !live(now)) return ErrState;
    // No target exists until a first success, so the first frame goes straight through.
    if (!ready_at_ || !(now < *ready_at_)) break;
    if (TimedWait(*ready_at_ - now, *ctx_, nullptr) == 1) return ErrState;
    const PacerTime woke = clock_();
    if (woke < *last_observed_) return ErrState;
    // Woken before the target on the pacer's clock: go round and wait the
    // rest.
  }
  if (ctx_->IsDone()) return ErrState;
  if (base::Error err = receive()) return err;
  const PacerTime done = clock_();
  // A Close or a lost stream during the callback turns its success into ErrState, and the old
  // target stays.
  if (ctx_->IsDone() || (live && !live(done)) || done < *last_observed_) return ErrState;
  last_observed_ = done;
  // With an interval of 1000 ms, a callback that ends at 5300 ms holds the next frame until 6300
  // ms.
  ready_at_ = done + interval_;
  return base::Error();
}

ProducerPacer::ProducerPacer(const base::ContextPtr& parent, PacerClock clock,
                             std::chrono::milliseconds interval)
    : clock_(OrSteady(std::move(clock))), interval_(NotNegative(interval)) {
  auto [ctx, cancel] = base::WithCancel(parent ? parent : base::Background());
  ctx_ = ctx;
  cancel_ = cancel;
}

ProducerPacer::~ProducerPacer() { Close(); }

void ProducerPacer::Close() {
  if (cancel_) cancel_();
}

base::Error ProducerPacer::Wait(const base::Context& ctx, const LiveFunc& live) {
  base::MutexLock lock(mu_);
  for (;;) {
    if (ctx.IsDone()) return ctx.Err();
    if (ctx_->IsDone()) return ErrState;
    const PacerTime now = clock_();
    if (last_observed_ && now < *last_observed_) return ErrState;
    last_observed_ = now;
    if (live && !live(now)) return ErrState;
    if (!ready_at_ || !(now < *ready_at_)) return base::Error();
    const int which = TimedWait(*ready_at_ - now, ctx, ctx_.get());
    if (which == 1) return ctx.Err();
    if (which == 2) return ErrState;
    if (clock_() < *last_observed_) return ErrState;
  }
}

base::Error ProducerPacer::Complete() {
  base::MutexLock lock(mu_);
  if (ctx_->IsDone()) return ErrState;
  const PacerTime now = clock_();
  if (last_observed_ && now < *last_observed_) return ErrState;
  last_observed_ = now;
  ready_at_ = now + interval_;
  return base::Error();
}

base::Error ProducerPacer::Send(const base::Context& ctx, const LiveFunc& live,
                                const std::function<base::Error()>& send) {
  if (!send) return ErrState;
  // Held over all three steps, so two senders cannot both pass Wait on the same target. `mu_` is
  // free again while `send` runs.
  base::MutexLock lock(send_mu_);
  if (base::Error err = Wait(ctx, live)) return err;
  if (base::Error err = send()) return err;
  return Complete();
}

// Leaves `last_observed_` alone, so asking does not affect later clock checks.
bool ProducerPacer::ReadyNow() {
  base::MutexLock lock(mu_);
  if (ctx_->IsDone()) return false;
  return !ready_at_ || !(clock_() < *ready_at_);
}

}  // namespace kestry::peersession
