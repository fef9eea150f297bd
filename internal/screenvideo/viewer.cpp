#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <deque>
#include <optional>
#include <tuple>

#include "internal/base/byte_reader.h"
#include "internal/screenvideo/checks.h"
#include "internal/screenvideo/frame_header.h"
#include "internal/screenvideo/internal.h"
#include "internal/screenvideo/session.h"
#include "internal/screenvideo/wire.h"

namespace kestry::screenvideo {

namespace {

int64_t UnixMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

base::Error CheckStats(const Stats& s) {
  if (s.Options.Validate()) return ErrProtocol;
  if (s.RequestedOptions && s.RequestedOptions->Validate()) return ErrProtocol;
  if (!(s.FPS >= 0 && s.FPS <= 1000)) return ErrProtocol;
  if (!(s.Mbps >= 0) || !(s.RTTMS >= 0) || !(s.JitterMS >= 0)) return ErrProtocol;
  if (!(s.Scale > 0 && s.Scale <= 1)) return ErrProtocol;
  return base::Error();
}

}  // namespace

base::Result<Stats> ParseStatsMessage(base::ByteView m) {
  if (m.size() > MaxStatsMessage || !HasTag(m, TagStats)) return ErrProtocol;
  Stats s;
  base::Error err = internal::ReadStatsLenient(base::AsText(m.subspan(4)), &s);
  if (err) return ErrProtocol;
  KESTRY_RETURN_IF_ERROR(CheckStats(s));
  s.GPU.reset();
  s.Delivery.reset();
  s.Terminal = false;
  return s;
}

namespace {

// What the receive task hands the checking side, in the order received: a
// complete frame, a statistics record, or the error that ended receiving.
struct Received {
  std::optional<Frame> frame;
  std::optional<Stats> stats;
  base::Error err;
};

// A provider within its flight limit has at most maxFlight frames
// unacknowledged, so the hand-off holds those and eight statistics records
// besides. A consumer that falls that far behind meets a full hand-off; the
// receiver then waits for room, as the channel's own back-pressure would
// make it.
constexpr size_t handoffCapacity = maxFlight + 8;

// What the receiver may hold in frames at once, from the first chunk of one
// until its acknowledgement goes out: the frame in the consumer's hands and
// the one being assembled, each of the largest size. A frame that does not
// fit waits, unread in the channel, for the consumer to finish one; one
// frame alone always fits.
constexpr size_t handoffBytes = 2 * static_cast<size_t>(MaxBytes);

// The bytes of the frames the receiver holds. A frame that does not fit
// waits for a release, which kicks the receiver again.
class frameBytes {
 public:
  // Holds `n` more bytes if they fit, or if nothing is held.
  bool tryTake(size_t n) {
    base::MutexLock lock(mu_);
    if (held_ != 0 && held_ + n > handoffBytes) return false;
    held_ += n;
    return true;
  }
  void release(size_t n) {
    base::MutexLock lock(mu_);
    held_ -= std::min(held_, n);
  }

 private:
  base::Mutex mu_;
  size_t held_ GUARDED_BY(mu_) = 0;
};

// The receive side of the viewer: takes every message off the channel as it
// arrives and reassembles frames into buffers reserved once, so that a large
// frame (a 1080p raw picture is about a thousand chunks) never waits in the
// transport's queues, which pause the whole connection once full, while an
// earlier frame is checked or in the consumer's hands.
//
// Threads: it has none. Messages are taken and reassembled on the thread
// that fills the channel's queue (its ready hook), and again on the
// consumer's thread when the consumer makes room (a release or a take from
// the hand-off), one pass at a time and in order. A message that cannot go
// on yet (its frame does not fit, or the hand-off is full) stays held, and
// the channel's queue behind it fills and holds the transport. The silence
// that ends the session is timed by the consumer's wait on the hand-off.
class frameReceiver {
 public:
  frameReceiver(Channel& ch, const Timings& t) : ch_(ch), t_(t), handoff_(handoffCapacity) {
    lastMessage_ = lastAck_ = base::Clock::now();
    gate_ = std::make_shared<internal::passGate>([this] { pass(); });
    auto gate = gate_;
    ch_.Incoming().SetReadyHook([gate] { gate->Kick(); });
    handoff_.SetPopHook([gate](const Received&) { gate->Kick(); });
    gate->Kick();
  }
  ~frameReceiver() {
    gate_->Close();
    ch_.Incoming().SetReadyHook(nullptr);
    handoff_.Close();
  }

  base::Queue<Received>& handoff() { return handoff_; }

