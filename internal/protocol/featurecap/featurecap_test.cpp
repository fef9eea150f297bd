/*
 * Holds the feature profile table to literal values, so a change to a checked id, limit or policy
 * has to be repeated here on purpose. Some tests walk all rows through Profiles() for rules they
 * share, while others fetch chosen rows by id, through RequireProfile, whose result carries an
 * error, or ProfileFor, which gives an optional. The lookups are also compared with each other,
 * tried with ids that have no row, and checked to hand out copies a caller may change.
 */
#include "internal/protocol/featurecap/featurecap.h"

#include <gtest/gtest.h>

#include <set>

namespace kestry::protocol::featurecap {
namespace {

TEST(ProfileTableTest, TwentyFiveRowsInAscendingOrder) {
  auto rows = Profiles();
  ASSERT_EQ(rows.size(), ProfileCount);
  // The loop indexes this array by row number, so it must hold ProfileCount ids in table order; a
  // new profile needs its id inserted at the matching place. Ids are grouped in blocks of 256: 257
  // is 256 + 1, and 1541 is 6 * 256 + 5.
  const Feature ids[] = {1,   2,   3,    4,    257,  258,  259,  513,  514,  515,  770,  771, 772,
                         777, 778, 1281, 1282, 1283, 1284, 1285, 1537, 1538, 1539, 1540, 1541};
  for (size_t i = 0; i < rows.size(); ++i) {
    EXPECT_EQ(rows[i].Feature, ids[i]);
    EXPECT_EQ(rows[i].Version, 1u);
    EXPECT_EQ(rows[i].FeatureKeyLabel, "KestryFeature/" + rows[i].Name);
    EXPECT_LE(rows[i].MaximumStreams, MaxStreams);
    EXPECT_LE(rows[i].MaximumDurationMS, MaxDurationMS);
    EXPECT_TRUE(rows[i].Maturity.Design);
    // The four flags are or-ed, so a single set flag fails the row without telling which one it
    // was. SourceImplemented is left out because it differs between rows: true for Message, false
    // for ClipboardWrite.
    EXPECT_FALSE(rows[i].Maturity.RuntimeWired || rows[i].Maturity.ExecutionVerified ||
                 rows[i].Maturity.SecurityReviewed || rows[i].Maturity.ProductEnabled);
  }
}

TEST(ProfileTableTest, ColumnsTheSystemReads) {
  struct Case {
    Feature feature;
    const char* name;
    std::string_view lane;
    std::string_view path;
    // The initializers below are positional, so the five numbers must stay in this order; all are
    // uint32_t and a swapped pair would still compile.
    uint32_t streams, buffered, bytes, rate, duration;
  };
  // MaximumRate has no unit of its own here: 8388608 for ssh.forward.v1 counts bytes per second,
  // 240 for remote.keyboard.v1 counts events per second, as MaximumRateUnit says in the next test.
  // A byte limit of 4294967295 is the largest value a uint32_t holds.
  const Case cases[] = {
      {1, "message.v1", LaneStreamReliableOrdered, PathDirectOrBoundedPeerRelay, 1, 262144,
       16777216, 262144, 3600000},
      {2, "file.transfer.v1", LaneBulkReliableOrdered, PathDirectOrBoundedPeerRelay, 4, 1048576,
       4294967295u, 16777216, 3600000},
      {4, "file.resume.v1", LaneStateReplication, PathDirectOnly, 2, 1048576, 67108864, 16777216,
       3600000},
      {258, "media.screen.v1", LaneMediaRTP, PathDirectOnly, 1, 4194304, 4294967295u, 12582912,
       3600000},
      {513, "tcp.connect.v1", LaneStreamReliableOrdered, PathDirectOnly, 8, 524288, 4294967295u,
       16777216, 3600000},
      {514, "tcp.listen.loopback.v1", LaneStreamReliableOrdered, PathDirectOnly, 8, 524288,
       4294967295u, 16777216, 3600000},
      {515, "ssh.forward.v1", LaneStreamReliableOrdered, PathDirectOnly, 4, 524288, 4294967295u,
       8388608, 3600000},
      {770, "remote.keyboard.v1", LaneEventReliableOrdered, PathDirectOnly, 1, 16384, 67108864, 240,
       1800000},
      {777, "remote.pointer.motion.v1", LaneDatagramUnorderedLatest, PathDirectOnly, 1, 4096,
       16777216, 240, 1800000},
      {1281, "device.health.read.v1", LaneStateReplication, PathDirectOnly, 1, 8192, 1048576, 1,
       600000},
      {1283, "log.tail.v1", LaneEventReliableOrdered, PathDirectOnly, 1, 32768, 65536, 20, 300000},
      {1285, "diagnostic.bundle.v1", LaneBulkReliableOrdered, PathDirectOnly, 1, 32768, 81920,
       65536, 300000},
      {1538, "collab.shared-cursor.v1", LaneDatagramUnorderedLatest, PathDirectOnly, 1, 4096,
       16777216, 120, 3600000},
      {1541, "collab.playback.v1", LaneStateReplication, PathDirectOnly, 1, 8192, 8388608, 60,
       3600000},
  };
  for (const Case& c : cases) {
    auto p = RequireProfile(c.feature);
    // Stops the test before a failed lookup is dereferenced.
    ASSERT_TRUE(p.ok()) << c.feature;
    EXPECT_EQ(p->Name, c.name);
    EXPECT_EQ(p->LanePolicy, c.lane) << c.feature;
    EXPECT_EQ(p->PathPolicy, c.path) << c.feature;
    EXPECT_EQ(p->MaximumStreams, c.streams) << c.feature;
    EXPECT_EQ(p->MaximumBufferedBytes, c.buffered) << c.feature;
    EXPECT_EQ(p->MaximumBytes, c.bytes) << c.feature;
    EXPECT_EQ(p->MaximumRate, c.rate) << c.feature;
    EXPECT_EQ(p->MaximumDurationMS, c.duration) << c.feature;
  }
}

TEST(ProfileTableTest, DescriptiveColumnsOfSampleRows) {
  auto ssh = RequireProfile(SSHForward);
  ASSERT_TRUE(ssh.ok());
  EXPECT_EQ(ssh->RiskTier, "R3");
  EXPECT_EQ(ssh->ResourceDescriptorProfile, "tcp.exact-numeric-endpoint.v1");
  EXPECT_EQ(ssh->IdleTimeoutMS, 60000u);
  EXPECT_EQ(ssh->MaximumFrameOrDatagramBytes, 16384u);
  EXPECT_EQ(ssh->MaximumRateUnit, RateBytesPerSecond);
  // Vector equality also fixes the order of the gates, so reordering them in the table fails here.
  EXPECT_EQ(ssh->QualificationGateSet,
            (std::vector<std::string>{"system-ssh", "host-key-preserved", "backpressure", "revoke",
                                      "teardown"}));

  auto listen = RequireProfile(TCPListen);
  EXPECT_EQ(listen->EndpointClasses, std::vector<std::string>{"native"});
  EXPECT_EQ(listen->ResourceDescriptorProfile, "tcp.loopback-listener.v1");

  auto clipboard = RequireProfile(ClipboardRead);
  EXPECT_EQ(clipboard->PersistencePolicy, "EPHEMERAL_MEMORY_ONLY");
  EXPECT_EQ(clipboard->TeardownContract,
            (std::vector<std::string>{"CLOSE_TRANSPORT_LANE", "CLEAR_CLIPBOARD_BUFFER",
                                      "ZERO_EXPLICIT_SECRET_BUFFERS"}));
  // Reading and writing the clipboard are separate rows with different persistence rules: the read
  // row allows memory only and lists clearing the buffer at teardown, the write row forbids
  // persistence.
  auto write = RequireProfile(ClipboardWrite);
  EXPECT_EQ(write->PersistencePolicy, "FORBIDDEN");
  EXPECT_FALSE(write->Maturity.SourceImplemented);
  EXPECT_EQ(write->RiskTier, "R4");

  auto keyboard = RequireProfile(RemoteKeyboard);
  EXPECT_EQ(keyboard->MaximumRateUnit, RateEventsPerSecond);
  EXPECT_EQ(keyboard->ConsentPolicy, std::vector<std::string>{"LOCAL_INTERACTIVE_EACH_GRANT"});
  EXPECT_EQ(keyboard->LocalIndicatorRequirement, "PERSISTENT_WHILE_ACTIVE");

  auto message = RequireProfile(Message);
  EXPECT_TRUE(message->Maturity.SourceImplemented);
  EXPECT_EQ(message->LoggingRedactionProfile, "METADATA_ONLY_NO_RESOURCE");
  EXPECT_EQ(message->ResourceDescriptorProfile, "empty.v1");
}

// Nothing else is called before the lookup, so when this test runs alone in its process it sees
// the row as the very first access leaves it. Lane, frame size and both timeouts must already be
// filled in by then.
TEST(ProfileTableTest, RemoteRowsCompleteAtFirstLookup) {
  auto p = RequireProfile(RemotePointerMotion);
  ASSERT_TRUE(p.ok());
  EXPECT_EQ(p->LanePolicy, LaneDatagramUnorderedLatest);
  EXPECT_EQ(p->MaximumFrameOrDatagramBytes, 256u);
  EXPECT_EQ(p->MaximumDurationMS, 1800000u);
  EXPECT_EQ(p->IdleTimeoutMS, 15000u);
}

TEST(ProfileTableTest, KeyLabel) {
  // Spelled out in full because the row test builds its expected label from Name; a renamed
  // profile would pass there and fail here.
  EXPECT_EQ(RequireProfile(CollabDocument)->FeatureKeyLabel, "KestryFeature/collab.document.v1");
  EXPECT_EQ(RequireProfile(DeviceHealthRead)->FeatureKeyLabel,
            "KestryFeature/device.health.read.v1");
}

// Two kinds of refusal are kept apart: an id that is known but has no profile gives
// ErrProfileUnavailable, and an id that is not known at all gives ErrUnknown.
TEST(ProfileTableTest, Lookups) {
  auto legacy = RequireProfile(RemotePointerLegacy);
  ASSERT_FALSE(legacy.ok());
  EXPECT_TRUE(legacy.error().SameAs(ErrProfileUnavailable));
  EXPECT_EQ(legacy.error().text(), "FEATURE_CAPABILITY_PROFILE_UNAVAILABLE");
  // The probes sit at the edges of the id ranges: zero, one past 4, one before 769, one past 1541,
  // and the uint32_t maximum.
  for (Feature f : {0u, 5u, 768u, 1542u, 4294967295u}) {
    auto r = RequireProfile(f);
    ASSERT_FALSE(r.ok()) << f;
    EXPECT_TRUE(r.error().SameAs(ErrUnknown)) << f;
    EXPECT_FALSE(ProfileFor(f).has_value());
  }
  // 769 is known yet cannot be requested, so IsKnownFeature alone must not be used to decide
  // whether a profile exists.
  EXPECT_TRUE(IsKnownFeature(769));
  EXPECT_FALSE(IsRequestableFeature(769));
  EXPECT_FALSE(IsKnownFeature(0));
  EXPECT_FALSE(IsRequestableFeature(0));
  EXPECT_FALSE(ProfileFor(769).has_value());
  for (const Profile& p : Profiles()) {
    EXPECT_TRUE(IsKnownFeature(p.Feature));
    EXPECT_TRUE(IsRequestableFeature(p.Feature));
    EXPECT_EQ(*ProfileFor(p.Feature), p);
  }
}

// Changes the fetched profile by appending, clearing, overwriting and assigning, then looks the
// same feature up again. A lookup that shared storage with the table would show those edits to
// later callers.
TEST(ProfileTableTest, ReturnedCopiesAreIndependent) {
  auto first = RequireProfile(Message);
  ASSERT_TRUE(first.ok());
  first->EndpointClasses.push_back("changed");
  first->ConsentPolicy.clear();
  first->TeardownContract[0] = "X";
  first->QualificationGateSet.push_back("extra");
  first->Name = "other";
  // Uses the other lookup function, so an edit made through one must not be visible through the
  // other either.
  auto second = ProfileFor(Message);
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->EndpointClasses, (std::vector<std::string>{"browser", "native"}));
  EXPECT_EQ(second->ConsentPolicy, std::vector<std::string>{"SESSION_INTENT"});
  EXPECT_EQ(second->TeardownContract[0], "CLOSE_TRANSPORT_LANE");
  EXPECT_EQ(second->QualificationGateSet.size(), 4u);
  EXPECT_EQ(second->Name, "message.v1");
}

TEST(ProfileTableTest, NamesAreUnique) {
  std::set<std::string> names;
  // insert() returns false in second when the name is already in the set, so the failure prints
  // the repeated name.
  for (const Profile& p : Profiles()) EXPECT_TRUE(names.insert(p.Name).second) << p.Name;
}

}  // namespace
}  // namespace kestry::protocol::featurecap
