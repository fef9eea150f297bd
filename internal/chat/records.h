// Chat identity and the signed records every chat device exchanges and keeps.
//
// Four records travel between devices and live in the store: `Manifest` (the
// membership of one conversation at one epoch, signed by its owner),
// `Message`, `Receipt` and the nickname `Profile` (profiles.h). Each has one
// JSON form that both ends reproduce byte for byte: members in declared
// order, no white space, byte strings as padded standard base64, absent byte
// strings and lists as null (kept apart from "" and [] through a decode), and
// strings escaped HTML-safe. That form is what is hashed, signed and sealed.
//
// A record is signed over "kestry.chat.v1/" followed by the JSON form of its
// unsigned copy ("signature":null), with pure Ed25519.
//
// Everything here is a pure function; only randomID and newIdentity draw
// from the secure random source.
#ifndef KESTRY_INTERNAL_CHAT_RECORDS_H_
#define KESTRY_INTERNAL_CHAT_RECORDS_H_

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/bytes.h"
#include "internal/base/error.h"
#include "internal/base/json.h"
#include "internal/base/time.h"

namespace kestry::chat {

// Wall-clock instants the records carry and policies judge, and the clock
// that gives "now", injectable where a test needs a fixed or moving time.
using TimePoint = std::chrono::system_clock::time_point;
using Clock = base::WallNowFunc;
using base::FromUnixNanos;
using base::UnixNanos;
using base::UnixSeconds;

// Shared by the whole chat and compared by identity.
// Malformed or rule-breaking input, or a conversation or invitation that
// does not exist.
inline const base::Error ErrInvalid = base::Error::New("CHAT_INVALID_DATA");
// The identity may not do this (not owner, not member, not now, wrong key).
inline const base::Error ErrDenied = base::Error::New("CHAT_ACCESS_DENIED");
// Reading the store failed (the engine reports storage trouble with it; the
// store itself never does).
inline const base::Error ErrStorage = base::Error::New("CHAT_STORAGE_FAILED");

inline constexpr std::string_view kSigningLabel = "kestry.chat.v1/";
inline constexpr std::string_view KindPrivate = "private";
inline constexpr std::string_view KindGroup = "group";
inline constexpr size_t kMaxNameBytes = 80;
inline constexpr size_t kMaxBodyBytes = 4000;
inline constexpr size_t kMaxMembers = 8;
inline constexpr size_t kMaxPrivateMembers = 2;
inline constexpr size_t kIDLength = 32;  // conversation and message IDs

// A byte string that may be absent (null in JSON), as distinct from empty.
using OptionalBytes = std::optional<base::Bytes>;

// A member of a conversation: an entry of a manifest.
struct Member {
  std::string ID;  // keyID(Public)
  std::string Name;
  OptionalBytes Public;    // 32-byte Ed25519 public key
  OptionalBytes Exchange;  // 32-byte X25519 public key

  bool operator==(const Member&) const = default;
};

// This device's keys for one store's lifetime. Never written out.
struct Identity {
  base::SecretBytes Private;   // 64 bytes: Ed25519 seed then public key
  base::SecretBytes Exchange;  // 32-byte X25519 private key
  base::SecretBytes Storage;   // 32-byte AES-256 key sealing the store's rows
  std::string Name;            // at most 80 bytes, UTF-8 not examined

  // Private is 64 bytes and equals what its seed generates; Exchange and
  // Storage are 32 bytes; Name is at most 80 bytes.
  bool valid() const;
  // Self as a member: Public from Private, ID its keyID, the X25519 public
  // key of Exchange, and Name.
  chat::Member Member() const;
  // Zeros the key bytes and empties the name.
  void Wipe();
};

// One conversation's membership at one epoch.
struct Manifest {
  std::string ID;    // conversation ID, 32 characters
  std::string Kind;  // "private" (at most 2 members) or "group" (at most 8)
  std::string Name;
  std::string Owner;  // member ID of the owner, who signs every epoch
  int64_t Epoch = 0;
  std::string Previous;  // empty at epoch 1, else Hash() of the epoch before
  std::optional<std::vector<chat::Member>> Members;
  OptionalBytes Signature;

  bool operator==(const Manifest&) const = default;

  // keyID of the JSON form with the signature.
  std::string Hash() const;
  // The first member with that ID, or nullptr.
  const chat::Member* Find(std::string_view id) const;
  // The same manifest with Signature absent (the signing form).
  Manifest Unsigned() const;
  // The record rules: ID length, epoch, name, kind, member count and
  // validity, no duplicate IDs, owner among the members, owner's signature.
  // Previous and the continuity of owner and kind are the chain's business.
  bool valid() const;
};

// One text message, bound to the epoch it was written under.
struct Message {
  std::string ID;  // message ID, 32 characters
  std::string Conversation;
  std::string Author;
  int64_t Sequence = 0;  // the author's running number in the conversation
  int64_t Epoch = 0;
  std::string Created;  // RFC 3339
  std::string Body;
  std::optional<std::vector<std::string>> Targets;  // the other members, ascending
  OptionalBytes Signature;

  bool operator==(const Message&) const = default;

