// Clean: tests may make their own codes and assert on texts.
#include "internal/alpha/alpha.h"
const kestry::base::Error ErrLocal = kestry::base::Error::New("ALPHA_BUSY");
bool Same(const kestry::base::Error& err) { return err.text() == "ALPHA_BUSY"; }
