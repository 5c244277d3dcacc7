#include "system/clientbase/callback_wrapper.h"

#include "base/basic_io_service.h"
#include "base/logging.h"
#include "base/strand.h"
#include "base/testing/capturing_log.h"
#include "base/testing/manual_dispatcher.h"
#include "base/testing/wait_until.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <deque>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace ksclientbase {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
namespace Behaviour = CallbackWrapperBehaviour;

using QueuedDispatcher = ksstd::testing::ManualDispatcher;

class CallbackWrapperTest : public ::testing::Test {
 protected:
  template <typename B, typename... AbortArgs>
  std::shared_ptr<CallbackWrapper<B, int>> Make(AbortArgs... abortArgs) {
    return CallbackWrapper<B, int>::Factory(
        dispatcher, trackee, [this](int value) { received.push_back(value); }, L"Test", abortArgs...);
  }
  size_t CountLines(const std::wstring& text, int level) const {
    size_t count = 0;
    for (const auto& line : log.Lines()) {
      count += line.message.find(text) != std::wstring::npos && line.level == level;
    }
    return count;
  }

  ksstd::testing::CapturingLog log;
  std::shared_ptr<QueuedDispatcher> dispatcher = std::make_shared<QueuedDispatcher>();
  std::shared_ptr<int> trackee = std::make_shared<int>(0);
  std::vector<int> received;
};

TEST_F(CallbackWrapperTest, OneShotPostsTheFirstCallOnly) {
  auto wrapper = Make<Behaviour::OneShot>();
  wrapper->Call(1);
  EXPECT_THAT(received, IsEmpty()) << "a result is posted, never run on the caller's stack";
  wrapper->Call(2);
  dispatcher->RunAll();

  EXPECT_THAT(received, ElementsAre(1));
  EXPECT_FALSE(wrapper->HasCallback());
  EXPECT_EQ(CountLines(L"CallbackWrapperBehaviour::Default::Call: [Context: Test] cb is null", kslogging::Error), 1u);
}

TEST_F(CallbackWrapperTest, DefaultPostsEveryCall) {
  auto wrapper = Make<Behaviour::Default>();
  for (int i = 1; i <= 3; ++i) {
    wrapper->Call(i);
  }
  dispatcher->RunAll();
  EXPECT_THAT(received, ElementsAre(1, 2, 3));
  EXPECT_TRUE(wrapper->HasCallback());
}

TEST_F(CallbackWrapperTest, CallWithoutALiveTrackeeSpendsTheWrapper) {
  struct Case {
    const char* name;
    bool withTrackee;
  };
  for (const Case& c : {Case{"trackee gone", true}, Case{"created without trackee", false}}) {
    SCOPED_TRACE(c.name);
    log.Clear();
    auto requester = std::make_shared<int>(0);
    auto wrapper = CallbackWrapper<Behaviour::Default, int>::Factory(
        dispatcher, c.withTrackee ? std::weak_ptr<void>(requester) : std::weak_ptr<void>(),
        [this](int value) { received.push_back(value); }, L"Test");
    requester.reset();

    wrapper->Call(1);
    wrapper->Call(2);
    EXPECT_EQ(dispatcher->Pending(), 0u);
    EXPECT_FALSE(wrapper->HasCallback());
    EXPECT_EQ(CountLines(L"[Context: Test] trackee expired, resetting callback", kslogging::Verbose), 1u);
    EXPECT_EQ(CountLines(L"[Context: Test] trackee expired, callback already reset", kslogging::Verbose), 1u);
  }
  EXPECT_THAT(received, IsEmpty());
}

TEST_F(CallbackWrapperTest, ResultQueuedWhenTheRequesterDiesIsDropped) {
  auto wrapper = Make<Behaviour::OneShot>();
  wrapper->Call(1);
  trackee.reset();
  dispatcher->RunAll();
  EXPECT_THAT(received, IsEmpty());
  EXPECT_TRUE(log.Contains(L"[Context: Test] trackee expired before the callback ran", kslogging::Verbose));
}

TEST_F(CallbackWrapperTest, RequesterIsKeptAliveWhileItsCallbackRuns) {
  std::weak_ptr<int> observed = trackee;
  bool aliveAfterLettingGo = false;
  auto wrapper = CallbackWrapper<Behaviour::OneShot>::Factory(
      dispatcher, trackee,
      [&] {
        trackee.reset();  // the requester's last owner lets go inside the callback
        aliveAfterLettingGo = !observed.expired();
      },
      L"Test");
  wrapper->Call();
  dispatcher->RunAll();
  EXPECT_TRUE(aliveAfterLettingGo);
  EXPECT_TRUE(observed.expired());
}

