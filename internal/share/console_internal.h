// The building blocks of the v2 console: the line type, the command interpreter, the
// feature previews and outputs, and the console core over an open session.
// Private to the share unit; tests drive the core over an in-memory pair.
#ifndef KESTRY_INTERNAL_SHARE_CONSOLE_INTERNAL_H_
#define KESTRY_INTERNAL_SHARE_CONSOLE_INTERNAL_H_

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/bytes.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/json.h"
#include "internal/cli/io/io.h"
#include "internal/peersession/session.h"
#include "internal/protocol/annotation/annotation.h"
#include "internal/protocol/devicehealth/devicehealth.h"
#include "internal/protocol/featurecap/capability.h"
#include "internal/protocol/logtail/logtail.h"
#include "internal/protocol/networkdiagnostics/networkdiagnostics.h"
#include "internal/protocol/servicestatus/servicestatus.h"
#include "internal/share/events.h"

namespace kestry::share {

// One console line (or command result): members by name. Lines are written
// with their members in byte order of the names; a nested value keeps the
// order it was built in.
using ConsoleLine = std::map<std::string, base::json::Value>;

// Compact JSON of `line`, without a line feed, strings escaped HTML-safe.
std::string EncodeConsoleLine(const ConsoleLine& line);

// 32 lowercase hexadecimal digits for a 16-byte id (any length works).
std::string HexID(base::ByteView id);

// The 16 bytes of exactly 32 hexadecimal digits of either case.
std::optional<base::Bytes> ParseHexID(std::string_view text);

// A command line split at single blanks into at most three parts: the word,
// the second part and the rest (which keeps any further blanks). Two blanks
// in a row make an empty part. Always at least one part.
std::vector<std::string_view> SplitCommandLine(std::string_view line);

// The result of one command: the result line, if any, and the error.
struct CommandResult {
  CommandResult() = default;
  CommandResult(base::Error e) : err(std::move(e)) {}  // NOLINT: a failure without a line
  CommandResult(std::optional<ConsoleLine> r, base::Error e)
      : response(std::move(r)), err(std::move(e)) {}

  std::optional<ConsoleLine> response;
  base::Error err;
};

// Interprets one command line as at most one session operation (a whole
// bundle transfer for "/bundle-send"). Malformed lines give
// ErrArgumentsInvalid without touching the session; session refusals come
// back unchanged. Only "/bundle-send" returns a response beside an error.
CommandResult RunV2Command(peersession::Session& session, std::string_view line);

// Turns the rest of one of the five annotation forms into `event`
// (StrokeID, Kind, Point, Width, RGBA, Points); ErrArgumentsInvalid when it
// does not fit the form.
base::Error ParseAnnotationCommand(std::string_view word, std::string_view rest,
                                   protocol::annotation::Event* event);

// Sends the prepared bundle's chunks on `stream_id`, at most 16 of them. The
// result line counts the chunks sent, also beside an error.
CommandResult SendBundle(peersession::Session& session, base::ByteView stream_id);

// ---- Feature previews: members merged into an approval line ----
base::Result<ConsoleLine> HealthPreview(base::ByteView descriptor);
base::Result<ConsoleLine> NetworkPreview(base::ByteView descriptor);
base::Result<ConsoleLine> LogPreview(base::ByteView descriptor);
base::Result<ConsoleLine> ServicePreview(base::ByteView descriptor);
base::Result<ConsoleLine> BundlePreview(base::ByteView descriptor);

// ---- Diagnostics outputs: one console line each ----
ConsoleLine HealthOutput(base::ByteView stream_id, const protocol::devicehealth::Snapshot& s);
ConsoleLine NetworkOutput(base::ByteView stream_id,
                          const protocol::networkdiagnostics::Snapshot& s);
ConsoleLine LogOutput(base::ByteView stream_id, const protocol::logtail::Event& e);
ConsoleLine ServiceOutput(base::ByteView stream_id, const protocol::servicestatus::Snapshot& s);
// Decodes the whole received bundle document; the decoder's error unchanged.
base::Result<ConsoleLine> BundleOutput(base::ByteView document);

// ---- Lines of the console loop ----
ConsoleLine ReadyLine(bool log_source_configured);
// The approval preview of one pending request of the peer; a descriptor
// that does not decode gives its decoder's error.
base::Result<ConsoleLine> ApprovalLine(const protocol::featurecap::Request& request,
                                       bool log_source_configured);
ConsoleLine MessageLine(const peersession::Message& m);
ConsoleLine DocumentLine(const peersession::DocumentEvent& e);
ConsoleLine WhiteboardLine(const peersession::WhiteboardEvent& e);
ConsoleLine AnnotationLine(const peersession::AnnotationEvent& e);
ConsoleLine CursorLine(const peersession::CursorEvent& e);
// {"pending","received","issued","streams"}, each an array of ids.
std::string AuthorityJSON(const peersession::AuthoritySnapshot& a);

struct ConsoleOptions {
  std::chrono::milliseconds tick{100};
  // Whether the peer ended the connection in order: its control channel
  // closed while the transport stood. Asked only when the session ends
  // because its control channel closed; such an end is then the peer's
  // orderly one, printed as a "share-ended" line with "peer-ended", and the
  // console ends with success. Null: never (the end stays the session's
  // failure).
  std::function<bool()> peer_closed;
};

// The console over an already-open session: emits "active", writes the
// ready line, then runs the loop until "/stop", end of input, the end of
// `ctx` or of the session. Closes the session before it returns and joins
// its command worker.
base::Error RunConsole(const base::ContextPtr& ctx, LineQueue& lines, peersession::Session& session,
                       cli::io::Writer* output, const Observer& observer,
                       ConsoleOptions options = {});

}  // namespace kestry::share

#endif  // KESTRY_INTERNAL_SHARE_CONSOLE_INTERNAL_H_
