#include "base/task_group.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>

namespace vorlan::base {
namespace {

// A stop that did not wake a sleeper, or joined only the tasks it found at
// first, would leave this waiting an hour or a task running past the join.
TEST(TaskGroup, StopWakesSleepersAndJoinsTasksStartedWhileEnding) {
  TaskGroup group;
  std::atomic<int> woken{0}, late_woken{0};
  std::promise<void> sleeping;
  group.Go([&] {
    sleeping.set_value();
    if (!group.Sleep(std::chrono::hours(1))) ++woken;
    // Its end starts another task, as a finished sign-in starts the
    // server's shut-down.
    group.Go([&] {
      if (!group.Sleep(std::chrono::hours(1))) ++late_woken;
    });
  });
  sleeping.get_future().wait();
  group.StopAndJoin();
  EXPECT_EQ(woken.load(), 1);
  EXPECT_EQ(late_woken.load(), 1);

  // Once stopped, a task still runs and its sleeps return at once.
  std::atomic<bool> cut_short{false};
  group.Go([&] { cut_short = !group.Sleep(std::chrono::hours(1)); });
  group.StopAndJoin();
  EXPECT_TRUE(cut_short.load());
}

// A task's own long wait (a model call's, on a context made from the
// group's) ends when the group stops, or the join would wait it out.
TEST(TaskGroup, StopEndsTheWaitsOnTheGroupsContext) {
  TaskGroup group;
  EXPECT_FALSE(group.Stopping().IsDone());
  std::promise<void> waiting;
  std::atomic<bool> ended_by_stop{false};
  group.Go([&] {
    auto [ctx, cancel] = WithTimeout(group.Stopping(), std::chrono::hours(1));
    waiting.set_value();
    ctx.Wait();
    ended_by_stop = group.Stopping().IsDone();
    cancel();
  });
  waiting.get_future().wait();
  group.StopAndJoin();
  EXPECT_TRUE(ended_by_stop.load());
  EXPECT_TRUE(group.Stopping().IsDone());
}

TEST(TaskGroup, SleepRunsItsCourseWhileTheGroupRuns) {
  TaskGroup group;
  EXPECT_TRUE(group.Sleep(std::chrono::milliseconds(1)));
  std::atomic<int> ran{0};
  for (int i = 0; i < 8; ++i) group.Go([&] { ++ran; });
  group.StopAndJoin();
  EXPECT_EQ(ran.load(), 8);
}

}  // namespace
}  // namespace vorlan::base
