/*
 * Run returns ErrContextInvalid if the context, reader or writer is null, and ErrNotBuilt
 * otherwise, without any input or output.
 */
#include "internal/tunnel/tunnel.h"

namespace kestry::tunnel {

base::Error Run(const base::ContextPtr& ctx, const std::vector<std::string>& /*args*/,
                cli::io::Reader* input, cli::io::Writer* output, uint32_t /*feature*/) {
  if (ctx == nullptr || input == nullptr || output == nullptr) return ErrContextInvalid;
  return ErrNotBuilt;
}

}  // namespace kestry::tunnel
