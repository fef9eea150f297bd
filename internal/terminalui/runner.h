// The runner of in-process commands: one command at a time on a thread of its
// own, its standard input a synchronous pipe fed line by line from what the
// user types, its standard output and error turned into output events for
// the UI loop, and its exit code handed over on a queue of one.
//
// The UI thread owns the runner and calls every method; the two threads it
// starts reach the UI only through the three queues, and are joined by
// finish() or, at the latest, by the destructor.
#ifndef KESTRY_INTERNAL_TERMINALUI_RUNNER_H_
#define KESTRY_INTERNAL_TERMINALUI_RUNNER_H_

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/sync.h"
#include "internal/cli/io/io.h"
#include "internal/terminalui/terminalui.h"

namespace kestry::terminalui {

// One write of the command; `error` marks its standard error.
struct screenOutput {
  std::string text;
  bool error = false;
};

inline constexpr size_t kOutputEvents = 128;
inline constexpr size_t kInputLines = 4;

// A command's standard output or error: each write waits until the loop has
// room for it, or fails once the command's context has ended and it has none.
class outputWriter : public cli::io::Writer {
 public:
  outputWriter(base::ContextPtr ctx, base::Queue<screenOutput>* events, bool error)
      : ctx_(std::move(ctx)), events_(events), error_(error) {}
  base::Error Write(base::ByteView data) override;

 private:
  base::ContextPtr ctx_;
  base::Queue<screenOutput>* events_;
  bool error_;
};

class commandRunner {
 public:
  // `events` and `results` belong to the caller and outlive the runner.
  commandRunner(base::Queue<screenOutput>* events, base::Queue<int>* results)
      : events_(events), results_(results) {}
  ~commandRunner();
  commandRunner(const commandRunner&) = delete;
  commandRunner& operator=(const commandRunner&) = delete;

  // Starts `words` through `dispatch` under a context derived from
  // `workspace`; the command's last wait (handing over its code) also ends
  // when `workspace` does.
  void start(const base::ContextPtr& workspace, const std::vector<std::string>& words,
             const std::string& connect_url, const Dispatch& dispatch);
  // A command has been started and not finished: it takes typed lines.
  bool running() const { return input_ != nullptr; }
  // Puts one line on the input queue without waiting: ErrQueueFull while the
  // feeder holds one line and the queue four more.
  base::Error sendLine(const std::string& line);
  // Typed lines the feeder has not taken yet.
  size_t queuedLines() const { return input_ ? input_->Size() : 0; }
  // Cancels the command and closes both pipe ends; its code still comes.
  void stop();
  // stop(), then joins both threads and forgets the command.
  void finish();

 private:
  void join();

  base::Queue<screenOutput>* events_;
  base::Queue<int>* results_;
  base::CancelFunc cancel_;
  base::CancelFunc cancelWorkspace_;
  std::shared_ptr<cli::io::SyncPipeReader> reader_;
  std::shared_ptr<cli::io::SyncPipeWriter> writer_;
  std::shared_ptr<base::Queue<std::string>> input_;
  std::thread command_;
  std::thread feeder_;
};

}  // namespace kestry::terminalui

#endif  // KESTRY_INTERNAL_TERMINALUI_RUNNER_H_
