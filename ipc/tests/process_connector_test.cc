#include "ipc/intra_process_connector.h"

#include "base/logging.h"
#include "base/testing/capturing_log.h"
#include "ipc/testing/connector_test_util.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

namespace ksprocessconnector {
namespace {

using testing::Drain;
using testing::EventRecorder;
using testing::MakeSampleCommand;

constexpr wchar_t kNonAuthRefused[] =
    L"ProcessConnector::CheckIPCStatusForNonAuthCommand: Sending non auth command when ipc is not authorized!";
constexpr wchar_t kAuthOutOfState[] =
    L"ProcessConnector::CheckIPCStatusForAuthCommand: Invalid state for IPC Auth command!";

// A client half connected to a server half through the server, with their
// events recorded.
class IntraPairTest : public ::testing::Test {
 protected:
  void SetUp() override {
    client = IntraProcessConnector::Create(clientEvents.Function());
    server = connectorServer.Connect(client);
    client->SetIPCAuthStatus(kIPCAuthAuthorized);
    server->SetIPCAuthStatus(kIPCAuthAuthorized);
  }

  EventRecorder clientEvents;
  EventRecorder serverEvents;
  IntraProcessConnectorServer connectorServer{serverEvents.Function()};
  std::shared_ptr<IntraProcessConnector> client;
  std::shared_ptr<IntraProcessConnector> server;
};

TEST_F(IntraPairTest, CommandsTravelUnchangedBothWaysAndAreCounted) {
  const ksbcommand::BCommand toServer = MakeSampleCommand(7, 300);
  const ksbcommand::BCommand toClient = MakeSampleCommand(9, 0);

  ASSERT_TRUE(client->SendNonAuthCommand(toServer));
  ASSERT_TRUE(server->SendNonAuthCommand(toClient));
  ASSERT_TRUE(serverEvents.WaitForCommands(1));
  ASSERT_TRUE(clientEvents.WaitForCommands(1));

  EXPECT_EQ(*serverEvents.Commands()[0], toServer);
  EXPECT_EQ(serverEvents.CommandSources()[0], server.get());
  EXPECT_EQ(*clientEvents.Commands()[0], toClient);
  EXPECT_EQ(server->GetNextCommand(), nullptr);
  EXPECT_EQ(client->GetNextCommand(), nullptr);

  EXPECT_EQ(client->GetBytesSent(), toServer.GetSerializedSize());
  EXPECT_EQ(server->GetBytesReceived(), toServer.GetSerializedSize());
  EXPECT_EQ(server->GetBytesSent(), toClient.GetSerializedSize());
  EXPECT_EQ(client->GetBytesReceived(), toClient.GetSerializedSize());
}

TEST_F(IntraPairTest, ManyCommandsArriveInOrder) {
  constexpr int kCount = 200;
  for (int i = 0; i < kCount; ++i) {
    ASSERT_TRUE(client->SendNonAuthCommand(MakeSampleCommand(static_cast<uint8_t>(i), i)));
  }
  ASSERT_TRUE(serverEvents.WaitForCommands(kCount));
  const auto commands = serverEvents.Commands();
  for (int i = 0; i < kCount; ++i) {
    EXPECT_EQ(*commands[i], MakeSampleCommand(static_cast<uint8_t>(i), i)) << i;
  }
}

// The peer's strand is where its sends deliver our data events.
TEST_F(IntraPairTest, EventsRunOnTheStrandGetEventStrandNames) {
  ASSERT_TRUE(client->SendNonAuthCommand(MakeSampleCommand(1)));
  ASSERT_TRUE(server->SendNonAuthCommand(MakeSampleCommand(2)));
  ASSERT_TRUE(serverEvents.WaitForCommands(1));
  ASSERT_TRUE(clientEvents.WaitForCommands(1));
  for (const auto& event : serverEvents.Events()) {
    EXPECT_TRUE(event.onEventStrand);
  }
  for (const auto& event : clientEvents.Events()) {
    EXPECT_TRUE(event.onEventStrand);
  }
  EXPECT_EQ(connectorServer.GetConnections().size(), 1u);
  EXPECT_EQ(connectorServer.GetConnections()[0], server);
}

TEST_F(IntraPairTest, StopTellsBothHalvesClosedOnce) {
  client->Stop();
  EXPECT_TRUE(client->IsStopped());
  EXPECT_FALSE(server->IsStopped());
  ASSERT_TRUE(serverEvents.WaitForCode(EventFuncError_Closed));
  ASSERT_TRUE(clientEvents.WaitForCode(EventFuncError_Closed));
  ASSERT_TRUE(Drain(*server->GetEventStrand()));
  EXPECT_EQ(serverEvents.Count(EventFuncError_Closed), 1u);
  EXPECT_EQ(clientEvents.Count(EventFuncError_Closed), 1u);
  EXPECT_EQ(serverEvents.Events()[0].connector.lock(), server);
  EXPECT_EQ(clientEvents.Events()[0].connector.lock(), client);
}

TEST_F(IntraPairTest, CloseReportsItsCodeOnceAndSilencesTheHalf) {
  struct Case {
    int32_t code;
    std::size_t eventsExpected;
  };
  for (const Case& c : {Case{EventFunc_Ok, 0}, Case{EventFuncError_ReadFailed, 1}}) {
    SCOPED_TRACE(c.code);
    EventRecorder events;
    auto half = IntraProcessConnector::Create(events.Function());
    auto other = connectorServer.Connect(half);
    auto ownStrand = other->GetEventStrand();
    auto otherStrand = half->GetEventStrand();

    half->Close(c.code);
    half->Close(EventFuncError_Closed);  // nothing more after the first
    // Data for a closed half is still queued but no longer announced.
    EXPECT_TRUE(other->SendAuthCommand(MakeSampleCommand(4)));
    ASSERT_TRUE(Drain(*ownStrand));
    ASSERT_TRUE(Drain(*otherStrand));

    EXPECT_EQ(events.Events().size(), c.eventsExpected);
    if (c.eventsExpected != 0) {
      EXPECT_EQ(events.Events()[0].code, c.code);
    }
    // The closed half forgot its peer.
    EXPECT_FALSE(half->SendAuthCommand(MakeSampleCommand(5)));
  }
}

TEST_F(IntraPairTest, SendingToAVanishedPeerFailsWithWarning) {
  ksstd::testing::CapturingLog log;
  connectorServer.Remove(server);
  server.reset();
  EXPECT_TRUE(connectorServer.GetConnections().empty());
  EXPECT_FALSE(client->SendNonAuthCommand(MakeSampleCommand(3)));
  EXPECT_TRUE(log.Contains(L"IntraProcessConnector::SendCommandInternal failed to send command bcommand dump: ",
                           kslogging::Warning));
  EXPECT_EQ(client->GetBytesSent(), 0u);
  EXPECT_EQ(client->GetEventStrand(), nullptr);
}

TEST(IntraProcessServerTest, StopAllStopsEveryServerHalfAndEmptiesTheList) {
  EventRecorder serverEvents;
  IntraProcessConnectorServer connectorServer(serverEvents.Function());
  std::vector<EventRecorder> clientEvents(3);
  std::vector<std::shared_ptr<IntraProcessConnector>> clients;
  std::vector<std::shared_ptr<IntraProcessConnector>> servers;
  for (auto& events : clientEvents) {
    clients.push_back(IntraProcessConnector::Create(events.Function()));
    servers.push_back(connectorServer.Connect(clients.back()));
  }
  connectorServer.StopAll();
  EXPECT_TRUE(connectorServer.GetConnections().empty());
  for (std::size_t i = 0; i < clients.size(); ++i) {
    EXPECT_TRUE(servers[i]->IsStopped());
    EXPECT_TRUE(clientEvents[i].WaitForCode(EventFuncError_Closed));
  }
  EXPECT_TRUE(serverEvents.WaitForCode(EventFuncError_Closed, 3));
}

// Before the authentication succeeds the peer is not known to be one of
// ours: ordinary commands must not reach it. Authentication commands go in
// every state; a late one is only logged.
TEST(ProcessConnectorStatusTest, SendsFollowTheAuthenticationState) {
  struct Case {
    int32_t status;
    bool nonAuthSent;
    bool authLogged;
  };
  const Case cases[] = {
      {kIPCAuthNotStarted, false, false},
      {kIPCAuthChallengeSent, false, false},
      {kIPCAuthAuthorized, true, true},
      {kIPCAuthFailed, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    EventRecorder serverEvents(false);
    IntraProcessConnectorServer connectorServer(serverEvents.Function());
    auto client = IntraProcessConnector::Create(nullptr);
    auto server = connectorServer.Connect(client);
    client->SetIPCAuthStatus(c.status);
    EXPECT_EQ(client->GetIPCAuthStatus(), c.status);

    ksstd::testing::CapturingLog log;
    EXPECT_EQ(client->SendNonAuthCommand(MakeSampleCommand(10)), c.nonAuthSent);
    EXPECT_EQ(log.Contains(kNonAuthRefused, kslogging::Error), !c.nonAuthSent);
    EXPECT_EQ(server->GetNextCommand() != nullptr, c.nonAuthSent);

    log.Clear();
    EXPECT_TRUE(client->SendAuthCommand(MakeSampleCommand(45)));
    EXPECT_EQ(log.Contains(kAuthOutOfState, kslogging::Error), c.authLogged);
    auto received = server->GetNextCommand();
    ASSERT_NE(received, nullptr);
    EXPECT_EQ(received->GetCommandType(), 45);
  }
}

TEST(ProcessConnectorStateTest, PerChannelFactsStartEmptyAndKeepCopies) {
  auto connector = IntraProcessConnector::Create(nullptr);
  EXPECT_EQ(connector->GetProcessId(), 0);
  EXPECT_EQ(connector->GetProcessType(), 0u);
  EXPECT_EQ(connector->GetIPCAuthStatus(), kIPCAuthNotStarted);
  EXPECT_TRUE(connector->IsInitResponsePending());
  EXPECT_FALSE(connector->HasAdminRights());
  EXPECT_FALSE(connector->IsTerminateRequested());
  EXPECT_FALSE(connector->IsStopped());
  EXPECT_FALSE(connector->GetCustomSecret().has_value());
  EXPECT_EQ(connector->GetConnectionType(), kConnectionTypeIntraProcess);
  EXPECT_FALSE(connector->IsConnectionBrokenError(104));

  const uint8_t serviceKey[] = {1, 2, 3, 4};
  const uint8_t clientKey[] = {9, 8, 7};
  CustomIpcSecret secret;
  secret.id.data[0] = 0x42;
  secret.serviceKey = ksstd::ByteArrayTupleFromBuffer(serviceKey, sizeof serviceKey);
  secret.clientKey = ksstd::ByteArrayTupleFromBuffer(clientKey, sizeof clientKey);
  connector->SetCustomSecret(secret);
  // The caller wiping its buffers must not reach the stored secret.
  std::memset(ksstd::ByteArrayTupleData(secret.serviceKey), 0, sizeof serviceKey);

  const auto stored = connector->GetCustomSecret();
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(stored->id, secret.id);
  EXPECT_EQ(ksstd::ByteArrayTupleToVector(stored->serviceKey), std::vector<uint8_t>(serviceKey, serviceKey + 4));
  EXPECT_EQ(ksstd::ByteArrayTupleToVector(stored->clientKey), std::vector<uint8_t>(clientKey, clientKey + 3));
}

}  // namespace
}  // namespace ksprocessconnector
