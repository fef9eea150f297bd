/*
 * Exercises the per-stream bookkeeping and the payload sealing that the encrypted feature streams
 * build on. The first half drives StreamState and CheckCounter with hand-set times and counters,
 * probing the value on either side of each limit. The second half seals a small payload through
 * SealTest, which keeps the header bytes, digest and ciphertext seen on the way, then feeds those
 * parts to OpenPayload one alteration at a time. The error codes are made up here and passed in,
 * so a match shows that the helpers return the caller's codes and not their own.
 */
#include "internal/protocol/featureframe/stream.h"

#include <gtest/gtest.h>

#include <numeric>

#include "internal/protocol/cbor/cbor.h"
#include "internal/protocol/cbor/cbor_testing.h"

namespace kestry::protocol::featureframe {
namespace {

using cbor::testing::Hex;
using std::chrono::milliseconds;
using TimePoint = StreamState::TimePoint;

const base::Error kDuration = base::Error::New("TEST_DURATION_EXCEEDED");
const base::Error kIdle = base::Error::New("TEST_IDLE_TIMEOUT");
const base::Error kExhausted = base::Error::New("TEST_EXHAUSTED");
const base::Error kReplayed = base::Error::New("TEST_REPLAYED");
const base::Error kGap = base::Error::New("TEST_GAP");
const base::Error kRootInvalid = base::Error::New("TEST_ROOT_KEY_INVALID");
const base::Error kAuthFailed = base::Error::New("TEST_AUTHENTICATION_FAILED");
const base::Error kDigestMismatch = base::Error::New("TEST_PAYLOAD_DIGEST_MISMATCH");
const base::Error kHeaderInvalid = base::Error::New("TEST_HEADER_INVALID");

// Ten seconds of total life and three seconds without activity, both in milliseconds. The idle
// limit is the shorter one, so a test has to commit frames on the way to reach the duration limit.
const LifetimeRule kRule{10000, 3000, kDuration, kIdle};
const CounterCodes kCounter{kExhausted, kReplayed, kGap};
const PayloadCodes kPayload{kRootInvalid, kAuthFailed, kDigestMismatch};

// The next value 0 means the counter has run out, and that is decided before the comparison: {0,
// 0} is exhausted although the two are equal. Otherwise a lower counter is a replay (3 when 4 is
// due) and a higher one a gap (5 when 4 is due).
TEST(CheckCounter, ExhaustedThenReplayedThenGap) {
  struct Case {
    uint32_t counter, next;
    const base::Error* want;  // null: in order
  } cases[] = {
      {1, 1, nullptr},     {7, 7, nullptr},     {UINT32_MAX, UINT32_MAX, nullptr},
      {1, 0, &kExhausted}, {0, 0, &kExhausted}, {3, 4, &kReplayed},
      {0, 1, &kReplayed},  {5, 4, &kGap},       {UINT32_MAX, 1, &kGap},
  };
  for (const Case& c : cases) {
    base::Error err = CheckCounter(c.counter, c.next, kCounter);
    if (c.want == nullptr) {
      EXPECT_FALSE(err) << c.counter << " vs " << c.next << ": " << err.text();
    } else {
      EXPECT_TRUE(base::Is(err, *c.want)) << c.counter << " vs " << c.next << ": " << err.text();
    }
  }
}

// Gives the tests a stream whose first expected counter is 5 and whose clock reads now_, so
// assigning now_ moves time. t0_ must stay declared before now_, because members are initialised
// in declaration order and now_ copies it.
class StreamStateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    state_.Start([this] { return now_; }, 5);
  }
  TimePoint t0_ = TimePoint{} + std::chrono::hours(1);
  TimePoint now_ = t0_;
  StreamState state_;
};

// Both limits are refused at the exact value: 2999 ms after the start passes and 3000 ms is idle.
// One millisecond before the start is behind both clocks, and the duration code wins.
TEST_F(StreamStateTest, LifetimeComesBeforeIdleAndRefusesABackwardClock) {
  EXPECT_FALSE(state_.CheckLifetime(t0_, kRule));
  EXPECT_FALSE(state_.CheckLifetime(t0_ + milliseconds(2999), kRule));
  EXPECT_TRUE(base::Is(state_.CheckLifetime(t0_ + milliseconds(3000), kRule), kIdle));
  EXPECT_TRUE(base::Is(state_.CheckLifetime(t0_ - milliseconds(1), kRule), kDuration));
  // Activity moves the idle clock but not the lifetime clock.
  for (int i = 1; i <= 3; ++i) state_.Commit(t0_ + milliseconds(2500 * i), 10);
  // The last commit was at 7500 ms, so 9999 ms is 2499 ms of silence and passes. At 10000 ms the
  // silence is 2500 ms, still under the idle limit, so the refusal can come only from the total
  // duration.
  EXPECT_FALSE(state_.CheckLifetime(t0_ + milliseconds(9999), kRule));
  EXPECT_TRUE(base::Is(state_.CheckLifetime(t0_ + milliseconds(10000), kRule), kDuration));
  // Behind the last activity counts as idle.
  EXPECT_TRUE(base::Is(state_.CheckLifetime(t0_ + milliseconds(7499), kRule), kIdle));
}