TEST_F(CallbackWrapperTest, OneShotWithoutDispatcherKeepsItsCallback) {
  std::weak_ptr<ksstd::IDispatcher> gone;
  {
    auto wrapper = CallbackWrapper<Behaviour::MandatoryOneShot, int>::Factory(
        gone, trackee, [this](int value) { received.push_back(value); }, L"Test");
    wrapper->Call(1);
    EXPECT_TRUE(wrapper->HasCallback());
    EXPECT_TRUE(log.Contains(L"[Context: Test] dispatcher is null", kslogging::Error));
  }
  EXPECT_TRUE(log.Contains(L"callback was not called and trackee still exists", kslogging::Warning));
  EXPECT_THAT(received, IsEmpty());
}

TEST_F(CallbackWrapperTest, MandatoryOneShotReportsWhenDestroyedUncalled) {
  const std::wstring where = L"CallbackWrapperBehaviour::MandatoryOneShot::OnDestructor: [Context: Test] ";
  Make<Behaviour::MandatoryOneShot>().reset();
  EXPECT_EQ(CountLines(where + L"callback was not called and trackee still exists", kslogging::Warning), 1u);

  log.Clear();
  auto called = Make<Behaviour::MandatoryOneShot>();
  called->Call(5);
  called.reset();
  dispatcher->RunAll();
  EXPECT_THAT(received, ElementsAre(5));
  EXPECT_EQ(log.Count(where), 0u);

  auto orphan = Make<Behaviour::MandatoryOneShot>();
  trackee.reset();
  orphan.reset();
  EXPECT_EQ(CountLines(where + L"trackee expired, callback was not called", kslogging::Info), 1u);
  EXPECT_EQ(log.Count(where), 1u);
}

TEST_F(CallbackWrapperTest, AbortableOneShotAnswersWithTheAbortArgumentsWhenDestroyedUncalled) {
  Make<Behaviour::AbortableOneShot>(-1).reset();
  EXPECT_THAT(received, IsEmpty()) << "the abort result is posted too";
  dispatcher->RunAll();
  EXPECT_THAT(received, ElementsAre(-1));
  EXPECT_TRUE(log.Contains(L"AbortableOneShot::OnDestructor: [Context: Test] callback was not called, calling abort "
                           L"callback"));

  received.clear();
  auto called = Make<Behaviour::AbortableOneShot>(-1);
  called->Call(7);
  called->Call(8);
  called.reset();
  dispatcher->RunAll();
  EXPECT_THAT(received, ElementsAre(7));

  received.clear();
  auto orphan = Make<Behaviour::AbortableOneShot>(-1);
  trackee.reset();
  orphan.reset();
  dispatcher->RunAll();
  EXPECT_THAT(received, IsEmpty());
}

TEST_F(CallbackWrapperTest, AbortArgumentsCanDifferInTypeFromTheCallbacksParameters) {
  std::vector<std::string> got;
  CallbackWrapper<Behaviour::AbortableOneShot, int, const std::vector<std::string>&, bool>::Factory(
      dispatcher, trackee,
      [&](int code, const std::vector<std::string>& list, bool ok) {
        got = list;
        received.push_back(code + (ok ? 100 : 0));
      },
      L"Test", 3, std::vector<std::string>{}, false)
      .reset();
  dispatcher->RunAll();
  EXPECT_THAT(received, ElementsAre(3));
  EXPECT_THAT(got, IsEmpty());
}

TEST_F(CallbackWrapperTest, ArgumentsAreCopiedIntoThePostedCall) {
  std::vector<std::string> texts;
  auto byReference = CallbackWrapper<Behaviour::OneShot, const std::string&>::Factory(
      dispatcher, trackee, [&](const std::string& text) { texts.push_back(text); }, L"Test");
  {
    std::string temporary = "kept";
    byReference->Call(temporary);
  }
  auto moveOnly = CallbackWrapper<Behaviour::OneShot, std::unique_ptr<int>>::Factory(
      dispatcher, trackee, [&](std::unique_ptr<int> value) { received.push_back(*value); }, L"Test");
  moveOnly->Call(std::make_unique<int>(9));
  dispatcher->RunAll();
  EXPECT_THAT(texts, ElementsAre("kept"));
  EXPECT_THAT(received, ElementsAre(9));
}

