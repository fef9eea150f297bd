// Short-code frames and the key schedule of the exchange.
//
// A frame is one compact JSON object of 1 to 16384 bytes with "protocol",
// "type", "requestId" and the members of its type. `frame` writes one with
// members in byte order of their names; `parse` reads one strictly. The rest
// are the pure functions the exchange builds its keys, proofs and
// transcripts with. Nothing here holds state.
#ifndef KESTRY_INTERNAL_SHORTPAIRING_FRAMES_H_
#define KESTRY_INTERNAL_SHORTPAIRING_FRAMES_H_

#include <cstdint>
#include <initializer_list>
#include <map>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "internal/base/bytes.h"
#include "internal/base/crypto.h"
#include "internal/base/error.h"
#include "internal/shortpairing/shortpairing.h"

namespace kestry::shortpairing {

inline constexpr size_t kMaxFrameSize = 16384;
inline constexpr int kMaxFrameDepth = 16;
inline constexpr int64_t kMaxDeadlineMillis = 253402300799999;  // last ms of year 9999

// The modes a challenge may carry, exactly as written.
bool IsMode(std::string_view mode);
// ^[A-Za-z0-9_-]{16}$
bool IsID(std::string_view id);
// ^[0-9]{4}$
bool IsCode(std::string_view code);
// ^[a-z]+ [a-z]+ [a-z]+$
bool IsWordsPattern(std::string_view text);

using FrameValue = std::variant<std::string, int64_t, bool>;
using FrameMembers = std::map<std::string, FrameValue>;

// Writes a frame of `type` for `request_id` with `members` (which must not
// need JSON escaping beyond quotes, backslashes and control characters).
Bytes frame(std::string_view type, std::string_view request_id, FrameMembers members = {});

// A read frame; absent members leave their field empty or zero.
struct message {
  int64_t Deadline = 0;
  std::string Protocol, Type, RequestID, AttemptID, Nonce, CreatorNonce, Mode, Proof, PublicMessage,
      Confirmation, IV, Ciphertext;
  int64_t AttemptsRemaining = 0;
  bool Invalidated = false;
  bool Durable = false;
  int64_t ExpiresAt = 0;
};

// Reads one frame strictly; the first failed check wins: ErrFrameSize,
// ErrFrameInvalid (not an object), ErrDuplicateField, JSON errors
// (base::json::ErrInvalid, also for nesting deeper than 16), ErrTrailingData,
// type errors, ErrFrameInvalid (protocol, request id), the per-type value
// codes, ErrFieldsInvalid, ErrDurableInvalid, ErrAttemptInvalid.
base::Result<message> parse(ByteView frame);

// One member of a flat JSON object as read by ReadFlatObject.
struct JsonMember {
  enum class Kind { kNull, kBool, kInt, kUint, kFloat, kString, kObject, kArray };
  std::string name;
  Kind kind = Kind::kNull;
  bool boolean = false;
  int64_t integer = 0;
  uint64_t unsigned_integer = 0;
  std::string text;  // string value, or a float as written
};

// Reads exactly one JSON object with nothing but white space after it,
// keeping its top-level members in order. ErrFrameInvalid when the text does
// not start with an object, ErrDuplicateField for a name seen twice (after
// unescaping), ErrTrailingData for anything after the object, and
// base::json::ErrInvalid for malformed JSON or nesting deeper than
// kMaxFrameDepth. Nested values are checked and skipped.
base::Result<std::vector<JsonMember>> ReadFlatObject(std::string_view text);

// Steps 1 to 4 of NormalizeWords: length, lower-casing, splitting and the
// three-word pattern, without the dictionary test.
base::Result<std::string> normalized(std::string_view text);

// Strict unpadded base64url of exactly `n` bytes (any length for -1);
// ErrEncodingInvalid otherwise.
base::Result<Bytes> decode(std::string_view text, int n);

// 12 random bytes as 16 base64url characters.
base::Result<std::string> randomID();
// A uniform code 0000..9999.
base::Result<std::string> randomCode();
// `value` (0..9999) as four digits with leading zeros.
std::string formatCode(uint32_t value);

// SHA-256 of the control label and canonical words: the exchange's key.
SecretBytes controlKey(std::string_view canonical_words);

// The round AAD of one verification round.
Bytes roundAAD(std::string_view request_id, ByteView joiner_nonce, ByteView creator_nonce,
               std::string_view mode, int64_t deadline_millis);
// The attempt transcript (without the intent suffix).
Bytes transcript(ByteView aad, std::string_view attempt_id, ByteView public_a, ByteView public_b);
// The SPAKE2 password scalar for `code` in the round `aad`.
base::Result<SecretBytes> passwordScalar(ByteView control_key, std::string_view code, ByteView aad);
// HMAC-SHA256 over the parts, concatenated.
base::crypto::Digest32 auth(ByteView key, std::initializer_list<ByteView> parts);
// 64 bytes: the delivery key, then the acknowledgement key.
base::Result<SecretBytes> applicationKeys(ByteView spake_key, ByteView attempt_transcript);
// AES-256-GCM with a 12-byte nonce and 16-byte tag.
base::Result<base::crypto::AesGcm> gcm(ByteView key);

}  // namespace kestry::shortpairing

#endif  // KESTRY_INTERNAL_SHORTPAIRING_FRAMES_H_
