/*
 * Pins the key context encoding to fixed byte vectors and checks which rule refuses a bad context.
 * Most cases start from StreamContext, a valid stream-scope context, and change a field or two, so
 * the outcome can be traced to that change. The vectors matter because both ends derive keys from
 * these bytes, and a changed byte would give different keys. The last tests cover the whole
 * feature table and the scope check alone.
 */
#include "internal/protocol/keycontext/keycontext.h"

#include <gtest/gtest.h>

#include <set>

#include "internal/protocol/cbor/cbor_testing.h"

namespace kestry::protocol::keycontext {
namespace {

using base::Bytes;
using cbor::testing::Cat;
using cbor::testing::Filled;
using cbor::testing::Hex;

Bytes G() { return Hex("00 11 22 33 44 55 66 77 88 99 aa bb cc dd ee ff"); }
Bytes S() { return Hex("10 20 30 40 50 60 70 80 90 a0 b0 c0 d0 e0 f0 00"); }
Bytes T() { return Filled(16, 0x77); }

// A context that passes all checks. Each call builds a new one, so a change made by one case does
// not leak into the next.
Context StreamContext() {
  Context c;
  c.Scope = ScopeStreamDirection;
  c.Generation = 1;
  c.Feature = featurecap::Message;
  c.GrantID = G();
  c.StreamID = S();
  c.Direction = ResponderToInitiator;
  return c;
}

// The head reads as an array of 7, tag 128 (18 80), version 1, scope 2, generation 1, the feature
// number in three bytes and a 35-byte string (58 23). 0x50 opens a 16-byte string. The total is 11
// head bytes + 35 label bytes + 1 + 16 = 63.
TEST(KeyContextTest, GrantScopeVector) {
  Context c;
  c.Scope = ScopeGrant;
  c.Generation = 1;
  c.Feature = featurecap::DeviceHealthRead;
  c.GrantID = G();
  auto out = Marshal(c);
  ASSERT_TRUE(out.ok()) << out.error().text();
  Bytes want = Cat({Hex("87 18 80 01 02 01 19 05 01 58 23"),
                    base::AsBytes("KestryFeature/device.health.read.v1"), Hex("50"), G()});
  EXPECT_EQ(*out, want);
  EXPECT_EQ(out->size(), 63u);
}

// The label has 24 bytes, the first length that no longer fits in the CBOR head byte, hence 58 18.
// The last byte, 02, is the direction.
TEST(KeyContextTest, StreamScopeVector) {
  auto out = Marshal(StreamContext());
  ASSERT_TRUE(out.ok()) << out.error().text();
  Bytes want = Cat({Hex("89 18 80 01 03 01 01 58 18"), base::AsBytes("KestryFeature/message.v1"),
                    Hex("50"), G(), Hex("50"), S(), Hex("02")});
  EXPECT_EQ(*out, want);
}

// Uses numbers too large for one byte to pin the shortest CBOR forms: generation 70000 is 0x11170
// and takes 1A with four bytes, and epoch 300 is 0x012C and takes 19 with two.
TEST(KeyContextTest, FeatureAndMediaScopes) {
  Context f;
  f.Scope = ScopeFeature;
  f.Generation = 70000;
  f.Feature = featurecap::LogTail;
  f.GrantID = Hex("01 02 03");  // not used by scope 1, so not checked
  auto out = Marshal(f);
  ASSERT_TRUE(out.ok()) << out.error().text();
  EXPECT_EQ(*out, Cat({Hex("86 18 80 01 01 1A 00 01 11 70 19 05 03 58 19"),
                       base::AsBytes("KestryFeature/log.tail.v1")}));

  Context m;
  m.Scope = ScopeMediaTrackEpoch;
  m.Generation = 2;
  m.Feature = featurecap::ScreenView;
  m.GrantID = G();
  m.TrackID = T();
  m.Direction = InitiatorToResponder;
  m.KeyEpoch = 300;
  out = Marshal(m);
  ASSERT_TRUE(out.ok()) << out.error().text();
  EXPECT_EQ(*out, Cat({Hex("8A 18 80 01 04 02 19 01 02 58 1D"),
                       base::AsBytes("KestryFeature/media.screen.v1"), Hex("50"), G(), Hex("50"),
                       T(), Hex("01 19 01 2C")}));
}

// Applies each change to a fresh valid stream context and compares the first error, with null
// meaning that the context must still encode. Cases with two faults fix the order of the checks.
TEST(KeyContextTest, Checks) {
  struct Case {
    const char* name;
    void (*change)(Context&);
    const base::Error* want;
  };
  const Case cases[] = {
      {"valid stream", [](Context&) {}, nullptr},
      {"scope 0", [](Context& c) { c.Scope = 0; }, &ErrScopeInvalid},
      {"scope 5 before the feature",
       [](Context& c) {
         // Feature 6 alone gives ErrUnknown, so getting the scope error here shows that the scope
         // is checked before the table is searched.
         c.Scope = 5;
         c.Feature = 6;
       },
       &ErrScopeInvalid},
      {"legacy feature", [](Context& c) { c.Feature = 769; }, &featurecap::ErrProfileUnavailable},
      {"unknown feature", [](Context& c) { c.Feature = 6; }, &featurecap::ErrUnknown},
      {"event lane on a stream", [](Context& c) { c.Feature = featurecap::LogTail; },
       &ErrStreamFeatureLaneInvalid},
      {"bulk lane on a stream", [](Context& c) { c.Feature = featurecap::DiagnosticBundle; },
       nullptr},
      {"tcp on a stream", [](Context& c) { c.Feature = featurecap::TCPConnect; }, nullptr},
      {"datagram lane on a stream", [](Context& c) { c.Feature = featurecap::CollabSharedCursor; },
       &ErrStreamFeatureLaneInvalid},
      {"grant id before stream id",
       [](Context& c) {
         // Both ids shrink to 15 bytes, and the grant id has to be the one reported.
         c.GrantID.pop_back();
         c.StreamID.pop_back();
       },
       &ErrGrantIDInvalid},
      {"stream id 15", [](Context& c) { c.StreamID.pop_back(); }, &ErrStreamIDInvalid},
      {"direction 0", [](Context& c) { c.Direction = 0; }, &ErrDirectionInvalid},
      {"direction 3", [](Context& c) { c.Direction = 3; }, &ErrDirectionInvalid},
      {"grant scope with 3-byte grant id",
       [](Context& c) {
         c.Scope = ScopeGrant;
         c.GrantID = Hex("01 02 03");
       },
       &ErrGrantIDInvalid},
      {"grant scope ignores stream id and direction",
       [](Context& c) {
         c.Scope = ScopeGrant;
         c.StreamID.clear();
         c.Direction = 9;
       },
       nullptr},
      {"grant scope allows any lane",
       [](Context& c) {
         // The same feature is refused on a stream because of its lane, so this case shows that
         // the grant scope has no lane rule.
         c.Scope = ScopeGrant;
         c.Feature = featurecap::CollabSharedCursor;
       },
       nullptr},
      {"feature scope ignores every id",
       [](Context& c) {
         c.Scope = ScopeFeature;
         c.GrantID = Hex("01 02 03");
         c.StreamID.clear();
       },
       nullptr},
      {"media scope with a stream feature",
       [](Context& c) {
         c.Scope = ScopeMediaTrackEpoch;
         c.TrackID = T();
         // Track id and epoch are valid here, which leaves the lane of the stream feature as the
         // only fault.
         c.KeyEpoch = 1;
       },
       &ErrMediaFeatureLaneInvalid},
      {"media scope epoch 0",
       [](Context& c) {
         c.Scope = ScopeMediaTrackEpoch;
         c.Feature = featurecap::ScreenView;
         c.TrackID = T();
         c.Direction = 1;
         c.KeyEpoch = 0;
       },
       &ErrEpochInvalid},
      {"media scope track id 15",
       [](Context& c) {
         c.Scope = ScopeMediaTrackEpoch;
         c.Feature = featurecap::CameraVideo;
         c.TrackID = Filled(15);
         c.KeyEpoch = 1;
       },
       &ErrTrackIDInvalid},
      {"media scope direction",
       [](Context& c) {
         c.Scope = ScopeMediaTrackEpoch;
         c.Feature = featurecap::AudioV2;
         c.TrackID = T();
         c.Direction = 0;
         c.KeyEpoch = 1;
       },
       &ErrDirectionInvalid},
  };
  for (const Case& c : cases) {
    Context ctx = StreamContext();
    c.change(ctx);
    auto out = Marshal(ctx);
    if (c.want == nullptr) {
      EXPECT_TRUE(out.ok()) << c.name << ": " << out.error().text();
    } else {
      ASSERT_FALSE(out.ok()) << c.name;
      EXPECT_TRUE(out.error().SameAs(*c.want)) << c.name << ": " << out.error().text();
    }
  }
}

// A CBOR array of fewer than 24 items starts with 0x80 plus its count, so the first byte shows the
// count directly. The ids left over from the stream context do not affect the smaller scopes.
TEST(KeyContextTest, ItemCountsPerScope) {
  Context c = StreamContext();
  c.Scope = ScopeFeature;
  EXPECT_EQ((*Marshal(c))[0], 0x86);
  c.Scope = ScopeGrant;
  EXPECT_EQ((*Marshal(c))[0], 0x87);
  c.Scope = ScopeStreamDirection;
  EXPECT_EQ((*Marshal(c))[0], 0x89);
}

// Changes pile up on one context, and each encoding must be new to the set, so it differs from all
// earlier ones and not just from the one before. Two contexts with equal bytes would lead to the
// same key.
TEST(KeyContextTest, EveryBoundValueChangesTheBytes) {
  std::set<Bytes> seen;
  auto add = [&](const Context& c) {
    auto out = Marshal(c);
    ASSERT_TRUE(out.ok()) << out.error().text();
    EXPECT_TRUE(seen.insert(*out).second);
  };
  Context c = StreamContext();
  add(c);
  c.Generation = 2;
  add(c);
  c.Direction = InitiatorToResponder;
  add(c);
  c.StreamID[0] ^= 1;
  add(c);
  c.GrantID[0] ^= 1;
  add(c);
  c.Feature = featurecap::SSHForward;
  add(c);

  // The generation stays 0 here and still encodes, because validate sets no rule for it.
  Context m;
  m.Scope = ScopeMediaTrackEpoch;
  m.Feature = featurecap::CameraVideo;
  m.GrantID = G();
  m.TrackID = T();
  m.Direction = 1;
  m.KeyEpoch = 1;
  add(m);
  m.KeyEpoch = 2;
  add(m);
}

// The feature scope skips the lane and id rules, so what is tested for each row is its lookup and
// its label. A new row with an empty, overlong or non-ASCII label would fail here.
TEST(KeyContextTest, EveryRowHasAUsableLabel) {
  for (const featurecap::Profile& p : featurecap::Profiles()) {
    Context c;
    c.Scope = ScopeFeature;
    c.Feature = p.Feature;
    EXPECT_TRUE(Marshal(c).ok()) << p.Feature;
  }
}

TEST(KeyContextTest, LabelIsTheScopeCheck) {
  EXPECT_TRUE(Label(0).SameAs(ErrScopeInvalid));
  EXPECT_TRUE(Label(5).SameAs(ErrScopeInvalid));
  for (uint32_t s = 1; s <= 4; ++s) EXPECT_TRUE(Label(s).ok());
}

}  // namespace
}  // namespace kestry::protocol::keycontext
