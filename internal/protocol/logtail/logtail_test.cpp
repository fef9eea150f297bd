/*
 * Checks the log-tail records, sender and receiver against exact byte sizes and error texts, using
 * one fixed key and a clock moved by hand. Record tests call the marshal functions directly.
 * Sender tests pass sealed frames to a receiver on the same clock, which must be advanced between
 * successful seals. Receiver tests build frames with the stateless Seal, so numbering or binding
 * can be wrong while the encryption is valid. A failure that closes a stream ends its use, so
 * further cases start with new objects.
 */
#include "internal/protocol/logtail/logtail.h"

#include <gtest/gtest.h>

#include <memory>

#include "internal/protocol/cbor/cbor_testing.h"

namespace kestry::protocol::logtail {
namespace {

using base::Bytes;
using base::ByteView;
using cbor::testing::Cat;
using cbor::testing::Filled;
using cbor::testing::Hex;
using std::chrono::milliseconds;
using TimePoint = std::chrono::steady_clock::time_point;

// Copies of this struct, and the functions made by fn(), share one time point through the pointer.
// Moving it therefore changes the time seen by senders and receivers created earlier.
struct FakeClock {
  std::shared_ptr<TimePoint> now = std::make_shared<TimePoint>(std::chrono::seconds(1000));
  Clock fn() const {
    auto p = now;
    return [p] { return *p; };
  }
  void Advance(milliseconds d) const { *now += d; }
};

// Both ends derive from this root key, which has to be RootKeyBytes (64) long.
Bytes Key() { return Filled(RootKeyBytes, 0x42); }
const Bytes kTail = Filled(16, 0x11);

// The defaults sit on the edge of what is accepted: the shortest interval and the largest event
// and byte limits. Tests pass smaller limits to reach them quickly. Direction and
// ProducerDirection must agree, and SourceGeneration starts at 1 because a receiver rejects 0.
ReceiverContext MakeContext(uint32_t interval = 50, uint32_t max_events = 256,
                            uint32_t max_bytes = 65536) {
  Context c;
  c.Generation = 1;
  c.GrantID = Filled(16, 0x22);
  c.LaneID = Filled(16, 0x33);
  c.Direction = InitiatorToResponder;
  c.TailID = kTail;
  c.TailGeneration = 1;
  c.SourceIdentifier = 1;
  c.FieldSet = 1;
  c.MinimumIntervalMS = interval;
  c.MaximumEvents = max_events;
  c.MaximumSealedBytes = max_bytes;
  c.SourceGeneration = 1;
  return {c, InitiatorToResponder};
}

// Values are in the order Kind, Severity, Component, EventCode, DiscardedCount. Fields the kind
// does not carry stay 0, as they do after decoding.
const UnsequencedEvent kInfo{EventStructured, SeverityInfo, ComponentSession, CodeStarted, 0};
const UnsequencedEvent kRotate{EventRotated, 0, 0, 0, 0};
const UnsequencedEvent kDiscard{EventRedacted, 0, 0, 0, 1};

// Builds the full event expected from kInfo, kRotate or kDiscard once the sender has added
// identity and counters, so results compare with plain equality.
Event MakeEvent(uint32_t kind, uint32_t seq, uint32_t source_generation = 1) {
  Event e;
  e.TailID = kTail;
  e.TailGeneration = 1;
  e.SourceGeneration = source_generation;
  e.Sequence = seq;
  e.Kind = kind;
  if (kind == EventStructured) {
    e.Severity = 1;
    e.Component = 1;
    e.EventCode = 1;
  }
  if (kind == EventRedacted) e.DiscardedCount = 1;
  return e;
}

// Sizes follow from CBOR's shortest integer form: up to 23 takes one byte, up to 255 two, up to
// 65535 three, and 65536 five. The 28-byte event gains a 16-byte tag to make 44 bytes of
// ciphertext. Header fields before its length take 107 bytes; the AAD adds a two-byte length for
// 109, while the frame adds a two-byte head and the ciphertext for 153.
TEST(LogTailRecords, SizesAndLayouts) {
  ResourceDescriptor d{kTail, 1, 1, 1, 1, 50, 256, 65536};
  auto enc = MarshalResourceDescriptor(d);
  ASSERT_TRUE(enc.ok());
  EXPECT_EQ(enc->size(), 35u);
  EXPECT_EQ(*UnmarshalResourceDescriptor(*enc), d);
  EXPECT_EQ(MarshalEvent(MakeEvent(1, 1))->size(), 28u);
  EXPECT_EQ(MarshalEvent(MakeEvent(2, 1))->size(), 25u);
  EXPECT_EQ(MarshalEvent(MakeEvent(3, 1))->size(), 26u);
  EXPECT_EQ(*MarshalEvent(MakeEvent(3, 1)),
            Cat({Hex("88 18 8a 01 50"), kTail, Hex("01 01 01 03 01")}));
  // Generation, tail generation, source generation and sequence all 1.
  const Context& c = MakeContext().Context;
  auto f1 = Seal(Key(), c, MakeEvent(1, 1));
  ASSERT_TRUE(f1.ok()) << f1.error().text();
  EXPECT_EQ(f1->size(), 153u);
  auto rec = UnmarshalEncrypted(*f1);
  ASSERT_TRUE(rec.ok());
  EXPECT_EQ(rec->AAD.size(), 109u);
  EXPECT_EQ(MarshalEncrypted(*rec)->size(), 153u);
  Context rotated = c;
  rotated.SourceGeneration = 2;
  EXPECT_EQ(Seal(Key(), rotated, MakeEvent(2, 1, 2))->size(), 150u);
  EXPECT_EQ(Seal(Key(), c, MakeEvent(3, 1))->size(), 151u);
  Event many = MakeEvent(3, 1);
  // A count of 100 needs two bytes where 1 needed one, so the frame grows from 151 to 152.
  many.DiscardedCount = 100;
  EXPECT_EQ(Seal(Key(), c, many)->size(), 152u);
  Context tail24 = c;
  // 24 is the first value needing a second byte. It appears in both the header and the encrypted
  // event, so the frame grows by two, from 153 to 155.
  tail24.TailGeneration = 24;
  Event e24 = MakeEvent(1, 1);
  e24.TailGeneration = 24;
  EXPECT_EQ(Seal(Key(), tail24, e24)->size(), 155u);
}

TEST(LogTailRecords, DescriptorRules) {
  // Each bad row breaks one field, so the expected code is unambiguous. The interval has a lower
  // bound of 50 but accepts the largest uint32, while the event and byte limits reject 0 and one
  // past their maximum.
  struct Case {
    ResourceDescriptor d;
    const char* want;
  } cases[] = {
      {{kTail, 1, 1, 1, 1, 49, 256, 65536}, "LOG_TAIL_INTERVAL_INVALID"},
      {{kTail, 1, 1, 1, 1, 50, 256, 65536}, ""},
      {{kTail, 1, 1, 1, 1, 4294967295u, 256, 65536}, ""},
      {{kTail, 1, 1, 1, 1, 50, 0, 65536}, "LOG_TAIL_EVENT_LIMIT_INVALID"},
      {{kTail, 1, 1, 1, 1, 50, 257, 65536}, "LOG_TAIL_EVENT_LIMIT_INVALID"},
      {{kTail, 1, 1, 1, 1, 50, 256, 0}, "LOG_TAIL_BYTE_LIMIT_INVALID"},
      {{kTail, 1, 1, 1, 1, 50, 256, 65537}, "LOG_TAIL_BYTE_LIMIT_INVALID"},
      {{kTail, 1, 1, 2, 1, 50, 256, 65536}, "LOG_TAIL_SOURCE_IDENTIFIER_INVALID"},
      {{kTail, 0, 1, 1, 1, 50, 256, 65536}, "LOG_TAIL_GENERATION_INVALID"},
      {{kTail, 1, 3, 1, 1, 50, 256, 65536}, "LOG_TAIL_DIRECTION_INVALID"},
  };
  for (const Case& c : cases) {
    auto r = MarshalResourceDescriptor(c.d);
    EXPECT_EQ(r.ok() ? "" : r.error().text(), c.want) << c.d.MinimumIntervalMS;
  }
  EXPECT_EQ(UnmarshalResourceDescriptor({}).error().text(), "LOG_TAIL_RESOURCE_DESCRIPTOR_INVALID");
  // TailGeneration 1 written with a two-byte head.
  Bytes long_head =
      Cat({Hex("8a 18 89 01 50"), kTail, Hex("18 01 01 01 01 18 32 19 01 00 1a 00 01 00 00")});
  // The value 1 is legal, but 18 01 is not its shortest form. The reader reports this under the
  // field's own code.
  EXPECT_EQ(UnmarshalResourceDescriptor(long_head).error().text(), "LOG_TAIL_GENERATION_INVALID");
}

TEST(LogTailRecords, EventDecodeErrors) {
  // Holds the six items before Kind without an array head, so each case can prepend its own count:
  // 87 for seven items, 88 for eight, 8a for ten.
  const Bytes head = Cat({Hex("18 8a 01 50"), kTail, Hex("01 01 01")});
  // Empty input shares the size code with input of 513 bytes, one over the plaintext limit. The
  // item count has to match the kind: a rotation that claims ten items is refused although its
  // kind is valid.
  struct Case {
    const char* name;
    Bytes in;
    const char* want;
  } cases[] = {
      {"empty", {}, "LOG_TAIL_PLAINTEXT_TOO_LARGE"},
      {"oversized", Filled(513, 0x8a), "LOG_TAIL_PLAINTEXT_TOO_LARGE"},
      {"kind 2 with 10 items", Cat({Hex("8a"), head, Hex("02 01 01 01")}),
       "LOG_TAIL_EVENT_INVALID"},
      {"six items", Cat({Hex("86 18 8a 01 50"), kTail, Hex("01 01")}), "LOG_TAIL_EVENT_INVALID"},
      {"huge head", Hex("98 41"), "LOG_TAIL_EVENT_INVALID"},
      {"not an array", Hex("01"), "LOG_TAIL_EVENT_INVALID"},
      {"unknown kind", Cat({Hex("87"), head, Hex("04")}), "LOG_TAIL_EVENT_KIND_INVALID"},
      {"severity 4", Cat({Hex("8a"), head, Hex("01 04 01 01")}), "LOG_TAIL_SEVERITY_INVALID"},
      {"count 257", Cat({Hex("88"), head, Hex("03 19 01 01")}), "LOG_TAIL_DISCARDED_COUNT_INVALID"},
      {"trailing", Cat({Hex("87"), head, Hex("02 00")}), "CBOR_TRAILING_DATA"},
      {"wrong tag", Cat({Hex("87 18 8b 01 50"), kTail, Hex("01 01 01 02")}),
       "LOG_TAIL_EVENT_INVALID"},
      {"sequence 0", Cat({Hex("87 18 8a 01 50"), kTail, Hex("01 01 00 02")}),
       "LOG_TAIL_SEQUENCE_INVALID"},
  };
  for (const Case& c : cases) {
    auto r = UnmarshalEvent(c.in);
    EXPECT_FALSE(r.ok()) << c.name;
    // EXPECT_FALSE does not stop the test, so the error is read only after checking again that
    // there is one.
    if (!r.ok()) {
      EXPECT_EQ(r.error().text(), c.want) << c.name;
    }
  }
  auto rotation = UnmarshalEvent(Cat({Hex("87"), head, Hex("02")}));
  ASSERT_TRUE(rotation.ok());
  EXPECT_EQ(*rotation, MakeEvent(2, 1));
}

TEST(LogTailSender, NumbersRotatesAndPaces) {
  FakeClock clock;
  auto sender = *NewSenderWithClockAndSequence(Key(), MakeContext(), clock.fn(), 1);
  auto receiver = *NewReceiverWithClock(Key(), MakeContext(), clock.fn());
  std::vector<Event> got;
  // An ASSERT here leaves just this lambda, not the test, so a failed send shows up again in the
  // count of collected events.
  auto send = [&](const UnsequencedEvent& e) {
    auto f = sender->Seal(e);
    ASSERT_TRUE(f.ok()) << f.error().text();
    auto ev = receiver->Receive(*f);
    ASSERT_TRUE(ev.ok()) << ev.error().text();
    got.push_back(*ev);
  };
  send(kInfo);
  clock.Advance(milliseconds(49));
  // At 49 ms the seal is refused without using up a sequence number; one millisecond later the
  // same event goes out as number 2.
  EXPECT_TRUE(base::Is(sender->Seal(kInfo).error(), ErrRateLimited));
  clock.Advance(milliseconds(1));
  send(kInfo);
  clock.Advance(milliseconds(50));
  send(kRotate);
  clock.Advance(milliseconds(50));
  UnsequencedEvent bad = kInfo;
  bad.Severity = 0;
  // An invalid event also leaves the counters and pacing alone, so kDiscard can follow at the same
  // instant and takes number 4.
  EXPECT_EQ(sender->Seal(bad).error().text(), "LOG_TAIL_SEVERITY_INVALID");
  send(kDiscard);
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[0], MakeEvent(1, 1, 1));
  EXPECT_EQ(got[1], MakeEvent(1, 2, 1));
  // The rotation event already carries the new source generation 2, and later events keep it.
  EXPECT_EQ(got[2], MakeEvent(2, 3, 2));
  EXPECT_EQ(got[3], MakeEvent(3, 4, 2));
}

TEST(LogTailSender, LimitsClose) {
  FakeClock clock;
  {
    // The largest uint32 is still a usable sequence number; the seal after it has no successor and
    // closes the sender.
    auto s = *NewSenderWithClockAndSequence(Key(), MakeContext(), clock.fn(), 0xFFFFFFFF);
    auto f = s->Seal(kInfo);
    ASSERT_TRUE(f.ok());
    EXPECT_EQ(UnmarshalEncrypted(*f)->Header.Sequence, 0xFFFFFFFFu);
    // Wait out the interval so that a rate limit cannot be the reason for the refusal.
    clock.Advance(milliseconds(50));
    EXPECT_EQ(s->Seal(kInfo).error().text(), "LOG_TAIL_SEQUENCE_EXHAUSTED");
    EXPECT_TRUE(base::Is(s->Seal(kInfo).error(), ErrSenderClosed));
  }
  {
    // A structured frame is 151 bytes under a 300-byte budget.
    auto s = *NewSenderWithClockAndSequence(Key(), MakeContext(50, 256, 300), clock.fn(), 1);
    // The budget counts whole frames on both ends: 151 fits in 300, but a second frame would make
    // 302. Frames are two bytes shorter than with the default limit because 300 encodes in three
    // bytes and 65536 in five.
    auto r = *NewReceiverWithClock(Key(), MakeContext(50, 256, 300), clock.fn());
    auto f1 = s->Seal(kInfo);
    ASSERT_TRUE(f1.ok());
    EXPECT_EQ(f1->size(), 151u);
    ASSERT_TRUE(r->Receive(*f1).ok());
    clock.Advance(milliseconds(50));
    EXPECT_EQ(s->Seal(kInfo).error().text(), "LOG_TAIL_BYTE_LIMIT_REACHED");
    EXPECT_TRUE(base::Is(s->Seal(kInfo).error(), ErrSenderClosed));
    // The receiver closes on the second frame before opening it.
    Bytes second = *Seal(Key(), MakeContext(50, 256, 300).Context, MakeEvent(1, 2));
    EXPECT_TRUE(base::Is(r->Receive(second).error(), ErrFeatureBytesExceeded));
  }
  {
    auto s = *NewSenderWithClockAndSequence(Key(), MakeContext(50, 1), clock.fn(), 1);
    ASSERT_TRUE(s->Seal(kInfo).ok());
    clock.Advance(milliseconds(50));
    EXPECT_TRUE(base::Is(s->Seal(kInfo).error(), ErrEventLimit));
  }
  {
    const TimePoint start = *clock.now;
    auto s = *NewSenderWithClockAndSequence(Key(), MakeContext(), clock.fn(), 1);
    *clock.now = start + milliseconds(30000);
    // Idle time runs from creation when nothing has been sent, and exactly 30000 ms already counts
    // as expired.
    EXPECT_EQ(s->Seal(kInfo).error().text(), "LOG_TAIL_IDLE_TIMEOUT");
    auto s2 = *NewSenderWithClockAndSequence(Key(), MakeContext(), clock.fn(), 1);
    *clock.now -= milliseconds(1);
    // A clock reading earlier than the sender's creation is treated as an expired lifetime.
    EXPECT_EQ(s2->Seal(kInfo).error().text(), "LOG_TAIL_DURATION_EXCEEDED");
  }
  EXPECT_EQ(NewSenderWithClockAndSequence(Key(), MakeContext(), clock.fn(), 0).error().text(),
            "LOG_TAIL_SEQUENCE_INVALID");
}

TEST(LogTailReceiver, OrderAndGenerations) {
  FakeClock clock;
  const Context c = MakeContext().Context;
  Context c2 = c;
  c2.SourceGeneration = 2;
  // Seal keeps no state, so these frames can carry numbers and source generations a real sender
  // would not produce, yet still authenticate.
  Bytes s1 = *Seal(Key(), c, MakeEvent(1, 1));
  Bytes s2 = *Seal(Key(), c, MakeEvent(1, 2));
  Bytes s2_gen2 = *Seal(Key(), c2, MakeEvent(1, 2, 2));
  Bytes r2_gen1 = *Seal(Key(), c, MakeEvent(2, 2, 1));
  Bytes flipped = s1;
  // The ciphertext is the last item of the frame, so the header still decodes and matches, and
  // authentication has to catch the change.
  flipped.back() ^= 1;
  Context other_session = c;
  other_session.Generation = 2;
  Context other_grant = c;
  other_grant.GrantID = Filled(16, 0x55);
  struct Case {
    const char* name;
    std::vector<Bytes> frames;
    const char* want;
  } cases[] = {
      {"gap", {s2}, "LOG_TAIL_SEQUENCE_GAP"},
      {"replay", {s1, s1}, "LOG_TAIL_SEQUENCE_REPLAYED"},
      {"generation without rotation", {s1, s2_gen2}, "LOG_TAIL_SOURCE_GENERATION_GAP"},
      {"rotation keeps generation", {s1, r2_gen1}, "LOG_TAIL_ROTATION_SOURCE_GENERATION_INVALID"},
      {"flipped", {flipped}, "LOG_TAIL_AUTHENTICATION_FAILED"},
      {"session", {*Seal(Key(), other_session, MakeEvent(1, 1))}, "LOG_TAIL_GENERATION_MISMATCH"},
      {"grant", {*Seal(Key(), other_grant, MakeEvent(1, 1))}, "LOG_TAIL_GRANT_BINDING_MISMATCH"},
      {"oversized", {Filled(1025, 0)}, "LOG_TAIL_FRAME_TOO_LARGE"},
  };
  for (const Case& tc : cases) {
    auto r = *NewReceiverWithClock(Key(), MakeContext(), clock.fn());
    // All frames but the last must be accepted; the last one must give the expected error. A new
    // receiver per case is needed because that error closes it.
    for (size_t i = 0; i + 1 < tc.frames.size(); ++i) {
      ASSERT_TRUE(r->Receive(tc.frames[i]).ok()) << tc.name;
      clock.Advance(milliseconds(1));
    }
    EXPECT_EQ(r->Receive(tc.frames.back()).error().text(), tc.want) << tc.name;
    // Even s1, a good first frame, now gets the closed error, which shows that the failure was
    // final.
    EXPECT_EQ(r->Receive(s1).error().text(), "LOG_TAIL_RECEIVER_CLOSED") << tc.name;
  }
  // Frames 1 ms apart are fine for the receiver; the event limit is checked
  // before the frame is looked at.
  auto r = *NewReceiverWithClock(Key(), MakeContext(50, 1), clock.fn());
  ASSERT_TRUE(r->Receive(*Seal(Key(), MakeContext(50, 1).Context, MakeEvent(1, 1))).ok());
  clock.Advance(milliseconds(1));
  EXPECT_EQ(r->Receive(Hex("00")).error().text(), "LOG_TAIL_EVENT_LIMIT_REACHED");
  // 300 s after creation.
  const TimePoint start = *clock.now;
  auto aged = *NewReceiverWithClock(Key(), MakeContext(), clock.fn());
  uint32_t seq = 1;
  // Steps of 29999 ms stay just under the idle limit. The tenth frame arrives at 299990 ms, so at
  // 300000 ms only 10 ms have been idle and the lifetime limit is what fails.
  for (int i = 1; i <= 10; ++i) {
    *clock.now = start + milliseconds(29999 * i);
    ASSERT_TRUE(aged->Receive(*Seal(Key(), c, MakeEvent(1, seq++))).ok()) << i;
  }
  *clock.now = start + milliseconds(300000);
  EXPECT_EQ(aged->Receive(*Seal(Key(), c, MakeEvent(1, seq))).error().text(),
            "LOG_TAIL_DURATION_EXCEEDED");
}

TEST(LogTailReceiver, ContextRules) {
  ReceiverContext rc = MakeContext();
  // Zero would skip the comparison in a stateless call, but a receiver needs a real starting value
  // to follow rotations.
  rc.Context.SourceGeneration = 0;
  EXPECT_EQ(NewReceiverWithClock(Key(), rc, nullptr).error().text(),
            "LOG_TAIL_SOURCE_GENERATION_INVALID");
  rc = MakeContext();
  // Direction 2 is legal by itself; it fails because the context's Direction is still 1.
  rc.ProducerDirection = 2;
  EXPECT_EQ(NewReceiverWithClock(Key(), rc, nullptr).error().text(),
            "LOG_TAIL_PRODUCER_DIRECTION_MISMATCH");
  rc = MakeContext();
  rc.Context.Generation = 0;  // never validated
  EXPECT_TRUE(NewReceiverWithClock(Key(), rc, nullptr).ok());
  // The root key must be 64 bytes, so 32, the size of a record key, is refused.
  EXPECT_TRUE(base::Is(NewReceiverWithClock(Filled(32), MakeContext(), nullptr).error(),
                       ErrRootKeyInvalid));
  // The paired names are one error, so a caller may test for either.
  EXPECT_TRUE(ErrIntervalNotElapsed.SameAs(ErrRateLimited));
  EXPECT_TRUE(ErrByteLimit.SameAs(ErrFeatureBytesExceeded));
}

}  // namespace
}  // namespace kestry::protocol::logtail
