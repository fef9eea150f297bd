// The two texts that users paste between the ends of a share: the
// invitation link (connect-page address, "#x6.v1." or "#x6.v2.", the secret
// text, "." and the base64url invitation JSON) and the answer token
// ("kestry-answer-v1." and the base64url JSON of the sealed answer).
//
// The readers are strict and answer one fixed code for every defect, so no
// detail of a refused secret or payload reaches the output. All functions
// are pure and may run on any thread.
//
//   share::Invitation record = share::MakeInvitation(v2, expires_ms, duration, offer);
//   KESTRY_ASSIGN_OR_RETURN(std::string link,
//                           share::EncodeInvitation(options.ConnectURL, secret.view(), record));
//   if (v2) link = share::ToV2Link(link);
//   ...
//   KESTRY_ASSIGN_OR_RETURN(signaling::Envelope answer, share::DecodeAnswer(line));
#ifndef KESTRY_INTERNAL_SHARE_INVITATION_H_
#define KESTRY_INTERNAL_SHARE_INVITATION_H_

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "internal/base/bytes.h"
#include "internal/base/error.h"
#include "internal/base/json.h"
#include "internal/share/options.h"
#include "internal/signaling/signaling.h"

namespace kestry::share {

inline constexpr std::string_view InvitationSchema = "kestry.share-invitation/v1";
inline constexpr std::string_view InvitationProfile = "message.v1";
inline constexpr std::string_view InvitationResource = "empty.v1";

// Fragment prefixes: line chat (read by the connect page) and v2.
inline constexpr std::string_view LinkPrefixV1 = "x6.v1.";
inline constexpr std::string_view LinkPrefixV2 = "x6.v2.";
inline constexpr std::string_view AnswerPrefix = "kestry-answer-v1.";

inline constexpr size_t MaxInvitationJSONBytes = 65536;
inline constexpr size_t MaxFragmentBytes = 65536;  // when a link is written
inline constexpr size_t MaxLinkBytes = 65536;      // when a pasted link is read
inline constexpr size_t MaxAnswerBytes = 65536;    // prefix included
// How far ahead of now a v2 invitation may expire (31 minutes).
inline constexpr int64_t MaxExpiryAheadMS = 1860000;

// "SHARE_INVITATION_INVALID": the invitation could not be written as JSON.
inline const base::Error ErrInvitationInvalid = base::Error::New("SHARE_INVITATION_INVALID");
// "SHARE_INVITATION_TOO_LARGE": JSON empty or over 65536 bytes, or a fragment
// over 65536 bytes.
inline const base::Error ErrInvitationTooLarge = base::Error::New("SHARE_INVITATION_TOO_LARGE");
// "SHARE_V2_INVITATION_INVALID": every defect of a pasted v2 link.
inline const base::Error ErrV2InvitationInvalid = base::Error::New("SHARE_V2_INVITATION_INVALID");
// "SHARE_ANSWER_INVALID": every defect of a pasted answer token (and, in the
// initiator flow, an answer that does not open or is not an answer).
inline const base::Error ErrAnswerInvalid = base::Error::New("SHARE_ANSWER_INVALID");
// Also produced here: signaling::ErrInvalidInvitationLength
// ("INVALID_INVITATION_LENGTH"), signaling::ErrTrailingJSON ("TRAILING_JSON")
// and ErrConnectURLInvalid ("SHARE_CONNECT_URL_INVALID", options.h).

// The share description carried in a link. Written as compact JSON with the
// members in declaration order.
struct Invitation {
  std::string Schema;           // "schema"
  std::string Profile;          // "profile"
  std::string Resource;         // "resource"
  int64_t ExpiresAtUnixMS = 0;  // "expiresAtUnixMs"
  int64_t DurationMS = 0;       // "durationMs"
  int64_t MaxStreams = 0;       // "maxStreams"
  int64_t MaxBytes = 0;         // "maxBytes"
  int64_t MaxFrameBytes = 0;    // "maxFrameBytes"
  signaling::Envelope Offer;    // "offer"

  friend bool operator==(const Invitation&, const Invitation&) = default;
};

// The initiator's record: the fixed schema, profile, resource, one stream,
// MaximumFrameBytes, and MaxBytes 16384 for a v2 share or MaximumBytes for a
// line-chat share; `duration` is taken in whole milliseconds.
Invitation MakeInvitation(bool v2, int64_t expires_at_unix_ms, std::chrono::nanoseconds duration,
                          const signaling::Envelope& offer);

// The compact JSON text of `invitation`.
std::string MarshalInvitation(const Invitation& invitation);

// The line-chat link ("#x6.v1.") for `secret` and `invitation` on the
// connect-page address `connect_url`. Errors in order:
// signaling::ErrInvalidInvitationLength (secret not 32 bytes),
// ErrInvitationInvalid, ErrInvitationTooLarge (JSON), ErrConnectURLInvalid
// (address does not parse), ErrInvitationTooLarge (fragment). A fragment the
// address already had is replaced.
base::Result<std::string> EncodeInvitation(std::string_view connect_url, base::ByteView secret,
                                           const Invitation& invitation);
// `link` with its first "#x6.v1." replaced by "#x6.v2." (unchanged when it
// has none).
std::string ToV2Link(std::string_view link);

struct DecodedInvitation {
  base::SecretBytes Secret;  // 32 bytes; owned (and wiped) by the caller
  Invitation Record;
};

// Reads a pasted v2 link at `now`: at most MaxLinkBytes, a valid connect-page
// address, "x6.v2.", a canonical secret text, canonical base64url of JSON
// that is exactly what MarshalInvitation writes for its record, the fixed
// v2 values, a lifetime of 60000..1800000 ms, and an expiry later than now
// by at most MaxExpiryAheadMS. ErrV2InvitationInvalid for every defect;
// intermediate secret and JSON bytes are wiped on every path.
base::Result<DecodedInvitation> DecodeV2Invitation(std::string_view link,
                                                   std::chrono::system_clock::time_point now);
// DecodeV2Invitation at the current time, keeping only its error.
base::Error ValidateInvitation(std::string_view link);

// The answer token of a sealed answer: AnswerPrefix + base64url(compact
// JSON of the envelope); the JSON bytes are wiped after use.
std::string EncodeAnswer(const signaling::Envelope& answer);
// Reads a pasted answer token: at most MaxAnswerBytes, AnswerPrefix,
// canonical base64url, one JSON envelope object with exactly "version",
// "iv" and "ciphertext" and only white space after it. The values are
// checked later by Codec::Open. ErrAnswerInvalid for every defect.
base::Result<signaling::Envelope> DecodeAnswer(std::string_view text);
// DecodeAnswer, keeping only its error.
base::Error ValidateAnswer(std::string_view text);

// Strict reading of one JSON value into a target: `fill` takes the parsed
// value and refuses unknown members (for example with
// base::json::ObjectReader). A malformed first value gives
// base::json::ErrInvalid; anything but white space after it, even a second
// well-formed value, gives signaling::ErrTrailingJSON; otherwise the result
// of `fill`. Input over `max_bytes` is base::json::ErrInvalid.
base::Error DecodeStrict(std::string_view json,
                         const std::function<base::Error(const base::json::Value&)>& fill,
                         size_t max_bytes = 1 << 20);

}  // namespace kestry::share

#endif  // KESTRY_INTERNAL_SHARE_INVITATION_H_
