/*
 * Holds JSON values as a tree, writes them as text and reads text back strictly. Reading first
 * refuses some raw input, then runs the nlohmann event parser, whose events Builder assembles into
 * a tree on a stack of open containers. Numbers stay text inside a value and are converted when
 * asked for, so no digits are lost on the way. Writing walks the tree recursively under the given
 * options. ObjectReader takes typed members out of an object, keeps the first error and notes
 * which members were asked for, so Finish must come after all the reads.
 */
#include "internal/base/json.h"

#include <cstring>
#include <exception>
#include <nlohmann/json.hpp>
#include <unordered_set>

namespace kestry::base::json {

// ---- Value ----

Value::Value(bool b) : kind_(Kind::kBool), bool_(b) {}
// Kept as decimal text, which is exact over the whole 64-bit range, signed or unsigned.
Value::Value(int64_t v) : kind_(Kind::kNumber), text_(std::to_string(v)) {}
Value::Value(uint64_t v) : kind_(Kind::kNumber), text_(std::to_string(v)) {}
Value::Value(std::string s) : kind_(Kind::kString), text_(std::move(s)) {}

Value Value::Array() {
  Value v;
  v.kind_ = Kind::kArray;
  return v;
}

Value Value::Object() {
  Value v;
  v.kind_ = Kind::kObject;
  return v;
}

// The text is not checked here and WriteValue copies it out unchanged, so the caller must pass a
// valid JSON number. "1.50" stays "1.50".
Value Value::RawNumber(std::string text) {
  Value v;
  v.kind_ = Kind::kNumber;
  v.text_ = std::move(text);
  return v;
}

// Add on anything but an object (Push on anything but an array) first turns
// the value into an empty one of the right kind, so a default-constructed
// Value can be filled directly.
Value& Value::Add(std::string key, Value v) {
  if (kind_ != Kind::kObject) *this = Object();
  // Appended without a search for the same name: a name added twice is held and written twice, and
  // Find returns the first.
  members_.emplace_back(std::move(key), std::move(v));
  return *this;
}

Value& Value::Push(Value v) {
  if (kind_ != Kind::kArray) *this = Array();
  items_.push_back(std::move(v));
  return *this;
}

// A linear scan in insertion order. The pointer refers into this value, so it must not outlive it;
// null means absent or not an object.
const Value* Value::Find(std::string_view key) const {
  if (kind_ != Kind::kObject) return nullptr;
  for (const Member& m : members_) {
    if (m.first == key) return &m.second;
  }
  return nullptr;
}

namespace {

// Parses a JSON integer (-?(0|[1-9][0-9]*)) into sign and magnitude.
// Fractions, exponents, leading zeros and magnitudes above 2^64-1 fail.
bool ParseInteger(const std::string& text, bool* negative, uint64_t* magnitude) {
  size_t i = 0;
  *negative = false;
  if (i < text.size() && text[i] == '-') {
    *negative = true;
    ++i;
  }
  // Catches both the empty text and a lone "-".
  if (i == text.size()) return false;
  // A leading zero must be the last character: "0" and "-0" pass, "01" does not.
  if (text[i] == '0' && i + 1 != text.size()) return false;
  uint64_t v = 0;
  for (; i < text.size(); ++i) {
    char c = text[i];
    if (c < '0' || c > '9') return false;
    uint64_t d = static_cast<uint64_t>(c - '0');
    // Tested before the multiplication, which would wrap around. With v at 1844674407370955161,
    // the digit 5 still fits and gives 2^64-1, while 6 lowers the bound to 1844674407370955160 and
    // fails.
    if (v > (UINT64_MAX - d) / 10) return false;
    v = v * 10 + d;
  }
  *magnitude = v;
  return true;
}

}  // namespace

Result<int64_t> Value::ToInt64() const {
  bool negative = false;
  uint64_t magnitude = 0;
  if (kind_ != Kind::kNumber || !ParseInteger(text_, &negative, &magnitude)) return ErrInvalid;
  if (negative) {
    // The negative side reaches one further than the positive one. A magnitude of exactly 2^63 has
    // no positive int64_t to negate, so INT64_MIN is returned directly.
    if (magnitude > uint64_t{1} << 63) return ErrInvalid;
    return magnitude == uint64_t{1} << 63 ? INT64_MIN : -static_cast<int64_t>(magnitude);
  }
  if (magnitude > static_cast<uint64_t>(INT64_MAX)) return ErrInvalid;
  return static_cast<int64_t>(magnitude);
}

Result<uint64_t> Value::ToUint64() const {
  bool negative = false;
  uint64_t magnitude = 0;
  // A minus sign is refused even on zero: the text "-0" fails here, while ToInt64 reads it as 0.
  if (kind_ != Kind::kNumber || !ParseInteger(text_, &negative, &magnitude) || negative) {
    return ErrInvalid;
  }
  return magnitude;
}

// ---- Writing ----

namespace {

// Length of the well-formed UTF-8 sequence at s[i] (2 to 4), or 0 when the
// bytes there are not one: bad lead byte, missing or bad continuation,
// overlong form, surrogate, or above U+10FFFF.
size_t Utf8SequenceLength(std::string_view s, size_t i, uint32_t* code_point) {
  const auto byte = [&](size_t k) { return static_cast<uint8_t>(s[k]); };
  uint8_t b0 = byte(i);
  size_t n;
  uint32_t cp;
  uint32_t min;
  // 0xc0 and 0xc1 are left out because they could only start overlong forms, and 0xf5 upwards
  // because they would pass U+10FFFF. ASCII bytes give 0 as well, so the caller must deal with
  // them first.
  if (b0 >= 0xc2 && b0 <= 0xdf) {
    n = 2, cp = b0 & 0x1f, min = 0x80;
  } else if (b0 >= 0xe0 && b0 <= 0xef) {
    n = 3, cp = b0 & 0x0f, min = 0x800;
  } else if (b0 >= 0xf0 && b0 <= 0xf4) {
    n = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  if (i + n > s.size()) return 0;
  for (size_t k = 1; k < n; ++k) {
    uint8_t b = byte(i + k);
    if ((b & 0xc0) != 0x80) return 0;
    // Each continuation byte adds six bits: e2 82 ac goes from 0x2 to 0x82 to 0x20ac.
    cp = (cp << 6) | (b & 0x3f);
  }
  // `min` catches overlong forms the lead byte does not reveal: e0 80 80 decodes to 0, below
  // 0x800. The surrogate test catches ed a0 80, which decodes to 0xd800.
  if (cp < min || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return 0;
  *code_point = cp;
  return n;
}

void AppendEscapedByte(std::string& out, uint8_t c) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.append("\\u00");
  out.push_back(kHex[c >> 4]);
  out.push_back(kHex[c & 15]);
}

// Declared ahead because WriteMember and WriteValue call each other.
void WriteValue(std::string& out, const Value& v, const WriteOptions& o, int depth);

void NewLine(std::string& out, const WriteOptions& o, int depth) {
  out.push_back('\n');
  out.append(static_cast<size_t>(o.indent) * static_cast<size_t>(depth), ' ');
}

void WriteMember(std::string& out, const Value::Member& m, const WriteOptions& o, int depth) {
  AppendQuoted(out, m.first, o.escape_html);
  out.push_back(':');
  if (o.indent > 0) out.push_back(' ');
  WriteValue(out, m.second, o, depth);
}

// `depth` is the number of containers open around `v` and serves only the indentation. The
// recursion goes as deep as the value is nested.
void WriteValue(std::string& out, const Value& v, const WriteOptions& o, int depth) {
  const bool indented = o.indent > 0;
  switch (v.kind()) {
    case Value::Kind::kNull:
      out.append("null");
      return;
    case Value::Kind::kBool:
      out.append(v.AsBool() ? "true" : "false");
      return;
    case Value::Kind::kNumber:
      out.append(v.NumberText());
      return;
    case Value::Kind::kString:
      AppendQuoted(out, v.AsString(), o.escape_html);
      return;
    case Value::Kind::kArray: {
      const auto& items = v.Items();
      // An empty container stays on one line even when indenting; the loop below would leave its
      // brackets on separate lines.
      if (items.empty()) {
        out.append("[]");
        return;
      }
      out.push_back('[');
      for (size_t i = 0; i < items.size(); ++i) {
        if (i) out.push_back(',');
        // Items stand one level deeper than the brackets. At depth 0 with an indent of 2, both
        // items of [1,2] get two spaces and the closing bracket none.
        if (indented) NewLine(out, o, depth + 1);
        WriteValue(out, items[i], o, depth + 1);
      }
      if (indented) NewLine(out, o, depth);
      out.push_back(']');
      return;
    }
    case Value::Kind::kObject: {
      const auto& members = v.Members();
      if (members.empty()) {
        out.append("{}");
        return;
      }
      // Pointers are sorted instead of members, so the value stays untouched and nothing is
      // copied. The sort is stable: members with equal names keep their insertion order.
      std::vector<const Value::Member*> order;
      order.reserve(members.size());
      for (const auto& m : members) order.push_back(&m);
      if (o.sort_keys) {
        std::stable_sort(order.begin(), order.end(),
                         [](const Value::Member* a, const Value::Member* b) {
                           return a->first < b->first;  // byte order
                         });
      }
      out.push_back('{');
      for (size_t i = 0; i < order.size(); ++i) {
        if (i) out.push_back(',');
        if (indented) NewLine(out, o, depth + 1);
        WriteMember(out, *order[i], o, depth + 1);
      }
      if (indented) NewLine(out, o, depth);
      out.push_back('}');
      return;
    }
  }
}

}  // namespace

// Accepts any bytes and appends one complete JSON string to `out`. ASCII is handled byte by byte;
// longer sequences are copied whole once checked, or replaced.
void AppendQuoted(std::string& out, std::string_view text, bool escape_html) {
  out.push_back('"');
  size_t i = 0;
  while (i < text.size()) {
    const uint8_t c = static_cast<uint8_t>(text[i]);
    if (c < 0x80) {
      switch (c) {
        case '"':
          out.append("\\\"");
          break;
        case '\\':
          out.append("\\\\");
          break;
        case '\b':
          out.append("\\b");
          break;
        case '\f':
          out.append("\\f");
          break;
        case '\n':
          out.append("\\n");
          break;
        case '\r':
          out.append("\\r");
          break;
        case '\t':
          out.append("\\t");
          break;
        case '<':
        case '>':
        case '&':
          // Escaped, these characters cannot open or close a tag when the JSON is embedded in
          // HTML, and a JSON reader still decodes them to the same text.
          if (escape_html) {
            AppendEscapedByte(out, c);
          } else {
            out.push_back(static_cast<char>(c));
          }
          break;
        default:
          if (c < 0x20) {
            AppendEscapedByte(out, c);
          } else {
            out.push_back(static_cast<char>(c));
          }
      }
      ++i;
      continue;
    }
    uint32_t cp = 0;
    size_t n = Utf8SequenceLength(text, i, &cp);
    if (n == 0) {
      // One replacement per offending byte, then resynchronise on the next.
      out.append("\\ufffd");
      // Only one byte is skipped, so e2 82 followed by "A" gives two replacements and then the
      // "A".
      ++i;
      continue;
    }
    // Line and paragraph separator are valid in JSON strings, but older JavaScript takes them for
    // line ends inside a literal. They are escaped whatever `escape_html` says.
    if (cp == 0x2028 || cp == 0x2029) {
      out.append(cp == 0x2028 ? "\\u2028" : "\\u2029");
    } else {
      out.append(text.substr(i, n));
    }
    i += n;
  }
  out.push_back('"');
}

std::string Write(const Value& v, const WriteOptions& options) {
  std::string out;
  WriteValue(out, v, options, 0);
  if (options.trailing_newline) out.push_back('\n');
  return out;
}

// ---- Reading ----

namespace {

using nlohmann::json;

// Builds Values from the parser's events. Containers are finished bottom-up:
// each open container is a frame that holds its value and, for objects, the
// member names seen so far (duplicates are refused) and the pending name.
class Builder {
 public:
  explicit Builder(int max_depth) : max_depth_(max_depth) {}

