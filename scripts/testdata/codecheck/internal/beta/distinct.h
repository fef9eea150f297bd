// Clean: a second identity of a code, kept on purpose and said so.
#include "internal/base/error.h"

namespace beta {
// The end of a beta session, which callers tell apart from alpha's own end.
// codecheck: distinct
inline const kestry::base::Error ErrGone =
    kestry::base::Error::New("ALPHA_GONE");
}  // namespace beta
