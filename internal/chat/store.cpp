/*
 * Keeps conversations in a SQLite database whose records are sealed JSON, beside plain columns
 * that SQL uses to find and order them. A write checks or signs a record, encodes it, seals it
 * under its row key and inserts it; a read opens and decodes it with the same key and fails if
 * either step does. The mutex mu_ guards the connection and the cached chains, and helpers ending
 * in Locked expect it to be held. Writes that must stand or fall together run inside a
 * Transaction, which rolls back unless it was committed.
 */
#include "internal/chat/store.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "internal/base/encoding.h"
#include "internal/chat/record_json.h"

namespace kestry::chat {

namespace crypto = base::crypto;
using base::Bytes;
using base::ByteView;
using base::Error;
using base::Result;

namespace {

// The schema, run at every open; every table and index is create-if-absent
// so the script also runs on an existing database.
constexpr const char* kSchema =
    "PRAGMA journal_mode=WAL;"
    "PRAGMA synchronous=FULL;"
    "PRAGMA busy_timeout=5000;"
    "PRAGMA foreign_keys=ON;"
    "CREATE TABLE IF NOT EXISTS manifests(conv TEXT NOT NULL,epoch INTEGER NOT NULL,"
    "sealed BLOB NOT NULL,PRIMARY KEY(conv,epoch));"
    "CREATE TABLE IF NOT EXISTS messages(rowid INTEGER PRIMARY KEY AUTOINCREMENT,"
    "id TEXT NOT NULL UNIQUE,conv TEXT NOT NULL,author TEXT NOT NULL,seq INTEGER NOT NULL,"
    "sealed BLOB NOT NULL,UNIQUE(conv,author,seq));"
    "CREATE INDEX IF NOT EXISTS messages_conv ON messages(conv,rowid);"
    "CREATE TABLE IF NOT EXISTS receipts(msg TEXT NOT NULL,peer TEXT NOT NULL,"
    "sealed BLOB NOT NULL,PRIMARY KEY(msg,peer),FOREIGN KEY(msg) REFERENCES messages(id));"
    "CREATE TABLE IF NOT EXISTS flags(conv TEXT PRIMARY KEY,paused INTEGER NOT NULL DEFAULT 0,"
    "leftchat INTEGER NOT NULL DEFAULT 0,archived INTEGER NOT NULL DEFAULT 0,"
    "readrow INTEGER NOT NULL DEFAULT 0);"
    "CREATE TABLE IF NOT EXISTS profiles(member TEXT PRIMARY KEY,sealed BLOB NOT NULL);"
    "CREATE TABLE IF NOT EXISTS connection_policy(conv TEXT PRIMARY KEY,sealed BLOB NOT NULL);"
    "PRAGMA user_version=1;";

// The epoch order matters: it puts epoch e at index e - 1 of its chain, where putManifestLocked
// looks for it.
constexpr std::string_view kReadManifests =
    "SELECT conv,epoch,sealed FROM manifests ORDER BY conv,epoch";
constexpr std::string_view kInsertManifest =
    "INSERT INTO manifests(conv,epoch,sealed) VALUES(?,?,?)";
// MAX over no rows is NULL, which COALESCE turns into 0, so an author's first message in a
// conversation gets 1; after a highest sequence of 4 comes 5.
constexpr std::string_view kNextSequence =
    "SELECT COALESCE(MAX(seq),0)+1 FROM messages WHERE conv=? AND author=?";
constexpr std::string_view kInsertMessage =
    "INSERT INTO messages(id,conv,author,seq,sealed) VALUES(?,?,?,?,?)";
constexpr std::string_view kReadMessage = "SELECT sealed FROM messages WHERE id=?";
// Every stored message under one ID: the first one's row has the plain ID,
// each later author's the ID, '.' and its member ID (see MessageKey).
constexpr std::string_view kReadHeld =
    "SELECT id,sealed FROM messages WHERE id=?1 OR (id>?2 AND id<?3) ORDER BY rowid";
// A receipt already held for the same message and member stays as it is, and the insert still
// counts as a success.
constexpr std::string_view kInsertReceipt =
    "INSERT INTO receipts(msg,peer,sealed) VALUES(?,?,?) ON CONFLICT(msg,peer) DO NOTHING";
constexpr std::string_view kReceiptHeld = "SELECT 1 FROM receipts WHERE msg=? AND peer=?";
constexpr std::string_view kReadReceipts = "SELECT peer,sealed FROM receipts WHERE msg=?";
constexpr std::string_view kMessagesAfter =
    "SELECT rowid,id,sealed FROM messages WHERE conv=? AND rowid>? ORDER BY rowid LIMIT ?";
// Takes the 50 newest rows below the bound, newest first; Messages turns them round.
constexpr std::string_view kPageBefore =
    "SELECT rowid,id,sealed FROM messages WHERE conv=? AND rowid<? ORDER BY rowid DESC LIMIT 50";
constexpr std::string_view kActivity = "SELECT COALESCE(MAX(rowid),0) FROM messages WHERE conv=?";
constexpr std::string_view kReadFlags = "SELECT paused,leftchat,readrow FROM flags WHERE conv=?";
constexpr std::string_view kReadArchived = "SELECT archived FROM flags WHERE conv=?";
// Only paused and leftchat are written. An existing row keeps its archived and readrow values, and
// a new row gets their defaults.
constexpr std::string_view kSetFlag =
    "INSERT INTO flags(conv,paused,leftchat) VALUES(?,?,?) ON CONFLICT(conv) DO UPDATE SET "
    "paused=excluded.paused,leftchat=excluded.leftchat";
// The member's own messages do not count as unread, so its id is bound as the author to leave out.
constexpr std::string_view kUnread =
    "SELECT COUNT(*) FROM messages WHERE conv=? AND author<>? AND rowid>?";

// Rows a page query reads without a bound: 2^62, no bound in practice.
constexpr int64_t kNoUpperBound = int64_t{1} << 62;

// Never stored as a column: this is the key a receipt is sealed under, and it ties the sealed
// bytes to one message row and one member.
std::string ReceiptKey(std::string_view msg, std::string_view member) {
  std::string key(msg);
  key += '/';
  key += member;
  return key;
}

// The row key of a message of `author` with `id` when the plain ID is
// already held by another author's message. IDs are chosen by their authors,
// so one member can reuse an ID it has seen on another's message; keyed by
// author as well, the second message is kept beside the first instead of
// being refused (or hiding the one whose ID it took). '.' never appears in a
// plain key: an ID is 32 characters, and the longer key differs from a
// receipt key at that position.
std::string MessageKey(std::string_view id, std::string_view author) {
  std::string key(id);
  key += '.';
  key += author;
  return key;
}

// The error number comes in as a value, so the string building here cannot change the code that is
// reported.
Error SystemError(std::string_view op, const std::string& path, int err) {
  std::string text(op);
  text += ' ';
  text += path;
  text += ": ";
  text += std::strerror(err);
  return Error::New(std::move(text));
}

// The option wins, then TMPDIR, then /tmp; an empty value counts as unset in both places.
std::string TempRoot(const StoreOptions& options) {
  if (!options.temp_dir.empty()) return options.temp_dir;
  const char* env = std::getenv("TMPDIR");
  if (env != nullptr && env[0] != '\0') return env;
  return "/tmp";
}

// Sorting makes the list independent of the member order in the manifest. A manifest without
// members gives an empty list, which Send refuses.
std::vector<std::string> OtherMembers(const Manifest& man, std::string_view self) {
  std::vector<std::string> ids;
  if (man.Members) {
    for (const Member& m : *man.Members) {
      if (m.ID != self) ids.push_back(m.ID);
    }
  }
  std::sort(ids.begin(), ids.end());
  return ids;
}

// CREATE TABLE IF NOT EXISTS leaves an existing flags table untouched, so a table that lacks the
// archived column gets it here. SQLite adds a NOT NULL column only with a default that is not
// NULL; existing rows then read as 0.
Error EnsureArchivedColumn(Database& db) {
  bool found = false;
  {
    // The inner scope ends this read of the table before the ALTER below changes it.
    KESTRY_ASSIGN_OR_RETURN(Statement st, db.Prepare("PRAGMA table_info(flags)"));
    for (;;) {
      KESTRY_ASSIGN_OR_RETURN(bool row, st.Step());
      if (!row) break;
      // Column 1 of table_info is the column's name.
      if (st.ColumnText(1) == "archived") found = true;
    }
  }
  if (found) return Error();
  KESTRY_ASSIGN_OR_RETURN(
      Statement alter,
      db.Prepare("ALTER TABLE flags ADD COLUMN archived INTEGER NOT NULL DEFAULT 0"));
  return alter.Exec();
}

}  // namespace

// ---- transactions ----

class Store::Transaction {
 public:
  explicit Transaction(Database& db) : db_(db) {}
  // Runs on every early return between Begin and Commit, so a failed step undoes the ones before
  // it. Nothing is done when Begin failed, when Commit succeeded or when the connection is already
  // closed.
  ~Transaction() {
    if (open_ && !db_.closed()) {
      if (Result<Statement> st = db_.Prepare("ROLLBACK"); st.ok()) st->Exec().IgnoreError();
    }
  }
  Error Begin() {
    // IMMEDIATE takes the write lock at once, so what the transaction reads cannot be changed by
    // another connection before it writes.
    KESTRY_ASSIGN_OR_RETURN(Statement st, db_.Prepare("BEGIN IMMEDIATE"));
    KESTRY_RETURN_IF_ERROR(st.Exec());
    open_ = true;
    return Error();
  }
  Error Commit() {
    KESTRY_ASSIGN_OR_RETURN(Statement st, db_.Prepare("COMMIT"));
    // A failed commit returns with open_ still true, which leaves the rollback to the destructor.
    KESTRY_RETURN_IF_ERROR(st.Exec());
    open_ = false;
    return Error();
  }

