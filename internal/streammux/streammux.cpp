/*
 * Runs many flow-controlled streams over one ordered byte stream. SessionCore's reader thread
 * decodes frames and passes them to the Stream they name, its writer thread drains the shared send
 * queue, and an optional keepalive thread pings the peer. A Stream keeps its state, windows and
 * received chunks under its own lock and sends by queueing frames on the core. Fatal errors lead
 * to Shutdown, which wakes waiting callers and closes the byte stream without joining threads;
 * CloseAndWait then joins them and empties the stream table, which breaks the reference cycle
 * between core and streams.
 */
#include "internal/streammux/streammux.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <limits>
#include <map>
#include <set>
#include <thread>
#include <vector>

#include "internal/base/context.h"

namespace kestry::streammux {
namespace {

using base::Bytes;
using base::Error;
using base::Result;

// Frames that may wait for the writer at once; senders beyond it wait for
// room. Frames the reader and timers send without waiting (ping answers,
// resets) may exceed it by kControlOverflow before the peer is judged stuck.
constexpr size_t kSendQueueSize = 64;
constexpr size_t kControlOverflow = 1024;
// Queued frames are written together up to this many bytes, so that small
// control frames do not each become a message of their own.
constexpr size_t kCoalesceBytes = 64 * 1024;
constexpr size_t kAloneBytes = 32 * 1024;
constexpr size_t kReadBufferSize = 4096;
// Open refuses once next_id_ reaches this value, so adding 2 cannot wrap: the last id is
// 0xFFFFFFFD for a client and 0xFFFFFFFC for a server.
constexpr uint32_t kLastStreamID = 0xFFFFFFFE;

Buffer controlFrame(uint8_t type, uint16_t flags, uint32_t id, uint32_t length) {
  Buffer b(HeaderSize);
  EncodeHeader(Header{ProtocolVersion, type, flags, id, length}, b.data());
  return b;
}

bool isProtocolError(const Error& err) {
  return base::Is(err, ErrDuplicateStream) || base::Is(err, ErrRecvWindowExceeded) ||
         base::Is(err, ErrUnexpectedFlag);
}

// One queued frame, shared by its sender and the writer so that a sender whose wait times out can
// leave while the writer still holds it. The flags and err are guarded by send_mu_ once the frame
// is shared.
struct OutFrame {
  Buffer data;
  bool waited = false;  // a sender waits for the write
  bool done = false;
  bool timed_out = false;
  Error err;
};

}  // namespace

// Buffered reads of the byte stream: headers through a small buffer,
// payloads straight into their own chunk when they are large.
class FrameReader {
 public:
  explicit FrameReader(ByteStream& s) : s_(s) {}

  // Takes buffered bytes first, then reads large remainders straight into `p` and small ones by
  // refilling the buffer. For n = 10000 with 100 bytes buffered, 100 are copied and the rest goes
  // directly to `p` until fewer than 4096 are missing. A refill may pull in later frames, so
  // nobody else may read the byte stream.
  Error ReadFull(uint8_t* p, size_t n) {
    while (n > 0) {
      if (r_ < w_) {
        size_t k = std::min(n, w_ - r_);
        std::memcpy(p, buf_ + r_, k);
        r_ += k;
        p += k;
        n -= k;
        continue;
      }
      if (n >= kReadBufferSize) {
        IoResult res = s_.Read(base::MutableByteView(p, n));
        p += res.n;
        n -= res.n;
        if (res.err && n > 0) return res.err;
        continue;
      }
      r_ = w_ = 0;
      IoResult res = s_.Read(base::MutableByteView(buf_, kReadBufferSize));
      w_ = res.n;
      if (res.err && res.n == 0) return res.err;
    }
    return {};
  }

  Error Discard(size_t n) {
    uint8_t scratch[kReadBufferSize];
    while (n > 0) {
      size_t k = std::min(n, sizeof scratch);
      KESTRY_RETURN_IF_ERROR(ReadFull(scratch, k));
      n -= k;
    }
    return {};
  }

 private:
  ByteStream& s_;
  uint8_t buf_[kReadBufferSize];
  size_t r_ = 0;
  size_t w_ = 0;
};

// Streams hold the core and streams_ holds the streams, so each pair keeps itself alive until the
// stream leaves the table. mu_, send_mu_, shutdown_mu_, hook_mu_ and ping_mu_ are not nested in
// one another, and hooks run with none of them held.
class SessionCore : public std::enable_shared_from_this<SessionCore> {
 public:
  SessionCore(std::unique_ptr<ByteStream> conn, Config cfg, bool client)
      : cfg_(cfg),
        clock_(cfg.clock != nullptr ? *cfg.clock : RealClock()),
        real_clock_(&clock_ == &RealClock()),
        conn_(std::move(conn)),
        next_id_(client ? 1 : 2),
        accept_q_(size_t(std::max(cfg.accept_backlog, 1))) {}

  // Must run after construction, because the reader calls shared_from_this(), which needs an
  // owning shared_ptr. The threads hold a plain `this`, so CloseAndWait must join them before the
  // core goes.
  void Start() {
    reader_ = std::thread([this] { readLoop(); });
    writer_ = std::thread([this] { writeLoop(); });
    if (cfg_.enable_keepalive) keepalive_ = std::thread([this] { keepaliveLoop(); });
  }

  Result<std::shared_ptr<Stream>> Open(bool wait);
  Result<std::shared_ptr<Stream>> Accept();
  void SetOpenHook(std::function<void()> hook) {
    auto next = hook ? std::make_shared<const std::function<void()>>(std::move(hook)) : nullptr;
    std::shared_ptr<const std::function<void()>> old;
    base::MutexLock lock(hook_mu_);
    old = std::move(open_hook_);
    open_hook_ = std::move(next);
  }
  void notifyOpen() {
    std::shared_ptr<const std::function<void()>> hook;
    {
      base::MutexLock lock(hook_mu_);
      hook = open_hook_;
    }
    if (hook) (*hook)();
  }
  size_t NumStreams() const {
    base::MutexLock lock(mu_);
    return streams_.size();
  }
  void Shutdown(const Error& err);
  void CloseAndWait();
  Error ShutdownError() const {
    base::MutexLock lock(shutdown_mu_);
    return shutdown_err_;
  }

