#include "internal/networksession/networksession.h"

#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

#include "internal/base/event_loop.h"
#include "internal/base/json.h"
#include "internal/base/task_group.h"
#include "internal/base/thread_annotations.h"
#include "internal/networkbinding/networkbinding.h"
#include "internal/streammux/streammux.h"

namespace kestry::networksession {
namespace {

using base::Error;
using base::Result;
using networkbinding::TcpConn;
using streammux::IoResult;
using streammux::Stream;

constexpr auto kStreamHeaderBudget = std::chrono::seconds(5);
constexpr auto kDialBudget = std::chrono::seconds(3);
constexpr auto kControlHeaderBudget = std::chrono::seconds(3);
constexpr auto kDrainBudget = std::chrono::seconds(30);
constexpr size_t kMaxTargetListBytes = 12000;
// Large reads make large frames, so that few messages of the byte stream are
// short ones.
constexpr size_t kCopyBufferBytes = 128 * 1024;

// Posts a call of `serve` on the object to `loop`, one posted call at a time
// however many wakes come before it runs; an object gone by then is not
// served.
template <typename T>
void PostService(base::EventLoop& loop, const std::shared_ptr<std::atomic<bool>>& posted,
                 std::weak_ptr<T> weak, void (T::*serve)()) {
  if (posted->exchange(true)) return;
  loop.Post([weak = std::move(weak), posted, serve] {
    posted->store(false);
    if (auto self = weak.lock()) ((*self).*serve)();
  });
}

// The multiplexer's byte stream over the message channel: reads see the
// received messages as one stream of bytes, writes go out in messages of at
// most 8192 bytes, and closing cancels the session context.
//
// A write waits for the channel as long as the session lasts. A pause of the
// channel is back-pressure (the peer's side of the connection is busy or
// holds delivery) and must not end the session by itself; a peer that is
// gone is still noticed: the channel's send fails once the connection fails
// or closes, and the multiplexer's keepalive (a ping every 30 s, answered
// within 10 s) shuts the session down when the peer stops answering, which
// closes this stream and ends the waiting write.
class ChannelStream final : public streammux::ByteStream {
 public:
  ChannelStream(base::ContextPtr ctx, base::CancelFunc cancel, payload::MessageChannel& channel)
      : ctx_(std::move(ctx)), cancel_(std::move(cancel)), channel_(channel) {}

  IoResult Read(base::MutableByteView buf) override {
    if (offset_ >= current_.size()) {
      auto next = channel_.Incoming().Pop(*ctx_);
      if (!next.ok()) {
        if (base::Is(next.error(), base::ErrQueueClosed)) return {0, streammux::ErrEOF};
        return {0, next.error()};
      }
      current_ = std::move(next).value();
      offset_ = 0;
      // An empty message is a read of nothing, not the end.
      if (current_.empty()) return {};
    }
    size_t n = std::min(buf.size(), current_.size() - offset_);
    std::memcpy(buf.data(), current_.data() + offset_, n);
    offset_ += n;
    if (offset_ == current_.size()) current_.Wipe();
    return {n, {}};
  }

  IoResult Write(base::ByteView data) override {
    base::MutexLock lock(write_mu_);
    size_t sent = 0;
    while (sent < data.size()) {
      size_t n = std::min(ByteStreamMessageBytes, data.size() - sent);
      Error err = channel_.Send(*ctx_, data.subspan(sent, n));
      if (err) return {sent, err};
      sent += n;
    }
    return {sent, {}};
  }

  Error Close() override {
    cancel_();
    return {};
  }

 private:
  base::ContextPtr ctx_;
  base::CancelFunc cancel_;
  payload::MessageChannel& channel_;
  base::SecretBytes current_;  // the reader's
  size_t offset_ = 0;
  base::Mutex write_mu_;  // one Write at a time, so that messages keep their order
};

// Delivers status updates in order from one thread, so that they are never
// made under a session lock (the caller may take its own lock in them).
class StatusDispatcher {
 public:
  explicit StatusDispatcher(UpdateFunc update) : update_(std::move(update)) {
    if (update_) thread_ = std::thread([this] { loop(); });
  }
  ~StatusDispatcher() { Close(); }

  void Push(int index, std::string_view status) {
    if (!update_) return;
    {
      base::MutexLock lock(mu_);
      queue_.emplace_back(index, std::string(status));
    }
    cv_.notify_one();
  }

  // Delivers what is queued, then stops.
  void Close() {
    {
      base::MutexLock lock(mu_);
      closed_ = true;
    }
    cv_.notify_one();
    if (thread_.joinable()) thread_.join();
  }

 private:
  void loop() {
    for (;;) {
      std::pair<int, std::string> next;
      {
        base::MutexLock lock(mu_);
        while (queue_.empty() && !closed_) lock.Wait(cv_);
        if (queue_.empty()) return;
        next = std::move(queue_.front());
        queue_.pop_front();
      }
      update_(next.first, next.second);
    }
  }

  UpdateFunc update_;
  base::Mutex mu_;
  std::condition_variable cv_;
  std::deque<std::pair<int, std::string>> queue_ GUARDED_BY(mu_);
  bool closed_ GUARDED_BY(mu_) = false;
  std::thread thread_;
};

// The 32 places for connections bridged or being set up, and the
// connection count of every target.
class Pool {
 public:
  Pool(size_t targets, StatusDispatcher& status) : counts_(targets, 0), status_(status) {}

