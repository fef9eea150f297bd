/*
 * Checks the shared-cursor records, sealed datagrams, sender and receiver against fixed bytes and
 * error codes. Most receiver tests build a sender and a receiver from one root key and one
 * context, then change a single input so that the error or result points to that input alone. The
 * sender numbers its samples and seals them, and the receiver compares header fields with its
 * context, opens the frame and keeps the highest sequence it has accepted. A stale frame is a
 * successful call with a result text, while a wrong binding or key is an error.
 */
#include "internal/protocol/sharedcursor/sharedcursor.h"

#include <gtest/gtest.h>

#include <numeric>
#include <string>
#include <vector>

#include "internal/protocol/cbor/cbor.h"
#include "internal/protocol/cbor/cbor_testing.h"

namespace kestry::protocol::sharedcursor {
namespace {

using base::Bytes;
using cbor::testing::Cat;
using cbor::testing::Hex;

// Sixteen equal bytes, the id length the codec accepts; the tests use fifteen to provoke the id
// errors.
Bytes Id(uint8_t v) { return Bytes(16, v); }
const Bytes kRoot = [] {
  Bytes b(32);
  std::iota(b.begin(), b.end(), uint8_t(0));
  return b;
}();
const Bytes kSurface = Id(0x05);

// Generation 3, grant 01.., lane 02.. and surface generation 1. Tests copy this and change one
// field, so both ends agree on all the others.
ReceiverContext MakeContext(uint32_t direction = InitiatorToResponder) {
  return ReceiverContext{Context{3, Id(1), Id(2), direction}, kSurface, 1};
}

Payload MakePayload(uint32_t sequence, uint32_t x = 10, uint32_t y = 20) {
  return Payload{kSurface, 1, sequence, x, y, Visible};
}

TEST(Records, DescriptorAndPayloadVectors) {
  // Array of 4, then 19 06 02 for kind 1538, version 1, 50 for a 16-byte string, the surface id
  // and generation 1. The next check changes the kind to 1539.
  const Bytes desc = Cat({Hex("84 19 06 02 01 50"), kSurface, Hex("01")});
  EXPECT_EQ(*MarshalSurfaceDescriptor({kSurface, 1}), desc);
  ASSERT_TRUE(UnmarshalSurfaceDescriptor(desc).ok());
  EXPECT_TRUE(base::Is(
      UnmarshalSurfaceDescriptor(Cat({Hex("84 19 06 03 01 50"), kSurface, Hex("01")})).error(),
      ErrResourceDescriptorInvalid));
  EXPECT_TRUE(base::Is(
      UnmarshalSurfaceDescriptor(Cat({Hex("84 19 06 02 01 50"), kSurface, Hex("00")})).error(),
      ErrSurfaceGenerationInvalid));
  EXPECT_TRUE(base::Is(UnmarshalSurfaceDescriptor({}).error(), cbor::ErrTruncatedOrOversized));

  // Array of 8: 18 74 is tag 116, then version 1 and the surface id, then generation 1, sequence
  // 1, x 10, y 20 and visible 1. That is 5 + 16 + 5 = 26 bytes, as each of the last five numbers
  // fits in its head byte.
  const Bytes payload = Cat({Hex("88 18 74 01 50"), kSurface, Hex("01 01 0a 14 01")});
  EXPECT_EQ(*MarshalPayload(MakePayload(1)), payload);
  EXPECT_EQ(payload.size(), 26u);  // the smallest payload
  base::Result<Payload> back = UnmarshalPayload(payload);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back->X, 10u);
  // Generation and sequence now take five bytes each and the coordinates three each: 5 + 16 + 5 +
  // 5 + 3 + 3 + 1 = 38.
  Payload big{kSurface, UINT32_MAX, UINT32_MAX, 65535, 65535, 1};
  EXPECT_EQ(MarshalPayload(big)->size(), 38u);  // the largest payload
}

TEST(Records, PayloadRules) {
  struct Case {
    std::string name;
    Payload p;
    // A pointer, so that nullptr can mark a payload that must encode.
    const base::Error* want;
  };
  const std::vector<Case> cases = {
      {"edge coordinates", MakePayload(1, 65535, 65535), nullptr},
      {"x 65536", MakePayload(1, 65536, 0), &ErrCoordinateInvalid},
      {"y 65536", MakePayload(1, 0, 65536), &ErrCoordinateInvalid},
      {"visibility 2", Payload{kSurface, 1, 1, 0, 0, 2}, &ErrVisibilityInvalid},
      {"sequence 0", MakePayload(0), &ErrSequenceInvalid},
      {"generation 0", Payload{kSurface, 0, 1, 0, 0, 0}, &ErrSurfaceGenerationInvalid},
      {"short surface", Payload{Bytes(15, 5), 1, 1, 0, 0, 0}, &ErrSurfaceIDInvalid},
  };
  for (const Case& c : cases) {
    base::Result<Bytes> got = MarshalPayload(c.p);
    if (c.want == nullptr) {
      EXPECT_TRUE(got.ok()) << c.name;
    } else {
      EXPECT_TRUE(base::Is(got.error(), *c.want)) << c.name << ": " << got.error().text();
    }
  }
  // The decoder has to apply the same rules as the encoder, so these inputs are written by hand:
  // MarshalPayload would refuse to produce them.
  const Bytes head = Cat({Hex("88 18 74 01 50"), kSurface});
  EXPECT_TRUE(
      base::Is(UnmarshalPayload(Cat({head, Hex("01 01 0a 14 02")})).error(), ErrVisibilityInvalid));
  // 1a 00 01 00 00 is 65536, correctly encoded but one above the largest coordinate.
  EXPECT_TRUE(base::Is(UnmarshalPayload(Cat({head, Hex("01 01 1a 00 01 00 00 14 01")})).error(),
                       ErrCoordinateInvalid));
  // 18 0a is the value 10 in two bytes where one is enough. The value is in range, yet the longer
  // form is refused, and under the code of the field it stands in.
  EXPECT_TRUE(base::Is(UnmarshalPayload(Cat({head, Hex("01 01 18 0a 14 01")})).error(),
                       ErrCoordinateInvalid));
  EXPECT_TRUE(base::Is(UnmarshalPayload(Cat({head, Hex("01 01 0a 14 01 00")})).error(),
                       cbor::ErrTrailingData));
}

TEST(Datagram, SizesAndStrictDecoding) {
  const Context ctx = MakeContext().Context;
  base::Result<Bytes> small = Seal(kRoot, ctx, MakePayload(1));
  ASSERT_TRUE(small.ok()) << small.error().text();
  Context big_ctx = ctx;
  big_ctx.Generation = UINT32_MAX;
  base::Result<Bytes> big =
      Seal(kRoot, big_ctx, Payload{kSurface, UINT32_MAX, UINT32_MAX, 65535, 65535, 1});
  ASSERT_TRUE(big.ok());
  // The 38-byte payload grows by 16 when sealed, giving 54 bytes of ciphertext. Generation,
  // surface generation and sequence are all at their five-byte width here, so a new or wider field
  // changes this number.
  EXPECT_EQ(big->size(), 127u);  // the largest datagram
  base::Result<Datagram> d = UnmarshalDatagram(*small);
  ASSERT_TRUE(d.ok());
  // 26 bytes of payload plus 16 added by sealing.
  EXPECT_EQ(d->Ciphertext.size(), 42u);
  // The decoder rebuilds the associated data from the header, and it must equal what the sealing
  // side authenticated or no frame would open.
  EXPECT_EQ(d->AAD, *MarshalAAD(d->Header));
  // The size in advance, from a zero-filled ciphertext.
  Header h = d->Header;
  EXPECT_EQ(MarshalDatagram({h, Bytes(42, 0), {}})->size(), small->size());

  Bytes appended = *small;
  appended.push_back(0);
  EXPECT_TRUE(base::Is(UnmarshalDatagram(appended).error(), cbor::ErrTrailingData));
  EXPECT_TRUE(base::Is(UnmarshalDatagram(Bytes(257, 0x8a)).error(), ErrDatagramTooLarge));
  // Empty input shares the size error here, unlike the two record decoders, which report a CBOR
  // error for it.
  EXPECT_TRUE(base::Is(UnmarshalDatagram({}).error(), ErrDatagramTooLarge));
  Bytes long_head = *small;  // Generation 3 written as 18 03
  // Offset 4 follows the array head, the two-byte tag and the version.
  long_head.erase(long_head.begin() + 4);
  long_head.insert(long_head.begin() + 4, {0x18, 0x03});
  EXPECT_TRUE(base::Is(UnmarshalDatagram(long_head).error(), ErrGenerationInvalid));
  Bytes wrong_tag = *small;
  wrong_tag[2] = 0x76;
  EXPECT_TRUE(base::Is(UnmarshalDatagram(wrong_tag).error(), ErrDatagramInvalid));
  // MarshalAAD checks the length that the header claims, although no ciphertext is passed to it.
  h.CiphertextLength = 81;
  EXPECT_TRUE(base::Is(MarshalAAD(h).error(), ErrCiphertextLengthInvalid));
}

// Sequences arrive as 1, 3, 2, 3, 4, 4. Number 2 is overtaken by 3 and stays stale although it was
// never delivered, and a repeat of the newest is stale too, so acceptance needs a strictly higher
// sequence.
TEST(Receiver, NewestWins) {
  auto sender = std::move(NewSender(kRoot, MakeContext(), 1).value());
  auto receiver = std::move(NewReceiver(kRoot, MakeContext()).value());
  std::vector<Bytes> frames;
  for (int i = 0; i < 4; ++i) frames.push_back(*sender->Seal(Sample{uint32_t(i), 0, Visible}));
  struct Step {
    size_t frame;  // sequence - 1
    std::string_view want;
  };
  const Step steps[] = {{0, ResultAccepted},      {2, ResultAccepted}, {1, ResultStaleSequence},
                        {2, ResultStaleSequence}, {3, ResultAccepted}, {3, ResultStaleSequence}};
  for (const Step& s : steps) {
    base::Result<Received> got = receiver->Receive(frames[s.frame]);
    ASSERT_TRUE(got.ok()) << got.error().text();
    EXPECT_EQ(got->Result, s.want) << "sequence " << s.frame + 1;
    if (s.want == ResultAccepted) {
      EXPECT_EQ(got->Payload.Sequence, s.frame + 1);
      // The sender loop used i as x and numbered from 1, so x equals the sequence minus one and
      // shows that the right sample was opened.
      EXPECT_EQ(got->Payload.X, s.frame);
    } else {
      // A stale result must not carry cursor data that a caller could draw by mistake.
      EXPECT_TRUE(got->Payload.SurfaceID.empty());
    }
  }
  EXPECT_EQ(receiver->Latest(), 4u);
}

// Gaps are allowed because frames may be lost: a receiver whose latest sequence is 0 takes 1000 at
// once.
TEST(Receiver, FirstSampleMayHaveAnySequence) {
  auto sender = std::move(NewSender(kRoot, MakeContext(), 1000).value());
  auto receiver = std::move(NewReceiver(kRoot, MakeContext()).value());
  EXPECT_EQ(receiver->Receive(*sender->Seal({1, 2, 0}))->Result, ResultAccepted);
}

TEST(Receiver, StaleSurfaceAndBindingErrors) {
  auto receiver = std::move(NewReceiver(kRoot, MakeContext()).value());
  // Another surface id, under another key: stale, not an error, not opened.
  ReceiverContext other_surface = MakeContext();
  other_surface.SurfaceID = Id(0x66);
  // The different root key is what proves the order of steps: had the receiver tried to open this
  // frame, it would have returned ErrAuthenticationFailed instead of a stale result.
  auto s1 = std::move(NewSender(Bytes(32, 0xee), other_surface, 1).value());
  base::Result<Received> got = receiver->Receive(*s1->Seal({1, 1, 1}));
  ASSERT_TRUE(got.ok()) << got.error().text();
  EXPECT_EQ(got->Result, ResultStaleSurface);
  ReceiverContext other_generation = MakeContext();
  // A higher surface generation than the receiver's own counts as stale as well, so the comparison
  // is for equality and not for age.
  other_generation.SurfaceGeneration = 2;
  auto s2 = std::move(NewSender(kRoot, other_generation, 1).value());
  EXPECT_EQ(receiver->Receive(*s2->Seal({1, 1, 1}))->Result, ResultStaleSurface);
  EXPECT_EQ(receiver->Latest(), 0u);

  struct Case {
    std::string name;
    ReceiverContext ctx;
    const base::Error& want;
  };
  ReceiverContext grant = MakeContext(), lane = MakeContext(), direction = MakeContext(2);
  grant.Context.GrantID = Id(9);
  lane.Context.LaneID = Id(9);
  const std::vector<Case> cases = {{"grant", grant, ErrGrantBindingMismatch},
                                   {"lane", lane, ErrLaneBindingMismatch},
                                   {"direction", direction, ErrDirectionMismatch}};
  for (const Case& c : cases) {
    auto s = std::move(NewSender(kRoot, c.ctx, 1).value());
    EXPECT_TRUE(base::Is(receiver->Receive(*s->Seal({1, 1, 1})).error(), c.want)) << c.name;
  }
  // One flipped bit in the root with an unchanged context: every header field matches, so only
  // opening the frame can fail.
  Bytes other_root = kRoot;
  other_root[0] ^= 1;
  auto s3 = std::move(NewSender(other_root, MakeContext(), 1).value());
  EXPECT_TRUE(base::Is(receiver->Receive(*s3->Seal({1, 1, 1})).error(), ErrAuthenticationFailed));
  // None of the refused frames may move the latest sequence, or genuine frames with lower numbers
  // would turn stale.
  EXPECT_EQ(receiver->Latest(), 0u);
}

// Sender always encodes a payload, so this frame is sealed one level lower. Its ciphertext length
// of 16 is a zero-byte plaintext plus the 16 bytes that sealing adds. It authenticates, and the
// payload decoder then has to reject the empty plaintext.
TEST(Receiver, EmptyPlaintextThatAuthenticates) {
  Header h{3, Id(1), Id(2), 1, kSurface, 1, 1, 16};
  base::Result<Bytes> aad = MarshalAAD(h);
  ASSERT_TRUE(aad.ok());
  base::Result<KeyMaterial> m = Derive(kRoot, h);
  ASSERT_TRUE(m.ok());
  base::Result<Bytes> datagram = featureframe::SealFrame(*m, *aad, {});
  ASSERT_TRUE(datagram.ok());
  EXPECT_TRUE(base::Is(Open(kRoot, MakeContext().Context, *datagram).error(),
                       cbor::ErrTruncatedOrOversized));
}

TEST(Sender, SequenceRules) {
  ReceiverContext bad_grant = MakeContext();
  bad_grant.Context.GrantID = Bytes(15, 1);
  base::Result<std::unique_ptr<Sender>> s = NewSender(kRoot, bad_grant, 1);
  ASSERT_TRUE(s.ok());  // only the surface is checked at creation
  EXPECT_TRUE(base::Is((*s)->Seal({0, 0, 0}).error(), ErrGrantIDInvalid));
  // The second attempt fails in the same way, so a bad context is reported on each seal and not
  // just once.
  EXPECT_TRUE(base::Is((*s)->Seal({0, 0, 0}).error(), ErrGrantIDInvalid));

  // A failed seal uses its sequence up.
  auto sender = std::move(NewSender(kRoot, MakeContext(), 1).value());
  EXPECT_TRUE(base::Is(sender->Seal({65536, 0, 0}).error(), ErrCoordinateInvalid));
  EXPECT_EQ(UnmarshalDatagram(*sender->Seal({1, 1, 0}))->Header.Sequence, 2u);

  // Starting at UINT32_MAX leaves exactly one sequence. After it the sender reports exhaustion
  // instead of wrapping round to 0, which is not a valid sequence.
  auto last = std::move(NewSender(kRoot, MakeContext(), UINT32_MAX).value());
  auto receiver = std::move(NewReceiver(kRoot, MakeContext()).value());
  const Bytes newest = *last->Seal({1, 1, 1});
  EXPECT_TRUE(base::Is(last->Seal({1, 1, 1}).error(), ErrSequenceExhausted));
  EXPECT_EQ(receiver->Receive(newest)->Result, ResultAccepted);
  auto early = std::move(NewSender(kRoot, MakeContext(), 5).value());
  EXPECT_EQ(receiver->Receive(*early->Seal({1, 1, 1}))->Result, ResultStaleSequence);

  EXPECT_TRUE(base::Is(NewSender(kRoot, MakeContext(), 0).error(), ErrSequenceInvalid));
  EXPECT_TRUE(base::Is(NewSender(Bytes(31, 0), MakeContext(), 1).error(), ErrRootKeyInvalid));
  // The receiver checks its whole context when it is created, while NewSender accepted the same
  // bad grant above.
  EXPECT_TRUE(base::Is(NewReceiver(kRoot, bad_grant).error(), ErrGrantIDInvalid));
  EXPECT_TRUE(base::Is(NewReceiver(kRoot, MakeContext(3)).error(), ErrDirectionInvalid));
}

TEST(Lifecycle, CloseTwiceAndAfterwards) {
  auto sender = std::move(NewSender(kRoot, MakeContext(), 1).value());
  auto receiver = std::move(NewReceiver(kRoot, MakeContext()).value());
  // Sealed before closing, so that the receiver's error below can only come from its own closed
  // state.
  const Bytes frame = *sender->Seal({1, 1, 1});
  sender->Close();
  sender->Close();
  receiver->Close();
  receiver->Close();
  EXPECT_TRUE(base::Is(sender->Seal({1, 1, 1}).error(), ErrSenderClosed));
  EXPECT_TRUE(base::Is(receiver->Receive(frame).error(), ErrReceiverClosed));
}

}  // namespace
}  // namespace kestry::protocol::sharedcursor
