// Shutting down the shared pool and stopping all recurring timers cannot be
// undone in a process, so each scenario runs in a fresh child process of its
// own (a death test that is expected to exit with 0).

#include "base/basic_io_service.h"
#include "base/recurring_timer.h"
#include "base/testing/in_fresh_process.h"
#include "base/tests/async_test_helpers.h"

#include <boost/asio/io_context.hpp>
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <stdexcept>
#include <thread>
#include <vector>

namespace ksasyncwrapper {
namespace {

using namespace std::chrono_literals;
using ksstd::testing::InFreshProcess;
using testing::EventCounter;

void SharedPoolLifecycle() {
  setenv("KS_WORKERTHREADS", "3", 1);
  EXPECT_FALSE(HasSharedIOService());
  EXPECT_EQ(GetSharedWorkerThreadCount(), 3u);
  EXPECT_FALSE(HasSharedIOService());  // asking did not create it
  StopSharedIOService(5s);             // nothing to stop yet
  EXPECT_FALSE(HasSharedIOService());

  // Concurrent first uses create exactly one pool.
  std::vector<std::future<IIOServiceImpl*>> users;
  for (int i = 0; i < 8; ++i) {
    users.push_back(std::async(std::launch::async, [] { return &GetBasicIOService(); }));
  }
  IIOServiceImpl* pool = &GetBasicIOService();
  for (auto& user : users) {
    EXPECT_EQ(user.get(), pool);
  }
  EXPECT_TRUE(HasSharedIOService());
  EXPECT_EQ(pool->GetThreadCount(), 3u);
  EXPECT_EQ(&GetIOService(), &pool->GetIOService());

  std::promise<bool> ran;
  AsioIOServiceRef::GetDefault()->Post(ksstd::MakeDispatcherFunction(
      [&] { ran.set_value(AsioIOServiceRef::GetDefault()->RunningInThisThread()); }));
  EXPECT_TRUE(ran.get_future().get());

  StopSharedIOService(5s);
  EXPECT_TRUE(pool->IsStopped());
  ShutdownSharedIOService();
  ShutdownSharedIOService();
  EXPECT_FALSE(HasSharedIOService());
  EXPECT_EQ(GetSharedWorkerThreadCount(), 3u);
  StopSharedIOService(5s);
  // The pool never comes back.
  EXPECT_THROW(GetBasicIOService(), std::logic_error);
}

TEST(SharedIOServiceTest, LifecycleFromFirstUseToShutdown) { InFreshProcess(&SharedPoolLifecycle); }

void ShutdownBeforeFirstUse() {
  ShutdownSharedIOService();
  EXPECT_FALSE(HasSharedIOService());
  EXPECT_THROW(GetIOService(), std::logic_error);
  EXPECT_FALSE(HasSharedIOService());
}

TEST(SharedIOServiceTest, ShutdownBeforeFirstUseKeepsThePoolFromBeingCreated) {
  InFreshProcess(&ShutdownBeforeFirstUse);
}

void StopAllTimers() {
  RecurringTimerFactory factory;
  EventCounter ticks;
  EventCounter disposed;
  std::vector<std::shared_ptr<IRecurringTimer>> running;
  for (int i = 0; i < 3; ++i) {
    running.push_back(factory.Create([&] { ticks.Add(); }, 1ms, true, true, false));
    running.back()->SetDisposeCallback([&] { disposed.Add(); });
  }
  EventCounter idleDisposed;
  auto idle = factory.Create([&] { ticks.Add(); }, 1ms, false, true, false);
  idle->SetDisposeCallback([&] { idleDisposed.Add(); });

  // A dispose notification may itself start a timer: it runs without the
  // registry's lock, and the timer it starts is disposed at once.
  EventCounter nestedDisposed;
  auto nested = factory.Create([&] { ticks.Add(); }, 1ms, false, true, false);
  nested->SetDisposeCallback([&] { nestedDisposed.Add(); });
  running[0]->SetDisposeCallback([&] {
    disposed.Add();
    nested->Start();
  });

  EXPECT_TRUE(ticks.WaitFor(9));
  StopAllRecurringTimers();
  EXPECT_EQ(disposed.Count(), 3);
  EXPECT_EQ(nestedDisposed.Count(), 1);
  EXPECT_EQ(idleDisposed.Count(), 0);  // never started, so never registered
  for (const auto& timer : running) {
    EXPECT_TRUE(testing::WaitUntil(
        [&] { return !std::dynamic_pointer_cast<RecurringTimer>(timer)->IsRegistered(); }));
  }
  const int ticksAfterStop = ticks.Count();

  // From now on Start disposes instead of arming.
  idle->Start();
  EXPECT_EQ(idleDisposed.Count(), 1);
  EventCounter lateDisposed;
  auto late = factory.Create([&] { ticks.Add(); }, 1ms, false, true, false);
  late->SetDisposeCallback([&] { lateDisposed.Add(); });
  late->Start();
  EXPECT_EQ(lateDisposed.Count(), 1);
  EXPECT_FALSE(std::dynamic_pointer_cast<RecurringTimer>(late)->IsRegistered());
  factory.Create([&] { ticks.Add(); }, 1ms, true, true, false);

  std::this_thread::sleep_for(30ms);
  EXPECT_EQ(ticks.Count(), ticksAfterStop);
}

TEST(StopAllRecurringTimersTest, DisposesStartedTimersAndRefusesNewOnes) {
  InFreshProcess(&StopAllTimers);
}

}  // namespace
}  // namespace ksasyncwrapper
