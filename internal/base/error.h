// Errors as values.
//
// An `Error` is either empty (success) or carries a text, an identity and the
// errors it wraps. Exported codes are sentinels made once with `Error::New`
// and compared by identity with `Is`, which follows wrapped and joined errors:
//
//   inline const Error ErrBusy = Error::New("THING_BUSY");
//   ...
//   if (Is(err, ErrBusy)) ...
//
// `Wrap(ErrX, cause)` gives "CODE: cause-text" and still matches both ErrX and
// the cause. `Join(a, b)` joins texts with "\n" and matches every part.
#ifndef KESTRY_INTERNAL_BASE_ERROR_H_
#define KESTRY_INTERNAL_BASE_ERROR_H_

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace kestry::base {

class [[nodiscard]] Error {
 public:
  // The empty error: success.
  Error() = default;

  // A new error with its own identity. Use for sentinels and for errors that
  // are created where they are found.
  static Error New(std::string text);

  // True when this is an error (not success).
  explicit operator bool() const { return node_ != nullptr; }
  bool ok() const { return node_ == nullptr; }

  // The whole message; empty for success.
  const std::string& text() const;

  // Same identity (not same text).
  bool SameAs(const Error& other) const { return node_ == other.node_; }

  // Marks a value as deliberately dropped.
  void IgnoreError() const {}

 private:
  struct Node {
    std::string text;
    std::vector<Error> causes;
  };
  friend bool Is(const Error& err, const Error& target);
  friend Error Wrap(const Error& outer, const Error& cause);
  friend Error WithDetail(const Error& outer, std::string_view detail);
  friend Error WrapText(std::string text, std::vector<Error> causes);
  std::shared_ptr<const Node> node_;
};

// The end of a stream of bytes or records, the one sentinel for it in every
// unit (units may name it after their own vocabulary, as references to it).
inline const Error ErrEOF = Error::New("EOF");

// True when `err` is `target` or wraps or joins it, at any depth.
bool Is(const Error& err, const Error& target);

// "outer-text: cause-text"; matches `outer` and `cause`. An empty cause gives
// `outer` itself.
Error Wrap(const Error& outer, const Error& cause);

// "outer-text: detail"; matches `outer`.
Error WithDetail(const Error& outer, std::string_view detail);

// An error with the given text that matches every one of `causes`.
Error WrapText(std::string text, std::vector<Error> causes);

// Joins the non-empty errors with "\n". No errors gives success; one gives
// that error unchanged.
Error Join(const std::vector<Error>& errs);
template <typename... E>
Error Join(const Error& first, const E&... rest) {
  return Join(std::vector<Error>{first, rest...});
}

// Keeps the first error: `first.Update(next)` style, for Close paths.
inline void KeepFirst(Error& first, const Error& next) {
  if (!first && next) first = next;
}

// A value or an error. Holds exactly one of the two.
template <typename T>
class [[nodiscard]] Result {
 public:
  Result(T value) : value_(std::move(value)) {}  // NOLINT: implicit by design
  Result(Error err) : err_(std::move(err)) {}    // NOLINT: implicit by design

  bool ok() const { return value_.has_value(); }
  const Error& error() const { return err_; }

  T& value() & { return *value_; }
  const T& value() const& { return *value_; }
  T&& value() && { return std::move(*value_); }
  T* operator->() { return &*value_; }
  const T* operator->() const { return &*value_; }
  T& operator*() & { return *value_; }
  const T& operator*() const& { return *value_; }
  T&& operator*() && { return std::move(*value_); }

 private:
  std::optional<T> value_;
  Error err_;
};

}  // namespace kestry::base

#define KESTRY_CONCAT_INNER_(a, b) a##b
#define KESTRY_CONCAT_(a, b) KESTRY_CONCAT_INNER_(a, b)

// Returns the error of `expr` (an Error) from the enclosing function.
#define KESTRY_RETURN_IF_ERROR(expr)                 \
  do {                                               \
    ::kestry::base::Error kestry_err_ = (expr);      \
    if (kestry_err_) return kestry_err_;             \
  } while (0)

// `lhs = value of expr` (a Result), or returns its error.
#define KESTRY_ASSIGN_OR_RETURN(lhs, expr) \
  KESTRY_ASSIGN_OR_RETURN_IMPL_(KESTRY_CONCAT_(kestry_result_, __LINE__), lhs, expr)
#define KESTRY_ASSIGN_OR_RETURN_IMPL_(tmp, lhs, expr) \
  auto tmp = (expr);                                  \
  if (!tmp.ok()) return tmp.error();                  \
  lhs = std::move(tmp).value()

#endif  // KESTRY_INTERNAL_BASE_ERROR_H_
