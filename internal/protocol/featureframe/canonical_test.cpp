/*
 * Checks the counting, writing and matching sinks against cbor::Encoder on one sample record.
 * Write emits the record through any sink, Reference spells out the same calls for the encoder,
 * and the two must be kept in step.
 */
#include "internal/protocol/featureframe/canonical.h"

#include <gtest/gtest.h>

#include <vector>

#include "internal/protocol/cbor/cbor.h"

namespace kestry::protocol::featureframe {
namespace {

using base::Bytes;

struct Pair {
  uint32_t A = 0;
  uint32_t B = 0;
};

// One record of every head length and both byte-string paths of the
// matcher (inside and beyond its run).
struct Sample {
  std::vector<uint32_t> uints;
  Bytes small;
  Bytes large;
  std::vector<Pair> pairs;

  template <typename Sink>
  void Write(Sink& out) const {
    out.Array(5);
    for (uint32_t v : uints) out.Uint(v);
    out.Bytes(small);
    out.Bytes(large);
    out.Array(uint32_t(pairs.size() * 2));
    // Both fields of a pair go out before the next pair, A then B, which is the order of
    // Reference's loop.
    out.Uints(
        pairs, [](const Pair& p) { return p.A; }, [](const Pair& p) { return p.B; });
    out.Bytes(Bytes());
  }
  Bytes Reference() const {
    cbor::Encoder enc(1 << 16, 1 << 16);
    enc.Array(5);
    for (uint32_t v : uints) enc.Uint(v);
    enc.Bytes(small);
    enc.Bytes(large);
    enc.Array(uint32_t(pairs.size() * 2));
    for (const Pair& p : pairs) {
      enc.Uint(p.A);
      enc.Uint(p.B);
    }
    enc.Bytes(Bytes());
    base::Result<Bytes> out = enc.Output();
    // EXPECT, because ASSERT cannot be used in a function that returns a value.
    EXPECT_TRUE(out.ok()) << out.error().text();
    return out.ok() ? *out : Bytes();
  }
};

Sample MakeSample() {
  Sample s;
  // Values on both sides of the head size steps: heads of 1, 1, 2, 2, 3, 3, 5 and 5 bytes.
  s.uints = {0, 23, 24, 255, 256, 65535, 65536, 0xFFFFFFFF};
  s.small = Bytes(40, 0x11);
  s.large = Bytes(1000, 0x22);
  // 60 integers of 5 bytes: more than one run of the matcher.
  for (uint32_t i = 0; i < 30; ++i) s.pairs.push_back({0x10000 + i, 0xFFFFFFFF - i});
  return s;
}

TEST(Canonical, WritesWhatTheEncoderWrites) {
  const Sample s = MakeSample();
  const Bytes want = s.Reference();
  const Bytes got = EncodeItems([&](auto& out) { s.Write(out); });
  EXPECT_EQ(got, want);
  EXPECT_TRUE(ItemsMatch(want, [&](auto& out) { s.Write(out); }));
}

TEST(Canonical, MatcherRefusesAnyOtherBytes) {
  const Sample s = MakeSample();
  const Bytes want = s.Reference();
  auto matches = [&](const Bytes& data) {
    return ItemsMatch(data, [&](auto& out) { s.Write(out); });
  };
  for (size_t i = 0; i < want.size(); i += 7) {
    Bytes changed = want;
    changed[i] ^= 0x01;
    EXPECT_FALSE(matches(changed)) << i;
  }
  // Every item still matches here; only the final length comparison in matches() refuses the extra
  // byte.
  Bytes longer = want;
  longer.push_back(0);
  EXPECT_FALSE(matches(longer));
  // Truncated input must be refused by the remaining-length check before memcmp reads past its
  // end.
  for (size_t n : {size_t(0), size_t(1), want.size() / 2, want.size() - 1}) {
    EXPECT_FALSE(matches(Bytes(want.begin(), want.begin() + n))) << n;
  }
}

}  // namespace
}  // namespace kestry::protocol::featureframe
