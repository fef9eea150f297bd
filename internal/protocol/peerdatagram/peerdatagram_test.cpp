/*
 * Pins the lane-control records byte for byte and checks which error each malformed record yields.
 * Make builds a valid Control for a kind, and the tests alter it or write the bytes out as hex.
 * Marshal and Unmarshal are tested separately, then against each other, and at the end each
 * shortened form of a valid open record must fail. Errors are compared by identity with SameAs, so
 * codes from the CBOR reader and the feature table are told apart from this protocol's own.
 */
#include "internal/protocol/peerdatagram/peerdatagram.h"

#include <gtest/gtest.h>

#include <string>

#include "internal/protocol/cbor/cbor.h"
#include "internal/protocol/cbor/cbor_testing.h"

namespace kestry::protocol::peerdatagram {
namespace {

using base::Bytes;
using cbor::testing::Cat;
using cbor::testing::Filled;
using cbor::testing::Hex;

// Hex text with a space between bytes, three characters per byte, so substr(0, 45) in DecodeErrors
// cuts out exactly 15 bytes.
const std::string kG = "00 11 22 33 44 55 66 77 88 99 aa bb cc dd ee ff";
const std::string kL = "a0 a1 a2 a3 a4 a5 a6 a7 a8 a9 aa ab ac ad ae af";
Bytes G() { return Hex(kG); }
Bytes L() { return Hex(kL); }

// Sets only the fields that the kind carries. A round trip returns the others empty or zero, so
// filling them here would break the equality check in EveryKindRoundTrips. The reason is ignored
// for open and accepted.
Control Make(uint32_t kind, uint32_t reason = 0) {
  Control c{kind, 1, {}, L(), 0, 0};
  if (kind == OpenKind || kind == AcceptedKind) c.GrantID = G();
  if (kind == OpenKind) c.Feature = featurecap::CollabSharedCursor;
  if (kind == RejectedKind || kind == ClosedKind) c.ReasonCode = reason;
  return c;
}

// Reading the open record: 86 is an array of six, 18 70 the kind 112, 01 01 the version and
// generation, 50 the head of a 16-byte string, and 19 06 02 the feature number 1538.
TEST(PeerDatagramTest, Vectors) {
  auto open = Marshal(Make(OpenKind));
  ASSERT_TRUE(open.ok()) << open.error().text();
  EXPECT_EQ(*open, Cat({Hex("86 18 70 01 01 50"), G(), Hex("50"), L(), Hex("19 06 02")}));
  EXPECT_EQ(*Marshal(Make(AcceptedKind)), Cat({Hex("85 18 71 01 01 50"), G(), Hex("50"), L()}));
  EXPECT_EQ(*Marshal(Make(RejectedKind, 65535)),
            Cat({Hex("85 18 72 01 01 50"), L(), Hex("19 FF FF")}));
  // 24 is the smallest number that CBOR cannot fit in the head byte, hence 18 18.
  EXPECT_EQ(*Marshal(Make(ClosedKind, 24)), Cat({Hex("85 18 73 01 01 50"), L(), Hex("18 18")}));
}

TEST(PeerDatagramTest, EveryKindRoundTrips) {
  // Relies on the four kinds being consecutive, 112 to 115.
  for (uint32_t kind = OpenKind; kind <= ClosedKind; ++kind) {
    Control c = Make(kind, 9);
    // The largest 32-bit value, which shows that the generation is not cut short on the way
    // through.
    c.Generation = 4294967295u;
    auto out = Marshal(c);
    ASSERT_TRUE(out.ok()) << kind;
    auto back = Unmarshal(*out);
    ASSERT_TRUE(back.ok()) << kind << ": " << back.error().text();
    EXPECT_EQ(*back, c);
  }
  // Rejected and closed records read back without grant id and feature.
  Control closed = Make(ClosedKind);
  // Marshal accepts these extra fields on a closed record and skips them, so the copy read back
  // differs from the one written.
  closed.GrantID = G();
  closed.Feature = featurecap::CollabSharedCursor;
  auto back = Unmarshal(*Marshal(closed));
  ASSERT_TRUE(back.ok());
  EXPECT_TRUE(back->GrantID.empty());
  EXPECT_EQ(back->Feature, 0u);
}

TEST(PeerDatagramTest, WriterChecks) {
  // A null want means that the record must be accepted.
  struct Case {
    const char* name;
    Control c;
    const base::Error* want;
  };
  // Takes the record by value, so each row alters its own copy and can still be written as one
  // expression.
  auto with = [](Control c, auto change) {
    change(c);
    return c;
  };
  const Case cases[] = {
      {"open cursor", Make(OpenKind), nullptr},
      {"open pointer motion",
       with(Make(OpenKind), [](Control& c) { c.Feature = featurecap::RemotePointerMotion; }),
       nullptr},
      {"open message", with(Make(OpenKind), [](Control& c) { c.Feature = featurecap::Message; }),
       &ErrFeatureLaneInvalid},
      {"open legacy", with(Make(OpenKind), [](Control& c) { c.Feature = 769; }),
       &featurecap::ErrProfileUnavailable},
      {"open unknown", with(Make(OpenKind), [](Control& c) { c.Feature = 6; }),
       &featurecap::ErrUnknown},
      {"grant id before lane id",
       with(Make(OpenKind),
            [](Control& c) {
              // Both IDs are cut to 15 bytes, so the expected error shows which one is checked
              // first.
              c.GrantID.pop_back();
              c.LaneID.pop_back();
            }),
       &ErrGrantIDInvalid},
      {"accepted lane id 15", with(Make(AcceptedKind), [](Control& c) { c.LaneID.pop_back(); }),
       &ErrLaneIDInvalid},
      {"accepted grant id empty", with(Make(AcceptedKind), [](Control& c) { c.GrantID.clear(); }),
       &ErrGrantIDInvalid},
      {"rejected lane id empty", with(Make(RejectedKind), [](Control& c) { c.LaneID.clear(); }),
       &ErrLaneIDInvalid},
      {"reason 65535", Make(ClosedKind, 65535), nullptr},
      {"reason 65536", Make(ClosedKind, 65536), &ErrReasonInvalid},
      {"rejected reason 65536", Make(RejectedKind, 65536), &ErrReasonInvalid},
      {"kind 116", with(Make(ClosedKind), [](Control& c) { c.Kind = 116; }), &ErrKindUnknown},
      {"kind 101", with(Make(OpenKind), [](Control& c) { c.Kind = 101; }), &ErrKindUnknown},
  };
  for (const Case& c : cases) {
    auto out = Marshal(c.c);
    if (c.want == nullptr) {
      EXPECT_TRUE(out.ok()) << c.name << ": " << out.error().text();
    } else {
      // ASSERT, not EXPECT: it leaves the test before error() is read from a result that holds a
      // value.
      ASSERT_FALSE(out.ok()) << c.name;
      EXPECT_TRUE(out.error().SameAs(*c.want)) << c.name << ": " << out.error().text();
    }
  }
}

// Rows roughly follow the order in which the reader consumes a record, from the array head to a
// trailing byte. The long-form rows spell a small number with more bytes than it needs, such as 18
// 05 for 5, and expect the error of the field itself, not the general non-canonical one. Reason
// 65536 is well-formed CBOR and fits 32 bits, so it is the range check in validate that refuses
// it.
TEST(PeerDatagramTest, DecodeErrors) {
  // 50 is the CBOR head of a 16-byte string; the row with a short grant ID uses 4F, the head for
  // 15 bytes.
  const std::string g = "50 " + kG + " ";
  const std::string l = "50 " + kL + " ";
  struct Case {
    const char* name;
    std::string hex;
    const base::Error* want;
  };
  const Case cases[] = {
      {"open", "86 18 70 01 01 " + g + l + "19 06 02", nullptr},
      {"empty", "", &cbor::ErrTruncatedOrOversized},
      {"not an array", "01", &ErrControlInvalid},
      {"array head long form", "98 05 18 73 01 01 " + l + "00", &ErrControlInvalid},
      {"array head above 64", "98 41", &cbor::ErrArrayTooLarge},
      {"kind missing", "85", &ErrControlInvalid},
      {"kind as bytes", "85 41 73", &ErrControlInvalid},
      {"kind long form", "85 19 00 73 01 01 " + l + "00", &ErrControlInvalid},
      {"version 2", "85 18 73 02 01 " + l + "00", &ErrVersionMismatch},
      {"generation missing", "85 18 73 01", &ErrGenerationInvalid},
      {"generation long form", "85 18 73 01 18 00 " + l + "00", &ErrGenerationInvalid},
      {"kind 116", "85 18 74 01 01 " + l + "00", &ErrKindUnknown},
      {"kind 111", "85 18 6F 01 01 " + l + "00", &ErrKindUnknown},
      {"open with 5 items", "85 18 70 01 01 " + g + l, &ErrControlInvalid},
      {"accepted with 6 items", "86 18 71 01 01 " + g + l + "00", &ErrControlInvalid},
      {"closed with 4 items", "84 18 73 01 01 " + l, &ErrControlInvalid},
      {"open grant id 15", "86 18 70 01 01 4F " + kG.substr(0, 45) + " " + l + "19 06 02",
       &ErrGrantIDInvalid},
      {"open lane id as uint", "86 18 70 01 01 " + g + "00 19 06 02", &ErrLaneIDInvalid},
      {"open feature as bytes", "86 18 70 01 01 " + g + l + "42 06 02", &ErrFeatureInvalid},
      {"open feature long form", "86 18 70 01 01 " + g + l + "1A 00 00 06 02", &ErrFeatureInvalid},
      {"open feature message", "86 18 70 01 01 " + g + l + "01", &ErrFeatureLaneInvalid},
      {"open feature legacy", "86 18 70 01 01 " + g + l + "19 03 01",
       &featurecap::ErrProfileUnavailable},
      {"open feature unknown", "86 18 70 01 01 " + g + l + "06", &featurecap::ErrUnknown},
      {"reason 65536", "85 18 73 01 01 " + l + "1A 00 01 00 00", &ErrReasonInvalid},
      {"reason long form", "85 18 72 01 01 " + l + "18 05", &ErrReasonInvalid},
      {"trailing byte", "85 18 73 01 01 " + l + "00 00", &cbor::ErrTrailingData},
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
  // The first 0x85 is a valid array head and the second is no number, so parsing would give
  // ErrControlInvalid. The size error shows that the length is checked before the content.
  Bytes big = Filled(4097, 0x85);
  EXPECT_TRUE(Unmarshal(big).error().SameAs(cbor::ErrTruncatedOrOversized));
}

TEST(PeerDatagramTest, EveryTruncationFails) {
  Bytes full = *Marshal(Make(OpenKind));
  // The open record is 42 bytes long, so n runs from 0 to 41. The full length is left out because
  // it would decode.
  for (size_t n = 0; n < full.size(); ++n) {
    EXPECT_FALSE(Unmarshal(base::ByteView(full).first(n)).ok()) << n;
  }
}

}  // namespace
}  // namespace kestry::protocol::peerdatagram