 private:
  Database& db_;
  bool open_ = false;
};

// ---- opening and closing ----

Result<std::unique_ptr<Store>> openStoreIdentity(const std::string& dir, chat::Identity identity,
                                                 StoreOptions options) {
  if (!identity.valid()) return ErrInvalid;
  KESTRY_ASSIGN_OR_RETURN(crypto::AesGcm aead, crypto::AesGcm::New(identity.Storage.view()));
  KESTRY_ASSIGN_OR_RETURN(std::unique_ptr<Database> db,
                          Database::Open(dir + "/" + std::string(kDatabaseFile)));
  // Checked before the schema script runs, because that script writes to the file and sets the
  // version to 1. A new file reads 0 and passes, as does 1; a file at 2 is refused untouched. A
  // version that cannot be read is refused in the same way.
  bool version_ok = false;
  {
    // The inner scope returns the statement before the Close below, which finalises it.
    Result<Statement> st = db->Prepare("PRAGMA user_version");
    version_ok = st.ok() && st->StepRow().ok() && st->ColumnInt(0) <= 1;
  }
  if (!version_ok) {
    db->Close().IgnoreError();
    return ErrDatabaseVersion;
  }
  if (Error err = db->ExecScript(kSchema)) {
    db->Close().IgnoreError();
    return err;
  }
  if (Error err = EnsureArchivedColumn(*db)) {
    db->Close().IgnoreError();
    return err;
  }
  std::unique_ptr<Store> store(new Store());
  store->db_ = std::move(db);
  // Has to come before the next line, which moves the identity away.
  store->self_ = identity.Member();
  store->identity_ = std::move(identity);
  store->dir_ = dir;
  store->aead_.emplace(std::move(aead));
  store->clock_ = options.clock ? std::move(options.clock) : base::WallNow();
  return store;
}

// A failure undoes what exists so far: the bare directory before the database is opened, the
// directory and its files when opening fails, and, once ephemeral_ is set, everything through
// Close.
Result<std::unique_ptr<Store>> OpenEphemeralStore(std::string_view name, StoreOptions options) {
  // mkdtemp replaces the six X characters in place, so afterwards pattern holds the real path.
  std::string pattern = TempRoot(options) + "/" + std::string(kEphemeralPrefix) + "XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) return SystemError("mkdtemp", pattern, errno);
  const std::string dir = pattern;
  if (::chmod(dir.c_str(), 0700) != 0) {
    Error err = SystemError("chmod", dir, errno);
    ::rmdir(dir.c_str());
    return err;
  }
  Result<chat::Identity> identity = newIdentity(name);
  if (!identity.ok()) {
    ::rmdir(dir.c_str());
    return identity.error();
  }
  Result<std::unique_ptr<Store>> store =
      openStoreIdentity(dir, std::move(*identity), std::move(options));
  if (!store.ok()) {
    removeEphemeralFiles(dir).IgnoreError();
    return store.error();
  }
  (*store)->ephemeral_ = true;
  const std::string db_path = dir + "/" + std::string(kDatabaseFile);
  if (::chmod(db_path.c_str(), 0600) != 0) {
    Error err = SystemError("chmod", db_path, errno);
    (*store)->Close().IgnoreError();
    return err;
  }
  return store;
}

// Removes a fixed list of names and then the directory, so rmdir fails and reports it if anything
// else is in there. A missing file or directory is no error, which lets Close run again from the
// destructor. The loop goes on after a failure, and the first one is returned.
Error removeEphemeralFiles(const std::string& dir) {
  static constexpr const char* kFiles[] = {"chat.db", "chat.db-wal", "chat.db-shm",
                                           "chat.db-journal", "identity.dpapi"};
  Error first;
  for (const char* name : kFiles) {
    const std::string path = dir + "/" + name;
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
      base::KeepFirst(first, SystemError("remove", path, errno));
    }
  }
  if (::rmdir(dir.c_str()) != 0 && errno != ENOENT) {
    base::KeepFirst(first, SystemError("remove", dir, errno));
  }
  return first;
}

