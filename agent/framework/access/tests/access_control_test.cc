#include "agent/framework/access_control.h"

#include "agent/framework/access/app_communication_consumer.h"
#include "agent/framework/access/testing/access_settings.h"
#include "agent/framework/access/testing/fake_access_consumers.h"
#include "agent/framework/testing/fake_out_of_session_module.h"
#include "base/testing/capturing_log.h"
#include "sdk/remotescreen/testing/fake_external_app.h"

#include <gtest/gtest.h>

#include <memory>
#include <utility>
#include <vector>

namespace ksvornick::AccessControl {
namespace {

using ExternalAppInterface::testing::FakeExternalApp;
using ksclientbase::RCAccessControl;
using testing::FakeAgentConfigurationConsumer;
using testing::FakeAppCommunicationConsumer;
namespace keys = ksclientbase::accesscontrolkeys;

class AccessControlTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m_Control = AccessControl::Create(m_AppCommunication, m_AgentConfiguration, m_Settings);
    ASSERT_TRUE(m_Control);
  }

  std::shared_ptr<FakeExternalApp> AddApp(const std::string& id) {
    auto app = std::make_shared<FakeExternalApp>(id);
    m_AppCommunication->appAdded(app);
    return app;
  }

  ksstd::testing::CapturingLog m_Log;
  std::shared_ptr<FakeAppCommunicationConsumer> m_AppCommunication = std::make_shared<FakeAppCommunicationConsumer>();
  std::shared_ptr<FakeAgentConfigurationConsumer> m_AgentConfiguration =
      std::make_shared<FakeAgentConfigurationConsumer>();
  std::shared_ptr<kssettings::Settings> m_Settings = testing::MakeAccessSettings();
  std::shared_ptr<AccessControl> m_Control;
};

TEST_F(AccessControlTest, FirstLiveApplicationServesAndTheNextTakesOverWhenItGoes) {
  const auto first = AddApp("first");
  const auto second = AddApp("second");
  EXPECT_TRUE(m_Log.Contains(L"using first one that is available (ID first)", kslogging::Warning));

  const auto ignore = [](RCAccessControl::WhatAccess, bool) {};
  m_Control->AskForConfirmation(1, RCAccessControl::RemoteControl, 30, ignore);
  EXPECT_EQ(first->confirmations.size(), 1u);
  EXPECT_TRUE(second->confirmations.empty());

  first->removed();
  m_Log.Clear();
  m_Control->AskForConfirmation(2, RCAccessControl::FileTransfer, 30, ignore);
  EXPECT_EQ(first->confirmations.size(), 1u);
  ASSERT_EQ(second->confirmations.size(), 1u);
  EXPECT_EQ(second->confirmations[0].sessionId, 2);

  // An error removes the application as well; then nobody serves.
  second->error(ExternalAppInterface::AppError{3});
  EXPECT_EQ(m_Control->AskForConfirmation(3, RCAccessControl::FileTransfer, 30, ignore), 0);
}

TEST_F(AccessControlTest, ApplicationThatExpiredIsPassedOver) {
  auto gone = AddApp("gone");
  const auto live = AddApp("live");
  gone.reset();
  AddApp("third");  // runs the selection again
  m_Control->OnSessionEnded(7);
  EXPECT_EQ(live->endedSessions, std::vector<int>{7});
}

TEST_F(AccessControlTest, ConfirmationIsAnsweredThroughTheResponse) {
  const auto app = AddApp("app");
  app->requestResult = 42;
  std::vector<std::pair<RCAccessControl::WhatAccess, bool>> responses;
  const auto response = [&](RCAccessControl::WhatAccess what, bool granted) { responses.emplace_back(what, granted); };

  EXPECT_EQ(m_Control->AskForConfirmation(5, RCAccessControl::AllowPartnerViewDesktop, 17, response), 42);
  EXPECT_EQ(m_Control->AskForConfirmation(5, RCAccessControl::FileTransfer, 17, response), 42);
  ASSERT_EQ(app->confirmations.size(), 2u);
  EXPECT_EQ(app->confirmations[0].timeoutSeconds, 17u);
  app->confirmations[0].onGranted();
  app->confirmations[1].onDenied();
  EXPECT_EQ(responses, (std::vector<std::pair<RCAccessControl::WhatAccess, bool>>{
                           {RCAccessControl::AllowPartnerViewDesktop, true}, {RCAccessControl::FileTransfer, false}}));
}

