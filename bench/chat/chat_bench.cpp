// Chat store figures, each beside the primitive that bounds it:
//
// - Receive (message and own receipt in one transaction, synchronous FULL)
//   interleaved with a bare loop of one INSERT per transaction with the same
//   pragmas on the same disk; both are bound by the commit's sync, so the
//   ratio receive/bare should stay at or above 0.5.
// - Manifests over 64 conversations of 1, 8 and 64 epochs beside raw
//   AES-GCM open plus Ed25519 verify of the same count; ratio ours/raw
//   should stay within 1.5. The store keeps the chains it opened and
//   verified until a manifest is written, so after the first iteration this
//   is the cost of a read that hits that cache.
// - One Messages page of 50 with its receipts; should stay under 2 ms.
//
// Stores live in $TMPDIR (or /tmp), the disk under test.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "internal/base/crypto.h"
#include "internal/chat/records.h"
#include "internal/chat/store.h"

namespace chat = kestry::chat;
namespace base = kestry::base;
using Clock = std::chrono::steady_clock;

namespace {

// Measures a chat store against the raw work beneath it. Helpers build identities from one byte
// and sign manifests and messages with them, so that a store can be filled with records it
// accepts. The first two benchmarks time a store call and its raw counterpart back to back in the
// same iteration, add the seconds to two sums and publish their ratio as a counter; the third
// times a page read alone. Each benchmark opens its own store, prepares it before the loop and
// closes it at the end. A failed setup aborts the process.
chat::Identity MakeIdentity(uint8_t n) {
  base::Bytes seed(32, n);
  base::Bytes pub = *base::crypto::Ed25519PublicKey(seed);
  // The private key is the 32-byte seed followed by the 32-byte public key, 64 bytes in all.
  base::Bytes priv = seed;
  priv.insert(priv.end(), pub.begin(), pub.end());
  chat::Identity id;
  id.Private = base::SecretBytes(std::move(priv));
  // Filling Exchange with n + 1 and Storage with n + 2 makes the same n give the same keys in
  // every run. The sums are ints, hence the casts back to a byte.
  id.Exchange = base::SecretBytes(base::Bytes(32, static_cast<uint8_t>(n + 1)));
  id.Storage = base::SecretBytes(base::Bytes(32, static_cast<uint8_t>(n + 2)));
  id.Name = "bench-" + std::to_string(n);
  return id;
}

// Pads n with zeros to 32 hex digits, and the 33rd byte of the buffer holds the terminator: 10
// becomes 31 zeros followed by an a.
std::string ConvID(int n) {
  char buf[33];
  std::snprintf(buf, sizeof buf, "%032x", n);
  return buf;
}

// Clears the old signature first, so sign gets the same record whether or not m was signed before.
// Call it last: a field changed afterwards is no longer what was signed.
void SignInto(chat::Manifest& m, const chat::Identity& by) {
  m.Signature.reset();
  m.Signature = *chat::sign(m, by.Private.view());
}

// Previous is empty for a conversation's first epoch and the hash of the preceding manifest for
// later ones, which is how the callers link a chain.
chat::Manifest Manifest(const chat::Identity& owner, const std::vector<chat::Member>& members,
                        std::string id, int64_t epoch, std::string previous) {
  chat::Manifest m;
  m.ID = std::move(id);
  m.Kind = "group";
  m.Name = "Bench room";
  m.Owner = owner.Member().ID;
  m.Epoch = epoch;
  m.Previous = std::move(previous);
  m.Members = members;
  SignInto(m, owner);
  return m;
}

// Addresses the message to every member of the manifest except its author. With members peer and
// store, a message by peer has one target, the store.
chat::Message NewMessage(const chat::Identity& author, const chat::Manifest& man, int64_t seq) {
  chat::Message m;
  m.ID = chat::randomID();
  m.Conversation = man.ID;
  m.Author = author.Member().ID;
  m.Sequence = seq;
  m.Epoch = man.Epoch;
  m.Created = "2026-03-01T09:30:05.12Z";
  m.Body =
      "a message of ordinary length, about as long as people write them " + std::to_string(seq);
  m.Targets.emplace();
  for (const chat::Member& mem : *man.Members) {
    if (mem.ID != m.Author) m.Targets->push_back(mem.ID);
  }
  // Sorted before signing, because the signature is made over the record as it stands at that
  // moment.
  std::sort(m.Targets->begin(), m.Targets->end());
  m.Signature = *chat::sign(m, author.Private.view());
  return m;
}

std::unique_ptr<chat::Store> OpenStore() {
  auto s = chat::OpenEphemeralStore("bench");
  if (!s.ok()) {
    std::fprintf(stderr, "open: %s\n", s.error().text().c_str());
    std::abort();
  }
  return std::move(*s);
}

// One check serves all calls: open, exec and prepare give SQLITE_OK on success, while a step gives
// SQLITE_DONE or SQLITE_ROW.
void Check(int rc, sqlite3* db) {
  if (rc != SQLITE_OK && rc != SQLITE_DONE && rc != SQLITE_ROW) {
    std::fprintf(stderr, "sqlite: %s\n", sqlite3_errmsg(db));
    std::abort();
  }
}

// The bare loop: same pragmas, one INSERT of a blob per transaction.
class BareInsert {
 public:
  BareInsert() {
    dir_ = std::filesystem::temp_directory_path() / "kestry-chat-bench-bare-XXXXXX";
    // mkdtemp overwrites the six X characters in place, so it works on a mutable copy, which then
    // replaces the template in dir_.
    std::string t = dir_.string();
    if (::mkdtemp(t.data()) == nullptr) std::abort();
    dir_ = t;
    Check(sqlite3_open_v2((dir_ / "bare.db").c_str(), &db_,
                          SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX,
                          nullptr),
          db_);
    // In WAL mode synchronous=FULL syncs the log at every commit, and that sync is the cost this
    // loop stands for. A weaker setting would speed up the bare side only and spoil the ratio.
    Check(sqlite3_exec(db_,
                       "PRAGMA journal_mode=WAL;PRAGMA synchronous=FULL;PRAGMA busy_timeout=5000;"
                       "PRAGMA foreign_keys=ON;"
                       "CREATE TABLE t(rowid INTEGER PRIMARY KEY AUTOINCREMENT,id TEXT NOT NULL "
                       "UNIQUE,sealed BLOB NOT NULL);",
                       nullptr, nullptr, nullptr),
          db_);
    Check(sqlite3_prepare_v2(db_, "INSERT INTO t(id,sealed) VALUES(?,?)", -1, &insert_, nullptr),
          db_);
    Check(sqlite3_prepare_v2(db_, "BEGIN IMMEDIATE", -1, &begin_, nullptr), db_);
    Check(sqlite3_prepare_v2(db_, "COMMIT", -1, &commit_, nullptr), db_);
  }
  // Statements go first, since sqlite3_close refuses to close a connection that still has prepared
  // ones. The directory goes last, once the database file is no longer open.
  ~BareInsert() {
    sqlite3_finalize(insert_);
    sqlite3_finalize(begin_);
    sqlite3_finalize(commit_);
    sqlite3_close(db_);
    std::filesystem::remove_all(dir_);
  }
  // Runs BEGIN, INSERT and COMMIT as one transaction. The id is random because the column is
  // UNIQUE and a repeated one would fail the insert.
  void Once(const base::Bytes& blob) {
    const std::string id = chat::randomID();
    Check(sqlite3_step(begin_), db_);
    // A stepped statement must be reset before it can be bound or run again, so each step here is
    // followed by its reset.
    sqlite3_reset(begin_);
    sqlite3_bind_text(insert_, 1, id.data(), static_cast<int>(id.size()), SQLITE_TRANSIENT);
    sqlite3_bind_blob(insert_, 2, blob.data(), static_cast<int>(blob.size()), SQLITE_TRANSIENT);
    Check(sqlite3_step(insert_), db_);
    sqlite3_reset(insert_);
    Check(sqlite3_step(commit_), db_);
    sqlite3_reset(commit_);
  }

