// Build constants: fixed when the program is built, never changed at run time.
#ifndef KESTRY_INTERNAL_BUILDINFO_BUILDINFO_H_
#define KESTRY_INTERNAL_BUILDINFO_BUILDINFO_H_

#include <string_view>

namespace kestry::buildinfo {

inline constexpr std::string_view Version = "0.1.2";

// The 40 lowercase hexadecimal digits of the source revision; 40 zeros when
// the program was not built from a git checkout.
extern const std::string_view Commit;

// When the build first saw this revision, RFC 3339 in UTC with whole seconds
// and a trailing "Z", e.g. "2026-09-30T02:00:07Z".
extern const std::string_view BuildDate;

}  // namespace kestry::buildinfo

#endif  // KESTRY_INTERNAL_BUILDINFO_BUILDINFO_H_