TEST_F(CallbackWrapperTest, FactoryRefusesAnEmptyCallback) {
  auto wrapper = CallbackWrapper<Behaviour::OneShot, int>::Factory(dispatcher, trackee, nullptr, L"Upload");
  EXPECT_EQ(wrapper, nullptr);
  EXPECT_TRUE(log.Contains(L"CallbackWrapper::Factory: [Context: Upload] Invalid Parameters", kslogging::Error));
}

TEST_F(CallbackWrapperTest, ContextTextAndAccessors) {
  auto wrapper = Make<Behaviour::Default>();
  EXPECT_EQ(wrapper->GetContext(), L"[Context: Test]");
  EXPECT_EQ(wrapper->GetTrackee().lock(), trackee);
  EXPECT_EQ(wrapper->GetDispatcher().lock(), dispatcher);
  wrapper->ResetCallback();
  wrapper->ResetCallback();
  EXPECT_FALSE(wrapper->HasCallback());
}

TEST_F(CallbackWrapperTest, ThrowingCallbackDoesNotReachTheCaller) {
  auto synchronous = std::make_shared<ksstd::SynchronousDispatcher>();
  auto wrapper = CallbackWrapper<Behaviour::Default>::Factory(
      synchronous, trackee, [] { throw std::runtime_error("boom"); }, L"Test");
  EXPECT_NO_THROW(wrapper->Call());
  EXPECT_TRUE(log.Contains(L"[Context: Test] callback threw: boom", kslogging::Error));
}

TEST_F(CallbackWrapperTest, ReentrantCallFromTheCallbackOnASynchronousDispatcher) {
  auto synchronous = std::make_shared<ksstd::SynchronousDispatcher>();
  std::shared_ptr<CallbackWrapper<Behaviour::OneShot, int>> wrapper;
  wrapper = CallbackWrapper<Behaviour::OneShot, int>::Factory(
      synchronous, trackee,
      [&](int value) {
        received.push_back(value);
        wrapper->Call(value + 1);  // spent already: logged, not delivered
      },
      L"Test");
  wrapper->Call(1);
  EXPECT_THAT(received, ElementsAre(1));
  EXPECT_TRUE(log.Contains(L"cb is null", kslogging::Error));
}

TEST_F(CallbackWrapperTest, OneShotCalledOnManyThreadsAtOnceDeliversOnce) {
  constexpr int kThreads = 8;
  constexpr int kRounds = 200;
  auto synchronous = std::make_shared<ksstd::SynchronousDispatcher>();
  std::atomic<int> deliveries{0};
  std::vector<int> deliveriesPerRound;
  std::shared_ptr<CallbackWrapper<Behaviour::AbortableOneShot, int>> wrapper;
  int round = 0;
  // Runs on one thread between rounds: closes the round just raced (dropping
  // the wrapper, whose abort result must not come on top) and arms the next.
  auto nextRound = [&]() noexcept {
    if (wrapper) {
      wrapper.reset();
      deliveriesPerRound.push_back(deliveries.exchange(0));
    }
    if (round++ < kRounds) {
      wrapper = CallbackWrapper<Behaviour::AbortableOneShot, int>::Factory(
          synchronous, trackee, [&](int) { ++deliveries; }, L"Race", -1);
    }
  };
  std::barrier sync(kThreads, nextRound);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      for (int r = 0; r < kRounds; ++r) {
        sync.arrive_and_wait();
        wrapper->Call(i);
      }
      sync.arrive_and_wait();
    });
  }
  for (auto& thread : threads) {
    thread.join();
  }
  EXPECT_EQ(deliveriesPerRound, std::vector<int>(kRounds, 1));
}

TEST_F(CallbackWrapperTest, ResultRunsOnTheRequestersStrand) {
  auto pool = ksasyncwrapper::BasicIOService::Create(2, [](uint64_t) {}, "");
  auto strand = std::make_shared<ksasyncwrapper::AsioStrand>(*pool);
  std::atomic<int> onStrand{0};
  std::atomic<int> calls{0};
  auto wrapper = CallbackWrapper<Behaviour::Default, int>::Factory(
      strand, trackee,
      [&, strandPtr = strand.get()](int) {
        onStrand += strandPtr->RunningInThisThread();
        ++calls;
      },
      L"Strand");
  std::thread caller([&] {
    for (int i = 0; i < 20; ++i) {
      wrapper->Call(i);
    }
  });
  caller.join();
  EXPECT_TRUE(ksstd::testing::WaitUntil([&] { return calls.load() == 20; }));
  EXPECT_EQ(onStrand.load(), 20);
  pool->Stop(std::chrono::seconds(5));
}

}  // namespace
}  // namespace ksclientbase
