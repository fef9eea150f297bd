// Three-word pairing: the words, and the error codes of the whole unit.
//
// Two devices holding the same three BIP-39 English words meet on a
// temporary link whose secret derives from the words (LocatorSecret), then
// run a short-code Exchange (exchange.h) over it, driven by a Session
// (session.h), which hands a fresh 32-byte secret from creator to joiner
// under a 4-digit code.
#ifndef KESTRY_INTERNAL_SHORTPAIRING_SHORTPAIRING_H_
#define KESTRY_INTERNAL_SHORTPAIRING_SHORTPAIRING_H_

#include <string>
#include <string_view>
#include <vector>

#include "internal/base/bytes.h"
#include "internal/base/error.h"

namespace kestry::shortpairing {

using base::Bytes;
using base::ByteView;
using base::Error;
using base::SecretBytes;

// Words.
inline const Error ErrWordsInvalid = Error::New("PAIRING_WORDS_INVALID");

// Frames (frames.h).
inline const Error ErrFrameSize = Error::New("PAIRING_FRAME_SIZE");
inline const Error ErrFrameInvalid = Error::New("PAIRING_FRAME_INVALID");
inline const Error ErrDuplicateField = Error::New("PAIRING_DUPLICATE_FIELD");
inline const Error ErrTrailingData = Error::New("PAIRING_TRAILING_DATA");
inline const Error ErrEncodingInvalid = Error::New("PAIRING_ENCODING_INVALID");
inline const Error ErrRejectionInvalid = Error::New("PAIRING_REJECTION_INVALID");
inline const Error ErrDeliveryInvalid = Error::New("PAIRING_DELIVERY_INVALID");
inline const Error ErrModeInvalid = Error::New("PAIRING_MODE_INVALID");
inline const Error ErrDeadlineInvalid = Error::New("PAIRING_DEADLINE_INVALID");
inline const Error ErrDurableInvalid = Error::New("PAIRING_DURABLE_INVALID");
inline const Error ErrMessageUnsupported = Error::New("PAIRING_MESSAGE_UNSUPPORTED");
inline const Error ErrFieldsInvalid = Error::New("PAIRING_FIELDS_INVALID");
inline const Error ErrAttemptInvalid = Error::New("PAIRING_ATTEMPT_INVALID");

// Exchange (exchange.h).
inline const Error ErrExchangeEnded = Error::New("PAIRING_EXCHANGE_ENDED");
inline const Error ErrRequestState = Error::New("PAIRING_REQUEST_STATE");
inline const Error ErrApprovalState = Error::New("PAIRING_APPROVAL_STATE");
inline const Error ErrConfirmState = Error::New("PAIRING_CONFIRM_STATE");
inline const Error ErrInboundLimit = Error::New("PAIRING_INBOUND_LIMIT");
inline const Error ErrRefreshRequiresNewSession =
    Error::New("PAIRING_REFRESH_REQUIRES_NEW_SESSION");
inline const Error ErrAckInvalid = Error::New("PAIRING_ACK_INVALID");
inline const Error ErrChallengeInvalid = Error::New("PAIRING_CHALLENGE_INVALID");
inline const Error ErrInvitationExpired = Error::New("PAIRING_INVITATION_EXPIRED");
inline const Error ErrInvitationNotReady = Error::New("PAIRING_INVITATION_NOT_READY");

// Session (session.h).
inline const Error ErrTransportInvalid = Error::New("PAIRING_TRANSPORT_INVALID");
inline const Error ErrTransportClosed = Error::New("PAIRING_TRANSPORT_CLOSED");

// The 2048 words of the list, in list order.
const std::vector<std::string_view>& Dictionary();

// Validates typed words and returns their canonical text: three list words,
// lower case, joined by single spaces. Any failure (input over 128 bytes,
// not three words after Unicode lower-casing and splitting at Unicode white
// space, a word outside the list) is ErrWordsInvalid.
base::Result<std::string> NormalizeWords(std::string_view input);

// Three words drawn uniformly and independently from the list, as canonical
// text. Fails only with the random source's error.
base::Result<std::string> GenerateWords();

// SHA-256 of the locator label and the canonical words: the secret of the
// temporary link on which both devices meet. ErrWordsInvalid from
// NormalizeWords. The caller owns (and wipes) the 32 bytes.
base::Result<SecretBytes> LocatorSecret(std::string_view input);

}  // namespace kestry::shortpairing

#endif  // KESTRY_INTERNAL_SHORTPAIRING_SHORTPAIRING_H_
