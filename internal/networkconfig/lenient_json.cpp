/*
 * Drives the JSON library's event parser with a handler that builds one value tree. Opening a
 * container pushes it on a stack, closing it pops it and hands it to its parent, and a value with
 * no parent becomes the root. A handler method that returns false stops the parse, and
 * ParseLenient turns a stopped parse and a thrown standard exception into the same error.
 */
#include "internal/networkconfig/lenient_json.h"

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace kestry::networkconfig {
namespace {

using base::json::Value;

constexpr size_t kMaxDepth = 64;

// Builds a base::json::Value from parser events. Object members are
// appended as they come, so duplicates stay visible to the caller.
class Builder final : public nlohmann::json_sax<nlohmann::json> {
 public:
  bool null() override { return put(Value()); }
  bool boolean(bool v) override { return put(Value(v)); }
  bool number_integer(number_integer_t v) override { return put(Value(int64_t(v))); }
  bool number_unsigned(number_unsigned_t v) override { return put(Value(uint64_t(v))); }
  // The source text is kept, not the double, so no digits are lost.
  bool number_float(number_float_t, const string_t& text) override {
    return put(Value::RawNumber(text));
  }
  bool string(string_t& v) override { return put(Value(std::move(v))); }
  bool binary(binary_t&) override { return false; }
  bool start_object(std::size_t) override { return open(Value::Object()); }
  bool key(string_t& k) override {
    // Each open container, arrays too, has its own key slot, so a nested object cannot overwrite
    // the name its parent waits to use.
    keys_.back() = std::move(k);
    return true;
  }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(Value::Array()); }
  bool end_array() override { return close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    failed_ = true;
    return false;
  }

  bool done() const { return !failed_ && have_root_ && stack_.empty(); }
  Value take() { return std::move(root_); }

 private:
  bool put(Value v) {
    if (stack_.empty()) {
      root_ = std::move(v);
      have_root_ = true;
      return true;
    }
    Value& parent = stack_.back();
    if (parent.kind() == Value::Kind::kObject) {
      parent.Add(keys_.back(), std::move(v));
    } else {
      parent.Push(std::move(v));
    }
    return true;
  }
  bool open(Value v) {
    // Tested before the push: with 64 containers open, the 65th is refused.
    if (stack_.size() >= kMaxDepth) return false;
    stack_.push_back(std::move(v));
    keys_.emplace_back();
    return true;
  }
  bool close() {
    Value v = std::move(stack_.back());
    stack_.pop_back();
    // The closed container's slot must go before put(), which reads the parent's name from the
    // back of `keys_`.
    keys_.pop_back();
    return put(std::move(v));
  }

  std::vector<Value> stack_;
  std::vector<std::string> keys_;
  Value root_;
  bool have_root_ = false;
  bool failed_ = false;
};

}  // namespace

base::Result<Value> ParseLenient(std::string_view text) {
  Builder b;
  bool ok = false;
  try {
    // The final argument makes the parser refuse text after the value.
    ok = nlohmann::json::sax_parse(text, &b, nlohmann::json::input_format_t::json, true);
  } catch (const std::exception&) {
    ok = false;
  }
  if (!ok || !b.done()) return base::json::ErrInvalid;
  return b.take();
}

}  // namespace kestry::networkconfig