  // The handlers return whether the parser may go on; false ends the parse, with the reason left
  // in `error_`.
  bool null() { return Attach(Value()); }
  bool boolean(bool b) { return Attach(Value(b)); }
  // The parser sends integers with a minus sign here and the others to number_unsigned, so
  // together they cover INT64_MIN to UINT64_MAX.
  bool number_integer(json::number_integer_t v) { return Attach(Value(static_cast<int64_t>(v))); }
  bool number_unsigned(json::number_unsigned_t v) {
    return Attach(Value(static_cast<uint64_t>(v)));
  }
  // Fractions, exponents and integers too large for 64 bits arrive here,
  // with the number's text as written.
  bool number_float(json::number_float_t, const json::string_t& text) {
    // The converted double is ignored, as it could have lost digits. 18446744073709551616 is
    // written back as it was read, though ToUint64 refuses it.
    return Attach(Value::RawNumber(text));
  }
  bool string(json::string_t& s) { return Attach(Value(std::move(s))); }
  bool binary(json::binary_t&) { return Fail("binary value"); }

  bool start_object(std::size_t) { return Open(Value::Object()); }
  bool start_array(std::size_t) { return Open(Value::Array()); }
  bool key(json::string_t& k) {
    // A key arrives only inside an open object, so there is a frame to take.
    Frame& f = frames_.back();
    if (!f.names.insert(k).second) return Fail("duplicate member name");
    f.key = std::move(k);
    return true;
  }
  bool end_object() { return Close(); }
  bool end_array() { return Close(); }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) {
    if (!error_) error_ = ErrInvalid;
    return false;
  }

