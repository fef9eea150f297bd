#include "internal/shortpairing/driver.h"

#include <utility>

#include "internal/shortpairing/shortpairing.h"

namespace kestry::shortpairing {

base::Result<std::unique_ptr<Driver>> Driver::Start(const base::ContextPtr& ctx,
                                                    DriverOptions options) {
  if (!ctx || !options.dial) return ErrTransportInvalid;
  std::unique_ptr<Driver> d(new Driver());
  d->creator_ = options.creator;
  KESTRY_ASSIGN_OR_RETURN(d->locator_, LocatorSecret(options.words));
  KESTRY_ASSIGN_OR_RETURN(d->transport_, options.dial(ctx, d->locator_.view()));
  if (!d->transport_) return ErrTransportInvalid;
  if (options.deadline) {
    std::tie(d->sessionCtx_, d->sessionCancel_) = base::WithDeadline(ctx, *options.deadline);
  } else {
    d->sessionCtx_ = ctx;
  }
  KESTRY_ASSIGN_OR_RETURN(
      std::unique_ptr<Session> attached,
      Session::AttachWithIntent(d->sessionCtx_, options.creator, options.words, d->transport_,
                                options.intent, options.session));
  d->session_ = std::move(attached);
  return d;
}

base::Result<Outcome> Driver::Run(const base::ContextPtr& ctx, const StepFunc& step) {
  Session& s = *session_;
  for (;;) {
    // Both are read before the state: a change after the read leaves the
    // event set for the wait below, and a session seen ended has no state
    // left to come.
    s.TakeChange();
    const bool ended = s.Done().IsSet();
    Outcome out;
    out.State = s.State();
    // The frame that settled the exchange has an answer on its way (the
    // creator's last reject, the joiner's delivery-ack): it goes to the
    // transport before the step can end the pairing and close the link.
    if (out.State.Phase == "completed" || out.State.Phase == "exhausted") s.Flush();
    if (step) KESTRY_RETURN_IF_ERROR(step(s, out.State));
    if (out.State.Phase == "completed") {
      out.Completed = true;
      if (creator_) {
        out.RemoteIntent = s.RemoteIntent();
      } else {
        KESTRY_ASSIGN_OR_RETURN(out.Delivered, s.TakeSecretWithIntent());
      }
      return out;
    }
    if (Error err = s.Err()) return err;
    if (ended) {
      if (ctx->IsDone()) return ctx->Err();
      return out;
    }
    if (base::WaitAny({&ctx->Done(), &s.Done(), &s.Changes()}) == 0) return ctx->Err();
  }
}

void Driver::Close() {
  if (closed_) return;
  closed_ = true;
  if (session_) session_->Close();
  if (sessionCancel_) sessionCancel_();
  if (transport_) transport_->Close().IgnoreError();
  locator_.Wipe();
}

}  // namespace kestry::shortpairing
