/*
 * Drives the adapter with a scripted peer and looks at what reaches the sealer. The first test
 * runs a table of peer states against the exact values sealed; the second covers a cancelled
 * context and then a real sender and receiver pair.
 */
#include "internal/networkdiagnostics/networkdiagnostics.h"

#include <gtest/gtest.h>

namespace kestry::networkdiagnostics {
namespace {

namespace proto = protocol::networkdiagnostics;

// Scripted source: the tests set its fields directly. The pair is an error unless a test replaces
// it, and pair_calls shows whether Collect went as far as asking for it.
struct FakePeer : PeerSource {
  PeerState state;
  base::Result<PeerState> pair = base::Error::New("SELECTED_CANDIDATE_PAIR_UNAVAILABLE");
  uint32_t restarts = 0;
  int pair_calls = 0;
  uint32_t RestartAttempts() override { return restarts; }
  base::Result<PeerState> SelectedCandidatePair() override {
    ++pair_calls;
    return pair;
  }
  PeerState State() override { return state; }
};

// Keeps a copy of what it is given and returns a dummy one-byte frame, so tests can compare values
// without decoding anything.
struct RecordingSealer : proto::ValuesSealer {
  base::Result<base::Bytes> SealValues(const Values& v) override {
    sealed.push_back(v);
    return base::Bytes{7};
  }
  std::vector<Values> sealed;
};

PeerState Kind(const char* kind, uint32_t gen) { return {kind, gen, "", "", "", ""}; }

// The last field, "loopback", has no effect on the result, because Collect does not read
// ConnectionPath.
PeerState Direct(uint32_t gen, const char* local = "host", const char* remote = "srflx") {
  return {"direct", gen, "", local, remote, "loopback"};
}

TEST(NetworkDiagnosticsCollector, Projections) {
  // In a good row the last two numbers of want follow the generation and the restarts: "closed"
  // with generation 3 and 2 restarts ends in 3, 2. Failed rows start with the unavailable status
  // and then the reason, 2 for an invalid source and 1 for an unavailable one, with zeros after
  // that.
  struct Case {
    const char* name;
    PeerState state;
    base::Result<PeerState> pair;
    uint32_t restarts;
    Values want;
  } cases[] = {
      {"direct", Direct(1), Direct(1), 0, {1, 0, 5, 1, 1, 2, 0, 1, 0}},
      {"validating", Kind("validating", 2), base::Error::New("X"), 1, {1, 0, 4, 3, 0, 0, 0, 2, 1}},
      {"closed", Kind("closed", 3), base::Error::New("X"), 2, {1, 0, 9, 4, 0, 0, 0, 3, 2}},
      {"unverified",
       Kind("directness-unverified", 1),
       base::Error::New("X"),
       0,
       {1, 0, 6, 2, 0, 0, 0, 1, 0}},
      {"generation moved", Direct(1), Direct(2), 0, {2, 2, 0, 0, 0, 0, 0, 0, 0}},
      {"relay type", Direct(1), Direct(1, "relay"), 0, {2, 2, 0, 0, 0, 0, 0, 0, 0}},
      {"pair error",
       Direct(1),
       base::Error::New("TURN_RELAY_CANDIDATE_REJECTED"),
       0,
       {2, 1, 0, 0, 0, 0, 0, 0, 0}},
      {"three restarts", Kind("new", 1), base::Error::New("X"), 3, {2, 2, 0, 0, 0, 0, 0, 0, 0}},
      {"letter case", Kind("Direct", 1), Direct(1), 0, {2, 2, 0, 0, 0, 0, 0, 0, 0}},
  };
  auto ctx = base::Background();
  for (const Case& c : cases) {
    // Peer and sealer are new for each case, so the size check below proves exactly one seal per
    // reading.
    FakePeer peer;
    peer.state = c.state;
    peer.pair = c.pair;
    peer.restarts = c.restarts;
    RecordingSealer sealer;
    auto frame = NewAdapter(&peer).CollectAndSeal(ctx.get(), sealer);
    // Holds for the failing rows too, since a bad reading is sealed and not returned as an error.
    ASSERT_TRUE(frame.ok()) << c.name;
    ASSERT_EQ(sealer.sealed.size(), 1u) << c.name;
    EXPECT_EQ(sealer.sealed[0], c.want) << c.name;
  }
  RecordingSealer sealer;
  // A null source must end as reason 1, the same as a missing pair.
  ASSERT_TRUE(NewAdapter(nullptr).CollectAndSeal(ctx.get(), sealer).ok());
  EXPECT_EQ(sealer.sealed[0], (Values{2, 1, 0, 0, 0, 0, 0, 0, 0}));
}

TEST(NetworkDiagnosticsCollector, CancellationAndRealSender) {
  FakePeer peer;
  peer.state = Direct(1);
  peer.pair = Direct(1);
  RecordingSealer sealer;
  auto [ctx, cancel] = base::WithCancel(base::Background());
  // Cancelled before the call, so the adapter must stop ahead of the source: no pair request and
  // nothing sealed.
  cancel();
  EXPECT_TRUE(
      base::Is(NewAdapter(&peer).CollectAndSeal(ctx.get(), sealer).error(), ErrCollectionCanceled));
  EXPECT_EQ(peer.pair_calls, 0);
  EXPECT_TRUE(sealer.sealed.empty());

  proto::Context c;
  c.Generation = 1;
  c.GrantID = base::Bytes(16, 1);
  c.LaneID = base::Bytes(16, 2);
  c.Direction = 2;
  c.DiagnosticsID = base::Bytes(16, 3);
  c.DiagnosticsGeneration = 1;
  c.OperationSet = 1;
  c.MinimumIntervalMS = 1000;
  c.MaximumSnapshots = 120;
  // Both ends are built from the same 64 bytes and the same context, so the receiver can open what
  // the sender seals.
  auto sender = *proto::NewSender(base::Bytes(64, 5), c);
  auto receiver = *proto::NewReceiverWithClock(base::Bytes(64, 5), {c, 2}, nullptr);
  auto live = base::Background();
  auto frame = NewAdapter(&peer).CollectAndSeal(live.get(), *sender);
  ASSERT_TRUE(frame.ok()) << frame.error().text();
  auto snap = receiver->Receive(*frame);
  ASSERT_TRUE(snap.ok()) << snap.error().text();
  EXPECT_EQ(snap->ConnectionState, proto::ConnectionDirect);
  EXPECT_EQ(snap->LocalCandidateType, proto::CandidateHost);
  // A second reading straight after the first falls inside the 1000 ms minimum interval. The
  // sender's refusal must come back through the adapter unchanged.
  EXPECT_TRUE(base::Is(NewAdapter(&peer).CollectAndSeal(live.get(), *sender).error(),
                       proto::ErrIntervalNotElapsed));
}

}  // namespace
}  // namespace kestry::networkdiagnostics
