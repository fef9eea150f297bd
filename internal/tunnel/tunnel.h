// The tunnel and SSH commands: `kestry tunnel ...` and `kestry ssh ...`.
//
// This unit is not built yet: Run checks that it was given what it needs and
// then answers ErrNotBuilt without reading its words or its input. The
// exported values below are the ones the command dispatcher maps to exit
// codes, and stay when the command is built.
#ifndef KESTRY_INTERNAL_TUNNEL_TUNNEL_H_
#define KESTRY_INTERNAL_TUNNEL_TUNNEL_H_

#include <cstdint>
#include <string>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/cli/io/io.h"

namespace kestry::tunnel {

inline const base::Error ErrArgumentsInvalid = base::Error::New("TUNNEL_ARGUMENTS_INVALID");
inline const base::Error ErrConsentDenied = base::Error::New("TUNNEL_CONSENT_DENIED");
inline const base::Error ErrContextInvalid = base::Error::New("TUNNEL_CONTEXT_INVALID");
// The tunnel flow is not part of this build.
inline const base::Error ErrNotBuilt = base::Error::New("TUNNEL_NOT_BUILT");

// Runs one provide or join flow for the words after "tunnel" or "ssh" with
// feature 513 or 515.
base::Error Run(const base::ContextPtr& ctx, const std::vector<std::string>& args,
                cli::io::Reader* input, cli::io::Writer* output, uint32_t feature);

}  // namespace kestry::tunnel

#endif  // KESTRY_INTERNAL_TUNNEL_TUNNEL_H_