// The clock is asked again on each Now call, which is why a change to now_ after SetUp shows up. A
// null clock must still give usable times: a reading taken just after Start has to fall within
// both limits.
TEST_F(StreamStateTest, NowComesFromTheClock) {
  now_ = t0_ + milliseconds(42);
  EXPECT_EQ(state_.Now(), now_);
  StreamState system;
  system.Start(nullptr);
  EXPECT_FALSE(system.CheckLifetime(system.Now(), kRule));
}

// Before the first commit there is nothing to measure from, so even a frame at the start time is
// not too early. After a commit at 100 ms, 1099 ms is 999 ms later and too early, while 1100 ms
// meets the interval exactly. A time behind the commit also counts as too early.
TEST_F(StreamStateTest, IntervalCountsFromTheLastCommittedFrame) {
  EXPECT_FALSE(state_.TooEarly(t0_, 1000));
  state_.Commit(t0_ + milliseconds(100), 10);
  EXPECT_TRUE(state_.TooEarly(t0_ + milliseconds(1099), 1000));
  EXPECT_FALSE(state_.TooEarly(t0_ + milliseconds(1100), 1000));
  EXPECT_TRUE(state_.TooEarly(t0_ + milliseconds(99), 1000));
}

// The budget compares the bytes already committed plus the new ones with the limit, and reaching
// the limit is allowed. After 60 and 40 bytes, 0 more fits in 100 and 1 more does not.
TEST_F(StreamStateTest, CommitCountsAndAdvancesResetForgets) {
  EXPECT_EQ(state_.next(), 5u);
  EXPECT_EQ(state_.count(), 0u);
  EXPECT_FALSE(state_.OverBudget(100, 100));
  EXPECT_TRUE(state_.OverBudget(101, 100));
  state_.Commit(t0_, 60);
  state_.Commit(t0_, 40);
  EXPECT_EQ(state_.next(), 7u);
  EXPECT_EQ(state_.count(), 2u);
  EXPECT_FALSE(state_.OverBudget(0, 100));
  EXPECT_TRUE(state_.OverBudget(1, 100));
  // Both commits were at t0_, so TooEarly can be false at t0_ only if Reset also drops the last
  // commit time. The next counter becomes 0, which CheckCounter reports as exhausted, so a reset
  // stream accepts no counter until it is started again.
  state_.Reset();
  EXPECT_EQ(state_.next(), 0u);
  EXPECT_EQ(state_.count(), 0u);
  EXPECT_FALSE(state_.OverBudget(100, 100));
  EXPECT_FALSE(state_.TooEarly(t0_, 1000));
}

// Committing UINT32_MAX wraps the next counter to 0, the value CheckCounter treats as exhausted.
// The wrap is therefore the end mark, not a restart from the beginning.
TEST(StreamState, CounterExhaustsAfterTheLastValue) {
  StreamState state;
  state.Start(nullptr, UINT32_MAX);
  state.Commit(state.Now(), 1);
  EXPECT_EQ(state.next(), 0u);
}

// [7, payload_sha256, ciphertext_length]: enough of a header for the helpers.
base::Result<base::Bytes> TestAAD(base::ByteView digest, uint32_t ciphertext_length) {
  cbor::Encoder enc;
  enc.Array(3);
  enc.Uint(7);
  enc.Bytes(digest);
  enc.Uint(ciphertext_length);
  return enc.Output();
}

// Counts up from 0, so the key has the length Form B asks for and no two neighbouring bytes are
// equal.
base::Bytes Root() {
  base::Bytes b(FormBRootKeyBytes);
  std::iota(b.begin(), b.end(), uint8_t(0));
  return b;
}

// A sealed frame together with the parts that went into it, so that tests can open or alter one
// part without parsing the frame.
struct Sealed {
  base::Bytes frame, aad, digest, ciphertext;
};

