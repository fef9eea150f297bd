#include "internal/shortpairing/session.h"

#include "internal/base/thread_annotations.h"

namespace kestry::shortpairing {

Session::Session(bool creator, std::unique_ptr<Exchange> exchange,
                 std::shared_ptr<Transport> transport, const SessionOptions& options)
    : creator_(creator),
      options_(options),
      exchange_(std::move(exchange)),
      transport_(std::move(transport)) {}

base::Result<std::unique_ptr<Session>> Session::Attach(const base::ContextPtr& parent, bool creator,
                                                       std::string_view words,
                                                       std::shared_ptr<Transport> transport,
                                                       const SessionOptions& options) {
  return AttachWithIntent(parent, creator, words, std::move(transport), PersistenceIntent{},
                          options);
}

base::Result<std::unique_ptr<Session>> Session::AttachWithIntent(
    const base::ContextPtr& parent, bool creator, std::string_view words,
    std::shared_ptr<Transport> transport, PersistenceIntent intent, const SessionOptions& options) {
  if (!parent || !transport) return ErrTransportInvalid;
  if (parent->IsDone()) return parent->Err();
  KESTRY_ASSIGN_OR_RETURN(std::unique_ptr<Exchange> exchange,
                          Exchange::NewWithIntent(creator, words, intent, options.clock));
  if (auto d = parent->Deadline()) {
    // The parent's deadline is on the monotonic clock; the exchange keeps
    // wall-clock time for its announced deadlines.
    WallTime wall_now = options.clock ? options.clock() : std::chrono::system_clock::now();
    exchange->limitDeadline(
        wall_now + std::chrono::duration_cast<WallTime::duration>(*d - base::Clock::now()));
  }
  std::unique_ptr<Session> s(
      new Session(creator, std::move(exchange), std::move(transport), options));
  auto [ctx, cancel] = base::WithTimeout(parent, options.lifetime);
  s->ctx_ = ctx;
  s->cancel_ = cancel;
  {
    base::MutexLock lock(s->joinMu_);
    s->thread_ = std::thread([session = s.get()] {
      session->runThread_.store(std::this_thread::get_id());
      session->run();
    });
  }
  return s;
}

Session::~Session() {
  Close();
  joinTask();
}

void Session::joinTask() {
  if (runThread_.load() == std::this_thread::get_id()) return;
  base::MutexLock lock(joinMu_);
  if (thread_.joinable()) thread_.join();
}

Error Session::Err() {
  base::MutexLock lock(mu_);
  return failure_;
}

void Session::record(const Error& err) {
  base::MutexLock lock(mu_);
  if (!failure_ && err) failure_ = err;
}

void Session::closeResources() {
  cancel_();
  exchange_->Close();
  transport_->Close().IgnoreError();
}

void Session::Close() {
  uint64_t registration = 0;
  {
    base::MutexLock lock(closeMu_);
    if (!closed_) {
      closed_ = true;
      registration = closeOnCancel_;
      closeOnCancel_ = 0;
    }
  }
  if (registration) ctx_->RemoveOnCancel(registration);
  closeResources();
  joinTask();
}

bool Session::expired(const Snapshot& s) const {
  WallTime now = options_.clock ? options_.clock() : std::chrono::system_clock::now();
  return now >= s.Deadline;
}

void Session::Flush() { base::MutexLock lock(sendMu_); }

bool Session::handleQueued(base::Queue<Bytes>& incoming) {
  for (size_t n = incoming.Size(); n > 0; --n) {
    if (ctx_->IsDone()) return false;
    auto frame = incoming.TryPop();
    if (!frame) break;
    auto replies = exchange_->Handle(*frame);
    if (!replies.ok()) {
      record(replies.error());
      return false;
    }
  }
  return true;
}

Error Session::send(const Frames& frames, bool reset) {
  base::MutexLock lock(sendMu_);
  return sendLocked(frames, reset);
}

Error Session::sendLocked(const Frames& frames, bool reset) {
  if (ctx_->IsDone()) return ctx_->Err();
  if (frames.empty()) return Error();
  // Before the sends, so a step whose first send fails is still re-sent.
  if (reset) retryUntil_ = base::Clock::now() + options_.resend_window;
  for (const Bytes& f : frames) {
    auto [send_ctx, cancel] = base::WithTimeout(ctx_, options_.send_limit);
    Error err = transport_->Send(*send_ctx, f);
    cancel();
    if (err) return err;
    exchange_->Sent(f);
  }
  return Error();
}

// Each step and the send of its frame under one hold of sendMu_ (see the
// header). Once the exchange has taken the step, its frame is also the
// session thread's next re-send (and, for the creator, the answer to a
// repeated hello). Sent from there first, the peer could answer it and the
// pairing run on to an end that closes the session before this call's own
// send, which would then fail for a step that was taken and delivered.
Error Session::Approve(ByteView secret, std::string_view mode) {
  base::MutexLock lock(sendMu_);
  KESTRY_ASSIGN_OR_RETURN(Frames frames, exchange_->Approve(secret, mode));
  return sendLocked(frames, true);
}

Error Session::Confirm(std::string_view code) {
  base::MutexLock lock(sendMu_);
  KESTRY_ASSIGN_OR_RETURN(Frames frames, exchange_->Confirm(code));
  return sendLocked(frames, true);
}

void Session::run() {
  base::Queue<Bytes>& incoming = transport_->Incoming();
  const base::Event* transport_done = &transport_->Done();
  // A send cut short by the session's own lifetime is an expiry, whichever
  // of the two noticed the deadline first.
  auto send_failed = [&](const Error& err) {
    if (base::Is(ctx_->Err(), base::ErrDeadlineExceeded)) return record(ErrInvitationExpired);
    record(err);
  };
  auto loop = [&]() {
    if (!creator_) {
      auto hello = exchange_->Request();
      if (!hello.ok()) return record(hello.error());
      if (Error err = send(*hello, true)) return send_failed(err);
    }
    base::TimePoint next_tick = base::Clock::now() + options_.tick;
    std::vector<const base::Waitable*> sources = {&ctx_->Done()};
    const int kTransportDone = transport_done ? 1 : -2;
    if (transport_done) sources.push_back(transport_done);
    const int kIncoming = int(sources.size());
    sources.push_back(&incoming);
    for (;;) {
      int which = base::WaitAny(sources, next_tick);
      if (which == 0) {
        if (base::Is(ctx_->Err(), base::ErrDeadlineExceeded)) record(ErrInvitationExpired);
        return;
      }
      if (which == kTransportDone) {
        // Hand over what had arrived before the end, then judge the state.
        if (!handleQueued(incoming)) return;
        Snapshot s = exchange_->State();
        if (s.Phase != "completed" && s.Phase != "exhausted") {
          // The end can be seen before the last frames that came ahead of
          // it are queued (a peer that sends its last reject and closes):
          // closing the transport waits for what it still delivers, and
          // that frame decides before the end does.
          transport_->Close().IgnoreError();
          if (!handleQueued(incoming)) return;
          s = exchange_->State();
        }
        if (s.Phase == "completed" || s.Phase == "exhausted") return;
        record(expired(s) ? ErrInvitationExpired : ErrTransportClosed);
        return;
      }
      if (which == kIncoming) {
        auto frame = incoming.TryPop();
        if (!frame) {
          if (incoming.IsClosed()) return;
          continue;
        }
        const std::string before = exchange_->State().Phase;
        const bool settled = before == "completed" || before == "exhausted";
        // The frame and its answer under one hold (see Flush); the failure
        // is recorded after it, as mu_ is never held with another lock.
        Error refused, unsent;
        {
          base::MutexLock lock(sendMu_);
          auto replies = exchange_->Handle(*frame);
          if (!replies.ok()) {
            refused = replies.error();
          } else {
            unsent = sendLocked(*replies, true);
          }
        }
        if (refused) return record(refused);
        if (unsent) {
          // A settled exchange only answers duplicates with its stored
          // frames; the outcome was fixed before this frame came, so a
          // transport that ends under that answer must not undo it.
          if (settled) return;
          return send_failed(unsent);
        }
        continue;
      }
      // The tick.
      next_tick += options_.tick;
      if (base::Clock::now() > next_tick) next_tick = base::Clock::now() + options_.tick;
      Snapshot s = exchange_->State();
      if (s.Phase == "closed") {
        if (expired(s)) record(ErrInvitationExpired);
        return;
      }
      bool in_window;
      {
        base::MutexLock lock(sendMu_);
        in_window = base::Clock::now() < retryUntil_;
      }
      if (in_window && s.Phase != "completed") {
        if (Error err = send(exchange_->Retry(), false)) return send_failed(err);
      }
    }
  };
  loop();

  // A quiet end in "completed" or "exhausted" keeps the exchange (and a
  // joiner's secret) until the caller closes or the context ends; any
  // other end closes everything now.
  Snapshot s = exchange_->State();
  bool keep = (s.Phase == "completed" || s.Phase == "exhausted") && !ctx_->IsDone() && !Err();
  if (keep) {
    base::MutexLock lock(closeMu_);
    if (!closed_) {
      closeOnCancel_ = ctx_->OnCancel([this] {
        exchange_->Close();
        transport_->Close().IgnoreError();
      });
    }
  } else {
    closeResources();
  }
  done_.Set();
}

}  // namespace kestry::shortpairing
