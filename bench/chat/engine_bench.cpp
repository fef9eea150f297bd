// Chat engine figures, each beside the work it cannot avoid, measured in
// the same run:
//
// - Sync of 1000 messages to a member that has none, two engines over the
//   loopback dial (TLS over a socket pair), rounds of 10 ms, until every
//   message is stored on the member's side and every receipt on the
//   author's; beside the same writes made directly (1000 Receive, 1000
//   PutReceipt on fresh stores, same disk). Target: within 1.3x.
// - One session round over 64 conversations of 8 epochs (every manifest
//   sent, each conversation judged and offered) beside raw AES-GCM open
//   plus Ed25519 verify of the 512 manifests. Target: at most 1.5x.
//
// Stores live in $TMPDIR (or /tmp).
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/crypto.h"
#include "internal/chat/engine.h"
#include "internal/chat/records.h"
#include "internal/chat/store.h"
#include "internal/chat/test_util.h"
#include "internal/chat/wire.h"
#include "internal/testsupport/loopback_dial.h"

namespace chat = kestry::chat;
namespace base = kestry::base;
using Clock = std::chrono::steady_clock;
using chat::testing::TestIdentity;

namespace {

// Compares a chat engine with the store and crypto work it has to do anyway. One benchmark has two
// engines exchange messages and receipts and watches their databases from outside until the rows
// have arrived, after timing the same writes made by hand. The other plays the peer of a single
// session over a socket pair, reads frames up to the ping, then opens and verifies the same
// manifests directly. Both keep their stores under a fresh temporary directory, close engines
// before the stores they use, and remove the directory last.
std::string TempDir() {
  const char* t = std::getenv("TMPDIR");
  std::string path = std::string(t && *t ? t : "/tmp") + "/kestry-engine-bench-XXXXXX";
  if (::mkdtemp(path.data()) == nullptr) std::abort();
  return path;
}

// The same n gives the same identity, so the direct and the synced stores opened with 1 both act
// as the author of the manifest, and those opened with 2 as its member.
std::unique_ptr<chat::Store> OpenStore(const std::string& dir, uint8_t n) {
  std::filesystem::create_directories(dir);
  auto s = chat::openStoreIdentity(dir, TestIdentity(n));
  if (!s.ok()) std::abort();
  return std::move(*s);
}

// Opens a new read-only connection for each call and gives -1 if the open, the prepare or the step
// fails. The caller waits for a count to reach its target, so -1 reads as not there yet and is
// simply polled again.
int64_t Count(const std::string& db_path, const char* sql) {
  sqlite3* db = nullptr;
  int64_t n = -1;
  if (sqlite3_open_v2(db_path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_busy_timeout(db, 1000);
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, sql, -1, &st, nullptr) == SQLITE_OK &&
        sqlite3_step(st) == SQLITE_ROW) {
      n = sqlite3_column_int64(st, 0);
    }
    sqlite3_finalize(st);
  }
  sqlite3_close(db);
  return n;
}

double Since(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
}

// ---- sync of 1000 messages ----

constexpr int kMessages = 1000;