// Seals the plaintext and records what SealPayload hands to the header callback. The callback gets
// the digest and ciphertext length before the header exists, because the header has to contain
// both.
Sealed SealTest(base::ByteView plaintext) {
  Sealed out;
  base::Result<base::Bytes> frame = SealPayload(
      Root(), "TestLabel", kRootInvalid, base::Bytes(plaintext.begin(), plaintext.end()),
      [&](base::ByteView digest, uint32_t ciphertext_length) {
        out.digest.assign(digest.begin(), digest.end());
        base::Result<base::Bytes> aad = TestAAD(digest, ciphertext_length);
        if (aad.ok()) out.aad = *aad;
        return aad;
      });
  // An ASSERT macro returns without a value and cannot be used in a function that returns Sealed,
  // hence the EXPECT followed by an explicit return.
  EXPECT_TRUE(frame.ok()) << frame.error().text();
  if (!frame.ok()) return out;
  out.frame = *frame;
  // The ciphertext is the tail of the frame and is longer than the plaintext by the authentication
  // tag, so 4 plaintext bytes give the last 4 + AEADTagBytes bytes.
  const size_t n = plaintext.size() + AEADTagBytes;
  out.ciphertext.assign(frame->end() - n, frame->end());
  return out;
}

// The digest given to the header is the SHA-256 of the plaintext, not of the ciphertext. Equal
// frames from both routes show that the same root, label, header and plaintext give the same
// bytes, with nothing random added.
TEST(SealPayload, BindsTheDigestAndMatchesTheSharedFrameForm) {
  const base::Bytes plaintext = Hex("83 01 02 03");
  Sealed s = SealTest(plaintext);
  const base::crypto::Digest32 want = base::crypto::Sha256(plaintext);
  EXPECT_EQ(s.digest, base::Bytes(want.begin(), want.end()));
  // The same bytes as sealing by hand with the shared primitives.
  base::Result<KeyMaterial> m = DeriveFormB(Root(), "TestLabel", s.aad, kRootInvalid);
  ASSERT_TRUE(m.ok());
  base::Result<base::Bytes> by_hand = SealFrame(*m, s.aad, plaintext);
  ASSERT_TRUE(by_hand.ok());
  EXPECT_EQ(s.frame, *by_hand);
  EXPECT_TRUE(FrameMatchesAAD(s.frame, s.aad, s.ciphertext.size()));
}

// A failure of the header callback must come back unchanged, not replaced by a code of the sealing
// step. The one-byte root is then refused with the code passed in for that purpose.
TEST(SealPayload, PassesHeaderAndKeyFailuresThrough) {
  base::Result<base::Bytes> r = SealPayload(
      Root(), "TestLabel", kRootInvalid, Hex("01"),
      [](base::ByteView, uint32_t) -> base::Result<base::Bytes> { return kHeaderInvalid; });
  EXPECT_TRUE(base::Is(r.error(), kHeaderInvalid));
  r = SealPayload(Hex("00"), "TestLabel", kRootInvalid, Hex("01"), TestAAD);
  EXPECT_TRUE(base::Is(r.error(), kRootInvalid));
}

TEST(OpenPayload, OpensTheSealedPayloadAndRefusesEveryAlteration) {
  const base::Bytes plaintext = Hex("83 01 02 03");
  Sealed s = SealTest(plaintext);
  base::Result<base::SecretBytes> opened =
      OpenPayload(Root(), "TestLabel", s.aad, s.ciphertext, s.digest, kPayload);
  ASSERT_TRUE(opened.ok()) << opened.error().text();
  EXPECT_EQ(base::Bytes(opened->view().begin(), opened->view().end()), plaintext);

  EXPECT_TRUE(
      base::Is(OpenPayload(Hex("00"), "TestLabel", s.aad, s.ciphertext, s.digest, kPayload).error(),
               kRootInvalid));
  // Another label derives other keys from the same root, so the failure shows up as a failed
  // authentication, just as a changed ciphertext byte does.
  EXPECT_TRUE(
      base::Is(OpenPayload(Root(), "OtherLabel", s.aad, s.ciphertext, s.digest, kPayload).error(),
               kAuthFailed));
  base::Bytes tampered = s.ciphertext;
  tampered[0] ^= 1;
  EXPECT_TRUE(base::Is(
      OpenPayload(Root(), "TestLabel", s.aad, tampered, s.digest, kPayload).error(), kAuthFailed));
  // A header that authenticates but names another digest.
  base::Bytes other_digest = s.digest;
  // Only the digest argument changes, in its last byte; the header bytes still match the
  // ciphertext. Decryption therefore succeeds and the refusal comes from comparing the plaintext's
  // digest.
  other_digest[31] ^= 1;
  EXPECT_TRUE(base::Is(
      OpenPayload(Root(), "TestLabel", s.aad, s.ciphertext, other_digest, kPayload).error(),
      kDigestMismatch));
}

}  // namespace
}  // namespace kestry::protocol::featureframe
