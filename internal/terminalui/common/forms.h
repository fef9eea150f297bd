// Form values: the clean-up of typed and pasted addresses and invitations,
// and the sentences that stand for error codes on the status line.
//
// Everything here is pure and runs on any thread.
#ifndef KESTRY_INTERNAL_TERMINALUI_COMMON_FORMS_H_
#define KESTRY_INTERNAL_TERMINALUI_COMMON_FORMS_H_

#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"

namespace kestry::terminalui {

inline constexpr size_t maxInputBytes = 4096;
inline constexpr size_t maxCommandInput = 131072;

// Unicode White_Space, as trimSpace counts it.
bool isWhiteSpace(char32_t c);
// `text` with every run of white space as one blank and none at either end.
std::string collapseSpace(std::string_view text);

// The full-width and input-method punctuation and digits of an address as
// ASCII. `keepListSeparators` leaves ",", "、" and "，" alone, because they
// separate the services of a list while it is being typed.
std::string normalizeEndpointPunctuation(std::string_view text, bool keepListSeparators);
// Trimmed; a text holding "://" (or its full-width form) also loses the white
// space inside it, so a link the terminal broke over lines is whole again.
std::string normalizePastedInvitation(std::string_view text);
// One address with ASCII punctuation; a bare port means 127.0.0.1.
std::string normalizeEndpoint(std::string_view text);
// The empty text for a numeric "ip:port" ([v6]:port), else the message.
// `listener` also demands a loopback host.
std::string validateEndpoint(std::string_view text, bool listener);

// The host of the service site's origin (KESTRY_INVITATION_ORIGIN, else the
// compiled-in default): the only host whose links the forms accept.
std::string mainHost();
// An invitation link on `host` (returned trimmed) or three list words
// (returned canonical); the error's text is the user's message.
base::Result<std::string> normalizeSSHInvitation(std::string_view text, std::string_view host);

// The services of a create form (split at commas, semicolons and line
// breaks, each through normalizeEndpoint and validateEndpoint), or the
// user's message as the error's text.
base::Result<std::vector<std::string>> parseTCPTargets(std::string_view text);

// The sentence for an error's code; a bare code when it has none; a general
// sentence when the text is no code. Details after the code never show.
std::string safeProviderError(const base::Error& err);
std::string safeProviderError(std::string_view text);

}  // namespace kestry::terminalui

#endif  // KESTRY_INTERNAL_TERMINALUI_COMMON_FORMS_H_
