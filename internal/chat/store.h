// The chat's sealed store: one SQLite database in a private temporary
// directory that lives as long as the process.
//
// It keeps the membership manifests of each conversation as a hash chain,
// messages and their receipts, nickname profiles, connection policies and
// local flags. Every row but the flags is sealed with AES-256-GCM under the
// identity's storage key, with the row's key text as associated data, so a
// row altered or moved to another key does not open.
//
// Every operation holds the store's one lock over the database's one
// connection for its whole run (Messages and Unread take it twice in a row),
// so statements never interleave. Store errors pass through unchanged: the
// store never reports ErrStorage itself; the engine maps storage trouble.
#ifndef KESTRY_INTERNAL_CHAT_STORE_H_
#define KESTRY_INTERNAL_CHAT_STORE_H_

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/bytes.h"
#include "internal/base/crypto.h"
#include "internal/base/error.h"
#include "internal/base/thread_annotations.h"
#include "internal/chat/policy.h"
#include "internal/chat/profiles.h"
#include "internal/chat/records.h"
#include "internal/chat/sqlite.h"

namespace kestry::chat {

// Codes made where the failure happens (compared by text by other units;
// sentinels here for this unit's callers).
inline const base::Error ErrDatabaseVersion = base::Error::New("CHAT_DATABASE_VERSION");
inline const base::Error ErrMembershipConflict = base::Error::New("CHAT_MEMBERSHIP_CONFLICT");
inline const base::Error ErrMembershipGap = base::Error::New("CHAT_MEMBERSHIP_GAP");
inline const base::Error ErrConversationLimit = base::Error::New("CHAT_CONVERSATION_LIMIT");
// Beside ErrInvalid: the author already has another message under that ID.
inline const base::Error ErrIDHeldByAuthor =
    base::Error::New("another message of the author holds the ID");

inline constexpr size_t kMaxConversations = 64;
inline constexpr int kPageSize = 50;
inline constexpr int kMaxRecordsLimit = 100;
inline constexpr std::string_view kEphemeralPrefix = "kestry-chat-ephemeral-";
inline constexpr std::string_view kDatabaseFile = "chat.db";

// One stored message with its row id.
struct Record {
  int64_t Row = 0;
  chat::Message Message;
};

// A message with its delivery state.
struct MessageView : chat::Message {
  int64_t Delivered = 0;                // stored receipts
  int64_t Total = 0;                    // targets
  std::vector<std::string> ReceivedBy;  // receipt members, in Receipts order
};
// The members of the message, then "delivered", "total", "receivedBy"
// (null when no receipt is stored, as an absent list).
std::string Encode(const MessageView& view);

// Conversation ID -> manifests in ascending epoch order (epochs 1..n).
using Chains = std::map<std::string, std::vector<Manifest>>;

struct Flags {
  bool paused = false;
  bool left = false;
  int64_t read = 0;  // a messages row id
};

struct MessagesPage {
  std::vector<MessageView> views;  // oldest first
  int64_t next = 0;                // pass as `before` for the older page; 0 when empty
};

struct StoreOptions {
  // Where the private directory is made; empty = $TMPDIR, else /tmp.
  std::string temp_dir;
  // The wall clock for the times the store writes itself (a new message's
  // Created); empty = the system clock.
  Clock clock;
};

class Store;

// A fresh private directory with a fresh identity and database; the store
// removes both on Close. `name` over 80 bytes gives ErrInvalid and leaves no
// directory behind.
base::Result<std::unique_ptr<Store>> OpenEphemeralStore(std::string_view name,
                                                        StoreOptions options = {});

// Opens (creating) chat.db in `dir` with the given identity: checks the
// identity, refuses a user_version above 1 (ErrDatabaseVersion), runs the
// schema and adds the flags table's archived column when missing. The store
// is not ephemeral: Close leaves the files.
base::Result<std::unique_ptr<Store>> openStoreIdentity(const std::string& dir,
                                                       chat::Identity identity,
                                                       StoreOptions options = {});

class Store {
 public:
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;
  // Closes the store when Close was not called.
  ~Store();

  // This run's identity. Read without the lock by the chat's other parts:
  // set before the store is handed out and changed only by Close.
  const chat::Identity& Identity() const { return identity_; }
  // Self as a member (the identity's Member), computed once at open.
  const chat::Member& Self() const { return self_; }
  const std::string& dir() const { return dir_; }