  bool TryTake() {
    base::MutexLock lock(mu_);
    if (used_ >= MaxConnectionsInFlight) return false;
    ++used_;
    return true;
  }
  void Free() {
    base::MutexLock lock(mu_);
    --used_;
  }
  void Count(int index, int step) {
    base::MutexLock lock(mu_);
    counts_[size_t(index)] += step;
    status_.Push(index, counts_[size_t(index)] > 0 ? StatusConnected : StatusReady);
  }

 private:
  base::Mutex mu_;
  int used_ GUARDED_BY(mu_) = 0;
  std::vector<int> counts_ GUARDED_BY(mu_);
  StatusDispatcher& status_;
};

Result<base::SecretBytes> receive(const base::Context& ctx, payload::MessageChannel& channel) {
  auto m = channel.Incoming().Pop(ctx);
  if (!m.ok()) {
    if (base::Is(m.error(), base::ErrQueueClosed)) return streammux::ErrEOF;
    return m.error();
  }
  return std::move(m).value();
}

Error sendText(const base::Context& ctx, payload::MessageChannel& channel, std::string_view s) {
  return channel.Send(ctx, base::AsBytes(s));
}

// Serves the provider's control stream on one thread of its own, one stream
// at a time: the config side reads its lines blocking, and a peer that opens
// more control streams must not get a thread for each.
class ControlServer {
 public:
  ControlServer() = default;
  ~ControlServer() { Close(); }

  // Starts the one thread; without it (or without a Control) every stream
  // is refused.
  void Start(Control* control) {
    control_ = control;
    if (control_ != nullptr) thread_ = std::thread([this] { loop(); });
  }

  // Takes `stream` unless one is being served (or the server has closed).
  bool TryHand(std::shared_ptr<Stream> stream) {
    {
      base::MutexLock lock(mu_);
      if (control_ == nullptr || busy_ || closed_) return false;
      busy_ = true;
      next_ = std::move(stream);
    }
    cv_.notify_one();
    return true;
  }

  // Waits for the stream being served to end (the multiplexer must be shut
  // down first), then stops.
  void Close() {
    {
      base::MutexLock lock(mu_);
      closed_ = true;
    }
    cv_.notify_one();
    if (thread_.joinable()) thread_.join();
  }

 private:
  void loop() {
    for (;;) {
      std::shared_ptr<Stream> s;
      {
        base::MutexLock lock(mu_);
        while (next_ == nullptr && !closed_) lock.Wait(cv_);
        if (next_ == nullptr) return;
        s = std::move(next_);
      }
      control_->Serve(s);
      s.reset();
      base::MutexLock lock(mu_);
      busy_ = false;
    }
  }

  Control* control_ = nullptr;  // set before the thread starts
  base::Mutex mu_;
  std::condition_variable cv_;
  std::shared_ptr<Stream> next_ GUARDED_BY(mu_);
  bool busy_ GUARDED_BY(mu_) = false;
  bool closed_ GUARDED_BY(mu_) = false;
  std::thread thread_;
};

// Connections being set up or bridged; the end of a session waits for none.
class Tracker {
 public:
  void Begin() {
    base::MutexLock lock(mu_);
    ++count_;
  }
  void End() {
    base::MutexLock lock(mu_);
    if (--count_ == 0) cv_.notify_all();
  }
  void Wait() {
    base::MutexLock lock(mu_);
    while (count_ != 0) lock.Wait(cv_);
  }

 private:
  base::Mutex mu_;
  std::condition_variable cv_;
  int count_ GUARDED_BY(mu_) = 0;
};

class Run;

// One bridged connection, served on the session's event loop: the local
// socket is read only while its last chunk has gone into the stream (whose
// window bounds what is in flight), and the stream is read only while its
// last chunk has gone out to the socket, so a full side holds the other
// back without a thread waiting on either.
class Pump : public std::enable_shared_from_this<Pump> {
 public:
  // With `await_verdict` (the joining end) the pump first sends the stream
  // header and waits on the loop for the provider's verdict byte, within the
  // stream header budget.
  Pump(Run& run, std::shared_ptr<TcpConn> conn, std::chrono::seconds idle,
       std::shared_ptr<Stream> stream, int index, std::function<void()> release,
       bool await_verdict);
  ~Pump();

  void Start();
  // Takes both sides down, as a failed copy does.
  void Fail();

 private:
  void wake();
  // Counts the connection as bridged; false when the session has ended.
  bool begin();
  // The joining end's stream header; false until it has gone into the
  // stream, or once that failed.
  bool sendHeader();
  // False while the verdict is awaited or once it refused the connection.
  bool readVerdict();
  // Ends a connection that never was bridged, as unreachable.
  void refuse();
  void service();
  bool pumpUp();
  bool pumpDown();
  void endUp();
  void finish();
  void updateInterest();
  void touch();
  void armIdle();
  void onIdle();
  void onDrain();

  Run& run_;
  std::shared_ptr<TcpConn> conn_;
  const std::chrono::seconds idle_;
  std::shared_ptr<Stream> stream_;
  const int index_;
  std::function<void()> release_;
  MeteredWriter to_stream_;
  MeteredWriter to_conn_;
  std::shared_ptr<std::atomic<bool>> posted_ = std::make_shared<std::atomic<bool>>(false);

  // Socket to stream. The joining end's stream header goes first.
  uint8_t header_[2] = {0, 0};
  size_t header_off_ = 0;
  size_t header_len_ = 0;
  bool up_eof_ = false;      // the socket ended, failed or timed out
  bool up_blocked_ = false;  // the stream has no room for another frame
  bool up_done_ = false;
  std::vector<uint8_t> down_;  // stream to socket
  size_t down_off_ = 0;
  size_t down_len_ = 0;
  bool down_done_ = false;
  bool finished_ = false;
  bool awaiting_verdict_;
  uint64_t verdict_timer_ = 0;

