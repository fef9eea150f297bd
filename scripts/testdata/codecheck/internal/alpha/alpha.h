// Clean: the one definition of each code, and uses that are not decisions.
#include "internal/base/error.h"

namespace alpha {
inline const kestry::base::Error ErrBusy = kestry::base::Error::New("ALPHA_BUSY");
inline const kestry::base::Error ErrGone = kestry::base::Error::New("ALPHA_GONE");
// A reference is not a second definition.
inline const kestry::base::Error& ErrEnd = kestry::base::ErrEOF;

inline bool Busy(const kestry::base::Error& err) { return kestry::base::Is(err, ErrBusy); }
// Showing a text is no decision; neither is a comment on err.text() == "x".
inline std::string Shown(const kestry::base::Error& err) { return "failed: " + err.text(); }
// An error made where it is found, with a text of its own each time.
inline kestry::base::Error Dial(const std::string& host) {
  return kestry::base::Error::New("dial " + host);
}
inline const char* kHelp = "compare with err.text() == \"ALPHA_BUSY\"? no: Error::New(\"ALPHA_BUSY\")";
}  // namespace alpha
