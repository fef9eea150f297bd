/*
 * Gathers a line byte by byte in a store that wipes its memory, then hands it out as a string.
 * Next fills the store until a line feed, the end of input, the size limit or an error stops it.
 * Each stop except the line feed and an ended context is kept in failed_, which later calls return
 * without touching the input.
 */
#include "internal/cli/io/line_reader.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace kestry::cli::io {

namespace {

// Most lines are a short answer; a pasted token grows the store a few times.
constexpr size_t kInitialCapacity = 256;

}  // namespace

// The source's sizes must drop to zero with its pointer, or its destructor would wipe capacity_
// bytes at a null address.
SecretBuffer::SecretBuffer(SecretBuffer&& o) noexcept
    : data_(std::move(o.data_)), size_(o.size_), capacity_(o.capacity_) {
  o.size_ = 0;
  o.capacity_ = 0;
}

SecretBuffer& SecretBuffer::operator=(SecretBuffer&& o) noexcept {
  if (this != &o) {
    Release();
    data_ = std::move(o.data_);
    size_ = std::exchange(o.size_, 0);
    capacity_ = std::exchange(o.capacity_, 0);
  }
  return *this;
}

void SecretBuffer::PushBack(uint8_t byte) {
  if (size_ == capacity_) Grow();
  data_[size_++] = byte;
}

void SecretBuffer::Clear() {
  base::Wipe(base::MutableByteView(data_.get(), capacity_));
  size_ = 0;
}

std::string SecretBuffer::Text() const {
  if (size_ == 0) return std::string();
  return std::string(reinterpret_cast<const char*>(data_.get()), size_);
}

void SecretBuffer::Grow() {
  // Blocks go 256, 512, 1024 and so on; a line of 5000 bytes ends in one of 8192.
  const size_t capacity = std::max(kInitialCapacity, capacity_ * 2);
  std::unique_ptr<uint8_t[]> grown(new uint8_t[capacity]());
  if (size_ > 0) std::memcpy(grown.get(), data_.get(), size_);
  base::Wipe(base::MutableByteView(data_.get(), capacity_));
  data_ = std::move(grown);
  capacity_ = capacity;
}

void SecretBuffer::Release() {
  Clear();
  data_.reset();
  capacity_ = 0;
}

LineReader::LineReader(Reader* input, size_t maximum_line_bytes, base::Error too_long,
                       base::Error end_of_input)
    : input_(input),
      maximum_line_bytes_(maximum_line_bytes),
      too_long_(std::move(too_long)),
      end_of_input_(std::move(end_of_input)) {}

base::Result<std::string> LineReader::Next(const base::Context& ctx) {
  if (failed_) return failed_;
  // Takes the line out of the store and wipes the store.
  auto take = [this] {
    if (!line_.empty() && line_.back() == '\r') line_.PopBack();
    std::string text = line_.Text();
    line_.Clear();
    return text;
  };
  for (;;) {
    uint8_t byte = 0;
    auto n = input_->ReadContext(ctx, base::MutableByteView(&byte, 1));
    if (!n.ok()) {
      // line_ and failed_ are left alone here, so a call with a live context continues the same
      // line.
      if (ctx.IsDone() && base::IsContextError(n.error())) return ctx.Err();
      line_.Clear();
      failed_ = n.error();
      return failed_;
    }
    if (*n == 0) {
      // A lone carriage return before the end still counts as a line, an empty one.
      if (line_.empty()) {
        failed_ = end_of_input_;
        return failed_;
      }
      std::string text = take();
      // Whatever the next call asks for, the input has ended.
      failed_ = end_of_input_;
      return text;
    }
    if (byte == '\n') return take();
    line_.PushBack(byte);
    byte = 0;
    // With a limit of 8, seven bytes pass and the eighth fails at once, leaving the rest of the
    // line unread.
    if (line_.size() >= maximum_line_bytes_) {
      line_.Clear();
      failed_ = too_long_;
      return failed_;
    }
  }
}

}  // namespace kestry::cli::io
