// The kestry entry point: a root context that the first SIGINT cancels, the
// process's standard streams, one dispatcher call, and its exit code.
#include <malloc.h>
#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>

#include <atomic>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/context.h"
#include "internal/cli/cli.h"
#include "internal/cli/io/io.h"

namespace {

// Delivers SIGINT to the root context from a thread of its own (sigwait), so
// nothing runs in a signal handler. SIGINT is blocked in every thread: the
// mask is set before any thread exists and threads inherit it. The first
// SIGINT cancels the context; later ones are taken and ignored, so an
// interrupt never ends the process by itself.
class InterruptWatcher {
 public:
  explicit InterruptWatcher(kestry::base::CancelFunc cancel) : cancel_(std::move(cancel)) {
    thread_ = std::thread([this] { Loop(); });
  }
  ~InterruptWatcher() {
    stopping_.store(true);
    // Wakes sigwait; the thread sees stopping_ and returns.
    pthread_kill(thread_.native_handle(), SIGINT);
    thread_.join();
  }

  // Blocks SIGINT for the calling thread and every thread it starts later.
  static void BlockInterrupt() {
    sigset_t set = InterruptSet();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
  }

 private:
  static sigset_t InterruptSet() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    return set;
  }
  void Loop() {
    const sigset_t set = InterruptSet();
    bool cancelled = false;
    for (;;) {
      int sig = 0;
      if (sigwait(&set, &sig) != 0) continue;
      if (stopping_.load()) return;
      if (!cancelled) {
        cancelled = true;
        cancel_();
      }
    }
  }

  kestry::base::CancelFunc cancel_;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

}  // namespace

int main(int argc, char** argv) {
  // The process holds invitation secrets and session keys: no core dump of
  // it, and no ptrace or /proc/<pid>/mem read by another process of the same
  // user (privileged ones still can). Neither call fails for these values.
  prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
  const rlimit no_core{0, 0};
  setrlimit(RLIMIT_CORE, &no_core);
  // Frames are allocated on one thread and freed on another. With glibc's
  // default thresholds that hands memory back to the kernel and faults it in
  // again for nearly every frame of a busy channel. Freed heap therefore
  // stays resident, which is why secret buffers are wiped before they go.
  mallopt(M_TRIM_THRESHOLD, 64 << 20);
  mallopt(M_MMAP_THRESHOLD, 1 << 20);
  // A write to a closed pipe is an error for the writer, not the end of the
  // process.
  signal(SIGPIPE, SIG_IGN);
  InterruptWatcher::BlockInterrupt();

  auto [ctx, cancel] = kestry::base::WithCancel(kestry::base::Background());
  const std::vector<std::string> words(argv + (argc > 0 ? 1 : 0), argv + argc);
  const char* connect = std::getenv("KESTRY_CONNECT_URL");
  const std::string connect_url = connect != nullptr ? connect : "";

  kestry::cli::io::FdReader input(0, "/dev/stdin");
  kestry::cli::io::FdWriter output(1, "/dev/stdout");
  kestry::cli::io::FdWriter error(2, "/dev/stderr");

  int code;
  {
    InterruptWatcher watcher(cancel);
    code = kestry::cli::runContext(ctx, words, &input, &output, &error, connect_url,
                                   /*interactive=*/true);
  }
  cancel();
  std::exit(code);
}
