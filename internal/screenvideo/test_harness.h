// Test helpers: a viewer or provider session on one end of an in-memory
// message pipe, with the test scripting the other end.
#ifndef KESTRY_INTERNAL_SCREENVIDEO_TEST_HARNESS_H_
#define KESTRY_INTERNAL_SCREENVIDEO_TEST_HARNESS_H_

#include <signal.h>

#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "internal/screenvideo/screenvideo.h"
#include "internal/screenvideo/session.h"
#include "internal/screenvideo/wire.h"
#include "internal/testsupport/message_pipe.h"

namespace kestry::screenvideo::testing {

// A path that cannot be opened gives an empty buffer, not an error, so a test that depends on the
// file should check for emptiness.
inline base::Bytes ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return base::Bytes(std::istreambuf_iterator<char>(in), {});
}

// Every limit scaled down so that waits end in milliseconds.
inline Timings FastTimings(double scale = 0.02) {
  Timings t;
  t.scale = scale;
  return t;
}

// A channel that also reports HDR receive readiness.
class HDRChannel final : public BasicChannel, public HDRReceiveReadySource {
 public:
  // Readiness is fixed at construction. Traffic passes straight through to the wrapped channel,
  // which is held by reference and must outlive this object.
  HDRChannel(Channel& c, bool ready) : c_(c), ready_(ready) {}
  base::Queue<base::SecretBytes>& Incoming() override { return c_.Incoming(); }
  base::Error Send(const base::Context& ctx, base::ByteView m) override { return c_.Send(ctx, m); }
  bool HDRReceiveReady() override { return ready_; }

 private:
  Channel& c_;
  bool ready_;
};

// One session in a thread on end A; the test drives end B.
class Session {
 public:
  // Only builds the pipe and the context; no session runs until a Start call. A test may instead
  // call Run itself with A() and Ctx().
  Session() {
    auto [a, b] = testsupport::NewMessagePipePair();
    a_ = a;
    b_ = b;
    std::tie(ctx_, cancel_) = base::WithCancel(base::Background());
  }
  // The thread uses this object's members, so it has to end before they go. Cancelling the context
  // and closing end A come first, to release a session that is still waiting; joining first could
  // block on it.
  ~Session() {
    cancel_();
    a_->Close().IgnoreError();
    if (thread_.joinable()) thread_.join();
  }
  Channel& A() { return *a_; }
  Channel& B() { return *b_; }
  testsupport::MessagePipe& PipeB() { return *b_; }

  // Call one Start method once per Session: assigning over a thread that is still joinable
  // terminates the process. A channel passed in replaces end A for the viewer and must outlive the
  // thread.
  void StartViewer(const Timings& t, Channel* channel = nullptr) {
    Channel* ch = channel ? channel : a_.get();
    thread_ = std::thread([this, ch, t] {
      result_ = Run(
          ctx_, *ch, false, "", nullptr, [this] { active_ = true; },
          [this](const Frame& f) {
            std::lock_guard<std::mutex> lock(mu_);
            frames_.push_back(f);
          },
          [this](const Stats& s) {
            std::lock_guard<std::mutex> lock(mu_);
            stats_.push_back(s);
          },
          false, t);
      // Set after result_ is written, so a test that sees Done() knows that Run has returned.
      done_.Set();
    });
  }
  void StartProvider(const Timings& t, std::function<Options()> options,
                     std::string source = "primary") {
    // Captures options and source by value, so the caller's arguments may go away while the
    // provider runs.
    thread_ = std::thread([this, t, options, source] {
      result_ = Run(
          ctx_, *a_, true, source, options, [this] { active_ = true; },
          [this](const Frame& f) {
            std::lock_guard<std::mutex> lock(mu_);
            frames_.push_back(f);
          },
          [this](const Stats& s) {
            std::lock_guard<std::mutex> lock(mu_);
            stats_.push_back(s);
          },
          false, t);
      done_.Set();
    });
  }

  base::Error SendB(base::ByteView m) { return b_->Send(*ctx_, m); }
  base::Error SendB(std::string_view m) { return SendB(base::AsBytes(m)); }
  // The next message end B received, or "" after 5 s.
  std::string RecvB() {
    auto [c, cancel] = base::WithTimeout(ctx_, std::chrono::seconds(5));
    auto m = b_->Incoming().Pop(*c);
    cancel();
    // A closed pipe or a cancelled session context also reads as "", just like the timeout, so
    // callers compare with the exact message they expect.
    if (!m.ok()) return "";
    return std::string(base::AsText(m->view()));
  }
  // Sends the provider's hello and takes the viewer's.
  void HelloAsProvider() {
    // An Error tests true on failure, hence ASSERT_FALSE for success. The hello goes out before
    // the viewer's is read, and both must match exactly.
    ASSERT_FALSE(SendB(HelloText(true, false)));
    ASSERT_EQ(RecvB(), HelloText(false, false));
  }
  void HelloAsViewer() {
    ASSERT_FALSE(SendB(HelloText(false, false)));
    ASSERT_EQ(RecvB(), HelloText(true, false));
  }
  // Sends through the session's own sendFrame. Tests that need malformed chunks build them by hand
  // and use SendB.
  base::Error SendFrameB(const Frame& f) { return sendFrame(*ctx_, *b_, f); }

  base::Error Wait() {
    done_.WaitFor(std::chrono::seconds(30));
    // The join orders the thread's write of result_ before the read below. A second call finds
    // nothing to join and returns the same error.
    if (thread_.joinable()) thread_.join();
    return result_;
  }
  bool Done() const { return done_.IsSet(); }
  void Cancel() { cancel_(); }
  // Returns a copy made under the lock, because the session thread may still be appending.
  std::vector<Frame> Frames() {
    std::lock_guard<std::mutex> lock(mu_);
    return frames_;
  }
  std::vector<Stats> AllStats() {
    std::lock_guard<std::mutex> lock(mu_);
    return stats_;
  }
  bool Active() const { return active_.load(); }
  const base::ContextPtr& Ctx() const { return ctx_; }

 private:
  std::shared_ptr<testsupport::MessagePipe> a_, b_;
  base::ContextPtr ctx_;
  base::CancelFunc cancel_;
  std::thread thread_;
  base::Error result_;
  base::Event done_;
  std::mutex mu_;
  std::vector<Frame> frames_;
  std::vector<Stats> stats_;
  std::atomic<bool> active_{false};
};

inline Frame RawFrame(int64_t w, int64_t h, uint32_t seq, uint8_t fill = 0x40) {
  Frame f;
  f.Width = w;
  f.Height = h;
  f.Codec = CodecRaw;
  f.Key = true;
  f.Sequence = seq;
  // Four bytes per pixel, so 16x16 gives 1024 bytes. The viewer refuses a raw frame of another
  // length, or one without the key flag.
  f.Data.assign(static_cast<size_t>(4 * w * h), fill);
  return f;
}

}  // namespace kestry::screenvideo::testing

#endif  // KESTRY_INTERNAL_SCREENVIDEO_TEST_HARNESS_H_
