#include "statistics/behavioral/behavioral_statistics_handler.h"

#include "base/testing/capturing_log.h"
#include "base/testing/manual_dispatcher.h"
#include "statistics/behavioral/tests/fake_behavioral_statistics_helper.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace ksclientprotobufstatistics {
namespace {

using testing::FakeBehavioralStatisticsHelper;
using testing::HandledEvents;

std::int64_t HandlerTestNowNanoseconds() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

BehavioralStatisticsEvent MakeHandlerTestEvent(const std::string& action) {
  return BehavioralStatisticsEvent(kBehavioralEventTypeEvent, true, "category", action, "value", 5, false, "", 0,
                                   {1, 2}, BehavioralStatisticsCampaign("a", "b", "c", "d", "e"), {3, 4});
}

class BehavioralStatisticsHandlerTest : public ::testing::Test {
 protected:
  std::shared_ptr<BehavioralStatisticsHandler> MakeHandler() {
    return std::make_shared<BehavioralStatisticsHandler>(Dispatcher(), Helper());
  }
  ksstd::nn_shared_ptr<ksstd::IDispatcher> Dispatcher() const { return ksstd::nn_checked(m_Dispatcher); }
  ksstd::nn_shared_ptr<IBehavioralStatisticsHelper> Helper() const { return ksstd::nn_checked(m_Helper); }

