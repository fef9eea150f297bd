// The VP8 encoder: an `ffmpeg` child process with libvpx, raw RGBA pictures
// in on its standard input, one IVF frame out per picture.
#ifndef KESTRY_INTERNAL_SCREENVIDEO_ENCODER_H_
#define KESTRY_INTERNAL_SCREENVIDEO_ENCODER_H_

#include <sys/types.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/thread_annotations.h"
#include "internal/screenvideo/screenvideo.h"

namespace kestry::screenvideo {

inline const base::Error ErrEncoderMissing =
    base::Error::New("SCREEN_VIDEO_ENCODER_MISSING: install FFmpeg with libvpx or choose direct");
inline const base::Error ErrEncoderFailed = base::Error::New("SCREEN_VIDEO_ENCODER_FAILED");

inline constexpr size_t EncoderLogBytes = 4096;
inline constexpr auto EncodeWatchdog = std::chrono::seconds(3);

// The first 4096 bytes the process writes to its standard error.
class encoderLog {
 public:
  void Write(const char* data, size_t n);
  std::string String() const;

 private:
  mutable base::Mutex mu;
  std::string data GUARDED_BY(mu);
};

// The absolute path of `ffmpeg` on PATH. Empty and relative entries are
// skipped, so a binary planted in the working directory never runs.
base::Result<std::string> Executable();

// Bit rate in bits per second and the quality value for a w x h encoder.
std::pair<int64_t, std::string> EncoderRate(int64_t w, int64_t h, const Options& o);
// The program's 45 arguments after its name.
std::vector<std::string> EncoderArguments(int64_t w, int64_t h, const Options& o, int threads);

class Encoder {
 public:
  ~Encoder();
  Encoder(const Encoder&) = delete;
  Encoder& operator=(const Encoder&) = delete;

  // Encodes one picture of exactly 4 x w x h bytes; every call is bounded by
  // a 3 s watchdog that kills the process.
  base::Result<Frame> Encode(base::ByteView pixels, int64_t w, int64_t h);
  // Kills the process, closes its pipes, reaps it and joins the stderr
  // reader. Idempotent.
  void Close();
  pid_t Pid() const { return pid_; }

 private:
  friend base::Result<std::unique_ptr<Encoder>> NewEncoderWithPath(const base::ContextPtr& ctx,
                                                                   const std::string& path,
                                                                   int64_t w, int64_t h,
                                                                   const Options& o);
  Encoder() = default;
  base::Error Fail(const base::Error& cause);
  void Kill();

  std::shared_ptr<encoderLog> log_ = std::make_shared<encoderLog>();
  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  int err_ = -1;
  bool header_ = false;
  base::ContextPtr ctx_;
  base::CancelFunc cancel_;
  uint64_t on_cancel_ = 0;
  base::Mutex kill_mu_;
  bool reaped_ GUARDED_BY(kill_mu_) = false;
  std::thread stderr_reader_;
  bool closed_ = false;
};

base::Result<std::unique_ptr<Encoder>> NewEncoder(const base::ContextPtr& ctx, int64_t w, int64_t h,
                                                  const Options& o);
// Replaces the watchdog of every later Encode call (default EncodeWatchdog).
// Tests that run the real program on a loaded machine give it room; the
// product never calls it.
void SetEncodeWatchdogForTesting(std::chrono::milliseconds watchdog);

// NewEncoder with a given program; tests start stand-ins through it.
base::Result<std::unique_ptr<Encoder>> NewEncoderWithPath(const base::ContextPtr& ctx,
                                                          const std::string& path, int64_t w,
                                                          int64_t h, const Options& o);

}  // namespace kestry::screenvideo

#endif  // KESTRY_INTERNAL_SCREENVIDEO_ENCODER_H_