 private:
  std::filesystem::path dir_;
  sqlite3* db_ = nullptr;
  // Prepared once in the constructor and reused, so the loop does not pay for parsing SQL.
  sqlite3_stmt* insert_ = nullptr;
  sqlite3_stmt* begin_ = nullptr;
  sqlite3_stmt* commit_ = nullptr;
};

void BM_ReceiveBesideBareInsert(benchmark::State& state) {
  auto store = OpenStore();
  const chat::Identity peer = MakeIdentity(1);
  const chat::Manifest man = Manifest(peer, {peer.Member(), store->Self()}, ConvID(1), 1, "");
  // PutManifest gives an error that tests true on failure. The manifest goes in before the loop,
  // so its cost stays out of the figures.
  if (store->PutManifest(man)) std::abort();
  BareInsert bare;
  const base::Bytes blob(600, 0x5a);  // about a sealed message's size
  double receive_s = 0, bare_s = 0;
  int64_t seq = 0;
  for (auto _ : state) {
    // Building and signing the message is the sender's work, so it is kept out of the library's
    // timer as well as out of the t0 to t2 span.
    state.PauseTiming();
    const chat::Message m = NewMessage(peer, man, ++seq);
    state.ResumeTiming();
    auto t0 = Clock::now();
    auto r = store->Receive(man, m);
    auto t1 = Clock::now();
    if (!r.ok()) state.SkipWithError(r.error().text().c_str());
    bare.Once(blob);
    auto t2 = Clock::now();
    receive_s += std::chrono::duration<double>(t1 - t0).count();
    bare_s += std::chrono::duration<double>(t2 - t1).count();
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["receive_per_s"] = n / receive_s;
  state.counters["bare_insert_per_s"] = n / bare_s;
  // The iteration count cancels out of the two rates, leaving bare time over receive time: 3 s
  // bare and 4 s receive give 0.75.
  state.counters["ratio_receive_to_bare"] = bare_s / receive_s;
  store->Close().IgnoreError();
}
// The fixed count gives each side exactly 400 commits in a run.
BENCHMARK(BM_ReceiveBesideBareInsert)->Iterations(400)->Unit(benchmark::kMillisecond);

// 64 conversations of `epochs` manifests of 8 members each, sealed by the
// store and written straight into its database (building them through
// PutManifest would read every chain once per epoch).
void BM_ManifestsBesideOpenAndVerify(benchmark::State& state) {
  const int epochs = static_cast<int>(state.range(0));
  auto store = OpenStore();
  std::vector<chat::Identity> people;
  std::vector<chat::Member> members;
  for (uint8_t i = 0; i < 8; ++i) {
    people.push_back(MakeIdentity(static_cast<uint8_t>(10 + i)));
    members.push_back(people.back().Member());
  }
  // Taken only after the vector is full, since a further push_back could move the elements and
  // leave the reference dangling.
  const chat::Identity& owner = people[0];
  // What the raw loop needs for one manifest. Here key is the conversation ID that the manifest
  // was sealed under, passed to Open as associated data; it is not the cipher key.
  struct Raw {
    base::Bytes sealed;
    std::string key;
    std::string unsigned_json;
    base::Bytes signature;
  };
  std::vector<Raw> raws;
  sqlite3* db = nullptr;
  Check(sqlite3_open((store->dir() + "/chat.db").c_str(), &db), db);
  sqlite3_busy_timeout(db, 5000);
  // One transaction for all rows, up to 64 x 64 = 4096 of them, avoids a commit per insert.
  Check(sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr), db);
  sqlite3_stmt* ins = nullptr;
  Check(sqlite3_prepare_v2(db, "INSERT INTO manifests(conv,epoch,sealed) VALUES(?,?,?)", -1, &ins,
                           nullptr),
        db);
  for (int c = 0; c < 64; ++c) {
    std::string prev;
    for (int e = 1; e <= epochs; ++e) {
      chat::Manifest m = Manifest(owner, members, ConvID(c), e, prev);
      // The hash is taken from the finished, signed manifest and becomes Previous of the next
      // epoch; prev starts empty again for each conversation.
      prev = m.Hash();
      auto sealed = store->seal(m.ID, chat::Encode(m));
      if (!sealed.ok()) std::abort();
      sqlite3_bind_text(ins, 1, m.ID.data(), static_cast<int>(m.ID.size()), SQLITE_TRANSIENT);
      sqlite3_bind_int64(ins, 2, e);
      sqlite3_bind_blob(ins, 3, sealed->data(), static_cast<int>(sealed->size()), SQLITE_TRANSIENT);
      Check(sqlite3_step(ins), db);
      sqlite3_reset(ins);
      // Verification needs the text that was signed, so the manifest is encoded without its
      // signature and the signature is kept beside it.
      raws.push_back({*sealed, m.ID, chat::Encode(m.Unsigned()), *m.Signature});
    }
  }
  sqlite3_finalize(ins);
  // Must come before the loop: the store reads through another connection, which sees these rows
  // only once they are committed.
  Check(sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr), db);
  sqlite3_close(db);

