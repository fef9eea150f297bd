// A stream multiplexer: many ordered, flow-controlled, half-closable streams
// over one ordered byte stream, in the published framing of frame.h.
//
// The client numbers its streams 1, 3, 5, ..., the server 2, 4, 6, ...
// Each stream starts with a 256 KiB window each way; a reader grants more
// (up to the configured maximum window) once half of it has been consumed.
// A session pings its peer on an interval and shuts down when an answer is
// missing, and it shuts down on any protocol error of the peer after telling
// it with a go-away frame.
//
//   auto session = Session::Client(std::move(byte_stream), config);
//   auto stream = session->Open();            // sends its SYN
//   stream.value()->Write(bytes);
//   stream.value()->Close();                  // half-close: FIN
//
// Threads: each session runs a reader, a writer and (with keepalive) a
// keepalive thread; all are joined by Close, which the destructor calls.
// Streams are used from any thread, one writer and one reader at a time.
// A stream served by an event loop uses TryRead/TryWrite and its hooks
// instead of the blocking calls, so that many streams need no thread each.
#ifndef KESTRY_INTERNAL_STREAMMUX_STREAMMUX_H_
#define KESTRY_INTERNAL_STREAMMUX_STREAMMUX_H_

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "internal/base/bytes.h"
#include "internal/base/error.h"
#include "internal/base/sync.h"
#include "internal/base/thread_annotations.h"
#include "internal/streammux/byte_stream.h"
#include "internal/streammux/clock.h"
#include "internal/streammux/frame.h"

namespace kestry::streammux {

inline const base::Error ErrSessionShutdown = base::Error::New("session shutdown");
inline const base::Error ErrInvalidVersion = base::Error::New("invalid protocol version");
inline const base::Error ErrInvalidMsgType = base::Error::New("invalid msg type");
inline const base::Error ErrDuplicateStream = base::Error::New("duplicate stream initiated");
inline const base::Error ErrRecvWindowExceeded = base::Error::New("recv window exceeded");
inline const base::Error ErrUnexpectedFlag = base::Error::New("unexpected flag");
inline const base::Error ErrKeepAliveTimeout = base::Error::New("keepalive timeout");
inline const base::Error ErrConnectionWriteTimeout = base::Error::New("connection write timeout");
inline const base::Error ErrRemoteGoAway =
    base::Error::New("remote end is not accepting connections");
inline const base::Error ErrStreamsExhausted = base::Error::New("streams exhausted");
inline const base::Error ErrStreamClosed = base::Error::New("stream closed");
inline const base::Error ErrConnectionReset = base::Error::New("connection reset");
// A read or write deadline passed; a time-out, as IsTimeout tells.
inline const base::Error ErrTimeout = base::Error::New("i/o deadline reached");
// TryRead or TryWrite could not move a byte now; a hook tells when to retry.
inline const base::Error ErrWouldBlock = base::Error::New("operation would block");
inline const base::Error ErrUnexpectedGoAway = base::Error::New("unexpected go away received");
inline const base::Error ErrGoAwayProtocolError =
    base::Error::New("go away received: the remote end detected a protocol error");
inline const base::Error ErrGoAwayInternalError =
    base::Error::New("go away received: the remote end had an internal error");

struct Config {
  // Streams opened but not yet acknowledged, and streams received but not
  // yet accepted, at most.
  int accept_backlog = 32;
  bool enable_keepalive = true;
  base::Clock::duration keepalive_interval = std::chrono::seconds(30);
  // Longest a frame may wait to be queued and written; also the time a ping
  // has to be answered.
  base::Clock::duration connection_write_timeout = std::chrono::seconds(10);
  uint32_t max_stream_window = 1048576;
  // Zero disables the time-out.
  base::Clock::duration stream_open_timeout = std::chrono::seconds(10);
  base::Clock::duration stream_close_timeout = std::chrono::seconds(30);
  // Defaults to RealClock(); must outlive the session.
  Clock* clock = nullptr;
};

class SessionCore;

// One stream of a session; shared by the session and its users.
class Stream final : public ByteStream, public std::enable_shared_from_this<Stream> {
 public:
  enum class State {
    kInit,
    kSYNSent,
    kSYNReceived,
    kEstablished,
    kLocalClose,
    kRemoteClose,
    kClosed,
    kReset
  };

  Stream(std::shared_ptr<SessionCore> core, uint32_t id, State state);
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;
  ~Stream() override;

  uint32_t ID() const { return id_; }
  State state() const;

  // Buffered bytes first; then ErrEOF after the peer's FIN (or a local
  // shutdown), ErrConnectionReset after a reset, ErrTimeout at the read
  // deadline.
  IoResult Read(base::MutableByteView buf) override;
  // Sends all of `data` as window allows. ErrStreamClosed after the local
  // half-close, ErrConnectionReset, ErrTimeout at the write deadline,
  // ErrSessionShutdown, or the session's send error.
  IoResult Write(base::ByteView data) override;
  // Half-closes the sending direction (FIN). Later calls do nothing.
  base::Error Close() override;

