// Helpers shared by the sshterminal tests: a scripted terminal view and an
// output that can be waited on.
#ifndef KESTRY_INTERNAL_SSHTERMINAL_TEST_UTIL_H_
#define KESTRY_INTERNAL_SSHTERMINAL_TEST_UTIL_H_

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>

#include "internal/base/sync.h"
#include "internal/sshterminal/io.h"
#include "internal/sshterminal/sshterminal.h"

namespace kestry::sshterminal::testing {

using TSize = ::kestry::sshterminal::Size;

// A terminal view whose keystrokes the test types; it can be closed.
class ScriptedView final : public Reader, public Closer, public TerminalView {
 public:
  explicit ScriptedView(TSize size = TSize{80, 24}) : size_(size) {}

  void Type(std::string keys) { keys_.TryPush(std::move(keys)).IgnoreError(); }
  void Resize(TSize size) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      size_ = size;
    }
    resizes_.TryPush(size).IgnoreError();
  }
  int InteractiveCalls(bool on) const {
    std::lock_guard<std::mutex> lock(mu_);
    return on ? on_calls_ : off_calls_;
  }

  base::Result<size_t> Read(base::MutableByteView buf) override {
    std::string chunk;
    {
      std::lock_guard<std::mutex> lock(mu_);
      chunk.swap(pending_);
    }
    if (chunk.empty()) {
      auto next = keys_.Pop(*base::Background());
      if (!next.ok()) return ErrEndOfStream;
      chunk = std::move(*next);
    }
    size_t n = std::min(buf.size(), chunk.size());
    std::copy(chunk.begin(), chunk.begin() + n, buf.begin());
    std::lock_guard<std::mutex> lock(mu_);
    pending_ = chunk.substr(n) + pending_;
    return n;
  }
  base::Error Close() override {
    keys_.Close();
    return base::Error();
  }
  base::Error Interactive(bool on) override {
    std::lock_guard<std::mutex> lock(mu_);
    ++(on ? on_calls_ : off_calls_);
    return base::Error();
  }
  base::Queue<TSize>& ResizeEvents() override { return resizes_; }
  TSize Size() override {
    std::lock_guard<std::mutex> lock(mu_);
    return size_;
  }

 private:
  mutable std::mutex mu_;
  TSize size_;           // guarded by mu_
  std::string pending_;  // guarded by mu_
  int on_calls_ = 0;     // guarded by mu_
  int off_calls_ = 0;    // guarded by mu_
  base::Queue<std::string> keys_{1024};
  base::Queue<TSize> resizes_{64};
};

// Collects output; a test waits for a text to show up in it.
class WatchedOutput final : public Writer {
 public:
  base::Error Write(base::ByteView data) override {
    {
      std::lock_guard<std::mutex> lock(mu_);
      text_.append(base::AsText(data));
    }
    cv_.notify_all();
    return base::Error();
  }
  std::string Text() const {
    std::lock_guard<std::mutex> lock(mu_);
    return text_;
  }
  // True once `needle` appears after position `from`.
  bool WaitFor(const std::string& needle, std::chrono::milliseconds limit, size_t from = 0) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, limit, [&] {
      return text_.size() >= from && text_.find(needle, from) != std::string::npos;
    });
  }
  size_t Size() const {
    std::lock_guard<std::mutex> lock(mu_);
    return text_.size();
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::string text_;  // guarded by mu_
};

// A reader with neither Close nor a length.
class PlainReader final : public Reader {
 public:
  base::Result<size_t> Read(base::MutableByteView) override { return ErrEndOfStream; }
};

}  // namespace kestry::sshterminal::testing

#endif  // KESTRY_INTERNAL_SSHTERMINAL_TEST_UTIL_H_
