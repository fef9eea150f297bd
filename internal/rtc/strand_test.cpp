#include "internal/rtc/strand.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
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

}  // namespace
}  // namespace kestry::rtc::engine
