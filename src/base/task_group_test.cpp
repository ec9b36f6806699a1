#include "base/task_group.h"

#include <atomic>

#include <gtest/gtest.h>

namespace rarada::base {
namespace {

TEST(TaskGroupTest, WaitJoinsEveryTaskIncludingNestedOnes) {
  TaskGroup group;
  std::atomic<int> done = 0;
  for (int i = 0; i < 20; ++i) {
    group.Go([&] {
      ++done;
      group.Go([&] { ++done; });
    });
  }
  group.Wait();
  EXPECT_EQ(done, 40);
  group.Go([&] { ++done; });
  group.Wait();
  EXPECT_EQ(done, 41);
}

TEST(TaskGroupTest, DestructorStopsAndJoins) {
  std::atomic<bool> saw_stop = false;
  {
    TaskGroup group;
    group.Go([&](std::stop_token stop) {
      while (!stop.stop_requested()) std::this_thread::yield();
      saw_stop = true;
    });
  }
  EXPECT_TRUE(saw_stop);
}

}  // namespace
}  // namespace rarada::base