  // When the silence that ends the session runs out if nothing comes: the
  // wait of the last frame's codec from the later of the last message and
  // the last acknowledgement.
  base::TimePoint deadline() {
    base::MutexLock lock(mu_);
    Duration wait = lastCodec_ < 0                         ? t_.first_frame_wait
                    : (lastCodec_ >= 1 && lastCodec_ <= 3) ? t_.motion_wait
                                                           : t_.still_wait;
    return std::max(lastMessage_, lastAck_) + t_.Scaled(wait);
  }

  // The consumer is about to acknowledge a frame of `size` bytes: from here
  // the provider may have the next frame in flight, and the frame's bytes
  // are the consumer's own.
  void acknowledging(size_t size) {
    unacknowledged_.fetch_sub(1);
    bytes_.release(size);
    gate_->Kick();
  }

  // The consumer is done with a frame's bytes: the buffer takes the next
  // frame, so that a large frame costs no fresh mapping of its size (and its
  // page faults) each time. One is kept.
  void recycle(base::Bytes buffer) {
    buffer.clear();
    base::MutexLock lock(mu_);
    if (buffer.capacity() > spare_.capacity()) spare_ = std::move(buffer);
  }

  // The consumer acknowledged a frame: the provider may send again, so the
  // silence that ends the session is counted from here.
  void acknowledged() {
    base::MutexLock lock(mu_);
    lastAck_ = base::Clock::now();
  }

 private:
  // Hands on what waits, oldest first; false while some must wait for
  // room (a take from the hand-off kicks again). One producer, so room seen
  // stays room.
  bool handOff() {
    while (!waiting_.empty()) {
      if (handoff_.Size() >= handoff_.Capacity()) return false;
      base::Error err = handoff_.TryPush(std::move(waiting_.front()));
      waiting_.pop_front();
      if (err) {  // closed: the consumer has gone
        waiting_.clear();
        ended_ = true;
        return false;
      }
    }
    return true;
  }

  // One pass: takes and reassembles what can go on now.
  void pass() {
    while (!ended_) {
      if (!handOff()) return;
      if (finished_) {
        ended_ = true;
        handoff_.Close();
        return;
      }
      std::optional<base::SecretBytes> m = std::move(held_);
      held_.reset();
      if (!m) {
        m = ch_.Incoming().TryPop();
        if (!m) {
          if (!ch_.Incoming().IsClosed()) return;  // the next message kicks again
          m = ch_.Incoming().TryPop();             // one may have come before the close
          if (!m) {
            finish(ErrPeerClosed);
            continue;
          }
        }
        base::MutexLock lock(mu_);
        lastMessage_ = base::Clock::now();
      }
      if (base::Error err = take(*m)) finish(err);
      if (held_) return;  // its frame does not fit yet: a release kicks again
    }
  }

  // Ends receiving with `err`, handed on after what waits before it.
  void finish(base::Error err) {
    finished_ = true;
    held_.reset();
    waiting_.push_back(Received{std::nullopt, std::nullopt, std::move(err)});
  }

