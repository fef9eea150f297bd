// Defer runs a function when the scope that holds it ends, on every path:
//
//   gate.Lock();
//   base::Defer unlock([&] { gate.Unlock(); });
#ifndef KESTRY_INTERNAL_BASE_DEFER_H_
#define KESTRY_INTERNAL_BASE_DEFER_H_

#include <utility>

namespace kestry::base {

template <typename F>
class Defer {
 public:
  explicit Defer(F f) : f_(std::move(f)) {}
  ~Defer() { f_(); }
  Defer(const Defer&) = delete;
  Defer& operator=(const Defer&) = delete;

 private:
  F f_;
};

}  // namespace kestry::base

#endif  // KESTRY_INTERNAL_BASE_DEFER_H_
