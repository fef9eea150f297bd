#include <gtest/gtest.h>

#include <thread>

#include "internal/testsupport/fake_clock.h"
#include "internal/testsupport/memory_transport.h"
#include "internal/testsupport/message_pipe.h"
#include "internal/testsupport/peer_pair.h"

namespace kestry::testsupport {
namespace {

using namespace std::chrono_literals;

std::string Text(const base::Bytes& b) { return std::string(base::AsText(b)); }

TEST(MemoryTransportTest, DeliversInOrderBothWays) {
  auto [a, b] = NewMemoryTransportPair();
  for (const char* f : {"1", "2", "3"}) {
    // All three sends finish before the first Pop on this same thread, so the default queue must
    // hold at least three frames or the test would block here.
    ASSERT_TRUE(a->SendFrame(*base::Background(), base::ToBytes(f)).ok());
  }
  ASSERT_TRUE(b->SendFrame(*base::Background(), base::ToBytes("back")).ok());
  EXPECT_EQ(Text(*b->IncomingFrames().Pop(*base::Background())), "1");
  EXPECT_EQ(Text(*b->IncomingFrames().Pop(*base::Background())), "2");
  EXPECT_EQ(Text(*b->IncomingFrames().Pop(*base::Background())), "3");
  EXPECT_EQ(Text(*a->IncomingFrames().Pop(*base::Background())), "back");
  // The count belongs to one end: the frame "back" sent by b does not add to it.
  EXPECT_EQ(a->SentCount(), 3u);
}

TEST(MemoryTransportTest, HookDropsDuplicatesAndAlters) {
  auto [a, b] = NewMemoryTransportPair();
  a->SetRecording(true);
  // The hook's result replaces the frame on its way to b: an empty list drops it, two entries
  // deliver it twice, and a changed copy arrives changed. The return type is spelled out because
  // it cannot be deduced from braced lists.
  a->SetSendHook([](const base::Bytes& f) -> std::vector<base::Bytes> {
    if (f == base::ToBytes("drop")) return {};
    if (f == base::ToBytes("dup")) return {f, f};
    base::Bytes g = f;
    g[0] = 'X';
    return {g};
  });
  for (const char* f : {"drop", "dup", "alter"}) {
    ASSERT_TRUE(a->SendFrame(*base::Background(), base::ToBytes(f)).ok());
  }
  EXPECT_EQ(Text(*b->IncomingFrames().Pop(*base::Background())), "dup");
  EXPECT_EQ(Text(*b->IncomingFrames().Pop(*base::Background())), "dup");
  EXPECT_EQ(Text(*b->IncomingFrames().Pop(*base::Background())), "Xlter");
  // Three sends gave 0 + 2 + 1 = 3 deliveries, all popped above, so an empty queue shows that
  // "drop" left nothing behind.
  EXPECT_EQ(b->IncomingFrames().Size(), 0u);
  EXPECT_EQ(a->SentFrames().size(), 3u);  // recorded before the hook
  // Inject puts the frame into b's own queue without passing a's send hook, which is why "again"
  // keeps its first letter where "alter" became "Xlter".
  ASSERT_TRUE(b->Inject(base::ToBytes("again")).ok());
  EXPECT_EQ(Text(*b->IncomingFrames().Pop(*base::Background())), "again");
}

TEST(MemoryTransportTest, CloseEndsBothSides) {
  auto [a, b] = NewMemoryTransportPair();
  ASSERT_TRUE(a->SendFrame(*base::Background(), base::ToBytes("queued")).ok());
  EXPECT_TRUE(b->Close().ok());
  // Only the end on which Close was called counts it, although the close takes effect at both.
  EXPECT_EQ(b->CloseCount(), 1);
  EXPECT_EQ(a->CloseCount(), 0);
  EXPECT_TRUE(a->Done().IsSet());
  EXPECT_TRUE(Is(a->SendFrame(*base::Background(), base::ToBytes("x")), ErrMemoryTransportClosed));
  // What was queued is still handed out, then the queue reports its end.
  EXPECT_EQ(Text(*b->IncomingFrames().Pop(*base::Background())), "queued");
  EXPECT_TRUE(Is(b->IncomingFrames().Pop(*base::Background()).error(), base::ErrQueueClosed));
  EXPECT_TRUE(Is(a->IncomingFrames().Pop(*base::Background()).error(), base::ErrQueueClosed));
}

TEST(MemoryTransportTest, FullQueueHoldsTheSenderWithinItsContext) {
  auto [a, b] = NewMemoryTransportPair({.capacity = 1, .offer_done = false});
  EXPECT_FALSE(a->Done().IsSet());  // not offered: it never fires
  // This frame fills the single place in b's queue, and nobody reads it, so the next send can only
  // wait until its 20 ms run out.
  ASSERT_TRUE(a->SendFrame(*base::Background(), base::ToBytes("1")).ok());
  auto [ctx, cancel] = base::WithTimeout(base::Background(), 20ms);
  EXPECT_TRUE(Is(a->SendFrame(*ctx, base::ToBytes("2")), base::ErrDeadlineExceeded));
  cancel();
  EXPECT_TRUE(a->Close().ok());
  // With offer_done off, even a real close leaves Done unset, unlike in the test above.
  EXPECT_FALSE(a->Done().IsSet());
}

TEST(MessagePipeTest, LimitsOrderAndClose) {
  auto [a, b] = NewMessagePipePair({.capacity = 8, .max_message_bytes = 4});
  // An empty message is refused with the same error as one above the limit of 4 bytes.
  EXPECT_TRUE(Is(a->Send(*base::Background(), {}), ErrMessagePipeTooLarge));
  EXPECT_TRUE(Is(a->Send(*base::Background(), base::AsBytes("12345")), ErrMessagePipeTooLarge));
  ASSERT_TRUE(a->Send(*base::Background(), base::AsBytes("1234")).ok());
  ASSERT_TRUE(a->Send(*base::Background(), base::AsBytes("5")).ok());
  // Only accepted messages are listed; the two refused ones leave no trace.
  EXPECT_EQ(a->Sent(), (std::vector<std::string>{"1234", "5"}));
  auto m = b->Incoming().Pop(*base::Background());
  EXPECT_EQ(std::string(base::AsText(m->view())), "1234");
  EXPECT_TRUE(a->Close().ok());
  EXPECT_TRUE(b->IsClosed());
  EXPECT_TRUE(Is(b->Send(*base::Background(), base::AsBytes("x")), ErrMessagePipeClosed));
}

TEST(FakeClockTest, MovesOnlyWhenAdvanced) {
  FakeClock clock;
  // The function is taken before Advance and must still see the moved time, so it reads the clock
  // at each call.
  auto now = clock.Func();
  base::TimePoint t0 = now();
  EXPECT_EQ(now(), t0);
  clock.Advance(15s);
  EXPECT_EQ(now() - t0, 15s);
}

// ---- Stream receive bounds of the in-memory peer pair ----

base::Bytes StreamId(uint8_t n) { return base::Bytes(16, n); }

base::Error SendOn(peersession::StreamLink& link, base::ByteView frame,
                   const base::Context& ctx = *base::Background()) {
  // Authorize and charge both admit the frame. The guard has to run the send it is given and pass
  // on its result, so the caller sees the channel's own error.
  return link.SendFrameGuardedAdmitted(
      ctx, frame, [] { return base::Error(); },
      [](const peersession::SendOperation& send) { return send(); }, [] { return base::Error(); });
}

// The joiner's end of a stream the initiator opens, with the joiner's bound
// recorded first when `bound_frame` is not 0.
struct BoundStream {
  PeerPair pair;
  std::shared_ptr<peersession::StreamLink> opener;  // the initiator's end
  std::shared_ptr<MemoryStream> receiver;           // the joiner's end
};

// The bound has to be recorded before the channel opens, because it is applied at opening and
// refused as too late afterwards. gtest's ASSERT macros need a void function, so failures here are
// only noted and callers must check that both ends are set.
BoundStream OpenBound(int64_t bound_frame, int64_t bound_queue, PeerPairOptions o = {}) {
  BoundStream b;
  b.pair = NewPeerPair(o);
  if (bound_frame != 0) {
    EXPECT_FALSE(b.pair.joiner->LimitStreamReceive(StreamId(1), bound_frame, bound_queue));
  }
  auto opened = b.pair.initiator->OpenStreamChannel(*base::Background(), StreamId(1));
  EXPECT_TRUE(opened.ok());
  if (opened.ok()) b.opener = *opened;
  auto accepted = b.pair.joiner->TryAcceptStream();
  EXPECT_TRUE(accepted.ok() && *accepted);
  // The accepted link has only the StreamLink interface; Streams() gives the same end as a
  // MemoryStream, with Inject and CloseReason. The newest is last.
  auto ends = b.pair.joiner->Streams();
  if (!ends.empty()) b.receiver = ends.back();
  return b;
}

TEST(MemoryPeerBoundsTest, ReceiveRulesOfABoundedEnd) {
  struct Case {
    const char* name;
    int64_t bound_frame;  // 0: no bound at the receiving end
    int64_t bound_queue;
    std::vector<size_t> injected;  // frame lengths, in order
    size_t readable;               // frames that stay readable
    std::string reason;            // the receiving end's close reason, "" open
  };
  // Frames after a violation are ignored. With a bound of 64, lengths 10, 65, 10 leave one
  // readable frame: the first is queued, the second closes the channel and the third does nothing.
  // With a queue of 2, lengths 1, 2, 3, 4 leave two, as the third finds the queue full.
  const std::vector<Case> cases = {
      {"frames up to the bound", 64, 4, {1, 64, 64}, 3, ""},
      {"one byte above the bound", 64, 4, {10, 65, 10}, 1, "STREAM_FRAME_INVALID"},
      {"empty frame", 64, 4, {10, 0}, 1, "STREAM_FRAME_INVALID"},
      {"frame into a full queue", 64, 2, {1, 2, 3, 4}, 2, "STREAM_RECEIVE_QUEUE_LIMIT"},
      {"full queue exactly", 64, 2, {1, 2}, 2, ""},
      {"unbounded end keeps the pair's limits", 0, 0, {16384, 16385}, 1, "STREAM_FRAME_INVALID"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BoundStream b = OpenBound(c.bound_frame, c.bound_queue);
    ASSERT_TRUE(b.receiver && b.opener);
    // Nothing reads between the injections, so the queue fills exactly as the case lists them.
    for (size_t n : c.injected) b.receiver->Inject(base::Bytes(n, 0x5a));
    EXPECT_EQ(b.receiver->CloseReason().text(), c.reason);
    EXPECT_EQ(b.receiver->Closed(), !c.reason.empty());
    if (!c.reason.empty()) {
      // The other end sees a plain close.
      auto sender_end = b.pair.initiator->Streams().back();
      EXPECT_EQ(sender_end->CloseReason().text(), "STREAM_CHANNEL_CLOSED");
      EXPECT_TRUE(b.opener->IncomingFrames().IsClosed());
    }
    // What arrived before the violation stays readable, in order.
    EXPECT_EQ(b.receiver->IncomingFrames().Size(), c.readable);
    for (size_t i = 0; i < c.readable; ++i) {
      auto f = b.receiver->IncomingFrames().TryPop();
      ASSERT_TRUE(f);
      EXPECT_EQ(f->size(), c.injected[i]);
    }
  }
}

TEST(MemoryPeerBoundsTest, SendsAgainstBoundedEnds) {
  // The bounded end itself refuses a longer frame and stays open.
  {
    PeerPair pair = NewPeerPair({});
    // Here the bound sits at the sending end, which applies it to its own sends as well.
    ASSERT_FALSE(pair.initiator->LimitStreamReceive(StreamId(2), 32, 4));
    auto opened = pair.initiator->OpenStreamChannel(*base::Background(), StreamId(2));
    ASSERT_TRUE(opened.ok());
    EXPECT_TRUE(Is(SendOn(**opened, base::Bytes(33, 1)), ErrMemoryFrameSizeInvalid));
    EXPECT_TRUE(Is(SendOn(**opened, base::Bytes()), ErrMemoryFrameSizeInvalid));
    ASSERT_FALSE(SendOn(**opened, base::Bytes(32, 1)));
    EXPECT_FALSE(pair.initiator->Streams().back()->Closed());
    // Of three attempts only the 32-byte frame counts; refused frames do not.
    EXPECT_EQ(pair.initiator->Streams().back()->SentFrames(), 1u);
  }
  // An unbounded sender's longer frame is handed over, and the bounded
  // receiver closes the channel.
  {
    BoundStream b = OpenBound(32, 4);
    ASSERT_TRUE(b.receiver && b.opener);
    ASSERT_FALSE(SendOn(*b.opener, base::Bytes(16, 1)));
    // The send itself succeeds, since the opener has no bound; the violation is found at the
    // receiving end and shows up in the next send.
    ASSERT_FALSE(SendOn(*b.opener, base::Bytes(33, 1)));
    EXPECT_EQ(b.receiver->CloseReason().text(), "STREAM_FRAME_INVALID");
    EXPECT_TRUE(Is(SendOn(*b.opener, base::Bytes(16, 1)), ErrMemoryStreamClosed));
    EXPECT_TRUE(b.receiver->IncomingFrames().TryPop());
    // The 33-byte frame closed the channel without being queued, so only the 16-byte one could be
    // read.
    EXPECT_FALSE(b.receiver->IncomingFrames().TryPop());
  }
  // A send towards a full bounded queue waits for room within its context,
  // without closing anything, and goes through once the reader made room.
  {
    BoundStream b = OpenBound(32, 1);
    ASSERT_TRUE(b.receiver && b.opener);
    ASSERT_FALSE(SendOn(*b.opener, base::Bytes(8, 1)));
    auto [ctx, cancel] = base::WithTimeout(base::Background(), 20ms);
    EXPECT_TRUE(Is(SendOn(*b.opener, base::Bytes(8, 2), *ctx), base::ErrDeadlineExceeded));
    cancel();
    EXPECT_FALSE(b.receiver->Closed());
    ASSERT_TRUE(b.receiver->IncomingFrames().TryPop());
    ASSERT_FALSE(SendOn(*b.opener, base::Bytes(8, 3)));
    auto f = b.receiver->IncomingFrames().TryPop();
    ASSERT_TRUE(f);
    // The value 3 shows that the frame of 2s, whose send timed out, was never delivered late.
    EXPECT_EQ((*f)[0], 3);
    // A close ends a waiting send too.
    ASSERT_FALSE(SendOn(*b.opener, base::Bytes(8, 4)));
    // Either thread may come first: a send that is already waiting is woken by the close, and one
    // that starts later finds the channel closed. Both end in the same error. The send has no
    // deadline, so a close that failed to wake it would hang the test.
    std::thread closer([&] { b.receiver->CloseWithReason(base::Error()).IgnoreError(); });
    EXPECT_TRUE(Is(SendOn(*b.opener, base::Bytes(8, 5)), ErrMemoryStreamClosed));
    // The check above is an EXPECT so that this join is always reached; destroying a joinable
    // thread would end the process.
    closer.join();
  }
  // Without a bound a full queue is back-pressure, not a close.
  {
    PeerPairOptions o;
    o.max_incoming_frames = 1;
    BoundStream b = OpenBound(0, 0, o);
    ASSERT_TRUE(b.receiver && b.opener);
    ASSERT_FALSE(SendOn(*b.opener, base::Bytes(8, 1)));
    // The context has no deadline, yet the call returns at once: only a bounded receiver makes
    // senders wait.
    EXPECT_TRUE(Is(SendOn(*b.opener, base::Bytes(8, 2)), ErrMemoryBackpressure));
    EXPECT_FALSE(b.receiver->Closed());
  }
}

TEST(MemoryPeerBoundsTest, RecordingBounds) {
  PeerPairOptions o;
  o.max_frame_bytes = 1000;
  o.max_incoming_frames = 10;
  o.max_frame_bounds = 3;
  PeerPair pair = NewPeerPair(o);
  MemoryPeer& j = *pair.joiner;
  struct Case {
    const char* name;
    base::Bytes id;
    int64_t frame;
    int64_t queue;
    std::string want;
  };
  // The cases run in order against one peer and build on each other. Ids 1, 2 and 3 take the three
  // places, so "again" meets a recorded id and id 4 finds no place. Refused calls take none.
  const std::vector<Case> cases = {
      {"short id", base::Bytes(15, 1), 10, 1, "STREAM_ID_INVALID"},
      {"zero frame", StreamId(1), 0, 1, "STREAM_FRAME_BOUND_INVALID"},
      {"negative frame", StreamId(1), -1, 1, "STREAM_FRAME_BOUND_INVALID"},
      {"frame above the pair's", StreamId(1), 1001, 1, "STREAM_FRAME_BOUND_INVALID"},
      {"zero queue", StreamId(1), 10, 0, "STREAM_FRAME_BOUND_INVALID"},
      {"queue above the pair's", StreamId(1), 10, 11, "STREAM_FRAME_BOUND_INVALID"},
      {"largest", StreamId(1), 1000, 10, ""},
      {"again", StreamId(1), 10, 1, "STREAM_FRAME_BOUND_DUPLICATE"},
      {"second", StreamId(2), 10, 1, ""},
      {"third", StreamId(3), 10, 1, ""},
      {"one too many", StreamId(4), 10, 1, "STREAM_FRAME_BOUND_LIMIT"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(j.LimitStreamReceive(c.id, c.frame, c.queue).text(), c.want);
  }
  EXPECT_EQ(j.PendingStreamFrameBounds(), 3u);
  // The other end keeps its own bounds.
  EXPECT_FALSE(pair.initiator->LimitStreamReceive(StreamId(1), 10, 1));
  // Forgetting frees a place; malformed or unknown ids change nothing.
  j.ForgetStreamFrameLimit(base::Bytes(3, 1));
  j.ForgetStreamFrameLimit(StreamId(9));
  EXPECT_EQ(j.PendingStreamFrameBounds(), 3u);
  j.ForgetStreamFrameLimit(StreamId(3));
  EXPECT_EQ(j.PendingStreamFrameBounds(), 2u);
  // Id 4, refused earlier, now fits in the place that id 3 gave up, so ids 1, 2 and 4 are pending.
  ASSERT_FALSE(j.LimitStreamReceive(StreamId(4), 10, 1));
  // Opening uses the bound of each end once.
  auto opened = pair.initiator->OpenStreamChannel(*base::Background(), StreamId(2));
  ASSERT_TRUE(opened.ok());
  // The initiator opened the channel, yet the joiner's bound for id 2 was used up: 3 pending
  // became 2.
  EXPECT_EQ(j.PendingStreamFrameBounds(), 2u);
  EXPECT_TRUE(Is(j.LimitStreamReceive(StreamId(2), 10, 1), ErrMemoryFrameBoundTooLate));
  auto end = j.Streams().back();
  // 11 bytes is far below the pair's 1000 but one above the recorded 10, so the close proves that
  // the bound was applied to this end.
  end->Inject(base::Bytes(11, 1));
  EXPECT_EQ(end->CloseReason().text(), "STREAM_FRAME_INVALID");
  // A closed channel's id may be bounded again.
  EXPECT_FALSE(j.LimitStreamReceive(StreamId(2), 10, 1));
  // The opener recorded none for this id; its bound for another one stays.
  EXPECT_EQ(pair.initiator->PendingStreamFrameBounds(), 1u);
}

}  // namespace
}  // namespace kestry::testsupport
