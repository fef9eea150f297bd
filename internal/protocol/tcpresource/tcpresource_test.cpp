/*
 * Pins the endpoint descriptor's exact bytes, its validation order and the error for each
 * malformed input. Valid descriptors go through Marshal and back through Unmarshal, while broken
 * encodings are written as hex, since Marshal refuses or cannot produce them. The tables name each
 * case so that a failure shows which row broke.
 */
#include "internal/protocol/tcpresource/tcpresource.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "internal/base/encoding.h"

namespace kestry::protocol::tcpresource {
namespace {

using base::Bytes;

// A typing error in a test vector is recorded as a failure and gives empty bytes, so the test goes
// on without dereferencing a failed result.
Bytes Hex(const std::string& text) {
  auto r = base::HexDecode(text);
  EXPECT_TRUE(r.ok()) << text;
  return r.ok() ? *r : Bytes();
}

Descriptor V4(uint8_t a, uint8_t b, uint8_t c, uint8_t d, uint32_t port) {
  return Descriptor{AddressFamilyIPv4, Bytes{a, b, c, d}, port};
}

Descriptor V6(Bytes address, uint32_t port) {
  return Descriptor{AddressFamilyIPv6, std::move(address), port};
}

Bytes V6Loopback() {
  Bytes a(16, 0);
  a[15] = 1;
  return a;
}

TEST(TcpResource, LoopbackIPv4VectorRoundTrips) {
  Descriptor d = V4(127, 0, 0, 1, 22);
  auto out = Marshal(d);
  ASSERT_TRUE(out.ok()) << out.error().text();
  // 85 is an array of five, 1881 the kind 129, 01 the version, 04 the family, 44 the head of a
  // 4-byte string and 16 port 22, which fits in its head byte.
  EXPECT_EQ(base::HexEncode(*out), "8518810104447f00000116");
  auto back = Unmarshal(*out);
  ASSERT_TRUE(back.ok()) << back.error().text();
  EXPECT_EQ(*back, d);
}

TEST(TcpResource, LoopbackIPv6VectorRoundTrips) {
  Descriptor d = V6(V6Loopback(), 8022);
  auto out = Marshal(d);
  ASSERT_TRUE(out.ok());
  // After the head of a 16-byte string (50), thirty zero digits are the first fifteen address
  // bytes and 01 is the last. Port 8022 is 0x1f56 and needs the three bytes 19 1f 56. The total is
  // 6 + 16 + 3 = 25.
  EXPECT_EQ(base::HexEncode(*out), std::string("851881010650") + std::string(30, '0') + "01191f56");
  EXPECT_EQ(out->size(), 25u);
  auto back = Unmarshal(*out);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, d);
}

// The ports sit on both sides of each CBOR width change: up to 23 the number is in the head, up to
// 255 one byte follows and up to 65535 two. The other fields take ten bytes, hence 11, 12 and 13.
TEST(TcpResource, PortsUseShortestHeads) {
  struct Case {
    uint32_t port;
    std::string tail;
    size_t size;
  };
  for (const Case& c : std::vector<Case>{{1, "01", 11},
                                         {23, "17", 11},
                                         {24, "1818", 12},
                                         {255, "18ff", 12},
                                         {256, "190100", 13},
                                         {65535, "19ffff", 13}}) {
    auto out = Marshal(V4(10, 0, 0, 1, c.port));
    ASSERT_TRUE(out.ok());
    std::string hex = base::HexEncode(*out);
    EXPECT_EQ(out->size(), c.size) << c.port;
    EXPECT_EQ(hex.substr(hex.size() - c.tail.size()), c.tail) << c.port;
    auto back = Unmarshal(*out);
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(back->Port, c.port);
  }
}

TEST(TcpResource, ValidateRulesInOrder) {
  Bytes mapped(16, 0);
  mapped[10] = 0xFF;
  mapped[11] = 0xFF;
  mapped[12] = 127;
  mapped[15] = 1;
  // This and the site-local address below differ only in the second byte, 0x80 against 0xC0, which
  // are the values that the two-bit mask in the check has to tell apart.
  Bytes linkLocal(16, 0);
  linkLocal[0] = 0xFE;
  linkLocal[1] = 0x80;
  linkLocal[15] = 1;
  Bytes siteLocal(16, 0);  // fec0::/10 stays valid
  siteLocal[0] = 0xFE;
  siteLocal[1] = 0xC0;
  siteLocal[15] = 1;
  Bytes multicast6(16, 0);
  multicast6[0] = 0xFF;
  multicast6[15] = 1;
  Bytes uniqueLocal(16, 0);
  uniqueLocal[0] = 0xFD;
  uniqueLocal[15] = 1;
  Bytes compat(16, 0);  // ::10.0.0.1, IPv4-compatible: valid
  // Bytes 10 and 11 stay zero, so the mapped rule, which needs FF in both, does not apply.
  compat[12] = 10;
  compat[15] = 1;
  struct Case {
    std::string name;
    Descriptor d;
    base::Error want;  // empty: valid
  };
  std::vector<Case> cases = {
      {"family 5", Descriptor{5, Bytes{127, 0, 0, 1}, 22}, ErrAddressFamilyInvalid},
      {"family 5 port 0", Descriptor{5, Bytes{}, 0}, ErrAddressFamilyInvalid},
      {"v4 with 16 bytes", Descriptor{4, V6Loopback(), 22}, ErrAddressInvalid},
      {"v6 with 4 bytes", Descriptor{6, Bytes{127, 0, 0, 1}, 22}, ErrAddressInvalid},
      {"port 0", V4(127, 0, 0, 1, 0), ErrPortInvalid},
      {"port 65536", V4(127, 0, 0, 1, 65536), ErrPortInvalid},
      {"0.0.0.0", V4(0, 0, 0, 0, 22), ErrAddressUnspecified},
      {"::", V6(Bytes(16, 0), 22), ErrAddressUnspecified},
      {"broadcast", V4(255, 255, 255, 255, 22), ErrAddressBroadcast},
      {"224.0.0.1", V4(224, 0, 0, 1, 22), ErrAddressMulticast},
      {"239.255.255.255", V4(239, 255, 255, 255, 22), ErrAddressMulticast},
      {"0.0.0.1", V4(0, 0, 0, 1, 22), {}},
      {"240.0.0.1", V4(240, 0, 0, 1, 22), {}},
      {"254.255.255.255", V4(254, 255, 255, 255, 22), {}},
      {"ff02::1", V6(multicast6, 22), ErrAddressMulticast},
      {"fe80::1", V6(linkLocal, 22), ErrLinkLocalRequiresScope},
      {"::ffff:127.0.0.1", V6(mapped, 22), ErrIPv4MappedForbidden},
      {"fec0::1", V6(siteLocal, 22), {}},
      {"fd00::1", V6(uniqueLocal, 22), {}},
      {"::10.0.0.1", V6(compat, 22), {}},
  };
  for (const Case& c : cases) {
    auto out = Marshal(c.d);
    if (!c.want) {
      EXPECT_TRUE(out.ok()) << c.name << ": " << out.error().text();
      continue;
    }
    ASSERT_FALSE(out.ok()) << c.name;
    EXPECT_TRUE(base::Is(out.error(), c.want)) << c.name << ": " << out.error().text();
    // Feature 513 adds no rule of its own, so the error must be the same one that Marshal gave.
    EXPECT_TRUE(base::Is(ValidateForFeature(513, c.d), c.want)) << c.name;
    EXPECT_FALSE(IsLoopback(c.d)) << c.name;
  }
}

// An error names the item at which decoding stopped. In "port not shortest", 1816 is 22 in two
// bytes and gives the port error, not the general non-canonical one. In "port 65536" the number
// decodes well and the range check refuses it.
TEST(TcpResource, UnmarshalErrorTable) {
  struct Case {
    std::string name;
    std::string hex;
    base::Error want;
  };
  // Hex with spaces between items for reading; the spaces are dropped.
  std::vector<Case> cases = {
      {"empty", "", base::Error::New("CBOR_TRUNCATED_OR_OVERSIZED")},
      {"port not shortest", "85 1881 01 04 44 7f000001 1816", ErrPortInvalid},
      {"version 2", "85 1881 02 04 44 7f000001 16", ErrVersionMismatch},
      {"trailing byte", "85 1881 01 04 44 7f000001 16 00", base::Error::New("CBOR_TRAILING_DATA")},
      {"six items", "86 1881 01 04 44 7f000001 16 16", ErrDescriptorInvalid},
      {"four items", "84 1881 01 04 44 7f000001", ErrDescriptorInvalid},
      {"not an array", "1881 01", ErrDescriptorInvalid},
      {"tag 130", "85 1882 01 04 44 7f000001 16", ErrDescriptorInvalid},
      {"tag not shortest", "85 190081 01 04 44 7f000001 16", ErrDescriptorInvalid},
      {"version as bytes", "85 1881 41 01 04 44 7f000001 16", ErrVersionMismatch},
      {"family 5", "85 1881 01 05 44 7f000001 16", ErrAddressFamilyInvalid},
      {"family as bytes", "85 1881 01 41 04 44 7f000001 16", ErrAddressFamilyInvalid},
      {"v4 with 16 bytes", "85 1881 01 04 50 00000000000000000000000000000001 16",
       ErrAddressInvalid},
      {"v6 with 4 bytes", "85 1881 01 06 44 7f000001 16", ErrAddressInvalid},
      {"address truncated", "85 1881 01 04 44 7f0000", ErrAddressInvalid},
      {"port missing", "85 1881 01 04 44 7f000001", ErrPortInvalid},
      {"port 0", "85 1881 01 04 44 7f000001 00", ErrPortInvalid},
      {"port 65536", "85 1881 01 04 44 7f000001 1a00010000", ErrPortInvalid},
      {"reserved head", "85 1881 01 04 44 7f000001 1c", ErrPortInvalid},
      {"unspecified", "85 1881 01 04 44 00000000 16", ErrAddressUnspecified},
      {"multicast", "85 1881 01 04 44 e0000001 16", ErrAddressMulticast},
  };
  for (const Case& c : cases) {
    std::string hex = c.hex;
    hex.erase(std::remove(hex.begin(), hex.end(), ' '), hex.end());
    auto got = Unmarshal(Hex(hex));
    ASSERT_FALSE(got.ok()) << c.name;
    // Compared by text because the table builds its CBOR errors from their codes.
    EXPECT_EQ(got.error().text(), c.want.text()) << c.name;
  }
  // The size is checked before the content: 0x85 is a fitting array head, and reading on would
  // have failed at the kind with the descriptor error instead.
  Bytes oversized(4097, 0x85);
  auto got = Unmarshal(oversized);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().text(), "CBOR_TRUNCATED_OR_OVERSIZED");
  Bytes hugeArray = Hex("9818");  // array of 24 items: not five
  EXPECT_EQ(Unmarshal(hugeArray).error().text(), "TCP_ENDPOINT_DESCRIPTOR_INVALID");
  // 65 items exceed the decoder's own limit, which is tested before the expected count of five;
  // the 24 items above stay within it and fail only on the count.
  Bytes tooLarge = Hex("9841");  // array of 65 items
  EXPECT_EQ(Unmarshal(tooLarge).error().text(), "CBOR_ARRAY_TOO_LARGE");
}