Store::~Store() { Close().IgnoreError(); }

// A store on a lasting directory only closes its database. An ephemeral one also wipes its keys
// and deletes its files, which has to wait until the database has let go of them.
Error Store::Close() {
  base::MutexLock lock(mu_);
  // SharedManifests asks this cache before the database, so without the reset it would still
  // answer after the close.
  chains_cache_.reset();
  Error closed;
  // db_ stays set after this; later calls get ErrDatabaseClosed from Prepare rather than from
  // their null checks.
  if (db_) closed = db_->Close();
  if (!ephemeral_) return closed;
  identity_.Wipe();
  aead_.reset();  // wipes the key schedule
  self_ = chat::Member();
  return base::Join(closed, removeEphemeralFiles(dir_));
}

// ---- sealing ----

Result<Bytes> Store::seal(std::string_view key, std::string json) {
  // The JSON was passed by value so that this call can wipe it, which it does on each way out. The
  // cipher is gone once an ephemeral store has been closed.
  if (!aead_) {
    base::Wipe(json);
    return ErrDatabaseClosed;
  }
  // One buffer holds nonce, ciphertext and tag in that order. With GCM's usual 12-byte nonce and
  // 16-byte tag, 100 bytes of JSON take 128.
  Bytes out(crypto::kAesGcmNonceSize + json.size() + crypto::kAesGcmTagSize);
  base::MutableByteView nonce(out.data(), crypto::kAesGcmNonceSize);
  // A new random nonce for each record, since GCM must not use one twice under the same key.
  if (Error err = crypto::RandomFill(nonce)) {
    base::Wipe(json);
    return err;
  }
  // The row key goes in as associated data: it is not stored in the result, but the bytes open
  // only under the same row key, so a blob copied to another row is refused.
  Error err = aead_->Seal(nonce, base::AsBytes(key), base::AsBytes(json),
                          base::MutableByteView(out).subspan(crypto::kAesGcmNonceSize));
  base::Wipe(json);
  if (err) return err;
  return out;
}

Error Store::openSealed(std::string_view key, ByteView sealed, base::SecretBytes* plain) {
  if (!aead_) return ErrDatabaseClosed;
  // Keeps the size subtraction below from wrapping round. A blob of exactly nonce and tag passes
  // and gives an empty plaintext.
  if (sealed.size() < crypto::kAesGcmNonceSize + crypto::kAesGcmTagSize) return ErrInvalid;
  ByteView nonce = sealed.first(crypto::kAesGcmNonceSize);
  ByteView body = sealed.subspan(crypto::kAesGcmNonceSize);
  *plain = base::SecretBytes(body.size() - crypto::kAesGcmTagSize);
  // Damaged bytes, a different cipher key and a wrong row key all end in the same ErrInvalid.
  if (aead_->Open(nonce, base::AsBytes(key), body, plain->mutable_view())) return ErrInvalid;
  return Error();
}

