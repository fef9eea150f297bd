/*
 * Pins the key schedules to fixed OpenSSL output and checks framing, sealing, binding, counter and
 * wiping rules on small inputs. Keys and plaintexts are counting bytes, so each run sees the same
 * data. Sealing is checked by agreement of two paths: the frame sealed in place must equal the one
 * built from a separately sealed ciphertext. The shared values are constants, so the tests do not
 * depend on their order.
 */
#include "internal/protocol/featureframe/featureframe.h"

#include <gtest/gtest.h>

#include <numeric>

#include "internal/base/crypto.h"
#include "internal/protocol/cbor/cbor.h"
#include "internal/protocol/cbor/cbor_testing.h"

namespace kestry::protocol::featureframe {
namespace {

using cbor::testing::Cat;
using cbor::testing::Hex;

// Each code is distinct, so a test can tell which of the passed-in errors came back.
const base::Error kRootInvalid = base::Error::New("TEST_ROOT_KEY_INVALID");
const base::Error kDerivationFailed = base::Error::New("TEST_KEY_DERIVATION_FAILED");
const base::Error kAuthFailed = base::Error::New("TEST_AUTHENTICATION_FAILED");

// Gives 0, 1, 2 and so on. The uint8_t start value makes the count wrap, so in Counting(300) byte
// 255 is 0xFF and byte 256 is 0 again.
base::Bytes Counting(size_t n) {
  base::Bytes b(n);
  std::iota(b.begin(), b.end(), uint8_t(0));
  return b;
}

base::Bytes View(const base::SecretBytes& s) {
  return base::Bytes(s.view().begin(), s.view().end());
}

// Any array whose last item is an integer serves as associated data here.
const base::Bytes kAAD = Hex("8c 18 82 01 1a 01 02 03 04");

TEST(SuiteLabel, IsBuiltFromTheProfileName) {
  EXPECT_EQ(SuiteLabel("collab.document.v1"), "KestryFeature/collab.document.v1/E2EE-v1");
  // 14 bytes of prefix, 23 of profile name and 8 of suffix make 45.
  EXPECT_EQ(SuiteLabel("collab.shared-cursor.v1").size(), 45u);
  EXPECT_EQ(SuiteLabel("log.tail.v1"), "KestryFeature/log.tail.v1/E2EE-v1");
}

// Expected values from the OpenSSL command line, with info = 002c || label || aad:
//   openssl kdf -keylen 44 -kdfopt digest:SHA512 -kdfopt mode:EXPAND_ONLY
//     -kdfopt hexkey:000102...1f
//     -kdfopt hexinfo:002c<hex of "KestryFeature/collab.document.v1/E2EE-v1">8c1882011a01020304
//     HKDF
TEST(DeriveFormA, MatchesOpensslHkdfExpand) {
  const std::string label = SuiteLabel("collab.document.v1");
  base::Result<KeyMaterial> m =
      DeriveFormA(Counting(32), label, kAAD, kRootInvalid, kDerivationFailed);
  // ASSERT ends the test here on an error, so the dereferences below run only on a result that
  // holds a value.
  ASSERT_TRUE(m.ok()) << m.error().text();
  EXPECT_EQ(View(m->Key), Hex("2C307292A967C486E14CABA0EC38029B89EB61A0E67128B75A7BA6F4BC705097"));
  EXPECT_EQ(View(m->Nonce), Hex("416AA2255C58601D0B644428"));
  // Form (a) keeps the info without a block counter, while form (b) below keeps the trailing 0x01
  // as well.
  EXPECT_EQ(View(m->LabeledInfo), Cat({Hex("002c"), base::AsBytes(label), kAAD}));
}

// Expected values from the OpenSSL command line, with info = label || aad:
//   openssl kdf -keylen 44 -kdfopt digest:SHA512 -kdfopt mode:EXPAND_ONLY
//     -kdfopt hexkey:000102...3f
//     -kdfopt hexinfo:<hex of "KestryFeature/collab.playback.v1/E2EE-v1">8c1882011a01020304 HKDF
TEST(DeriveFormB, MatchesOpensslHkdfExpand) {
  const std::string label = SuiteLabel("collab.playback.v1");
  base::Result<KeyMaterial> m = DeriveFormB(Counting(64), label, kAAD, kRootInvalid);
  ASSERT_TRUE(m.ok()) << m.error().text();
  EXPECT_EQ(View(m->Key), Hex("F86C174C62E9DD4ED601414A483665B5875255DC974FA00E0365D626CE133EE9"));
  EXPECT_EQ(View(m->Nonce), Hex("57011EEA27DFF5C0AAFDC7C0"));
  EXPECT_EQ(View(m->LabeledInfo), Cat({base::AsBytes(label), kAAD, Hex("01")}));
}

TEST(Derive, RefusesRootKeysOfTheWrongLength) {
  // 31 and 33 sit on either side of the valid length, and 64 is the length form (b) takes, so a
  // root key meant for the other form is refused too.
  for (size_t n : {0, 31, 33, 64}) {
    base::Result<KeyMaterial> m =
        DeriveFormA(Counting(n), "x", kAAD, kRootInvalid, kDerivationFailed);
    EXPECT_TRUE(base::Is(m.error(), kRootInvalid)) << n;
  }
  for (size_t n : {0, 32, 63, 65}) {
    EXPECT_TRUE(base::Is(DeriveFormB(Counting(n), "x", kAAD, kRootInvalid).error(), kRootInvalid))
        << n;
  }
}

// openssl kdf -keylen 100 -kdfopt digest:SHA512 -kdfopt mode:EXPAND_ONLY
//   -kdfopt hexkey:000102...1f -kdfopt hexinfo:0102 HKDF
TEST(HkdfExpand, ChainsBlocksAndBoundsTheLength) {
  // 100 bytes need two blocks, 64 from the first and 36 from the second, so this also covers
  // feeding T(1) into T(2).
  base::SecretBytes out = HkdfExpand(Counting(32), Hex("0102"), 100);
  EXPECT_EQ(View(out),
            Hex("91E4915CFDF82A565F5379D2634E7C369F4C5B1A5D53BAB2540A9D6C7DB16363743D01DACFB116ED"
                "A717CF01658AC737189F9B76CE77FCFF2BBADE2178F5589DDAC12060E04A0CB066F9CA95A7524D0C"
                "6DF38080BFD7944F90DAC0D2EB8761C04F9A94C9"));
  EXPECT_EQ(HkdfExpand(Counting(32), Hex("0102"), MaxExpandBytes).size(), MaxExpandBytes);
  EXPECT_TRUE(HkdfExpand(Counting(32), Hex("0102"), 0).empty());
  EXPECT_TRUE(HkdfExpand(Counting(32), Hex("0102"), MaxExpandBytes + 1).empty());
}

TEST(KeyMaterial, ZeroWipesEveryMember) {
  base::Result<KeyMaterial> m =
      DeriveFormA(Counting(32), "label", kAAD, kRootInvalid, kDerivationFailed);
  ASSERT_TRUE(m.ok());
  m->Zero();
  // Empty means that Zero also drops the length; the members are not left as 32, 12 or more zero
  // bytes.
  EXPECT_TRUE(m->Key.empty());
  EXPECT_TRUE(m->Nonce.empty());
  EXPECT_TRUE(m->LabeledInfo.empty());
}

TEST(FrameFromAAD, ReplacesTheLengthItemByTheCiphertext) {
  // [130, 1, 7, 20]: the length item 20 (one byte) becomes a 20-byte string.
  const base::Bytes aad = Hex("84 18 82 01 07 14");
  const base::Bytes ct = Counting(20);
  // Only the major type in the last head changes: 0x14 is the integer 20, and 0x40 + 0x14 = 0x54
  // opens a 20-byte string.
  EXPECT_EQ(FrameFromAAD(aad, ct), Cat({Hex("84 18 82 01 07 54"), ct}));
  // A length of 300 is a three-byte head in both forms.
  const base::Bytes aad300 = Hex("84 18 82 01 07 19 01 2c");
  const base::Bytes ct300 = Counting(300);
  const base::Bytes frame = FrameFromAAD(aad300, ct300);
  // 0x012C is 300. The first head byte goes from 0x19 to 0x59 and the two length bytes stay as
  // they are.
  EXPECT_EQ(frame, Cat({Hex("84 18 82 01 07 59 01 2c"), ct300}));
  EXPECT_TRUE(FrameMatchesAAD(frame, aad300, 300));
  base::Bytes longer = frame;
  longer.push_back(0);
  // The right size is 5 + 3 + 300 = 308 bytes; with 309 the size test refuses the frame.
  EXPECT_FALSE(FrameMatchesAAD(longer, aad300, 300));
  base::Bytes altered = frame;
  // Index 4 is the item 7, inside the copied prefix. Size and head still match, so only the prefix
  // comparison can refuse this frame.
  altered[4] = 8;
  EXPECT_FALSE(FrameMatchesAAD(altered, aad300, 300));
}

TEST(SealFrame, SealsIntoTheFrameAndOpensBack) {
  base::Result<KeyMaterial> m =
      DeriveFormA(Counting(32), "label", kAAD, kRootInvalid, kDerivationFailed);
  ASSERT_TRUE(m.ok());
  const base::Bytes plaintext = Counting(4);  // sealed length 20
  // The last item 0x14 is 20, the 4 plaintext bytes plus the 16-byte tag, as SealFrame requires.
  const base::Bytes aad = Hex("84 18 82 01 07 14");
  base::Result<base::Bytes> frame = SealFrame(*m, aad, plaintext);
  ASSERT_TRUE(frame.ok()) << frame.error().text();
  base::Result<base::Bytes> expected =
      base::crypto::AesGcmSeal(m->Key.view(), m->Nonce.view(), aad, plaintext);
  ASSERT_TRUE(expected.ok());
  EXPECT_EQ(*frame, FrameFromAAD(aad, *expected));

  // Skips the five prefix bytes and the one-byte string head 0x54. The view points into the frame,
  // which must stay alive while it is used.
  base::ByteView sealed = base::ByteView(*frame).subspan(6);
  base::Result<base::SecretBytes> opened = OpenSealed(*m, aad, sealed, kAuthFailed);
  ASSERT_TRUE(opened.ok());
  EXPECT_EQ(View(*opened), plaintext);
  base::Bytes bad(sealed.begin(), sealed.end());
  bad[0] ^= 1;
  EXPECT_TRUE(base::Is(OpenSealed(*m, aad, bad, kAuthFailed).error(), kAuthFailed));
  // The sealed bytes are intact here; one changed header item, 7 to 8, is enough to fail
  // authentication.
  EXPECT_TRUE(
      base::Is(OpenSealed(*m, Hex("84 18 82 01 08 14"), sealed, kAuthFailed).error(), kAuthFailed));
  // One byte short of a tag, so this is refused before any cipher is set up.
  EXPECT_TRUE(base::Is(OpenSealed(*m, aad, Counting(15), kAuthFailed).error(), kAuthFailed));
}

TEST(CheckBinding, ReportsTheFirstDifferenceInOrder) {
  const base::Error gen = base::Error::New("GEN"), grant = base::Error::New("GRANT"),
                    lane = base::Error::New("LANE"), dir = base::Error::New("DIR");
  // BindingCodes holds references, so the four errors above must outlive it.
  const BindingCodes codes{gen, grant, lane, dir};
  const Context ctx{7, base::Bytes(16, 1), base::Bytes(16, 2), 1};
  const base::Bytes g(16, 1), l(16, 2), other(16, 9);
  struct Case {
    uint32_t generation;
    base::Bytes grant, lane;
    uint32_t direction;
    const base::Error* want;
  };
  // Rows with several differences prove the order: in the second all four fields differ and the
  // generation code wins. The last row has the right byte values but 15 of them, so only the
  // length gives it away. A null want means success.
  const Case cases[] = {
      {7, g, l, 1, nullptr},   {8, other, other, 2, &gen}, {7, other, other, 2, &grant},
      {7, g, other, 2, &lane}, {7, g, l, 2, &dir},         {7, base::Bytes(15, 1), l, 1, &grant},
  };
  for (const Case& c : cases) {
    base::Error err = CheckBinding(c.generation, c.grant, c.lane, c.direction, ctx, codes);
    if (c.want == nullptr) {
      EXPECT_TRUE(err.ok()) << err.text();
    } else {
      EXPECT_TRUE(base::Is(err, *c.want)) << err.text();
    }
  }
}

TEST(Counters, AdvanceWrapsToExhaustionAndOrderIsStrict) {
  EXPECT_EQ(Advance(1), 2u);
  EXPECT_EQ(Advance(0xFFFFFFFE), 0xFFFFFFFFu);
  EXPECT_EQ(Advance(0xFFFFFFFF), 0u);
  EXPECT_EQ(CheckOrder(1, 1), Order::kExpected);
  EXPECT_EQ(CheckOrder(1, 2), Order::kReplayed);
  EXPECT_EQ(CheckOrder(3, 2), Order::kGap);
  // After 0xFFFFFFFF was accepted the expected value is 0: everything is a gap.
  EXPECT_EQ(CheckOrder(1, 0), Order::kGap);
  EXPECT_EQ(CheckOrder(0xFFFFFFFF, 0), Order::kGap);
}

TEST(Counters, LatestSequenceKeepsTheNewest) {
  LatestSequence latest;
  // The initial value is 0, so any sequence from 1 up is newer, and a jump to 1000 is no error.
  EXPECT_TRUE(latest.IsNewer(1000));
  latest.Accept(1000);
  EXPECT_FALSE(latest.IsNewer(1000));
  EXPECT_FALSE(latest.IsNewer(999));
  EXPECT_TRUE(latest.IsNewer(1001));
  // Accept stores what it is given without comparing, so callers ask IsNewer first. At the maximum
  // no sequence can be newer.
  latest.Accept(0xFFFFFFFF);
  EXPECT_FALSE(latest.IsNewer(0xFFFFFFFF));
}

TEST(SnapshotInterval, OnlyTheSnapshotKindPassesAtTheLimit) {
  // The snapshot kind is 3 and the interval 2: one mutation is still below the limit, two reach
  // it, and kind 3 passes even then.
  EXPECT_FALSE(SnapshotRequired(1, 3, 1, 2));
  EXPECT_TRUE(SnapshotRequired(1, 3, 2, 2));
  EXPECT_FALSE(SnapshotRequired(3, 3, 2, 2));
}

TEST(WipeOnExit, WipesOnScopeExit) {
  // The buffers are declared outside the inner block, so they outlive the guard and can be
  // inspected after its destructor has run.
  base::Bytes a = Counting(8), b = Counting(3);
  { WipeOnExit guard(a, b); }
  EXPECT_TRUE(a.empty());
  EXPECT_TRUE(b.empty());
}

}  // namespace
}  // namespace kestry::protocol::featureframe