void BM_SyncBesideDirectWrites(benchmark::State& state) {
  const chat::Identity a = TestIdentity(1), b = TestIdentity(2);
  const chat::Manifest man =
      chat::testing::MakeManifest(a, {&a, &b}, chat::testing::ConvID(1), 1, "", "private");
  double sync_s = 0, direct_s = 0;
  for (auto _ : state) {
    // A new directory per iteration keeps rows of an earlier one from being counted.
    const std::string root = TempDir();
    // Anchor: the same writes, made directly.
    auto author = OpenStore(root + "/direct-a", 1);
    auto member = OpenStore(root + "/direct-b", 2);
    (void)author->CreateConversation(man, "permanent", std::chrono::system_clock::now());
    (void)member->CreateConversation(man, "permanent", std::chrono::system_clock::now());
    // The author's sends are finished before the clock starts, here and in the engine half, so
    // neither side is charged for writing the messages.
    std::vector<chat::Message> sent;
    for (int i = 0; i < kMessages; ++i)
      sent.push_back(*author->Send(man, "message " + std::to_string(i)));
    auto t0 = Clock::now();
    for (const chat::Message& m : sent) {
      // Receive stores the message and returns the member's receipt, which then goes into the
      // author's store: the two writes that a synced message also ends in.
      auto r = member->Receive(man, m);
      if (!r.ok() || author->PutReceipt(man, *r)) state.SkipWithError("direct");
    }
    direct_s += Since(t0);
    author->Close().IgnoreError();
    member->Close().IgnoreError();

    // The engines.
    auto sa = OpenStore(root + "/sync-a", 1);
    auto sb = OpenStore(root + "/sync-b", 2);
    (void)sa->CreateConversation(man, "permanent", std::chrono::system_clock::now());
    (void)sb->CreateConversation(man, "permanent", std::chrono::system_clock::now());
    for (int i = 0; i < kMessages; ++i) (void)sa->Send(man, "message " + std::to_string(i));
    kestry::testsupport::LoopbackDialer dialer;
    chat::EngineOptions eo;
    eo.session_round = std::chrono::milliseconds(10);
    eo.reconcile_interval = std::chrono::milliseconds(10);
    auto eo_b = eo;
    // Started before the engines exist, so their start-up and connecting count as sync time.
    t0 = Clock::now();
    auto ea = chat::Engine::NewWithLANStatus(base::Background(), sa.get(), dialer.Dial(), nullptr,
                                             base::Error(), eo);
    auto eb = chat::Engine::NewWithLANStatus(base::Background(), sb.get(), dialer.Dial(), nullptr,
                                             base::Error(), eo_b);
    const std::string db_a = sa->dir() + "/chat.db", db_b = sb->dir() + "/chat.db";
    // Both counts are needed: messages show up in the member's database, while their receipts must
    // still travel back to the author's.
    while (Count(db_b, "SELECT COUNT(*) FROM messages") < kMessages ||
           Count(db_a, "SELECT COUNT(*) FROM receipts") < kMessages) {
      // After 120 seconds the run is marked as failed, and the break leaves only the polling loop,
      // so the engines and stores are still closed below.
      if (Since(t0) > 120) {
        state.SkipWithError("sync did not finish");
        break;
      }
      // The pause keeps the polling from competing with the engines for the disk, at the price of
      // seeing the end a few milliseconds late.
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    sync_s += Since(t0);
    // The engines hold plain pointers to the stores, so they have to be closed while the stores
    // are still open.
    ea->Close();
    eb->Close();
    sa->Close().IgnoreError();
    sb->Close().IgnoreError();
    std::filesystem::remove_all(root);
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["sync_ms"] = 1e3 * sync_s / n;
  state.counters["direct_ms"] = 1e3 * direct_s / n;
  // Both sums cover the same iterations, so this equals the ratio of the means: 2.6 s of sync
  // beside 2 s of direct writes gives 1.3.
  state.counters["ratio_sync_to_direct"] = sync_s / direct_s;
}
BENCHMARK(BM_SyncBesideDirectWrites)->Iterations(2)->Unit(benchmark::kMillisecond);

// ---- one session round over 64 x 8 ----

void BM_SessionRoundBesideOpenVerify(benchmark::State& state) {
  const std::string root = TempDir();
  auto store = OpenStore(root + "/a", 1);
  const chat::Identity a = TestIdentity(1), b = TestIdentity(2), c = TestIdentity(3);
  struct Raw {
    base::Bytes sealed;
    std::string key;
    std::string unsigned_json;
    base::Bytes signature;
  };
  std::vector<Raw> raws;
  for (int conv = 0; conv < 64; ++conv) {
    chat::Manifest m = chat::testing::MakeManifest(a, {&a, &b}, chat::testing::ConvID(conv), 1);
    (void)store->CreateConversation(m, "permanent", std::chrono::system_clock::now());
    // Sealed separately for the raw loop, with the same store and conversation ID. One entry here
    // and seven from the inner loop make 8 per conversation, 512 in all.
    raws.push_back(
        {*store->seal(m.ID, chat::Encode(m)), m.ID, chat::Encode(m.Unsigned()), *m.Signature});
    for (int e = 2; e <= 8; ++e) {
      // Even epochs add c and odd ones drop it again, so every epoch changes the membership. The
      // peer b belongs to all of them.
      m = e % 2 == 0 ? chat::testing::NextEpoch(m, a, {&a, &b, &c})
                     : chat::testing::NextEpoch(m, a, {&a, &b});
      if (store->PutManifest(m)) std::abort();
      raws.push_back(
          {*store->seal(m.ID, chat::Encode(m)), m.ID, chat::Encode(m.Unsigned()), *m.Signature});
    }
  }
  kestry::testsupport::LoopbackDialer dialer;
  chat::EngineOptions eo;
  // An hour is far longer than the run, so no repeated pass falls into the measured rounds.
  eo.reconcile_interval = std::chrono::hours(1);
  eo.session_round = std::chrono::hours(1);  // one round per session
  auto engine = chat::Engine::NewWithLANStatus(base::Background(), store.get(), nullptr, nullptr,
                                               base::Error(), eo);
  auto aead = base::crypto::AesGcm::New(store->Identity().Storage.view());
  const chat::OptionalBytes owner_public = a.Member().Public;
  // Encoded once, so that the end of a round is found by comparing bytes instead of parsing
  // frames.
  const std::string ping = chat::EncodePacket(chat::Typed("ping"));
  double round_s = 0, raw_s = 0;
  int64_t frames = 0;
  for (auto _ : state) {
    auto pair = *chat::SocketPair();
    chat::Wire w(pair.first);
    auto [ctx, cancel] = base::WithCancel(base::Background());
    auto t0 = Clock::now();
    // The session writes while this thread reads; on a single thread it could block for good once
    // the socket buffer is full. The context is captured by copy under its own name, since a
    // structured binding cannot be captured by reference before C++20.
    auto done = std::async(std::launch::async,
                           [&, ctx = ctx] { return engine->session(ctx, w, b.Member()); });
    // The peer takes frames as they come, unparsed, until the round's ping.
    for (;;) {
      uint8_t head[4];
      if (chat::ReadFull(*pair.second, base::MutableByteView(head, 4))) break;
      // The last three header bytes hold the body length, highest byte first: 1, 2, 3 means 65536
      // + 512 + 3 = 66051 bytes.
      const size_t len = (size_t{head[2]} << 8) | head[3] | (size_t{head[1]} << 16);
      std::string body(len, '\0');
      if (chat::ReadFull(*pair.second,
                         base::MutableByteView(reinterpret_cast<uint8_t*>(body.data()), len))) {
        break;
      }
      // Counted before the comparison, so the closing ping is part of frames_per_round.
      ++frames;
      if (body == ping) break;
    }
    // The clock stops at the ping, leaving the session's shutdown out of the figure. Cancelling
    // and closing the peer's end then let the session finish, and done.get() waits for it, because
    // its thread still uses w.
    round_s += Since(t0);
    cancel();
    pair.second->Close();
    (void)done.get();

    auto t1 = Clock::now();
    for (const Raw& r : raws) {
      // 28 is the 12-byte nonce in front plus the 16-byte tag at the end.
      base::Bytes plain(r.sealed.size() - 28);
      if (aead->Open(base::ByteView(r.sealed).first(12), base::AsBytes(r.key),
                     base::ByteView(r.sealed).subspan(12), plain)) {
        state.SkipWithError("open");
      }
      bool ok = chat::VerifyJSON(r.unsigned_json, r.signature, owner_public);
      benchmark::DoNotOptimize(ok);
    }
    raw_s += Since(t1);
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["frames_per_round"] = static_cast<double>(frames) / n;
  state.counters["round_ms"] = 1e3 * round_s / n;
  state.counters["raw_open_verify_ms"] = 1e3 * raw_s / n;
  // Each iteration adds one round and one pass over all 512 manifests, so the sums compare
  // directly: 30 ms beside 20 ms gives 1.5.
  state.counters["ratio_round_to_raw"] = round_s / raw_s;
  engine->Close();
  store->Close().IgnoreError();
  std::filesystem::remove_all(root);
}
BENCHMARK(BM_SessionRoundBesideOpenVerify)->Iterations(20)->Unit(benchmark::kMillisecond);

}  // namespace