  uint64_t token_ = 0;
  uint32_t events_ = 0;
  uint64_t drain_timer_ = 0;
  uint64_t idle_timer_ = 0;
  base::TimePoint last_activity_{};
};

// One stream the provider accepted, set up on the session's event loop: the
// header is taken as it arrives, the target is dialled with a non-blocking
// connect whose time limit is a timer, and the verdict goes out when the
// stream has room. Nothing waits on a thread, so a slow peer or a target
// that never answers holds up no other connection.
class ProviderSetup : public std::enable_shared_from_this<ProviderSetup> {
 public:
  ProviderSetup(Run& run, std::shared_ptr<Stream> stream) : run_(run), stream_(std::move(stream)) {}
  ~ProviderSetup();

  void Start();
  // The session ends: drops the connection being set up.
  void Fail();

 private:
  enum class Phase { kHeader, kDialing, kVerdict, kDone };
  void wake();
  void service();
  void readHeader();
  void dial();
  void onConnectable();
  void connected();
  void dialFailed();
  void writeVerdict();
  void stopDial();
  void releaseAdmission();
  // Leaves the session's set-ups, with the place freed unless `bridged`.
  void end(bool bridged);

  Run& run_;
  std::shared_ptr<Stream> stream_;
  std::shared_ptr<std::atomic<bool>> posted_ = std::make_shared<std::atomic<bool>>(false);
  Phase phase_ = Phase::kHeader;
  uint8_t header_[2] = {0, 0};
  size_t got_ = 0;
  int index_ = -1;
  uint64_t header_timer_ = 0;
  uint64_t dial_timer_ = 0;
  int fd_ = -1;
  uint64_t token_ = 0;
  std::chrono::seconds idle_{0};
  std::function<void()> release_;
  std::shared_ptr<TcpConn> conn_;
  uint8_t verdict_ = VerdictUnreachable;
};

class Run {
 public:
  Run(base::ContextPtr caller, base::ContextPtr ctx, base::CancelFunc cancel,
      streammux::Clock& clock, bool keepalive, std::vector<std::string> targets, Monitor* monitor,
      Control* control, UpdateFunc update)
      : caller_(std::move(caller)),
        ctx_(std::move(ctx)),
        cancel_(std::move(cancel)),
        clock_(clock),
        keepalive_(keepalive),
        targets_(std::move(targets)),
        monitor_(monitor),
        control_(control),
        status_(std::move(update)),
        pool_(targets_.size(), status_) {}

  Error Serve(payload::MessageChannel& channel, bool provider,
              std::vector<std::shared_ptr<networkbinding::Listener>> listeners,
              const std::vector<Mapping>& mappings, const ActiveFunc& active);

 private:
  friend class Pump;
  friend class ProviderSetup;
  void joinerAccept(std::shared_ptr<networkbinding::Listener> listener, int index);
  void joinerControl();
  // The loop thread's: opens streams for the accepted local connections
  // while the multiplexer has room for unacknowledged opens.
  void openPending();
  // The loop thread's: bridges a connection with its stream (the joiner's
  // pump first sends the header and awaits the verdict).
  void startPump(std::shared_ptr<TcpConn> conn, std::chrono::seconds idle,
                 std::shared_ptr<Stream> stream, int index, std::function<void()> release,
                 bool await_verdict);
  // The loop thread's: ends every connection bridged or being set up.
  void failAll();