  // Closes the database; for an ephemeral store also wipes the keys and
  // removes chat.db, its -wal, -shm and -journal files, identity.dpapi and
  // the directory (missing ones ignored). The close result joined with the
  // removal's. A second call succeeds.
  base::Error Close();

  // ---- sealing (callers hold the lock) ----
  // nonce || AES-256-GCM(json) with the row key as associated data. The
  // plaintext is wiped.
  base::Result<base::Bytes> seal(std::string_view key, std::string json);
  // Opens and decodes a sealed value; ErrInvalid when it is shorter than a
  // nonce, does not authenticate under this row key, or does not decode.
  base::Error decode(std::string_view key, base::ByteView sealed, Manifest* out);
  base::Error decode(std::string_view key, base::ByteView sealed, chat::Message* out);
  base::Error decode(std::string_view key, base::ByteView sealed, Receipt* out);
  base::Error decode(std::string_view key, base::ByteView sealed, chat::Profile* out);
  base::Error decode(std::string_view key, base::ByteView sealed, chat::ConnectionPolicy* out);

  // ---- flags ----
  // No row: not paused, not left, read row 0. Any other failure: paused and
  // left (a storage failure keeps a conversation from connecting).
  chat::Flags Flags(std::string_view conv);
  // No row: false.
  base::Result<bool> Archived(std::string_view conv);
  // Sets paused and left, keeping archived and readrow.
  base::Error SetFlag(std::string_view conv, bool paused, bool left);
  // Messages of other members after the read row; 0 on failure.
  int64_t Unread(std::string_view conv);

  // ---- membership chains, messages, receipts ----
  // Every chain, every manifest decrypted and checked against its columns.
  base::Result<Chains> Manifests();
  // The chains of the last full read, shared and read-only (read anew after
  // any manifest write).
  base::Result<std::shared_ptr<const Chains>> SharedManifests();
  // Stores m as the next link of its conversation's chain: an equal stored
  // epoch is success without a write, a different one
  // ErrMembershipConflict, a skipped epoch ErrMembershipGap, a 65th
  // conversation ErrConversationLimit, a broken link ErrInvalid.
  base::Error PutManifest(const Manifest& m);
  // Makes, signs and stores self's next message under `man`; ErrInvalid when
  // the message would be invalid or has no target.
  base::Result<chat::Message> Send(const Manifest& man, std::string_view body);
  // Message IDs are chosen by their authors, so the store keeps messages
  // by author and ID: a message under an ID that another author's message
  // already holds is stored beside it. Message and Receipts read the first
  // message stored under an ID; HeldMessages and ReceiptsOf read them all.
  //
  // Stores a peer's message addressed to self together with self's receipt
  // (one transaction) and returns the receipt. ErrDenied when invalid for
  // `man` or not addressed to self; ErrInvalid (with ErrIDHeldByAuthor) when
  // its author has another message under that ID.
  base::Result<Receipt> Receive(const Manifest& man, const chat::Message& m);
  // Stores a peer's receipt for the stored message with its ID and hash;
  // ErrDenied unless there is one, its member is a target of it under `man`
  // and signed that hash. ErrNoRow when no message has the ID. A repeat is
  // success.
  base::Error PutReceipt(const Manifest& man, const Receipt& r);
  // Puts back one of self's own messages (from a peer's copy), no receipt;
  // ErrInvalid (with ErrIDHeldByAuthor) when self has another under its ID.
  base::Error RecoverOwn(const Manifest& man, const chat::Message& m);
  // The stored message; ErrNoRow when there is none.
  base::Result<chat::Message> Message(std::string_view id);
  // Messages of `conv` after row `after`, ascending, limit clamped 1..100.
  base::Result<std::vector<Record>> Records(std::string_view conv, int64_t after, int limit);
  // The stored receipts of a message.
  base::Result<std::vector<Receipt>> Receipts(std::string_view id);
  // Every stored message with that ID (one per author), first stored
  // first; empty when none.
  base::Result<std::vector<chat::Message>> HeldMessages(std::string_view id);
  // The stored receipts of the message of m's author under m's ID; ErrNoRow
  // when that author has none stored under it.
  base::Result<std::vector<Receipt>> ReceiptsOf(const chat::Message& m);
  // The page of at most 50 messages below `before` (0 = newest page).
  base::Result<MessagesPage> Messages(std::string_view conv, int64_t before);