  // Queues a frame, waiting for room at most the connection write time-out.
  // With `until_written` it also waits (within the same budget) until the
  // frame has been written. Frames carry their own bytes, so a sender need
  // not wait for the write; a failed write shuts the session down, which
  // every later call reports.
  Error sendAndWait(Buffer data, bool until_written = false);
  // Queues a frame without waiting for room or for the write.
  void sendNoWait(Buffer data);
  // For TryWrite: true while the send queue has room; when it has none the
  // stream's writable hook runs once it has. ErrSessionShutdown after
  // shutdown.
  Result<bool> roomFor(const std::shared_ptr<Stream>& s);
  // Queues a data frame whose room roomFor has seen.
  Error pushNoWait(Buffer data);
  void establishStream(uint32_t id);
  void closeStream(uint32_t id);
  bool isInflight(uint32_t id) const {
    base::MutexLock lock(mu_);
    return inflight_.count(id) > 0;
  }

  const Config cfg_;
  Clock& clock_;
  // On the real clock sendAndWait uses timed waits; on another clock it arms a timer, because a
  // condition variable's timed wait follows real time and not the manual clock.
  const bool real_clock_;
  std::atomic<bool> is_shutdown_{false};
  base::Event done_;

 private:
  void readLoop();
  void writeLoop();
  void keepaliveLoop();
  Error handleStreamMessage(const Header& h, FrameReader& r);
  Error incomingStream(uint32_t id);
  Error handlePing(const Header& h);
  Error handleGoAway(const Header& h);

  std::unique_ptr<ByteStream> conn_;

  mutable base::Mutex mu_;  // the stream table and go-away flags
  std::condition_variable open_cv_;
  std::map<uint32_t, std::shared_ptr<Stream>> streams_ GUARDED_BY(mu_);
  std::set<uint32_t> inflight_ GUARDED_BY(mu_);
  uint32_t next_id_ GUARDED_BY(mu_);
  bool local_goaway_ GUARDED_BY(mu_) = false;
  bool remote_goaway_ GUARDED_BY(mu_) = false;

  base::Queue<std::shared_ptr<Stream>> accept_q_;

  mutable base::Mutex shutdown_mu_;
  bool shutdown_ GUARDED_BY(shutdown_mu_) = false;
  Error shutdown_err_ GUARDED_BY(shutdown_mu_);

  base::Mutex send_mu_;
  std::condition_variable send_cv_;    // senders: completion, shutdown, time-outs
  std::condition_variable room_cv_;    // senders waiting for room in the queue
  std::condition_variable writer_cv_;  // the writer: work
  std::deque<std::shared_ptr<OutFrame>> send_q_ GUARDED_BY(send_mu_);
  bool send_closed_ GUARDED_BY(send_mu_) = false;
  bool writer_idle_ GUARDED_BY(send_mu_) = false;  // the writer sleeps on writer_cv_
  int room_waiters_ GUARDED_BY(send_mu_) = 0;
  // TryWrite found the queue full
  std::vector<std::weak_ptr<Stream>> room_hooks_ GUARDED_BY(send_mu_);

  base::Mutex hook_mu_;
  std::shared_ptr<const std::function<void()>> open_hook_ GUARDED_BY(hook_mu_);

  base::Mutex ping_mu_;
  std::map<uint32_t, std::shared_ptr<base::Event>> pings_ GUARDED_BY(ping_mu_);
  uint32_t next_ping_ GUARDED_BY(ping_mu_) = 0;

