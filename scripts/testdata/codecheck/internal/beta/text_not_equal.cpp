// Planted: a text compared with != against a constant.
#include <string_view>
#include "internal/base/error.h"
inline constexpr std::string_view kFull = "BETA_FULL";
bool Other(const kestry::base::Result<int>& r) { return r.error().text() != kFull; }
