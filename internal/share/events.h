// What a share run reports to an in-process caller, and the line queue that
// every step of a run reads its input from.
#ifndef KESTRY_INTERNAL_SHARE_EVENTS_H_
#define KESTRY_INTERNAL_SHARE_EVENTS_H_

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/sync.h"
#include "internal/base/thread_annotations.h"
#include "internal/cli/io/io.h"

namespace kestry::share {

// "SHARE_INPUT_CLOSED": the input ended while a line was awaited.
inline const base::Error ErrInputClosed = base::Error::New("SHARE_INPUT_CLOSED");
// "SHARE_INPUT_INVALID": the input could not be read, or a line is too long.
inline const base::Error ErrInputInvalid = base::Error::New("SHARE_INPUT_INVALID");

// One report of a run: "approval", "invitation", "answer", "active",
// "authority" or "event".
struct Event {
  std::string Kind;
  std::string Value;
  std::string Data;  // raw JSON, possibly empty
};

// Called synchronously on the thread that runs the flow or the console; it
// must return promptly. An empty observer reports nothing.
using Observer = std::function<void(const Event&)>;

inline void Emit(const Observer& observer, Event event) {
  if (observer) observer(event);
}

// One item of the input queue: a line with its surrounding white space
// stripped, or ErrInputInvalid.
struct InputLine {
  std::string line;
  base::Error err;
};

using LineQueue = base::Queue<InputLine>;

// `text` without its leading and trailing Unicode white space.
std::string StripSpace(std::string_view text);

// The input reader of one run. The constructor launches one task that reads
// `input` in lines (up to 65536 bytes with the line feed; a carriage return
// before the line feed is dropped, a last line without one still counts) and
// hands them over stripped, one at a time, through Lines() (capacity 1); the
// queue closes at end of input, after one ErrInputInvalid item for a read
// error or an overlong line. When the input context ends (the parent's end
// or Stop) the task stops and leaves the queue open, so a consumer waiting
// with a context of the run reports that context's end.
//
// The task reads one byte at a time with the input context, so it never
// reads past the line it is working on, and Stop ends a blocked read and
// joins the task before it returns: no reader outlives the run and input
// written after it stays for the next reader. (A reader of kind kOther
// cannot be interrupted; Stop then waits for its read to return.)
class LineReader {
 public:
  static constexpr size_t kMaximumLineBytes = 65536;

  LineReader(const base::ContextPtr& parent, cli::io::Reader* input);
  ~LineReader();
  LineReader(const LineReader&) = delete;
  LineReader& operator=(const LineReader&) = delete;

  LineQueue& Lines() { return lines_; }
  // Ends the input context and joins the task. Idempotent.
  void Stop();

 private:
  void run();

  base::ContextPtr ctx_;
  base::CancelFunc cancel_;
  cli::io::Reader* input_;
  LineQueue lines_{1};
  base::Mutex join_mu_;
  std::thread task_;
};

// The next line, or: the context's error once `ctx` ends, the item's
// error, ErrInputClosed once the queue is closed.
base::Result<std::string> NextLine(const base::Context& ctx, LineQueue& lines);

}  // namespace kestry::share

#endif  // KESTRY_INTERNAL_SHARE_EVENTS_H_
