#include "base/timers.h"

#include "base/tests/async_test_helpers.h"
#include "base/timers_impl.h"

#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/date_time/posix_time/posix_time.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <optional>
#include <thread>

namespace ksasyncwrapper {
namespace {

using namespace std::chrono_literals;
using testing::EventCounter;
using testing::MakePool;

const boost::system::error_code kAborted = boost::asio::error::operation_aborted;

// What a timer handler saw: its error and whether it ran on a pool worker.
struct WaitResult {
  boost::system::error_code error;
  bool onWorker = false;
};

class SteadyTimerTest : public ::testing::Test {
 protected:
  testing::PoolPtr m_Pool = MakePool(2);
  AsioSteadyTimerFactory m_Factory{*m_Pool};

  std::future<WaitResult> Wait(ISteadyTimer& timer) {
    auto promise = std::make_shared<std::promise<WaitResult>>();
    auto future = promise->get_future();
    IIOServiceImpl* pool = m_Pool.get();
    timer.AsyncWait([promise, pool](const boost::system::error_code& error) {
      promise->set_value({error, pool->RunningInWorkerThread()});
    });
    return future;
  }
};

TEST_F(SteadyTimerTest, NewTimerExpiredAtTheClocksEpoch) {
  auto timer = m_Factory.Create();
  EXPECT_EQ(timer->Expiry(), ISteadyTimer::TimePoint());
  EXPECT_LT(timer->ExpiresFromNow(), -(std::chrono::steady_clock::now().time_since_epoch() / 2));
  // A wait on an expired timer completes at once with success, on a worker.
  WaitResult result = Wait(*timer).get();
  EXPECT_FALSE(result.error);
  EXPECT_TRUE(result.onWorker);
}

TEST_F(SteadyTimerTest, FiresOnAWorkerWhenTheExpiryArrives) {
  auto timer = m_Factory.Clone()->Create();
  const auto before = std::chrono::steady_clock::now();
  EXPECT_EQ(timer->ExpiresAfter(20ms), 0u);
  EXPECT_GE(timer->Expiry(), before + 20ms);
  EXPECT_LE(timer->ExpiresFromNow(), 20ms);
  WaitResult result = Wait(*timer).get();
  EXPECT_FALSE(result.error);
  EXPECT_TRUE(result.onWorker);
  EXPECT_GE(std::chrono::steady_clock::now(), before + 20ms);
}

TEST_F(SteadyTimerTest, CancelAndNewExpiryAbortPendingWaits) {
  auto timer = m_Factory.Create();
  timer->ExpiresAfter(1h);
  auto first = Wait(*timer);
  auto second = Wait(*timer);
  EXPECT_EQ(timer->Cancel(), 2u);
  EXPECT_EQ(first.get().error, kAborted);
  EXPECT_EQ(second.get().error, kAborted);

  auto third = Wait(*timer);
  EXPECT_EQ(timer->ExpiresAt(std::chrono::steady_clock::now() + 1h), 1u);
  EXPECT_EQ(third.get().error, kAborted);
  EXPECT_EQ(timer->Cancel(), 0u);

  // Destroying a timer cancels its wait.
  auto fourth = Wait(*timer);
  timer.reset();
  EXPECT_EQ(fourth.get().error, kAborted);
}

TEST_F(SteadyTimerTest, FarExpiriesSaturate) {
  auto timer = m_Factory.Create();
  timer->ExpiresAfter(ISteadyTimer::Duration::max());
  EXPECT_EQ(timer->Expiry(), ISteadyTimer::TimePoint::max());
  EXPECT_GT(timer->ExpiresFromNow(), 1000h);

  timer->ExpiresAfter(ISteadyTimer::Duration::min());
  EXPECT_LT(timer->Expiry(), ISteadyTimer::TimePoint());
  // expiry - now would fall below the smallest duration.
  EXPECT_EQ(timer->ExpiresFromNow(), ISteadyTimer::Duration::min());
}

TEST(DeadlineTimerTest, WaitsOnWallClockAndCancels) {
  auto pool = MakePool(1);
  AsioDeadlineTimerFactory fromPool(*pool);
  AsioDeadlineTimerFactory fromContext(pool->GetIOService());
  using boost::posix_time::milliseconds;

  std::shared_ptr<IDeadlineTimer> timer = fromPool.Clone()->CreateShared();
  const auto before = boost::posix_time::microsec_clock::universal_time();
  EXPECT_EQ(timer->ExpiresFromNow(milliseconds(20)), 0u);
  EXPECT_GE(timer->ExpiresAt(), before + milliseconds(20));
  EXPECT_LE(timer->ExpiresFromNow(), milliseconds(20));
  std::promise<boost::system::error_code> fired;
  timer->AsyncWait([&](const boost::system::error_code& error) { fired.set_value(error); });
  EXPECT_FALSE(fired.get_future().get());

  std::unique_ptr<IDeadlineTimer> pending = fromContext.Create();
  pending->ExpiresAt(boost::posix_time::pos_infin);
  EXPECT_TRUE(pending->ExpiresAt().is_pos_infinity());
  std::promise<boost::system::error_code> cancelled;
  pending->AsyncWait([&](const boost::system::error_code& error) { cancelled.set_value(error); });
  boost::system::error_code error = boost::asio::error::bad_descriptor;
  EXPECT_EQ(pending->Cancel(error), 1u);
  EXPECT_FALSE(error);
  EXPECT_EQ(cancelled.get_future().get(), kAborted);
  EXPECT_EQ(pending->Cancel(), 0u);
}

class RegistrarTest : public ::testing::Test {
 protected:
  testing::PoolPtr m_Pool = MakePool(2);
  SingleShotTimerRegistrar m_Registrar{std::make_unique<AsioSteadyTimerFactory>(*m_Pool)};

