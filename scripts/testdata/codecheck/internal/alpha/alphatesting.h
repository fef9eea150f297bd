// Clean: a test helper may make its own codes and read texts.
#include "internal/base/error.h"
inline const kestry::base::Error ErrFake = kestry::base::Error::New("ALPHA_BUSY");
inline bool Fake(const kestry::base::Error& err) { return err.text() == "ALPHA_BUSY"; }