  auto aead = base::crypto::AesGcm::New(store->Identity().Storage.view());
  const chat::OptionalBytes owner_public = owner.Member().Public;
  double ours_s = 0, raw_s = 0;
  for (auto _ : state) {
    auto t0 = Clock::now();
    auto chains = store->Manifests();
    auto t1 = Clock::now();
    if (!chains.ok() || chains->size() != 64) state.SkipWithError("manifests");
    for (const Raw& r : raws) {
      // A sealed value is a 12-byte nonce, the ciphertext and a 16-byte tag, so the plaintext is
      // 28 bytes shorter: 600 sealed bytes hold 572.
      base::Bytes plain(r.sealed.size() - 28);
      if (aead->Open(base::ByteView(r.sealed).first(12), base::AsBytes(r.key),
                     base::ByteView(r.sealed).subspan(12), plain)) {
        state.SkipWithError("open");
      }
      bool ok = chat::VerifyJSON(r.unsigned_json, r.signature, owner_public);
      // Keeps the compiler from dropping a verification whose result is not used otherwise.
      benchmark::DoNotOptimize(ok);
    }
    auto t2 = Clock::now();
    ours_s += std::chrono::duration<double>(t1 - t0).count();
    raw_s += std::chrono::duration<double>(t2 - t1).count();
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["manifests"] = static_cast<double>(raws.size());
  state.counters["ours_ms"] = 1e3 * ours_s / n;
  state.counters["raw_open_verify_ms"] = 1e3 * raw_s / n;
  state.counters["ratio_ours_to_raw"] = ours_s / raw_s;
  store->Close().IgnoreError();
}
// The argument is the number of epochs, giving 64, 512 and 4096 manifests.
BENCHMARK(BM_ManifestsBesideOpenAndVerify)->Arg(1)->Arg(8)->Arg(64)->Unit(benchmark::kMillisecond);

// A page of 50 from a conversation of 120 messages, each with two receipts.
void BM_MessagesPage(benchmark::State& state) {
  auto store = OpenStore();
  const chat::Identity owner = MakeIdentity(1);
  const chat::Identity peer = MakeIdentity(2);
  const chat::Manifest man =
      Manifest(owner, {owner.Member(), peer.Member(), store->Self()}, ConvID(1), 1, "");
  if (store->PutManifest(man)) std::abort();
  for (int i = 1; i <= 120; ++i) {
    const chat::Message m = NewMessage(owner, man, i);
    if (!store->Receive(man, m).ok()) std::abort();
    // The receipt names the message, its hash and the receiving member, and is then signed with
    // that member's key. The signature starts out empty.
    chat::Receipt r{m.ID, m.Hash(), peer.Member().ID, std::nullopt};
    r.Signature = *chat::sign(r, peer.Private.view());
    if (store->PutReceipt(man, r)) std::abort();
  }
  for (auto _ : state) {
    auto page = store->Messages(man.ID, 0);
    // Delivered is 2 because Receive made the store's own receipt and PutReceipt added the peer's;
    // the owner, as author, is not a target.
    if (!page.ok() || page->views.size() != 50 || page->views[0].Delivered != 2) {
      state.SkipWithError("page");
    }
    benchmark::DoNotOptimize(page);
  }
  store->Close().IgnoreError();
}
BENCHMARK(BM_MessagesPage)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
