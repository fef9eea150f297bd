/*
 * Takes over the terminal, moves bytes in and out of it on helper threads, and puts it back. The
 * saved mode lives in one process-wide record, so the session, the exit handler and the terminate
 * handler share a single restore path. Signals and stop requests reach the threads as bytes on
 * descriptors they poll. Keys flow from the reader thread into a queue; frames flow through a
 * queue to the render thread, which answers with one result per frame.
 */
#include "internal/terminalui/tty/tty.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <exception>
#include <mutex>

namespace kestry::terminalui::tty {
namespace {

// What must be put back when the process leaves while the workspace holds
// the terminal; read by the atexit and terminate handlers, which may run on
// any thread.
struct Held {
  int in_fd = -1;
  int out_fd = -1;
  termios saved{};
  std::atomic<bool> active{false};
};
Held g_held;
std::terminate_handler g_previous_terminate = nullptr;

// A short write continues with the remainder. Other errors end the attempt silently, since
// restoring must go on to the terminal mode regardless.
void writeAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
}

void restoreHeld(bool cut_frame) {
  // The exchange lets one caller through, so a destructor followed by the exit handler does not
  // write the leave sequence twice.
  if (!g_held.active.exchange(false)) return;
  if (cut_frame) writeAll(g_held.out_fd, kCancelSequence);
  writeAll(g_held.out_fd, kLeaveSequence);
  while (tcsetattr(g_held.in_fd, TCSANOW, &g_held.saved) != 0 && errno == EINTR) {
  }
}

void restoreAtExit() { restoreHeld(true); }

void restoreOnTerminate() {
  restoreHeld(true);
  if (g_previous_terminate != nullptr) g_previous_terminate();
  std::abort();
}

void installExitHandlers() {
  // Installing twice would save restoreOnTerminate as its own predecessor, and terminating would
  // then recurse.
  static std::once_flag once;
  std::call_once(once, [] {
    std::atexit(restoreAtExit);
    g_previous_terminate = std::set_terminate(restoreOnTerminate);
  });
}

volatile sig_atomic_t g_signal_fd = -1;

void onTerminalSignal(int) {
  // The handler can interrupt code between a system call and its errno test, so errno is put back
  // afterwards.
  const int saved = errno;
  const int fd = g_signal_fd;
  if (fd >= 0) {
    const char byte = 1;
    [[maybe_unused]] ssize_t n = ::write(fd, &byte, 1);
  }
  errno = saved;
}

base::Error errnoError(std::string_view what, int err) {
  return base::Error::New(std::string(what) + ": " + std::strerror(err));
}

}  // namespace

// Mode 1000 gives the 32-byte reset and two 8-byte sequences, 48 bytes in all; mode 0 gives the
// reset alone.
std::string mouseModeBytes(int mode) {
  std::string out(kMouseReset);
  if (mode != 0) out += "\x1b[?" + std::to_string(mode) + "h\x1b[?1006h";
  return out;
}

std::optional<WindowSize> windowSize(int fd) {
  winsize ws{};
  if (ioctl(fd, TIOCGWINSZ, &ws) != 0 || ws.ws_col == 0 || ws.ws_row == 0) return std::nullopt;
  return WindowSize{ws.ws_col, ws.ws_row};
}

bool capable(int in_fd, int out_fd, const char* term) {
  if (in_fd < 0 || out_fd < 0 || !isatty(in_fd) || !isatty(out_fd)) return false;
  if (term != nullptr && strcasecmp(term, "dumb") == 0) return false;
  const auto size = windowSize(out_fd);
  return size && size->columns >= kMinColumns && size->rows >= kMinRows;
}

termios rawMode(const termios& cooked) {
  termios t = cooked;
  cfmakeraw(&t);
  t.c_cc[VMIN] = 1;
  t.c_cc[VTIME] = 0;
  return t;
}

std::unique_ptr<Session> Session::Enter(int in_fd, int out_fd) {
  if (g_held.active.load()) return nullptr;
  termios saved{};
  if (tcgetattr(in_fd, &saved) != 0) return nullptr;
  const termios raw = rawMode(saved);
  if (tcsetattr(in_fd, TCSANOW, &raw) != 0) return nullptr;
  installExitHandlers();
  g_held.in_fd = in_fd;
  g_held.out_fd = out_fd;
  g_held.saved = saved;
  // Set after the other fields, because the exit handlers read them as soon as they see this flag.
  g_held.active.store(true);
  writeAll(out_fd, kEnterSequence);
  return std::unique_ptr<Session>(new Session());
}

Session::~Session() { Restore(false); }

void Session::Restore(bool cut_frame) { restoreHeld(cut_frame); }

// ---- SignalWake ----

