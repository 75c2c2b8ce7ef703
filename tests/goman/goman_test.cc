/*
 * Checks the registry of background threads and its helpers. New starts a detached task, and does
 * so just in a process with consts::IsMain set; Spawn returns a thread that the caller must join
 * and works without that flag. Both list the task with its id and source position while it runs,
 * and both catch what it throws and pass it to the failure reporter. StopSignal lets the tests
 * decide when a task ends.
 */
#include "goman/goman.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <stdexcept>
#include <string>
#include <vector>

#include "consts/consts.h"
#include "test_support/wait.h"

namespace tarsk::goman {
namespace {

class GomanTest : public ::testing::Test {
 protected:
  // The flag is shared by the whole process, so it must not leak into the next test.
  void TearDown() override { consts::IsMain = false; }
};

TEST_F(GomanTest, NothingRunsOutsideTheNodeProcess) {
  consts::IsMain = false;
  TaskRegistry registry;
  std::atomic<bool> ran{false};
  EXPECT_FALSE(registry.New([&] { ran = true; }));
  EXPECT_TRUE(registry.List().empty());
  EXPECT_FALSE(ran);
}

TEST_F(GomanTest, EndedTaskForgetsOnlyItself) {
  consts::IsMain = true;
  TaskRegistry registry;
  StopSignal first, second;
  // The registry records the line of the New call, so that call must stay directly below this one.
  const int line = __LINE__ + 1;
  // The 30-second limit lets the task end by itself if the test stops early.
  ASSERT_TRUE(registry.New([&] { first.WaitFor(absl::Seconds(30)); }));
  ASSERT_TRUE(test_support::WaitUntil([&] { return registry.List().size() == 1; }));
  const uint64_t first_id = registry.List()[0].Id;
  EXPECT_EQ(first_id, 1u);
  EXPECT_EQ(registry.List()[0].Line, line);
  EXPECT_NE(registry.List()[0].File.find("goman_test.cc"), std::string::npos);

  ASSERT_TRUE(registry.New([&] { second.WaitFor(absl::Seconds(30)); }));
  ASSERT_TRUE(test_support::WaitUntil([&] { return registry.List().size() == 2; }));

  first.Stop();
  ASSERT_TRUE(test_support::WaitUntil([&] { return registry.List().size() == 1; }));
  // The remaining entry keeps id 2, so ending the first task removed the right one.
  EXPECT_EQ(registry.List()[0].Id, 2u);
  second.Stop();
  ASSERT_TRUE(test_support::WaitUntil([&] { return registry.List().empty(); }));
}

// What escapes a task ends that task only, and is told with the task's name
// (its source position for a task without one).
TEST_F(GomanTest, AnExceptionEndsItsTaskNotTheProcess) {
  consts::IsMain = true;
  absl::Mutex mu;
  std::vector<std::string> told;
  // The reporter is called from task threads, hence the mutex. It refers to locals of this test,
  // so it must be cleared before they go.
  SetFailureReporter([&](std::string_view task, std::string_view what) {
    absl::MutexLock lock(&mu);
    told.push_back(std::string(task) + ": " + std::string(what));
  });
  TaskRegistry registry;
  const int line = __LINE__ + 1;
  ASSERT_TRUE(registry.New([] { throw std::runtime_error("bad record"); }));
  // This call must stay one line below New, because line + 1 is expected in its report.
  std::thread owned = registry.Spawn([] { throw 42; });
  owned.join();
  // A task started by New cannot be joined, so the test waits for both reports and for the list to
  // empty.
  ASSERT_TRUE(test_support::WaitUntil([&] {
    absl::MutexLock lock(&mu);
    return told.size() == 2 && registry.List().empty();
  }));
  EXPECT_FALSE(Guard("a pass", [] { throw std::logic_error("no"); }));
  EXPECT_TRUE(Guard("a pass", [] {}));
  SetFailureReporter(nullptr);
  absl::MutexLock lock(&mu);
  // The two threads may report in either order.
  std::sort(told.begin(), told.end());
  EXPECT_EQ(told, (std::vector<std::string>{
                      "a pass: no",
                      "goman_test.cc#" + std::to_string(line) + ": bad record",
                      "goman_test.cc#" + std::to_string(line + 1) + ": an exception of unknown type",
                  }));
}

TEST_F(GomanTest, StopSignalWakesWaiters) {
  StopSignal s;
  EXPECT_FALSE(s.WaitFor(absl::Milliseconds(1)));
  s.Stop();
  EXPECT_TRUE(s.stopped());
  // The signal stays set once stopped, so even an hour's wait returns at once.
  EXPECT_TRUE(s.WaitFor(absl::Hours(1)));
}

}  // namespace
}  // namespace tarsk::goman

namespace tarsk::goman {
namespace {

TEST(GomanSpawnTest, OwnedThreadsRunAnywhereAndAreListed) {
  consts::IsMain = false;
  TaskRegistry registry;
  StopSignal stop;
  std::thread t = registry.Spawn([&] { stop.WaitFor(absl::Seconds(30)); });
  ASSERT_TRUE(test_support::WaitUntil([&] { return registry.List().size() == 1; }));
  stop.Stop();
  t.join();
  // No waiting is needed here: the entry is removed before the joined thread ends.
  EXPECT_TRUE(registry.List().empty());
}

}  // namespace
}  // namespace tarsk::goman