  bool AllTimersGone() {
    return testing::WaitUntil([&] { return m_Registrar.LiveTimerCount() == 0; });
  }
};

TEST_F(RegistrarTest, ZeroDelayRunsOnAWorkerAfterRegistering) {
  std::promise<std::thread::id> simple;
  std::promise<WaitResult> withError;
  IIOServiceImpl* pool = m_Pool.get();
  m_Registrar.RegisterTimer([&] { simple.set_value(std::this_thread::get_id()); }, 0ns);
  m_Registrar.RegisterTimer(
      [&, pool](const boost::system::error_code& error) {
        withError.set_value({error, pool->RunningInWorkerThread()});
      },
      0ns);
  EXPECT_NE(simple.get_future().get(), std::this_thread::get_id());
  WaitResult result = withError.get_future().get();
  EXPECT_FALSE(result.error);
  EXPECT_TRUE(result.onWorker);
  // A fired timer is released once its handler has run.
  EXPECT_TRUE(AllTimersGone());
}

TEST_F(RegistrarTest, CancelSilencesTheSimpleFormAndAbortsTheOtherAndStaysActive) {
  std::atomic<bool> simpleCalled{false};
  std::promise<boost::system::error_code> aborted;
  m_Registrar.RegisterTimer([&] { simpleCalled = true; }, 1h);
  m_Registrar.RegisterTimer(
      [&](const boost::system::error_code& error) { aborted.set_value(error); }, 1h);
  EXPECT_EQ(m_Registrar.LiveTimerCount(), 2u);
  m_Registrar.CancelPendingTimers();
  EXPECT_EQ(aborted.get_future().get(), kAborted);
  ASSERT_TRUE(AllTimersGone());
  EXPECT_FALSE(simpleCalled);

  // Still active after a cancel.
  std::promise<void> later;
  m_Registrar.RegisterTimer([&] { later.set_value(); }, 1ms);
  EXPECT_EQ(later.get_future().wait_for(testing::kEventTimeout), std::future_status::ready);
}

TEST_F(RegistrarTest, AfterShutdownTheSimpleFormIsDroppedAndTheOtherAbortedAtOnce) {
  std::promise<boost::system::error_code> pending;
  m_Registrar.RegisterTimer(
      [&](const boost::system::error_code& error) { pending.set_value(error); }, 1h);
  m_Registrar.Shutdown();
  EXPECT_EQ(pending.get_future().get(), kAborted);

  auto token = std::make_shared<int>(0);
  bool simpleCalled = false;
  m_Registrar.RegisterTimer([&, token] { simpleCalled = true; }, 0ns);
  EXPECT_EQ(token.use_count(), 1);  // dropped, not kept anywhere
  EXPECT_FALSE(simpleCalled);

  std::optional<boost::system::error_code> immediate;
  std::thread::id calledOn;
  m_Registrar.RegisterTimer(
      [&](const boost::system::error_code& error) {
        immediate = error;
        calledOn = std::this_thread::get_id();
        // Safe: the handler is not called under the registrar's lock.
        m_Registrar.CancelPendingTimers();
      },
      0ns);
  ASSERT_TRUE(immediate.has_value());
  EXPECT_EQ(*immediate, kAborted);
  EXPECT_EQ(calledOn, std::this_thread::get_id());
  // Nothing was registered while inactive.
  ASSERT_TRUE(AllTimersGone());
  m_Registrar.CancelPendingTimers();
  EXPECT_EQ(m_Registrar.RegistrySize(), 0u);
}

TEST_F(RegistrarTest, RegistryDoesNotGrowWithFiredTimers) {
  constexpr int kTimers = 1000;
  EventCounter fired;
  for (int i = 0; i < kTimers; ++i) {
    m_Registrar.RegisterTimer([&] { fired.Add(); }, 0ns);
  }
  ASSERT_TRUE(fired.WaitFor(kTimers));
  ASSERT_TRUE(AllTimersGone());
  m_Registrar.RegisterTimer([&] { fired.Add(); }, 0ns);
  EXPECT_EQ(m_Registrar.RegistrySize(), 1u);
  EXPECT_TRUE(fired.WaitFor(kTimers + 1));
}

TEST_F(RegistrarTest, ThrowingHandlerDoesNotEndTheWorker) {
  std::promise<void> after;
  m_Registrar.RegisterTimer([] { throw std::runtime_error("handler failed"); }, 0ns);
  m_Registrar.RegisterTimer(
      [](const boost::system::error_code&) { throw std::runtime_error("handler failed"); }, 0ns);
  ASSERT_TRUE(AllTimersGone());
  m_Registrar.RegisterTimer([&] { after.set_value(); }, 1ms);
  EXPECT_EQ(after.get_future().wait_for(testing::kEventTimeout), std::future_status::ready);
}

TEST(RegistrarLifetimeTest, DestructionCancelsPendingTimers) {
  auto pool = MakePool(1);
  std::promise<boost::system::error_code> aborted;
  std::atomic<bool> simpleCalled{false};
  {
    SingleShotTimerRegistrar registrar(std::make_unique<AsioSteadyTimerFactory>(*pool));
    registrar.RegisterTimer([&] { simpleCalled = true; }, 1h);
    registrar.RegisterTimer(
        [&](const boost::system::error_code& error) { aborted.set_value(error); }, 1h);
  }
  EXPECT_EQ(aborted.get_future().get(), kAborted);
  pool->Stop(0ns);  // returns: no wait is left pending
  EXPECT_FALSE(simpleCalled);
}

TEST(RegistrarLifetimeTest, TimersDieWithTheirIoContext) {
  auto pool = MakePool(1);
  SingleShotTimerRegistrar registrar(std::make_unique<AsioSteadyTimerFactory>(*pool));
  auto token = std::make_shared<int>(0);
  registrar.RegisterTimer([token] {}, 1h);
  EXPECT_EQ(token.use_count(), 2);
  // Stops the io_context with the wait still pending, then destroys it: the
  // handler goes unrun and takes its timer along.
  pool->Stop(std::chrono::nanoseconds(1));
  pool->DestroyIOService();
  EXPECT_EQ(token.use_count(), 1);
  EXPECT_EQ(registrar.LiveTimerCount(), 0u);
}

}  // namespace
}  // namespace ksasyncwrapper