TEST_F(AccessControlTest, ConfirmationWithoutApplicationOrResponseAnswersZero) {
  bool called = false;
  EXPECT_EQ(m_Control->AskForConfirmation(1, RCAccessControl::RemoteControl, 10,
                                          [&](RCAccessControl::WhatAccess, bool) { called = true; }),
            0);
  const auto app = AddApp("app");
  EXPECT_EQ(m_Control->AskForConfirmation(1, RCAccessControl::RemoteControl, 10, nullptr), 0);
  EXPECT_TRUE(m_Log.Contains(L"ConfirmationResponseCallback responseCb is not valid.", kslogging::Error));
  EXPECT_TRUE(app->confirmations.empty());
  EXPECT_FALSE(called);
}

TEST_F(AccessControlTest, WatchedSettingChangesReachTheServingApplication) {
  const auto app = AddApp("app");
  testing::SetInt(*m_Settings, keys::kSessionRecording, 2);
  testing::SetInt(*m_Settings, keys::kAllowPartnerViewDesktop, 1);
  testing::SetInt(*m_Settings, keys::kAllowVPN, 2);  // not watched
  EXPECT_EQ(app->settingNotices,
            (std::vector<std::pair<RCAccessControl::WhatAccess, std::int32_t>>{
                {RCAccessControl::SessionRecording, 2}, {RCAccessControl::AllowPartnerViewDesktop, 1}}));
}

TEST_F(AccessControlTest, AccessChangesAreWrittenOnlyForCustomItems) {
  testing::SetInt(*m_Settings, keys::kType, RCAccessControl::Custom);
  m_AgentConfiguration->accessChanged(RCAccessControl::FileTransfer, RCAccessControl::Denied);
  EXPECT_EQ(m_Settings->GetInt(keys::kFileTransfer), RCAccessControl::Denied);
  EXPECT_EQ(m_Control->GetAccess(RCAccessControl::FileTransfer), RCAccessControl::Denied);

  const auto app = AddApp("app");
  app->accessChange(RCAccessControl::RemoteControl, RCAccessControl::AfterConfirmation);
  EXPECT_EQ(app->Query(RCAccessControl::RemoteControl), RCAccessControl::AfterConfirmation);
  EXPECT_EQ(m_Settings->GetInt(keys::kFileTransfer), RCAccessControl::Denied);

  // A preset keeps its items: the stored custom values stay as they were,
  // while session recording applies under every type.
  testing::SetInt(*m_Settings, keys::kType, RCAccessControl::FullAccess);
  m_Control->SetAccess(RCAccessControl::FileTransfer, RCAccessControl::Allowed);
  m_Control->SetAccess(RCAccessControl::SessionRecording, RCAccessControl::Denied);
  EXPECT_EQ(m_Settings->GetInt(keys::kFileTransfer), RCAccessControl::Denied);
  EXPECT_EQ(m_Settings->GetInt(keys::kSessionRecording), RCAccessControl::Denied);
  EXPECT_EQ(m_Control->GetAccess(RCAccessControl::FileTransfer), RCAccessControl::Allowed);
}

TEST_F(AccessControlTest, WithoutSettingsAccessIsTheUndefinedDefault) {
  const auto app = AddApp("app");
  m_Settings.reset();
  m_Control->SetAccess(RCAccessControl::FileTransfer, RCAccessControl::Denied);
  const RCAccessControl defaults(RCAccessControl::Undefined);
  for (const auto what : {RCAccessControl::FileTransfer, RCAccessControl::RemoteControl, RCAccessControl::SwitchSides}) {
    EXPECT_EQ(m_Control->GetAccess(what), defaults.getAccess(what));
  }
  // The access control's subscriptions on the application end with it.
  m_Control.reset();
  EXPECT_FALSE(app->Query(RCAccessControl::FileTransfer).has_value());
}

TEST(CreateAccessControlTest, NeedsBothModuleConsumers) {
  ksstd::testing::CapturingLog log;
  const auto settings = testing::MakeAccessSettings();
  const std::shared_ptr<IOutOfSessionModuleConsumer> app = std::make_shared<FakeAppCommunicationConsumer>();
  const std::shared_ptr<IOutOfSessionModuleConsumer> configuration = std::make_shared<FakeAgentConfigurationConsumer>();
  const std::shared_ptr<IOutOfSessionModuleConsumer> other =
      std::make_shared<testing::FakeModuleConsumer>(OutOfSessionModuleType::AgentConfiguration);

  EXPECT_TRUE(CreateAccessControl(app, configuration, settings));
  EXPECT_FALSE(CreateAccessControl(app, other, settings));
  EXPECT_FALSE(CreateAccessControl(std::weak_ptr<IOutOfSessionModuleConsumer>(), configuration, settings));
  EXPECT_TRUE(log.Contains(L"[VOR:InitAccessControl]: IOutOfSessionModuleConsumer instance is null", kslogging::Error));
}

}  // namespace
}  // namespace ksvornick::AccessControl
