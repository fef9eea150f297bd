// Terminal control for the full-screen workspace: whether the terminal can
// run it, raw mode and its restore, the control sequences that enter and
// leave the workspace, the key reader and the render writer.
//
// While the workspace holds the terminal, a `Session` owns it: it switched the
// input to raw mode and wrote the enter sequence, and it writes the leave
// sequence and restores the saved mode exactly once, when it is destroyed,
// when the process exits (atexit) or when std::terminate runs.
#ifndef KESTRY_INTERNAL_TERMINALUI_TTY_TTY_H_
#define KESTRY_INTERNAL_TERMINALUI_TTY_TTY_H_

#include <signal.h>
#include <termios.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "internal/base/bytes.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/io_errors.h"
#include "internal/base/sync.h"
#include "internal/base/time.h"

namespace kestry::terminalui::tty {

// "short write": the terminal took no bytes of a frame and reported no error.
inline const base::Error& ErrShortWrite = base::ErrShortWrite;
// "i/o timeout": a frame was not written within the write deadline.
inline const base::Error& ErrWriteTimeout = base::ErrIOTimeout;

// Alternate screen, cursor hidden, mouse modes and SGR encoding off, bracketed
// paste on, home, clear, then the DA1 and cell-size queries (69 bytes).
inline constexpr std::string_view kEnterSequence =
    "\x1b[?1049h\x1b[?25l\x1b[?1000l\x1b[?1002l\x1b[?1003l\x1b[?1006l\x1b[?2004h\x1b[H\x1b[2J"
    "\x1b[c\x1b[16t";
// Attributes reset, paste and mouse off, default cursor shape, cursor shown,
// main screen (63 bytes).
inline constexpr std::string_view kLeaveSequence =
    "\x1b[0m\x1b[?2004l\x1b[?1006l\x1b[?1003l\x1b[?1002l\x1b[?1000l\x1b[0 q\x1b[?25h\x1b[?1049l";
// Every mouse mode off (32 bytes).
inline constexpr std::string_view kMouseReset = "\x1b[?1000l\x1b[?1002l\x1b[?1003l\x1b[?1006l";
// Handing the screen to a remote terminal (102 bytes) and taking it back (47).
inline constexpr std::string_view kPassThroughStart =
    "\x1b[?1000l\x1b[?1002l\x1b[?1003l\x1b[?1006l\x1b[?2004l\x1b[H\x1b[2J"
    "\r\n  Kestry 内置 SSH 终端 · Ctrl+] 结束连接\r\n\r\n";
inline constexpr std::string_view kPassThroughEnd =
    "\x1b[?1000l\x1b[?1002l\x1b[?1003l\x1b[?1006l\x1b[?2004h\x1b[H\x1b[2J";
// CAN then ST: ends whatever string or sequence a cut frame left open, so the
// terminal reads what follows as fresh output.
inline constexpr std::string_view kCancelSequence = "\x18\x1b\\";

// The smallest terminal the workspace runs in.
inline constexpr int kMinColumns = 64;
inline constexpr int kMinRows = 18;

// Mouse reporting: 0 off, 1000 press and release, 1003 any motion.
// The bytes that switch from any mode to `mode`: the reset, then for a mode
// other than 0 CSI ?<mode>h and the SGR encoding CSI ?1006h.
std::string mouseModeBytes(int mode);

struct WindowSize {
  int columns = 0;
  int rows = 0;
};
// The window size of `fd`, when the terminal knows it.
std::optional<WindowSize> windowSize(int fd);

// Whether the workspace can run: both descriptors are terminals, `term` (the
// TERM value, null when unset) is not "dumb" in any letter case, and the
// output's window is at least kMinColumns by kMinRows.
bool capable(int in_fd, int out_fd, const char* term);

// glibc's cfmakeraw with VMIN 1 and VTIME 0.
termios rawMode(const termios& cooked);

// Owns the terminal while the workspace runs. At most one lives at a time.
class Session {
 public:
  // Switches `in_fd` to raw mode and writes the enter sequence to `out_fd`.
  // Null when raw mode cannot be set; then nothing has been written.
  static std::unique_ptr<Session> Enter(int in_fd, int out_fd);
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Writes CAN and ST first when `cut_frame` (a frame was left unfinished),
  // then the leave sequence, and restores the saved mode. Later calls, and
  // the destructor after one, do nothing.
  void Restore(bool cut_frame);

