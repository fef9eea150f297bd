// Planted: a text searched with strstr.
#include <cstring>
#include "internal/base/error.h"
bool Full(const kestry::base::Error& err) {
  return std::strstr(err.text().c_str(), "FULL") != nullptr;
}
