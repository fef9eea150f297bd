/*
 * Runs ffmpeg as a child process and exchanges one raw picture for one compressed frame at a time
 * over pipes. NewEncoderWithPath starts the child, a thread that drains its standard error, and a
 * cancel callback that kills it. Encode writes a whole picture and then blocks reading the answer,
 * so killing the child is what frees a stuck call. Encode and Close share the pipe descriptors and
 * closed_ without a lock, so the caller must not overlap them. Kill may come from another thread
 * and takes kill_mu_.
 */
#include "internal/screenvideo/encoder.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "internal/base/io_errors.h"

extern char** environ;

namespace kestry::screenvideo {

namespace {

// Counted once, at start, like the processors the program saw.
const int kProcessors = [] {
  // The standard lets this return 0 when the count is unknown.
  unsigned n = std::thread::hardware_concurrency();
  return n == 0 ? 1 : static_cast<int>(n);
}();

base::Error ErrnoError(const char* what, int e) {
  return base::Error::New(std::string(what) + ": " + std::strerror(e));
}

// A write to a dead child must fail as an error, not kill this process.
void IgnoreSIGPIPE() {
  static std::once_flag once;
  std::call_once(once, [] {
    struct sigaction old {};
    // Only the default action is replaced, so a handler the program installed stays in place.
    if (sigaction(SIGPIPE, nullptr, &old) == 0 && old.sa_handler == SIG_DFL) {
      signal(SIGPIPE, SIG_IGN);
    }
  });
}

// A pipe may take only part of a picture, so the loop goes on from where the last write stopped
// and repeats one that a signal interrupted.
base::Error WriteAll(int fd, const uint8_t* p, size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return ErrnoError("write", errno);
    }
    p += w;
    n -= static_cast<size_t>(w);
  }
  return base::Error();
}

base::Error ReadFull(int fd, uint8_t* p, size_t n) {
  while (n > 0) {
    ssize_t r = ::read(fd, p, n);
    if (r < 0) {
      if (errno == EINTR) continue;
      return ErrnoError("read", errno);
    }
    // Zero means that the child's end is closed, which is how a killed or finished child shows up
    // here.
    if (r == 0) return base::ErrUnexpectedEOF;
    p += r;
    n -= static_cast<size_t>(r);
  }
  return base::Error();
}

}  // namespace

void encoderLog::Write(const char* p, size_t n) {
  base::MutexLock lock(mu);
  // The inner min keeps the subtraction from going below zero. Text past the limit is dropped, but
  // the reader thread goes on draining, so a talkative child does not block on a full pipe.
  size_t room = EncoderLogBytes - std::min(EncoderLogBytes, data.size());
  data.append(p, std::min(room, n));
}

std::string encoderLog::String() const {
  base::MutexLock lock(mu);
  return data;
}

base::Result<std::string> Executable() {
  const char* path = std::getenv("PATH");
  if (!path) return ErrEncoderMissing;
  std::string_view rest(path);
  while (true) {
    size_t colon = rest.find(':');
    std::string_view dir = rest.substr(0, colon);
    if (!dir.empty() && dir[0] == '/') {
      std::string candidate(dir);
      if (candidate.back() != '/') candidate += '/';
      candidate += "ffmpeg";
      struct stat st {};
      // A directory can pass the X_OK check too, so the entry must also be a regular file.
      if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
          ::access(candidate.c_str(), X_OK) == 0) {
        return candidate;
      }
    }
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return ErrEncoderMissing;
}

std::pair<int64_t, std::string> EncoderRate(int64_t w, int64_t h, const Options& o) {
  // 64-bit signed arithmetic: w, h and fps are bounded well below overflow
  // by the checks of the callers, and clamped here for the rest.
  int64_t cw = std::clamp<int64_t>(w, 0, MaxSide), ch = std::clamp<int64_t>(h, 0, MaxSide);
  int64_t fps = std::clamp<int64_t>(o.FPS, 0, 1000);
  int64_t rate;
  std::string quality;
  if (o.Compression == "extreme") {
    // 1920x1080 at 20 FPS gives 41472000 / 35 = 1184914 bits per second. Small pictures get the
    // floor instead.
    rate = std::max<int64_t>(cw * ch * fps / 35, 150000);
    quality = "42";
  } else {
    rate = std::max<int64_t>(cw * ch * fps / 5, 500000);
    quality = "12";
  }
  // A chosen bit rate replaces the computed one, floor included. The cap keeps the product within
  // 64 bits.
  if (o.BitrateMbps > 0) rate = std::min<int64_t>(o.BitrateMbps, 1000000) * 1000000;
  return {rate, quality};
}