TEST(TcpResource, IsLoopback) {
  Bytes two(16, 0);
  two[15] = 2;
  Bytes mapped(16, 0);
  mapped[10] = 0xFF;
  mapped[11] = 0xFF;
  mapped[12] = 127;
  mapped[15] = 1;
  EXPECT_TRUE(IsLoopback(V4(127, 0, 0, 1, 22)));
  EXPECT_TRUE(IsLoopback(V4(127, 255, 255, 254, 22)));
  EXPECT_TRUE(IsLoopback(V6(V6Loopback(), 22)));
  EXPECT_FALSE(IsLoopback(V6(mapped, 22)));
  EXPECT_FALSE(IsLoopback(V6(two, 22)));
  EXPECT_FALSE(IsLoopback(V4(10, 0, 0, 1, 22)));
  EXPECT_FALSE(IsLoopback(V4(127, 0, 0, 1, 0)));
}

// The descriptor's own rules come first: an unknown feature with port 0 reports the port, and a
// multicast listener reports multicast and not the missing loopback.
TEST(TcpResource, ValidateForFeature) {
  EXPECT_EQ(ValidateForFeature(514, V4(10, 0, 0, 1, 22)).text(), "TCP_LISTENER_REQUIRES_LOOPBACK");
  EXPECT_TRUE(ValidateForFeature(514, V4(127, 0, 0, 2, 22)).ok());
  EXPECT_TRUE(ValidateForFeature(513, V4(10, 0, 0, 1, 22)).ok());
  EXPECT_TRUE(ValidateForFeature(515, V4(10, 0, 0, 1, 22)).ok());
  EXPECT_EQ(ValidateForFeature(1, V4(10, 0, 0, 1, 22)).text(), "TCP_ENDPOINT_FEATURE_MISMATCH");
  EXPECT_EQ(ValidateForFeature(1, V4(10, 0, 0, 1, 0)).text(), "TCP_PORT_INVALID");
  EXPECT_EQ(ValidateForFeature(514, V4(224, 0, 0, 1, 22)).text(), "TCP_ADDRESS_MULTICAST");
}

}  // namespace
}  // namespace kestry::protocol::tcpresource
