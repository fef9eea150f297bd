// The v2 console: one Peer Session v2 driven by JSON-lines commands.
#ifndef KESTRY_INTERNAL_SHARE_CONSOLE_H_
#define KESTRY_INTERNAL_SHARE_CONSOLE_H_

#include <memory>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/cli/io/io.h"
#include "internal/logtail/logtail.h"
#include "internal/payload/payload.h"
#include "internal/share/events.h"
#include "internal/webrtcpeer/webrtcpeer.h"

namespace kestry::share {

// Opens the session over `peer` and `channel` (both borrowed), writes the
// ready line, then runs commands read from `lines` and announcements until
// "/stop", the end of the session or of `ctx`. `role` is "initiator" or
// "joiner"; `catalog` may be null. Closes the session before it returns.
base::Error RunV2Messages(const base::ContextPtr& ctx, LineQueue& lines,
                          std::shared_ptr<webrtcpeer::Peer> peer, payload::Channel* channel,
                          cli::io::Writer* output, std::string_view role,
                          std::shared_ptr<const logtail::Catalog> catalog,
                          const Observer& observer);

}  // namespace kestry::share

#endif  // KESTRY_INTERNAL_SHARE_CONSOLE_H_
