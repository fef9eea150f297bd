// A forgiving JSON reader for lines exchanged with the peer's config
// control: it keeps every object member in input order, duplicates
// included, so that the record decoders can let the last one win, match
// names without regard to letter case, and ignore unknown members.
#ifndef KESTRY_INTERNAL_NETWORKCONFIG_LENIENT_JSON_H_
#define KESTRY_INTERNAL_NETWORKCONFIG_LENIENT_JSON_H_

#include <string_view>

#include "internal/base/error.h"
#include "internal/base/json.h"

namespace kestry::networkconfig {

// Parses exactly one JSON value, white space around it allowed. Malformed
// text, invalid UTF-8 and nesting deeper than 64 give base::json::ErrInvalid.
// Integers keep their exact value; other numbers keep their text.
base::Result<base::json::Value> ParseLenient(std::string_view text);

}  // namespace kestry::networkconfig

#endif  // KESTRY_INTERNAL_NETWORKCONFIG_LENIENT_JSON_H_