  std::shared_ptr<ksstd::testing::ManualDispatcher> m_Dispatcher =
      std::make_shared<ksstd::testing::ManualDispatcher>();
  std::shared_ptr<HandledEvents> m_Handled = std::make_shared<HandledEvents>();
  std::shared_ptr<FakeBehavioralStatisticsHelper> m_Helper =
      std::make_shared<FakeBehavioralStatisticsHelper>(m_Handled);
};

struct SendFormCase {
  const char* name;
  std::function<void(IBehavioralStatisticsHandler&)> send;
  std::string experimentId;
  std::uint32_t experimentVariant;
};

TEST_F(BehavioralStatisticsHandlerTest, SendStampsOnTheCallersThreadAndTheHelperRunsOnTheDispatcher) {
  const BehavioralStatisticsCampaign campaign("a", "b", "c", "d", "e");
  const std::vector<SendFormCase> cases{
      {"full form",
       [&](IBehavioralStatisticsHandler& h) {
         h.SendEvent(kBehavioralEventTypeView, true, "category", "action", "value", 7, true, "experiment", 9, {3, 4},
                     campaign, {21, -22});
       },
       "experiment", 9},
      {"short form",
       [&](IBehavioralStatisticsHandler& h) {
         h.SendEvent(kBehavioralEventTypeView, true, "category", "action", "value", 7, true, {3, 4}, campaign,
                     {21, -22});
       },
       "", 0},
  };
  for (const SendFormCase& c : cases) {
    SCOPED_TRACE(c.name);
    m_Handled = std::make_shared<HandledEvents>();
    m_Helper = std::make_shared<FakeBehavioralStatisticsHelper>(m_Handled);
    const auto handler = MakeHandler();

    const std::int64_t before = HandlerTestNowNanoseconds();
    c.send(*handler);
    const std::int64_t sent = HandlerTestNowNanoseconds();
    EXPECT_TRUE(m_Handled->Events().empty()) << "handled on the caller's stack";
    m_Dispatcher->RunAll();

    const auto events = m_Handled->Events();
    ASSERT_EQ(1u, events.size());
    const BehavioralStatisticsEvent& event = events.front();
    EXPECT_LE(before, event.timeStamp);
    EXPECT_LE(event.timeStamp, sent) << "stamped when the task ran, not when sent";
    EXPECT_EQ(c.experimentId, event.experimentId);
    EXPECT_EQ(c.experimentVariant, event.experimentVariant);
    EXPECT_EQ(kBehavioralEventTypeView, event.eventType);
    EXPECT_EQ("action", event.action);
    EXPECT_EQ(7u, event.duration);
    EXPECT_TRUE(event.tkgEvent);
    EXPECT_EQ(3, event.skyvaneSessionType);
    EXPECT_EQ(4, event.skyvaneRole);
    EXPECT_EQ("d", event.campaign.medium);
    EXPECT_EQ(21u, event.sessionId);
    EXPECT_EQ(-22, event.passiveDeviceId);
  }
}

TEST_F(BehavioralStatisticsHandlerTest, PostedTaskCarriesItsOwnCopyOfTheEvent) {
  const auto handler = MakeHandler();
  BehavioralStatisticsEvent event = MakeHandlerTestEvent("posted");

  handler->PostEvent(event);
  event.action = "changed after posting";
  event.campaign.source.assign(64, 'x');
  m_Dispatcher->RunAll();

  const auto events = m_Handled->Events();
  ASSERT_EQ(1u, events.size());
  EXPECT_EQ("posted", events.front().action);
  EXPECT_EQ("a", events.front().campaign.source);
}

TEST_F(BehavioralStatisticsHandlerTest, TaskRunsTheHelperAfterEveryOtherReferenceWasDropped) {
  auto handler = MakeHandler();
  const std::weak_ptr<BehavioralStatisticsHandler> weakHandler = handler;
  const std::weak_ptr<FakeBehavioralStatisticsHelper> weakHelper = m_Helper;

  handler->SendEvent(kBehavioralEventTypeView, false, "category", "dropped", "value", 0, false, {1, 1},
                     BehavioralStatisticsCampaign("", "", "", "", ""), {1, 1});
  handler.reset();
  m_Helper.reset();
  ASSERT_FALSE(weakHandler.expired()) << "the posted task must keep the handler";
  m_Dispatcher->RunAll();

  const auto events = m_Handled->Events();
  ASSERT_EQ(1u, events.size());
  EXPECT_EQ("dropped", events.front().action);
  EXPECT_TRUE(weakHandler.expired()) << "the task must let go of the handler once it ran";
  EXPECT_TRUE(weakHelper.expired());
}

TEST_F(BehavioralStatisticsHandlerTest, HandlerNotOwnedBySharedPtrThrowsAndPostsNothing) {
  BehavioralStatisticsHandler handler(Dispatcher(), Helper());

  EXPECT_THROW(handler.PostEvent(MakeHandlerTestEvent("unowned")), std::bad_weak_ptr);
  EXPECT_THROW(handler.SendEvent(kBehavioralEventTypeView, false, "c", "a", "v", 0, false, {1, 1},
                                 BehavioralStatisticsCampaign("", "", "", "", ""), {1, 1}),
               std::bad_weak_ptr);
  EXPECT_EQ(0u, m_Dispatcher->Pending());
}

TEST_F(BehavioralStatisticsHandlerTest, FailingHelperIsLoggedAndLaterEventsStillArrive) {
  struct FailureCase {
    const char* name;
    std::function<void()> fail;
    std::wstring logged;
  };
  const std::vector<FailureCase> cases{
      {"standard exception", [] { throw std::runtime_error("helper broke"); }, L"helper broke"},
      {"other exception", [] { throw 42; }, L"unknown exception"},
  };
  for (const FailureCase& c : cases) {
    SCOPED_TRACE(c.name);
    ksstd::testing::CapturingLog log;
    m_Handled = std::make_shared<HandledEvents>();
    m_Helper = std::make_shared<FakeBehavioralStatisticsHelper>(m_Handled);
    const auto handler = MakeHandler();

    m_Helper->beforeHandling = c.fail;
    handler->PostEvent(MakeHandlerTestEvent("fails"));
    EXPECT_NO_THROW(m_Dispatcher->RunAll());
    EXPECT_TRUE(log.Contains(c.logged, kslogging::Error));

    m_Helper->beforeHandling = nullptr;
    handler->PostEvent(MakeHandlerTestEvent("after the failure"));
    m_Dispatcher->RunAll();
    const auto events = m_Handled->Events();
    ASSERT_EQ(1u, events.size());
    EXPECT_EQ("after the failure", events.front().action);
  }
}

}  // namespace
}  // namespace ksclientprotobufstatistics
