/*
 * Pins the byte layout and the refusal rules of a seven-item CBOR record made of header fields and
 * a ciphertext. One shared header feeds MarshalAAD, Marshal and Unmarshal, so the associated data
 * and the record can be compared with bytes written out by hand. Tables then break one field at a
 * time and name the exact error expected, which also fixes which check wins when several fields
 * are bad. The size tests work at the edge of the 4096-byte frame, where the frame limit and the
 * ciphertext limit give different errors.
 */
#include "internal/protocol/controlrecord/controlrecord.h"

#include <gtest/gtest.h>

#include <string>

#include "internal/protocol/cbor/cbor.h"
#include "internal/protocol/cbor/cbor_testing.h"

namespace kestry::protocol::controlrecord {
namespace {

using base::Bytes;
using cbor::testing::Cat;
using cbor::testing::Filled;
using cbor::testing::Hex;

const std::string kA = "a0 a1 a2 a3 a4 a5 a6 a7 a8 a9 aa ab ac ad ae af";
Bytes A() { return Hex(kA); }

// Generation, direction and counter are all 1 and the length is 20, so each of these integers fits
// in a one-byte CBOR head and the expected vectors stay short.
Header H(uint32_t length = 20) { return Header{1, A(), 1, 1, length}; }

// Leaves a space after each byte, the last one included, so the result can be followed directly by
// more hex text in the decode table.
std::string HexOf(const Bytes& b) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (uint8_t v : b) {
    s += d[v >> 4];
    s += d[v & 15];
    s += ' ';
  }
  return s;
}

// 87 opens an array of seven, 18 60 is the number 96, and 50 announces the 16 attempt ID bytes.
// The last byte, 14, is the integer 20: the associated data carries the ciphertext's length, not
// the ciphertext.
TEST(ControlRecordTest, AssociatedDataVector) {
  auto aad = MarshalAAD(H());
  ASSERT_TRUE(aad.ok()) << aad.error().text();
  EXPECT_EQ(*aad, Cat({Hex("87 18 60 01 01 50"), A(), Hex("01 01 14")}));
}

TEST(ControlRecordTest, RecordIsTheAADWithTheCiphertext) {
  // The third field, AAD, stays empty: Marshal works without it, and Unmarshal fills it in, as the
  // last check of this test shows.
  Frame f{H(), Filled(20, 0x5a), {}};
  auto rec = Marshal(f);
  ASSERT_TRUE(rec.ok());
  // Differs from the associated data only from the last item on: 54 is the head of a 20-byte
  // string (40 plus 14 in hex) where the other form has the integer 14.
  EXPECT_EQ(*rec, Cat({Hex("87 18 60 01 01 50"), A(), Hex("01 01 54"), Filled(20, 0x5a)}));
  auto back = Unmarshal(*rec);
  ASSERT_TRUE(back.ok()) << back.error().text();
  EXPECT_EQ(back->Header, f.Header);
  EXPECT_EQ(back->Ciphertext, f.Ciphertext);
  EXPECT_EQ(back->AAD, *MarshalAAD(f.Header));
}

// Both 32-bit fields hold their maximum and so take five bytes each. The parts before the
// ciphertext are 1 + 2 + 1 + 5 + 17 + 1 + 5 + 3 = 35 bytes, and 35 + 4061 = 4096.
TEST(ControlRecordTest, LongestRecordIsExactly4096Bytes) {
  Frame f{Header{4294967295u, A(), 2, 4294967295u, 4061}, Filled(4061), {}};
  auto rec = Marshal(f);
  ASSERT_TRUE(rec.ok()) << rec.error().text();
  EXPECT_EQ(rec->size(), 4096u);
  auto back = Unmarshal(*rec);
  ASSERT_TRUE(back.ok()) << back.error().text();
  EXPECT_EQ(back->Header.CiphertextLength, 4061u);
}

TEST(ControlRecordTest, HeaderChecks) {
  // A null want means that the header must be accepted.
  struct Case {
    const char* name;
    Header h;
    const base::Error* want;
  };
  // Generation 0 is valid while counter 0 is not. The row with several bad fields fixes the order
  // of checks: the attempt ID error must come before those for direction, counter and length.
  const Case cases[] = {
      {"valid", H(), nullptr},
      {"generation 0", Header{0, A(), 2, 1, 16}, nullptr},
      {"attempt 15", Header{1, Filled(15), 1, 1, 16}, &ErrAttemptIDInvalid},
      {"attempt before direction", Header{1, {}, 0, 0, 0}, &ErrAttemptIDInvalid},
      {"direction 0", Header{1, A(), 0, 1, 16}, &ErrDirectionInvalid},
      {"direction 3", Header{1, A(), 3, 1, 16}, &ErrDirectionInvalid},
      {"counter 0", Header{1, A(), 1, 0, 16}, &ErrCounterInvalid},
      {"length 15", Header{1, A(), 1, 1, 15}, &ErrCiphertextLengthInvalid},
      {"length 4062", Header{1, A(), 1, 1, 4062}, &ErrCiphertextLengthInvalid},
      {"length 4061", Header{1, A(), 1, 1, 4061}, nullptr},
  };
  for (const Case& c : cases) {
    auto aad = MarshalAAD(c.h);
    if (c.want == nullptr) {
      EXPECT_TRUE(aad.ok()) << c.name;
    } else {
      ASSERT_FALSE(aad.ok()) << c.name;
      EXPECT_TRUE(aad.error().SameAs(*c.want)) << c.name << ": " << aad.error().text();
    }
  }
  // Both lengths are within range on their own, so the error can come only from the header's 20
  // disagreeing with the 21 bytes present.
  Frame mismatch{H(20), Filled(21), {}};
  EXPECT_TRUE(Marshal(mismatch).error().SameAs(ErrCiphertextLengthInvalid));
}

TEST(ControlRecordTest, DecodeErrors) {
  // Holds the 16-byte string head together with the ID, so a row that needs a bad attempt ID
  // spells out that item itself.
  const std::string a = "50 " + kA + " ";
  const std::string ct = "54 " + HexOf(Filled(20));
  struct Case {
    const char* name;
    std::string hex;
    const base::Error* want;
  };
  // Long-form rows encode a legal value in more bytes than needed, such as 18 01 for 1, and must
  // fail with the error of the field concerned. A ciphertext cut short likewise gives the
  // ciphertext length error, not the general truncation error. The row ending in 14 is the
  // associated data form, which must not be readable as a record.
  const Case cases[] = {
      {"valid", "87 18 60 01 01 " + a + "01 01 " + ct, nullptr},
      {"empty", "", &cbor::ErrTruncatedOrOversized},
      {"six items", "86 18 60 01 01 " + a + "01 " + ct, &ErrRecordInvalid},
      {"array head above 64", "98 41", &cbor::ErrArrayTooLarge},
      {"array head long form", "98 07 18 60 01 01 " + a + "01 01 " + ct, &ErrRecordInvalid},
      {"tag 97", "87 18 61 01 01 " + a + "01 01 " + ct, &ErrRecordInvalid},
      {"tag long form", "87 19 00 60 01 01 " + a + "01 01 " + ct, &ErrRecordInvalid},
      {"version 2", "87 18 60 02 01 " + a + "01 01 " + ct, &ErrRecordVersionMismatch},
      {"version 18 01", "87 18 60 18 01 01 " + a + "01 01 " + ct, &ErrRecordVersionMismatch},
      {"generation long form", "87 18 60 01 18 01 " + a + "01 01 " + ct, &ErrGenerationInvalid},
      {"generation as bytes", "87 18 60 01 41 01 " + a + "01 01 " + ct, &ErrGenerationInvalid},
      {"attempt 15", "87 18 60 01 01 4F " + kA.substr(0, 45) + " 01 01 " + ct,
       &ErrAttemptIDInvalid},
      {"attempt as uint", "87 18 60 01 01 01 01 01 " + ct, &ErrAttemptIDInvalid},
      {"direction 3", "87 18 60 01 01 " + a + "03 01 " + ct, &ErrDirectionInvalid},
      {"direction 0", "87 18 60 01 01 " + a + "00 01 " + ct, &ErrDirectionInvalid},
      {"direction long form", "87 18 60 01 01 " + a + "18 01 01 " + ct, &ErrDirectionInvalid},
      {"counter 0", "87 18 60 01 01 " + a + "01 00 " + ct, &ErrCounterInvalid},
      {"counter 64-bit", "87 18 60 01 01 " + a + "01 1B 00 00 00 00 00 00 00 01 " + ct,
       &ErrCounterInvalid},
      {"ciphertext 15", "87 18 60 01 01 " + a + "01 01 4F " + HexOf(Filled(15)),
       &ErrCiphertextLengthInvalid},
      {"ciphertext as uint", "87 18 60 01 01 " + a + "01 01 14", &ErrCiphertextLengthInvalid},
      {"ciphertext long head", "87 18 60 01 01 " + a + "01 01 58 14 " + HexOf(Filled(20)),
       &ErrCiphertextLengthInvalid},
      {"ciphertext truncated", "87 18 60 01 01 " + a + "01 01 54 " + HexOf(Filled(19)),
       &ErrCiphertextLengthInvalid},
      {"trailing byte", "87 18 60 01 01 " + a + "01 01 " + ct + "00", &cbor::ErrTrailingData},
  };
  for (const Case& c : cases) {
    auto got = Unmarshal(Hex(c.hex));
    if (c.want == nullptr) {
      EXPECT_TRUE(got.ok()) << c.name << ": " << got.error().text();
    } else {
      // Stops the test here on an unexpected success, since the next check reads the error.
      ASSERT_FALSE(got.ok()) << c.name;
      EXPECT_TRUE(got.error().SameAs(*c.want))
          << c.name << ": got " << got.error().text() << ", want " << c.want->text();
    }
  }
  // A 4062-byte ciphertext behind the longest heads is a 4097-byte record.
  Bytes big = Cat(
      {Hex("87 18 60 01 1A FF FF FF FF 50"), A(), Hex("01 1A FF FF FF FF 59 0F DE"), Filled(4062)});
  // The heads and ID take 35 bytes, as in the longest valid record, so one more ciphertext byte
  // gives 35 + 4062 = 4097. The frame limit must answer before the ciphertext's own limit does.
  EXPECT_EQ(big.size(), 4097u);
  EXPECT_TRUE(Unmarshal(big).error().SameAs(cbor::ErrTruncatedOrOversized));
  // Within the frame but above the ciphertext bound.
  Bytes wide = Cat({Hex("87 18 60 01 01 50"), A(), Hex("01 01 59 0F DE"), Filled(4062)});
  // With one-byte generation and counter the record is 27 + 4062 = 4089 bytes, which passes the
  // frame limit and leaves the refusal to the ciphertext rule.
  EXPECT_TRUE(Unmarshal(wide).error().SameAs(ErrCiphertextLengthInvalid));
}

// The full record is 45 bytes, so the prefixes run from 0 to 44 bytes and include the empty input.
// Just the failure is checked, since the error depends on which item the cut falls in.
TEST(ControlRecordTest, EveryTruncationFails) {
  Bytes full = *Marshal(Frame{H(), Filled(20), {}});
  for (size_t n = 0; n < full.size(); ++n) {
    EXPECT_FALSE(Unmarshal(base::ByteView(full).first(n)).ok()) << n;
  }
}

}  // namespace
}  // namespace kestry::protocol::controlrecord