  const Error& error() const { return error_; }
  Value TakeRoot() { return std::move(root_); }

 private:
  // `key` waits here from key() until its value is attached, also while a nested container is open
  // in a frame above. Arrays leave `key` and `names` empty.
  struct Frame {
    Value value;
    std::string key;
    std::unordered_set<std::string> names;
  };

  bool Fail(std::string_view why) {
    if (!error_) error_ = WithDetail(ErrInvalid, why);
    return false;
  }

  bool Attach(Value v) {
    // With no container open, the value is the whole document.
    if (frames_.empty()) {
      root_ = std::move(v);
      return true;
    }
    Frame& f = frames_.back();
    if (f.value.kind() == Value::Kind::kObject) {
      f.value.Add(std::move(f.key), std::move(v));
      // A moved-from string has no specified content, so it is emptied explicitly.
      f.key.clear();
    } else {
      f.value.Push(std::move(v));
    }
    return true;
  }

  bool Open(Value v) {
    // Counts the containers already open, before adding one. With a limit of 2, [[1]] passes and a
    // third bracket fails; scalars do not count.
    if (static_cast<int>(frames_.size()) >= max_depth_) return Fail("nesting too deep");
    frames_.push_back(Frame{std::move(v), {}, {}});
    return true;
  }

  bool Close() {
    // The frame must be popped before Attach, which works on the last frame and would otherwise
    // find the closed container instead of its parent. In {"a":[1]}, closing the array adds [1] to
    // the object under the waiting "a".
    Value v = std::move(frames_.back().value);
    frames_.pop_back();
    return Attach(std::move(v));
  }

