// Planted: a text matched by its start.
#include "internal/base/error.h"
bool Beta(const kestry::base::Error& err) { return err.text().starts_with("BETA_"); }
