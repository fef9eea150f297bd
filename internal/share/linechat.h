// The v1 line chat over an open payload channel.
//
// Every local line becomes one chat message, every message of the peer one
// JSON output line and one acknowledgement; the plaintexts moved both ways
// together are limited to MaximumBytes (16 MiB).
#ifndef KESTRY_INTERNAL_SHARE_LINECHAT_H_
#define KESTRY_INTERNAL_SHARE_LINECHAT_H_

#include <cstddef>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/cli/io/io.h"
#include "internal/payload/payload.h"
#include "internal/share/events.h"

namespace kestry::share {

// The longest chat text, in bytes of UTF-8.
inline constexpr size_t kMaximumMessageBytes = 4000;

// Sends each local line as a chat message and prints the peer's messages
// and receipts as JSON lines until "/stop", the peer's "session-end", the
// end of the channel or of `ctx`. `channel` is borrowed.
//
// A local line that is longer than 4000 bytes, not valid UTF-8, or whose
// escaped message would not fit in one payload plaintext is answered with
// the "local-message-rejected" line and neither sent nor charged. The end of
// the channel without a "session-end" (the peer went away) prints the
// "peer-ended" line like a "session-end" does. Both end with success, as do
// "/stop", the end of the input, the end of `ctx` (also while a message send
// waits) and the used-up budget.
base::Error RunMessages(const base::ContextPtr& ctx, LineQueue& lines, payload::Channel* channel,
                        cli::io::Writer* output);

// True for 22 characters of canonical unpadded base64url of 16 bytes.
bool ValidMessageID(std::string_view id);

}  // namespace kestry::share

#endif  // KESTRY_INTERNAL_SHARE_LINECHAT_H_
