#include "statistics/behavioral/behavioral_statistics_factory.h"

#include "base/testing/capturing_log.h"
#include "base/testing/manual_dispatcher.h"
#include "settings/core/settings_object.h"
#include "statistics/behavioral/tests/fake_behavioral_statistics_helper.h"
#include "statistics/behavioral/tests/recording_sender.h"
#include "statistics/behavioral/tests/stand_in_message.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace ksclientprotobufstatistics {
namespace {

using testing::FakeBehavioralStatisticsHelper;
using testing::HandledEvents;

// The maker registration is process-wide: no test may leave one behind.
class BehavioralStatisticsFactoryTest : public ::testing::Test {
 protected:
  void TearDown() override { SetBehavioralStatisticsHelperMaker(nullptr); }

  std::shared_ptr<IBehavioralStatisticsHandler> Create() {
    return CreateBehavioralStatisticsHandler(
        ksstd::nn_checked(m_Settings), ksstd::nn_checked(std::shared_ptr<ksstd::IDispatcher>(m_Dispatcher)), nullptr);
  }

  std::shared_ptr<kssettings::ISettings> m_Settings = std::make_shared<kssettings::Settings>(
      L"test", kssettings::kUserSettingsKind, std::vector<kssettings::ISettingsConverterPtr>{}, false,
      kssettings::SettingsEdition::Default, nullptr);
  std::shared_ptr<ksstd::testing::ManualDispatcher> m_Dispatcher =
      std::make_shared<ksstd::testing::ManualDispatcher>();
};

TEST_F(BehavioralStatisticsFactoryTest, WithoutAHelperThereIsNoHandlerAndTheLogSaysWhy) {
  struct NoHelperCase {
    const char* name;
    std::function<void()> arrange;
    int level;
  };
  const std::vector<NoHelperCase> cases{
      {"no maker registered", [] {}, kslogging::Info},
      {"maker withdrawn",
       [] {
         SetBehavioralStatisticsHelperMaker([](auto&&...) -> std::shared_ptr<IBehavioralStatisticsHelper> {
           ADD_FAILURE() << "a withdrawn maker was called";
           return nullptr;
         });
         SetBehavioralStatisticsHelperMaker(nullptr);
       },
       kslogging::Info},
      {"maker made no helper",
       [] { SetBehavioralStatisticsHelperMaker([](auto&&...) -> std::shared_ptr<IBehavioralStatisticsHelper> {
              return nullptr;
            }); },
       kslogging::Warning},
  };
  for (const NoHelperCase& c : cases) {
    SCOPED_TRACE(c.name);
    ksstd::testing::CapturingLog log;
    c.arrange();

    EXPECT_EQ(nullptr, Create());
    EXPECT_TRUE(log.Contains(L"behavioral statistics are not available", c.level));
    SetBehavioralStatisticsHelperMaker(nullptr);
  }
}

TEST_F(BehavioralStatisticsFactoryTest, WiresTheMadeHelperBehindAHandlerOnTheGivenDispatcher) {
  const auto handled = std::make_shared<HandledEvents>();
  std::weak_ptr<FakeBehavioralStatisticsHelper> madeHelper;
  BehavioralStatisticsSend sendGiven;
  SetBehavioralStatisticsHelperMaker(
      [&](const ksstd::nn_shared_ptr<kssettings::ISettings>& settings,
          const ksstd::nn_shared_ptr<ksstd::IDispatcher>& dispatcher,
          const std::shared_ptr<const BehavioralStatisticsHelperOptions>& options, BehavioralStatisticsSend send) {
        EXPECT_EQ(m_Settings, settings.as_nullable());
        EXPECT_EQ(m_Dispatcher, dispatcher.as_nullable());
        EXPECT_EQ(nullptr, options);
        sendGiven = std::move(send);
        auto helper = std::make_shared<FakeBehavioralStatisticsHelper>(handled);
        madeHelper = helper;
        return helper;
      });

  auto handler = Create();
  ASSERT_NE(nullptr, handler);

  handler->SendEvent(kBehavioralEventTypeView, true, "category", "wired", "value", 0, false, {1, 1},
                     BehavioralStatisticsCampaign("", "", "", "", ""), {1, 1});
  EXPECT_TRUE(handled->Events().empty());
  m_Dispatcher->RunAll();
  ASSERT_EQ(1u, handled->Events().size());
  EXPECT_EQ("wired", handled->Events().front().action);

  // The helper's send function ends at the statistics sender.
  ASSERT_TRUE(sendGiven);
  testing::RecordingSender sender;
  sendGiven(ksprotobufstatistics::StatisticsEventIdentifier{"TKG"}, testing::StandInMessage(), 77);
  ASSERT_EQ(1u, sender.Sent().size());
  EXPECT_EQ("TKG", sender.Sent().front().identifier.eventCode);
  EXPECT_EQ(77, sender.Sent().front().time);

  // Nothing but the handler keeps the helper.
  EXPECT_FALSE(madeHelper.expired());
  handler.reset();
  EXPECT_TRUE(madeHelper.expired());
}

TEST_F(BehavioralStatisticsFactoryTest, AMakerMayWithdrawItselfWhileMaking) {
  const auto handled = std::make_shared<HandledEvents>();
  SetBehavioralStatisticsHelperMaker([handled](auto&&...) -> std::shared_ptr<IBehavioralStatisticsHelper> {
    SetBehavioralStatisticsHelperMaker(nullptr);  // would deadlock if called under the registration's lock
    return std::make_shared<FakeBehavioralStatisticsHelper>(handled);
  });

  EXPECT_NE(nullptr, Create());
  EXPECT_EQ(nullptr, Create());
}

}  // namespace
}  // namespace ksclientprotobufstatistics
