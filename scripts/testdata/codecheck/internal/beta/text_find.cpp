// Planted: a code searched for in a text.
#include <string>
#include "internal/base/error.h"
bool Full(const kestry::base::Error& err) {
  return err.text().find("BETA_FULL") != std::string::npos;
}
