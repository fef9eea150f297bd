/*
 * Checks the encoder against literal bytes and the decoder against tables of accepted and refused
 * heads, mostly at the edges where a head length or a limit changes. Encoder tests write items,
 * then look at Output, err or size, since a refused item shows up as a stored error and not as a
 * return value. Decoder tests build a named input buffer, open a decoder over it and compare a
 * failed read with the code they passed in. The last two tests join the halves: one encodes a
 * record and reads it back, the other runs the bulk integer reader beside the single one.
 */
#include "internal/protocol/cbor/cbor.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/protocol/cbor/cbor_testing.h"

namespace kestry::protocol::cbor {
namespace {

using base::Bytes;
using testing::Filled;
using testing::Hex;

// The code a caller would pass to a typed read. It differs from the decoder's own codes, so a
// match proves that the read handed back the caller's error unchanged.
inline const base::Error ErrCode = base::Error::New("TEST_RECORD_FIELD_INVALID");

TEST(EncoderTest, UintShortestForms) {
  struct Case {
    uint32_t value;
    const char* hex;
  };
  // The values sit on both sides of each head-length change: 23 still fits in the initial byte, 24
  // needs one more, 256 two more and 65536 four more. 1538 is 0x0602, hence 19 06 02.
  const Case cases[] = {
      {0, "00"},
      {23, "17"},
      {24, "18 18"},
      {255, "18 FF"},
      {256, "19 01 00"},
      {65535, "19 FF FF"},
      {65536, "1A 00 01 00 00"},
      {4294967295u, "1A FF FF FF FF"},
      // Record tags.
      {96, "18 60"},
      {128, "18 80"},
      {1538, "19 06 02"},
  };
  for (const Case& c : cases) {
    Encoder enc;
    enc.Uint(c.value);
    auto out = enc.Output();
    ASSERT_TRUE(out.ok()) << c.value;
    EXPECT_EQ(*out, Hex(c.hex)) << c.value;
    // An integer is nothing but its head, so the output size must agree with HeadLength. This
    // keeps the length function in step with the bytes really written.
    EXPECT_EQ(out->size(), HeadLength(c.value)) << c.value;
  }
}

TEST(EncoderTest, ArrayHeads) {
  Encoder enc;
  // 64 is the largest count allowed. It is above 23, so the head takes two bytes: 98, then 0x40.
  enc.Array(64);
  auto out = enc.Output();
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(*out, Hex("98 40"));

  Encoder small;
  small.Array(0);
  EXPECT_EQ(*small.Output(), Hex("80"));
}

TEST(EncoderTest, ArrayTooLargeSticksAcrossLaterCalls) {
  Encoder enc;
  enc.Array(65);
  EXPECT_TRUE(base::Is(enc.err(), ErrArrayTooLarge));
  // The refused head leaves no partial bytes behind. The same check after the next two calls shows
  // that the stored error also blocks Uint(1), which would be valid alone.
  EXPECT_EQ(enc.size(), 0u);
  enc.Bytes(Filled(5000));  // would fail on its own too; the first error stays
  enc.Uint(1);
  EXPECT_EQ(enc.size(), 0u);
  auto out = enc.Output();
  ASSERT_FALSE(out.ok());
  EXPECT_TRUE(base::Is(out.error(), ErrArrayTooLarge));
  EXPECT_EQ(out.error().text(), "CBOR_ARRAY_TOO_LARGE");
}

TEST(EncoderTest, ByteStrings) {
  {
    Encoder enc;
    enc.Bytes({});
    EXPECT_EQ(*enc.Output(), Hex("40"));
  }
  {
    Encoder enc;
    enc.Bytes(Filled(24));
    EXPECT_EQ(*enc.Output(), testing::Cat({Hex("58 18"), Filled(24)}));
  }
  {
    // 4096 is the default byte-string limit; the 4099 bytes written exceed
    // the default frame, so a wider frame shows what was appended.
    Encoder enc = NewEncoderWithLimits(8192, 0);
    enc.Bytes(Filled(4096));
    auto out = enc.Output();
    ASSERT_TRUE(out.ok()) << out.error().text();
    EXPECT_EQ(*out, testing::Cat({Hex("59 10 00"), Filled(4096)}));
  }
  {
    // The wide frame matters here too: 4097 bytes would also break the default frame limit, and
    // the test must show that the byte-string limit is what refuses them. The 0 keeps that limit
    // at its default of 4096.
    Encoder enc = NewEncoderWithLimits(8192, 0);
    enc.Bytes(Filled(4097));
    EXPECT_EQ(enc.size(), 0u);
    auto out = enc.Output();
    ASSERT_FALSE(out.ok());
    EXPECT_EQ(out.error().text(), "CBOR_BYTE_STRING_TOO_LARGE");
    EXPECT_TRUE(base::Is(out.error(), ErrByteStringTooLarge));
  }
}

TEST(EncoderTest, OutputLimits) {
  {
    Encoder enc;
    auto out = enc.Output();
    ASSERT_FALSE(out.ok());
    EXPECT_EQ(out.error().text(), "CBOR_EMPTY");
  }
  {
    Encoder enc;  // 3-byte head + 4093 bytes = 4096
    enc.Bytes(Filled(4093));
    auto out = enc.Output();
    ASSERT_TRUE(out.ok());
    EXPECT_EQ(out->size(), 4096u);
  }
  {
    Encoder enc;  // 4097 bytes written
    enc.Bytes(Filled(4093));
    // The string already fills the frame with 3 + 4093 bytes, so this one-byte integer makes 4097.
    // The write itself succeeds and size() counts it; the frame limit is applied when Output is
    // called.
    enc.Uint(0);
    EXPECT_EQ(enc.size(), 4097u);
    auto out = enc.Output();
    ASSERT_FALSE(out.ok());
    EXPECT_EQ(out.error().text(), "CBOR_FRAME_TOO_LARGE");
  }
}

TEST(EncoderTest, CustomLimitsAndNonPositiveMeanDefault) {
  Encoder small = NewEncoderWithLimits(8, 4);
  // One byte over the string limit of 4. With its head it would take 6 bytes and fit the frame of
  // 8, so the error can come from the string limit alone.
  small.Bytes(Filled(5));
  EXPECT_TRUE(base::Is(small.err(), ErrByteStringTooLarge));

  Encoder frame = NewEncoderWithLimits(8, 4);
  frame.Bytes(Filled(4));
  frame.Bytes(Filled(4));  // 10 bytes written, frame limit 8
  EXPECT_TRUE(base::Is(frame.Output().error(), ErrFrameTooLarge));

  // Zero and negative limits both select the defaults here, while NewDecoderWithLimits refuses
  // them.
  for (int64_t limit : {int64_t(0), int64_t(-1)}) {
    Encoder enc = NewEncoderWithLimits(limit, limit);
    EXPECT_EQ(enc.frame_limit(), MaxFrameBytes);
    EXPECT_EQ(enc.byte_string_limit(), MaxByteStringBytes);
  }

  // Limits can also be raised above the defaults: 6144 bytes and a 3-byte head make 6147, within
  // the frame of 8192.
  Encoder large = NewEncoderWithLimits(8192, 6144);
  large.Bytes(Filled(6144));
  auto out = large.Output();
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(out->size(), 6147u);
}

TEST(EncoderTest, OutputIsAFreshCopy) {
  Encoder enc;
  enc.Uint(7);
  auto first = enc.Output();
  ASSERT_TRUE(first.ok());
  (*first)[0] = 0xff;
  // Output can be called again, and the change made to the first result must not reach the
  // encoder's own buffer.
  EXPECT_EQ(*enc.Output(), Hex("07"));
}

TEST(DecoderTest, FrameLimits) {
  EXPECT_TRUE(base::Is(NewDecoder({}).error(), ErrTruncatedOrOversized));
  Bytes big = Filled(4097);
  EXPECT_TRUE(base::Is(NewDecoder(big).error(), ErrTruncatedOrOversized));
  // Opening a decoder checks the size and decodes nothing. These 0xAB bytes would start a map,
  // which the subset refuses, yet the decoder opens because 4096 is exactly the limit.
  Bytes exact = Filled(4096);
  EXPECT_TRUE(NewDecoder(exact).ok());

  Bytes one = Hex("01");
  auto custom = NewDecoderWithLimits(one, 1, 1);
  EXPECT_TRUE(custom.ok());
  Bytes two = Hex("01 01");
  EXPECT_TRUE(base::Is(NewDecoderWithLimits(two, 1, 1).error(), ErrTruncatedOrOversized));
}

TEST(DecoderTest, NonPositiveLimitsRefused) {
  // A valid one-byte item, so a refusal can be due to the limits alone. Each case has at least one
  // limit of 0 or less.
  Bytes one = Hex("01");
  struct Case {
    int64_t frame, bytes;
  };
  for (Case c : {Case{0, 4096}, Case{-1, 4096}, Case{4096, 0}, Case{4096, -5}, Case{0, 0}}) {
    auto dec = NewDecoderWithLimits(one, c.frame, c.bytes);
    ASSERT_FALSE(dec.ok()) << c.frame << " " << c.bytes;
    EXPECT_EQ(dec.error().text(), "CBOR_TRUNCATED_OR_OVERSIZED");
  }
}

// Every failing read reports exactly the caller's code.
TEST(DecoderTest, Uint32Table) {
  struct Case {
    const char* name;
    const char* hex;
    bool ok;
    uint32_t value;
  };
  // Refused rows fail in different ways. In 18 17 the argument 23 is below 24, the least value
  // allowed for a one-byte argument. 1B to 1F are refused from the initial byte. 20 is a
  // well-formed head, but its major type is 1, not unsigned.
  const Case cases[] = {
      {"zero", "00", true, 0},
      {"23 inline", "17", true, 23},
      {"24", "18 18", true, 24},
      {"255", "18 FF", true, 255},
      {"256", "19 01 00", true, 256},
      {"65536", "1A 00 01 00 00", true, 65536},
      {"max", "1A FF FF FF FF", true, 4294967295u},
      {"23 in two bytes", "18 17", false, 0},
      {"255 in three bytes", "19 00 FF", false, 0},
      {"65535 in five bytes", "1A 00 00 FF FF", false, 0},
      {"1000 in five bytes", "1A 00 00 03 E8", false, 0},
      {"lone 18", "18", false, 0},
      {"short 19", "19 01", false, 0},
      {"short 1A", "1A 00 01 00", false, 0},
      {"64-bit argument", "1B 00 00 00 00 00 00 00 01", false, 0},
      {"reserved 1C", "1C", false, 0},
      {"reserved 1D", "1D", false, 0},
      {"reserved 1E", "1E", false, 0},
      {"indefinite 1F", "1F", false, 0},
      {"negative integer", "20", false, 0},
      {"empty text string", "60", false, 0},
      {"byte string", "41 00", false, 0},
      {"array", "80", false, 0},
      {"map", "A0", false, 0},
      {"tag", "C0 00", false, 0},
      {"simple value", "F5", false, 0},
      {"float", "FA 00 00 00 00", false, 0},
  };
  for (const Case& c : cases) {
    // The decoder borrows its input, so the bytes need a named variable that outlives it. Passing
    // Hex(...) straight to NewDecoder would leave the decoder with a dangling view.
    Bytes in = Hex(c.hex);
    auto dec = NewDecoder(in);
    ASSERT_TRUE(dec.ok()) << c.name;
    auto v = dec->Uint32(ErrCode);
    if (c.ok) {
      ASSERT_TRUE(v.ok()) << c.name;
      EXPECT_EQ(*v, c.value) << c.name;
      EXPECT_TRUE(dec->Done().ok()) << c.name;
    } else {
      ASSERT_FALSE(v.ok()) << c.name;
      EXPECT_TRUE(v.error().SameAs(ErrCode)) << c.name << ": " << v.error().text();
    }
  }
}

TEST(DecoderTest, ExactUint) {
  Bytes in = Hex("18 61");
  auto dec = NewDecoder(in);
  EXPECT_TRUE(dec->ExactUint(97, ErrCode).ok());
  // The first read consumed the integer, so the mismatch needs a new decoder over the same bytes.
  auto again = NewDecoder(in);
  EXPECT_TRUE(again->ExactUint(98, ErrCode).SameAs(ErrCode));
  // The version written 18 01 is the caller's code, whatever the value.
  Bytes version = Hex("18 01");
  auto v = NewDecoder(version);
  EXPECT_TRUE(v->ExactUint(1, ErrCode).SameAs(ErrCode));
}

TEST(DecoderTest, ArrayHeads) {
  struct Case {
    const char* name;
    const char* hex;
    bool ok;
    uint32_t count;
    bool too_large;
  };
  // A count can fail in two ways. 98 41 is a proper head announcing 65 items, which gets the
  // decoder's own code. 98 0A spends an extra byte on 10, so the head itself is malformed and the
  // caller's code is returned.
  const Case cases[] = {
      {"empty", "80", true, 0, false},
      {"23", "97", true, 23, false},
      {"24", "98 18", true, 24, false},
      {"64", "98 40", true, 64, false},
      {"65", "98 41", false, 0, true},
      {"65535", "99 FF FF", false, 0, true},
      {"10 in two bytes", "98 0A", false, 0, false},
      {"indefinite", "9F", false, 0, false},
      {"lone 98", "98", false, 0, false},
      {"unsigned instead", "04", false, 0, false},
      {"map instead", "A1", false, 0, false},
  };
  for (const Case& c : cases) {
    Bytes in = Hex(c.hex);
    auto dec = NewDecoder(in);
    auto n = dec->ArrayLength(ErrCode);
    if (c.ok) {
      ASSERT_TRUE(n.ok()) << c.name;
      EXPECT_EQ(*n, c.count) << c.name;
    } else if (c.too_large) {
      ASSERT_FALSE(n.ok()) << c.name;
      EXPECT_TRUE(n.error().SameAs(ErrArrayTooLarge)) << c.name;
    } else {
      ASSERT_FALSE(n.ok()) << c.name;
      EXPECT_TRUE(n.error().SameAs(ErrCode)) << c.name;
    }
  }
  // Just a head announcing four items, with none following. Array reads the head and does not look
  // for the items, so the expected count of 4 succeeds.
  Bytes four = Hex("84");
  EXPECT_TRUE(NewDecoder(four)->Array(4, ErrCode).ok());
  EXPECT_TRUE(NewDecoder(four)->Array(5, ErrCode).SameAs(ErrCode));
  Bytes big = Hex("98 41");
  // The limit is checked before the expected count, so asking for 65 does not make 65 acceptable.
  EXPECT_TRUE(NewDecoder(big)->Array(65, ErrCode).SameAs(ErrArrayTooLarge));
}

TEST(DecoderTest, ByteStrings) {
  struct Case {
    const char* name;
    Bytes in;
    size_t min, max;
    bool ok;
    size_t length;
  };
  // Heads 50, 4F and 51 announce 16, 15 and 17 bytes. In the row with 4093 bytes present, the
  // input is exactly 4096 bytes and the announced length is within both limits, so the missing
  // bytes are the one reason to refuse it.
  const std::vector<Case> cases = {
      {"16 exact", testing::Cat({Hex("50"), Filled(16)}), 16, 16, true, 16},
      {"16 announced, 15 present", testing::Cat({Hex("50"), Filled(15)}), 16, 16, false, 0},
      {"15-byte string for 16", testing::Cat({Hex("4F"), Filled(15)}), 16, 16, false, 0},
      {"17-byte string for 16", testing::Cat({Hex("51"), Filled(17)}), 16, 16, false, 0},
      {"empty within 0..512", Hex("40"), 0, 512, true, 0},
      {"24 bytes", testing::Cat({Hex("58 18"), Filled(24)}), 0, 512, true, 24},
      {"23 bytes, long head", testing::Cat({Hex("58 17"), Filled(23)}), 0, 512, false, 0},
      {"513 over 512", testing::Cat({Hex("59 02 01"), Filled(513)}), 0, 512, false, 0},
      {"4096 announced, 4093 present", testing::Cat({Hex("59 10 00"), Filled(4093)}), 0, 8192,
       false, 0},
      {"indefinite", Hex("5F 41 00 FF"), 0, 512, false, 0},
      {"text string", Hex("61 41"), 0, 512, false, 0},
      {"unsigned", Hex("01"), 0, 512, false, 0},
      {"lone 58", Hex("58"), 0, 512, false, 0},
  };
  for (const Case& c : cases) {
    auto dec = NewDecoder(c.in);
    ASSERT_TRUE(dec.ok()) << c.name;
    auto b = dec->BytesBounded(c.min, c.max, ErrCode);
    if (c.ok) {
      ASSERT_TRUE(b.ok()) << c.name;
      EXPECT_EQ(b->size(), c.length) << c.name;
      EXPECT_TRUE(dec->Done().ok()) << c.name;
    } else {
      ASSERT_FALSE(b.ok()) << c.name;
      EXPECT_TRUE(b.error().SameAs(ErrCode)) << c.name;
    }
  }
  Bytes exact = testing::Cat({Hex("50"), Filled(16)});
  EXPECT_TRUE(NewDecoder(exact)->BytesExact(16, ErrCode).ok());
  Bytes short15 = testing::Cat({Hex("50"), Filled(15)});
  EXPECT_TRUE(NewDecoder(short15)->BytesExact(16, ErrCode).error().SameAs(ErrCode));
}

TEST(DecoderTest, ByteStringLimitOfDecoder) {
  Bytes in = testing::Cat({Hex("45"), Filled(5)});
  // The decoder's limit holds even when the caller's range is wider: 5 bytes fit 0 to 100 but not
  // 4. The failure carries the caller's code, not the byte-string error the encoder uses.
  auto dec = NewDecoderWithLimits(in, 4096, 4);
  EXPECT_TRUE(dec->BytesBounded(0, 100, ErrCode).error().SameAs(ErrCode));
  auto wide = NewDecoderWithLimits(in, 4096, 5);
  EXPECT_TRUE(wide->BytesBounded(0, 100, ErrCode).ok());
}

TEST(DecoderTest, ReturnedBytesAreCopies) {
  Bytes in = testing::Cat({Hex("43"), Hex("01 02 03")});
  auto dec = NewDecoder(in);
  auto b = dec->BytesExact(3, ErrCode);
  ASSERT_TRUE(b.ok());
  // Overwrites the input after the read. A result that still pointed into it would no longer hold
  // 01 02 03.
  base::Wipe(base::MutableByteView(in));
  EXPECT_EQ(*b, Hex("01 02 03"));
}

TEST(DecoderTest, ZeroLengthByteStringRoundTrips) {
  Bytes in = Hex("40");
  auto dec = NewDecoder(in);
  auto b = dec->BytesBounded(0, 16, ErrCode);
  ASSERT_TRUE(b.ok());
  EXPECT_TRUE(b->empty());
  Encoder enc;
  enc.Bytes(*b);
  EXPECT_EQ(*enc.Output(), in);
}

TEST(DecoderTest, TrailingData) {
  // An array of two items followed by one extra byte, 00.
  Bytes in = Hex("82 01 02 00");
  auto dec = NewDecoder(in);
  ASSERT_TRUE(dec->Array(2, ErrCode).ok());
  ASSERT_TRUE(dec->Uint32(ErrCode).ok());
  EXPECT_TRUE(dec->Done().SameAs(ErrTrailingData));
  // This finishes the array, but the decoder does not track how many items an array still owes.
  // Done looks at unread bytes alone, so the extra 00 still counts as trailing data, and the next
  // Uint32 can read it.
  ASSERT_TRUE(dec->Uint32(ErrCode).ok());
  base::Error done = dec->Done();
  EXPECT_TRUE(done.SameAs(ErrTrailingData));
  EXPECT_EQ(done.text(), "CBOR_TRAILING_DATA");
  ASSERT_TRUE(dec->Uint32(ErrCode).ok());
  EXPECT_TRUE(dec->Done().ok());
  EXPECT_EQ(dec->remaining(), 0u);
  // Reading past the end is the caller's code.
  EXPECT_TRUE(dec->Uint32(ErrCode).error().SameAs(ErrCode));
}

TEST(RoundTripTest, RecordShapedValue) {
  Encoder enc;
  enc.Array(4);
  enc.Uint(97);
  enc.Uint(1);
  enc.Uint(1);
  // The empty array is the fourth item of the outer one and takes a single byte, 80. The encoder
  // does not compare the items written with the announced count, so the test has to supply all
  // four.
  enc.Array(0);
  auto out = enc.Output();
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(*out, Hex("84 18 61 01 01 80"));

  auto dec = NewDecoder(*out);
  ASSERT_TRUE(dec->Array(4, ErrCode).ok());
  ASSERT_TRUE(dec->ExactUint(97, ErrCode).ok());
  ASSERT_TRUE(dec->ExactUint(1, ErrCode).ok());
  ASSERT_TRUE(dec->Uint32(ErrCode).ok());
  ASSERT_TRUE(dec->Array(0, ErrCode).ok());
  EXPECT_TRUE(dec->Done().ok());
}

TEST(DecoderTest, UintRunsReadWhatUint32Reads) {
  struct Case {
    const char* name;
    Bytes input;
    size_t count;
    bool ok;
  };
  // The failing rows stop at different offsets. After 01, the head 41 is consumed and its payload
  // byte left, giving offset 2, while the cut-off 19 01 moves to the end of the input, offset 3.
  const Case cases[] = {
      {"every head length",
       {0x00, 0x17, 0x18, 0x18, 0x19, 0x01, 0x00, 0x1a, 0x00, 0x01, 0x00, 0x00},
       4,
       true},
      {"not shortest", {0x01, 0x18, 0x05}, 2, false},
      {"wrong major type", {0x01, 0x41, 0x00}, 2, false},
      {"truncated head", {0x01, 0x19, 0x01}, 2, false},
      {"input ends", {0x01}, 2, false},
      {"64-bit argument", {0x1b, 0, 0, 0, 0, 0, 0, 0, 1}, 1, false},
  };
  for (const Case& c : cases) {
    auto run = NewDecoderWithLimits(c.input, 64, 64);
    auto one = NewDecoderWithLimits(c.input, 64, 64);
    ASSERT_TRUE(run.ok() && one.ok()) << c.name;
    // The size of `got` sets how many integers the bulk read attempts, while `want` grows by one
    // for each successful single read.
    std::vector<uint32_t> got(c.count), want;
    bool ok = true;
    for (size_t i = 0; i < c.count && ok; ++i) {
      base::Result<uint32_t> v = one->Uint32(ErrCode);
      ok = v.ok();
      if (ok) want.push_back(*v);
    }
    EXPECT_EQ(run->ReadUint32s(got), c.ok) << c.name;
    EXPECT_EQ(ok, c.ok) << c.name;
    // Both stop at the same place, having consumed the same bytes.
    EXPECT_EQ(run->offset(), one->offset()) << c.name;
    // After a failure the two differ in length, and a head of the wrong major type has already
    // stored its argument in `got`, so the values are compared for successful runs only.
    if (c.ok) {
      EXPECT_EQ(got, want) << c.name;
    }
  }
}

}  // namespace
}  // namespace kestry::protocol::cbor
