#include "internal/terminalui/runner.h"

#include "internal/base/bytes.h"

namespace kestry::terminalui {

base::Error outputWriter::Write(base::ByteView data) {
  if (data.empty()) return base::Error();
  screenOutput piece{std::string(reinterpret_cast<const char*>(data.data()), data.size()), error_};
  return events_->Push(*ctx_, std::move(piece));
}

commandRunner::~commandRunner() {
  if (cancelWorkspace_) cancelWorkspace_();
  finish();
}

void commandRunner::start(const base::ContextPtr& workspace, const std::vector<std::string>& words,
                          const std::string& connect_url, const Dispatch& dispatch) {
  finish();
  // The runner's own child of the workspace context, so that a runner going
  // away cuts the command thread's last wait even when the workspace lives on.
  auto [outer, cancel_outer] = base::WithCancel(workspace);
  auto [ctx, cancel] = base::WithCancel(outer);
  cancelWorkspace_ = cancel_outer;
  cancel_ = cancel;
  auto [reader, writer] = cli::io::NewSyncPipe();
  reader_ = std::move(reader);
  writer_ = std::move(writer);
  input_ = std::make_shared<base::Queue<std::string>>(kInputLines);

  feeder_ = std::thread([ctx = ctx, input = input_, writer = writer_] {
    for (;;) {
      auto line = input->Pop(*ctx);
      if (!line.ok()) break;
      line->push_back('\n');
      const base::Error err = writer->WriteContext(*ctx, base::AsBytes(*line));
      base::Wipe(*line);
      if (err) break;
    }
    // Input that ends is the command's end of input; an ended context leaves
    // the pipe to stop.
    if (!ctx->IsDone()) writer->Close();
  });
  command_ = std::thread([ctx = ctx, outer = outer, words, connect_url, dispatch, reader = reader_,
                          events = events_, results = results_] {
    outputWriter out(ctx, events, false);
    outputWriter err(ctx, events, true);
    const int code = dispatch(ctx, words, reader.get(), &out, &err, connect_url);
    results->Push(*outer, code).IgnoreError();
  });
}

base::Error commandRunner::sendLine(const std::string& line) {
  if (!input_) return base::ErrQueueClosed;
  return input_->TryPush(line);
}

void commandRunner::stop() {
  // The cancel first, so that the command meets its ended context whatever
  // it sees next (a task reports a cancel, not a failure); then its end of
  // the input, so a read it is in, or makes later, ends with PIPE_CLOSED.
  // The feeder leaves the pipe open when the context ends (see start): a
  // read never sees a plain end of input in between and the command never
  // finishes as if its input had ended.
  if (cancel_) cancel_();
  if (reader_) reader_->Close();
  if (writer_) writer_->Close();
}

void commandRunner::finish() {
  stop();
  join();
  cancel_ = nullptr;
  cancelWorkspace_ = nullptr;
  reader_.reset();
  writer_.reset();
  if (input_) {
    input_->Close();
    while (auto line = input_->TryPop()) base::Wipe(*line);
  }
  input_.reset();
}

void commandRunner::join() {
  if (command_.joinable()) command_.join();
  if (feeder_.joinable()) feeder_.join();
}

}  // namespace kestry::terminalui