namespace {

// Opens under the store's key and reads the plaintext with `from`; the
// plaintext is wiped on every path.
template <typename T, typename Open>
Error DecodeWith(Open&& open, std::string_view key, ByteView sealed, T* out,
                 Result<T> (*from)(std::string_view, DecodeMode)) {
  base::SecretBytes plain;
  KESTRY_RETURN_IF_ERROR(open(key, sealed, &plain));
  Result<T> value = from(base::AsText(plain.view()), DecodeMode::kStrict);
  if (!value.ok()) return ErrInvalid;
  *out = std::move(*value);
  return Error();
}

// Gives the policy decoder, which takes no mode, the signature that DecodeWith expects.
Result<ConnectionPolicy> DecodePolicyMode(std::string_view text, DecodeMode) {
  return DecodeConnectionPolicy(text);
}

}  // namespace

// Defines one decode overload per record type, so callers choose the decoder by the type of their
// out pointer.
#define KESTRY_CHAT_DECODE(Type, fn)                                                \
  Error Store::decode(std::string_view key, ByteView sealed, Type* out) {           \
    return DecodeWith([this](std::string_view k, ByteView s,                        \
                             base::SecretBytes* p) { return openSealed(k, s, p); }, \
                      key, sealed, out, fn);                                        \
  }
KESTRY_CHAT_DECODE(Manifest, &DecodeManifest)
KESTRY_CHAT_DECODE(chat::Message, &DecodeMessage)
KESTRY_CHAT_DECODE(Receipt, &DecodeReceipt)
KESTRY_CHAT_DECODE(chat::Profile, &DecodeProfile)
KESTRY_CHAT_DECODE(chat::ConnectionPolicy, &DecodePolicyMode)
#undef KESTRY_CHAT_DECODE

// ---- flags ----

chat::Flags Store::Flags(std::string_view conv) {
  base::MutexLock lock(mu_);
  // The return type has no room for an error, so a failure gives the restrictive answer, paused
  // and left.
  const chat::Flags failed{true, true, 0};
  if (!db_) return failed;
  Result<Statement> st = db_->Prepare(kReadFlags);
  if (!st.ok() || st->Bind(1, conv)) return failed;
  Error err = st->StepRow();
  // A conversation whose flags were never set has no row, which is not a failure.
  if (Is(err, ErrNoRow)) return chat::Flags{};
  if (err) return failed;
  return chat::Flags{st->ColumnInt(0) != 0, st->ColumnInt(1) != 0, st->ColumnInt(2)};
}

Result<bool> Store::Archived(std::string_view conv) {
  base::MutexLock lock(mu_);
  if (!db_) return ErrDatabaseClosed;
  KESTRY_ASSIGN_OR_RETURN(Statement st, db_->Prepare(kReadArchived));
  KESTRY_RETURN_IF_ERROR(st.Bind(1, conv));
  Error err = st.StepRow();
  if (Is(err, ErrNoRow)) return false;
  if (err) return err;
  return st.ColumnInt(0) != 0;
}

Error Store::SetFlag(std::string_view conv, bool paused, bool left) {
  base::MutexLock lock(mu_);
  if (!db_) return ErrDatabaseClosed;
  KESTRY_ASSIGN_OR_RETURN(Statement st, db_->Prepare(kSetFlag));
  KESTRY_RETURN_IF_ERROR(st.Bind(1, conv));
  KESTRY_RETURN_IF_ERROR(st.Bind(2, int64_t{paused ? 1 : 0}));
  KESTRY_RETURN_IF_ERROR(st.Bind(3, int64_t{left ? 1 : 0}));
  return st.Exec();
}

int64_t Store::Unread(std::string_view conv) {
  // Flags takes mu_ itself, so it is called before this method locks. The read mark may therefore
  // be slightly older than the count.
  const int64_t read = Flags(conv).read;
  base::MutexLock lock(mu_);
  if (!db_) return 0;
  Result<Statement> st = db_->Prepare(kUnread);
  // The conditions run in order and stop at the first failure, so the query is stepped only when
  // all three values are bound.
  if (!st.ok() || st->Bind(1, conv) || st->Bind(2, self_.ID) || st->Bind(3, read) ||
      st->StepRow()) {
    return 0;
  }
  return st->ColumnInt(0);
}

// ---- manifests ----

Result<Chains> Store::manifestsLocked() {
  // A full read always goes to the database, so damage done to it is seen;
  // what it read serves the shared reads until the next write.
  KESTRY_ASSIGN_OR_RETURN(Chains chains, readManifestsLocked());
  chains_cache_ = std::make_shared<const Chains>(chains);
  return chains;
}

Result<std::shared_ptr<const Chains>> Store::SharedManifests() {
  base::MutexLock lock(mu_);
  return sharedManifestsLocked();
}

Result<std::shared_ptr<const Chains>> Store::sharedManifestsLocked() {
  if (!db_) return ErrDatabaseClosed;
  // The membership checks (one per conversation and packet) would open and
  // verify every chain each time; they take the last full read instead.
  if (chains_cache_) return chains_cache_;
  KESTRY_ASSIGN_OR_RETURN(Chains chains, readManifestsLocked());
  // Shared as const: a reader can go on using its chains after a manifest write has dropped them
  // from the cache.
  chains_cache_ = std::make_shared<const Chains>(std::move(chains));
  return chains_cache_;
}

