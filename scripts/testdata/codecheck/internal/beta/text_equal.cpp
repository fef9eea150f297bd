// Planted: a text compared with ==.
#include "internal/base/error.h"
bool End(const kestry::base::Error& err) { return err.text() == "EOF"; }