  int max_depth_;
  std::vector<Frame> frames_;
  Value root_;
  Error error_;
};

}  // namespace

Result<Value> ReadStrict(std::string_view text, const ReadLimits& limits) {
  // Checked first, so oversized text is never scanned. Exactly `max_bytes` is accepted.
  if (text.size() > limits.max_bytes) return WithDetail(ErrInvalid, "text too large");
  // The parser skips a leading byte order mark; JSON text does not have one.
  if (text.size() >= 3 && std::memcmp(text.data(), "\xef\xbb\xbf", 3) == 0) {
    return WithDetail(ErrInvalid, "byte order mark");
  }
  // The parser takes a NUL byte for the end of the input, so "{}\0junk"
  // would pass; a raw NUL is never valid in JSON text, in strings or out.
  if (text.find('\0') != std::string_view::npos) {
    return WithDetail(ErrInvalid, "NUL byte");
  }
  Builder builder(limits.max_depth);
  bool ok = false;
  try {
    // strict: the value must be followed by nothing but white space. The
    // lexer refuses invalid UTF-8, unescaped control characters and unpaired
    // surrogate escapes.
    ok = json::sax_parse(text.begin(), text.end(), &builder, json::input_format_t::json,
                         /*strict=*/true, /*ignore_comments=*/false);
  } catch (const std::exception&) {
    ok = false;
  }
  // Builder's error is preferred because it can name the cause, such as a duplicate name. The bare
  // ErrInvalid covers an exception that left none recorded.
  if (!ok) return builder.error() ? builder.error() : ErrInvalid;
  return builder.TakeRoot();
}

// ---- ObjectReader ----

namespace {

Error MemberError(std::string_view what, std::string_view key) {
  std::string detail(what);
  detail.push_back(' ');
  // Names may come from a peer: quoted and escaped, and kept short.
  AppendQuoted(detail, key.substr(0, 64));
  return WithDetail(ErrInvalid, detail);
}

}  // namespace

// Keeps a pointer to `v`, not a copy: `v` must outlive the reader and keep its members unchanged,
// since `seen_` has one flag per member index.
ObjectReader::ObjectReader(const Value& v) : obj_(v.kind() == Value::Kind::kObject ? &v : nullptr) {
  if (obj_ == nullptr) {
    status_ = WithDetail(ErrInvalid, "not an object");
  } else {
    seen_.assign(obj_->Members().size(), false);
  }
}

const Value* ObjectReader::Get(std::string_view key) {
  if (obj_ == nullptr) return nullptr;
  const auto& members = obj_->Members();
  for (size_t i = 0; i < members.size(); ++i) {
    if (members[i].first == key) {
      // Looking a member up is enough to make it known to Finish, so nested values can be fetched
      // with Get and read separately.
      seen_[i] = true;
      return &members[i].second;
    }
  }
  return nullptr;
}

namespace {

// Shared shape of the typed reads: finds the member, handles absence, and
// hands present members to `read`, which returns an error for a wrong type.
template <typename Read>
void TypedRead(ObjectReader& r, Error& status, std::string_view key, bool optional, Read read) {
  // After the first error further reads do nothing, so a chain of calls needs one check at its end
  // and reports the earliest problem.
  if (status) return;
  const Value* m = r.Get(key);
  if (m == nullptr) {
    // An absent optional member leaves the output as it was, so the caller can put the default
    // there beforehand.
    if (!optional) status = MemberError("missing member", key);
    return;
  }
  // Being optional excuses absence only: a member that is present as null still fails a String
  // read.
  if (!read(*m)) status = MemberError("wrong type for member", key);
}

}  // namespace

ObjectReader& ObjectReader::String(std::string_view key, std::string* out, bool optional) {
  TypedRead(*this, status_, key, optional, [&](const Value& m) {
    if (m.kind() != Value::Kind::kString) return false;
    *out = m.AsString();
    return true;
  });
  return *this;
}

ObjectReader& ObjectReader::Uint64(std::string_view key, uint64_t* out, bool optional) {
  TypedRead(*this, status_, key, optional, [&](const Value& m) {
    // Values that do not fit count as the wrong type too, among them -1 and 1.0.
    auto v = m.ToUint64();
    if (!v.ok()) return false;
    *out = *v;
    return true;
  });
  return *this;
}

ObjectReader& ObjectReader::Int64(std::string_view key, int64_t* out, bool optional) {
  TypedRead(*this, status_, key, optional, [&](const Value& m) {
    auto v = m.ToInt64();
    if (!v.ok()) return false;
    *out = *v;
    return true;
  });
  return *this;
}

ObjectReader& ObjectReader::Bool(std::string_view key, bool* out, bool optional) {
  TypedRead(*this, status_, key, optional, [&](const Value& m) {
    if (m.kind() != Value::Kind::kBool) return false;
    *out = m.AsBool();
    return true;
  });
  return *this;
}

Error ObjectReader::Finish() {
  // Also returns for a value that was not an object, so `obj_` is not null below.
  if (status_) return status_;
  const auto& members = obj_->Members();
  for (size_t i = 0; i < members.size(); ++i) {
    // The first member nobody asked for is reported and stored in `status_`, so calling Finish
    // again gives the same error.
    if (!seen_[i]) {
      status_ = MemberError("unknown member", members[i].first);
      return status_;
    }
  }
  return Error();
}

}  // namespace kestry::base::json
