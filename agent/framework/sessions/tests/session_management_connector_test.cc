#include "agent/framework/session_management_connector.h"

#include "agent/framework/access/testing/fake_access_consumers.h"
#include "agent/framework/sessions/testing/session_manager_harness.h"
#include "sdk/remotescreen/testing/fake_session_app.h"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace ksvornick::AgentSDK {
namespace {

using ExternalAppInterface::testing::FakeSessionApp;

class SessionManagementConnectorTest : public ::testing::Test {
 protected:
  std::vector<std::uint32_t> CloseRequests() {
    std::vector<std::uint32_t> ids;
    for (const auto& sent : sessions.ipc->SentCommands()) {
      if (sent.command.GetCommandClass() == 2 && sent.command.GetCommandType() == 4) {
        ids.push_back(std::get<1>(sent.command.GetParamUInt(252)));
      }
    }
    return ids;
  }

  testing::SessionManagerHarness sessions;
  std::shared_ptr<testing::FakeAppCommunicationConsumer> appCommunication =
      std::make_shared<testing::FakeAppCommunicationConsumer>();
  std::shared_ptr<SessionManagementConnector> connector =
      SessionManagementConnector::Create(appCommunication, sessions.manager);
};

TEST_F(SessionManagementConnectorTest, RequiresBothEnds) {
  EXPECT_THROW(SessionManagementConnector::Create(nullptr, sessions.manager), std::logic_error);
  EXPECT_THROW(SessionManagementConnector::Create(appCommunication, nullptr), std::logic_error);
}

TEST_F(SessionManagementConnectorTest, ApplicationsFollowSessionsUntilRemoved) {
  auto first = std::make_shared<FakeSessionApp>("b-app");
  auto second = std::make_shared<FakeSessionApp>("a-app");
  appCommunication->appAdded(first);
  appCommunication->appAdded(second);

  sessions.StartSession(4);
  sessions.StartSession(2);
  sessions.manager->EndSession(4);
  EXPECT_EQ(first->Notices(), (std::vector<std::string>{"started 4/1", "started 2/2", "stopped 4/1"}));
  EXPECT_EQ(second->Notices(), first->Notices());
  EXPECT_EQ(first->ReadSessionIds(), std::vector<int>{2});

  second->removed();
  sessions.StartSession(9);
  EXPECT_EQ(second->Notices().size(), 3u);
  EXPECT_EQ(first->Notices().back(), "started 9/2");
}

TEST_F(SessionManagementConnectorTest, AnApplicationIdIsKeptOnce) {
  auto original = std::make_shared<FakeSessionApp>("app");
  auto duplicate = std::make_shared<FakeSessionApp>("app");
  appCommunication->appAdded(original);
  appCommunication->appAdded(duplicate);
  sessions.StartSession(1);
  EXPECT_EQ(original->Notices(), std::vector<std::string>{"started 1/1"});
  EXPECT_TRUE(duplicate->Notices().empty());
}

TEST_F(SessionManagementConnectorTest, CloseRequestClosesEverySessionInOrder) {
  auto app = std::make_shared<FakeSessionApp>("app");
  appCommunication->appAdded(app);
  sessions.StartSession(30);
  sessions.StartSession(10);
  sessions.StartSession(20);
  app->closeRequest();
  EXPECT_EQ(CloseRequests(), (std::vector<std::uint32_t>{10, 20, 30}));
}

TEST_F(SessionManagementConnectorTest, SessionIdsAreEmptyOnceTheManagerIsGone) {
  auto app = std::make_shared<FakeSessionApp>("app");
  appCommunication->appAdded(app);
  sessions.StartSession(5);
  sessions.manager.reset();
  EXPECT_TRUE(app->ReadSessionIds().empty());
  app->closeRequest();
  EXPECT_TRUE(CloseRequests().empty());
}

}  // namespace
}  // namespace ksvornick::AgentSDK
