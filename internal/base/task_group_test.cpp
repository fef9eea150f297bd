#include "internal/base/task_group.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>

#include "internal/base/sync.h"

namespace kestry::base {
namespace {

using namespace std::chrono_literals;

// Waits for a state the group reaches on its own threads.
template <typename Pred>
bool Eventually(Pred pred) {
  const auto end = Clock::now() + 10s;
  while (!pred()) {
    if (Clock::now() > end) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

std::string OwnName() {
  char buf[32] = {0};
  if (pthread_getname_np(pthread_self(), buf, sizeof buf) != 0) return "?";
  return buf;
}

TEST(TaskGroupTest, NamesEachThreadCutTo15Bytes) {
  const struct {
    std::string name;
    std::string want;
  } cases[] = {
      {"lan-accept", "lan-accept"},
      {"exactly-fifteen", "exactly-fifteen"},
      {"a-name-longer-than-fifteen", "a-name-longer-t"},
  };
  for (const auto& c : cases) {
    TaskGroup group;
    std::string seen;
    ASSERT_TRUE(group.Spawn(c.name, [&] { seen = OwnName(); }));
    group.Close();
    EXPECT_EQ(seen, c.want) << c.name;
  }
}

TEST(TaskGroupTest, EndedTasksAreJoinedByReapAndByTheNextSpawn) {
  TaskGroup group;
  std::atomic<int> ran{0};
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(group.Spawn("short", [&] { ++ran; }));
  EXPECT_TRUE(Eventually([&] {
    group.Reap();
    return group.Size() == 0;
  })) << group.Size();
  EXPECT_EQ(ran.load(), 20);

  // A long-lived group: every spawn joins what has ended, so the handles
  // held come down to the task just started.
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(group.Spawn("short", [&] { ++ran; }));
  EXPECT_TRUE(Eventually([&] {
    EXPECT_TRUE(group.Spawn("short", [&] { ++ran; }));
    return group.Size() <= 1;
  })) << group.Size();
  group.Close();
  EXPECT_EQ(group.Size(), 0u);
}

TEST(TaskGroupTest, EveryCloseReturnsOnceEveryTaskIsJoined) {
  TaskGroup group;
  Event release;
  std::atomic<int> ended{0};
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(group.Spawn("blocked", [&] {
      release.Wait();
      ++ended;
    }));
  }
  // Two owners close at once; neither may return while a task runs.
  std::atomic<int> seen_first{-1}, seen_second{-1};
  std::thread first([&] {
    group.Close();
    seen_first = ended.load();
  });
  std::thread second([&] {
    group.Close();
    seen_second = ended.load();
  });
  // A refused spawn says that a Close has begun.
  EXPECT_TRUE(Eventually([&] { return !group.Spawn("late", [] {}); }));
  release.Set();
  first.join();
  second.join();
  EXPECT_EQ(seen_first.load(), 3);
  EXPECT_EQ(seen_second.load(), 3);
  EXPECT_EQ(group.Size(), 0u);
}

TEST(TaskGroupTest, DestructionJoinsEveryTask) {
  std::atomic<bool> done{false};
  {
    TaskGroup group;
    ASSERT_TRUE(group.Spawn("slow", [&] {
      std::this_thread::sleep_for(20ms);
      done = true;
    }));
  }
  EXPECT_TRUE(done.load());
}

TEST(TaskGroupTest, SpawnAfterCloseIsRefusedAndDropsTheTask) {
  TaskGroup group;
  group.Close();
  auto held = std::make_shared<int>(1);
  bool ran = false;
  EXPECT_FALSE(group.Spawn("late", [&ran, held] { ran = true; }));
  EXPECT_FALSE(ran);
  EXPECT_EQ(held.use_count(), 1);  // the task's captures are released
  EXPECT_EQ(group.Size(), 0u);
  group.Close();  // again: nothing to do
}

TEST(TaskGroupTest, ATaskThatSpawnsDuringCloseIsRefused) {
  TaskGroup group;
  std::atomic<int> spawned{0}, ran{0};
  std::atomic<bool> refused{false};
  Event started;
  ASSERT_TRUE(group.Spawn("spawner", [&] {
    started.Set();
    // Spawns until Close refuses it; what it started before is joined too.
    while (group.Spawn("child", [&] { ++ran; })) {
      ++spawned;
      std::this_thread::sleep_for(1ms);
    }
    refused = true;
  }));
  ASSERT_TRUE(started.WaitFor(10s));
  group.Close();
  EXPECT_TRUE(refused.load());
  EXPECT_EQ(ran.load(), spawned.load());
  EXPECT_EQ(group.Size(), 0u);
}

TEST(TaskGroupTest, ATaskMayCloseItsOwnGroup) {
  TaskGroup group;
  std::atomic<bool> other_done{false};
  Event go, closed;
  size_t held_after = 0;
  ASSERT_TRUE(group.Spawn("other", [&] {
    go.Wait();
    other_done = true;
  }));
  ASSERT_TRUE(group.Spawn("closer", [&] {
    go.Set();
    group.Close();  // joins the other task, not this one
    held_after = group.Size();
    closed.Set();
  }));
  ASSERT_TRUE(closed.WaitFor(10s));
  EXPECT_TRUE(other_done.load());
  EXPECT_EQ(held_after, 1u);
  group.Close();  // joins the closer's thread
  EXPECT_EQ(group.Size(), 0u);
}

TEST(TaskGroupTest, ATaskMayDestroyItsOwnGroup) {
  auto group = std::make_unique<TaskGroup>();
  TaskGroup* raw = group.get();
  // The thread outlives the test's wait, so what it sets is its own too.
  auto gone = std::make_shared<Event>();
  ASSERT_TRUE(raw->Spawn("owner", [&group, gone] {
    group.reset();
    gone->Set();
  }));
  EXPECT_TRUE(gone->WaitFor(10s));
}

}  // namespace
}  // namespace kestry::base
