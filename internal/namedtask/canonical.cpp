// The canonical JSON form of a task definition and its strict decoder.
#include <charconv>
#include <cstdint>
#include <limits>
#include <string>

#include "internal/base/encoding.h"
#include "internal/base/json.h"
#include "internal/namedtask/namedtask.h"

namespace kestry::namedtask {

namespace {

// Appends canonical JSON text; the first text that cannot be canonical
// (invalid UTF-8) makes the whole encoding fail.
class CanonicalWriter {
 public:
  void Raw(std::string_view s) { out_.append(s); }
  // Skips the UTF-8 check that String makes, so it fits only the fixed member names written in
  // WriteCanonical. Names that come from data go through String instead.
  void Key(std::string_view key) {
    base::json::AppendQuoted(out_, key, /*escape_html=*/true);
    out_.push_back(':');
  }
  void String(std::string_view s) {
    // A bad string does not stop the writing: the flag drops to false, nothing sets it back, and
    // DefinitionBytes looks at it once at the end. This lets the writing functions go without
    // error returns.
    if (!base::ValidUTF8(s)) ok_ = false;
    base::json::AppendQuoted(out_, s, /*escape_html=*/true);
  }
  void Unsigned(uint64_t v) { out_.append(std::to_string(v)); }
  void Signed(int64_t v) { out_.append(std::to_string(v)); }
  bool ok() const { return ok_; }
  std::string& out() { return out_; }