  base::ContextPtr caller_;
  base::ContextPtr ctx_;
  base::CancelFunc cancel_;
  streammux::Clock& clock_;
  const bool keepalive_;
  const std::vector<std::string> targets_;
  Monitor* const monitor_;
  Control* const control_;
  StatusDispatcher status_;
  Pool pool_;
  std::unique_ptr<streammux::Session> mux_;
  base::EventLoop loop_;
  // The loop thread's.
  std::map<Pump*, std::shared_ptr<Pump>> pumps_;
  std::map<ProviderSetup*, std::shared_ptr<ProviderSetup>> setups_;
  std::deque<std::pair<std::shared_ptr<TcpConn>, int>> pending_opens_;
  std::atomic<bool> open_posted_{false};
  Tracker connections_;
  base::TaskGroup group_;
  base::TaskGroup control_group_;
  ControlServer control_server_;
};

// ---- Pump ----

Pump::Pump(Run& run, std::shared_ptr<TcpConn> conn, std::chrono::seconds idle,
           std::shared_ptr<Stream> stream, int index, std::function<void()> release,
           bool await_verdict)
    : run_(run),
      conn_(std::move(conn)),
      idle_(idle),
      stream_(std::move(stream)),
      index_(index),
      release_(std::move(release)),
      to_stream_(run.monitor_, run.targets_[size_t(index)], true,
                 [this](base::ByteView b) { return stream_->TryWrite(b); }),
      to_conn_(run.monitor_, run.targets_[size_t(index)], false,
               [this](base::ByteView b) {
                 ssize_t n = ::send(conn_->fd(), b.data(), b.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
                 if (n >= 0) return IoResult{size_t(n), {}};
                 if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
                   return IoResult{0, streammux::ErrWouldBlock};
                 }
                 return IoResult{0, Error::New(std::string("write: ") + std::strerror(errno))};
               }),
      down_(kCopyBufferBytes),
      awaiting_verdict_(await_verdict) {
  if (awaiting_verdict_) {
    // The stream header goes out first, from the same buffer as the bytes
    // that follow it, so that sending it waits on the loop like they do.
    header_[0] = uint8_t(index_ >> 8);
    header_[1] = uint8_t(index_);
    header_len_ = 2;
  }
}

Pump::~Pump() { base::Wipe(down_); }

void Pump::Start() {
  std::weak_ptr<Pump> weak = weak_from_this();
  auto hook = [weak] {
    if (auto self = weak.lock()) self->wake();
  };
  stream_->SetHooks(hook, hook);
  if (awaiting_verdict_) {
    Run* run = &run_;
    verdict_timer_ = run_.clock_.Schedule(run_.clock_.Now() + kStreamHeaderBudget, [weak, run] {
      run->loop_.Post([weak] {
        auto self = weak.lock();
        if (self && self->awaiting_verdict_) self->refuse();
      });
    });
    if (run_.ctx_->IsDone()) {
      refuse();
      return;
    }
  } else if (!begin()) {
    return;
  }
  service();
}

bool Pump::begin() {
  run_.pool_.Count(index_, +1);
  if (run_.monitor_) run_.monitor_->Connection(run_.targets_[size_t(index_)], +1);
  touch();
  // A session cancelled while this one was set up takes it down at once.
  if (run_.ctx_->IsDone()) {
    Fail();
    return false;
  }
  return true;
}

bool Pump::sendHeader() {
  if (header_off_ < header_len_) {
    IoResult w =
        stream_->TryWrite(base::ByteView(header_ + header_off_, header_len_ - header_off_));
    header_off_ += w.n;
    if (w.err && !base::Is(w.err, streammux::ErrWouldBlock)) {
      refuse();
      return false;
    }
    if (header_off_ < header_len_) return false;
  }
  return true;
}

bool Pump::readVerdict() {
  uint8_t verdict = VerdictUnreachable;
  IoResult r = stream_->TryRead(base::MutableByteView(&verdict, 1));
  if (r.n == 0 && (!r.err || base::Is(r.err, streammux::ErrWouldBlock))) return false;
  if (r.n == 1 && verdict == VerdictConnected) {
    awaiting_verdict_ = false;
    run_.clock_.Cancel(verdict_timer_);
    verdict_timer_ = 0;
    return begin();
  }
  refuse();
  return false;
}

void Pump::refuse() {
  if (finished_) return;
  finished_ = true;
  awaiting_verdict_ = false;
  if (token_ != 0) run_.loop_.Unwatch(token_);
  token_ = 0;
  run_.clock_.Cancel(verdict_timer_);
  stream_->SetHooks({}, {});
  conn_->Close().IgnoreError();
  stream_->TryClose().IgnoreError();
  run_.status_.Push(index_, StatusUnreachable);
  MonitorEvent(run_.monitor_, run_.targets_[size_t(index_)], "unreachable");
  run_.pool_.Free();
  auto self = shared_from_this();
  run_.pumps_.erase(this);
  run_.connections_.End();
}

void Pump::wake() {
  // One posted service call at a time, however many frames arrive.
  PostService(run_.loop_, posted_, weak_from_this(), &Pump::service);
}

void Pump::service() {
  if (finished_) return;
  if (awaiting_verdict_ && (!sendHeader() || !readVerdict())) return;
  for (bool progress = true; progress && !finished_;) {
    progress = false;
    if (!up_done_) progress |= pumpUp();
    if (!down_done_ && !finished_) progress |= pumpDown();
  }
  if (finished_) return;
  if (up_done_ && down_done_) {
    finish();
    return;
  }
  updateInterest();
}

// One step of socket to stream; true when something moved or ended.
bool Pump::pumpUp() {
  if (up_eof_) {
    endUp();
    return true;
  }
  // The socket is read straight into the stream's next frame, so that the
  // bytes are not copied once more on their way.
  bool ended = false;
  up_blocked_ = false;
  IoResult w = stream_->TryWriteFrom(kCopyBufferBytes, [&](base::MutableByteView room) -> size_t {
    ssize_t n = ::recv(conn_->fd(), room.data(), room.size(), MSG_DONTWAIT);
    if (n > 0) {
      to_stream_.Record(room.first(size_t(n)));
      return size_t(n);
    }
    // The end of input, or a failed read.
    ended = n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
    return 0;
  });
  if (w.n > 0) {
    touch();
    return true;
  }
  if (base::Is(w.err, streammux::ErrWouldBlock)) {
    // The stream's writable hook calls again; until then the socket is left
    // unwatched for input.
    up_blocked_ = true;
    return false;
  }
  if (w.err) {
    endUp();
    return true;
  }
  if (!ended) return false;
  up_eof_ = true;
  endUp();
  return true;
}

// One step of stream to socket; true when something moved or ended.
bool Pump::pumpDown() {
  if (down_off_ < down_len_) {
    IoResult w = to_conn_.Write(base::ByteView(down_.data() + down_off_, down_len_ - down_off_));
    down_off_ += w.n;
    if (w.n > 0) touch();
    if (down_off_ == down_len_) down_off_ = down_len_ = 0;
    if (w.err && !base::Is(w.err, streammux::ErrWouldBlock)) {
      Fail();
      return true;
    }
    return w.n > 0;
  }
  IoResult r = stream_->TryRead(down_);
  if (r.n > 0) {
    down_len_ = r.n;
    touch();  // a write call begins
    return true;
  }
  if (base::Is(r.err, streammux::ErrWouldBlock) || (!r.err && r.n == 0)) return false;
  if (!base::Is(r.err, streammux::ErrEOF)) {
    Fail();
    return true;
  }
  // The other end finished sending: pass the half-close on.
  down_done_ = true;
  if (conn_->CloseWrite()) conn_->Close().IgnoreError();
  if (!up_done_) {
    // The other direction has this long to finish once ours has.
    std::weak_ptr<Pump> weak = weak_from_this();
    Run* run = &run_;
    drain_timer_ = run_.clock_.Schedule(run_.clock_.Now() + kDrainBudget, [weak, run] {
      run->loop_.Post([weak] {
        if (auto self = weak.lock()) self->onDrain();
      });
    });
  }
  return true;
}

void Pump::endUp() {
  up_done_ = true;
  // Half-close towards the other end, without waiting on the loop for room.
  stream_->TryClose().IgnoreError();
}

void Pump::onDrain() {
  drain_timer_ = 0;
  if (finished_ || up_done_) return;
  Fail();
}

void Pump::Fail() {
  if (finished_) return;
  if (awaiting_verdict_) {
    refuse();
    return;
  }
  conn_->Close().IgnoreError();
  stream_->TryClose().IgnoreError();
  up_done_ = down_done_ = true;
  finish();
}

// Every socket call moves the idle deadline, as IdleConn does for blocking
// calls; the timer runs only while something may wait on the socket.
void Pump::touch() {
  if (idle_.count() <= 0) return;
  last_activity_ = run_.clock_.Now();
  if (idle_timer_ == 0 && !finished_) armIdle();
}

void Pump::armIdle() {
  std::weak_ptr<Pump> weak = weak_from_this();
  Run* run = &run_;
  idle_timer_ = run_.clock_.Schedule(last_activity_ + idle_, [weak, run] {
    run->loop_.Post([weak] {
      if (auto self = weak.lock()) self->onIdle();
    });
  });
}

// Silence on the socket for the idle time fails what waits on it, as a
// deadline on a blocking call would: a pending read ends the sending
// direction, a pending write both.
void Pump::onIdle() {
  idle_timer_ = 0;
  if (finished_) return;
  if (run_.clock_.Now() < last_activity_ + idle_) {
    armIdle();
    return;
  }
  if (!down_done_ && down_off_ < down_len_) {
    Fail();
    return;
  }
  if (!up_done_ && !up_blocked_) {
    up_eof_ = true;
    endUp();
    service();
  }
  // Re-armed by the next socket call.
}

void Pump::updateInterest() {
  uint32_t want = 0;
  if (!up_done_ && !up_eof_ && !up_blocked_) want |= EPOLLIN;
  if (!down_done_ && down_off_ < down_len_) want |= EPOLLOUT;
  if (want == events_) return;
  // Nothing wanted: no watch at all, since a hung-up socket would be
  // reported again and again.
  if (want == 0) {
    run_.loop_.Unwatch(token_);
    token_ = 0;
  } else if (token_ == 0) {
    std::weak_ptr<Pump> weak = weak_from_this();
    token_ = run_.loop_.Watch(conn_->fd(), want, [weak](uint32_t) {
      if (auto self = weak.lock()) self->service();
    });
    if (token_ == 0) {
      Fail();
      return;
    }
  } else if (!run_.loop_.Modify(token_, want)) {
    Fail();
    return;
  }
  events_ = want;
}

void Pump::finish() {
  if (finished_) return;
  finished_ = true;
  if (token_ != 0) run_.loop_.Unwatch(token_);
  token_ = 0;
  run_.clock_.Cancel(drain_timer_);
  run_.clock_.Cancel(idle_timer_);
  stream_->SetHooks({}, {});
  run_.pool_.Count(index_, -1);
  if (run_.monitor_) run_.monitor_->Connection(run_.targets_[size_t(index_)], -1);
  conn_->Close().IgnoreError();
  stream_->TryClose().IgnoreError();
  run_.pool_.Free();
  if (release_) release_();
  auto self = shared_from_this();  // erasing it below drops the run's reference
  run_.pumps_.erase(this);
  run_.connections_.End();
}

// ---- ProviderSetup ----

ProviderSetup::~ProviderSetup() {
  if (fd_ >= 0) ::close(fd_);
}

void ProviderSetup::Start() {
  std::weak_ptr<ProviderSetup> weak = weak_from_this();
  auto hook = [weak] {
    if (auto self = weak.lock()) self->wake();
  };
  stream_->SetHooks(hook, hook);
  Run* run = &run_;
  header_timer_ = run_.clock_.Schedule(run_.clock_.Now() + kStreamHeaderBudget, [weak, run] {
    run->loop_.Post([weak] {
      auto self = weak.lock();
      if (self && self->phase_ == Phase::kHeader) self->Fail();
    });
  });
  // A session cancelled while this stream waited for the loop ends it here.
  if (run_.ctx_->IsDone()) {
    Fail();
    return;
  }
  service();
}

void ProviderSetup::wake() {
  PostService(run_.loop_, posted_, weak_from_this(), &ProviderSetup::service);
}

void ProviderSetup::service() {
  switch (phase_) {
    case Phase::kHeader:
      readHeader();
      break;
    case Phase::kVerdict:
      writeVerdict();
      break;
    case Phase::kDialing:  // the socket's readiness moves it on
    case Phase::kDone:
      break;
  }
}

void ProviderSetup::readHeader() {
  IoResult r = stream_->TryRead(base::MutableByteView(header_ + got_, sizeof header_ - got_));
  got_ += r.n;
  if (got_ < sizeof header_) {
    if (r.err && !base::Is(r.err, streammux::ErrWouldBlock)) Fail();
    return;
  }
  run_.clock_.Cancel(header_timer_);
  header_timer_ = 0;
  const uint16_t index = uint16_t((header_[0] << 8) | header_[1]);
  if (index == ControlStreamHeader && run_.control_ != nullptr) {
    // The control stream leaves the places for connections. One is served
    // at a time; any other is closed at once, as a second one while the
    // first is served is.
    phase_ = Phase::kDone;
    stream_->SetHooks({}, {});
    if (!run_.control_server_.TryHand(stream_)) stream_->TryClose().IgnoreError();
    end(false);
    return;
  }
  if (index >= run_.targets_.size()) {
    Fail();
    return;
  }
  index_ = index;
  Admission admission = Admit(run_.control_, index_);
  if (!admission.admitted) {
    MonitorEvent(run_.monitor_, run_.targets_[size_t(index_)], "config-blocked");
    verdict_ = VerdictBlocked;
    phase_ = Phase::kVerdict;
    writeVerdict();
    return;
  }
  idle_ = admission.idle;
  release_ = std::move(admission.release);
  dial();
}

void ProviderSetup::dial() {
  phase_ = Phase::kDialing;
  sockaddr_storage ss{};
  socklen_t len = 0;
  if (!networkbinding::NumericAddress(run_.targets_[size_t(index_)], &ss, &len)) {
    dialFailed();
    return;
  }
  fd_ = ::socket(ss.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd_ < 0) {
    dialFailed();
    return;
  }
  if (::connect(fd_, reinterpret_cast<const sockaddr*>(&ss), len) == 0) {
    connected();
    return;
  }
  if (errno != EINPROGRESS) {
    dialFailed();
    return;
  }
  std::weak_ptr<ProviderSetup> weak = weak_from_this();
  token_ = run_.loop_.Watch(fd_, EPOLLOUT, [weak](uint32_t) {
    if (auto self = weak.lock()) self->onConnectable();
  });
  if (token_ == 0) {
    dialFailed();
    return;
  }
  Run* run = &run_;
  dial_timer_ = run_.clock_.Schedule(run_.clock_.Now() + kDialBudget, [weak, run] {
    run->loop_.Post([weak] {
      auto self = weak.lock();
      if (self && self->phase_ == Phase::kDialing) self->dialFailed();
    });
  });
}

void ProviderSetup::onConnectable() {
  if (phase_ != Phase::kDialing) return;
  int so_error = 0;
  socklen_t sl = sizeof so_error;
  if (::getsockopt(fd_, SOL_SOCKET, SO_ERROR, &so_error, &sl) != 0 || so_error != 0) {
    dialFailed();
    return;
  }
  connected();
}

void ProviderSetup::stopDial() {
  if (token_ != 0) run_.loop_.Unwatch(token_);
  token_ = 0;
  run_.clock_.Cancel(dial_timer_);
  dial_timer_ = 0;
}

void ProviderSetup::connected() {
  stopDial();
  conn_ = std::make_shared<TcpConn>(fd_, run_.clock_);
  fd_ = -1;
  verdict_ = VerdictConnected;
  phase_ = Phase::kVerdict;
  writeVerdict();
}

void ProviderSetup::dialFailed() {
  stopDial();
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  run_.status_.Push(index_, StatusUnreachable);
  MonitorEvent(run_.monitor_, run_.targets_[size_t(index_)], "unreachable");
  releaseAdmission();
  verdict_ = VerdictUnreachable;
  phase_ = Phase::kVerdict;
  writeVerdict();
}

void ProviderSetup::writeVerdict() {
  IoResult w = stream_->TryWrite(base::ByteView(&verdict_, 1));
  if (w.n == 0 && (!w.err || base::Is(w.err, streammux::ErrWouldBlock))) return;  // its hook
  if (verdict_ != VerdictConnected || w.err) {
    // A refusal that cannot be written goes unnoticed: the stream ends
    // either way.
    Fail();
    return;
  }
  phase_ = Phase::kDone;
  stream_->SetHooks({}, {});
  run_.startPump(std::move(conn_), idle_, stream_, index_, std::move(release_), false);
  end(true);
}

void ProviderSetup::releaseAdmission() {
  if (auto release = std::exchange(release_, nullptr)) release();
}

void ProviderSetup::Fail() {
  if (phase_ == Phase::kDone) return;
  phase_ = Phase::kDone;
  stopDial();
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  if (conn_) conn_->Close().IgnoreError();
  conn_.reset();
  stream_->SetHooks({}, {});
  stream_->TryClose().IgnoreError();
  releaseAdmission();
  end(false);
}

void ProviderSetup::end(bool bridged) {
  run_.clock_.Cancel(header_timer_);
  header_timer_ = 0;
  if (!bridged) {
    run_.pool_.Free();
    run_.connections_.End();
  }
  auto self = shared_from_this();  // erasing it below drops the run's reference
  run_.setups_.erase(this);
}

// ---- Run ----

Error Run::Serve(payload::MessageChannel& channel, bool provider,
                 std::vector<std::shared_ptr<networkbinding::Listener>> listeners,
                 const std::vector<Mapping>& mappings, const ActiveFunc& active) {
  streammux::Config cfg;
  cfg.accept_backlog = 32;
  cfg.enable_keepalive = keepalive_;
  cfg.keepalive_interval = std::chrono::seconds(30);
  cfg.connection_write_timeout = std::chrono::seconds(10);
  cfg.max_stream_window = 1048576;
  cfg.stream_open_timeout = std::chrono::seconds(10);
  cfg.stream_close_timeout = std::chrono::seconds(30);
  cfg.clock = &clock_;
  KESTRY_RETURN_IF_ERROR(loop_.Start());
  auto transport = std::make_unique<ChannelStream>(ctx_, cancel_, channel);
  mux_ = provider ? streammux::Session::Server(std::move(transport), cfg)
                  : streammux::Session::Client(std::move(transport), cfg);
  if (!provider) {
    mux_->SetOpenHook([this] {
      if (open_posted_.exchange(true)) return;
      loop_.Post([this] {
        open_posted_ = false;
        openPending();
      });
    });
  }
  uint64_t registration = ctx_->OnCancel([this, listeners] {
    mux_->Shutdown();
    for (const auto& l : listeners) l->Close().IgnoreError();
    loop_.Post([this] { failAll(); });
  });

  if (monitor_) monitor_->Start();
  for (const std::string& t : targets_) MonitorEvent(monitor_, t, "ready");
  if (active) active(mappings);

  Error result;
  if (provider) {
    control_server_.Start(control_);
    for (;;) {
      auto accepted = mux_->Accept();
      if (mux_->NumStreams() > MaxSessionStreams) {
        if (accepted.ok()) (*accepted)->Close().IgnoreError();
        result = ErrStreamLimit;
        break;
      }
      if (!accepted.ok()) {
        result = (mux_->Done().IsSet() && ctx_->IsDone()) ? ctx_->Err() : accepted.error();
        break;
      }
      std::shared_ptr<Stream> stream = std::move(accepted).value();
      if (!pool_.TryTake()) {
        stream->Close().IgnoreError();
        continue;
      }
      connections_.Begin();
      auto setup = std::make_shared<ProviderSetup>(*this, std::move(stream));
      // The loop runs until every connection has ended, so this cannot fail.
      (void)loop_.Post([this, setup] {
        setups_.emplace(setup.get(), setup);
        setup->Start();
      });
    }
  } else {
    if (control_ != nullptr) control_group_.Spawn("netsess-control", [this] { joinerControl(); });
    group_.Spawn("netsess-refuse", [this] {
      for (;;) {
        auto s = mux_->Accept();
        if (!s.ok()) return;
        (*s)->Close().IgnoreError();
      }
    });
    for (size_t i = 0; i < listeners.size(); ++i) {
      group_.Spawn("netsess-accept", [this, l = listeners[i], i] { joinerAccept(l, int(i)); });
    }
    base::WaitAny({&mux_->Done(), &ctx_->Done()});
    // Cancelling the caller's context also shuts the multiplexer down (its
    // callback runs at once), so the caller's own end is told first.
    if (caller_->IsDone()) {
      result = caller_->Err();
    } else {
      result = mux_->Done().IsSet() ? streammux::ErrEOF : ctx_->Err();
    }
  }

  for (const std::string& t : targets_) MonitorEvent(monitor_, t, "closed");
  if (monitor_) monitor_->End();
  cancel_();
  group_.Close();
  connections_.Wait();
  mux_->Close().IgnoreError();
  loop_.Stop();
  for (const auto& l : listeners) l->Close().IgnoreError();
  control_server_.Close();
  control_group_.Close();
  ctx_->RemoveOnCancel(registration);
  status_.Close();
  return result;
}

void Run::joinerControl() {
  auto s = mux_->Open();
  if (!s.ok()) return;
  std::shared_ptr<Stream> stream = *s;
  const uint8_t header[2] = {0xFF, 0xFF};
  stream->SetWriteDeadline(clock_.Now() + kControlHeaderBudget);
  IoResult w = stream->Write(header);
  stream->SetWriteDeadline(std::nullopt);
  if (w.err) {
    stream->Close().IgnoreError();
    return;
  }
  control_->Serve(stream);
}

void Run::joinerAccept(std::shared_ptr<networkbinding::Listener> listener, int index) {
  for (;;) {
    auto conn = listener->Accept();
    if (!conn.ok()) return;
    if (!LocalAllowed(control_, index) || !pool_.TryTake()) {
      (*conn)->Close().IgnoreError();
      continue;
    }
    connections_.Begin();
    (void)loop_.Post([this, c = *conn, index] {
      pending_opens_.emplace_back(c, index);
      openPending();
    });
  }
}

void Run::openPending() {
  while (!pending_opens_.empty()) {
    auto opened = mux_->TryOpen();
    // Unacknowledged opens fill the backlog: the open hook calls again.
    if (!opened.ok() && base::Is(opened.error(), streammux::ErrWouldBlock)) return;
    auto [conn, index] = std::move(pending_opens_.front());
    pending_opens_.pop_front();
    if (!opened.ok()) {
      conn->Close().IgnoreError();
      pool_.Free();
      connections_.End();
      continue;
    }
    startPump(std::move(conn), std::chrono::seconds(0), std::move(opened).value(), index, nullptr,
              true);
  }
}

void Run::startPump(std::shared_ptr<TcpConn> conn, std::chrono::seconds idle,
                    std::shared_ptr<Stream> stream, int index, std::function<void()> release,
                    bool await_verdict) {
  auto pump = std::make_shared<Pump>(*this, std::move(conn), idle, std::move(stream), index,
                                     std::move(release), await_verdict);
  pumps_.emplace(pump.get(), pump);
  pump->Start();
}

void Run::failAll() {
  std::vector<std::shared_ptr<Pump>> pumps;
  for (const auto& [p, pump] : pumps_) pumps.push_back(pump);
  for (const auto& pump : pumps) pump->Fail();
  std::vector<std::shared_ptr<ProviderSetup>> setups;
  for (const auto& [p, setup] : setups_) setups.push_back(setup);
  for (const auto& setup : setups) setup->Fail();
  while (!pending_opens_.empty()) {
    pending_opens_.front().first->Close().IgnoreError();
    pending_opens_.pop_front();
    pool_.Free();
    connections_.End();
  }
}

}  // namespace

base::json::Value ToJSON(const Mapping& m) {
  base::json::Value v = base::json::Value::Object();
  v.Add("target", m.Target).Add("local", m.Local).Add("status", m.Status);
  return v;
}

Error RunManaged(const base::ContextPtr& ctx, payload::MessageChannel& channel,
                 const std::string& feature, bool provider, std::vector<std::string> targets,
                 ApproveFunc approve, ActiveFunc active, UpdateFunc update, SetupFunc setup,
                 Control* control, const std::vector<Monitor*>& monitors,
                 const RunOptions& options) {
  Monitor* monitor = monitors.empty() ? nullptr : monitors.front();
  auto [sctx, scancel] = base::WithCancel(ctx);
  struct CancelOnExit {
    base::CancelFunc fn;
    ~CancelOnExit() { fn(); }
  } cancelOnExit{scancel};
  streammux::Clock& clock = options.clock != nullptr ? *options.clock : streammux::RealClock();

  if (feature != "ssh" && feature != "tunnel") return ErrProtocolInvalid;
  const std::string mine =
      std::string(RoleHelloPrefix) + feature + "/" + (provider ? "provide" : "join");
  const std::string theirs =
      std::string(RoleHelloPrefix) + feature + "/" + (provider ? "join" : "provide");
  KESTRY_RETURN_IF_ERROR(sendText(*sctx, channel, mine));
  {
    KESTRY_ASSIGN_OR_RETURN(base::SecretBytes hello, receive(*sctx, channel));
    if (base::AsText(hello.view()) != theirs) return ErrProtocolInvalid;
  }

  std::vector<Mapping> mappings;
  std::shared_ptr<networkbinding::Set> set;
  std::vector<std::shared_ptr<networkbinding::Listener>> listeners;
  struct CloseSetOnExit {
    std::shared_ptr<networkbinding::Set>* set;
    ~CloseSetOnExit() {
      if (*set) (*set)->Close();
    }
  } closeSetOnExit{&set};

  if (provider) {
    KESTRY_RETURN_IF_ERROR(Validate(targets));
    for (const std::string& t : targets) mappings.push_back({t, "", std::string(StatusReady)});
    if (approve) KESTRY_RETURN_IF_ERROR(approve(mappings));
    base::json::Value list = base::json::Value::Array();
    for (const std::string& t : targets) list.Push(base::json::Value(t));
    KESTRY_RETURN_IF_ERROR(sendText(*sctx, channel, base::json::Write(list)));
    KESTRY_ASSIGN_OR_RETURN(base::SecretBytes answer, receive(*sctx, channel));
    if (base::AsText(answer.view()) != ApprovedMessage) return ErrProtocolInvalid;
  } else {
    KESTRY_ASSIGN_OR_RETURN(base::SecretBytes list, receive(*sctx, channel));
    if (list.size() > kMaxTargetListBytes) return ErrProtocolInvalid;
    base::json::ReadLimits limits;
    limits.max_bytes = kMaxTargetListBytes;
    auto parsed = base::json::ReadStrict(base::AsText(list.view()), limits);
    if (!parsed.ok() || parsed->kind() != base::json::Value::Kind::kArray) {
      return ErrProtocolInvalid;
    }
    targets.clear();
    for (const base::json::Value& item : parsed->Items()) {
      if (item.kind() != base::json::Value::Kind::kString) return ErrProtocolInvalid;
      targets.push_back(item.AsString());
    }
    KESTRY_RETURN_IF_ERROR(Validate(targets));
    auto [made, err] = networkbinding::Set::New(int(targets.size()));
    set = made;
    if (err) return err;
    auto build = [targets](const networkbinding::Set& s) {
      std::vector<Mapping> out;
      auto slots = s.Listeners();
      for (size_t i = 0; i < targets.size(); ++i) {
        out.push_back(
            {targets[i], i < slots.size() ? slots[i]->Addr() : "", std::string(StatusReady)});
      }
      return out;
    };
    mappings = build(*set);
    if (setup) {
      std::shared_ptr<networkbinding::Set> kept = set;
      ConfigureFunc configure =
          [kept, build](const std::vector<uint16_t>& ports) -> Result<std::vector<Mapping>> {
        auto replaced = kept->Replace(ports);
        if (!replaced.ok()) return replaced.error();
        return build(*kept);
      };
      KESTRY_RETURN_IF_ERROR(setup(mappings, configure));
    } else if (approve) {
      KESTRY_RETURN_IF_ERROR(approve(mappings));
    }
    mappings = build(*set);
    listeners = set->Listeners();
    KESTRY_RETURN_IF_ERROR(sendText(*sctx, channel, ApprovedMessage));
  }

  Run run(ctx, sctx, scancel, clock, options.keepalive, targets, monitor, control,
          std::move(update));
  return run.Serve(channel, provider, std::move(listeners), mappings, active);
}

}  // namespace kestry::networksession
