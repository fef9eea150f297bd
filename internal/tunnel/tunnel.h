// The TCP tunnel and SSH-forwarding commands: `kestry tunnel provide|join`
// and `kestry ssh provide|join`, one flow with feature 513 (tcp.connect.v1)
// or 515 (ssh.forward.v1).
//
// The provider consents to an exact grant (one numeric target, a lifetime, a
// stream and a byte budget), prints an invitation token and reads the
// joiner's answer token; the joiner reads the invitation, consents, prints
// its answer and, once the grant has been received and checked, listens on a
// loopback port. Every TCP connection to that port becomes one encrypted
// stream that the provider dials through to the target:
//
//   base::Error err = tunnel::Run(ctx, {"provide", "--target", "127.0.0.1:22"},
//                                 &input, &output, featurecap::TCPConnect);
//
// This header also holds the pure parts other units call directly: option
// parsing, the two tokens and endpoint formatting.
#ifndef KESTRY_INTERNAL_TUNNEL_TUNNEL_H_
#define KESTRY_INTERNAL_TUNNEL_TUNNEL_H_

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/bytes.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/cli/io/io.h"
#include "internal/protocol/tcpresource/tcpresource.h"
#include "internal/signaling/signaling.h"

namespace kestry::tunnel {

// ---- Errors the dispatcher maps to exit codes ----

// Invalid words, options or feature; exit code 2 with the usage text.
inline const base::Error ErrArgumentsInvalid = base::Error::New("TUNNEL_ARGUMENTS_INVALID");
// The local user refused the consent preview; exit code 4.
inline const base::Error ErrConsentDenied = base::Error::New("TUNNEL_CONSENT_DENIED");
// The context, input reader or output writer is absent (also a dial without
// a context or the ledger's rate wait without one).
inline const base::Error ErrContextInvalid = base::Error::New("TUNNEL_CONTEXT_INVALID");

// ---- Flow errors ----

inline const base::Error ErrOutputFailed = base::Error::New("TUNNEL_OUTPUT_FAILED");
inline const base::Error ErrEntropyFailed = base::Error::New("TUNNEL_ENTROPY_FAILED");
inline const base::Error ErrEntropyInvalid = base::Error::New("TUNNEL_ENTROPY_INVALID");
inline const base::Error ErrOfferMissing = base::Error::New("TUNNEL_OFFER_MISSING");
inline const base::Error ErrAnswerMissing = base::Error::New("TUNNEL_ANSWER_MISSING");
inline const base::Error ErrOfferInvalid = base::Error::New("TUNNEL_OFFER_INVALID");
inline const base::Error ErrSignalSequenceInvalid =
    base::Error::New("TUNNEL_SIGNAL_SEQUENCE_INVALID");
inline const base::Error ErrInvitationFeatureMismatch =
    base::Error::New("TUNNEL_INVITATION_FEATURE_MISMATCH");
// The input ended before the line the flow waits for.
inline const base::Error ErrEndOfInput = base::Error::New("TUNNEL_INPUT_ENDED");
// An input line longer than 65536 bytes with its line end.
inline const base::Error ErrInputLineTooLong = base::Error::New("TUNNEL_INPUT_LINE_TOO_LONG");

// ---- Token errors ----

inline const base::Error ErrInvitationSecretInvalid =
    base::Error::New("TUNNEL_INVITATION_SECRET_INVALID");
inline const base::Error ErrInvitationInvalid = base::Error::New("TUNNEL_INVITATION_INVALID");
inline const base::Error ErrInvitationTooLarge = base::Error::New("TUNNEL_INVITATION_TOO_LARGE");
inline const base::Error ErrInvitationNotYetValid =
    base::Error::New("TUNNEL_INVITATION_NOT_YET_VALID");
inline const base::Error ErrInvitationExpired = base::Error::New("TUNNEL_INVITATION_EXPIRED");
inline const base::Error ErrAnswerInvalid = base::Error::New("TUNNEL_ANSWER_INVALID");
inline const base::Error ErrSignalEnvelopeInvalid =
    base::Error::New("TUNNEL_SIGNAL_ENVELOPE_INVALID");
inline const base::Error ErrBase64Invalid = base::Error::New("TUNNEL_BASE64_INVALID");
inline const base::Error ErrJSONTrailingData = base::Error::New("TUNNEL_JSON_TRAILING_DATA");

// ---- Control-frame errors ----

inline const base::Error ErrControlContextInvalid =
    base::Error::New("TUNNEL_CONTROL_CONTEXT_INVALID");
inline const base::Error ErrControlClosed = base::Error::New("TUNNEL_CONTROL_CLOSED");
inline const base::Error ErrControlInvalid = base::Error::New("TUNNEL_CONTROL_INVALID");
inline const base::Error ErrRequestInvalid = base::Error::New("TUNNEL_REQUEST_INVALID");
inline const base::Error ErrGrantInvalid = base::Error::New("TUNNEL_GRANT_INVALID");

// ---- Dialing and listening ----

inline const base::Error ErrTargetFeatureInvalid =
    base::Error::New("TUNNEL_TARGET_FEATURE_INVALID");
inline const base::Error ErrTargetInvalid = base::Error::New("TUNNEL_TARGET_INVALID");
inline const base::Error ErrEndpointInvalid = base::Error::New("TUNNEL_ENDPOINT_INVALID");
inline const base::Error ErrTCPConnectionInvalid =
    base::Error::New("TUNNEL_TCP_CONNECTION_INVALID");
inline const base::Error ErrListenerInvalid = base::Error::New("TUNNEL_LISTENER_INVALID");
inline const base::Error ErrListenerRequiresLoopback =
    base::Error::New("TUNNEL_LISTENER_REQUIRES_LOOPBACK");

// ---- Grant policy and ledger ----

inline const base::Error ErrPolicyInvalid = base::Error::New("TUNNEL_POLICY_INVALID");
inline const base::Error ErrResourceInvalid = base::Error::New("TUNNEL_RESOURCE_INVALID");
inline const base::Error ErrRequestOutsidePolicy =
    base::Error::New("TUNNEL_REQUEST_OUTSIDE_POLICY");
inline const base::Error ErrGrantExpired = base::Error::New("TUNNEL_GRANT_EXPIRED");
inline const base::Error ErrGrantOutsidePolicy = base::Error::New("TUNNEL_GRANT_OUTSIDE_POLICY");
inline const base::Error ErrGrantRevoked = base::Error::New("TUNNEL_GRANT_REVOKED");
inline const base::Error ErrGrantRevokedByPeer = base::Error::New("TUNNEL_GRANT_REVOKED_BY_PEER");
inline const base::Error ErrStreamIDInvalid = base::Error::New("TUNNEL_STREAM_ID_INVALID");
inline const base::Error ErrStreamIDReused = base::Error::New("TUNNEL_STREAM_ID_REUSED");
inline const base::Error ErrStreamIDBudget = base::Error::New("TUNNEL_STREAM_ID_BUDGET");
inline const base::Error ErrStreamLimit = base::Error::New("TUNNEL_STREAM_LIMIT");
inline const base::Error ErrByteAccountingInvalid =
    base::Error::New("TUNNEL_BYTE_ACCOUNTING_INVALID");
inline const base::Error ErrStreamNotActive = base::Error::New("TUNNEL_STREAM_NOT_ACTIVE");
inline const base::Error ErrByteLimit = base::Error::New("TUNNEL_BYTE_LIMIT");
inline const base::Error ErrRateAccountingInvalid =
    base::Error::New("TUNNEL_RATE_ACCOUNTING_INVALID");

// ---- Stream loops ----

inline const base::Error ErrPeerTerminated = base::Error::New("TUNNEL_PEER_TERMINATED");
inline const base::Error ErrRevokeBindingMismatch =
    base::Error::New("TUNNEL_REVOKE_BINDING_MISMATCH");
inline const base::Error ErrStreamOpenInvalid = base::Error::New("TUNNEL_STREAM_OPEN_INVALID");
inline const base::Error ErrStreamTransportClosed =
    base::Error::New("TUNNEL_STREAM_TRANSPORT_CLOSED");
inline const base::Error ErrListenerClosed = base::Error::New("TUNNEL_LISTENER_CLOSED");
inline const base::Error ErrControlUnexpected = base::Error::New("TUNNEL_CONTROL_UNEXPECTED");
inline const base::Error ErrControlStreamIDInvalid =
    base::Error::New("TUNNEL_CONTROL_STREAM_ID_INVALID");
inline const base::Error ErrControlGenerationMismatch =
    base::Error::New("TUNNEL_CONTROL_GENERATION_MISMATCH");
inline const base::Error ErrControlGrantIDInvalid =
    base::Error::New("TUNNEL_CONTROL_GRANT_ID_INVALID");
inline const base::Error ErrControlGrantBindingMismatch =
    base::Error::New("TUNNEL_CONTROL_GRANT_BINDING_MISMATCH");
inline const base::Error ErrControlDuplicateResponse =
    base::Error::New("TUNNEL_CONTROL_DUPLICATE_RESPONSE");
inline const base::Error ErrControlStreamUnknown =
    base::Error::New("TUNNEL_CONTROL_STREAM_UNKNOWN");
inline const base::Error ErrStreamOpenTimeout = base::Error::New("TUNNEL_STREAM_OPEN_TIMEOUT");
inline const base::Error ErrStreamRejected = base::Error::New("TUNNEL_STREAM_REJECTED");

// ---- Stream bridge ----

inline const base::Error ErrBridgeInvalid = base::Error::New("TUNNEL_BRIDGE_INVALID");
inline const base::Error ErrBridgeAlreadyStarted =
    base::Error::New("TUNNEL_BRIDGE_ALREADY_STARTED");
inline const base::Error ErrStreamIdleTimeout = base::Error::New("TUNNEL_STREAM_IDLE_TIMEOUT");
inline const base::Error ErrSocketReadCountInvalid =
    base::Error::New("TUNNEL_SOCKET_READ_COUNT_INVALID");
inline const base::Error ErrSocketWriteCountInvalid =
    base::Error::New("TUNNEL_SOCKET_WRITE_COUNT_INVALID");
inline const base::Error ErrSocketNoProgress = base::Error::New("TUNNEL_SOCKET_NO_PROGRESS");
inline const base::Error ErrEncryptedStreamClosed =
    base::Error::New("TUNNEL_ENCRYPTED_STREAM_CLOSED");
inline const base::Error ErrStreamRecordInvalid = base::Error::New("TUNNEL_STREAM_RECORD_INVALID");
inline const base::Error ErrDataAfterHalfClose = base::Error::New("TUNNEL_DATA_AFTER_HALF_CLOSE");
inline const base::Error ErrDuplicateHalfClose = base::Error::New("TUNNEL_DUPLICATE_HALF_CLOSE");
inline const base::Error ErrStreamResetByPeer = base::Error::New("TUNNEL_STREAM_RESET_BY_PEER");
inline const base::Error ErrPrematureStreamClose =
    base::Error::New("TUNNEL_PREMATURE_STREAM_CLOSE");

// ---- Option and token constants ----

inline constexpr auto DefaultDuration = std::chrono::minutes(10);
inline constexpr auto MinimumDuration = std::chrono::minutes(1);
inline constexpr auto MaximumDuration = std::chrono::minutes(30);
inline constexpr uint32_t DefaultTCPStreams = 4;
inline constexpr uint32_t DefaultTCPBytes = 67108864;
inline constexpr uint32_t DefaultSSHStreams = 2;
inline constexpr uint32_t DefaultSSHBytes = 16777216;
inline constexpr std::string_view InvitationSchema = "kestry.tunnel-invitation/v1";
inline constexpr std::string_view InvitationPrefix = "kestry-tunnel-v1.";
inline constexpr std::string_view AnswerPrefix = "kestry-tunnel-answer-v1.";

using Descriptor = protocol::tcpresource::Descriptor;

struct ProvideOptions {
  uint32_t Feature = 0;
  Descriptor Target;
  std::chrono::nanoseconds Duration{0};
  uint32_t MaxStreams = 0;
  uint32_t MaxBytes = 0;
};

struct JoinOptions {
  Descriptor Listen;
};

// The record inside an invitation token, written as JSON with these members
// in this order: "schema", "feature", "resource", "issuedAtUnixMs",
// "expiresAtUnixMs", "durationMs", "maxStreams", "maxBytes", "offer".
struct Invitation {
  std::string Schema;
  uint32_t Feature = 0;
  std::string Resource;  // canonical base64url of the endpoint descriptor
  int64_t IssuedAtUnixMS = 0;
  int64_t ExpiresAtUnixMS = 0;
  int64_t DurationMS = 0;
  uint32_t MaxStreams = 0;
  uint32_t MaxBytes = 0;
  signaling::Envelope Offer;
};

// A decoded invitation. Its owner wipes Secret and Resource when done.
struct DecodedInvitation {
  base::SecretBytes Secret;  // 32 bytes
  tunnel::Invitation Invitation;
  Descriptor Target;
  base::Bytes Resource;  // the descriptor's canonical bytes
};

// "provide" options for `feature` (513 or 515): "--target" (required),
// "--expires", "--max-streams", "--max-bytes", each at most once, in any
// order. Every fault is ErrArgumentsInvalid.
base::Result<ProvideOptions> ParseProvideOptions(const std::vector<std::string>& words,
                                                 uint32_t feature);
// "join" options: exactly "--listen" and one loopback endpoint.
base::Result<JoinOptions> ParseJoinOptions(const std::vector<std::string>& words);

// The invitation token of `secret` (32 bytes) and `invitation`, at most
// 65535 characters so that it can be pasted back on one input line.
base::Result<std::string> EncodeInvitation(base::ByteView secret, const Invitation& invitation);
// Reads an invitation token strictly and checks it against the clock `now`
// (up to 30 s of clock lag behind the provider is tolerated).
base::Result<DecodedInvitation> DecodeInvitation(std::string_view token,
                                                 std::chrono::system_clock::time_point now);
// The answer token of a sealed answer envelope (at most 65535 characters).
base::Result<std::string> EncodeAnswer(const signaling::Envelope& envelope);
// Shapes (does not open) the envelope of an answer token.
base::Result<signaling::Envelope> DecodeAnswer(std::string_view token);

// "192.0.2.7:22", "[2001:db8::1]:22"; "invalid" for an address of another
// length. IPv4-mapped IPv6 addresses are written as IPv4.
std::string FormatEndpoint(const Descriptor& endpoint);

// ---- The command ----

enum class EventKind : uint8_t {
  EventConsent = 1,     // the consent prompt just written
  EventInvitation = 2,  // the provider's invitation token
  EventAnswer = 3,      // the joiner's answer token
  EventActive = 4,      // the grant is active; streams start
};

struct Event {
  EventKind Kind = EventKind::EventConsent;
  std::string Value;
};

// Called on the flow's thread right after the matching text was written.
using Observer = std::function<void(const Event&)>;

// Runs one provide or join flow for the words after "tunnel" or "ssh" on the
// caller's thread, reading consent answers and tokens from `input` and
// writing only to `output`. Success means the flow ended without a fault.
base::Error Run(const base::ContextPtr& ctx, const std::vector<std::string>& args,
                cli::io::Reader* input, cli::io::Writer* output, uint32_t feature);
// The same, reporting progress to `observer` (which may be empty).
base::Error RunWithEvents(const base::ContextPtr& ctx, const std::vector<std::string>& args,
                          cli::io::Reader* input, cli::io::Writer* output, uint32_t feature,
                          const Observer& observer);

}  // namespace kestry::tunnel

#endif  // KESTRY_INTERNAL_TUNNEL_TUNNEL_H_
