/*
 * Checks that fields are big-endian, and that a read or write which does not fit takes or adds
 * nothing. The reader tests share three tables matched by index: the steps, the record's bytes and
 * the expected text. One test runs the steps over the whole record, another over each shorter
 * prefix of it. The writer tests fill buffers with and without a bound and compare the bytes, the
 * size and the state after a refusal.
 */
#include "internal/base/byte_reader.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "internal/base/encoding.h"

namespace kestry::base {
namespace {

// One step of a record: reads its field from `r` and, on success, writes
// what it read as text into `got`.
struct Step {
  const char* name;
  // Compared with the drop in remaining(), and summed to work out which steps fit a cut record.
  size_t width;  // bytes it takes
  std::function<bool(ByteReader&, std::string& got)> read;
};

// Prints no leading zeros, so 0x0102 becomes "102" and 0x030405 becomes "30405" in kExpected. The
// longest result is 16 digits and a terminator, which fits the buffer.
std::string Hex64(uint64_t v) {
  char buf[20];
  std::snprintf(buf, sizeof buf, "%llx", static_cast<unsigned long long>(v));
  return buf;
}

// The widths add up to 26, the size of kRecord. A new step needs its bytes in kRecord and its text
// in kExpected at the same position, or the later steps read the wrong fields.
const std::vector<Step>& RecordSteps() {
  static const std::vector<Step> steps = {
      {"tag", 2,
       [](ByteReader& r, std::string& got) {
         got = "tag";
         return r.ReadTag("OV");
       }},
      {"u8", 1,
       [](ByteReader& r, std::string& got) {
         // Starts with a value the record does not hold here: a read that returned true without
         // storing would give "ee", not "81".
         uint8_t v = 0xee;
         bool ok = r.ReadU8(&v);
         got = Hex64(v);
         return ok;
       }},
      {"u16", 2,
       [](ByteReader& r, std::string& got) {
         uint16_t v = 0xeeee;
         bool ok = r.ReadU16(&v);
         got = Hex64(v);
         return ok;
       }},
      {"u24", 3,
       [](ByteReader& r, std::string& got) {
         // All four bytes are filled, so the read must also clear the top one: the result is
         // 30405, not ee030405.
         uint32_t v = 0xeeeeeeee;
         bool ok = r.ReadU24(&v);
         got = Hex64(v);
         return ok;
       }},
      {"u32", 4,
       [](ByteReader& r, std::string& got) {
         uint32_t v = 0xeeeeeeee;
         bool ok = r.ReadU32(&v);
         got = Hex64(v);
         return ok;
       }},
      {"u64", 8,
       [](ByteReader& r, std::string& got) {
         uint64_t v = ~uint64_t{0};
         bool ok = r.ReadU64(&v);
         got = Hex64(v);
         return ok;
       }},
      {"skip", 1,
       [](ByteReader& r, std::string& got) {
         got = "skipped";
         return r.Skip(1);
       }},
      {"bytes", 3,
       [](ByteReader& r, std::string& got) {
         ByteView v;
         bool ok = r.ReadBytes(3, &v);
         got = HexEncode(v);
         return ok;
       }},
      {"copy", 2,
       [](ByteReader& r, std::string& got) {
         std::array<uint8_t, 2> v{0xee, 0xee};
         bool ok = r.CopyBytes(&v);
         got = HexEncode(v);
         return ok;
       }},
  };
  return steps;
}

// The record RecordSteps reads, and what each step finds in it: every
// integer's first byte is its most significant.
const Bytes kRecord = {'O',  'V',                                       // tag
                       0x81,                                            // u8
                       0x01, 0x02,                                      // u16
                       0x03, 0x04, 0x05,                                // u24
                       0xf6, 0x07, 0x08, 0x09,                          // u32
                       0x8a, 0x0b, 0x0c, 0x0d, 0x0e, 0x0f, 0x10, 0x11,  // u64
                       0xff,                                            // skip
                       0x12, 0x13, 0x14,                                // bytes
                       0x15, 0x16};                                     // copy
const char* const kExpected[] = {
    "tag", "81", "102", "30405", "f6070809", "8a0b0c0d0e0f1011", "skipped", "121314", "1516"};

TEST(ByteReaderTest, ReadsEveryFieldBigEndian) {
  ByteReader r(kRecord);
  const auto& steps = RecordSteps();
  for (size_t i = 0; i < steps.size(); ++i) {
    SCOPED_TRACE(steps[i].name);
    const size_t before = r.remaining();
    std::string got;
    // Stops at a failure, since the following steps would start at the wrong offset.
    ASSERT_TRUE(steps[i].read(r, got));
    EXPECT_EQ(got, kExpected[i]);
    EXPECT_EQ(before - r.remaining(), steps[i].width);
  }
  EXPECT_TRUE(r.empty());
  EXPECT_EQ(r.remaining(), 0u);
}

// The record cut after every length: the steps that fit succeed, the first
// that does not fails and consumes nothing, and so does every step after it
// that needs more than is left.
TEST(ByteReaderTest, ShortInputAtEveryStepConsumesNothing) {
  const auto& steps = RecordSteps();
  // With cut 4, the tag and u8 fit (used is 3), and u16 fails with one byte left. The full length
  // is left out because every step would then fit and none would be there to fail.
  for (size_t cut = 0; cut < kRecord.size(); ++cut) {
    SCOPED_TRACE("cut at " + std::to_string(cut));
    ByteReader r(ByteView(kRecord).first(cut));
    size_t used = 0;
    size_t i = 0;
    for (; i < steps.size() && used + steps[i].width <= cut; ++i) {
      std::string got;
      ASSERT_TRUE(steps[i].read(r, got)) << steps[i].name;
      used += steps[i].width;
    }
    ASSERT_LT(i, steps.size());
    SCOPED_TRACE(steps[i].name);
    const ByteView left = r.rest();
    std::string got;
    EXPECT_FALSE(steps[i].read(r, got));
    EXPECT_EQ(r.remaining(), cut - used);
    // The same address as well as the same count: the reader has not moved.
    EXPECT_EQ(r.rest().data(), left.data());
  }
}

TEST(ByteReaderTest, FailedReadLeavesTheOutputAlone) {
  // Three bytes are too few for each read below (4, 8 and 4 bytes). ReadBE stores its result only
  // after Take succeeds, so the starting values 7 and 9 must survive.
  const Bytes in = {0x01, 0x02, 0x03};
  ByteReader r(in);
  uint32_t v32 = 7;
  EXPECT_FALSE(r.ReadU32(&v32));
  EXPECT_EQ(v32, 7u);
  uint64_t v64 = 9;
  EXPECT_FALSE(r.ReadU64(&v64));
  EXPECT_EQ(v64, 9u);
  // Starts as a view of all three bytes, so a size of 3 afterwards shows it was not replaced.
  ByteView view = in;
  EXPECT_FALSE(r.ReadBytes(4, &view));
  EXPECT_EQ(view.size(), 3u);
  EXPECT_EQ(r.remaining(), 3u);
}

struct TagRow {
  Bytes input;
  std::string tag;
  bool ok;
  const char* why;
};

TEST(ByteReaderTest, TagMatchesOnlyTheWholeTag) {
  const TagRow rows[] = {
      {{'O', 'V', 'F', '2', 0}, "OVF2", true, "tag then more"},
      {{'O', 'V', 'F', '2'}, "OVF2", true, "tag alone"},
      {{'O', 'V', 'F'}, "OVF2", false, "input shorter than the tag"},
      {{'O', 'V', 'F', '3'}, "OVF2", false, "last byte differs"},
      {{'o', 'V', 'F', '2'}, "OVF2", false, "case matters"},
      {{}, "OVF2", false, "empty input"},
      {{}, "", true, "an empty tag always matches"},
  };
  for (const TagRow& row : rows) {
    SCOPED_TRACE(row.why);
    ByteReader r(row.input);
    EXPECT_EQ(r.ReadTag(row.tag), row.ok);
    // A match leaves what follows the tag, 5 - 4 = 1 byte in the first row; a mismatch leaves the
    // whole input, even when the leading bytes agreed.
    EXPECT_EQ(r.remaining(), row.input.size() - (row.ok ? row.tag.size() : 0));
  }
}

TEST(ByteReaderTest, BytesAreAViewIntoTheInput) {
  const Bytes in = {1, 2, 3, 4, 5};
  ByteReader r(in);
  ASSERT_TRUE(r.Skip(1));
  ByteView v;
  ASSERT_TRUE(r.ReadBytes(3, &v));
  EXPECT_EQ(v.data(), in.data() + 1);
  EXPECT_EQ(v.size(), 3u);
  EXPECT_EQ(r.rest().data(), in.data() + 4);
  // A zero-length read succeeds and moves nothing, so one byte is still left after it.
  ASSERT_TRUE(r.ReadBytes(0, &v));
  EXPECT_EQ(v.size(), 0u);
  EXPECT_EQ(r.remaining(), 1u);
  // Asks for two bytes with one left. The refusal must not take that one, or the next Skip would
  // fail.
  EXPECT_FALSE(r.Skip(2));
  EXPECT_TRUE(r.Skip(1));
  EXPECT_TRUE(r.empty());
}

TEST(ByteWriterTest, WritesBigEndian) {
  Bytes out = {0xaa};  // what was there stays in front
  ByteWriter w(out);
  EXPECT_TRUE(w.PutTag("OV"));
  EXPECT_TRUE(w.PutU8(0x81));
  EXPECT_TRUE(w.PutU16(0x0102));
  EXPECT_TRUE(w.PutU24(0x030405));
  EXPECT_TRUE(w.PutU32(0xf6070809));
  EXPECT_TRUE(w.PutU64(0x8a0b0c0d0e0f1011));
  EXPECT_TRUE(w.PutBytes(Bytes{0x12, 0x13}));
  EXPECT_TRUE(w.ok());
  const Bytes want = {0xaa, 'O',  'V',  0x81, 0x01, 0x02, 0x03, 0x04, 0x05, 0xf6, 0x07, 0x08,
                      0x09, 0x8a, 0x0b, 0x0c, 0x0d, 0x0e, 0x0f, 0x10, 0x11, 0x12, 0x13};
  EXPECT_EQ(out, want);
}

TEST(ByteWriterTest, ReaderReadsWhatTheWriterWrote) {
  Bytes out;
  ByteWriter w(out);
  ASSERT_TRUE(w.PutU16(0xfffe) && w.PutU24(0xabcdef) && w.PutU32(0) && w.PutU64(~uint64_t{0}));
  ByteReader r(out);
  uint16_t a;
  uint32_t b, c;
  uint64_t d;
  // The outputs have no initial values; the assertion leaves the test before they are compared if
  // a read fails.
  ASSERT_TRUE(r.ReadU16(&a) && r.ReadU24(&b) && r.ReadU32(&c) && r.ReadU64(&d));
  EXPECT_TRUE(r.empty());
  EXPECT_EQ(a, 0xfffe);
  EXPECT_EQ(b, 0xabcdefu);
  EXPECT_EQ(c, 0u);
  EXPECT_EQ(d, ~uint64_t{0});
}

struct BoundRow {
  size_t start;  // bytes already in the buffer
  size_t bound;
  size_t width;  // of the write tried
  bool ok;
  const char* why;
};

TEST(ByteWriterTest, RefusesToPassItsBound) {
  const BoundRow rows[] = {
      {0, 4, 4, true, "exactly to the bound"},
      {0, 4, 8, false, "past the bound"},
      {2, 4, 2, true, "what was there counts, and fits"},
      {2, 4, 3, false, "what was there counts, and does not fit"},
      {4, 4, 0, true, "an empty write at the bound"},
      {4, 4, 1, false, "one byte past a full buffer"},
      {0, 0, 1, false, "a zero bound"},
  };
  for (const BoundRow& row : rows) {
    SCOPED_TRACE(row.why);
    Bytes out(row.start, 0x55);
    ByteWriter w(out, row.bound);
    // No row starts above its bound, so this subtraction cannot wrap.
    EXPECT_EQ(w.room(), row.bound - row.start);
    // From 2 bytes with a bound of 4, a width of 2 fits and 3 does not. At a full buffer a width
    // of 0 still passes, since it needs no room.
    EXPECT_EQ(w.PutBytes(Bytes(row.width, 0x11)), row.ok);
    EXPECT_EQ(w.ok(), row.ok);
    EXPECT_EQ(out.size(), row.start + (row.ok ? row.width : 0));
  }
}

TEST(ByteWriterTest, EachFieldIsRefusedWholeAtTheBound) {
  // One byte short of every field: nothing of it is written.
  const std::function<bool(ByteWriter&)> puts[] = {
      [](ByteWriter& w) { return w.PutU16(0x0102); },
      [](ByteWriter& w) { return w.PutU24(0x010203); },
      [](ByteWriter& w) { return w.PutU32(0x01020304); },
      [](ByteWriter& w) { return w.PutU64(0x0102030405060708); },
      [](ByteWriter& w) { return w.PutTag("OVF2"); },
  };
  const size_t widths[] = {2, 3, 4, 8, 4};
  for (size_t i = 0; i < std::size(puts); ++i) {
    SCOPED_TRACE(i);
    Bytes out;
    ByteWriter w(out, widths[i] - 1);
    EXPECT_FALSE(puts[i](w));
    // PutBE checks the room for the whole field before its first push_back, so a u64 with 7 bytes
    // of room leaves no partial bytes.
    EXPECT_TRUE(out.empty());
  }
}

TEST(ByteWriterTest, ARefusalIsSticky) {
  Bytes out;
  ByteWriter w(out, 3);
  EXPECT_TRUE(w.PutU8(1));
  // One of three bytes is used, and the four needed here exceed the two left.
  EXPECT_FALSE(w.PutU32(2));
  // Would fit, but the record is already broken.
  EXPECT_FALSE(w.PutU8(3));
  EXPECT_FALSE(w.ok());
  // Two bytes are still free under the bound, but room() reports 0 after a refusal.
  EXPECT_EQ(w.room(), 0u);
  EXPECT_EQ(out, Bytes{1});
}

TEST(ByteWriterTest, U24RefusesAWiderValue) {
  Bytes out;
  ByteWriter w(out);
  // The smallest value that needs a 25th bit. The writer has no bound, so the refusal comes from
  // the value alone.
  EXPECT_FALSE(w.PutU24(0x1000000));
  EXPECT_FALSE(w.ok());
  EXPECT_TRUE(out.empty());
}

TEST(ByteWriterTest, ABufferAlreadyPastTheBoundTakesNothing) {
  Bytes out(5);
  ByteWriter w(out, 4);
  EXPECT_FALSE(w.ok());
  // Even an empty write is refused, because the constructor saw 5 > 4. Room tests ok_ first, which
  // keeps 4 - 5 from wrapping into a huge allowance.
  EXPECT_FALSE(w.PutBytes({}));
  EXPECT_EQ(out.size(), 5u);
}

}  // namespace
}  // namespace kestry::base
