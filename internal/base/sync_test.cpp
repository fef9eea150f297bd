/*
 * Checks the waiting primitives one by one: Queue with its hooks and room signal, WaitAny, Event,
 * LatestSlot and WaitGroup. Blocking paths are driven either by a second thread or by a deadline
 * of a few milliseconds, so a wait that should time out does so quickly. Results written by
 * another thread are read only after a join or a WaitGroup wait has ordered them.
 */
#include "internal/base/sync.h"

#include <gtest/gtest.h>

#include <thread>

#include "internal/base/context.h"

namespace kestry::base {
namespace {

using namespace std::chrono_literals;

TEST(QueueTest, BoundedFifoWithClose) {
  Queue<int> q(2);
  EXPECT_TRUE(q.TryPush(1).ok());
  EXPECT_TRUE(q.TryPush(2).ok());
  EXPECT_TRUE(Is(q.TryPush(3), ErrQueueFull));
  q.Close();
  EXPECT_TRUE(Is(q.TryPush(4), ErrQueueClosed));
  // What was queued before Close is still handed out, then the close.
  EXPECT_EQ(*q.Pop(*Background()), 1);
  EXPECT_EQ(*q.Pop(*Background()), 2);
  EXPECT_TRUE(Is(q.Pop(*Background()).error(), ErrQueueClosed));
}

TEST(QueueTest, PopWaitsForProducerAndPushWaitsForRoom) {
  Queue<int> q(1);
  std::thread producer([&] {
    // With a capacity of 1 the producer has to wait for room whenever the consumer has not yet
    // taken the previous item.
    for (int i = 0; i < 100; ++i) ASSERT_TRUE(q.Push(*Background(), i).ok());
  });
  for (int i = 0; i < 100; ++i) {
    auto v = q.Pop(*Background());
    ASSERT_TRUE(v.ok());
    EXPECT_EQ(*v, i);
  }
  producer.join();
}

TEST(QueueTest, WaitsEndWithTheContext) {
  Queue<int> q(1);
  auto [ctx, cancel] = WithTimeout(Background(), 10ms);
  EXPECT_TRUE(Is(q.Pop(*ctx).error(), ErrDeadlineExceeded));
  ASSERT_TRUE(q.TryPush(1).ok());
  // The context already ended during the Pop above, and the queue is full. Push tries for room
  // before it looks at the context, so with a free place it would have succeeded.
  EXPECT_TRUE(Is(q.Push(*ctx, 2), ErrDeadlineExceeded));
  cancel();
  // Gets 1: the failed Push added nothing, and the item queued before it is still there.
  auto r = q.PopUntil(*Background(), Clock::now() + 1ms);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->value(), 1);
  // Running into the deadline is not an error: the result is ok and holds an empty optional.
  auto empty = q.PopUntil(*Background(), Clock::now() + 1ms);
  ASSERT_TRUE(empty.ok());
  EXPECT_FALSE(empty->has_value());
}

TEST(QueueTest, RoomSignalAndPopHookFollowTheConsumer) {
  Queue<int> q(1);
  std::vector<int> taken;
  q.SetPopHook([&](const int& v) { taken.push_back(v); });
  ASSERT_TRUE(q.TryPush(7).ok());
  Event never;
  // Full: a producer waiting on the room signal stays asleep until a pop.
  EXPECT_EQ(WaitAny({&never, &q.RoomSignal()}, Clock::now() + 1ms), -1);
  std::thread consumer([&] { EXPECT_EQ(*q.Pop(*Background()), 7); });
  // Index 1 is the room signal. The pop may come before or during this wait; room stays ready
  // until the next push.
  EXPECT_EQ(WaitAny({&never, &q.RoomSignal()}), 1);
  // The pop hook appends to `taken` on the consumer's thread, so the join must come before this
  // thread pops again or reads it.
  consumer.join();
  ASSERT_TRUE(q.TryPush(8).ok());
  EXPECT_EQ(q.TryPop(), 8);
  EXPECT_EQ(taken, (std::vector<int>{7, 8}));
  // Closing wakes a waiting producer too.
  ASSERT_TRUE(q.TryPush(9).ok());
  // The queue is full with 9, so readiness can only come from the close.
  q.Close();
  EXPECT_TRUE(q.RoomSignal().Ready());
}

TEST(QueueTest, ReadyHookRunsAfterEveryAddAndTheClose) {
  Queue<int> q(2);
  int calls = 0;
  // The hook may take from the queue: it runs outside the queue's lock.
  std::vector<int> seen;
  q.SetReadyHook([&] {
    ++calls;
    while (auto v = q.TryPop()) seen.push_back(*v);
  });
  ASSERT_TRUE(q.TryPush(1).ok());
  ASSERT_TRUE(q.Push(*Background(), 2).ok());
  // A third item fits a queue of two because the hook has emptied it after each add.
  ASSERT_TRUE(q.TryPush(3).ok());
  EXPECT_EQ(seen, (std::vector<int>{1, 2, 3}));
  q.Close();
  // Three adds and one close make four calls; the refused push below returns before it reaches the
  // hook.
  EXPECT_EQ(calls, 4);
  EXPECT_TRUE(Is(q.TryPush(4), ErrQueueClosed));
  EXPECT_EQ(calls, 4);
  q.SetReadyHook(nullptr);
}

TEST(WaitAnyTest, ReportsTheReadySourceOrTheDeadline) {
  Event a, b;
  Queue<int> q(4);
  EXPECT_EQ(WaitAny({&a, &b, &q}, Clock::now() + 1ms), -1);
  std::thread t([&] {
    // Gives WaitAny time to fall asleep first, so that the push is likely to have to wake it.
    std::this_thread::sleep_for(5ms);
    ASSERT_TRUE(q.TryPush(7).ok());
  });
  EXPECT_EQ(WaitAny({&a, &b, &q}), 2);
  t.join();
  b.Set();
  EXPECT_EQ(WaitAny({&a, &b}), 1);
}

TEST(EventTest, SetOnceAndWaitWithContext) {
  Event e;
  EXPECT_TRUE(e.Set());
  EXPECT_FALSE(e.Set());
  EXPECT_TRUE(e.Wait(*Background()));
  Event never;
  auto [ctx, cancel] = WithCancel(Background());
  cancel();
  EXPECT_FALSE(never.Wait(*ctx));
  EXPECT_FALSE(never.WaitFor(1ms));
}

TEST(LatestSlotTest, KeepsOnlyTheNewest) {
  LatestSlot<int> slot;
  slot.Put(1);
  slot.Put(2);
  EXPECT_EQ(*slot.Take(*Background()), 2);
  EXPECT_FALSE(slot.TryTake().has_value());
  slot.Close();
  EXPECT_FALSE(slot.Put(3));
  EXPECT_TRUE(Is(slot.Take(*Background()).error(), ErrQueueClosed));
}

TEST(WaitGroupTest, WaitsForEveryDone) {
  WaitGroup wg;
  std::atomic<int> n{0};
  std::vector<std::thread> ts;
  for (int i = 0; i < 4; ++i) {
    // Counted before the thread starts; an Add inside the task could come too late, and Wait would
    // return at zero with work still to do.
    wg.Add();
    ts.emplace_back([&] {
      ++n;
      wg.Done();
    });
  }
  wg.Wait();
  EXPECT_EQ(n, 4);
  // Wait only shows that each task called Done; the threads themselves still have to be joined
  // before their handles are destroyed.
  for (auto& t : ts) t.join();
}

}  // namespace
}  // namespace kestry::base
