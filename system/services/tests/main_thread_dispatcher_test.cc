#include "system/services/main_thread_dispatcher.h"

#include <gtest/gtest.h>

#include <latch>
#include <thread>
#include <vector>

#include "base/logging.h"
#include "base/testing/capturing_log.h"

namespace ksshared {
namespace {

// Runs posted work at once, as a main loop would when asked from its own
// thread, and remembers which entry was used.
class RecordingMainThreadTarget : public IMainThreadCallTarget {
 public:
  void Post(ksstd::DispatcherFunction function) override {
    ++posted;
    function();
  }
  void Dispatch(ksstd::DispatcherFunction function) override {
    ++dispatched;
    function();
  }
  bool IsMainThreadCurrent() override { return mainThread; }

  int posted = 0;
  int dispatched = 0;
  bool mainThread = true;
};

class MainThreadDispatcherTest : public ::testing::Test {
 protected:
  void TearDown() override { MainThreadCall::SetTarget(nullptr); }

  ksstd::testing::CapturingLog log;
  ksstd::nn_shared_ptr<MainThreadDispatcher> dispatcher = MainThreadDispatcher::GetInstance();
};

TEST_F(MainThreadDispatcherTest, ThreadsStartingTogetherGetTheSameInstance) {
  constexpr int kThreads = 8;
  std::latch start(kThreads);
  std::vector<MainThreadDispatcher*> seen(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      start.arrive_and_wait();
      seen[i] = MainThreadDispatcher::GetInstance().get();
    });
  }
  for (auto& thread : threads) {
    thread.join();
  }
  for (MainThreadDispatcher* instance : seen) {
    EXPECT_EQ(instance, dispatcher.get());
  }
}

TEST_F(MainThreadDispatcherTest, WithoutTargetWorkIsDroppedWithOneWarningPerCall) {
  bool ran = false;
  const auto work = ksstd::MakeDispatcherFunction([&] { ran = true; });
  dispatcher->Post(work);
  dispatcher->Post(ksstd::MakeDispatcherFunction([&] { ran = true; }));
  dispatcher->Dispatch(work);
  dispatcher->Dispatch(ksstd::MakeDispatcherFunction([&] { ran = true; }));
  EXPECT_FALSE(dispatcher->RunningInThisThread());

  EXPECT_FALSE(ran);
  EXPECT_EQ(log.Count(L"MainThreadCall::Post: The instance is already gone."), 2u);
  EXPECT_EQ(log.Count(L"MainThreadCall::Dispatch: The instance is already gone."), 2u);
  EXPECT_EQ(log.Count(L"MainThreadCall::IsMainThreadCurrent: The instance is already gone."), 1u);
  for (const auto& line : log.Lines()) {
    EXPECT_EQ(line.level, kslogging::Warning) << line.message;
  }
}

TEST_F(MainThreadDispatcherTest, WithTargetEveryEntryReachesIt) {
  const auto target = std::make_shared<RecordingMainThreadTarget>();
  MainThreadCall::SetTarget(target);
  int runs = 0;
  const auto work = ksstd::MakeDispatcherFunction([&] { ++runs; });
  dispatcher->Post(work);
  dispatcher->Post(ksstd::MakeDispatcherFunction([&] { ++runs; }));
  dispatcher->Dispatch(work);
  dispatcher->Dispatch(ksstd::MakeDispatcherFunction([&] { ++runs; }));

  EXPECT_EQ(runs, 4);
  EXPECT_EQ(target->posted, 2);
  EXPECT_EQ(target->dispatched, 2);
  EXPECT_TRUE(dispatcher->RunningInThisThread());
  target->mainThread = false;
  EXPECT_FALSE(dispatcher->RunningInThisThread());
  EXPECT_TRUE(log.Lines().empty());
}

TEST_F(MainThreadDispatcherTest, WorkMayEmptyTheSlotWhileTheTargetRunsIt) {
  // The slot holds the only reference: the call must keep the target alive
  // and must not hold the slot's lock while the work runs.
  MainThreadCall::SetTarget(std::make_shared<RecordingMainThreadTarget>());
  bool ran = false;
  dispatcher->Post(ksstd::MakeDispatcherFunction([&] {
    MainThreadCall::SetTarget(nullptr);
    ran = true;
  }));
  EXPECT_TRUE(ran);
  EXPECT_FALSE(dispatcher->RunningInThisThread());
}

}  // namespace
}  // namespace ksshared