  // Read without waiting: buffered bytes, the end or the reset as Read
  // reports them, else ErrWouldBlock. The window update it may owe is
  // queued without waiting.
  IoResult TryRead(base::MutableByteView buf);
  // Sends what the send window allows now, in one frame, without waiting:
  // ErrWouldBlock when the window is empty or the session's send queue is
  // full, else Write's errors.
  IoResult TryWrite(base::ByteView data);
  // TryWrite for a writer that reads its bytes straight into the frame:
  // when the window and the send queue have room, `fill` gets room for up
  // to `max` bytes and returns how many it wrote there, and those go out as
  // one data frame. ErrWouldBlock (without calling `fill`) as TryWrite; a
  // fill of 0 sends nothing. `fill` runs outside the stream's locks.
  using Fill = std::function<size_t(base::MutableByteView room)>;
  IoResult TryWriteFrom(size_t max, const Fill& fill);
  // Close without waiting for room in the send queue: the FIN is queued as
  // the session's own control frames are, which may exceed the queue (a
  // peer that lets it overflow by far is judged stuck).
  base::Error TryClose();
  // `readable` runs once data, the peer's FIN or a reset has arrived or the
  // stream was closed; `writable` once the send window has grown, the send
  // queue has room again after a TryWrite found it full, or the stream
  // ended. They run on the session's threads (or on the thread that shuts
  // the session down), outside every lock of the multiplexer, possibly on
  // two threads at once and possibly once more after being replaced: they
  // must be cheap, must not block, and must not assume the stream is still
  // open. Empty functions clear them.
  using Hook = std::function<void()>;
  void SetHooks(Hook readable, Hook writable);

  // std::nullopt clears a deadline.
  void SetReadDeadline(std::optional<base::TimePoint> t);
  void SetWriteDeadline(std::optional<base::TimePoint> t);
  void SetDeadline(std::optional<base::TimePoint> t) {
    SetReadDeadline(t);
    SetWriteDeadline(t);
  }

 private:
  friend class SessionCore;

  // Flags the next frame must carry (pending SYN or ACK); advances the
  // state. Under mu_.
  uint16_t sendFlagsLocked() REQUIRES(mu_);
  base::Error processFlags(uint16_t flags);
  base::Error readData(const Header& h, class FrameReader& r);
  base::Error incrSendWindow(const Header& h);
  void forceClose();
  void closeTimeout();
  IoResult writeSome(base::ByteView data);
  base::Error closeSending(bool wait);
  Buffer dataFrameLocked(base::ByteView data, size_t* n) REQUIRES(mu_);
  size_t takeLocked(base::MutableByteView buf, std::vector<Buffer>* whole) REQUIRES(mu_);
  void notify(bool readable, bool writable);
  base::Error sendWindowUpdate(bool wait = true);
  void cancelTimers();
  size_t bufferedLocked() const REQUIRES(mu_) { return buffered_; }

  std::shared_ptr<SessionCore> core_;
  const uint32_t id_;
  mutable base::Mutex mu_;
  std::condition_variable cv_;
  State state_ GUARDED_BY(mu_);
  uint32_t recv_window_ GUARDED_BY(mu_) = InitialStreamWindow;
  uint32_t send_window_ GUARDED_BY(mu_) = InitialStreamWindow;
  std::deque<Buffer> recv_buf_ GUARDED_BY(mu_);
  size_t recv_offset_ GUARDED_BY(mu_) = 0;  // read position in recv_buf_.front()
  size_t buffered_ GUARDED_BY(mu_) = 0;
  int waiters_ GUARDED_BY(mu_) = 0;  // threads waiting on cv_ for data or window
  base::Mutex write_mu_;             // one writer at a time
  Deadline read_deadline_;
  Deadline write_deadline_;
  base::Mutex timer_mu_;
  uint64_t open_timer_ GUARDED_BY(timer_mu_) = 0;
  uint64_t close_timer_ GUARDED_BY(timer_mu_) = 0;
  bool timers_cancelled_ GUARDED_BY(timer_mu_) = false;
  struct Hooks {
    Hook readable;
    Hook writable;
  };
  base::Mutex hooks_mu_;
  std::shared_ptr<const Hooks> hooks_ GUARDED_BY(hooks_mu_);
};

// The owner's handle on a session. Destroying it closes the session.
class Session {
 public:
  static std::unique_ptr<Session> Client(std::unique_ptr<ByteStream> conn, Config config = {});
  static std::unique_ptr<Session> Server(std::unique_ptr<ByteStream> conn, Config config = {});
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;
  ~Session();

  // Opens a stream and sends its SYN. Waits while `accept_backlog` opened
  // streams are unacknowledged. ErrSessionShutdown, ErrRemoteGoAway,
  // ErrStreamsExhausted, or the send error.
  base::Result<std::shared_ptr<Stream>> Open();
  // Open without waiting, for an event loop: ErrWouldBlock while
  // `accept_backlog` opened streams are unacknowledged (the open hook tells
  // when to retry); the SYN is queued without waiting for room. Otherwise
  // Open's errors.
  base::Result<std::shared_ptr<Stream>> TryOpen();
  // `hook` runs whenever an unacknowledged stream is acknowledged or leaves,
  // and at shutdown; on the session's threads, outside its locks, possibly
  // once more after being replaced. Cheap and non-blocking, as stream hooks.
  void SetOpenHook(std::function<void()> hook);
  // Waits for a stream the peer opened and acknowledges it. After shutdown:
  // the shutdown error.
  base::Result<std::shared_ptr<Stream>> Accept();
  // Streams in the table: open, half-closed or waiting for their close.
  size_t NumStreams() const;
  // Shuts down without waiting: marks the session shut down, closes the
  // byte stream and every stream. Safe from callbacks and from any thread.
  void Shutdown();
  // Shutdown, then waits for the session's threads. Idempotent; no error.
  base::Error Close();
  // Set once the session has shut down.
  const base::Event& Done() const;
  // ErrSessionShutdown or the error that shut the session down; empty while
  // it runs.
  base::Error ShutdownError() const;

 private:
  explicit Session(std::shared_ptr<SessionCore> core) : core_(std::move(core)) {}
  std::shared_ptr<SessionCore> core_;
};

// True for ErrTimeout and other deadline errors of this unit.
inline bool IsTimeout(const base::Error& err) { return base::Is(err, ErrTimeout); }

}  // namespace kestry::streammux

#endif  // KESTRY_INTERNAL_STREAMMUX_STREAMMUX_H_
