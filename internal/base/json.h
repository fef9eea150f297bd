// JSON values, one writer with kestry's escaping rules, and strict readers.
//
// Writing: build a `Value` (objects keep members in the order they were
// added) and `Write` it. Strings are escaped the way kestry's peers expect:
// '"' and '\\' escaped, \b \f \n \r \t, other control characters as \u00xx,
// '<' '>' '&' as \u003c \u003e \u0026 (unless escape_html is off), U+2028 and
// U+2029 as \u2028 \u2029, each byte that is not part of well-formed UTF-8
// as \ufffd (U+FFFD), everything else as its own UTF-8 bytes.
//
// Reading: `ReadStrict` accepts exactly one value with nothing but white
// space after it, refuses duplicate member names, and caps size and depth.
// `ObjectReader` then takes members by name and refuses unknown ones.
#ifndef KESTRY_INTERNAL_BASE_JSON_H_
#define KESTRY_INTERNAL_BASE_JSON_H_

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/error.h"

namespace kestry::base::json {

// "JSON_INVALID": malformed, oversized, too deep, duplicate or unknown
// members, wrong types. Readers that need their own code wrap or replace it.
inline const Error ErrInvalid = Error::New("JSON_INVALID");

class Value {
 public:
  enum class Kind { kNull, kBool, kNumber, kString, kArray, kObject };
  using Member = std::pair<std::string, Value>;

  Value() = default;                                      // null
  Value(bool b);                                          // NOLINT
  Value(int v) : Value(static_cast<int64_t>(v)) {}        // NOLINT
  Value(unsigned v) : Value(static_cast<uint64_t>(v)) {}  // NOLINT
  Value(int64_t v);                                       // NOLINT
  Value(uint64_t v);                                      // NOLINT
  Value(std::string s);                                   // NOLINT
  Value(const char* s) : Value(std::string(s)) {}         // NOLINT
  Value(std::string_view s) : Value(std::string(s)) {}    // NOLINT
  static Value Null() { return Value(); }
  static Value Array();
  static Value Object();
  // A number written exactly as `text` (which must be a valid JSON number).
  static Value RawNumber(std::string text);

  Kind kind() const { return kind_; }
  bool is_null() const { return kind_ == Kind::kNull; }

  // Builders. Add appends an object member (declared order); Push appends an
  // array element. Both return *this for chaining.
  Value& Add(std::string key, Value v);
  Value& Push(Value v);

  // Accessors; the caller checks kind() first.
  bool AsBool() const { return bool_; }
  const std::string& AsString() const { return text_; }  // string value
  // The number as written; integers read by ReadStrict are kept as their
  // decimal value, which differs from the text only for "-0" (read as "0").
  const std::string& NumberText() const { return text_; }
  const std::vector<Value>& Items() const { return items_; }
  const std::vector<Member>& Members() const { return members_; }
  // nullptr when absent or not an object.
  const Value* Find(std::string_view key) const;

  // Integer readings of a number: fail (ErrInvalid) for fractions, exponents,
  // out-of-range values and non-numbers.
  Result<int64_t> ToInt64() const;
  Result<uint64_t> ToUint64() const;

 private:
  Kind kind_ = Kind::kNull;
  bool bool_ = false;
  std::string text_;
  std::vector<Value> items_;
  std::vector<Member> members_;
};

struct WriteOptions {
  // Blanks per nesting level; 0 writes compact JSON with no white space.
  int indent = 0;
  // Object members in byte order of their keys instead of declared order.
  bool sort_keys = false;
  bool escape_html = true;
  // One "\n" after the value (what an encoder writing a stream does).
  bool trailing_newline = false;
};

// Indented output puts every member and element on its own line, opens a
// non-empty object or array at the end of its member line and closes it at
// the member's indentation; empty ones are written {} and [].
std::string Write(const Value& v, const WriteOptions& options = {});

// Appends `text` as a quoted JSON string with the escaping rules above.
void AppendQuoted(std::string& out, std::string_view text, bool escape_html = true);

struct ReadLimits {
  size_t max_bytes = 1 << 20;
  int max_depth = 64;
};

// Parses exactly one JSON value. Duplicate member names, anything but white
// space after the value, invalid UTF-8, more than max_bytes or deeper
// nesting than max_depth give ErrInvalid.
Result<Value> ReadStrict(std::string_view text, const ReadLimits& limits = {});

// Takes the members of one object by name. Finish() fails when a member was
// never asked for, so unknown members are refused.
class ObjectReader {
 public:
  // ErrInvalid from status() when `v` is not an object. `v` must outlive the
  // reader.
  explicit ObjectReader(const Value& v);
  Error status() const { return status_; }

  // The member or nullptr; marks it as known.
  const Value* Get(std::string_view key);
  // Typed reads: a missing member is an error unless `optional` is set (then
  // *out is left alone). Wrong types are errors, null included (read a member
  // that may be null with Get). Integer reads refuse fractions, exponents and
  // out-of-range values. Errors are sticky: the first one is kept and
  // returned by Finish(); later reads do nothing.
  ObjectReader& String(std::string_view key, std::string* out, bool optional = false);
  ObjectReader& Uint64(std::string_view key, uint64_t* out, bool optional = false);
  ObjectReader& Int64(std::string_view key, int64_t* out, bool optional = false);
  ObjectReader& Bool(std::string_view key, bool* out, bool optional = false);
  // The first error, or ErrInvalid for a member that was never read.
  Error Finish();

 private:
  const Value* obj_;
  std::vector<bool> seen_;
  Error status_;
};

}  // namespace kestry::base::json

#endif  // KESTRY_INTERNAL_BASE_JSON_H_
