// The v1 line chat over an open payload channel.
#ifndef KESTRY_INTERNAL_SHARE_LINECHAT_H_
#define KESTRY_INTERNAL_SHARE_LINECHAT_H_

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/cli/io/io.h"
#include "internal/payload/payload.h"
#include "internal/share/events.h"

namespace kestry::share {

// Sends each local line as a chat message and prints the peer's messages
// and receipts as JSON lines until "/stop", the peer's "session-end", the
// end of the channel or of `ctx`. `channel` is borrowed.
base::Error RunMessages(const base::ContextPtr& ctx, LineQueue& lines, payload::Channel* channel,
                        cli::io::Writer* output);

}  // namespace kestry::share

#endif  // KESTRY_INTERNAL_SHARE_LINECHAT_H_