Result<Chains> Store::readManifestsLocked() {
  KESTRY_ASSIGN_OR_RETURN(Statement st, db_->Prepare(kReadManifests));
  Chains chains;
  for (;;) {
    KESTRY_ASSIGN_OR_RETURN(bool row, st.Step());
    if (!row) break;
    const std::string conv = st.ColumnText(0);
    const int64_t epoch = st.ColumnInt(1);
    Manifest m;
    // One row that does not open or decode fails the whole read, so no caller gets a chain with a
    // hole in it.
    if (decode(conv, st.ColumnBlob(2), &m)) return ErrInvalid;
    // The plain columns lie outside the seal, and only conv is part of the seal key. Two blobs
    // swapped between epochs of one conversation would still open; comparing the epoch catches
    // that.
    if (m.ID != conv || m.Epoch != epoch || !m.valid()) return ErrInvalid;
    chains[conv].push_back(std::move(m));
  }
  return chains;
}

Result<Chains> Store::Manifests() {
  base::MutexLock lock(mu_);
  return manifestsLocked();
}

// Appends one epoch to a chain, or accepts one that is already there. Expects a manifest that
// passed valid() and chains read under the lock now held.
Error Store::putManifestLocked(const Manifest& m, const Chains& chains) {
  static const std::vector<Manifest> kEmpty;
  auto it = chains.find(m.ID);
  const std::vector<Manifest>& chain = it == chains.end() ? kEmpty : it->second;
  const int64_t n = static_cast<int64_t>(chain.size());
  // With three epochs stored, epoch 2 is compared with chain[1]: the same hash is a success
  // without a write, another hash a conflict. Epoch 4 may be appended, and epoch 5 leaves a gap.
  if (n >= m.Epoch) {
    return chain[static_cast<size_t>(m.Epoch - 1)].Hash() == m.Hash() ? Error()
                                                                      : ErrMembershipConflict;
  }
  if (n != m.Epoch - 1) return ErrMembershipGap;
  if (n > 0) {
    const Manifest& last = chain.back();
    // A new epoch names its predecessor by hash, and the owner and kind stay fixed for the whole
    // chain.
    if (m.Previous != last.Hash() || m.Owner != last.Owner || m.Kind != last.Kind) {
      return ErrInvalid;
    }
  } else {
    if (!m.Previous.empty()) return ErrInvalid;
    // The limit applies to new conversations only; chains already stored can grow when it is
    // reached.
    if (chains.size() >= kMaxConversations) return ErrConversationLimit;
  }
  KESTRY_ASSIGN_OR_RETURN(Bytes sealed, seal(m.ID, Encode(m)));
  // Whether the insert and its transaction commit or not, the next read
  // goes to the database.
  chains_cache_.reset();
  KESTRY_ASSIGN_OR_RETURN(Statement st, db_->Prepare(kInsertManifest));
  KESTRY_RETURN_IF_ERROR(st.Bind(1, m.ID));
  KESTRY_RETURN_IF_ERROR(st.Bind(2, m.Epoch));
  KESTRY_RETURN_IF_ERROR(st.BindBlob(3, sealed));
  return st.Exec();
}

Error Store::PutManifest(const Manifest& m) {
  if (!m.valid()) return ErrInvalid;
  base::MutexLock lock(mu_);
  // Takes the full read, not the shared copy, so the manifest is judged against what the database
  // holds now.
  KESTRY_ASSIGN_OR_RETURN(Chains chains, manifestsLocked());
  return putManifestLocked(m, chains);
}

Error Store::CreateConversation(const Manifest& first, std::string_view expiry, TimePoint now) {
  // The expiry and the manifest are checked before the lock and the transaction, so bad input
  // touches no data.
  KESTRY_ASSIGN_OR_RETURN(chat::ConnectionPolicy policy, connectionExpiry(expiry, now));
  if (!first.valid() || first.Epoch != 1) return ErrInvalid;
  base::MutexLock lock(mu_);
  if (!db_) return ErrDatabaseClosed;
  Transaction tx(*db_);
  KESTRY_RETURN_IF_ERROR(tx.Begin());
  KESTRY_ASSIGN_OR_RETURN(Chains chains, manifestsLocked());
  // A create must create: an existing chain (even an equal one) is not
  // given a new policy behind its back.
  if (chains.count(first.ID) != 0) return ErrMembershipConflict;
  // Manifest and policy are committed together. If the policy or the commit fails, the rollback
  // takes the manifest back too, so no conversation is left without its policy.
  KESTRY_RETURN_IF_ERROR(putManifestLocked(first, chains));
  KESTRY_RETURN_IF_ERROR(putPolicyLocked(first.ID, policy));
  return tx.Commit();
}

// ---- messages ----

Error Store::insertMessageLocked(const chat::Message& m, std::string_view key) {
  // The same key seals the message and names its row, so a read can open the blob with the id
  // column. The table also refuses a second message with the same conversation, author and
  // sequence.
  KESTRY_ASSIGN_OR_RETURN(Bytes sealed, seal(key, Encode(m)));
  KESTRY_ASSIGN_OR_RETURN(Statement st, db_->Prepare(kInsertMessage));
  KESTRY_RETURN_IF_ERROR(st.Bind(1, key));
  KESTRY_RETURN_IF_ERROR(st.Bind(2, m.Conversation));
  KESTRY_RETURN_IF_ERROR(st.Bind(3, m.Author));
  KESTRY_RETURN_IF_ERROR(st.Bind(4, m.Sequence));
  KESTRY_RETURN_IF_ERROR(st.BindBlob(5, sealed));
  return st.Exec();
}

