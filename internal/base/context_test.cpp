/*
 * Pins down how contexts end: by cancel, by deadline, or not at all for the background one. The
 * tests build parent and child contexts, trigger an end, and then read Done, Err and Deadline to
 * see how far it reached and which error stuck. Several tests wait on real time, so a broken
 * wakeup shows up as a hang rather than a failed check.
 */
#include "internal/base/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace kestry::base {
namespace {

using namespace std::chrono_literals;

TEST(ContextTest, BackgroundNeverEnds) {
  EXPECT_FALSE(Background()->IsDone());
  EXPECT_TRUE(Background()->Err().ok());
  EXPECT_FALSE(Background()->Deadline().has_value());
}

TEST(ContextTest, CancelReachesChildrenNotParents) {
  auto [parent, cancel_parent] = WithCancel(Background());
  auto [child, cancel_child] = WithCancel(parent);
  auto [grandchild, cancel_grandchild] = WithCancel(child);
  cancel_child();
  EXPECT_TRUE(child->Done().IsSet());
  EXPECT_TRUE(grandchild->Done().IsSet());
  EXPECT_TRUE(Is(grandchild->Err(), ErrCanceled));
  EXPECT_EQ(grandchild->Err().text(), "context canceled");
  EXPECT_FALSE(parent->IsDone());
  cancel_child();  // idempotent
  cancel_parent();
  cancel_grandchild();
}

TEST(ContextTest, DeadlineEndsWithDeadlineError) {
  auto [ctx, cancel] = WithTimeout(Background(), 20ms);
  ASSERT_TRUE(ctx->Deadline().has_value());
  ctx->Done().Wait();
  EXPECT_TRUE(Is(ctx->Err(), ErrDeadlineExceeded));
  EXPECT_EQ(ctx->Err().text(), "context deadline exceeded");
  cancel();
  EXPECT_TRUE(Is(ctx->Err(), ErrDeadlineExceeded));  // first end wins
}

TEST(ContextTest, PastDeadlineEndsAtOnceAndChildKeepsEarlierDeadline) {
  auto [past, c1] = WithDeadline(Background(), Clock::now() - 1s);
  EXPECT_TRUE(past->IsDone());
  auto [outer, c2] = WithTimeout(Background(), 1h);
  // The child asks for 2h under a 1h parent and must report exactly the parent's time point, not
  // one worked out again from a later now.
  auto [inner, c3] = WithTimeout(outer, 2h);
  EXPECT_EQ(*inner->Deadline(), *outer->Deadline());
  c1();
  c2();
  c3();
}

TEST(ContextTest, OnCancelRunsOnceAndCanBeRemoved) {
  auto [ctx, cancel] = WithCancel(Background());
  std::atomic<int> runs{0}, removed_runs{0};
  ctx->OnCancel([&] { ++runs; });
  uint64_t id = ctx->OnCancel([&] { ++removed_runs; });
  ctx->RemoveOnCancel(id);
  cancel();
  cancel();
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(removed_runs, 0);
  ctx->OnCancel([&] { ++runs; });  // already ended: runs at once
  EXPECT_EQ(runs, 2);
}

TEST(ContextTest, ChildDroppedInsideParentCancelDoesNotDeadlock) {
  auto [parent, cancel] = WithCancel(Background());
  {
    auto [child, child_cancel] = WithCancel(parent);
    (void)child_cancel;
  }
  // With the block above, 101 children are dropped without their cancel being called before the
  // parent is cancelled.
  for (int i = 0; i < 100; ++i) {
    auto [child, child_cancel] = WithCancel(parent);
    (void)child_cancel;
  }
  cancel();
  EXPECT_TRUE(parent->IsDone());
}

TEST(ContextTest, SleepForStopsEarlyOnCancel) {
  auto [ctx, cancel] = WithCancel(Background());
  // The init-capture gives the thread its own copy of cancel; a structured binding cannot be
  // captured by plain name before C++20.
  std::thread t([c = cancel] {
    std::this_thread::sleep_for(10ms);
    c();
  });
  Error err = SleepFor(*ctx, 1h);
  t.join();
  EXPECT_TRUE(Is(err, ErrCanceled));
  EXPECT_TRUE(SleepFor(*Background(), 1ms).ok());
}

}  // namespace
}  // namespace kestry::base