  base::Mutex close_mu_;
  bool closed_ GUARDED_BY(close_mu_) = false;
  std::thread reader_;
  std::thread writer_;
  std::thread keepalive_;
};

// ---- SessionCore ----

Error SessionCore::sendAndWait(Buffer data, bool until_written) {
  auto f = std::make_shared<OutFrame>();
  f->data = std::move(data);
  {
    // The common case: room in the queue and nobody waits for the write.
    base::MutexLock lock(send_mu_);
    if (send_closed_) return ErrSessionShutdown;
    if (!until_written && send_q_.size() < kSendQueueSize) {
      send_q_.push_back(std::move(f));
      if (writer_idle_) writer_cv_.notify_one();
      return {};
    }
  }
  // One deadline covers both waits below, for room and for the write.
  const base::TimePoint deadline = clock_.Now() + cfg_.connection_write_timeout;
  uint64_t timer = 0;
  if (!real_clock_) {
    std::weak_ptr<OutFrame> weak = f;
    timer = clock_.Schedule(deadline, [this, weak] {
      if (auto frame = weak.lock()) {
        base::MutexLock lock(send_mu_);
        frame->timed_out = true;
      }
      send_cv_.notify_all();
      room_cv_.notify_all();
    });
  }
  Error result;
  {
    base::MutexLock lock(send_mu_);
    auto wait = [&](std::condition_variable& cv, auto ready) REQUIRES(send_mu_) {
      while (!ready() && !send_closed_ && !f->timed_out) {
        if (real_clock_) {
          if (lock.WaitUntil(cv, deadline) == std::cv_status::timeout && !ready()) {
            f->timed_out = true;
          }
        } else {
          lock.Wait(cv);
        }
      }
    };
    ++room_waiters_;
    wait(room_cv_, [&]() REQUIRES(send_mu_) { return send_q_.size() < kSendQueueSize; });
    --room_waiters_;
    if (send_closed_) {
      result = ErrSessionShutdown;
    } else if (f->timed_out) {
      result = ErrConnectionWriteTimeout;
    } else {
      f->waited = until_written;
      send_q_.push_back(f);
      writer_cv_.notify_one();
      if (until_written) {
        wait(send_cv_, [&]() REQUIRES(send_mu_) { return f->done; });
        if (f->done) {
          result = f->err;
        } else if (send_closed_) {
          result = ErrSessionShutdown;
        } else {
          result = ErrConnectionWriteTimeout;
        }
      }
    }
  }
  // Waits out a timer callback that is still running, since it uses `this`. It must come after
  // send_mu_ is released, because the callback takes that lock.
  clock_.Cancel(timer);
  return result;
}

void SessionCore::sendNoWait(Buffer data) {
  bool overflow = false;
  {
    base::MutexLock lock(send_mu_);
    if (send_closed_) return;
    // The limit is 64 + 1024 = 1088 frames. Shutdown takes send_mu_ itself, so the overflow is
    // only noted here and acted on after the unlock.
    if (send_q_.size() >= kSendQueueSize + kControlOverflow) {
      overflow = true;
    } else {
      auto f = std::make_shared<OutFrame>();
      f->data = std::move(data);
      send_q_.push_back(std::move(f));
      if (writer_idle_) writer_cv_.notify_one();
    }
  }
  if (overflow) Shutdown(ErrConnectionWriteTimeout);
}

Result<bool> SessionCore::roomFor(const std::shared_ptr<Stream>& s) {
  base::MutexLock lock(send_mu_);
  if (send_closed_) return ErrSessionShutdown;
  if (send_q_.size() < kSendQueueSize) return true;
  // Recorded under the same lock as the size check, and the writer collects the list in the same
  // locked section that empties the queue, so a stream cannot slip in between and miss its call.
  room_hooks_.push_back(s);
  return false;
}

Error SessionCore::pushNoWait(Buffer data) {
  base::MutexLock lock(send_mu_);
  if (send_closed_) return ErrSessionShutdown;
  auto f = std::make_shared<OutFrame>();
  f->data = std::move(data);
  send_q_.push_back(std::move(f));
  if (writer_idle_) writer_cv_.notify_one();
  return {};
}

// Each round takes the whole queue under the lock, then writes without it, so senders can queue
// more during a slow write. Wire order equals queue order, which streams rely on: a SYN must go
// out before the data that follows it.
void SessionCore::writeLoop() {
  Bytes scratch;
  std::vector<std::shared_ptr<OutFrame>> batch;
  std::vector<std::weak_ptr<Stream>> hooks;
  for (;;) {
    batch.clear();
    size_t wake = 0;
    {
      base::MutexLock lock(send_mu_);
      while (send_q_.empty() && !send_closed_) {
        writer_idle_ = true;
        lock.Wait(writer_cv_);
        writer_idle_ = false;
      }
      // Frames still queued at shutdown are dropped; senders waiting on them see send_closed_.
      if (send_closed_) return;
      // Take everything queued at once: one hand-over, one wake-up of the
      // senders waiting for room, however many frames there are.
      while (!send_q_.empty()) {
        batch.push_back(std::move(send_q_.front()));
        send_q_.pop_front();
      }
      wake = std::min<size_t>(batch.size(), size_t(room_waiters_));
      hooks.swap(room_hooks_);
    }
    // One waiting sender per freed place.
    for (size_t i = 0; i < wake; ++i) room_cv_.notify_one();
    // The hooks run on the writer thread with send_mu_ free, so they may call TryWrite, but one
    // that blocks would hold up all writing.
    for (const auto& weak : hooks) {
      if (auto s = weak.lock()) s->notify(false, true);
    }
    hooks.clear();
    // Small frames go out together; a large one alone (copying it into a
    // batch would cost more than the write it saves).
    Error err;
    scratch.clear();
    for (const auto& f : batch) {
      // Frames of 20000, 30000 and 20000 bytes: the first two collect to 50000, the third would
      // make 70000, over 65536, so the 50000 are written first and the third starts a new batch.
      if (f->data.size() < kAloneBytes && scratch.size() + f->data.size() <= kCoalesceBytes) {
        scratch.insert(scratch.end(), f->data.data(), f->data.data() + f->data.size());
        continue;
      }
      if (!scratch.empty()) {
        err = conn_->Write(scratch).err;
        scratch.clear();
        if (err) break;
      }
      if (f->data.size() < kAloneBytes) {
        scratch.insert(scratch.end(), f->data.data(), f->data.data() + f->data.size());
        continue;
      }
      err = conn_->Write(f->data.view()).err;
      if (err) break;
    }
    if (!err && !scratch.empty()) err = conn_->Write(scratch).err;
    bool anyWaiter = false;
    {
      base::MutexLock lock(send_mu_);
      // The batch shares one result: after a failure even frames written before it report the
      // error, and the session ends.
      for (const auto& f : batch) {
        f->done = true;
        f->err = err;
        anyWaiter |= f->waited;
      }
    }
    if (anyWaiter) send_cv_.notify_all();
    if (err) {
      Shutdown(err);
      return;
    }
  }
}

// Handlers return an error only when the whole session must end. Shutdown's Close of the byte
// stream is what gets this thread out of a blocked read.
void SessionCore::readLoop() {
  FrameReader r(*conn_);
  uint8_t raw[HeaderSize];
  for (;;) {
    Error err = r.ReadFull(raw, HeaderSize);
    if (err) {
      Shutdown(err);
      return;
    }
    Header h = DecodeHeader(raw);
    if (h.version != ProtocolVersion) {
      Shutdown(ErrInvalidVersion);
      return;
    }
    switch (h.type) {
      case TypeData:
      case TypeWindowUpdate:
        err = handleStreamMessage(h, r);
        break;
      case TypePing:
        err = handlePing(h);
        break;
      case TypeGoAway:
        err = handleGoAway(h);
        break;
      default:
        err = ErrInvalidMsgType;
    }
    if (err) {
      if (isProtocolError(err)) {
        {
          base::MutexLock lock(mu_);
          local_goaway_ = true;
        }
        // It waits until the frame is written, because the Shutdown that follows drops whatever is
        // still queued.
        sendAndWait(controlFrame(TypeGoAway, 0, 0, GoAwayProtocolError), true).IgnoreError();
      }
      Shutdown(err);
      return;
    }
  }
}

Error SessionCore::handleStreamMessage(const Header& h, FrameReader& r) {
  // A SYN may ride on a data or window frame, so the stream is created first and the same frame is
  // then handled as usual. For a refused stream the lookup below finds nothing and the payload is
  // skipped.
  if (h.flags & FlagSYN) KESTRY_RETURN_IF_ERROR(incomingStream(h.stream_id));
  std::shared_ptr<Stream> s;
  {
    base::MutexLock lock(mu_);
    auto it = streams_.find(h.stream_id);
    if (it != streams_.end()) s = it->second;
  }
  if (!s) {
    // The payload must still be consumed, or the next header would be read from the middle of it.
    // A window update has no payload, so its length must not be skipped as bytes.
    if (h.type == TypeData && h.length > 0) return r.Discard(h.length);
    return {};
  }
  if (h.type == TypeWindowUpdate) return s->incrSendWindow(h);
  return s->readData(h, r);
}

Error SessionCore::incomingStream(uint32_t id) {
  {
    base::MutexLock lock(mu_);
    if (local_goaway_) {
      lock.Unlock();
      sendNoWait(controlFrame(TypeWindowUpdate, FlagRST, id, 0));
      return {};
    }
  }
  auto s = std::make_shared<Stream>(shared_from_this(), id, Stream::State::kSYNReceived);
  {
    base::MutexLock lock(mu_);
    if (streams_.count(id) > 0) return ErrDuplicateStream;
    // Into the table before the accept queue: once queued, the stream can be accepted and closed
    // on another thread, and closeStream must find it.
    streams_.emplace(id, s);
  }
  if (accept_q_.TryPush(s)) {
    {
      base::MutexLock lock(mu_);
      streams_.erase(id);
    }
    sendNoWait(controlFrame(TypeWindowUpdate, FlagRST, id, 0));
  }
  return {};
}

// The length field carries the ping id: a SYN ping is echoed with the same id, and an ACK wakes
// the keepalive waiting for it. Late answers find no entry and are ignored.
Error SessionCore::handlePing(const Header& h) {
  if (h.flags & FlagSYN) {
    sendNoWait(controlFrame(TypePing, FlagACK, 0, h.length));
    return {};
  }
  if (h.flags & FlagACK) {
    base::MutexLock lock(ping_mu_);
    auto it = pings_.find(h.length);
    if (it != pings_.end()) {
      it->second->Set();
      pings_.erase(it);
    }
  }
  return {};
}

Error SessionCore::handleGoAway(const Header& h) {
  switch (h.length) {
    case GoAwayNormal: {
      base::MutexLock lock(mu_);
      remote_goaway_ = true;
      return {};
    }
    case GoAwayProtocolError:
      return ErrGoAwayProtocolError;
    case GoAwayInternalError:
      return ErrGoAwayInternalError;
    default:
      return ErrUnexpectedGoAway;
  }
}

void SessionCore::keepaliveLoop() {
  for (;;) {
    base::Event tick;
    uint64_t t = clock_.Schedule(clock_.Now() + cfg_.keepalive_interval, [&tick] { tick.Set(); });
    base::WaitAny({&tick, &done_});
    // The callback refers to `tick` on this stack frame; Cancel returns only when it can no longer
    // run, so `tick` may then go out of scope.
    clock_.Cancel(t);
    if (done_.IsSet()) return;

    auto answered = std::make_shared<base::Event>();
    uint32_t id;
    {
      base::MutexLock lock(ping_mu_);
      id = next_ping_++;
      // Registered before the ping is queued, or a fast answer would find no entry.
      pings_[id] = answered;
    }
    base::Event timeout;
    uint64_t t2 = clock_.Schedule(clock_.Now() + cfg_.connection_write_timeout,
                                  [&timeout] { timeout.Set(); });
    sendNoWait(controlFrame(TypePing, FlagSYN, 0, id));
    base::WaitAny({answered.get(), &timeout, &done_});
    clock_.Cancel(t2);
    {
      base::MutexLock lock(ping_mu_);
      pings_.erase(id);
    }
    // The answer is checked first, so one that arrives together with the time-out counts.
    if (answered->IsSet()) continue;
    if (done_.IsSet()) return;
    Shutdown(ErrKeepAliveTimeout);
    return;
  }
}

// Returns once the SYN is queued, without waiting for the peer's ACK. Ids step by 2, so a client
// uses 1, 3, 5 and a server 2, 4, 6, and the two sides cannot pick the same one.
Result<std::shared_ptr<Stream>> SessionCore::Open(bool wait) {
  if (is_shutdown_) return ErrSessionShutdown;
  std::shared_ptr<Stream> s;
  uint32_t id;
  {
    base::MutexLock lock(mu_);
    if (remote_goaway_) return ErrRemoteGoAway;
    auto room = [&]() REQUIRES(mu_) {
      // Shutdown counts as room so that waiting callers come out of the loop and report it.
      return inflight_.size() < size_t(std::max(cfg_.accept_backlog, 1)) || is_shutdown_;
    };
    if (!wait && !room()) return ErrWouldBlock;
    while (!room()) lock.Wait(open_cv_);
    if (is_shutdown_) return ErrSessionShutdown;
    if (remote_goaway_) return ErrRemoteGoAway;
    if (next_id_ >= kLastStreamID) return ErrStreamsExhausted;
    id = next_id_;
    next_id_ += 2;
    s = std::make_shared<Stream>(shared_from_this(), id, Stream::State::kInit);
    streams_.emplace(id, s);
    inflight_.insert(id);
  }
  if (cfg_.stream_open_timeout > base::Clock::duration::zero()) {
    std::weak_ptr<Stream> weak = s;
    // The timer is armed before the SYN goes out, so establishStream finds its id when the ACK
    // comes.
    base::MutexLock lock(s->timer_mu_);
    s->open_timer_ = clock_.Schedule(clock_.Now() + cfg_.stream_open_timeout, [weak] {
      auto stream = weak.lock();
      if (!stream) return;
      // No ACK in time: the peer is not serving this session.
      if (stream->core_->isInflight(stream->ID())) stream->core_->Shutdown(ErrSessionShutdown);
    });
  }
  Error err = s->sendWindowUpdate(wait);
  if (!err && !wait && is_shutdown_) err = ErrSessionShutdown;
  if (err) {
    closeStream(id);
    return err;
  }
  return s;
}

Result<std::shared_ptr<Stream>> SessionCore::Accept() {
  if (is_shutdown_) return ShutdownError();
  auto popped = accept_q_.Pop(*base::Background());
  if (!popped.ok() || is_shutdown_) return ShutdownError();
  std::shared_ptr<Stream> s = std::move(popped).value();
  // For a stream still in kSYNReceived this sends the ACK, so the opener's inflight place stays
  // taken until the application accepts.
  KESTRY_RETURN_IF_ERROR(s->sendWindowUpdate());
  return s;
}

void SessionCore::establishStream(uint32_t id) {
  std::shared_ptr<Stream> s;
  bool room;
  {
    base::MutexLock lock(mu_);
    room = inflight_.erase(id) > 0;
    auto it = streams_.find(id);
    if (it != streams_.end()) s = it->second;
  }
  open_cv_.notify_all();
  if (room) notifyOpen();
  if (s) {
    uint64_t timer;
    {
      base::MutexLock lock(s->timer_mu_);
      timer = s->open_timer_;
      s->open_timer_ = 0;
    }
    clock_.Cancel(timer);
  }
}

// Can be called more than once for an id: later calls find nothing to remove. A stream closed
// before its ACK gives back its inflight place here.
void SessionCore::closeStream(uint32_t id) {
  std::shared_ptr<Stream> s;
  bool room;
  {
    base::MutexLock lock(mu_);
    room = inflight_.erase(id) > 0;
    auto it = streams_.find(id);
    if (it != streams_.end()) {
      s = std::move(it->second);
      streams_.erase(it);
    }
  }
  open_cv_.notify_all();
  if (room) notifyOpen();
  if (s) s->cancelTimers();
}

// The first caller's error stays; later calls return at once, perhaps before the first has
// finished. No thread is joined, so the reader, the writer, the keepalive and timer callbacks may
// call it.
void SessionCore::Shutdown(const Error& err) {
  {
    base::MutexLock lock(shutdown_mu_);
    if (shutdown_) return;
    shutdown_ = true;
    shutdown_err_ = err ? err : ErrSessionShutdown;
  }
  // Set after shutdown_err_, so whoever sees the flag can read the error, and before the locks
  // below, so a waiter that has just checked it under mu_ is asleep by the time mu_ is taken and
  // gets the wake-up.
  is_shutdown_ = true;
  std::vector<std::weak_ptr<Stream>> hooks;
  {
    base::MutexLock lock(send_mu_);
    send_closed_ = true;
    hooks.swap(room_hooks_);
  }
  send_cv_.notify_all();
  room_cv_.notify_all();
  writer_cv_.notify_all();
  std::vector<std::shared_ptr<Stream>> all;
  {
    // Open checks is_shutdown_ under this lock, so it either gives up or has its stream in this
    // list.
    base::MutexLock lock(mu_);
    for (const auto& [id, s] : streams_) all.push_back(s);
  }
  open_cv_.notify_all();
  done_.Set();
  accept_q_.Close();
  conn_->Close().IgnoreError();
  for (const auto& s : all) s->forceClose();
  // Streams that left the table but wait for room learn of the end too.
  for (const auto& weak : hooks) {
    if (auto s = weak.lock()) s->notify(true, true);
  }
  notifyOpen();
}

// Must not be called from a hook that runs on the reader, writer or keepalive thread, since a
// thread cannot join itself. A second caller waits on close_mu_ until the first is done.
void SessionCore::CloseAndWait() {
  Shutdown(ErrSessionShutdown);
  base::MutexLock lock(close_mu_);
  if (closed_) return;
  closed_ = true;
  for (std::thread* t : {&reader_, &writer_, &keepalive_}) {
    if (t->joinable()) t->join();
  }
  std::map<uint32_t, std::shared_ptr<Stream>> all;
  {
    base::MutexLock l(mu_);
    all.swap(streams_);
    inflight_.clear();
  }
  // Catches streams the reader added after Shutdown had copied the table.
  for (const auto& [id, s] : all) {
    s->forceClose();
    s->cancelTimers();
  }
  // Streams never accepted hold the core; let them go.
  while (accept_q_.TryPop()) {
  }
  SetOpenHook({});
}

// ---- Stream ----

Stream::Stream(std::shared_ptr<SessionCore> core, uint32_t id, State state)
    : core_(std::move(core)),
      id_(id),
      state_(state),
      read_deadline_(core_->clock_,
                     [this] {
                       { base::MutexLock lock(mu_); }
                       // Taking and dropping mu_ lets a reader that has just found Expired() false
                       // reach its wait, so the notification is not lost.
                       cv_.notify_all();
                     }),
      write_deadline_(core_->clock_, [this] {
        { base::MutexLock lock(mu_); }
        cv_.notify_all();
      }) {}

Stream::~Stream() = default;

Stream::State Stream::state() const {
  base::MutexLock lock(mu_);
  return state_;
}

// Each handshake flag is handed out once, because the call also moves the state on: kInit gives
// SYN, the next call 0. The caller must therefore put the result into a frame that it sends.
uint16_t Stream::sendFlagsLocked() {
  switch (state_) {
    case State::kInit:
      state_ = State::kSYNSent;
      return FlagSYN;
    case State::kSYNReceived:
      state_ = State::kEstablished;
      return FlagACK;
    default:
      return 0;
  }
}

// Tops the receive window up to max_stream_window less what is buffered, once at least half is
// due. With max 262144, recv_window_ 50000 and 100000 bytes buffered, d is 112144, under 131072,
// so nothing goes out; with nothing buffered d is 212144 and is sent. A pending SYN or ACK goes
// out whatever d is.
Error Stream::sendWindowUpdate(bool wait) {
  uint16_t flags;
  uint32_t delta;
  {
    base::MutexLock lock(mu_);
    const int64_t max = core_->cfg_.max_stream_window;
    int64_t d = max - int64_t(buffered_) - int64_t(recv_window_);
    flags = sendFlagsLocked();
    if (d < max / 2 && flags == 0) return {};
    delta = d > 0 ? uint32_t(d) : 0;
    // Raised before the frame is queued, or the peer's data could arrive against the old window
    // and fail readData's check.
    recv_window_ += delta;
  }
  if (!wait) {
    core_->sendNoWait(controlFrame(TypeWindowUpdate, flags, id_, delta));
    return {};
  }
  return core_->sendAndWait(controlFrame(TypeWindowUpdate, flags, id_, delta));
}

// Applies ACK, then FIN, then RST. A FIN ends the peer's half, and the whole stream if this side
// has already finished; a second FIN in kRemoteClose gives ErrUnexpectedFlag, which ends the
// session.
Error Stream::processFlags(uint16_t flags) {
  if ((flags & (FlagACK | FlagFIN | FlagRST)) == 0) return {};
  bool established = false;
  // A terminal state (closed, reset) is published only after the stream has
  // left the table, so that whoever sees it also sees the table without it.
  std::optional<State> terminal;
  Error err;
  {
    base::MutexLock lock(mu_);
    if (flags & FlagACK) {
      if (state_ == State::kSYNSent) state_ = State::kEstablished;
      // Set in any state: a stream closed here before its ACK came is in kLocalClose but still
      // holds an inflight place.
      established = true;
    }
    if (flags & FlagFIN) {
      switch (state_) {
        case State::kSYNSent:
        case State::kSYNReceived:
        case State::kEstablished:
          state_ = State::kRemoteClose;
          break;
        case State::kLocalClose:
          terminal = State::kClosed;
          break;
        default:
          err = ErrUnexpectedFlag;
      }
    }
    if (!err && (flags & FlagRST)) terminal = State::kReset;
  }
  if (established) core_->establishStream(id_);
  if (terminal) {
    core_->closeStream(id_);
    base::MutexLock lock(mu_);
    if (state_ != State::kReset) state_ = *terminal;
  }
  cv_.notify_all();
  if (terminal || (flags & FlagFIN)) notify(true, true);
  return err;
}

Error Stream::readData(const Header& h, FrameReader& r) {
  KESTRY_RETURN_IF_ERROR(processFlags(h.flags));
  if (h.length == 0) return {};
  {
    base::MutexLock lock(mu_);
    // Checked before the chunk is allocated, so a length from the wire cannot reserve more than
    // the window. Only the reader lowers recv_window_, so the check still holds after the payload
    // has been read without the lock.
    if (h.length > recv_window_) return ErrRecvWindowExceeded;
  }
  Buffer chunk(h.length);
  KESTRY_RETURN_IF_ERROR(r.ReadFull(chunk.data(), chunk.size()));
  bool wake;
  {
    base::MutexLock lock(mu_);
    recv_window_ -= h.length;
    buffered_ += h.length;
    recv_buf_.push_back(std::move(chunk));
    wake = waiters_ > 0;
  }
  if (wake) cv_.notify_all();
  notify(true, false);
  return {};
}

Error Stream::incrSendWindow(const Header& h) {
  KESTRY_RETURN_IF_ERROR(processFlags(h.flags));
  bool wake;
  {
    base::MutexLock lock(mu_);
    // Added in 64 bits and capped: 4294967000 + 1000 gives 4294967295 instead of wrapping to 704.
    uint64_t grown = uint64_t(send_window_) + h.length;
    send_window_ = uint32_t(std::min<uint64_t>(grown, std::numeric_limits<uint32_t>::max()));
    wake = waiters_ > 0;
  }
  if (wake) cv_.notify_all();
  if (h.length > 0) notify(false, true);
  return {};
}

// Chunks that fit whole are moved to `whole` for copying after the unlock; part of a chunk is
// copied here. Take a first chunk of 100 with recv_offset_ 60, then chunks of 50 and 200, and room
// for 120: 40 bytes are copied, the 50 are moved, and the 200 stop the loop, so 90 is returned
// although more is buffered.
size_t Stream::takeLocked(base::MutableByteView buf, std::vector<Buffer>* whole) {
  size_t planned = 0;
  while (planned < buf.size() && !recv_buf_.empty()) {
    Buffer& front = recv_buf_.front();
    size_t left = front.size() - recv_offset_;
    if (recv_offset_ == 0 && left <= buf.size() - planned) {
      planned += left;
      whole->push_back(std::move(front));
      recv_buf_.pop_front();
      continue;
    }
    size_t k = std::min(buf.size() - planned, left);
    if (!whole->empty()) break;  // copy the moved chunks first, in order
    std::memcpy(buf.data() + planned, front.data() + recv_offset_, k);
    planned += k;
    recv_offset_ += k;
    if (recv_offset_ == front.size()) {
      recv_buf_.pop_front();
      recv_offset_ = 0;
    }
  }
  buffered_ -= planned;
  return planned;
}

namespace {

// Whole chunks taken by takeLocked end the `n` bytes planned into `buf`.
void copyWhole(base::MutableByteView buf, size_t n, const std::vector<Buffer>& whole) {
  size_t at = n;
  // Bytes that takeLocked copied itself come first. With n = 90 and one whole chunk of 50, copying
  // starts at 40.
  for (auto it = whole.rbegin(); it != whole.rend(); ++it) at -= it->size();
  for (const Buffer& b : whole) {
    std::memcpy(buf.data() + at, b.data(), b.size());
    at += b.size();
  }
}

}  // namespace

IoResult Stream::Read(base::MutableByteView buf) {
  size_t n = 0;
  // Whole chunks are moved out and copied after the lock is released, so
  // the session's reader is not held up by a large copy.
  std::vector<Buffer> whole;
  {
    base::MutexLock lock(mu_);
    for (;;) {
      // The order of these checks matters: a reset hides buffered bytes, while buffered bytes come
      // before ErrEOF and before an expired deadline.
      if (state_ == State::kReset) return {0, ErrConnectionReset};
      if (buffered_ > 0) break;
      if (state_ == State::kRemoteClose || state_ == State::kClosed) return {0, ErrEOF};
      if (read_deadline_.Expired()) return {0, ErrTimeout};
      if (buf.empty()) return {};
      ++waiters_;
      lock.Wait(cv_);
      --waiters_;
    }
    n = takeLocked(buf, &whole);
  }
  copyWhole(buf, n, whole);
  // An error here comes with n bytes already taken from the stream, so callers must use the bytes
  // before acting on it.
  return {n, sendWindowUpdate()};
}

IoResult Stream::TryRead(base::MutableByteView buf) {
  size_t n = 0;
  std::vector<Buffer> whole;
  {
    base::MutexLock lock(mu_);
    if (state_ == State::kReset) return {0, ErrConnectionReset};
    if (buffered_ == 0) {
      if (state_ == State::kRemoteClose || state_ == State::kClosed) return {0, ErrEOF};
      return {0, buf.empty() ? Error() : ErrWouldBlock};
    }
    n = takeLocked(buf, &whole);
  }
  copyWhole(buf, n, whole);
  return {n, sendWindowUpdate(false)};
}

IoResult Stream::writeSome(base::ByteView data) {
  Buffer frame;
  size_t n;
  {
    base::MutexLock lock(mu_);
    for (;;) {
      // Asked before state_, because Shutdown also forces streams to kClosed and the caller would
      // otherwise see ErrStreamClosed instead of the shutdown.
      if (core_->is_shutdown_) return {0, ErrSessionShutdown};
      if (state_ == State::kLocalClose || state_ == State::kClosed) return {0, ErrStreamClosed};
      if (state_ == State::kReset) return {0, ErrConnectionReset};
      if (send_window_ > 0) break;
      if (write_deadline_.Expired()) return {0, ErrTimeout};
      ++waiters_;
      lock.Wait(cv_);
      --waiters_;
    }
    frame = dataFrameLocked(data, &n);
  }
  // mu_ is free here, since this may wait for room while the reader needs mu_ to take in data and
  // window updates.
  Error err = core_->sendAndWait(std::move(frame));
  if (err) return {0, err};
  return {n, {}};
}

// One frame carries at most what the send window allows: with a window of 262144, a 1000000-byte
// Write sends 262144 first and then waits for window updates. The call spends window and handshake
// flag, so the frame must be sent.
Buffer Stream::dataFrameLocked(base::ByteView data, size_t* n) {
  uint16_t flags = sendFlagsLocked();
  *n = std::min<size_t>(send_window_, data.size());
  send_window_ -= uint32_t(*n);
  Buffer frame(HeaderSize + *n);
  EncodeHeader(Header{ProtocolVersion, TypeData, flags, id_, uint32_t(*n)}, frame.data());
  std::memcpy(frame.data() + HeaderSize, data.data(), *n);
  return frame;
}

IoResult Stream::TryWrite(base::ByteView data) {
  auto stateError = [this]() REQUIRES(mu_) -> Error {
    if (core_->is_shutdown_) return ErrSessionShutdown;
    if (state_ == State::kLocalClose || state_ == State::kClosed) return ErrStreamClosed;
    if (state_ == State::kReset) return ErrConnectionReset;
    return {};
  };
  {
    base::MutexLock lock(mu_);
    if (Error err = stateError()) return {0, err};
    if (data.empty()) return {};
    if (send_window_ == 0) return {0, ErrWouldBlock};
  }
  // The window is checked before this, so a stream without one does not register for queue room;
  // its writable hook comes from incrSendWindow instead. mu_ is free during the call, hence the
  // second check below.
  Result<bool> room = core_->roomFor(shared_from_this());
  if (!room.ok()) return {0, room.error()};
  if (!*room) return {0, ErrWouldBlock};
  Buffer frame;
  size_t n;
  {
    base::MutexLock lock(mu_);
    if (Error err = stateError()) return {0, err};
    if (send_window_ == 0) return {0, ErrWouldBlock};
    frame = dataFrameLocked(data, &n);
  }
  if (Error err = core_->pushNoWait(std::move(frame))) return {0, err};
  return {n, {}};
}

// Lets `fill` write straight into the frame behind the space for the header, with mu_ not held.
// With a window of 262144 and max 16384, room is 16384; if `fill` gives 500 bytes the frame
// shrinks to 512 and the window drops by 500.
IoResult Stream::TryWriteFrom(size_t max, const Fill& fill) {
  auto stateError = [this]() REQUIRES(mu_) -> Error {
    if (core_->is_shutdown_) return ErrSessionShutdown;
    if (state_ == State::kLocalClose || state_ == State::kClosed) return ErrStreamClosed;
    if (state_ == State::kReset) return ErrConnectionReset;
    return {};
  };
  size_t room;
  {
    base::MutexLock lock(mu_);
    if (Error err = stateError()) return {0, err};
    if (max == 0) return {};
    if (send_window_ == 0) return {0, ErrWouldBlock};
    room = std::min<size_t>(send_window_, max);
  }
  Result<bool> queued = core_->roomFor(shared_from_this());
  if (!queued.ok()) return {0, queued.error()};
  if (!*queued) return {0, ErrWouldBlock};
  // Only this stream's one writer takes from the send window, so the room
  // seen above is still there once `fill` is done.
  Buffer frame(HeaderSize + room);
  const size_t n = std::min(room, fill(base::MutableByteView(frame.data() + HeaderSize, room)));
  if (n == 0) return {};
  frame.Shrink(HeaderSize + n);
  {
    base::MutexLock lock(mu_);
    if (Error err = stateError()) return {0, err};
    uint16_t flags = sendFlagsLocked();
    send_window_ -= uint32_t(n);
    EncodeHeader(Header{ProtocolVersion, TypeData, flags, id_, uint32_t(n)}, frame.data());
  }
  if (Error err = core_->pushNoWait(std::move(frame))) return {0, err};
  return {n, {}};
}

void Stream::SetHooks(Hook readable, Hook writable) {
  std::shared_ptr<const Hooks> next;
  if (readable || writable) {
    next = std::make_shared<const Hooks>(Hooks{std::move(readable), std::move(writable)});
  }
  std::shared_ptr<const Hooks> old;
  {
    base::MutexLock lock(hooks_mu_);
    old = std::move(hooks_);
    hooks_ = std::move(next);
  }
  // `old` may hold the last reference to what the hooks capture; it goes
  // here, outside the lock.
}

// Hooks run on whichever thread saw the change, such as the reader or the writer, so they must not
// block. A call is a hint to try again: after a close there may be nothing to read.
void Stream::notify(bool readable, bool writable) {
  std::shared_ptr<const Hooks> hooks;
  {
    base::MutexLock lock(hooks_mu_);
    hooks = hooks_;
  }
  if (!hooks) return;
  if (readable && hooks->readable) hooks->readable();
  if (writable && hooks->writable) hooks->writable();
}

IoResult Stream::Write(base::ByteView data) {
  // Held for the whole call, so that concurrent writes do not mix their frames.
  base::MutexLock lock(write_mu_);
  size_t total = 0;
  while (total < data.size()) {
    IoResult r = writeSome(data.subspan(total));
    total += r.n;
    if (r.err) return {total, r.err};
  }
  return {total, {}};
}

Error Stream::Close() { return closeSending(true); }

Error Stream::TryClose() { return closeSending(false); }

// Ends this side only: the peer may go on sending until its own FIN, when the stream leaves the
// table. If that FIN came first, the stream is removed here. A repeated close returns without
// sending.
Error Stream::closeSending(bool wait) {
  uint16_t flags;
  bool remove = false;
  {
    base::MutexLock lock(mu_);
    switch (state_) {
      case State::kSYNSent:
      case State::kSYNReceived:
      case State::kEstablished:
        state_ = State::kLocalClose;
        break;
      case State::kRemoteClose:
        state_ = State::kClosed;
        remove = true;
        break;
      default:
        return {};
    }
    flags = sendFlagsLocked() | FlagFIN;
  }
  cv_.notify_all();
  if (!remove && core_->cfg_.stream_close_timeout > base::Clock::duration::zero()) {
    base::MutexLock lock(timer_mu_);
    // cancelTimers may have run since the state changed, for instance on the peer's FIN; a timer
    // armed after it would have nobody to cancel it.
    if (!timers_cancelled_) {
      std::weak_ptr<Stream> weak = weak_from_this();
      close_timer_ =
          core_->clock_.Schedule(core_->clock_.Now() + core_->cfg_.stream_close_timeout, [weak] {
            if (auto self = weak.lock()) self->closeTimeout();
          });
    }
  }
  Error err;
  if (wait) {
    err = core_->sendAndWait(controlFrame(TypeWindowUpdate, flags, id_, 0));
  } else {
    core_->sendNoWait(controlFrame(TypeWindowUpdate, flags, id_, 0));
    if (core_->is_shutdown_) err = ErrSessionShutdown;
  }
  if (remove) core_->closeStream(id_);
  return err;
}

// Runs as a timer callback, so it queues its frame without waiting. closeStream cancels this very
// timer, which Clock allows from inside its callback, and the RST tells the peer to drop the
// stream too.
void Stream::closeTimeout() {
  forceClose();
  core_->closeStream(id_);
  core_->sendNoWait(controlFrame(TypeWindowUpdate, FlagRST, id_, 0));
}

// Sends nothing and leaves the table alone. Bytes already buffered can still be read before
// ErrEOF.
void Stream::forceClose() {
  {
    base::MutexLock lock(mu_);
    state_ = State::kClosed;
  }
  cv_.notify_all();
  notify(true, true);
}

void Stream::cancelTimers() {
  uint64_t open;
  uint64_t close;
  {
    base::MutexLock lock(timer_mu_);
    timers_cancelled_ = true;
    open = open_timer_;
    close = close_timer_;
    open_timer_ = close_timer_ = 0;
  }
  // Done outside timer_mu_: Cancel may wait for closeTimeout, which takes timer_mu_ through
  // closeStream.
  core_->clock_.Cancel(open);
  core_->clock_.Cancel(close);
}

void Stream::SetReadDeadline(std::optional<base::TimePoint> t) { read_deadline_.Set(t); }
void Stream::SetWriteDeadline(std::optional<base::TimePoint> t) { write_deadline_.Set(t); }

// ---- Session ----

std::unique_ptr<Session> Session::Client(std::unique_ptr<ByteStream> conn, Config config) {
  auto core = std::make_shared<SessionCore>(std::move(conn), config, true);
  core->Start();
  return std::unique_ptr<Session>(new Session(std::move(core)));
}

std::unique_ptr<Session> Session::Server(std::unique_ptr<ByteStream> conn, Config config) {
  auto core = std::make_shared<SessionCore>(std::move(conn), config, false);
  core->Start();
  return std::unique_ptr<Session>(new Session(std::move(core)));
}

Session::~Session() { core_->CloseAndWait(); }

Result<std::shared_ptr<Stream>> Session::Open() { return core_->Open(true); }
Result<std::shared_ptr<Stream>> Session::TryOpen() { return core_->Open(false); }
void Session::SetOpenHook(std::function<void()> hook) { core_->SetOpenHook(std::move(hook)); }
Result<std::shared_ptr<Stream>> Session::Accept() { return core_->Accept(); }
size_t Session::NumStreams() const { return core_->NumStreams(); }
// Starts the end without joining threads, so it can be called where Close cannot, such as from a
// hook.
void Session::Shutdown() { core_->Shutdown(ErrSessionShutdown); }
Error Session::Close() {
  core_->CloseAndWait();
  return {};
}
const base::Event& Session::Done() const { return core_->done_; }
Error Session::ShutdownError() const { return core_->ShutdownError(); }

}  // namespace kestry::streammux