// Options before "-i" describe the raw input, those after it the output. Encode waits for one
// frame per picture, so the encoder must not hold pictures back: lag and alternate reference
// frames are off, and packets are flushed at once. With "-g" set to the frame rate, key frames are
// at most about a second apart.
std::vector<std::string> EncoderArguments(int64_t w, int64_t h, const Options& o, int threads) {
  auto [rate, quality] = EncoderRate(w, h, o);
  std::string fps = std::to_string(o.FPS);
  return {"-hide_banner",
          "-loglevel",
          "error",
          "-probesize",
          "32",
          "-analyzeduration",
          "0",
          "-fpsprobesize",
          "0",
          "-f",
          "rawvideo",
          "-pixel_format",
          "rgba",
          "-video_size",
          std::to_string(w) + "x" + std::to_string(h),
          "-framerate",
          fps,
          "-i",
          "pipe:0",
          "-an",
          "-c:v",
          "libvpx",
          "-deadline",
          "realtime",
          "-cpu-used",
          "8",
          "-threads",
          std::to_string(threads),
          "-lag-in-frames",
          "0",
          "-auto-alt-ref",
          "0",
          "-g",
          fps,
          "-b:v",
          std::to_string(rate),
          "-crf",
          quality,
          "-pix_fmt",
          "yuv420p",
          "-flush_packets",
          "1",
          "-f",
          "ivf",
          "pipe:1"};
}

base::Result<std::unique_ptr<Encoder>> NewEncoder(const base::ContextPtr& ctx, int64_t w, int64_t h,
                                                  const Options& o) {
  KESTRY_ASSIGN_OR_RETURN(std::string path, Executable());
  return NewEncoderWithPath(ctx, path, w, h, o);
}

base::Result<std::unique_ptr<Encoder>> NewEncoderWithPath(const base::ContextPtr& ctx,
                                                          const std::string& path, int64_t w,
                                                          int64_t h, const Options& o) {
  IgnoreSIGPIPE();
  std::unique_ptr<Encoder> e(new Encoder());
  // A context of its own lets the watchdog and Close cancel this encoder without cancelling the
  // caller's context.
  std::tie(e->ctx_, e->cancel_) = base::WithCancel(ctx);
  int in[2], out[2], err[2];
  // Close-on-exec keeps these ends out of other children, where a stray copy would hold a pipe
  // open after this child is gone. The dup2 actions below give the child its own copies as 0, 1
  // and 2.
  if (::pipe2(in, O_CLOEXEC) != 0) {
    e->cancel_();
    return ErrnoError("pipe", errno);
  }
  if (::pipe2(out, O_CLOEXEC) != 0) {
    // Saved first, because close may overwrite errno.
    int saved = errno;
    ::close(in[0]);
    ::close(in[1]);
    e->cancel_();
    return ErrnoError("pipe", saved);
  }
  if (::pipe2(err, O_CLOEXEC) != 0) {
    int saved = errno;
    for (int fd : {in[0], in[1], out[0], out[1]}) ::close(fd);
    e->cancel_();
    return ErrnoError("pipe", saved);
  }
  std::vector<std::string> args = EncoderArguments(w, h, o, std::min(kProcessors, 8));
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(path.c_str()));
  // argv points into args and path, so both must stay unchanged until the spawn returns.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_adddup2(&fa, err[1], 2);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // The child starts with SIGPIPE at its default even though we ignore it.
  sigset_t def;
  sigemptyset(&def);
  sigaddset(&def, SIGPIPE);
  posix_spawnattr_setsigdefault(&attr, &def);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF);
  pid_t pid = -1;
  // The error comes back as the return value, not in errno.
  int rc = posix_spawn(&pid, path.c_str(), &fa, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  if (rc != 0) {
    for (int fd : {in[1], out[0], err[0]}) ::close(fd);
    e->cancel_();
    return ErrnoError("start encoder", rc);
  }
  e->pid_ = pid;
  e->in_ = in[1];
  e->out_ = out[0];
  e->err_ = err[0];
  auto log = e->log_;
  int errfd = err[0];
  // The thread holds its own reference to the log and a copy of the descriptor, so it does not
  // touch the Encoder.
  e->stderr_reader_ = std::thread([log, errfd] {
    char buf[4096];
    for (;;) {
      ssize_t r = ::read(errfd, buf, sizeof buf);
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) break;
      log->Write(buf, static_cast<size_t>(r));
    }
  });
  Encoder* raw = e.get();
  // Registered last, when pid_ is set and Kill has a process to signal. The callback holds a bare
  // pointer, so Close unregisters it.
  e->on_cancel_ = e->ctx_->OnCancel([raw] { raw->Kill(); });
  return e;
}

