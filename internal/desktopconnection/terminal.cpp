/*
 * Carries terminal traffic between a running SSH terminal session and callers that poll for output
 * and push input. TerminalView is the meeting point: Manager::terminalInput queues keystrokes and
 * sizes, the session takes keystrokes through Read and puts output in through Write, and
 * ReadTerminal fetches that output by stream position. SelectSSHJoin must create the view before
 * RunTerminal can use it, and RunTerminal moves the phase through "approval" to "active", the
 * phase in which input is accepted. Connection state is guarded by c->mu, the output buffer by the
 * view's own mu_.
 */
#include <algorithm>
#include <random>
#include <utility>

#include "internal/base/encoding.h"
#include "internal/base/json.h"
#include "internal/desktopconnection/desktopconnection.h"
#include "internal/desktopconnection/internal.h"

namespace kestry::desktopconnection {

namespace json = base::json;

TerminalView::TerminalView(base::ContextPtr ctx) : ctx_(std::move(ctx)) {}

// Zeroes leftover bytes before the buffers are freed, since terminal traffic can hold passwords.
// remaining_ needs no lock because Read is its only other user, which also means Read must have
// one caller at a time.
TerminalView::~TerminalView() {
  std::fill(remaining_.begin(), remaining_.end(), 0);
  base::MutexLock lock(mu_);
  std::fill(output_.begin(), output_.end(), 0);
}

// May be called repeatedly, as both RunTerminal and SelectSSHJoin can close the same view; only
// the call that sets the event closes the queues.
base::Error TerminalView::Close() {
  if (closed_.Set()) {
    input_.Close();
    resize_.Close();
  }
  return {};
}

// Hands out one queued chunk across as many calls as the buffer needs: 10 bytes read through a
// 4-byte buffer come back as 4, 4 and 2. The spent chunk is zeroed on the next call, which then
// waits for input, close or cancellation.
base::Result<size_t> TerminalView::Read(base::MutableByteView buf) {
  if (remaining_pos_ >= remaining_.size()) {
    std::fill(remaining_.begin(), remaining_.end(), 0);
    remaining_.clear();
    remaining_pos_ = 0;
    for (;;) {
      // A chunk already queued is handed out before a close seen at the
      // same moment, so typed input is never lost to the race.
      if (auto chunk = input_.TryPop()) {
        remaining_ = std::move(*chunk);
        break;
      }
      if (closed_.IsSet()) return sshterminal::ErrEndOfStream;
      if (ctx_->IsDone()) return ctx_->Err();
      base::WaitAny({&input_, &closed_, &ctx_->Done()});
    }
  }
  const size_t n = std::min(buf.size(), remaining_.size() - remaining_pos_);
  std::copy_n(remaining_.begin() + remaining_pos_, n, buf.begin());
  remaining_pos_ += n;
  return n;
}

base::Error TerminalView::Write(base::ByteView data) {
  // Held for the whole call so that two writers can't interleave their bytes. mu_ is taken only
  // for each copy, which lets ReadAfter drain the buffer while a writer waits.
  base::MutexLock write_lock(write_mu_);
  size_t written = 0;
  while (written < data.size()) {
    {
      base::MutexLock lock(mu_);
      // The inner min keeps the unsigned subtraction from wrapping should the buffer ever exceed
      // the limit; room is then zero.
      const size_t room = TerminalOutputBytes - std::min(TerminalOutputBytes, output_.size());
      const size_t n = std::min(room, data.size() - written);
      output_.insert(output_.end(), data.begin() + written, data.begin() + written + n);
      written += n;
    }
    if (written == data.size()) break;
    if (closed_.IsSet()) return ErrClosedPipe;
    if (ctx_->IsDone()) return ctx_->Err();
    base::WaitAny({&changed_, &closed_, &ctx_->Done()});
    // Takes the wake-up token that ReadAfter leaves after freeing space. A stale token costs just
    // one more pass through the loop.
    changed_.TryPop();
  }
  return {};
}

base::Error TerminalView::OfferInput(base::Bytes chunk) {
  // When more than one outcome is possible at once, none is preferred.
  std::vector<base::Error> possible;
  if (closed_.IsSet()) possible.push_back(ErrClosedPipe);
  if (ctx_->IsDone()) possible.push_back(ctx_->Err());
  if (!possible.empty()) {
    thread_local std::minstd_rand pick(std::random_device{}());
    return possible[pick() % possible.size()];
  }
  // Never waits: a full queue is reported as backpressure, so the caller can retry instead of
  // stalling.
  base::Error err = input_.TryPush(std::move(chunk));
  if (base::Is(err, base::ErrQueueFull)) return ErrTerminalBackpressure;
  if (base::Is(err, base::ErrQueueClosed)) return ErrClosedPipe;
  return err;
}

void TerminalView::OfferSize(sshterminal::Size size) {
  // Discards a size still waiting, so that the session gets the newer one rather than an outdated
  // step of a resize.
  resize_.TryPop();
  resize_.TryPush(size).IgnoreError();
}

// base_ is the stream position of the first buffered byte and delivered_ the end of what has been
// handed out. Passing `after` confirms everything before it, and those bytes are wiped; repeating
// the same value returns the data again. With base_ 100, 50 bytes buffered and delivered_ 130, an
// `after` of 120 drops 20 bytes and, if the read limit allows, returns 30 with Next at 150.
base::Result<TerminalOutput> TerminalView::ReadAfter(uint64_t after, bool provider) {
  TerminalOutput out;
  bool dropped = false;
  {
    base::MutexLock lock(mu_);
    // Observe may have discarded bytes this reader never saw. With `after` 80 and base_ 100,
    // Skipped is 20 and reading resumes at 100; a non-provider gets a cursor error instead.
    if (provider && after < base_) {
      out.Skipped = base_ - after;
      after = base_;
    }
    if (after < base_ || after > delivered_) return ErrTerminalCursorInvalid;
    const uint64_t drop = after - base_;
    if (drop > 0) {
      std::fill_n(output_.begin(), drop, 0);
      output_.erase(output_.begin(), output_.begin() + drop);
      base_ = after;
      dropped = true;
    }
    const size_t n = std::min(output_.size(), TerminalReadBytes);
    out.Data.assign(output_.begin(), output_.begin() + n);
    delivered_ = base_ + n;
    out.Next = delivered_;
  }
  // Wakes a Write waiting for room, after mu_ is released so that it can take the lock at once.
  if (dropped) changed_.TryPush(1).IgnoreError();
  return out;
}

// Keeps the newest output and never blocks, in contrast to Write, which waits for the reader.
void TerminalView::Observe(base::ByteView data) {
  if (closed_.IsSet()) return;
  base::MutexLock lock(mu_);
  if (data.size() >= TerminalOutputBytes) {
    // Advances base_ by all bytes lost, old and new. If the limit were 100, with 30 buffered and
    // 120 arriving, base_ would move by 50 and the last 100 bytes would stay.
    base_ += data.size() + output_.size() - TerminalOutputBytes;
    std::fill(output_.begin(), output_.end(), 0);
    output_.assign(data.end() - TerminalOutputBytes, data.end());
  } else {
    const size_t total = output_.size() + data.size();
    if (total > TerminalOutputBytes) {
      const size_t drop = total - TerminalOutputBytes;
      std::fill_n(output_.begin(), drop, 0);
      output_.erase(output_.begin(), output_.begin() + drop);
      base_ += drop;
    }
    output_.insert(output_.end(), data.begin(), data.end());
  }
  // Discarding can carry base_ past delivered_; without this, a reader moved up to base_ would
  // fail the upper cursor check in ReadAfter.
  delivered_ = std::max(delivered_, base_);
}

namespace {

// Standard base64 with padding in its strict form; line breaks inside are
// skipped, as a pasted block may carry them.
base::Result<base::Bytes> DecodeTerminalData(std::string_view value) {
  std::string compact;
  // Reserving up front prevents regrowth, which would leave copies of typed text in freed memory
  // that the wipe below can't reach.
  compact.reserve(value.size());
  for (char ch : value) {
    if (ch != '\r' && ch != '\n') compact.push_back(ch);
  }
  auto out = base::Base64StdDecode(compact);
  std::fill(compact.begin(), compact.end(), 0);
  return out;
}

}  // namespace

base::Error Manager::terminalInput(const std::shared_ptr<Connection>& c, std::string_view kind,
                                   std::string_view value) {
  std::shared_ptr<TerminalView> view;
  bool ok = false;
  {
    base::MutexLock lock(c->mu);
    // The shared pointer keeps the view alive after the lock is released, even if SelectSSHJoin
    // drops it meanwhile.
    view = c->terminal;
    ok = c->view.Phase == "active" && c->action == "join";
  }
  if (!view || !ok) return ErrTerminalNotActive;
  if (value.size() > MaxTerminalInputValue) return ErrTerminalInputTooLarge;
  if (kind == "terminal-data") {
    auto chunk = DecodeTerminalData(value);
    if (!chunk.ok() || chunk->empty() || chunk->size() > MaxTerminalChunk) {
      if (chunk.ok()) std::fill(chunk->begin(), chunk->end(), 0);
      return ErrTerminalInputInvalid;
    }
    return view->OfferInput(std::move(*chunk));
  }
  auto parsed = json::ReadStrict(value, {.max_bytes = MaxTerminalInputValue});
  if (!parsed.ok() || parsed->kind() != json::Value::Kind::kObject) return ErrTerminalSizeInvalid;
  // Ordinary decoding: names match in any letter case, the last of a name
  // wins, other members are ignored.
  std::optional<uint64_t> columns, rows;
  for (const auto& [name, member] : parsed->Members()) {
    const bool is_columns = base::EqualFoldASCII(name, "Columns");
    const bool is_rows = base::EqualFoldASCII(name, "Rows");
    if (!is_columns && !is_rows) continue;
    if (member.is_null()) continue;
    auto n = member.ToUint64();
    // The bound makes the casts to 32 bits below lossless. A missing or null dimension becomes 0
    // and is left to valid() to judge.
    if (!n.ok() || *n > 0xFFFFFFFFull) return ErrTerminalSizeInvalid;
    (is_columns ? columns : rows) = *n;
  }
  sshterminal::Size size{static_cast<uint32_t>(columns.value_or(0)),
                         static_cast<uint32_t>(rows.value_or(0))};
  if (!size.valid()) return ErrTerminalSizeInvalid;
  view->OfferSize(size);
  return {};
}

base::Result<TerminalOutput> Manager::ReadTerminal(std::string_view id, uint64_t after) {
  KESTRY_ASSIGN_OR_RETURN(auto c, connection(id));
  std::shared_ptr<TerminalView> view;
  bool provider = false;
  {
    base::MutexLock lock(c->mu);
    view = c->terminal;
    provider = c->action == "provide";
  }
  if (!view) return ErrTerminalNotAvailable;
  return view->ReadAfter(after, provider);
}

base::Error Manager::RunTerminal(const base::ContextPtr& ctx, std::string_view id,
                                 payload::MessageChannel& channel, std::function<void()> ready) {
  KESTRY_ASSIGN_OR_RETURN(auto c, connection(id));
  bool provide = false;
  terminalsession::Options options;
  std::shared_ptr<TerminalView> view;
  auto run_done = std::make_shared<base::Event>();
  std::shared_ptr<base::Event> reject;
  {
    base::MutexLock lock(c->mu);
    if (!c->terminal || c->view.Phase == "closed" || c->runDone) return ErrTerminalSessionInvalid;
    // Claims the connection for this run: a set runDone makes a second RunTerminal, and any later
    // SelectSSHJoin, fail.
    c->runDone = run_done;
    provide = c->action == "provide";
    if (c->terminalOptions) {
      options = *c->terminalOptions;
      // The local copy now holds the credential, and finish wipes that one too.
      c->terminalOptions->WipeCredential();
    }
    view = c->terminal;
    reject = c->terminalReject;
  }
  base::ContextPtr run_ctx;
  base::CancelFunc run_cancel;
  std::tie(run_ctx, run_cancel) = base::WithCancel(ctx ? ctx : base::Background());
  // Links the run to the connection, so cancelling either the caller's context or the connection's
  // ends it.
  uint64_t tie = c->ctx->OnCancel(run_cancel);
  // Every return from here on must go through finish. It sets run_done last, so whoever waits on
  // it finds the channel and view already closed.
  auto finish = [&](base::Error err) {
    c->ctx->RemoveOnCancel(tie);
    run_cancel();
    channel.Close().IgnoreError();
    view->Close().IgnoreError();
    options.WipeCredential();
    run_done->Set();
    return err;
  };
  if (provide) return finish(sshterminal::ErrUnsupported);

  TerminalOutputObserver observer(view);
  terminalsession::Config config;
  config.Port = options.Port;
  config.Minutes = options.Minutes;
  config.Note = options.Note;
  config.Provider = false;
  config.Input = view.get();
  config.Output = view.get();
  config.OutputObserver = &observer;
  // Publishes the consent, then blocks until the user approves, rejects or the context ends.
  // Approval is tested first, so it wins if several have happened by the time the wait returns.
  config.Approve = [&](const base::ContextPtr& consent_ctx,
                       const terminalsession::Consent& consent) -> base::Error {
    {
      base::MutexLock lock(c->mu);
      if (c->view.Phase == "closed") return base::ErrCanceled;
      c->view.Terminal = consent;
      c->view.Phase = "approval";
    }
    std::vector<const base::Waitable*> sources{c->approval.get(), &consent_ctx->Done()};
    if (reject) sources.push_back(reject.get());
    base::WaitAny(sources);
    if (c->approval->IsSet()) return {};
    if (reject && reject->IsSet()) return sshterminal::ErrConsent;
    return consent_ctx->Err();
  };
  config.Updated = [&](const terminalsession::Consent& consent) {
    base::MutexLock lock(c->mu);
    c->view.Terminal = consent;
    // The end time is fixed by the first consent that carries an expiry; later updates don't move
    // it. 600 remaining seconds puts it ten minutes from now.
    if (consent.ExpiresAt && !c->terminalEnd) {
      c->terminalEnd = hooks_.wall_now() + std::chrono::seconds(consent.RemainingSeconds);
    }
  };
  config.Ready = [&] {
    {
      base::MutexLock lock(c->mu);
      if (c->view.Phase != "closed") {
        c->stopTimer(c->inviteTimer);
        c->view.Phase = "active";
      }
    }
    // Called without c->mu, so the callback may use methods that take that lock.
    if (ready) ready();
  };
  return finish(terminalsession::Run(run_ctx, &channel, config));
}

// Switches an SSH join between terminal and network mode. This is possible only before a run has
// started and while the connection is open; each branch clears the other mode's state.
base::Error Manager::SelectSSHJoin(std::string_view id, bool terminal) {
  KESTRY_ASSIGN_OR_RETURN(auto c, connection(id));
  base::MutexLock lock(c->mu);
  if (c->feature != "ssh" || c->action != "join" || c->runDone || c->view.Phase == "closed") {
    return ErrSSHProfileInvalid;
  }
  if (terminal) {
    if (!c->terminal) c->terminal = std::make_shared<TerminalView>(c->ctx);
    c->terminalShell = "auto";
    c->terminalReject = std::make_shared<base::Event>();
    c->view.Terminal = terminalsession::Consent{};
    c->view.Network.reset();
    // A terminal has no traffic monitor or config control of its own.
    c->control.reset();
    c->monitor.reset();
  } else {
    // Closing first wakes anyone who still holds the view and is blocked in Read or Write.
    if (c->terminal) c->terminal->Close().IgnoreError();
    c->terminal.reset();
    c->view.Terminal.reset();
    c->view.Network = std::vector<networksession::Mapping>{};
  }
  return {};
}

}  // namespace kestry::desktopconnection
