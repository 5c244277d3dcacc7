#include "system/named_thread.h"

#include "base/testing/capturing_log.h"
#include "base/testing/wait_until.h"

#include <gtest/gtest.h>

#include <boost/thread/condition_variable.hpp>
#include <boost/thread/mutex.hpp>
#include <boost/thread/thread.hpp>

#include <atomic>
#include <future>
#include <memory>
#include <stdexcept>

namespace kssystem {
namespace {

using ksstd::testing::CapturingLog;
using ksstd::testing::WaitUntil;

TEST(RunNamedThreadTest, AnnouncesTheThreadOnlyAtVerbose) {
  struct Case {
    int threshold;
    std::size_t lines;
  };
  for (const Case c : {Case{kslogging::Verbose, 1}, Case{kslogging::Debug, 1}, Case{kslogging::Info, 0}}) {
    SCOPED_TRACE(c.threshold);
    CapturingLog log(c.threshold);
    RunNamedThread(L"ProcessLauncherPool");
    ASSERT_EQ(log.Lines().size(), c.lines);
    if (c.lines == 1) {
      EXPECT_EQ(log.Lines()[0].message, L"Thread: ProcessLauncherPool");
      EXPECT_EQ(log.Lines()[0].level, kslogging::Verbose);
    }
  }
}

TEST(CThreadTest, NeverStartedThreadIsNotJoinedAndLogsNothing) {
  CapturingLog log;
  {
    CThread thread([] {});
    EXPECT_FALSE(thread.GetThread().joinable());
    EXPECT_FALSE(thread.weakJoin(true));
  }
  EXPECT_TRUE(log.Lines().empty());
}

TEST(CThreadTest, RunsTheBodyOnItsOwnThreadAndJoins) {
  std::promise<boost::thread::id> ran;
  CThread thread([&ran] { ran.set_value(boost::this_thread::get_id()); });
  thread.RunThread();
  const boost::thread::id id = thread.GetThread().get_id();
  EXPECT_TRUE(thread.weakJoin(false));
  EXPECT_EQ(ran.get_future().get(), id);
  EXPECT_NE(id, boost::this_thread::get_id());
  EXPECT_FALSE(thread.GetThread().joinable());
  EXPECT_FALSE(thread.weakJoin(false)) << "already joined";
}

TEST(CThreadTest, InterruptionEndsTheThreadQuietly) {
  CapturingLog log;
  // Waits on a condition nobody signals: only the interruption ends it.
  CThread thread([] {
    boost::mutex mutex;
    boost::condition_variable never;
    boost::unique_lock<boost::mutex> lock(mutex);
    for (;;) {
      never.wait(lock);
    }
  });
  thread.RunThread();
  EXPECT_THROW(thread.RunThread(), std::logic_error) << "a running CThread is not started again";
  thread.Interrupt();
  EXPECT_TRUE(thread.weakJoin(false));
  EXPECT_EQ(log.Count(L"operator() - thread terminated by interruption"), 1u);
  EXPECT_TRUE(log.Contains(L"operator() - thread terminated by interruption", kslogging::Info));
}

TEST(CThreadTest, WeakJoinOfADetachedThreadIsFalse) {
  std::promise<void> release;
  std::atomic<bool> finished{false};
  CThread thread([future = release.get_future().share(), &finished] {
    future.wait();
    finished = true;
  });
  thread.RunThread();
  thread.Detach();
  EXPECT_FALSE(thread.GetThread().joinable());
  EXPECT_FALSE(thread.weakJoin(true));
  release.set_value();
  EXPECT_TRUE(WaitUntil([&finished] { return finished.load(); }));
}

// The last owner may be the thread itself: its destructor then runs on the
// wrapped thread, which must detach instead of joining itself.
TEST(CThreadTest, BodyThatDropsTheLastReferenceDetachesItself) {
  CapturingLog log;
  auto owner = std::make_shared<std::shared_ptr<CThread>>();
  std::promise<void> ownerReady;
  std::atomic<bool> destroyed{false};
  *owner = std::make_shared<CThread>([owner, ready = ownerReady.get_future().share(), &destroyed] {
    ready.wait();
    owner->reset();
    destroyed = true;
  });
  std::weak_ptr<CThread> watch = *owner;
  (*owner)->RunThread();
  ownerReady.set_value();
  ASSERT_TRUE(WaitUntil([&destroyed] { return destroyed.load(); }));
  EXPECT_TRUE(watch.expired());
  EXPECT_TRUE(log.Contains(L"weakJoin - thread ", kslogging::Info));
  EXPECT_TRUE(log.Contains(L" has succesfully detached itself", kslogging::Info));
  EXPECT_FALSE(log.Contains(L"", kslogging::Error));
}

}  // namespace
}  // namespace kssystem
