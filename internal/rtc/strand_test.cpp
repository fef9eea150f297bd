#include "internal/rtc/strand.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>
#include <vector>

#include "internal/base/sync.h"

namespace kestry::rtc::engine {
namespace {

using namespace std::chrono_literals;

constexpr auto kWait = 10s;

// Many strands fed from several threads at once: each runs its tasks in
// the order one poster queued them and never two at once. Run under
// ThreadSanitizer, the unguarded counters also prove that consecutive
// tasks of one strand are ordered by the strand.
TEST(StrandTest, TasksRunInOrderAndNeverOverlap) {
  constexpr int kStrands = 16;
  constexpr int kPosters = 4;
  constexpr int kTasks = 2000;
  struct Track {
    std::shared_ptr<Strand> strand = Strand::New();
    std::atomic<int> inside{0};
    bool overlapped = false;
    int last[kPosters];
    bool out_of_order = false;
    int ran = 0;
  };
  std::vector<Track> tracks(kStrands);
  for (auto& t : tracks) std::fill(std::begin(t.last), std::end(t.last), -1);
  std::vector<std::thread> posters;
  for (int p = 0; p < kPosters; ++p) {
    posters.emplace_back([&, p] {
      for (int i = 0; i < kTasks; ++i) {
        Track& t = tracks[(i * 7 + p) % kStrands];
        ASSERT_TRUE(t.strand->Post([&t, p, i] {
          if (t.inside.fetch_add(1) != 0) t.overlapped = true;
          if (t.last[p] >= i) t.out_of_order = true;
          t.last[p] = i;
          t.ran++;
          t.inside.fetch_sub(1);
        }));
      }
    });
  }
  for (auto& th : posters) th.join();
  int total = 0;
  for (auto& t : tracks) {
    t.strand->Drain();
    EXPECT_FALSE(t.overlapped);
    EXPECT_FALSE(t.out_of_order);
    total += t.ran;
  }
  EXPECT_EQ(total, kPosters * kTasks);
}

// Work posted from outside the pool, one task at a time, each waited for,
// so that nearly every post finds the pool's workers idle and must wake
// one; then work handed back and forth between strands by their tasks. A
// lost hand-over leaves its task unrun until the wait runs out, or (where
// the watchdog makes up for it) leaves its worker waiting for good, which
// shows in the number of threads.
TEST(StrandTest, HandOversToIdleWorkersAreNeverLost) {
  constexpr int kStrands = 3;
  std::vector<std::shared_ptr<Strand>> strands;
  for (int i = 0; i < kStrands; ++i) strands.push_back(Strand::New());
  for (int i = 0; i < 2000; ++i) {
    base::Event ran;
    ASSERT_TRUE(strands[i % kStrands]->Post([&] { ran.Set(); }));
    ASSERT_TRUE(ran.WaitFor(kWait)) << "post " << i;
  }
  constexpr int kHops = 20000;
  base::Event done;
  std::atomic<int> hops{0};
  std::function<void(int)> hop = [&](int at) {
    const int n = hops.fetch_add(1) + 1;
    if (n >= kHops) {
      if (n == kHops) done.Set();
      return;
    }
    const int next = (at + 1) % kStrands;
    // Refused only once the strands are stopped, after the last hop.
    if (!strands[next]->Post([&, next] { hop(next); })) EXPECT_GE(hops.load(), kHops);
  };
  // Several balls at once, each from a thread of its own.
  std::vector<std::thread> throwers;
  for (int b = 0; b < 4; ++b) {
    throwers.emplace_back(
        [&, b] { ASSERT_TRUE(strands[b % kStrands]->Post([&, b] { hop(b % kStrands); })); });
  }
  for (auto& t : throwers) t.join();
  ASSERT_TRUE(done.WaitFor(kWait)) << hops.load() << " of " << kHops;
  for (auto& s : strands) s->StopAndDrain();
  EXPECT_LT(DeliveryPoolThreads(), 64u);
}

// A task that blocks holds back its own strand only, even with more
// blocked strands than the pool has core workers.
TEST(StrandTest, BlockedTasksDoNotHoldBackOtherStrands) {
  constexpr int kBlocked = 12;
  base::Event release;
  std::vector<std::shared_ptr<Strand>> blocked;
  std::atomic<int> started{0};
  for (int i = 0; i < kBlocked; ++i) {
    blocked.push_back(Strand::New());
    blocked.back()->Post([&] {
      started++;
      release.Wait();
    });
  }
  auto other = Strand::New();
  base::Event ran;
  other->Post([&] { ran.Set(); });
  EXPECT_TRUE(ran.WaitFor(kWait));
  // The blocked strand's next task waits for its first.
  base::Event behind;
  blocked[0]->Post([&] { behind.Set(); });
  EXPECT_FALSE(behind.IsSet());
  release.Set();
  EXPECT_TRUE(behind.WaitFor(kWait));
  for (auto& s : blocked) s->Drain();
  EXPECT_EQ(started.load(), kBlocked);
}

TEST(StrandTest, StopRefusesLaterPostsAndDrainWaitsForTheQueued) {
  auto s = Strand::New();
  base::Event gate;
  std::atomic<int> ran{0};
  ASSERT_TRUE(s->Post([&] {
    gate.Wait();
    ran++;
  }));
  ASSERT_TRUE(s->Post([&] { ran++; }));
  s->Stop();
  EXPECT_FALSE(s->Post([&] { ran += 100; }));
  gate.Set();
  s->Drain();
  EXPECT_EQ(ran.load(), 2);
}

TEST(StrandTest, ATaskKnowsItsStrandAndDrainFromItDoesNotWait) {
  auto s = Strand::New();
  auto other = Strand::New();
  base::Event done;
  bool here = false, there = true;
  s->Post([&] {
    here = s->RunningHere();
    there = other->RunningHere();
    s->Drain();  // its own task: returns at once
    done.Set();
  });
  ASSERT_TRUE(done.WaitFor(kWait));
  s->Drain();
  EXPECT_TRUE(here);
  EXPECT_FALSE(there);
  EXPECT_FALSE(s->RunningHere());
}

// An idle strand runs work handed to RunHere on the calling thread, as one
// of its tasks; while that runs, posts queue behind it and run on the pool
// after it, in order; a strand with work queued or running, or stopped,
// refuses.
TEST(StrandTest, RunHereRunsOnTheCallerOnlyWhenIdleAndPostsWaitBehindIt) {
  auto s = Strand::New();
  const auto caller = std::this_thread::get_id();
  std::vector<int> order;  // ordered by the strand
  std::thread::id ran_on;
  bool here = false;
  ASSERT_TRUE(s->RunHere([&] {
    ran_on = std::this_thread::get_id();
    here = s->RunningHere();
    order.push_back(1);
    ASSERT_TRUE(s->Post([&] { order.push_back(2); }));
    // Busy: itself.
    EXPECT_FALSE(s->RunHere([&] { order.push_back(100); }));
  }));
  EXPECT_EQ(ran_on, caller);
  EXPECT_TRUE(here);
  EXPECT_FALSE(s->RunningHere());
  s->Drain();
  EXPECT_EQ(order, (std::vector<int>{1, 2}));

  // Busy: a task on the pool.
  base::Event inside, gate;
  ASSERT_TRUE(s->Post([&] {
    inside.Set();
    gate.Wait();
  }));
  ASSERT_TRUE(inside.WaitFor(kWait));
  EXPECT_FALSE(s->RunHere([&] { order.push_back(100); }));
  gate.Set();
  s->Drain();
  ASSERT_TRUE(s->RunHere([&] { order.push_back(3); }));
  s->Stop();
  EXPECT_FALSE(s->RunHere([&] { order.push_back(100); }));
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
}

}  // namespace
}  // namespace kestry::rtc::engine