 private:
  Session() = default;
};

// Makes SIGTERM and SIGHUP cancel a context instead of killing the process
// with the terminal raw: their handler only writes a byte to a pipe, and a
// thread of this object turns that byte into `cancel()`. The old dispositions
// come back when it is destroyed.
class SignalWake {
 public:
  explicit SignalWake(base::CancelFunc cancel);
  ~SignalWake();
  SignalWake(const SignalWake&) = delete;
  SignalWake& operator=(const SignalWake&) = delete;

 private:
  base::CancelFunc cancel_;
  int pipe_[2] = {-1, -1};
  int stop_[2] = {-1, -1};
  struct ::sigaction old_term_ {};
  struct ::sigaction old_hup_ {};
  bool installed_ = false;
  std::thread thread_;
};

// Reads a terminal in pieces of up to 256 bytes and queues every byte (1024
// at most), waiting for room. It waits in poll together with a wake-up, so
// Stop never leaves it blocked in read(2). It ends after a read error or the
// end of input (the bytes read before are delivered first); Keys() is then
// closed.
class KeyReader {
 public:
  explicit KeyReader(int fd);
  ~KeyReader();  // Stops and joins.
  KeyReader(const KeyReader&) = delete;
  KeyReader& operator=(const KeyReader&) = delete;

  base::Queue<uint8_t>& Keys() { return keys_; }
  void Stop();

 private:
  void Run();
  int fd_;
  int wake_ = -1;
  base::Queue<uint8_t> keys_{1024};
  std::pair<base::ContextPtr, base::CancelFunc> stop_;
  std::thread thread_;
};

// Where the render writer puts frames.
class FrameOutput {
 public:
  virtual ~FrameOutput() = default;
  // Writes some of `data` (at least one byte unless it fails), giving up with
  // ErrWriteTimeout at `deadline` when the output supports deadlines.
  virtual base::Result<size_t> Write(base::ByteView data, base::TimePoint deadline) = 0;
};

// A terminal output through a second open file description of it, which is
// non-blocking and polled up to the deadline; the descriptor the shell shares
// keeps its flags. Where that cannot be opened, blocking writes on `fd` itself
// without a deadline.
class TtyOutput : public FrameOutput {
 public:
  TtyOutput(int fd, base::SteadyNowFunc now);
  ~TtyOutput() override;
  base::Result<size_t> Write(base::ByteView data, base::TimePoint deadline) override;

 private:
  int fd_;
  int nonblocking_ = -1;
  base::SteadyNowFunc now_;
};

struct RenderResult {
  base::Error err;
  std::chrono::nanoseconds duration{0};
};

// The only path by which frames reach the terminal while the loop runs: one
// task writes one whole frame at a time, each within a 5 s deadline, and
// reports each on Done(). The loop sends a frame only after taking the result
// of the one before, so at most one is in flight.
class RenderWriter {
 public:
  static constexpr std::chrono::seconds kWriteDeadline{5};

  RenderWriter(FrameOutput& output, base::SteadyNowFunc now);
  ~RenderWriter();  // Close().
  RenderWriter(const RenderWriter&) = delete;
  RenderWriter& operator=(const RenderWriter&) = delete;

  // Hands one frame to the writer task; false once closed.
  bool Send(base::Bytes frame);
  base::Queue<RenderResult>& Done() { return done_; }
  // Closes the frame queue and joins the task (a frame being written ends by
  // its deadline at the latest). Idempotent.
  void Close();
  // After Close: whether the last frame was cut after part of it was written.
  bool cut() const { return cut_.load(); }

 private:
  void Run();
  FrameOutput& output_;
  base::SteadyNowFunc now_;
  base::Queue<base::Bytes> frames_{1};
  base::Queue<RenderResult> done_{1};
  std::pair<base::ContextPtr, base::CancelFunc> stop_;
  std::atomic<bool> cut_{false};
  std::thread thread_;
};

}  // namespace kestry::terminalui::tty

#endif  // KESTRY_INTERNAL_TERMINALUI_TTY_TTY_H_
