/*
 * Turns the JSON of one input event into an Event and back. Decoding finds where the first value
 * ends, hands that slice to the strict JSON reader, and then maps each member to a field through
 * its position in a name table. Whatever follows the slice may only be blank. Encoding leaves zero
 * fields out, and decoding gives absent members their default again.
 */
#include <cctype>
#include <limits>

#include "internal/base/encoding.h"
#include "internal/base/json.h"
#include "internal/remotesession/remotesession.h"

namespace kestry::remotesession {

namespace {

namespace json = base::json;

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Where the first JSON value of `text` ends: brackets are matched outside
// strings, a scalar ends at a blank or a structural character. A value that
// never closes runs to the end, so the decoder reports it.
size_t FirstValueEnd(std::string_view text) {
  // For `{"a":"}"} x` the brace inside the string is not counted, so the result is 9, just past
  // the outer brace.
  size_t i = 0;
  while (i < text.size() && IsBlank(text[i])) ++i;
  if (i == text.size()) return i;
  const char first = text[i];
  // Braces and square brackets share one depth count, so a mismatched pair such as `{]` still ends
  // the value; the JSON reader judges the slice.
  if (first == '{' || first == '[' || first == '"') {
    int depth = 0;
    bool in_string = false;
    for (; i < text.size(); ++i) {
      const char c = text[i];
      if (in_string) {
        // Skips the escaped character, so `\"` does not end the string. A backslash at the very
        // end moves i past the text, which is why the fallthrough returns text.size() and not i.
        if (c == '\\') {
          ++i;
        } else if (c == '"') {
          in_string = false;
          if (depth == 0) return i + 1;
        }
      } else if (c == '"') {
        in_string = true;
      } else if (c == '{' || c == '[') {
        ++depth;
      } else if (c == '}' || c == ']') {
        if (--depth == 0) return i + 1;
      }
    }
    return text.size();
  }
  // Text that starts with a stray `]` or `,` stops here at once. The slice then holds no value,
  // and the JSON reader's error is what Decode returns.
  while (i < text.size() && !IsBlank(text[i]) &&
         std::string_view("{}[],:\"").find(text[i]) == std::string_view::npos) {
    ++i;
  }
  return i;
}

base::Error Invalid(std::string_view detail) { return base::WithDetail(json::ErrInvalid, detail); }

// `max` is inclusive: with 65535, the value 65536 is out of range. A number that does not convert,
// such as -1, gets the same answer.
base::Result<uint64_t> Unsigned(const json::Value& v, uint64_t max, std::string_view name) {
  if (v.kind() != json::Value::Kind::kNumber) return Invalid(std::string(name) + " not a number");
  auto n = v.ToUint64();
  if (!n.ok() || *n > max) return Invalid(std::string(name) + " out of range");
  return *n;
}

}  // namespace

base::Result<Event> Decode(base::ByteView raw) {
  // Checked before any parsing and on the raw length, so trailing blanks count towards the limit.
  if (raw.size() > kMaxEventBytes) return ErrEventSize;
  const std::string_view text(reinterpret_cast<const char*>(raw.data()), raw.size());
  const size_t end = FirstValueEnd(text);
  for (size_t i = end; i < text.size(); ++i) {
    if (!IsBlank(text[i])) {
      // The value itself is judged first, as a streaming decoder would.
      auto first = json::ReadStrict(text.substr(0, end));
      if (!first.ok()) return first.error();
      return ErrEventTrailing;
    }
  }
  auto value = json::ReadStrict(text.substr(0, end));
  if (!value.ok()) return value.error();
  Event e;
  if (value->is_null()) return e;
  if (value->kind() != json::Value::Kind::kObject) return Invalid("event not an object");
  // The index of a name is its case number in the switch below (1 is x, 5 is delta), so both must
  // change together.
  static constexpr std::string_view kNames[] = {"type", "x",     "y",   "button",
                                                "code", "delta", "down"};
  bool seen[std::size(kNames)] = {};
  for (const auto& [key, v] : value->Members()) {
    size_t field = std::size(kNames);
    for (size_t i = 0; i < std::size(kNames); ++i) {
      if (base::EqualFoldASCII(key, kNames[i])) field = i;
    }
    if (field == std::size(kNames)) return Invalid("unknown member " + key);
    // Two spellings of one member would leave it to chance which one wins.
    if (seen[field]) return Invalid("duplicate member " + key);
    // Marked before the null check, so `{"x":null,"x":2}` is still a duplicate.
    seen[field] = true;
    // A null member counts as absent: the field keeps its default, and no type check runs.
    if (v.is_null()) continue;
    switch (field) {
      case 0:
      case 4:
        if (v.kind() != json::Value::Kind::kString) return Invalid(key + " not a string");
        (field == 0 ? e.type : e.code) = v.AsString();
        break;
      case 1:
      case 2: {
        KESTRY_ASSIGN_OR_RETURN(uint64_t n, Unsigned(v, 65535, key));
        (field == 1 ? e.x : e.y) = static_cast<uint16_t>(n);
        break;
      }
      case 3: {
        KESTRY_ASSIGN_OR_RETURN(uint64_t n, Unsigned(v, 255, key));
        e.button = static_cast<uint8_t>(n);
        break;
      }
      case 5: {
        if (v.kind() != json::Value::Kind::kNumber) return Invalid(key + " not a number");
        // Read in 64 bits first, so 2147483648 converts and is then refused by the 32-bit limit
        // instead of wrapping.
        auto n = v.ToInt64();
        if (!n.ok() || *n < std::numeric_limits<int32_t>::min() ||
            *n > std::numeric_limits<int32_t>::max()) {
          return Invalid(key + " out of range");
        }
        e.delta = static_cast<int32_t>(*n);
        break;
      }
      case 6:
        if (v.kind() != json::Value::Kind::kBool) return Invalid(key + " not a bool");
        e.down = v.AsBool();
        break;
    }
  }
  return e;
}

// Only `type` is written unconditionally, even when empty. The order of the Add calls is the order
// of the members in the output.
std::string Encode(const Event& e) {
  json::Value v = json::Value::Object();
  v.Add("type", e.type);
  if (e.x != 0) v.Add("x", static_cast<unsigned>(e.x));
  if (e.y != 0) v.Add("y", static_cast<unsigned>(e.y));
  if (e.button != 0) v.Add("button", static_cast<unsigned>(e.button));
  if (!e.code.empty()) v.Add("code", e.code);
  if (e.delta != 0) v.Add("delta", static_cast<int>(e.delta));
  if (e.down) v.Add("down", true);
  return json::Write(v);
}

}  // namespace kestry::remotesession
