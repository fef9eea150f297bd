#include "internal/share/share.h"

namespace kestry::share {

base::Error Run(const base::ContextPtr& ctx, const std::vector<std::string>& /*args*/,
                cli::io::Reader* input, cli::io::Writer* output, std::string_view /*connect_url*/) {
  if (ctx == nullptr || input == nullptr || output == nullptr) return ErrContextInvalid;
  return ErrNotBuilt;
}

}  // namespace kestry::share
