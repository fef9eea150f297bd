// Planted: one code made at two places of one file, the second over a line break.
#include "internal/base/error.h"
kestry::base::Error First() { return kestry::base::Error::New("BETA_FULL"); }
kestry::base::Error Second() {
  return kestry::base::Error::New(
      "BETA_FULL");
}
