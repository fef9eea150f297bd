/*
 * Tests the bit reader, the unescaper, the unit splitter, parseSPS and Validate on fixture files
 * and on hand-built units. MakeSPS writes a parameter set field by field in the order parseSPS
 * reads it, so a change to either sequence has to be matched in the other. Unit and AnnexB then
 * wrap such bytes into the form that Units accepts.
 */
#include "internal/hdrvideo/hdrvideo.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>

#include "internal/hdrvideo/bit_writer_testing.h"

namespace kestry::hdrvideo {
namespace {

using testing::AnnexB;
using testing::BitWriter;
using testing::Escape;
using testing::Unit;

// A file that cannot be opened gives empty bytes and no error. Binary mode keeps the bytes as
// stored.
base::Bytes ReadFixture(const std::string& name) {
  std::ifstream in(std::string(KESTRY_HDRVIDEO_TESTDATA) + "/" + name, std::ios::binary);
  return base::Bytes(std::istreambuf_iterator<char>(in), {});
}

// The defaults make a set that parseSPS accepts, so a case changes just the fields it tests.
// Window offsets are in units of two samples.
struct SPSParams {
  int sub_layers_minus1 = 0;
  int profile = 2;
  int chroma = 1;
  int width = 64, height = 48;
  bool window = false;
  int left = 0, right = 0, top = 0, bottom = 0;
  int bit_depth_minus8 = 2;
  int short_term_sets = 0;
  bool vui = true;
  bool full_range = false;
  int primaries = 9, transfer = 16, matrix = 9;
};

base::Bytes MakeSPS(const SPSParams& p) {
  BitWriter w;
  w.bits(0, 4).bits(p.sub_layers_minus1, 3).bit(true);
  // The three zero bytes of 0x20000000 and the six of the 48-bit field form one run that needs
  // escaping, so each set built here also exercises unescape.
  w.bits(p.profile, 8).bits(0x20000000, 32).bits(0, 48).bits(120, 8);
  w.ue(0).ue(p.chroma).ue(p.width).ue(p.height);
  w.bit(p.window);
  if (p.window) w.ue(p.left).ue(p.right).ue(p.top).ue(p.bottom);
  w.ue(p.bit_depth_minus8).ue(p.bit_depth_minus8);
  w.ue(4);                        // log2_max_pic_order_cnt_lsb_minus4
  w.bit(true).ue(1).ue(0).ue(0);  // sub-layer ordering
  for (int i = 0; i < 6; ++i) w.ue(0);
  w.bit(false);  // scaling_list_enabled_flag
  w.bit(false).bit(true);
  w.bit(false);  // pcm
  w.ue(p.short_term_sets);
  for (int i = 0; i < p.short_term_sets; ++i) {
    // The first set carries no prediction flag; later ones write it as false and are coded in
    // full, each with one negative picture.
    if (i > 0) w.bit(false);
    w.ue(1).ue(0).ue(0).bit(true);
  }
  w.bit(false);           // long-term
  w.bit(true).bit(true);  // temporal mvp, strong intra smoothing
  w.bit(p.vui);
  if (p.vui) {
    w.bit(false).bit(false).bit(true).bits(5, 3).bit(p.full_range).bit(true);
    w.bits(p.primaries, 8).bits(p.transfer, 8).bits(p.matrix, 8);
  }
  // Stop bit and alignment come before escaping, and the two header bytes stay outside it, as
  // parseSPS cuts them off before it calls unescape.
  return Unit({0x42, 0x01}, Escape(w.finish()));
}

// The type is bits 1 to 6 of the first byte: 0x40 >> 1 = 32 and 0x44 >> 1 = 34. Validate stores
// these two bodies without parsing them.
const base::Bytes kVPS = Unit({0x40, 0x01}, {0x0c, 0x01, 0xff, 0xff});
const base::Bytes kPPS = Unit({0x44, 0x01}, {0xc1, 0x72});
const base::Bytes kIDR = Unit({0x26, 0x01}, {0xaf, 0x01});    // type 19
const base::Bytes kTrail = Unit({0x02, 0x01}, {0xd0, 0x01});  // type 1
const base::Bytes kCRA = Unit({0x2a, 0x01}, {0xaf, 0x01});    // type 21

TEST(HEVCTest, RealEncoderKeyFramePasses) {
  base::Bytes key = ReadFixture("key_64x48.hevc");
  ASSERT_FALSE(key.empty());
  auto c = Validate(key, 64, 48, true);
  ASSERT_TRUE(c.ok()) << c.error().text();
  EXPECT_EQ(c->Profile & 0x1F, 2);
  EXPECT_FALSE(c->VPS.empty());
  EXPECT_FALSE(c->SPS.empty());
  EXPECT_FALSE(c->PPS.empty());
  EXPECT_TRUE(Is(Validate(key, 64, 48, false).error(), ErrBitstream));
  EXPECT_TRUE(Is(Validate(key, 64, 50, true).error(), ErrBitstream));
  EXPECT_TRUE(Is(Validate(ReadFixture("sdr_64x48.hevc"), 64, 48, true).error(), ErrBitstream));
}

// The size cases sit around the limits: 3840 x 2160 is exactly the 8294400 allowed and 4096 x 2160
// exceeds it. Offsets 16 and 16 take 64 samples from a width of 64 and leave nothing.
TEST(HEVCTest, SPSVariants) {
  struct Case {
    const char* name;
    void (*edit)(SPSParams&);
    bool ok;
  } cases[] = {
      {"baseline", [](SPSParams&) {}, true},
      {"bt709 primaries", [](SPSParams& p) { p.primaries = 1; }, false},
      {"hlg transfer", [](SPSParams& p) { p.transfer = 18; }, false},
      {"full range", [](SPSParams& p) { p.full_range = true; }, false},
      {"8-bit", [](SPSParams& p) { p.bit_depth_minus8 = 0; }, false},
      {"main profile", [](SPSParams& p) { p.profile = 1; }, false},
      {"no vui", [](SPSParams& p) { p.vui = false; }, false},
      {"two sub-layers", [](SPSParams& p) { p.sub_layers_minus1 = 1; }, false},
      {"4:4:4", [](SPSParams& p) { p.chroma = 3; }, false},
      {"3840x2160", [](SPSParams& p) { p.width = 3840, p.height = 2160; }, true},
      {"4096x2160", [](SPSParams& p) { p.width = 4096, p.height = 2160; }, false},
      {"width 7681", [](SPSParams& p) { p.width = 7681; }, false},
      {"short-term sets", [](SPSParams& p) { p.short_term_sets = 3; }, true},
      {"65 short-term sets", [](SPSParams& p) { p.short_term_sets = 65; }, false},
      {"window", [](SPSParams& p) { p.window = true, p.bottom = 4; }, true},
      {"window too big", [](SPSParams& p) { p.window = true, p.left = 16, p.right = 16; }, false},
  };
  for (const auto& c : cases) {
    SPSParams p;
    c.edit(p);
    auto r = parseSPS(MakeSPS(p));
    EXPECT_EQ(r.ok(), c.ok) << c.name;
    if (r.ok() && std::string(c.name) == "window") {
      EXPECT_EQ(r->Height, 40);
    }
  }
}

TEST(HEVCTest, ShortSPSAndLongExpGolombFail) {
  base::Bytes sps = MakeSPS({});
  sps.resize(15);
  EXPECT_TRUE(Is(parseSPS(sps).error(), ErrBitstream));

  const base::Bytes zeros32{0, 0, 0, 0, 0x80, 0, 0, 0, 0};  // 32 zeros, then a one
  bits r(zeros32);
  EXPECT_EQ(r.ue(), 0u);
  EXPECT_TRUE(r.failed());
  BitWriter w;
  // Thirty zeros is the longest prefix accepted, giving 2^30 - 1 plus a rest of 0. The bytes go
  // into a named variable because bits keeps a view of them.
  w.raw_ue_zeros(30);
  base::Bytes ok = w.finish();
  bits r30(ok);
  EXPECT_EQ(r30.ue(), (1u << 30) - 1);
  EXPECT_FALSE(r30.failed());
  const base::Bytes one{0xff};
  bits past(one);
  EXPECT_EQ(past.read(9), 0u);
  EXPECT_TRUE(past.failed());
}

TEST(HEVCTest, UnitsAndFrameRules) {
  base::Bytes sps = MakeSPS({});
  EXPECT_TRUE(Validate(AnnexB({kVPS, sps, kPPS, kIDR}), 64, 48, true).ok());
  EXPECT_FALSE(Validate(AnnexB({sps, kPPS, kIDR}), 64, 48, true).ok());  // no VPS
  EXPECT_TRUE(Validate(AnnexB({kTrail}), 64, 48, false).ok());
  EXPECT_FALSE(Validate(AnnexB({kTrail}), 64, 48, true).ok());
  EXPECT_FALSE(Validate(AnnexB({kCRA}), 64, 48, false).ok());
  // Empty data splits into no units without an error, and Validate then refuses it for having no
  // slice.
  EXPECT_FALSE(Validate({}, 64, 48, false).ok());
  // nuh_layer_id 1 and temporal id 1 fail in the splitter.
  EXPECT_FALSE(Units(AnnexB({Unit({0x02, 0x09}, {0x01})})).ok());
  EXPECT_FALSE(Units(AnnexB({Unit({0x02, 0x02}, {0x01})})).ok());
  // Four zeros before the 01 match neither start code form.
  EXPECT_FALSE(Units(base::Bytes{0x00, 0x00, 0x00, 0x00, 0x01, 0x02, 0x01}).ok());
  // The second start code is found at offset 8, and the zeros at 6 and 7 are trimmed from the
  // first unit.
  auto units = Units(base::Bytes{0, 0, 1, 0x02, 0x01, 0xaa, 0, 0, 0, 0, 1, 0x02, 0x01});
  ASSERT_TRUE(units.ok());
  ASSERT_EQ(units->size(), 2u);
  EXPECT_EQ((*units)[0].size(), 3u);  // trailing zeros removed
  base::Bytes many;
  for (int i = 0; i < 1025; ++i) many.insert(many.end(), {0, 0, 1, 0x02, 0x01});
  EXPECT_FALSE(Units(many).ok());
}

TEST(HEVCTest, Unescape) {
  base::Bytes out;
  // A 03 is dropped before 1, before 0 and at the very end.
  unescape(base::Bytes{0, 0, 3, 1, 0, 0, 3, 0, 0, 3}, out);
  EXPECT_EQ(out, (base::Bytes{0, 0, 1, 0, 0, 0, 0}));
}

}  // namespace
}  // namespace kestry::hdrvideo
