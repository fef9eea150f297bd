/*
 * Runs one DTLS session on the network loop and turns what it reports into `Upper` calls. `Create`
 * has to come first: without a session `PathReady` and `Receive` return at once. `PathReady`
 * replays the early datagrams through `Receive`, arms the deadline and starts a client. Two
 * one-shot timers guard the handshake, one per flight and one for the whole, and both go once it
 * completes, fails or is stopped.
 */
#include "internal/rtc/dtls_transport.h"

#include <algorithm>

#include "internal/rtc/rtc.h"

namespace kestry::rtc::dtls {
namespace {

constexpr size_t kEarlyDatagrams = 64;

}  // namespace

Transport::Transport(engine::NetLoop& loop, Upper& upper, std::shared_ptr<Certificate> cert,
                     std::chrono::milliseconds handshake_timeout, Session::SendFn send)
    : loop_(loop),
      upper_(upper),
      cert_(std::move(cert)),
      handshake_timeout_(handshake_timeout),
      send_(std::move(send)) {}

Transport::~Transport() {
  loop_.RemoveSource(timer_);
  loop_.RemoveSource(deadline_);
}

void Transport::Create(bool client, const sdp::Fingerprint& remote) {
  // A repeated call keeps the first role and fingerprint.
  if (session_ || stopped_) return;
  auto s = Session::New(cert_, client, remote, send_, 1200);
  if (!s.ok()) {
    Fail(s.error());
    return;
  }
  session_ = std::move(*s);
  client_ = client;
  state_ = State::kConnecting;
}

void Transport::KeepEarly(base::ByteView datagram) {
  // The DTLS client may start before we know our role (it answers as soon
  // as ICE works): keep its first flight for when we do.
  if (early_.size() < kEarlyDatagrams) early_.emplace_back(datagram.begin(), datagram.end());
}

void Transport::PathReady() {
  if (!session_ || stopped_) return;
  if (!early_.empty()) {
    // Taken out first, so a later `PathReady` cannot replay them.
    auto early = std::move(early_);
    early_.clear();
    for (const auto& d : early) {
      if (state_ == State::kFailed) break;
      Receive(d);
    }
  }
  // `PathReady` may run again: a pending deadline is kept, not extended. The replay above may
  // already have finished or failed the handshake.
  if (deadline_ == 0 && !session_->handshake_done() && state_ == State::kConnecting) {
    // ICE works from here on: a handshake that does not finish in time
    // has a peer that stopped answering it.
    auto ms = std::max<int64_t>(handshake_timeout_.count(), 1);
    deadline_ = AddTimer(uint32_t(ms), [](Transport& t) {
      // The source ends when this returns, so its id is forgotten before `Fail` removes sources.
      t.deadline_ = 0;
      if (!t.session_->handshake_done() && !t.stopped_ && t.state_ != State::kFailed) {
        t.Fail(base::WithDetail(ErrEngine, "DTLS handshake timed out"));
      }
    });
  }
  // A server sends nothing here; its retransmission timer is first armed from `Receive`.
  if (client_ && !started_) {
    started_ = true;
    base::Error err = session_->Start();
    if (err) {
      Fail(err);
      return;
    }
    ArmTimer();
  }
}

void Transport::Receive(base::ByteView datagram) {
  if (state_ == State::kFailed || !session_ || stopped_) return;
  auto r = session_->Receive(datagram, [this](base::ByteView data) { upper_.OnDtlsData(data); });
  if (!r.ok()) {
    Fail(r.error());
    return;
  }
  if (*r == Session::Status::kHandshakeDone) {
    loop_.RemoveSource(timer_);
    loop_.RemoveSource(deadline_);
    // Set before the call up, where the connection reads it to work out its own state.
    state_ = State::kConnected;
    upper_.OnDtlsConnected();
  } else if (*r == Session::Status::kClosed) {
    upper_.OnDtlsClosed();
  } else if (!session_->handshake_done()) {
    ArmTimer();
  }
}

void Transport::Write(base::ByteView data) {
  if (session_ && session_->handshake_done() && !stopped_) session_->Write(data).IgnoreError();
}

// Replaces any pending timer with the session's current timeout; one already due (0 ms) becomes 1
// ms.
void Transport::ArmTimer() {
  loop_.RemoveSource(timer_);
  auto t = session_->Timeout();
  if (!t) return;
  timer_ = AddTimer(uint32_t(std::max<int64_t>(t->count(), 1)), [](Transport& tr) {
    tr.timer_ = 0;
    if (!tr.stopped_ && tr.state_ != State::kFailed) {
      base::Error err = tr.session_->HandleTimeout();
      if (err) {
        tr.Fail(err);  // retransmissions ran out
      } else if (!tr.session_->handshake_done()) {
        tr.ArmTimer();
      }
    }
  });
}

guint Transport::AddTimer(uint32_t ms, void (*fn)(Transport&)) {
  struct Timer {
    std::weak_ptr<Transport> transport;
    void (*fn)(Transport&);
  };
  // GLib runs the destroy notify whether the timer fired or was removed, so `Timer` is freed
  // either way. The locked pointer keeps the transport alive while `fn` runs.
  return loop_.AddTimeout(
      ms,
      [](gpointer p) -> gboolean {
        auto* timer = static_cast<Timer*>(p);
        if (auto t = timer->transport.lock()) timer->fn(*t);
        return G_SOURCE_REMOVE;
      },
      new Timer{weak_from_this(), fn}, [](gpointer p) { delete static_cast<Timer*>(p); });
}

void Transport::Fail(const base::Error& err) {
  loop_.RemoveSource(timer_);
  loop_.RemoveSource(deadline_);
  state_ = State::kFailed;
  upper_.OnDtlsFailed(err);
}

void Transport::Stop() {
  loop_.RemoveSource(timer_);
  loop_.RemoveSource(deadline_);
  // Only the first `Stop` sends close_notify.
  if (session_ && !stopped_) session_->Shutdown();
  stopped_ = true;
}

}  // namespace kestry::rtc::dtls