SignalWake::SignalWake(base::CancelFunc cancel) : cancel_(std::move(cancel)) {
  // Non-blocking, so a full pipe cannot stall the signal handler and the drain loop ends when the
  // pipe is empty. If either pipe fails, the old signal dispositions stay in place.
  if (pipe2(pipe_, O_CLOEXEC | O_NONBLOCK) != 0) return;
  if (pipe2(stop_, O_CLOEXEC) != 0) {
    close(pipe_[0]), close(pipe_[1]);
    pipe_[0] = pipe_[1] = -1;
    return;
  }
  g_signal_fd = pipe_[1];
  struct sigaction sa {};
  sa.sa_handler = onTerminalSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  sigaction(SIGTERM, &sa, &old_term_);
  sigaction(SIGHUP, &sa, &old_hup_);
  installed_ = true;
  thread_ = std::thread([this] {
    pollfd fds[2] = {{pipe_[0], POLLIN, 0}, {stop_[0], POLLIN, 0}};
    for (;;) {
      if (poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (fds[1].revents != 0) return;
      if (fds[0].revents != 0) {
        char buf[16];
        while (::read(pipe_[0], buf, sizeof buf) > 0) {
        }
        cancel_();
      }
    }
  });
}

SignalWake::~SignalWake() {
  if (!installed_) return;
  sigaction(SIGTERM, &old_term_, nullptr);
  sigaction(SIGHUP, &old_hup_, nullptr);
  g_signal_fd = -1;
  const char byte = 0;
  [[maybe_unused]] ssize_t n = ::write(stop_[1], &byte, 1);
  thread_.join();
  // Closed after the join, because the thread polls these descriptors until it sees the stop byte.
  for (int fd : {pipe_[0], pipe_[1], stop_[0], stop_[1]}) close(fd);
}

// ---- KeyReader ----

KeyReader::KeyReader(int fd) : fd_(fd), stop_(base::WithCancel(base::Background())) {
  wake_ = eventfd(0, EFD_CLOEXEC);
  thread_ = std::thread([this] { Run(); });
}

KeyReader::~KeyReader() {
  Stop();
  if (thread_.joinable()) thread_.join();
  if (wake_ >= 0) close(wake_);
}

void KeyReader::Stop() {
  // The thread can wait in two places: cancelling the context frees a Push waiting for room, and
  // the eventfd write frees the poll. Nothing reads the eventfd, so a stop sent before the poll
  // begins is still seen.
  stop_.second();
  if (wake_ >= 0) {
    const uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(wake_, &one, sizeof one);
  }
}

void KeyReader::Run() {
  uint8_t buf[256];
  for (;;) {
    pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_, POLLIN, 0}};
    const int nfds = wake_ >= 0 ? 2 : 1;
    if (poll(fds, nfds, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (nfds == 2 && fds[1].revents != 0) break;
    if (fds[0].revents == 0) continue;
    const ssize_t n = ::read(fd_, buf, sizeof buf);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) break;
    bool stopped = false;
    for (ssize_t i = 0; i < n && !stopped; ++i) stopped = !keys_.Push(*stop_.first, buf[i]).ok();
    if (stopped) break;
  }
  keys_.Close();
}

// ---- TtyOutput ----

TtyOutput::TtyOutput(int fd, base::SteadyNowFunc now) : fd_(fd), now_(std::move(now)) {
  // Opening the path creates a new open file description. A dup would share its status flags with
  // the original, so O_NONBLOCK would spread to it.
  const std::string path = "/proc/self/fd/" + std::to_string(fd);
  nonblocking_ = ::open(path.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
}

TtyOutput::~TtyOutput() {
  if (nonblocking_ >= 0) close(nonblocking_);
}

base::Result<size_t> TtyOutput::Write(base::ByteView data, base::TimePoint deadline) {
  if (data.empty()) return size_t{0};
  const int fd = nonblocking_ >= 0 ? nonblocking_ : fd_;
  for (;;) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n >= 0) return static_cast<size_t>(n);
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return errnoError("write /dev/stdout", errno);
    const auto left = deadline - now_();
    if (left <= base::Clock::duration::zero()) return ErrWriteTimeout;
    // Rounded up so that 0.4 ms left waits 1 ms instead of spinning on a zero timeout. One wait is
    // capped at 1000 ms, after which the loop tries again and rechecks the deadline.
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
    pollfd p{fd, POLLOUT, 0};
    if (poll(&p, 1, static_cast<int>(std::min<int64_t>(ms, 1000))) < 0 && errno != EINTR) {
      return errnoError("poll /dev/stdout", errno);
    }
  }
}

// ---- RenderWriter ----

RenderWriter::RenderWriter(FrameOutput& output, base::SteadyNowFunc now)
    : output_(output), now_(std::move(now)), stop_(base::WithCancel(base::Background())) {
  thread_ = std::thread([this] { Run(); });
}

RenderWriter::~RenderWriter() { Close(); }

bool RenderWriter::Send(base::Bytes frame) {
  return frames_.Push(*stop_.first, std::move(frame)).ok();
}

void RenderWriter::Close() {
  // Run waits for frames on a context that is not cancelled, so closing the queue is what ends
  // that wait. Cancelling stop_ then frees a result Push that has no taker.
  frames_.Close();
  stop_.second();
  if (thread_.joinable()) thread_.join();
}

void RenderWriter::Run() {
  for (;;) {
    auto frame = frames_.Pop(*base::Background());
    if (!frame.ok()) return;
    const base::TimePoint start = now_();
    // Fixed once per frame, so partial writes do not extend it.
    const base::TimePoint deadline = start + kWriteDeadline;
    base::ByteView rest(*frame);
    base::Error err;
    while (!rest.empty()) {
      auto n = output_.Write(rest, deadline);
      if (!n.ok()) {
        err = n.error();
        break;
      }
      // Without this a write of zero bytes would repeat forever.
      if (*n == 0) {
        err = ErrShortWrite;
        break;
      }
      rest = rest.subspan(std::min(*n, rest.size()));
    }
    // With 40 of 100 bytes written the rest is 60 and the frame counts as cut. With none written
    // the rest is still 100, and with all written it is empty; neither leaves a sequence open.
    cut_.store(!rest.empty() && rest.size() < frame->size());
    RenderResult result{err, std::chrono::duration_cast<std::chrono::nanoseconds>(now_() - start)};
    // A loop that has gone takes no more results.
    done_.Push(*stop_.first, std::move(result)).IgnoreError();
  }
}

}  // namespace kestry::terminalui::tty
