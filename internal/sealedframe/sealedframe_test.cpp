/*
 * Checks the sealed frame's layout against an independent one-shot seal, then round trips and
 * refusals of damaged or truncated frames. Each test builds its cipher from the same fixed key, so
 * sealing and opening agree.
 */
#include "internal/sealedframe/sealedframe.h"

#include <gtest/gtest.h>

#include "internal/base/crypto.h"
#include "internal/base/encoding.h"

namespace kestry::sealedframe {
namespace {

// Gives n consecutive byte values from start, wrapping past 255, so a shifted or reordered byte
// shows up in a comparison.
base::Bytes Pattern(uint8_t start, size_t n) {
  base::Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = uint8_t(start + i);
  return b;
}

base::crypto::AesGcm Cipher() { return *base::crypto::AesGcm::New(Pattern(1, 32)); }

const Salt kSalt = {0xa1, 0xa2, 0xa3, 0xa4};

TEST(SealedFrameTest, HeaderIsTheAssociatedDataAndTheNonceTail) {
  auto cipher = Cipher();
  const base::Bytes plain = Pattern(0x40, 5);
  base::Result<base::Bytes> frame = Seal(cipher, 7, 2, kSalt, 0x0102030405060708, plain);
  ASSERT_TRUE(frame.ok());
  ASSERT_EQ(frame->size(), HeaderBytes + plain.size() + base::crypto::kAesGcmTagSize);
  // Version 7 and direction 2, then the salt, then the counter with its most significant byte
  // first.
  const base::Bytes header = {7, 2, 0xa1, 0xa2, 0xa3, 0xa4, 1, 2, 3, 4, 5, 6, 7, 8};
  EXPECT_EQ(base::Bytes(frame->begin(), frame->begin() + HeaderBytes), header);
  // The same bytes as a one-shot seal with the header as AAD and bytes 2..13
  // as the nonce.
  base::Result<base::Bytes> sealed =
      base::crypto::AesGcmSeal(Pattern(1, 32), base::ByteView(header).subspan(2), header, plain);
  ASSERT_TRUE(sealed.ok());
  EXPECT_EQ(base::Bytes(frame->begin() + HeaderBytes, frame->end()), *sealed);
}

TEST(SealedFrameTest, OpensInPlace) {
  auto cipher = Cipher();
  base::Bytes frame = *Seal(cipher, 1, 1, kSalt, 42, Pattern(0x10, 3));
  Salt salt{};
  uint64_t counter = 0;
  ASSERT_TRUE(OpenInPlace(cipher, frame, salt, counter));
  // The whole buffer is compared, so leftover header or tag bytes would fail here.
  EXPECT_EQ(frame, Pattern(0x10, 3));
  EXPECT_EQ(salt, kSalt);
  EXPECT_EQ(counter, 42u);
}

TEST(SealedFrameTest, AnyChangedByteFailsAndWipes) {
  auto cipher = Cipher();
  const base::Bytes good = *Seal(cipher, 1, 1, kSalt, 9, Pattern(0x10, 4));
  // The 34 positions cover header, ciphertext and tag. Version and direction are not part of the
  // nonce, yet changing them fails too, because they are associated data.
  for (size_t i = 0; i < good.size(); ++i) {
    SCOPED_TRACE(i);
    // A fresh copy is needed on each round because a failed opening empties the buffer.
    base::Bytes frame = good;
    frame[i] ^= 0x80;
    Salt salt{};
    uint64_t counter = 0;
    EXPECT_FALSE(OpenInPlace(cipher, frame, salt, counter));
    EXPECT_TRUE(frame.empty());
  }
}

TEST(SealedFrameTest, EmptyPlaintextRoundTrips) {
  auto cipher = Cipher();
  base::Bytes frame = *Seal(cipher, 1, 1, kSalt, 1, {});
  ASSERT_EQ(frame.size(), HeaderBytes + base::crypto::kAesGcmTagSize);
  Salt salt{};
  uint64_t counter = 0;
  ASSERT_TRUE(OpenInPlace(cipher, frame, salt, counter));
  // An empty frame is also the result of a valid empty plaintext, so only the return value tells
  // success from failure.
  EXPECT_TRUE(frame.empty());
}

TEST(SealedFrameTest, ShorterThanHeaderAndTagFailsAndWipes) {
  auto cipher = Cipher();
  const base::Bytes good = *Seal(cipher, 1, 1, kSalt, 1, {});
  // Runs over lengths 0 to 29; 30 bytes, a header and a tag, is the shortest frame that can open.
  for (size_t n = 0; n < good.size(); ++n) {
    SCOPED_TRACE(n);
    base::Bytes frame(good.begin(), good.begin() + n);
    Salt salt{};
    uint64_t counter = 0;
    EXPECT_FALSE(OpenInPlace(cipher, frame, salt, counter));
    EXPECT_TRUE(frame.empty());
  }
}

}  // namespace
}  // namespace kestry::sealedframe