Result<std::vector<Store::Held>> Store::heldLocked(std::string_view id) {
  if (!db_) return ErrDatabaseClosed;
  std::vector<Held> held;
  // No message has another ID length, and a longer text could be the key
  // of a row stored by author.
  if (id.size() != kIDLength) return held;
  KESTRY_ASSIGN_OR_RETURN(Statement st, db_->Prepare(kReadHeld));
  // '/' is the character right after '.', so the keys above "ID." and below "ID/" are exactly
  // those made of the ID, a dot and something more. For "ab" that takes in "ab.x" but neither "ab"
  // itself, matched separately, nor "abc".
  std::string from(id), to(id);
  from += '.';
  to += '/';
  KESTRY_RETURN_IF_ERROR(st.Bind(1, id));
  KESTRY_RETURN_IF_ERROR(st.Bind(2, from));
  KESTRY_RETURN_IF_ERROR(st.Bind(3, to));
  for (;;) {
    KESTRY_ASSIGN_OR_RETURN(bool row, st.Step());
    if (!row) break;
    Held h;
    h.key = st.ColumnText(0);
    if (decode(h.key, st.ColumnBlob(1), &h.message)) return ErrInvalid;
    // A row whose key does not name its own message's ID and author (only
    // a damaged file has one) is not that message.
    if (h.message.ID != id || (h.key != id && h.key != MessageKey(id, h.message.Author))) {
      return ErrInvalid;
    }
    held.push_back(std::move(h));
  }
  return held;
}

// Finds the row key for a message and tells whether it is already held. Say A's message X is
// stored: X from A again gives key X with stored set, a different message X from A is refused, and
// X from B gets the key "X.B".
Result<std::string> Store::placeLocked(const chat::Message& m, bool* stored) {
  KESTRY_ASSIGN_OR_RETURN(std::vector<Held> held, heldLocked(m.ID));
  for (const Held& h : held) {
    if (h.message.Author != m.Author) continue;
    // The author's own ID names one message only: a second one under it is
    // refused, and the first stays.
    if (h.message.Hash() != m.Hash()) return Wrap(ErrInvalid, ErrIDHeldByAuthor);
    *stored = true;
    return h.key;
  }
  *stored = false;
  return held.empty() ? m.ID : MessageKey(m.ID, m.Author);
}

Result<std::vector<chat::Message>> Store::HeldMessages(std::string_view id) {
  base::MutexLock lock(mu_);
  KESTRY_ASSIGN_OR_RETURN(std::vector<Held> held, heldLocked(id));
  std::vector<chat::Message> out;
  out.reserve(held.size());
  for (Held& h : held) out.push_back(std::move(h.message));
  return out;
}

Result<std::vector<Receipt>> Store::ReceiptsOf(const chat::Message& m) {
  base::MutexLock lock(mu_);
  KESTRY_ASSIGN_OR_RETURN(std::vector<Held> held, heldLocked(m.ID));
  // Receipts hang on the row key, which is not always the plain ID, so the author's row is looked
  // up first. A message that is held but has no receipts gives an empty list; one that is not held
  // gives ErrNoRow.
  for (const Held& h : held) {
    if (h.message.Author == m.Author) return receiptsLocked(h.key);
  }
  return ErrNoRow;
}

Result<chat::Message> Store::Send(const Manifest& man, std::string_view body) {
  base::MutexLock lock(mu_);
  if (!db_) return ErrDatabaseClosed;
  int64_t sequence;
  {
    // The number is picked and used under one hold of mu_, so two sends through this store cannot
    // get the same one. If another connection took it in between, the UNIQUE constraint makes the
    // insert fail.
    KESTRY_ASSIGN_OR_RETURN(Statement st, db_->Prepare(kNextSequence));
    KESTRY_RETURN_IF_ERROR(st.Bind(1, man.ID));
    KESTRY_RETURN_IF_ERROR(st.Bind(2, self_.ID));
    KESTRY_RETURN_IF_ERROR(st.StepRow());
    sequence = st.ColumnInt(0);
  }
  chat::Message m;
  m.ID = randomID();
  m.Conversation = man.ID;
  m.Author = self_.ID;
  m.Sequence = sequence;
  m.Epoch = man.Epoch;
  m.Created = base::FormatRFC3339NanoUTC(clock_());
  m.Body = std::string(body);
  m.Targets = OtherMembers(man, self_.ID);
  // Signed last, when the other fields have their final values.
  KESTRY_ASSIGN_OR_RETURN(m.Signature, sign(m, identity_.Private.view()));
  // A manifest with no member besides this one leaves the message without targets, and it is
  // refused before anything is written.
  if (!m.valid(man) || m.Targets->empty()) return ErrInvalid;
  // The ID was just drawn at random, so no search for an earlier holder is made; a clash would
  // fail on the UNIQUE id column.
  KESTRY_RETURN_IF_ERROR(insertMessageLocked(m, m.ID));
  return m;
}

