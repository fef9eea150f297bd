/*
 * Tests the record codec against fixed bytes, round trips and tables of bad input, then tests the
 * two comparison functions. Open and Make build valid records, and most cases damage one of them.
 * Where a case breaks two fields at once, the expected error pins down which check runs first, so
 * reordering checks in the codec shows up here.
 */
#include "internal/protocol/peerstream/peerstream.h"

#include <gtest/gtest.h>

#include <string>

#include "internal/protocol/cbor/cbor.h"
#include "internal/protocol/cbor/cbor_testing.h"

namespace kestry::protocol::peerstream {
namespace {

using base::Bytes;
using cbor::testing::Cat;
using cbor::testing::Filled;
using cbor::testing::Hex;

// Kept as hex text, not bytes, so DecodeErrors can splice the ids into whole frames and cut them
// short.
const std::string kG = "00 11 22 33 44 55 66 77 88 99 aa bb cc dd ee ff";
const std::string kS = "10 20 30 40 50 60 70 80 90 a0 b0 c0 d0 e0 f0 00";
Bytes G() { return Hex(kG); }
Bytes S() { return Hex(kS); }

Control Open(featurecap::Feature f = featurecap::Message) {
  return Control{OpenKind, 1, G(), S(), f, 0};
}

// Sets just the fields that the kind carries and leaves the rest at zero or empty, which the
// equality check in EveryKindRoundTrips depends on. The reason is dropped for kinds without one.
Control Make(uint32_t kind, uint32_t reason = 0) {
  Control c{kind, 1, {}, S(), 0, 0};
  if (kind == OpenKind || kind == AcceptedKind) c.GrantID = G();
  if (kind == OpenKind) c.Feature = featurecap::Message;
  if (kind == RejectedKind || kind == ResetKind || kind == ClosedKind) c.ReasonCode = reason;
  return c;
}

TEST(PeerStreamTest, Vectors) {
  auto open = Marshal(Open());
  ASSERT_TRUE(open.ok()) << open.error().text();
  // In CBOR, 86 opens an array of six, 18 65 is 101, the two 01 bytes are version and generation,
  // and 50 heads a 16-byte string.
  EXPECT_EQ(*open, Cat({Hex("86 18 65 01 01 50"), G(), Hex("50"), S(), Hex("01")}));
  // 6 leading bytes, 16 for the grant id, 1 string head, 16 for the stream id and 1 for the
  // feature make 40.
  EXPECT_EQ(open->size(), 40u);

  auto half = Marshal(Make(HalfCloseKind));
  ASSERT_TRUE(half.ok());
  EXPECT_EQ(*half, Cat({Hex("84 18 68 01 01 50"), S()}));

  auto accepted = Marshal(Make(AcceptedKind));
  EXPECT_EQ(*accepted, Cat({Hex("85 18 66 01 01 50"), G(), Hex("50"), S()}));
  auto rejected = Marshal(Make(RejectedKind, 65535));
  // 65535 is the largest reason allowed and needs the three-byte form, 19 FF FF; the small reasons
  // below fit in one byte.
  EXPECT_EQ(*rejected, Cat({Hex("85 18 67 01 01 50"), S(), Hex("19 FF FF")}));
  auto reset = Marshal(Make(ResetKind, 3));
  EXPECT_EQ(*reset, Cat({Hex("85 18 69 01 01 50"), S(), Hex("03")}));
  auto closed = Marshal(Make(ClosedKind, 0));
  EXPECT_EQ(*closed, Cat({Hex("85 18 6A 01 01 50"), S(), Hex("00")}));
}

TEST(PeerStreamTest, EveryKindRoundTrips) {
  // Relies on the kinds being consecutive numbers from 101 to 106.
  for (uint32_t kind = OpenKind; kind <= ClosedKind; ++kind) {
    Control c = Make(kind, 300);
    // 70000 does not fit in 16 bits, so the generation takes CBOR's five-byte integer form; reason
    // 300 takes the three-byte one.
    c.Generation = 70000;
    auto out = Marshal(c);
    ASSERT_TRUE(out.ok()) << kind << ": " << out.error().text();
    auto back = Unmarshal(*out);
    ASSERT_TRUE(back.ok()) << kind << ": " << back.error().text();
    EXPECT_EQ(*back, c) << kind;
  }
}

TEST(PeerStreamTest, FieldsAKindDoesNotCarry) {
  Control c = Make(AcceptedKind);
  c.Feature = featurecap::Message;
  c.ReasonCode = 70000;  // not carried, so not checked
  auto out = Marshal(c);
  ASSERT_TRUE(out.ok());
  auto back = Unmarshal(*out);
  ASSERT_TRUE(back.ok());
  // The values set above never reached the wire, so the decoded fields keep their defaults.
  EXPECT_EQ(back->Feature, 0u);
  EXPECT_EQ(back->ReasonCode, 0u);

  Control half = Make(HalfCloseKind);
  half.GrantID = Hex("01");  // not carried
  ASSERT_TRUE(Marshal(half).ok());
  EXPECT_TRUE(Unmarshal(*Marshal(half))->GrantID.empty());
}

TEST(PeerStreamTest, WriterChecks) {
  struct Case {
    const char* name;
    Control c;
    const base::Error* want;
  };
  // Takes the record by value, so each case changes its own copy.
  auto with = [](Control c, auto change) {
    change(c);
    return c;
  };
  // A null want means that Marshal must succeed. The open cases cover each lane that streams
  // accept, then features on other lanes, one without a profile and one unknown number.
  const Case cases[] = {
      {"open message", Open(), nullptr},
      {"open tcp", Open(featurecap::TCPConnect), nullptr},
      {"open bulk", Open(featurecap::DiagnosticBundle), nullptr},
      {"open event lane", Open(featurecap::LogTail), nullptr},
      {"open state replication", Open(featurecap::CollabDocument), nullptr},
      {"open datagram feature", Open(featurecap::CollabSharedCursor), &ErrStreamFeatureLaneInvalid},
      {"open pointer motion", Open(featurecap::RemotePointerMotion), &ErrStreamFeatureLaneInvalid},
      {"open media", Open(featurecap::ScreenView), &ErrStreamFeatureLaneInvalid},
      {"open legacy", Open(769), &ErrFeatureProfileUnavailable},
      {"open unknown", Open(6), &ErrFeatureInvalid},
      {"open grant id 15", with(Open(), [](Control& c) { c.GrantID.pop_back(); }),
       &ErrGrantIDInvalid},
      {"accepted grant id empty", with(Make(AcceptedKind), [](Control& c) { c.GrantID.clear(); }),
       &ErrGrantIDInvalid},
      {"stream id before grant id",
       with(Open(),
            [](Control& c) {
              // Both ids are now 15 bytes long; the stream id error must win.
              c.GrantID.pop_back();
              c.StreamID.pop_back();
            }),
       &ErrStreamIDInvalid},
      {"half-close stream id 17",
       with(Make(HalfCloseKind), [](Control& c) { c.StreamID.push_back(0); }), &ErrStreamIDInvalid},
      {"reason 65535", Make(ResetKind, 65535), nullptr},
      {"reason 65536 rejected", Make(RejectedKind, 65536), &ErrReasonCodeInvalid},
      {"reason 65536 reset", Make(ResetKind, 65536), &ErrReasonCodeInvalid},
      {"reason 65536 closed", Make(ClosedKind, 65536), &ErrReasonCodeInvalid},
      {"kind 107", with(Make(ClosedKind), [](Control& c) { c.Kind = 107; }), &ErrKindUnknown},
      {"kind 100", with(Make(ClosedKind), [](Control& c) { c.Kind = 100; }), &ErrKindUnknown},
  };
  for (const Case& c : cases) {
    auto out = Marshal(c.c);
    if (c.want == nullptr) {
      EXPECT_TRUE(out.ok()) << c.name << ": " << out.error().text();
    } else {
      // The fatal form ends the test here, because the next line reads the error of a failed
      // result.
      ASSERT_FALSE(out.ok()) << c.name;
      EXPECT_TRUE(out.error().SameAs(*c.want)) << c.name << ": " << out.error().text();
    }
  }
}

TEST(PeerStreamTest, DecodeErrors) {
  // 50 is the CBOR head of a 16-byte string, so g and s are complete items.
  const std::string g = "50 " + kG;
  const std::string s = "50 " + kS;
  struct Case {
    const char* name;
    std::string hex;
    const base::Error* want;
  };
  // Rows follow the reading order: array head, kind, version, generation, count, ids, feature or
  // reason, trailing data. Long-form rows spell a small number with more bytes than needed and
  // must fail with that field's code. In the 15-byte rows the head is 4F, and 45 characters of hex
  // text are 15 groups of two digits and a space. 19 03 01 is feature 769, and 1A 00 01 00 00 is
  // reason 65536, one above the limit.
  const Case cases[] = {
      {"open", "86 18 65 01 01 " + g + s + "01", nullptr},
      {"reject reason 65535", "85 18 67 01 01 " + s + "19 FF FF", nullptr},
      {"empty", "", &cbor::ErrTruncatedOrOversized},
      {"not an array", "18 65", &ErrFrameInvalid},
      {"array head long form", "98 06 18 65 01 01 " + g + s + "01", &ErrFrameInvalid},
      {"array head above 64", "98 41", &cbor::ErrArrayTooLarge},
      {"kind missing", "86", &ErrKindUnknown},
      {"kind as bytes", "86 41 65 01 01", &ErrKindUnknown},
      {"kind long form", "86 19 00 65 01 01 " + g + s + "01", &ErrKindUnknown},
      {"kind 107", "85 18 6B 01 01 " + s + "00", &ErrKindUnknown},
      {"kind 100 (a revoke)", "85 18 64 01 01 " + g + "07", &ErrKindUnknown},
      {"version 2", "86 18 65 02 01 " + g + s + "01", &ErrVersionMismatch},
      {"version long form", "86 18 65 18 01 01 " + g + s + "01", &ErrVersionMismatch},
      {"generation missing", "86 18 65 01", &ErrGenerationInvalid},
      {"generation long form", "86 18 65 01 18 01 " + g + s + "01", &ErrGenerationInvalid},
      {"accepted with 6 items", "86 18 66 01 01 " + g + s + "01", &ErrFrameInvalid},
      {"open with 5 items", "85 18 65 01 01 " + g + s, &ErrFrameInvalid},
      {"half-close with 5 items", "85 18 68 01 01 " + s + "00", &ErrFrameInvalid},
      {"open grant id 15", "86 18 65 01 01 4F " + kG.substr(0, 45) + s + "01", &ErrGrantIDInvalid},
      {"open stream id as uint", "86 18 65 01 01 " + g + "01 01", &ErrStreamIDInvalid},
      {"ids both 15 (half-close)", "84 18 68 01 01 4F " + kS.substr(0, 45), &ErrStreamIDInvalid},
      {"open feature long form", "86 18 65 01 01 " + g + s + "18 01", &ErrFeatureInvalid},
      {"open feature unknown", "86 18 65 01 01 " + g + s + "06", &ErrFeatureInvalid},
      {"open feature legacy", "86 18 65 01 01 " + g + s + "19 03 01",
       &ErrFeatureProfileUnavailable},
      {"open feature media", "86 18 65 01 01 " + g + s + "19 01 02", &ErrStreamFeatureLaneInvalid},
      {"open feature cursor", "86 18 65 01 01 " + g + s + "19 06 02", &ErrStreamFeatureLaneInvalid},
      {"reason 65536", "85 18 69 01 01 " + s + "1A 00 01 00 00", &ErrReasonCodeInvalid},
      {"reason long form", "85 18 6A 01 01 " + s + "19 00 05", &ErrReasonCodeInvalid},
      {"reason missing", "85 18 6A 01 01 " + s, &ErrReasonCodeInvalid},
      {"trailing byte", "84 18 68 01 01 " + s + "00", &cbor::ErrTrailingData},
  };
  for (const Case& c : cases) {
    auto got = Unmarshal(Hex(c.hex));
    if (c.want == nullptr) {
      EXPECT_TRUE(got.ok()) << c.name << ": " << got.error().text();
    } else {
      ASSERT_FALSE(got.ok()) << c.name;
      EXPECT_TRUE(got.error().SameAs(*c.want))
          << c.name << ": got " << got.error().text() << ", want " << c.want->text();
    }
  }
  // One byte after a complete record.
  Bytes half = *Marshal(Make(HalfCloseKind));
  // The record is complete before this byte, so only the check for leftover input can refuse it.
  half.push_back(0);
  EXPECT_TRUE(Unmarshal(half).error().SameAs(cbor::ErrTrailingData));
  // 84 is a valid head for four items, and reading on would fail at the kind. Getting the size
  // error instead shows that the input is refused by length before its items are read.
  Bytes big = Filled(4097, 0x84);
  EXPECT_TRUE(Unmarshal(big).error().SameAs(cbor::ErrTruncatedOrOversized));
}

TEST(PeerStreamTest, EveryTruncationFails) {
  Bytes full = *Marshal(Open());
  // Covers the prefixes of 0 to 39 bytes. Only failure is asserted, since the code depends on the
  // field in which the cut falls.
  for (size_t n = 0; n < full.size(); ++n) {
    EXPECT_FALSE(Unmarshal(base::ByteView(full).first(n)).ok()) << n;
  }
}

// Copies the three fields that ValidateOpenWithinGrant compares; the other values are filler that
// the function does not read.
featurecap::Grant GrantFor(const Control& open) {
  featurecap::Grant g;
  g.Generation = open.Generation;
  g.RequestID = Filled(16, 1);
  g.GrantID = open.GrantID;
  g.Feature = open.Feature;
  g.ValidForMS = 60000;
  g.MaxStreams = 1;
  g.MaxBytes = 1000;
  return g;
}

TEST(PeerStreamTest, OpenWithinGrant) {
  const Control open = Open();
  const featurecap::Grant grant = GrantFor(open);
  EXPECT_TRUE(ValidateOpenWithinGrant(open, grant).ok());

  EXPECT_TRUE(ValidateOpenWithinGrant(Make(AcceptedKind), grant).SameAs(ErrKindMismatch));
  Control bad = open;
  // An empty stream id fails the record's own check before any comparison with the grant.
  bad.StreamID.clear();
  EXPECT_TRUE(ValidateOpenWithinGrant(bad, grant).SameAs(ErrStreamIDInvalid));
  featurecap::Grant other = grant;
  // Generation and feature both differ, and the generation must be reported.
  other.Generation = 2;
  other.Feature = featurecap::TCPConnect;
  EXPECT_TRUE(ValidateOpenWithinGrant(open, other).SameAs(ErrGenerationMismatch));
  other = grant;
  // Grant id and feature both differ here; the grant id is compared first.
  other.GrantID[0] ^= 1;
  other.Feature = featurecap::TCPConnect;
  EXPECT_TRUE(ValidateOpenWithinGrant(open, other).SameAs(ErrGrantBindingMismatch));
  other = grant;
  other.Feature = featurecap::TCPConnect;
  EXPECT_TRUE(ValidateOpenWithinGrant(open, other).SameAs(ErrFeatureMismatch));
  // The grant itself is not checked.
  other = grant;
  // Neither an empty request id nor zero streams matters to the comparison, so a caller must check
  // the grant by other means.
  other.RequestID.clear();
  other.MaxStreams = 0;
  EXPECT_TRUE(ValidateOpenWithinGrant(open, other).ok());
}

TEST(PeerStreamTest, AcceptedMatchesOpen) {
  const Control open = Open();
  const Control accepted = Make(AcceptedKind);
  EXPECT_TRUE(ValidateAcceptedMatchesOpen(accepted, open).ok());
  // Each record is put in the other's place in turn, as both kinds are tested.
  EXPECT_TRUE(ValidateAcceptedMatchesOpen(open, open).SameAs(ErrKindMismatch));
  EXPECT_TRUE(ValidateAcceptedMatchesOpen(accepted, accepted).SameAs(ErrKindMismatch));

  Control a = accepted;
  // An empty grant id breaks the acceptance itself, so this is an id error and not a binding
  // mismatch.
  a.GrantID.clear();
  EXPECT_TRUE(ValidateAcceptedMatchesOpen(a, open).SameAs(ErrGrantIDInvalid));
  Control o = open;
  // The open side is validated as well: ScreenView has a profile, but not on a lane that streams
  // accept.
  o.Feature = featurecap::ScreenView;
  EXPECT_TRUE(ValidateAcceptedMatchesOpen(accepted, o).SameAs(ErrStreamFeatureLaneInvalid));
  a = accepted;
  // With generation and stream id both changed, the generation is reported; the next case shows
  // the grant id ahead of the stream id.
  a.Generation = 9;
  a.StreamID[0] ^= 1;
  EXPECT_TRUE(ValidateAcceptedMatchesOpen(a, open).SameAs(ErrGenerationMismatch));
  a = accepted;
  a.GrantID[0] ^= 1;
  a.StreamID[0] ^= 1;
  EXPECT_TRUE(ValidateAcceptedMatchesOpen(a, open).SameAs(ErrGrantBindingMismatch));
  a = accepted;
  // Changes the last of the 16 bytes, which a comparison of just a prefix would miss.
  a.StreamID[15] ^= 1;
  EXPECT_TRUE(ValidateAcceptedMatchesOpen(a, open).SameAs(ErrStreamBindingMismatch));
}

}  // namespace
}  // namespace kestry::protocol::peerstream
