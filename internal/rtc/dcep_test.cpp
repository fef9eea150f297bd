/*
 * Checks the open-message codec three ways: exact bytes against a hand-written message, encode
 * then parse for each channel type in both orderings, and refusal of damaged messages made by
 * altering a valid one.
 */
#include "internal/rtc/dcep.h"

#include <gtest/gtest.h>

namespace kestry::rtc::dcep {
namespace {

TEST(DcepTest, OpenMessageBytes) {
  Open open;
  open.ordered = false;
  open.max_retransmits = 0;
  open.label = "ab";
  open.protocol = "p";
  // 0x81 is the unordered bit 0x80 with type 0x01, 0x01 0x00 is the default priority 256, four
  // zero bytes carry the retransmit limit, and the lengths 2 and 1 precede the texts.
  base::Bytes want = {0x03, 0x81, 0x01, 0x00, 0, 0, 0, 0, 0x00, 0x02, 0x00, 0x01, 'a', 'b', 'p'};
  EXPECT_EQ(EncodeOpen(open), want);
  EXPECT_EQ(EncodeAck(), base::Bytes{0x02});
}

TEST(DcepTest, OpenRoundTripsEveryChannelType) {
  struct Case {
    bool ordered;
    std::optional<uint16_t> rexmit, lifetime;
    uint8_t type;
  } cases[] = {
      {true, {}, {}, 0x00}, {false, {}, {}, 0x80}, {true, 3, {}, 0x01},
      {false, 0, {}, 0x81}, {true, {}, 150, 0x02}, {false, {}, 1000, 0x82},
  };
  for (const auto& c : cases) {
    Open open;
    open.ordered = c.ordered;
    open.max_retransmits = c.rexmit;
    open.max_packet_lifetime_ms = c.lifetime;
    open.label = "kestry-control-v1";
    auto bytes = EncodeOpen(open);
    EXPECT_EQ(bytes[1], c.type);
    auto back = ParseOpen(bytes);
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(back->ordered, c.ordered);
    // Compares optionals, so a limit of 0 must come back as present, not as absent.
    EXPECT_EQ(back->max_retransmits, c.rexmit);
    EXPECT_EQ(back->max_packet_lifetime_ms, c.lifetime);
    EXPECT_EQ(back->label, "kestry-control-v1");
    EXPECT_EQ(back->protocol, "");
  }
}

TEST(DcepTest, RefusesMalformedOpens) {
  Open open;
  open.label = "abc";
  base::Bytes good = EncodeOpen(open);
  std::vector<base::Bytes> bad = {
      {},
      {0x03},
      base::Bytes(good.begin(), good.end() - 1),  // label cut short
      [&] {
        auto b = good;
        b.push_back('x');
        return b;
      }(),  // trailing byte
      [&] {
        auto b = good;
        // Masking the unordered bit leaves 5, which matches no known channel type.
        b[1] = 0x05;
        return b;
      }(),  // unknown type
      [&] {
        auto b = good;
        b[0] = 0x04;
        return b;
      }(),  // not an open
  };
  for (const auto& b : bad) {
    auto r = ParseOpen(b);
    // Stops the test here if a message is accepted, before error() is read from a successful
    // result.
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(base::Is(r.error(), ErrDcepInvalid));
  }
}

}  // namespace
}  // namespace kestry::rtc::dcep