// Stores a message addressed to this member together with a signed receipt for it, and returns the
// receipt. The checks on the message come before the lock, so a refused one never reaches the
// database.
Result<Receipt> Store::Receive(const Manifest& man, const chat::Message& m) {
  if (!m.valid(man) || !m.targets(self_.ID)) return ErrDenied;
  base::MutexLock lock(mu_);
  if (!db_) return ErrDatabaseClosed;
  // Declared after the lock and so destroyed before it: a rollback still runs with mu_ held.
  Transaction tx(*db_);
  KESTRY_RETURN_IF_ERROR(tx.Begin());
  const std::string hash = m.Hash();
  bool stored = false;
  KESTRY_ASSIGN_OR_RETURN(const std::string key, placeLocked(m, &stored));
  // A message that arrives again is not stored twice, but its receipt is still made and returned,
  // so a sender that missed the first one gets another.
  if (!stored) KESTRY_RETURN_IF_ERROR(insertMessageLocked(m, key));
  Receipt r;
  // The receipt carries the plain ID even when the row key is longer; the hash tells apart
  // messages that share an ID.
  r.Message = m.ID;
  r.Hash = hash;
  r.Member = self_.ID;
  KESTRY_ASSIGN_OR_RETURN(r.Signature, sign(r, identity_.Private.view()));
  KESTRY_ASSIGN_OR_RETURN(Bytes sealed, seal(ReceiptKey(key, self_.ID), Encode(r)));
  {
    KESTRY_ASSIGN_OR_RETURN(Statement st, db_->Prepare(kInsertReceipt));
    KESTRY_RETURN_IF_ERROR(st.Bind(1, key));
    KESTRY_RETURN_IF_ERROR(st.Bind(2, self_.ID));
    KESTRY_RETURN_IF_ERROR(st.BindBlob(3, sealed));
    KESTRY_RETURN_IF_ERROR(st.Exec());
  }
  // The receipt leaves only after the commit, so it is never given for a message that was rolled
  // back.
  KESTRY_RETURN_IF_ERROR(tx.Commit());
  return r;
}

Error Store::PutReceipt(const Manifest& man, const Receipt& r) {
  base::MutexLock lock(mu_);
  if (!db_) return ErrDatabaseClosed;
  KESTRY_ASSIGN_OR_RETURN(std::vector<Held> held, heldLocked(r.Message));
  if (held.empty()) return ErrNoRow;
  // A receipt names its message by ID and hash; under an ID that more than
  // one author used, the hash tells which message was received.
  const Held* match = &held.front();
  // If no hash matches, the first message stays selected and the hash comparison below refuses the
  // receipt.
  for (const Held& h : held) {
    if (h.message.Hash() == r.Hash) {
      match = &h;
      break;
    }
  }
  const chat::Message& stored = match->message;
  const std::string& key = match->key;
  // The manifest has to be the one of the message's own epoch, so that the signer's membership and
  // key are those in force when it was written. The null test stands first because the last
  // condition reads the member's key.
  const Member* member = man.Find(r.Member);
  if (member == nullptr || man.ID != stored.Conversation || man.Epoch != stored.Epoch ||
      !stored.targets(r.Member) || r.Hash != stored.Hash() ||
      !verify(r.Unsigned(), r.Signature, member->Public)) {
    return ErrDenied;
  }
  {
    // Every member answers each offer with all the receipts it holds, so
    // most receipts come again and again; a held one is not written (and
    // synced to disk) anew.
    KESTRY_ASSIGN_OR_RETURN(Statement held_receipt, db_->Prepare(kReceiptHeld));
    KESTRY_RETURN_IF_ERROR(held_receipt.Bind(1, key));
    KESTRY_RETURN_IF_ERROR(held_receipt.Bind(2, r.Member));
    KESTRY_ASSIGN_OR_RETURN(bool row, held_receipt.Step());
    if (row) return Error();
  }
  // Built as in Receive and receiptsLocked; a receipt sealed under any other form of key could not
  // be opened again.
  KESTRY_ASSIGN_OR_RETURN(Bytes sealed, seal(ReceiptKey(key, r.Member), Encode(r)));
  KESTRY_ASSIGN_OR_RETURN(Statement st, db_->Prepare(kInsertReceipt));
  KESTRY_RETURN_IF_ERROR(st.Bind(1, key));
  KESTRY_RETURN_IF_ERROR(st.Bind(2, r.Member));
  KESTRY_RETURN_IF_ERROR(st.BindBlob(3, sealed));
  return st.Exec();
}

// Stores a message signed by this identity that did not come from Send here, without a receipt. It
// keeps its sequence, so after one with 7 as the highest the next Send uses 8. One already held is
// a success without a write.
Error Store::RecoverOwn(const Manifest& man, const chat::Message& m) {
  if (m.Author != self_.ID || !m.valid(man)) return ErrDenied;
  base::MutexLock lock(mu_);
  if (!db_) return ErrDatabaseClosed;
  bool stored = false;
  KESTRY_ASSIGN_OR_RETURN(const std::string key, placeLocked(m, &stored));
  if (stored) return Error();
  return insertMessageLocked(m, key);
}

// Looks up one row key, so a plain ID gives only the first message held under it; HeldMessages
// also returns those of later authors.
Result<chat::Message> Store::Message(std::string_view id) {
  base::MutexLock lock(mu_);
  if (!db_) return ErrDatabaseClosed;
  KESTRY_ASSIGN_OR_RETURN(Statement st, db_->Prepare(kReadMessage));
  KESTRY_RETURN_IF_ERROR(st.Bind(1, id));
  KESTRY_RETURN_IF_ERROR(st.StepRow());
  chat::Message m;
  KESTRY_RETURN_IF_ERROR(decode(id, st.ColumnBlob(0), &m));
  return m;
}