  // Takes one message: what it completes goes to waiting_; a first chunk
  // whose frame does not fit yet stays in held_.
  base::Error take(base::SecretBytes& msg) {
    base::ByteView m = msg.view();
    if (m.size() == 4) {
      if (HasTag(m, TagStop)) return ErrStopped;
      if (HasTag(m, TagFailed)) return ErrPeerFailed;
    }
    if (m.size() == 4 && HasTag(m, TagIdle)) {
      if (assembling_) return ErrProtocol;
      return base::Error();
    }
    if (HasTag(m, TagStats)) {
      if (assembling_) return ErrProtocol;
      auto s = ParseStatsMessage(m);
      if (!s.ok()) return s.error();
      s->SampledAt = UnixMillis();
      waiting_.push_back(Received{std::nullopt, std::move(*s), {}});
      return base::Error();
    }
    if (m.size() < ChunkHeaderBytes + 1 || m.size() > ChunkHeaderBytes + ChunkBytes) {
      return ErrProtocol;
    }
    base::ByteReader r(m);
    FrameHeader fh;
    uint32_t chunk_total = 0, offset = 0;
    if (!ReadFrameHeader(r, &fh) || !r.ReadU32(&chunk_total) || !r.ReadU32(&offset)) {
      return ErrProtocol;
    }
    const base::ByteView chunk = r.rest();
    const int64_t w = fh.Width, h = fh.Height;
    const uint8_t codec = fh.Codec;
    const int64_t chunk_len = static_cast<int64_t>(chunk.size());
    if (fh.Sequence != expected_ || codec > CodecPNG || !FrameHeaderValid(fh) || w > MaxSide ||
        h > MaxSide) {
      return ErrProtocol;
    }
    if (chunk_total == 0 || chunk_total > MaxBytes) return ErrProtocol;
    int64_t received = assembling_ ? static_cast<int64_t>(cur_.Data.size()) : 0;
    if (offset != received || int64_t{offset} + chunk_len > int64_t{chunk_total}) {
      return ErrProtocol;
    }
    if (!assembling_) {
      // The provider may have only so many frames unacknowledged; one more
      // is a provider that ignores its acknowledgements.
      if (unacknowledged_.load() >= maxFlight) return ErrProtocol;
      if (!bytes_.tryTake(chunk_total)) {
        held_ = std::move(msg);  // a release kicks again
        return base::Error();
      }
      cur_ = Frame();
      {
        base::MutexLock lock(mu_);
        if (spare_.capacity() >= chunk_total) cur_.Data = std::move(spare_);
        spare_ = base::Bytes();
      }
      cur_.Data.reserve(chunk_total);
      cur_.Width = w;
      cur_.Height = h;
      cur_.Codec = codec;
      cur_.Key = fh.Key();
      cur_.Sequence = expected_;
      total_ = chunk_total;
      assembling_ = true;
    } else if (chunk_total != total_ || w != cur_.Width || h != cur_.Height ||
               codec != cur_.Codec || fh.Key() != cur_.Key) {
      return ErrProtocol;
    }
    cur_.Data.insert(cur_.Data.end(), chunk.begin(), chunk.end());
    if (cur_.Data.size() < total_) return base::Error();

    assembling_ = false;
    {
      base::MutexLock lock(mu_);
      lastCodec_ = cur_.Codec;
    }
    unacknowledged_.fetch_add(1);
    waiting_.push_back(Received{std::move(cur_), std::nullopt, {}});
    cur_ = Frame();
    // The acknowledgement of this frame is the last one the sequence allows.
    if (expected_ == UINT32_MAX) return ErrProtocol;
    ++expected_;
    return base::Error();
  }

  Channel& ch_;
  Timings t_;
  base::Queue<Received> handoff_;
  std::shared_ptr<internal::passGate> gate_;
  // Frames handed off whose acknowledgement has not begun.
  std::atomic<int> unacknowledged_{0};
  frameBytes bytes_;
  base::Mutex mu_;
  base::TimePoint lastMessage_ GUARDED_BY(mu_);
  base::TimePoint lastAck_ GUARDED_BY(mu_);
  int lastCodec_ GUARDED_BY(mu_) = -1;
  base::Bytes spare_ GUARDED_BY(mu_);  // empty, kept for its capacity
  // The passes' own (one pass at a time).
  uint32_t expected_ = 1;
  Frame cur_;
  uint32_t total_ = 0;
  bool assembling_ = false;
  std::optional<base::SecretBytes> held_;
  std::deque<Received> waiting_;
  bool finished_ = false;
  bool ended_ = false;
};

}  // namespace

// Checks, hands over and acknowledges on the caller's thread, in the order
// the frames came, while the receiver keeps the channel drained.
base::Error viewWithStats(const base::ContextPtr& ctx, Channel& ch, const FrameFunc& frame,
                          const StatsFunc& stats, const Timings& t) {
  frameReceiver receiver(ch, t);
  PreviousFrame prev;
  for (;;) {
    if (ctx->IsDone()) return base::ContextErr(*ctx);
    auto got = receiver.handoff().PopUntil(*ctx, receiver.deadline());
    if (!got.ok()) return got.error();
    if (!got->has_value()) {
      // Silence only if nothing came while this wait ran.
      if (receiver.deadline() <= base::Clock::now()) return base::ErrDeadlineExceeded;
      continue;
    }
    Received& item = **got;
    if (item.stats) {
      if (stats) stats(*item.stats);
      continue;
    }
    if (!item.frame) return item.err;
    Frame& cur = *item.frame;
    KESTRY_RETURN_IF_ERROR(CheckFrame(cur, prev, ch));
    prev.Width = cur.Width;
    prev.Height = cur.Height;
    prev.Codec = cur.Codec;
    const size_t held = cur.Data.size();
    if (frame) frame(cur);
    base::Bytes ack = AckMessage(cur.Sequence);
    receiver.recycle(std::move(cur.Data));
    receiver.acknowledging(held);
    KESTRY_RETURN_IF_ERROR(sendControl(ctx, ch, ack, t));
    receiver.acknowledged();
  }
}

}  // namespace kestry::screenvideo
