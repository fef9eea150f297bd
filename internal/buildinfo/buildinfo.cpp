#include "internal/buildinfo/buildinfo.h"

// KESTRY_BUILD_COMMIT and KESTRY_BUILD_DATE, written by stamp.cmake.
#include "build_stamp.h"

namespace kestry::buildinfo {

constinit const std::string_view Commit = KESTRY_BUILD_COMMIT;
constinit const std::string_view BuildDate = KESTRY_BUILD_DATE;

}  // namespace kestry::buildinfo