  // ---- engine support ----
  // Row id of the conversation's newest message, 0 when none.
  base::Result<int64_t> Activity(std::string_view conv);
  // Stores a new conversation's first manifest and its connection policy in
  // one transaction: both or neither. ErrInvalid for a malformed expiry
  // text, a manifest that is not a valid epoch 1 or one whose conversation
  // is already stored (ErrMembershipConflict), ErrConversationLimit.
  base::Error CreateConversation(const Manifest& first, std::string_view expiry, TimePoint now);

  // ---- connection policy ----
  // Replaces the policy of a conversation that has manifests; ErrInvalid for
  // a malformed expiry or an unknown conversation.
  base::Error SetConnectionExpiry(std::string_view conv, std::string_view value, TimePoint now);
  // The stored policy, or the permanent {0, 0} when none is stored.
  base::Result<chat::ConnectionPolicy> ConnectionPolicy(std::string_view conv);
  // False on any failure to read the policy.
  bool ConnectionAllowed(std::string_view conv, TimePoint now);

  // ---- profiles ----
  // The stored profile, or an empty one (revision 0). ErrStorage when the
  // query fails, ErrInvalid when the row does not open or validate.
  base::Result<chat::Profile> Profile(std::string_view member);
  // Keeps a peer's newer profile of itself. ErrDenied for an invalid one,
  // one of another member or key, one naming self, or a different profile
  // with the same revision; an older one is ignored.
  base::Error AcceptProfile(const chat::Member& peer, const chat::Profile& p);
  // Every stored profile by member ID; ErrInvalid when any row is bad.
  base::Result<std::map<std::string, chat::Profile>> Profiles();

  TimePoint Now() const { return clock_(); }

 private:
  friend base::Result<std::unique_ptr<Store>> openStoreIdentity(const std::string& dir,
                                                                chat::Identity identity,
                                                                StoreOptions options);
  friend base::Result<std::unique_ptr<Store>> OpenEphemeralStore(std::string_view name,
                                                                 StoreOptions options);
  Store() = default;

  base::Result<Chains> manifestsLocked() REQUIRES(mu_);
  base::Result<std::shared_ptr<const Chains>> sharedManifestsLocked() REQUIRES(mu_);
  base::Result<Chains> readManifestsLocked() REQUIRES(mu_);
  base::Error putManifestLocked(const Manifest& m, const Chains& chains) REQUIRES(mu_);
  base::Result<chat::Profile> profileLocked(std::string_view member) REQUIRES(mu_);
  base::Error putProfileLocked(const chat::Profile& p) REQUIRES(mu_);
  base::Error putPolicyLocked(std::string_view conv, const chat::ConnectionPolicy& policy)
      REQUIRES(mu_);
  base::Result<chat::ConnectionPolicy> policyLocked(std::string_view conv) REQUIRES(mu_);
  // One stored message with the key of its row.
  struct Held {
    std::string key;
    chat::Message message;
  };
  base::Result<std::vector<Held>> heldLocked(std::string_view id) REQUIRES(mu_);
  // The row key for m: that of its author's stored message under its ID
  // (*stored set; another hash is refused), the plain ID when no message
  // holds it, else the ID keyed by author.
  base::Result<std::string> placeLocked(const chat::Message& m, bool* stored) REQUIRES(mu_);
  base::Error insertMessageLocked(const chat::Message& m, std::string_view key) REQUIRES(mu_);
  // The receipts of the message row with that key.
  base::Result<std::vector<Receipt>> receiptsLocked(std::string_view key) REQUIRES(mu_);
  base::Error openSealed(std::string_view key, base::ByteView sealed, base::SecretBytes* plain);
  // A transaction that rolls back unless committed.
  class Transaction;

  base::Mutex mu_;
  std::shared_ptr<const Chains> chains_cache_ GUARDED_BY(mu_);  // reset by every manifest write
  std::unique_ptr<Database> db_;
  chat::Identity identity_;
  chat::Member self_;
  std::string dir_;
  std::optional<base::crypto::AesGcm> aead_;
  bool ephemeral_ = false;
  Clock clock_;
};

// Removes the store's known files and then the directory; missing ones are
// ignored, every step runs, the first other failure is the result.
base::Error removeEphemeralFiles(const std::string& dir);

}  // namespace kestry::chat

#endif  // KESTRY_INTERNAL_CHAT_STORE_H_
