#include "base/strand.h"

#include "base/basic_io_service.h"
#include "base/tests/async_test_helpers.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace ksasyncwrapper {
namespace {

using namespace std::chrono_literals;
using testing::EventCounter;
using testing::MakePool;

ksstd::DispatcherFunction Fn(std::function<void()> function) {
  return ksstd::MakeDispatcherFunction(std::move(function));
}

// A pool that counts the work its strands and references report.
class CountingPool : public BasicIOService {
 public:
  explicit CountingPool(uint64_t threads) : BasicIOService(threads, [](uint64_t) {}, "") {}
  ~CountingPool() override { Stop(std::chrono::nanoseconds(1)); }
  void OnWorkPosted() override { ++posted; }
  std::atomic<int> posted{0};
};

TEST(AsioStrandTest, SerialisesAndKeepsEachPostersOrder) {
  auto pool = MakePool(4);
  AsioStrandFactory factory(*pool);
  std::unique_ptr<IStrand> strand = factory.Create();
  EXPECT_EQ(&strand->GetIOService(), &pool->GetIOService());

  constexpr int kPosters = 4;
  constexpr int kPerPoster = 250;
  std::atomic<int> inside{0};
  std::atomic<bool> overlapped{false};
  std::vector<std::vector<int>> seen(kPosters);  // touched only inside the strand
  EventCounter done;
  std::vector<std::thread> posters;
  for (int p = 0; p < kPosters; ++p) {
    posters.emplace_back([&, p] {
      for (int i = 0; i < kPerPoster; ++i) {
        strand->Post(Fn([&, p, i] {
          if (++inside != 1) {
            overlapped = true;
          }
          seen[p].push_back(i);
          --inside;
          done.Add();
        }));
      }
    });
  }
  for (auto& t : posters) {
    t.join();
  }
  ASSERT_TRUE(done.WaitFor(kPosters * kPerPoster));
  EXPECT_FALSE(overlapped);
  for (const auto& sequence : seen) {
    ASSERT_EQ(sequence.size(), static_cast<size_t>(kPerPoster));
    EXPECT_TRUE(std::is_sorted(sequence.begin(), sequence.end()));
  }
}

TEST(AsioStrandTest, PostInsideRunsAfterwardsAndDispatchInsideRunsNested) {
  auto pool = MakePool(2);
  AsioStrand strand(*pool);
  std::vector<std::string> order;  // touched only inside the strand
  std::promise<void> finished;
  strand.Post(Fn([&] {
    EXPECT_TRUE(strand.RunningInThisThread());
    order.push_back("outer begin");
    strand.Post(Fn([&] {
      order.push_back("posted");
      finished.set_value();
    }));
    strand.Dispatch(Fn([&] { order.push_back("dispatched"); }));
    order.push_back("outer end");
  }));
  finished.get_future().wait();
  EXPECT_EQ(order, (std::vector<std::string>{"outer begin", "dispatched", "outer end", "posted"}));
  EXPECT_FALSE(strand.RunningInThisThread());
}

TEST(AsioStrandTest, DispatchRunsInlineOnlyOnAWorkerOfItsIoContext) {
  auto pool = MakePool(2);
  AsioStrand strand(*pool);
  AsioIOServiceRef poolRef(*pool);

  // From a worker while the strand is idle (nothing was given to it yet):
  // runs before Dispatch returns.
  std::promise<bool> ranInline;
  poolRef.Post(Fn([&] {
    bool ran = false;
    strand.Dispatch(Fn([&] { ran = strand.RunningInThisThread(); }));
    ranInline.set_value(ran);
  }));
  EXPECT_TRUE(ranInline.get_future().get());

  // From a thread outside the pool: queued, runs on a worker.
  std::promise<std::thread::id> ranOn;
  strand.Dispatch(Fn([&] { ranOn.set_value(std::this_thread::get_id()); }));
  EXPECT_NE(ranOn.get_future().get(), std::this_thread::get_id());
}

TEST(AsioStrandTest, InlineDispatchThrowsToTheCallerAndKeepsQueuedWork) {
  auto pool = MakePool(2);
  AsioStrand strand(*pool);
  AsioIOServiceRef poolRef(*pool);
  std::promise<void> queuedRan;
  std::promise<std::string> caught;
  poolRef.Post(Fn([&] {
    try {
      strand.Dispatch(Fn([&] {
        strand.Post(Fn([&] { queuedRan.set_value(); }));
        throw std::runtime_error("inline failure");
      }));
      caught.set_value("nothing");
    } catch (const std::runtime_error& e) {
      caught.set_value(e.what());
    }
  }));
  EXPECT_EQ(caught.get_future().get(), "inline failure");
  EXPECT_EQ(queuedRan.get_future().wait_for(testing::kEventTimeout), std::future_status::ready);
}

TEST(AsioStrandTest, StrandOnBareIoContextServesThatContext) {
  boost::asio::io_context ioContext;
  AsioStrand strand(ioContext);
  int ran = 0;
  strand.Post(Fn([&] { ++ran; }));
  strand.Dispatch(Fn([&] { ++ran; }));  // not inside run(): queued
  EXPECT_EQ(ran, 0);
  ioContext.run();
  EXPECT_EQ(ran, 2);
  EXPECT_EQ(&strand.GetIOService(), &ioContext);
}

// More strands than a pool of shared strand states has entries: none may
// believe it runs while another one does (which would also make the two wait
// for each other's work).
TEST(AsioStrandTest, EveryStrandIsItsOwn) {
  boost::asio::io_context ioContext;
  std::vector<std::unique_ptr<AsioStrand>> strands;
  for (int i = 0; i < 400; ++i) {
    strands.push_back(std::make_unique<AsioStrand>(ioContext));
  }
  int confused = 0;
  for (const auto& strand : strands) {
    strand->Post(Fn([&, self = strand.get()] {
      for (const auto& other : strands) {
        if (other.get() != self && other->RunningInThisThread()) {
          ++confused;
        }
      }
    }));
  }
  ioContext.run();
  EXPECT_EQ(confused, 0);
}

TEST(DispatcherHooksTest, StrandsAndPoolReferencesReportPostedWork) {
  CountingPool pool(1);
  AsioStrand strand(pool);
  AsioIOServiceRef poolRef(pool);
  EventCounter ran;
  const auto function = Fn([&] { ran.Add(); });
  strand.Post(function);
  strand.Post(Fn([&] { ran.Add(); }));
  strand.Dispatch(function);
  strand.Dispatch(Fn([&] { ran.Add(); }));
  poolRef.Post(function);
  poolRef.Post(Fn([&] { ran.Add(); }));
  poolRef.Dispatch(function);
  poolRef.Dispatch(Fn([&] { ran.Add(); }));
  ASSERT_TRUE(ran.WaitFor(8));
  EXPECT_EQ(pool.posted.load(), 8);
}

TEST(AsioIOServiceRefTest, PostQueuesAndDispatchRunsInlineOnAWorker) {
  auto pool = MakePool(1);
  AsioIOServiceRef poolRef(*pool);
  std::promise<std::vector<std::string>> result;
  poolRef.Post(Fn([&] {
    auto order = std::make_shared<std::vector<std::string>>();
    poolRef.Post(Fn([&, order] {
      order->push_back("posted");
      result.set_value(*order);
    }));
    poolRef.Dispatch(Fn([order] { order->push_back("dispatched"); }));
    order->push_back("outer end");
  }));
  EXPECT_EQ(result.get_future().get(),
            (std::vector<std::string>{"dispatched", "outer end", "posted"}));
}

TEST(AsioIOServiceRefTest, RunningInThisThreadOnlyOnOwnLiveWorkers) {
  auto pool = MakePool(1);
  auto other = MakePool(1);
  AsioIOServiceRef poolRef(*pool);
  std::promise<std::pair<bool, bool>> seen;
  AsioIOServiceRef(*other).Post(Fn([&] {
    seen.set_value({poolRef.RunningInThisThread(), AsioIOServiceRef(*other).RunningInThisThread()});
  }));
  auto [onOtherPool, onOwnPool] = seen.get_future().get();
  EXPECT_FALSE(onOtherPool);
  EXPECT_TRUE(onOwnPool);
  EXPECT_FALSE(poolRef.RunningInThisThread());

  pool->Stop(0ns);
  EXPECT_FALSE(poolRef.RunningInThisThread());
}

TEST(AsioIOServiceRefTest, ExceptionOfInlineDispatchComesOutOfRunOne) {
  auto pool = MakePool(0);
  AsioIOServiceRef poolRef(*pool);
  bool afterDispatch = false;
  poolRef.Post(Fn([&] {
    poolRef.Dispatch(Fn([] { throw std::runtime_error("dispatched failure"); }));
    afterDispatch = true;
  }));
  // Captured by the io_context and thrown again once the outer handler is done.
  EXPECT_THROW(pool->RunOne(0), std::runtime_error);
  EXPECT_TRUE(afterDispatch);
}

TEST(AsyncBarrierTest, CompletesOnceAfterTheLastArrival) {
  struct Case {
    int64_t count;
    int arrivals;
    int expectedCompletions;
  };
  const Case cases[] = {{3, 2, 0}, {3, 3, 1}, {3, 4, 1}, {1, 1, 1}, {0, 3, 0}};
  for (const Case& c : cases) {
    boost::asio::io_context ioContext;
    int completions = 0;
    auto barrier = std::make_shared<AsyncBarrier>(ioContext.get_executor(), c.count,
                                                  [&] { ++completions; });
    for (int i = 0; i < c.arrivals; ++i) {
      barrier->Arrive();
      // Never on the stack of the arriving task.
      EXPECT_EQ(completions, 0);
    }
    ioContext.run();
    EXPECT_EQ(completions, c.expectedCompletions)
        << "count " << c.count << ", arrivals " << c.arrivals;
  }
}

TEST(AsyncBarrierTest, ParallelTasksCompleteItExactlyOnce) {
  auto pool = MakePool(4);
  AsioIOServiceRef poolRef(*pool);
  EventCounter completions;
  constexpr int kTasks = 200;
  auto barrier = std::make_shared<AsyncBarrier>(pool->GetIOService().get_executor(), kTasks,
                                                [&] { completions.Add(); });
  for (int i = 0; i < kTasks; ++i) {
    poolRef.Post(Fn([barrier] { barrier->Arrive(); }));
  }
  ASSERT_TRUE(completions.WaitFor(1));
  barrier->Arrive();
  pool->Stop(0ns);
  EXPECT_EQ(completions.Count(), 1);
}

TEST(DispatcherWrapperTest, HandlersReenterTheDispatcherWithTheirArguments) {
  auto pool = MakePool(2);
  auto strand = std::make_shared<AsioStrand>(*pool);
  ksstd::nn_shared_ptr<ksstd::IDispatcher> dispatcher(ksstd::i_promise_i_checked_for_null, strand);

  std::promise<std::pair<std::string, bool>> posted;
  auto postWrapped = ksstd::MakePostWrapper(
      dispatcher, [&](const std::string& text, std::unique_ptr<int> value) {
        posted.set_value({text + std::to_string(*value), strand->RunningInThisThread()});
      });
  postWrapped(std::string("value "), std::make_unique<int>(7));
  auto [text, onStrand] = posted.get_future().get();
  EXPECT_EQ(text, "value 7");
  EXPECT_TRUE(onStrand);

  // Inside the strand, the dispatch form runs at once and the post form later.
  std::promise<std::vector<std::string>> order;
  strand->Post(Fn([&] {
    auto seen = std::make_shared<std::vector<std::string>>();
    auto viaPost = ksstd::MakePostWrapper(dispatcher, [&, seen](int) {
      seen->push_back("post");
      order.set_value(*seen);
    });
    auto viaDispatch =
        ksstd::MakeDispatchWrapper(dispatcher, [seen](int) { seen->push_back("dispatch"); });
    viaPost(1);
    viaDispatch(2);
    seen->push_back("outer end");
  }));
  EXPECT_EQ(order.get_future().get(),
            (std::vector<std::string>{"dispatch", "outer end", "post"}));
}

}  // namespace
}  // namespace ksasyncwrapper
