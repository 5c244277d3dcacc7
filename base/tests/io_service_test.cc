#include "base/basic_io_service.h"

#include "base/tests/async_test_helpers.h"
#include "base/timers_impl.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/thread/exceptions.hpp>
#include <gtest/gtest.h>

#include <sys/sysinfo.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <future>
#include <optional>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

namespace ksasyncwrapper {
namespace {

using namespace std::chrono_literals;
using testing::EventCounter;
using testing::MakePool;

// Counts worker threads as they end: thread-local objects are destroyed when
// their thread exits, so a worker that retires is seen leaving.
struct ExitNotifier {
  EventCounter* counter = nullptr;
  ~ExitNotifier() {
    if (counter != nullptr) {
      counter->Add();
    }
  }
};
thread_local ExitNotifier t_ExitNotifier;

// Blocks `count` handlers until all of them run at the same time, which
// proves that at least that many workers serve the pool.
bool RunConcurrently(IIOServiceImpl& pool, int count) {
  auto arrived = std::make_shared<EventCounter>();
  auto done = std::make_shared<EventCounter>();
  auto allMet = std::make_shared<std::atomic<bool>>(true);
  for (int i = 0; i < count; ++i) {
    boost::asio::post(pool.GetIOService(), [=] {
      arrived->Add();
      if (!arrived->WaitFor(count)) {
        *allMet = false;
      }
      done->Add();
    });
  }
  return done->WaitFor(count) && *allMet;
}

class ScopedEnvironment {
 public:
  ScopedEnvironment(const char* name, const char* value) : m_Name(name) {
    if (const char* old = std::getenv(name)) {
      m_Old = old;
    }
    if (value != nullptr) {
      setenv(name, value, 1);
    } else {
      unsetenv(name);
    }
  }
  ~ScopedEnvironment() {
    if (m_Old) {
      setenv(m_Name, m_Old->c_str(), 1);
    } else {
      unsetenv(m_Name);
    }
  }

