// Planted: a code of another file made again.
#include "internal/base/error.h"
const kestry::base::Error ErrBusy = kestry::base::Error::New("ALPHA_BUSY");
