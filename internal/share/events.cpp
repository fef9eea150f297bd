#include "internal/share/events.h"

#include <cstdint>
#include <string_view>
#include <utility>

#include "internal/base/bytes.h"
#include "internal/base/thread_annotations.h"
#include "internal/cli/io/line_reader.h"

namespace kestry::share {

namespace {

// Length of the UTF-8 sequence starting at text[i] that encodes a white
// space code point (the Unicode White_Space property), or 0.
size_t SpaceAt(std::string_view text, size_t i) {
  const auto byte = [&](size_t k) -> uint8_t {
    return i + k < text.size() ? static_cast<uint8_t>(text[i + k]) : 0;
  };
  const uint8_t b0 = byte(0);
  if (b0 == ' ' || (b0 >= '\t' && b0 <= '\r')) return 1;
  if (b0 == 0xC2 && (byte(1) == 0x85 || byte(1) == 0xA0)) return 2;  // U+0085, U+00A0
  if (b0 == 0xE1 && byte(1) == 0x9A && byte(2) == 0x80) return 3;    // U+1680
  if (b0 == 0xE2 && byte(1) == 0x80) {
    const uint8_t b2 = byte(2);
    // U+2000..U+200A, U+2028, U+2029, U+202F
    if ((b2 >= 0x80 && b2 <= 0x8A) || b2 == 0xA8 || b2 == 0xA9 || b2 == 0xAF) return 3;
  }
  if (b0 == 0xE2 && byte(1) == 0x81 && byte(2) == 0x9F) return 3;  // U+205F
  if (b0 == 0xE3 && byte(1) == 0x80 && byte(2) == 0x80) return 3;  // U+3000
  return 0;
}

// Start of the white space run that ends `text`, found by walking forward
// so that continuation bytes are never mistaken for the start of a
// sequence.
size_t TrailingSpaceStart(std::string_view text, size_t from) {
  size_t run_start = text.size();
  bool in_run = false;
  size_t i = from;
  while (i < text.size()) {
    const size_t n = SpaceAt(text, i);
    if (n > 0) {
      if (!in_run) run_start = i;
      in_run = true;
      i += n;
    } else {
      in_run = false;
      run_start = text.size();
      ++i;
    }
  }
  return in_run ? run_start : text.size();
}

}  // namespace

std::string StripSpace(std::string_view text) {
  size_t begin = 0;
  while (begin < text.size()) {
    const size_t n = SpaceAt(text, begin);
    if (n == 0) break;
    begin += n;
  }
  const size_t end = TrailingSpaceStart(text, begin);
  return std::string(text.substr(begin, end - begin));
}

LineReader::LineReader(const base::ContextPtr& parent, cli::io::Reader* input) : input_(input) {
  auto [ctx, cancel] = base::WithCancel(parent);
  ctx_ = std::move(ctx);
  cancel_ = std::move(cancel);
  task_ = std::thread([this] { run(); });
}

LineReader::~LineReader() { Stop(); }

void LineReader::Stop() {
  cancel_();
  base::MutexLock lock(join_mu_);
  if (task_.joinable()) task_.join();
}

void LineReader::run() {
  // The share codes stand in for the reader's own: ErrInputInvalid for an
  // overlong line, and the end of input closes the queue.
  cli::io::LineReader reader(input_, kMaximumLineBytes, ErrInputInvalid, ErrInputClosed);
  for (;;) {
    auto line = reader.Next(*ctx_);
    if (!line.ok()) {
      // Stopped by the input context: the queue stays open, so that a reader
      // waiting with a context of the run (which has ended too, or is about
      // to) reports that end rather than an end of input.
      if (ctx_->IsDone()) return;
      if (!base::Is(line.error(), ErrInputClosed)) {
        lines_.Push(*ctx_, InputLine{std::string(), ErrInputInvalid}).IgnoreError();
      }
      break;
    }
    InputLine item{StripSpace(*line), base::Error()};
    base::Wipe(*line);
    if (lines_.Push(*ctx_, std::move(item))) break;
  }
  if (!ctx_->IsDone()) lines_.Close();
}

base::Result<std::string> NextLine(const base::Context& ctx, LineQueue& lines) {
  auto item = lines.Pop(ctx);
  if (!item.ok()) {
    if (base::Is(item.error(), base::ErrQueueClosed)) return ErrInputClosed;
    return item.error();
  }
  if (item->err) return item->err;
  return std::move(item->line);
}

}  // namespace kestry::share