 private:
  const char* m_Name;
  std::optional<std::string> m_Old;
};

TEST(WorkerThreadCountTest, ComesFromTheEnvironmentWithinLimits) {
  const uint64_t fallback = static_cast<uint64_t>(std::max(2, get_nprocs()));
  struct Case {
    const char* value;
    uint64_t expected;
  };
  const Case cases[] = {
      {"8", 8},         {"1", 1},           {"1024", 1024},     {"+8", 8},
      {"1025", fallback}, {"0", fallback},  {"-3", fallback},   {" 8", fallback},
      {"8x", fallback}, {"", fallback},     {"99999999999", fallback}, {nullptr, fallback},
  };
  for (const Case& c : cases) {
    ScopedEnvironment environment("KS_WORKERTHREADS", c.value);
    EXPECT_EQ(GetDefaultWorkerThreadCount(), c.expected)
        << "KS_WORKERTHREADS=" << (c.value ? c.value : "(unset)");
  }
}

TEST(BasicIOServiceTest, WorkersStartWithTheirIndexAndRunHandlersConcurrently) {
  std::mutex mutex;
  std::multiset<uint64_t> indices;
  EventCounter started;
  auto pool = MakePool(3, [&](uint64_t index) {
    {
      std::lock_guard lock(mutex);
      indices.insert(index);
    }
    started.Add();
  });
  auto other = MakePool(1);
  ASSERT_TRUE(started.WaitFor(3));
  {
    std::lock_guard lock(mutex);
    EXPECT_EQ(indices, (std::multiset<uint64_t>{0, 1, 2}));
  }
  EXPECT_EQ(pool->GetThreadCount(), 3u);
  EXPECT_TRUE(RunConcurrently(*pool, 3));

  std::promise<std::pair<bool, bool>> inWorker;
  boost::asio::post(pool->GetIOService(), [&] {
    inWorker.set_value({pool->RunningInWorkerThread(), other->RunningInWorkerThread()});
  });
  auto [own, foreign] = inWorker.get_future().get();
  EXPECT_TRUE(own);
  EXPECT_FALSE(foreign);
  EXPECT_FALSE(pool->RunningInWorkerThread());
}

TEST(BasicIOServiceTest, PoolWithoutWorkersRunsHandlersOnlyThroughRunOne) {
  auto pool = MakePool(0);
  bool ran = false;
  boost::asio::post(pool->GetIOService(), [&] { ran = true; });
  boost::asio::post(pool->GetIOService(), [] { throw std::runtime_error("handler failed"); });
  EXPECT_FALSE(ran);
  EXPECT_TRUE(pool->RunOne(0));
  EXPECT_TRUE(ran);
  // The pool does not catch what escapes a handler.
  EXPECT_THROW(pool->RunOne(0), std::runtime_error);
}

TEST(BasicIOServiceTest, StopWithoutTimeoutWaitsForAllOutstandingWork) {
  for (auto timeout : {std::chrono::nanoseconds(0), std::chrono::nanoseconds(-1s)}) {
    auto pool = MakePool(2);
    std::atomic<int> handlers{0};
    for (int i = 0; i < 100; ++i) {
      boost::asio::post(pool->GetIOService(), [&] { ++handlers; });
    }
    // A pending timer wait counts as work: Stop returns only after it fired.
    AsioSteadyTimer timer(pool->GetIOService());
    timer.ExpiresAfter(30ms);
    std::optional<boost::system::error_code> waited;
    timer.AsyncWait([&](const boost::system::error_code& error) { waited = error; });

    pool->Stop(timeout);
    EXPECT_TRUE(pool->IsStopped());
    EXPECT_EQ(handlers.load(), 100);
    ASSERT_TRUE(waited.has_value());
    EXPECT_FALSE(*waited);
  }
}

TEST(BasicIOServiceTest, StopTruncatesTheTimeoutToSecondsAndDropsQueuedHandlers) {
  auto pool = MakePool(1);
  std::promise<void> release;
  std::promise<void> blocking;
  boost::asio::post(pool->GetIOService(), [&] {
    blocking.set_value();
    release.get_future().wait();
  });
  bool queuedRan = false;
  boost::asio::post(pool->GetIOService(), [&] { queuedRan = true; });
  blocking.get_future().wait();

  // 500 ms is 0 whole seconds: the worker misses its deadline at once, so
  // the io_context is stopped while the first handler still runs.
  std::thread stopper([&] { pool->Stop(500ms); });
  EXPECT_TRUE(testing::WaitUntil([&] { return pool->GetIOService().stopped(); }));
  release.set_value();
  stopper.join();
  EXPECT_TRUE(pool->IsStopped());
  EXPECT_FALSE(queuedRan);
}

TEST(BasicIOServiceTest, SecondStopAndRestartAfterStopDoNothing) {
  EventCounter started;
  auto pool = MakePool(2, [&](uint64_t) { started.Add(); });
  ASSERT_TRUE(started.WaitFor(2));
  pool->Stop(0ns);
  pool->Stop(0ns);
  pool->Restart(0ns);
  EXPECT_TRUE(pool->IsStopped());
  EXPECT_EQ(started.Count(), 2);
  pool->SetThreadCount(4);
  EXPECT_EQ(pool->GetThreadCount(), 2u);
  EXPECT_EQ(started.Count(), 2);

  bool ran = false;
  boost::asio::post(pool->GetIOService(), [&] { ran = true; });
  // Queued after Stop: nobody runs it; it is destroyed with the io_context.
  pool->DestroyIOService();
  EXPECT_FALSE(ran);
}

TEST(BasicIOServiceTest, RestartStartsTheWorkersAgainFromIndexZero) {
  std::mutex mutex;
  std::vector<uint64_t> indices;
  EventCounter started;
  auto pool = MakePool(2, [&](uint64_t index) {
    {
      std::lock_guard lock(mutex);
      indices.push_back(index);
    }
    started.Add();
  });
  ASSERT_TRUE(started.WaitFor(2));
  std::atomic<int> beforeRestart{0};
  for (int i = 0; i < 50; ++i) {
    boost::asio::post(pool->GetIOService(), [&] { ++beforeRestart; });
  }
  pool->Restart(0ns);
  EXPECT_EQ(beforeRestart.load(), 50);
  ASSERT_TRUE(started.WaitFor(4));
  {
    std::lock_guard lock(mutex);
    std::sort(indices.begin() + 2, indices.end());
    EXPECT_EQ(indices[2], 0u);
    EXPECT_EQ(indices[3], 1u);
  }
  EXPECT_FALSE(pool->IsStopped());
  EXPECT_TRUE(RunConcurrently(*pool, 2));
}

TEST(BasicIOServiceTest, StopOrRestartFromOwnWorkerFailsAndLeavesThePoolRunning) {
  auto pool = MakePool(2);
  std::promise<std::vector<int>> errors;
  boost::asio::post(pool->GetIOService(), [&] {
    std::vector<int> codes;
    for (auto call : {+[](IIOServiceImpl& p) { p.Stop(0ns); },
                      +[](IIOServiceImpl& p) { p.Restart(0ns); }}) {
      try {
        call(*pool);
        codes.push_back(0);
      } catch (const boost::thread_resource_error& e) {
        codes.push_back(e.code().value());
      }
    }
    errors.set_value(codes);
  });
  const int deadlock = static_cast<int>(boost::system::errc::resource_deadlock_would_occur);
  EXPECT_EQ(errors.get_future().get(), (std::vector<int>{deadlock, deadlock}));
  EXPECT_FALSE(pool->IsStopped());
  // The work guard is still in place: both workers keep serving.
  EXPECT_TRUE(RunConcurrently(*pool, 2));
}

TEST(BasicIOServiceTest, SetThreadCountRetiresExactlyTheSurplusAndAddsNewIndices) {
  EventCounter exits;
  EventCounter started;
  std::mutex mutex;
  std::set<uint64_t> indices;
  auto pool = MakePool(8, [&](uint64_t index) {
    t_ExitNotifier.counter = &exits;
    {
      std::lock_guard lock(mutex);
      indices.insert(index);
    }
    started.Add();
  });
  ASSERT_TRUE(started.WaitFor(8));

  pool->SetThreadCount(0);
  pool->SetThreadCount(8);
  EXPECT_EQ(pool->GetThreadCount(), 8u);

  pool->SetThreadCount(3);
  EXPECT_EQ(pool->GetThreadCount(), 3u);
  ASSERT_TRUE(exits.WaitFor(5));
  EXPECT_TRUE(RunConcurrently(*pool, 3));
  EXPECT_EQ(exits.Count(), 5);

  // Retired workers keep their places in the list: new ones come after.
  pool->SetThreadCount(5);
  ASSERT_TRUE(started.WaitFor(10));
  {
    std::lock_guard lock(mutex);
    EXPECT_EQ(indices, (std::set<uint64_t>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
  }
  EXPECT_TRUE(RunConcurrently(*pool, 5));
  EXPECT_EQ(exits.Count(), 5);

  pool->Stop(0ns);
  EXPECT_EQ(exits.Count(), 10);
}

TEST(BasicIOServiceTest, ConfigurationTextIsReadAsKeyValueLines) {
  auto pool = MakePool(1, [](uint64_t) {},
                       "# trace-route pool\nresolver.threads=4\n scheduler.concurrency_hint = 2 \n");
  std::promise<void> ran;
  boost::asio::post(pool->GetIOService(), [&] { ran.set_value(); });
  EXPECT_EQ(ran.get_future().wait_for(testing::kEventTimeout), std::future_status::ready);

  EXPECT_THROW(BasicIOService::Create(1, [](uint64_t) {}, "scheduler.concurrency_hint=many"),
               std::invalid_argument);
}

}  // namespace
}  // namespace ksasyncwrapper