  std::string Hash() const;
  Message Unsigned() const;
  // Whether id is one of the targets.
  bool targets(std::string_view id) const;
  // The record rules against the manifest of its epoch, signature included.
  bool valid(const Manifest& manifest) const;
};

// A member's signed statement that it received the message with this hash.
struct Receipt {
  std::string Message;  // message ID
  std::string Hash;     // the message's Hash() as the receiver computed it
  std::string Member;   // member ID of the receiver
  OptionalBytes Signature;

  bool operator==(const Receipt&) const = default;

  Receipt Unsigned() const;
};

// 16 random bytes as 32 lowercase hexadecimal digits. A failing random
// source ends the process (one line on stderr, then abort): an ID that is not
// random would silently merge conversations or messages.
std::string randomID();

// SHA-256 of the bytes as 64 lowercase hexadecimal digits.
std::string keyID(base::ByteView bytes);

// Fresh Ed25519 and X25519 keys and a storage key, all from the secure
// random source; Name is taken unchanged.
base::Result<Identity> newIdentity(std::string_view name);

// Public is 32 bytes, ID equals keyID(Public), Exchange is 32 bytes, Name is
// at most 80 bytes of valid UTF-8.
bool validMember(const Member& member);

// The record JSON forms.
std::string Encode(const Member& member);
std::string Encode(const Manifest& manifest);
std::string Encode(const Message& message);
std::string Encode(const Receipt& receipt);

// Appends the JSON forms (for encoders of larger objects that embed them).
void AppendJSON(std::string& out, const Member& member);
void AppendJSON(std::string& out, const Manifest& manifest);
void AppendJSON(std::string& out, const Message& message);
void AppendJSON(std::string& out, const Receipt& receipt);
// Helpers for the JSON forms of other chat records.
void AppendBytesJSON(std::string& out, const OptionalBytes& bytes);
void AppendStringListJSON(std::string& out, const std::optional<std::vector<std::string>>& list);

// How a record object is read.
enum class DecodeMode {
  // What this system wrote itself: exact member names, every member present,
  // unknown members refused.
  kStrict,
  // What a peer's packet carries: member names matched regardless of letter
  // case (an exact match preferred), unknown members ignored, absent members
  // left empty, null leaving a field empty. Such a record is then judged by
  // its signature over its re-encoded form.
  kLenient,
};

// Limits on a record text from outside: records arrive from peers. A
// message of 4000 bytes escaped six bytes a byte is the largest record.
inline constexpr size_t kMaxRecordJSONBytes = 64 * 1024;
inline constexpr int kMaxRecordDepth = 8;

// Reads a record from an already parsed JSON value; ErrInvalid on a wrong
// type, a malformed base64 string, or (strict) a missing or unknown member.
base::Result<Member> MemberFromJSON(const base::json::Value& v, DecodeMode mode);
base::Result<Manifest> ManifestFromJSON(const base::json::Value& v, DecodeMode mode);
base::Result<Message> MessageFromJSON(const base::json::Value& v, DecodeMode mode);
base::Result<Receipt> ReceiptFromJSON(const base::json::Value& v, DecodeMode mode);

// Parses one record text (at most kMaxRecordJSONBytes, nesting at most
// kMaxRecordDepth) and reads it; ErrInvalid when anything is wrong.
base::Result<Manifest> DecodeManifest(std::string_view text, DecodeMode mode = DecodeMode::kStrict);
base::Result<Message> DecodeMessage(std::string_view text, DecodeMode mode = DecodeMode::kStrict);
base::Result<Receipt> DecodeReceipt(std::string_view text, DecodeMode mode = DecodeMode::kStrict);

// The signed bytes for a record's JSON form: the label, then the JSON.
base::Bytes SigningInput(std::string_view json);
// Ed25519 over SigningInput(json) with a 64-byte Private key; ErrInvalid for
// a key of another size.
base::Result<base::Bytes> SignJSON(std::string_view json, base::ByteView private_key);
// False at once unless the key is 32 bytes and the signature 64.
bool VerifyJSON(std::string_view json, const OptionalBytes& signature,
                const OptionalBytes& public_key);

// sign and verify of a record as passed: callers pass the unsigned form.
base::Result<base::Bytes> sign(const Manifest& record, base::ByteView private_key);
base::Result<base::Bytes> sign(const Message& record, base::ByteView private_key);
base::Result<base::Bytes> sign(const Receipt& record, base::ByteView private_key);
bool verify(const Manifest& record, const OptionalBytes& signature, const OptionalBytes& key);
bool verify(const Message& record, const OptionalBytes& signature, const OptionalBytes& key);
bool verify(const Receipt& record, const OptionalBytes& signature, const OptionalBytes& key);

// Text rules shared by the chat's records; well-formed UTF-8 is
// base::ValidUTF8.
// True when the text holds nothing but white space (tab, line feed, vertical
// tab, form feed, carriage return, blank, U+0085, U+00A0 and the Unicode
// space separators), or is empty. Invalid UTF-8 counts as not blank.
bool BlankText(std::string_view text);

// Reads one UTF-8 character at `pos`; returns its length (1 with
// U+FFFD-like `*cp = -1` for a byte that does not start a valid sequence).
size_t DecodeRune(std::string_view text, size_t pos, int32_t* cp);

}  // namespace kestry::chat

#endif  // KESTRY_INTERNAL_CHAT_RECORDS_H_