Result<std::vector<Record>> Store::Records(std::string_view conv, int64_t after, int limit) {
  // A limit of zero or less becomes 1, so a page can be empty only when no rows are left.
  limit = std::clamp(limit, 1, kMaxRecordsLimit);
  base::MutexLock lock(mu_);
  if (!db_) return ErrDatabaseClosed;
  KESTRY_ASSIGN_OR_RETURN(Statement st, db_->Prepare(kMessagesAfter));
  KESTRY_RETURN_IF_ERROR(st.Bind(1, conv));
  // The bound is exclusive: passing the Row of the last record continues right after it.
  KESTRY_RETURN_IF_ERROR(st.Bind(2, after));
  KESTRY_RETURN_IF_ERROR(st.Bind(3, int64_t{limit}));
  std::vector<Record> records;
  for (;;) {
    KESTRY_ASSIGN_OR_RETURN(bool row, st.Step());
    if (!row) break;
    Record rec;
    rec.Row = st.ColumnInt(0);
    KESTRY_RETURN_IF_ERROR(decode(st.ColumnText(1), st.ColumnBlob(2), &rec.Message));
    records.push_back(std::move(rec));
  }
  return records;
}

Result<std::vector<Receipt>> Store::receiptsLocked(std::string_view key) {
  if (!db_) return ErrDatabaseClosed;
  KESTRY_ASSIGN_OR_RETURN(Statement st, db_->Prepare(kReadReceipts));
  KESTRY_RETURN_IF_ERROR(st.Bind(1, key));
  std::vector<Receipt> receipts;
  for (;;) {
    KESTRY_ASSIGN_OR_RETURN(bool row, st.Step());
    if (!row) break;
    Receipt r;
    // The seal key is rebuilt from the peer column, so a row whose peer was changed no longer
    // opens, and the whole read fails.
    KESTRY_RETURN_IF_ERROR(decode(ReceiptKey(key, st.ColumnText(0)), st.ColumnBlob(1), &r));
    receipts.push_back(std::move(r));
  }
  return receipts;
}

Result<std::vector<Receipt>> Store::Receipts(std::string_view id) {
  base::MutexLock lock(mu_);
  return receiptsLocked(id);
}

Result<MessagesPage> Store::Messages(std::string_view conv, int64_t before) {
  std::vector<Record> page;
  std::vector<std::string> keys;
  {
    base::MutexLock lock(mu_);
    if (!db_) return ErrDatabaseClosed;
    KESTRY_ASSIGN_OR_RETURN(Statement st, db_->Prepare(kPageBefore));
    KESTRY_RETURN_IF_ERROR(st.Bind(1, conv));
    // Zero or a negative value means the newest page.
    KESTRY_RETURN_IF_ERROR(st.Bind(2, before > 0 ? before : kNoUpperBound));
    for (;;) {
      KESTRY_ASSIGN_OR_RETURN(bool row, st.Step());
      if (!row) break;
      Record rec;
      rec.Row = st.ColumnInt(0);
      keys.push_back(st.ColumnText(1));
      KESTRY_RETURN_IF_ERROR(decode(keys.back(), st.ColumnBlob(2), &rec.Message));
      page.push_back(std::move(rec));
    }
  }
  // Both lists are turned round together, to oldest first, so keys[i] still belongs to page[i].
  std::reverse(page.begin(), page.end());
  std::reverse(keys.begin(), keys.end());
  MessagesPage out;
  // The oldest row of this page is the exclusive bound for the page before it. With rows 1 to 120
  // in one conversation, before = 0 gives 71 to 120 and next = 71, then 21 to 70, then 1 to 20
  // with next = 1, then an empty page with next = 0. A caller has to stop at 0, since passing it
  // back starts again at the newest page.
  out.next = page.empty() ? 0 : page.front().Row;
  out.views.reserve(page.size());
  for (size_t i = 0; i < page.size(); ++i) {
    Record& rec = page[i];
    std::vector<Receipt> receipts;
    {
      // The lock is taken anew for each message, so other calls can run in between, and the
      // receipts may be newer than the page.
      base::MutexLock lock(mu_);
      KESTRY_ASSIGN_OR_RETURN(receipts, receiptsLocked(keys[i]));
    }
    MessageView view;
    // The record is moved from here, so the lines below read Targets from the view.
    static_cast<chat::Message&>(view) = std::move(rec.Message);
    view.Delivered = static_cast<int64_t>(receipts.size());
    view.Total = view.Targets ? static_cast<int64_t>(view.Targets->size()) : 0;
    for (Receipt& r : receipts) view.ReceivedBy.push_back(std::move(r.Member));
    out.views.push_back(std::move(view));
  }
  return out;
}

// The highest row number of the conversation, or 0 without messages. It rises with each message
// stored, not with receipts or flags.
Result<int64_t> Store::Activity(std::string_view conv) {
  base::MutexLock lock(mu_);
  if (!db_) return ErrDatabaseClosed;
  KESTRY_ASSIGN_OR_RETURN(Statement st, db_->Prepare(kActivity));
  KESTRY_RETURN_IF_ERROR(st.Bind(1, conv));
  KESTRY_RETURN_IF_ERROR(st.StepRow());
  return st.ColumnInt(0);
}

std::string Encode(const MessageView& view) {
  std::string out;
  AppendJSON(out, static_cast<const chat::Message&>(view));
  out.pop_back();  // reopen the message object for the view's own members
  record_json::AppendInt(out, "delivered", view.Delivered);
  record_json::AppendInt(out, "total", view.Total);
  record_json::AppendKey(out, "receivedBy");
  // A message nobody has confirmed gets null instead of an empty list, so readers of this JSON
  // have to accept both forms.
  if (view.ReceivedBy.empty()) {
    out.append("null");
  } else {
    AppendStringListJSON(out, view.ReceivedBy);
  }
  out.push_back('}');
  return out;
}

}  // namespace kestry::chat
