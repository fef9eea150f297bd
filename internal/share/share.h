// The temporary share command: `kestry share ...` and `kestry share join --v2`.
//
// This unit is not built yet: Run checks that it was given what it needs and
// then answers ErrNotBuilt without reading its words or its input. The
// exported values below are the ones the command dispatcher maps to exit
// codes, and stay when the command is built.
#ifndef KESTRY_INTERNAL_SHARE_SHARE_H_
#define KESTRY_INTERNAL_SHARE_SHARE_H_

#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/cli/io/io.h"

namespace kestry::share {

// Invalid words or options; the dispatcher answers with exit code 2 and usage.
inline const base::Error ErrArgumentsInvalid = base::Error::New("SHARE_ARGUMENTS_INVALID");
// The local user refused the consent preview; exit code 4.
inline const base::Error ErrConsentDenied = base::Error::New("SHARE_CONSENT_DENIED");
// The context, input reader or output writer is absent.
inline const base::Error ErrContextInvalid = base::Error::New("SHARE_CONTEXT_INVALID");
// The share flow is not part of this build.
inline const base::Error ErrNotBuilt = base::Error::New("SHARE_NOT_BUILT");

// Runs the share flow for the words after "share" on the caller's thread,
// reading consent answers and tokens from `input` and writing only to
// `output`; `connect_url` is the connect-page address (may be empty).
// Returns success when the flow ends normally.
base::Error Run(const base::ContextPtr& ctx, const std::vector<std::string>& args,
                cli::io::Reader* input, cli::io::Writer* output, std::string_view connect_url);

}  // namespace kestry::share

#endif  // KESTRY_INTERNAL_SHARE_SHARE_H_