 private:
  std::string out_;
  bool ok_ = true;
};

// Keeps an absent list apart from an empty one: no list gives null, an empty list gives [], and a
// and b give ["a","b"]. DecodeParameter restores the same difference, which the byte comparison in
// Register depends on.
void WriteStrings(CanonicalWriter& w, const std::optional<std::vector<std::string>>& list) {
  if (!list) return w.Raw("null");
  w.Raw("[");
  for (size_t i = 0; i < list->size(); ++i) {
    if (i) w.Raw(",");
    w.String((*list)[i]);
  }
  w.Raw("]");
}

// The order of members here is part of the format. Register encodes a decoded definition again and
// compares it with the signed bytes, so moving, renaming or adding a member, or adding a space,
// would make definitions signed in the present form fail.
void WriteCanonical(CanonicalWriter& w, const Definition& d) {
  w.Raw("{");
  w.Key("schema");
  w.Unsigned(d.Schema);
  w.Raw(",");
  w.Key("id");
  w.String(d.ID);
  w.Raw(",");
  w.Key("version");
  w.Unsigned(d.Version);
  w.Raw(",");
  w.Key("executable");
  w.String(d.Executable);
  w.Raw(",");
  w.Key("executableSha256");
  w.String(d.ExecutableSHA256);
  w.Raw(",");
  w.Key("arguments");
  if (!d.Arguments) {
    w.Raw("null");
  } else {
    w.Raw("[");
    for (size_t i = 0; i < d.Arguments->size(); ++i) {
      const Argument& a = (*d.Arguments)[i];
      if (i) w.Raw(",");
      w.Raw("{");
      w.Key("literal");
      // Both members are written for either sort of argument. A literal -v becomes
      // {"literal":"-v","parameter":""} and a reference to name becomes
      // {"literal":null,"parameter":"name"}; an empty literal is "" and so stays distinct from
      // null.
      if (a.Literal) {
        w.String(*a.Literal);
      } else {
        w.Raw("null");
      }
      w.Raw(",");
      w.Key("parameter");
      w.String(a.Parameter);
      w.Raw("}");
    }
    w.Raw("]");
  }
  w.Raw(",");
  w.Key("parameters");
  if (!d.Parameters) {
    w.Raw("null");
  } else {
    w.Raw("[");
    for (size_t i = 0; i < d.Parameters->size(); ++i) {
      const Parameter& p = (*d.Parameters)[i];
      if (i) w.Raw(",");
      w.Raw("{");
      w.Key("name");
      w.String(p.Name);
      w.Raw(",");
      w.Key("kind");
      w.String(p.Kind);
      w.Raw(",");
      w.Key("values");
      WriteStrings(w, p.Values);
      w.Raw(",");
      w.Key("minimum");
      w.Signed(p.Minimum);
      w.Raw(",");
      w.Key("maximum");
      w.Signed(p.Maximum);
      w.Raw("}");
    }
    w.Raw("]");
  }
  w.Raw(",");
  w.Key("workingDirectory");
  w.String(d.WorkingDirectory);
  w.Raw(",");
  w.Key("environment");
  if (!d.Environment) {
    w.Raw("null");
  } else {
    // std::map keeps its keys in byte order.
    w.Raw("{");
    bool first = true;
    for (const auto& [name, value] : *d.Environment) {
      if (!first) w.Raw(",");
      first = false;
      // Environment names are data, so they need the UTF-8 check of String; the colon that Key
      // would add is written by hand.
      w.String(name);
      w.Raw(":");
      w.String(value);
    }
    w.Raw("}");
  }
  w.Raw(",");
  w.Key("timeoutMs");
  w.Unsigned(d.TimeoutMS);
  w.Raw(",");
  w.Key("maximumOutputBytes");
  w.Unsigned(d.MaximumOutputBytes);
  w.Raw(",");
  w.Key("privilege");
  w.String(d.Privilege);
  w.Raw(",");
  w.Key("sideEffects");
  w.String(d.SideEffects);
  w.Raw(",");
  w.Key("cleanup");
  w.String(d.Cleanup);
  w.Raw("}");
}

// ---- decoding ----

using base::json::ObjectReader;
using base::json::Value;

// Reads into 64 bits first so that a large number is refused and not cut down: 4294967296 would
// otherwise wrap to 0. On failure the target keeps its old value.
bool ReadUint32(ObjectReader& r, std::string_view key, uint32_t* out) {
  uint64_t v = 0;
  r.Uint64(key, &v);
  if (r.status()) return false;
  if (v > std::numeric_limits<uint32_t>::max()) return false;
  *out = static_cast<uint32_t>(v);
  return true;
}

// A member that must be present and is either null or an array.
bool ReadNullableArray(ObjectReader& r, std::string_view key, const Value** out) {
  const Value* m = r.Get(key);
  if (m == nullptr) return false;
  if (!m->is_null() && m->kind() != Value::Kind::kArray) return false;
  *out = m;
  return true;
}

bool DecodeArgument(const Value& v, Argument* out) {
  ObjectReader r(v);
  const Value* literal = r.Get("literal");
  if (literal == nullptr) return false;
  if (literal->kind() == Value::Kind::kString) {
    // Stays unset when the member is null, which validate and ResolveLocked take as a reference to
    // a parameter.
    out->Literal = literal->AsString();
  } else if (!literal->is_null()) {
    return false;
  }
  r.String("parameter", &out->Parameter);
  return !r.Finish();
}

bool DecodeParameter(const Value& v, Parameter* out) {
  ObjectReader r(v);
  r.String("name", &out->Name).String("kind", &out->Kind);
  const Value* values = nullptr;
  if (!ReadNullableArray(r, "values", &values)) return false;
  if (!values->is_null()) {
    // Made before the loop so that [] gives a list with no items. Without this it would look like
    // null and be encoded differently.
    out->Values.emplace();
    for (const Value& item : values->Items()) {
      if (item.kind() != Value::Kind::kString) return false;
      out->Values->push_back(item.AsString());
    }
  }
  r.Int64("minimum", &out->Minimum).Int64("maximum", &out->Maximum);
  return !r.Finish();
}

// Checks the shape of the document only: members, types and 32-bit ranges. Limits and cross
// references are left to validate. After a failure the definition may be half filled, and
// DecodeDefinition then drops it.
bool Decode(const Value& root, Definition* d) {
  ObjectReader r(root);
  if (!ReadUint32(r, "schema", &d->Schema)) return false;
  r.String("id", &d->ID);
  if (!ReadUint32(r, "version", &d->Version)) return false;
  r.String("executable", &d->Executable).String("executableSha256", &d->ExecutableSHA256);
  if (r.status()) return false;

  const Value* arguments = nullptr;
  if (!ReadNullableArray(r, "arguments", &arguments)) return false;
  if (!arguments->is_null()) {
    d->Arguments.emplace();
    for (const Value& item : arguments->Items()) {
      Argument a;
      if (!DecodeArgument(item, &a)) return false;
      d->Arguments->push_back(std::move(a));
    }
  }

  const Value* parameters = nullptr;
  if (!ReadNullableArray(r, "parameters", &parameters)) return false;
  if (!parameters->is_null()) {
    d->Parameters.emplace();
    for (const Value& item : parameters->Items()) {
      Parameter p;
      if (!DecodeParameter(item, &p)) return false;
      d->Parameters->push_back(std::move(p));
    }
  }

  r.String("workingDirectory", &d->WorkingDirectory);
  const Value* environment = r.Get("environment");
  if (environment == nullptr) return false;
  if (environment->kind() == Value::Kind::kObject) {
    // An empty object gives an empty map, while null leaves the member unset, so each is written
    // back the way it came.
    d->Environment.emplace();
    for (const auto& [name, value] : environment->Members()) {
      if (value.kind() != Value::Kind::kString) return false;
      // The reader refuses duplicate names, so nothing is overwritten here.
      d->Environment->emplace(name, value.AsString());
    }
  } else if (!environment->is_null()) {
    return false;
  }

  if (!ReadUint32(r, "timeoutMs", &d->TimeoutMS)) return false;
  if (!ReadUint32(r, "maximumOutputBytes", &d->MaximumOutputBytes)) return false;
  r.String("privilege", &d->Privilege)
      .String("sideEffects", &d->SideEffects)
      .String("cleanup", &d->Cleanup);
  return !r.Finish();
}

}  // namespace

// Validates before writing, so an unacceptable definition never gets a canonical form and the
// error of validate, with its detail, reaches the caller.
base::Result<std::string> DefinitionBytes(const Definition& d) {
  KESTRY_RETURN_IF_ERROR(validate(d));
  CanonicalWriter w;
  WriteCanonical(w, d);
  // The size is that of the finished text, escapes and member names included, so a definition
  // whose fields each keep their own limit can still be too large as a whole.
  if (!w.ok() || w.out().size() > MaxDefinitionBytes) return ErrDefinition;
  return std::move(w.out());
}

// Success means that the shape fits, not that the values are acceptable or the text canonical.
// Register settles both by passing the result to DefinitionBytes.
base::Result<Definition> DecodeDefinition(std::string_view text) {
  base::json::ReadLimits limits;
  limits.max_bytes = MaxDefinitionBytes;
  // The deepest nesting in a definition is four containers: the root object, the parameters array,
  // one parameter and its values array.
  limits.max_depth = 8;
  auto root = base::json::ReadStrict(text, limits);
  if (!root.ok()) return ErrDefinition;
  Definition d;
  if (!Decode(*root, &d)) return ErrDefinition;
  return d;
}

}  // namespace kestry::namedtask
