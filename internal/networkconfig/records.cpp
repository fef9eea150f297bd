/*
 * Turns the config records into JSON and back. On the way out, ToJSON builds an object member by
 * member and Line serializes it. On the way in, decodeText parses the text and hands the value to
 * a decodeInto overload, which pairs member names with small decoders bound to the record's own
 * fields; decodeObject then walks the input and runs the matching decoder. Decoders write straight
 * into the record, so a failure can leave it half filled, and decodeText returns the error instead
 * of that record.
 */
#include "internal/networkconfig/records.h"

#include <functional>
#include <utility>

#include "internal/networkconfig/lenient_json.h"

namespace kestry::networkconfig {
namespace {

using base::Error;
using base::json::Value;

// Plain overload for integers, which have no ToJSON of their own; overload resolution prefers it
// to the template below. An empty optional gives a default Value, written as null, while an empty
// vector gives [].
Value list(const std::optional<std::vector<int64_t>>& v) {
  if (!v) return Value();
  Value out = Value::Array();
  for (int64_t x : *v) out.Push(Value(x));
  return out;
}

template <typename T>
Value list(const std::optional<std::vector<T>>& v) {
  if (!v) return Value();
  Value out = Value::Array();
  for (const T& x : *v) out.Push(ToJSON(x));
  return out;
}

// ---- lenient decoding ----

bool asciiEqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = char(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = char(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

using FieldDecoder = std::function<Error(const Value&)>;
// The decoder holds a raw pointer or reference into the record being filled, so a Field table must
// not outlive that record. The decodeInto overloads build theirs as a temporary for one call.
struct Field {
  std::string_view name;
  FieldDecoder decode;
};

// Decodes the members of `v` into `fields` in input order, so a later
// duplicate overrides an earlier one. null leaves a field alone (list
// fields handle null themselves).
Error decodeObject(const Value& v, const std::vector<Field>& fields) {
  // Comes before the kind check so that null counts as success: a "service" of null, or a whole
  // text of null, leaves the record as it was.
  if (v.is_null()) return {};
  if (v.kind() != Value::Kind::kObject) return base::json::ErrInvalid;
  for (const auto& [key, member] : v.Members()) {
    const Field* match = nullptr;
    // The exact pass runs over the whole table before letter case is ignored, so an exact name
    // cannot lose to an earlier entry that differs only in case.
    for (const Field& f : fields) {
      if (f.name == key) {
        match = &f;
        break;
      }
    }
    if (match == nullptr) {
      for (const Field& f : fields) {
        if (asciiEqualFold(f.name, key)) {
          match = &f;
          break;
        }
      }
    }
    // An unknown member is skipped whatever its value holds, so a peer may send members this table
    // does not know.
    if (match == nullptr) continue;
    // The first failing member ends the walk, but members decoded before it have already changed
    // the record.
    KESTRY_RETURN_IF_ERROR(match->decode(member));
  }
  return {};
}

FieldDecoder str(std::string* out) {
  return [out](const Value& v) -> Error {
    if (v.is_null()) return {};
    if (v.kind() != Value::Kind::kString) return base::json::ErrInvalid;
    *out = v.AsString();
    return {};
  };
}
FieldDecoder boolean(bool* out) {
  return [out](const Value& v) -> Error {
    if (v.is_null()) return {};
    if (v.kind() != Value::Kind::kBool) return base::json::ErrInvalid;
    *out = v.AsBool();
    return {};
  };
}
FieldDecoder i64(int64_t* out) {
  return [out](const Value& v) -> Error {
    if (v.is_null()) return {};
    if (v.kind() != Value::Kind::kNumber) return base::json::ErrInvalid;
    auto r = v.ToInt64();
    // The kind check lets through 1.5 or 9223372036854775808, as both are numbers; the conversion
    // is what rejects them. The field is written only after it succeeds.
    if (!r.ok()) return base::json::ErrInvalid;
    *out = *r;
    return {};
  };
}
FieldDecoder u64(uint64_t* out) {
  return [out](const Value& v) -> Error {
    if (v.is_null()) return {};
    if (v.kind() != Value::Kind::kNumber) return base::json::ErrInvalid;
    auto r = v.ToUint64();
    if (!r.ok()) return base::json::ErrInvalid;
    *out = *r;
    return {};
  };
}

// Declared ahead of listOf because its call to decodeInto depends on T: ordinary lookup sees only
// what stands above the template, and argument-dependent lookup does not search this unnamed
// namespace.
Error decodeInto(const Value& v, Service& s);
Error decodeInto(const Value& v, Grant& g);
Error decodeInto(const Value& v, Request& r);

// Gives integers the same entry point as the records, so listOf can serve both kinds of element.
Error decodeInto(const Value& v, int64_t& x) { return i64(&x)(v); }

// A list decodes element by element into what is there (as a duplicate
// member would), then drops what is left over; null empties it.
template <typename T>
FieldDecoder listOf(std::optional<std::vector<T>>* out) {
  return [out](const Value& v) -> Error {
    if (v.is_null()) {
      out->reset();
      return {};
    }
    if (v.kind() != Value::Kind::kArray) return base::json::ErrInvalid;
    // Starts from the elements already there, so repeated lists merge by position:
    // [{"target":"a"}] followed by [{"name":"b"}] yields one service with both fields set. If an
    // element fails, the old contents have already been moved out, which is acceptable because the
    // whole record is dropped.
    std::vector<T> items = out->has_value() ? std::move(**out) : std::vector<T>();
    const auto& src = v.Items();
    // Cuts surplus elements and adds default ones. With 3, 1 already held, a second list [null]
    // shrinks it to one element, and the null leaves that 3 in place.
    items.resize(src.size());
    for (size_t i = 0; i < src.size(); ++i) KESTRY_RETURN_IF_ERROR(decodeInto(src[i], items[i]));
    *out = std::move(items);
    return {};
  };
}

Error decodeInto(const Value& v, Service& s) {
  // These names must match those ToJSON writes. A misspelled one would raise no error here, since
  // its member would pass as unknown and the field would keep its default.
  return decodeObject(v, {{"target", str(&s.Target)},
                          {"name", str(&s.Name)},
                          {"paused", boolean(&s.Paused)},
                          {"maxConnections", i64(&s.MaxConnections)},
                          {"idleSeconds", i64(&s.IdleSeconds)}});
}

Error decodeInto(const Value& v, Grant& g) {
  return decodeObject(v, {{"enabled", boolean(&g.Enabled)},
                          {"direct", boolean(&g.Direct)},
                          {"pause", boolean(&g.Pause)},
                          {"name", boolean(&g.Name)},
                          {"limits", boolean(&g.Limits)},
                          {"maxConnections", i64(&g.MaxConnections)},
                          {"maxIdleSeconds", i64(&g.MaxIdleSeconds)}});
}

Error decodeInto(const Value& v, Request& r) {
  // "service" and "grant" decode into the existing nested record, not a fresh one, so a second
  // "service" member changes just the fields it names.
  return decodeObject(v, {{"id", str(&r.ID)},
                          {"kind", str(&r.Kind)},
                          {"version", u64(&r.Version)},
                          {"grantVersion", u64(&r.GrantVersion)},
                          {"index", i64(&r.Index)},
                          {"service", [&r](const Value& x) { return decodeInto(x, r.Service); }},
                          {"grant", [&r](const Value& x) { return decodeInto(x, r.Grant); }},
                          {"approve", boolean(&r.Approve)},
                          {"requestId", str(&r.RequestID)}});
}

Error decodeInto(const Value& v, Snapshot& s) {
  // The three lists go through listOf, where null clears the optional; null for the other members
  // changes nothing.
  return decodeObject(v, {{"localPaused", listOf(&s.LocalPaused)},
                          {"protocol", str(&s.Protocol)},
                          {"supported", boolean(&s.Supported)},
                          {"version", u64(&s.Version)},
                          {"grantVersion", u64(&s.GrantVersion)},
                          {"grant", [&s](const Value& x) { return decodeInto(x, s.Grant); }},
                          {"services", listOf(&s.Services)},
                          {"pending", listOf(&s.Pending)},
                          {"result", str(&s.Result)},
                          {"resultId", str(&s.ResultID)}});
}

template <typename T>
base::Result<T> decodeText(std::string_view text) {
  auto v = ParseLenient(text);
  if (!v.ok()) return v.error();
  // Starts from default values, so a member missing from the text reads as zero, false or an empty
  // string.
  T out;
  Error err = decodeInto(*v, out);
  if (err) return err;
  return out;
}

}  // namespace

Value ToJSON(const Service& s) {
  // The order of the Add calls is the order of the members on the wire.
  Value v = Value::Object();
  v.Add("target", s.Target)
      .Add("name", s.Name)
      .Add("paused", s.Paused)
      .Add("maxConnections", s.MaxConnections)
      .Add("idleSeconds", s.IdleSeconds);
  return v;
}

Value ToJSON(const Grant& g) {
  Value v = Value::Object();
  v.Add("enabled", g.Enabled)
      .Add("direct", g.Direct)
      .Add("pause", g.Pause)
      .Add("name", g.Name)
      .Add("limits", g.Limits)
      .Add("maxConnections", g.MaxConnections)
      .Add("maxIdleSeconds", g.MaxIdleSeconds);
  return v;
}

Value ToJSON(const Request& r) {
  Value v = Value::Object();
  v.Add("id", r.ID)
      .Add("kind", r.Kind)
      .Add("version", r.Version)
      .Add("grantVersion", r.GrantVersion)
      .Add("index", r.Index)
      .Add("service", ToJSON(r.Service))
      .Add("grant", ToJSON(r.Grant))
      .Add("approve", r.Approve)
      .Add("requestId", r.RequestID);
  return v;
}

Value ToJSON(const Snapshot& s) {
  Value v = Value::Object();
  v.Add("localPaused", list(s.LocalPaused))
      .Add("protocol", s.Protocol)
      .Add("supported", s.Supported)
      .Add("version", s.Version)
      .Add("grantVersion", s.GrantVersion)
      .Add("grant", ToJSON(s.Grant))
      .Add("services", list(s.Services))
      .Add("pending", list(s.Pending))
      .Add("result", s.Result)
      .Add("resultId", s.ResultID);
  return v;
}

std::string Line(const Request& r) {
  base::json::WriteOptions opts;
  // The newline is the record separator on the control stream. JSON escapes line breaks inside
  // strings, so a compact record cannot be split in the middle.
  opts.trailing_newline = true;
  return base::json::Write(ToJSON(r), opts);
}

std::string Line(const Snapshot& s) {
  base::json::WriteOptions opts;
  opts.trailing_newline = true;
  return base::json::Write(ToJSON(s), opts);
}

base::Result<Request> DecodeRequest(std::string_view text) { return decodeText<Request>(text); }
base::Result<Snapshot> DecodeSnapshot(std::string_view text) { return decodeText<Snapshot>(text); }

}  // namespace kestry::networkconfig
