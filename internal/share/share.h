// The temporary share command: `kestry share ...` and `kestry share join --v2`.
//
// The initiator (`share`) previews the exact grant, asks for consent, prints
// an invitation link that carries the secret and the sealed offer, reads the
// peer's answer token, waits until the path is direct and then runs the v1
// line chat (or, with "--v2", the Peer Session v2 console). The joiner
// (`share join --v2`) reads a pasted v2 link, previews it, asks for consent,
// prints its answer token and runs the console:
//
//   base::Error err = share::Run(ctx, {"--expires", "15m"}, &input, &output, connect_url);
//
// Links and tokens are read as lines from `input`, never from the words.
// The exported values below are the ones the command dispatcher maps to exit
// codes; the flows return them, and the context's errors, unchanged.
#ifndef KESTRY_INTERNAL_SHARE_SHARE_H_
#define KESTRY_INTERNAL_SHARE_SHARE_H_

#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/cli/io/io.h"
#include "internal/share/events.h"

namespace kestry::share {

// Invalid words or options; the dispatcher answers with exit code 2 and usage.
inline const base::Error ErrArgumentsInvalid = base::Error::New("SHARE_ARGUMENTS_INVALID");
// The local user refused the consent preview; exit code 4.
inline const base::Error ErrConsentDenied = base::Error::New("SHARE_CONSENT_DENIED");
// The context, input reader or output writer is absent.
inline const base::Error ErrContextInvalid = base::Error::New("SHARE_CONTEXT_INVALID");

// The random source failed (secret or message id).
inline const base::Error ErrEntropyFailed = base::Error::New("SHARE_ENTROPY_FAILED");
// `Start` succeeded but no offer reached the initiator's sink.
inline const base::Error ErrOfferMissing = base::Error::New("SHARE_OFFER_MISSING");
// The invitation's offer does not open with the joiner's codec, or is not an
// offer.
inline const base::Error ErrOfferInvalid = base::Error::New("SHARE_OFFER_INVALID");
// A second signal, or one of the wrong type, reached a flow's sink.
inline const base::Error ErrSignalSequenceInvalid =
    base::Error::New("SHARE_SIGNAL_SEQUENCE_INVALID");
// A chat message could not be written as JSON.
inline const base::Error ErrMessageInvalid = base::Error::New("SHARE_MESSAGE_INVALID");

// Runs the share flow for the words after "share" on the caller's thread,
// reading consent answers and tokens from `input` and writing only to
// `output`; `connect_url` is the connect-page address (may be empty: the
// built-in one). The first word "join" selects the joiner, which accepts
// only "--v2" (required) and "--diagnostic-log <path>". Returns success when
// the flow ends normally, also when a running share ends by expiry or
// cancellation. The input reader is stopped and joined before it returns.
base::Error Run(const base::ContextPtr& ctx, const std::vector<std::string>& args,
                cli::io::Reader* input, cli::io::Writer* output, std::string_view connect_url);

// The same run, reporting "approval", "invitation", "answer" and the
// console's events to `observer` (which may be empty) on the run's thread.
base::Error RunWithEvents(const base::ContextPtr& ctx, const std::vector<std::string>& args,
                          cli::io::Reader* input, cli::io::Writer* output,
                          std::string_view connect_url, const Observer& observer);

}  // namespace kestry::share

#endif  // KESTRY_INTERNAL_SHARE_SHARE_H_
