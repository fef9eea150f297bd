// Helpers of the record JSON form shared by this unit's record files (records,
// policy, profiles). Not for use outside the unit.
#ifndef KESTRY_INTERNAL_CHAT_RECORD_JSON_H_
#define KESTRY_INTERNAL_CHAT_RECORD_JSON_H_

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/json.h"
#include "internal/chat/records.h"

namespace kestry::chat::record_json {

// Writers: `"key":value`, preceded by a comma unless first.
void AppendKey(std::string& out, std::string_view key, bool first = false);
void AppendString(std::string& out, std::string_view key, std::string_view value,
                  bool first = false);
void AppendInt(std::string& out, std::string_view key, int64_t value, bool first = false);
void AppendBytes(std::string& out, std::string_view key, const OptionalBytes& value);

// One member of a record object and how its value is stored.
struct Field {
  std::string_view name;
  std::function<base::Error(const base::json::Value&)> set;
};

// Fills the fields from the members of object `v` by the rules of `mode`
// (strict: exactly these names, each once; lenient: names regardless of
// case, unknown ones ignored). ErrInvalid on any breach.
base::Error ReadFields(const base::json::Value& v, DecodeMode mode, std::span<const Field> fields);

Field StringField(std::string_view name, std::string* out, DecodeMode mode);
Field IntField(std::string_view name, int64_t* out, DecodeMode mode);
Field BytesField(std::string_view name, OptionalBytes* out);
Field StringListField(std::string_view name, std::optional<std::vector<std::string>>* out,
                      DecodeMode mode);

// In a lenient decode a null leaves a field as it was.
bool NullKept(const base::json::Value& v, DecodeMode mode);

// Parses a record text under the record limits.
base::Result<base::json::Value> ParseRecord(std::string_view text);

}  // namespace kestry::chat::record_json

#endif  // KESTRY_INTERNAL_CHAT_RECORD_JSON_H_
