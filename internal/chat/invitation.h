// The engine's one live invitation: its record, the view callers read, the
// phases with their error codes, and the rule by which every piece of work
// reports a phase.
#ifndef KESTRY_INTERNAL_CHAT_INVITATION_H_
#define KESTRY_INTERNAL_CHAT_INVITATION_H_

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/bytes.h"
#include "internal/base/context.h"
#include "internal/chat/records.h"

namespace kestry::shortpairing {
class Session;
}

namespace kestry::chat {

// The eight phases. "connected", "expired" and "failed" are final.
inline constexpr std::string_view PhaseWaiting = "waiting";
inline constexpr std::string_view PhaseConnecting = "connecting";
inline constexpr std::string_view PhaseVerifyDisplay = "verify-display";
inline constexpr std::string_view PhaseVerifyInput = "verify-input";
inline constexpr std::string_view PhaseRetrying = "retrying";
inline constexpr std::string_view PhaseConnected = "connected";
inline constexpr std::string_view PhaseExpired = "expired";
inline constexpr std::string_view PhaseFailed = "failed";

// The codes that go with them, and the invitation-side codes made here.
inline constexpr std::string_view CodeConnectionFailed = "CHAT_CONNECTION_FAILED";
inline constexpr std::string_view CodeInvitationExpired = "CHAT_INVITATION_EXPIRED";
inline constexpr std::string_view CodeJoinFailed = "CHAT_JOIN_FAILED";
inline const base::Error ErrInvitationVersion = base::Error::New("CHAT_INVITATION_VERSION");

// What the workspace shows while an invitation runs. The secret is never in
// it.
struct InviteView {
  std::optional<TimePoint> VerificationDeadline;  // none: the zero time
  int AttemptsRemaining = 0;
  std::string ID;
  std::string Conversation;
  std::string Link;
  std::string Words;
  std::vector<std::string> QR;  // written as null when empty
  std::string Phase;
  std::string Code;
  TimePoint ExpiresAt;
  std::string Error;

  bool operator==(const InviteView&) const = default;
};

// {"verificationDeadline","attemptsRemaining","id","conversation","link",
// "words","qr","phase","code","expiresAt","error"} in that order, times as
// RFC 3339 with nanoseconds ("0001-01-01T00:00:00Z" for none).
std::string Encode(const InviteView& view);

// The phase rule: a "retrying" report is ignored while a verify phase is on
// screen; otherwise phase and code are set, and "connected" or "expired"
// clear link, words, QR and code so nothing of the secret stays shown.
// Callers hold the engine lock.
void applyPhase(InviteView& view, std::string_view phase, std::string_view code);

// The record behind a view, held by the engine under its lock.
struct invitation {
  std::string expiry;  // the joiner's expiry text; empty for a creator
  InviteView view;
  base::SecretBytes secret;  // empty for a joiner that typed words, until delivered
  base::CancelFunc cancel;
  base::ContextPtr ctx;
  std::shared_ptr<shortpairing::Session> short_;  // a running three-word exchange
};

}  // namespace kestry::chat

#endif  // KESTRY_INTERNAL_CHAT_INVITATION_H_