void Encoder::Kill() {
  base::MutexLock lock(kill_mu_);
  // With a pid of -1, kill would signal every process it is allowed to, hence the test for a
  // positive one. After reaping, the number may belong to another process.
  if (pid_ > 0 && !reaped_) ::kill(pid_, SIGKILL);
}

// Joins the marker, the cause and what the child has printed so far into one text, and wraps both
// errors so that callers can test for the marker.
base::Error Encoder::Fail(const base::Error& cause) {
  return base::WrapText(
      std::string(ErrEncoderFailed.text()) + ": " + cause.text() + " " + log_->String(),
      {ErrEncoderFailed, cause});
}

namespace {
std::atomic<int64_t> g_watchdog_ms{
    std::chrono::duration_cast<std::chrono::milliseconds>(EncodeWatchdog).count()};
}  // namespace

void SetEncodeWatchdogForTesting(std::chrono::milliseconds watchdog) {
  g_watchdog_ms.store(watchdog.count());
}

base::Result<Frame> Encoder::Encode(base::ByteView pixels, int64_t w, int64_t h) {
  // The sides are bounded before they are multiplied, so the product cannot overflow. A refused
  // picture has sent no bytes, which keeps the stream aligned. Raw video has no picture
  // boundaries, so w and h must be the size the encoder was started with.
  if (w <= 0 || h <= 0 || w > MaxSide || h > MaxSide || 4 * w * h > MaxBytes ||
      static_cast<int64_t>(pixels.size()) != 4 * w * h) {
    return ErrProtocol;
  }
  if (closed_) return Fail(base::Error::New("encoder closed"));
  // One deadline covers the write and all the reads. When it fires, the context is cancelled, the
  // child is killed and the blocked call ends with an error.
  uint64_t watchdog =
      base::Timer::Schedule(base::Clock::now() + std::chrono::milliseconds(g_watchdog_ms.load()),
                            [cancel = cancel_] { cancel(); });
  // Cancels the timer on every return path, so that a finished call does not kill the child later.
  struct Disarm {
    uint64_t id;
    ~Disarm() { base::Timer::Cancel(id); }
  } disarm{watchdog};
  if (auto err = WriteAll(in_, pixels.data(), pixels.size())) return Fail(err);
  // The 32-byte IVF file header comes once, before the first frame, so only the first successful
  // call reads it.
  if (!header_) {
    uint8_t hdr[32];
    if (auto err = ReadFull(out_, hdr, sizeof hdr)) return Fail(err);
    if (std::memcmp(hdr, "DKIF", 4) != 0 || std::memcmp(hdr + 8, "VP80", 4) != 0) {
      return ErrProtocol;
    }
    header_ = true;
  }
  uint8_t fh[12];
  if (auto err = ReadFull(out_, fh, sizeof fh)) return Fail(err);
  // The size is little-endian: bytes 10 27 00 00 in hex mean 10000. The other eight bytes are the
  // timestamp, which is not used.
  uint32_t size =
      uint32_t{fh[0]} | (uint32_t{fh[1]} << 8) | (uint32_t{fh[2]} << 16) | (uint32_t{fh[3]} << 24);
  // Checked before the resize, so a bad size cannot ask for a huge buffer and Data[0] below
  // exists.
  if (size == 0 || size > MaxBytes) return ErrProtocol;
  Frame f;
  f.Data.resize(size);
  if (auto err = ReadFull(out_, f.Data.data(), size)) return Fail(err);
  f.Width = w;
  f.Height = h;
  f.Codec = CodecVP8;
  // In VP8 the lowest bit of the first byte is 0 for a key frame.
  f.Key = (f.Data[0] & 1) == 0;
  return f;
}

void Encoder::Close() {
  if (closed_) return;
  closed_ = true;
  if (ctx_) ctx_->RemoveOnCancel(on_cancel_);
  if (cancel_) cancel_();
  // The kill comes before waitpid, which would otherwise wait for as long as the child cares to
  // run.
  Kill();
  if (in_ >= 0) ::close(in_);
  if (out_ >= 0) ::close(out_);
  in_ = out_ = -1;
  if (pid_ > 0) {
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    base::MutexLock lock(kill_mu_);
    reaped_ = true;
  }
  // The reader ends at the end of the child's standard error.
  if (stderr_reader_.joinable()) stderr_reader_.join();
  // Closed only after the join, since the number could be reused for another file while the reader
  // still used it.
  if (err_ >= 0) ::close(err_);
  err_ = -1;
}

Encoder::~Encoder() { Close(); }

}  // namespace kestry::screenvideo
