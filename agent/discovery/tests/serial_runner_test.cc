#include "agent/discovery/serial_runner.h"

#include "base/testing/capturing_log.h"
#include "base/testing/wait_until.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace ksdiscovery {
namespace {

TEST(SerialRunnerTest, NestedWorkRunsAtOnceAndOtherThreadsWorkRunsAfterTheCurrentJob) {
  SerialRunner runner;
  std::vector<std::string> order;
  runner.Run([&] {
    order.push_back("outer begins");
    runner.Run([&] { order.push_back("nested"); });
    // Another thread's work neither runs in parallel nor makes it wait.
    std::thread other([&] { runner.Run([&] { order.push_back("other thread"); }); });
    other.join();
    order.push_back("outer ends");
  });
  EXPECT_EQ(order, (std::vector<std::string>{"outer begins", "nested", "outer ends", "other thread"}));
}

TEST(SerialRunnerTest, RunAndWaitReturnsAfterItsWorkRanOnTheBusyThread) {
  SerialRunner runner;
  std::atomic<bool> release{false};
  std::atomic<bool> started{false};
  std::thread busy([&] {
    runner.Run([&] {
      started = true;
      while (!release) {
        std::this_thread::yield();
      }
    });
  });
  ASSERT_TRUE(ksstd::testing::WaitUntil([&] { return started.load(); }));
  std::atomic<bool> waited{false};
  bool ran = false;
  std::thread waiter([&] {
    runner.RunAndWait([&] { ran = true; });
    waited = true;
  });
  EXPECT_FALSE(waited.load());
  release = true;
  waiter.join();
  busy.join();
  EXPECT_TRUE(ran);
  EXPECT_FALSE(runner.RunningHere());
}

TEST(SerialRunnerTest, AFailingJobIsLoggedAndTheQueueGoesOn) {
  ksstd::testing::CapturingLog log;
  SerialRunner runner;
  bool later = false;
  runner.Run([&] {
    runner.Run([] { throw std::runtime_error("broken job"); });
  });
  runner.Run([&] { later = true; });
  EXPECT_TRUE(later);
  EXPECT_TRUE(log.Contains(L"broken job"));
}

}  // namespace
}  // namespace ksdiscovery
