#include "base/testing/wait_until.h"
#include "ipc/secure_network_ipc.h"

#include "base/strand.h"
#include "base/testing/capturing_log.h"
#include "base/testing/fake_timer_factory.h"
#include "base/uuid_text.h"
#include "ipc/inter_process_base.h"
#include "ipc/ipc_secret.h"
#include "ipc/ipc_service_endpoint.h"
#include "ipc/intra_process_connector.h"
#include "ipc/testing/test_ipc_endpoint.h"

#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace ksinterprocessbase {
namespace {

using ksbcommand::BCommand;
using ksbcommand::BCommandPtr;
using kspalliskid::PalliskID;
using kssecurenetwork::SecureNetworkData;

using ksstd::testing::WaitUntil;

constexpr uint32_t kClientType = kProcessTypeCommandLine;

using SecureNetworkClient = testing::TestIpcEndpoint;

// What the callers of the secure network got; shared with callbacks that may
// run after the test body.
struct SendResults {
  struct Call {
    int sendIndex;
    boost::system::error_code error;
    BCommand answer;
  };
  std::mutex mutex;
  std::vector<Call> calls;

  kssecurenetwork::ISecureNetwork::SendCallback Make(int sendIndex, const std::shared_ptr<SendResults>& self) {
    return [self, sendIndex](const boost::system::error_code& error, const BCommand& answer) {
      std::lock_guard lock(self->mutex);
      self->calls.push_back({sendIndex, error, answer});
    };
  }
  std::vector<Call> Get() {
    std::lock_guard lock(mutex);
    return calls;
  }
};

class SecureNetworkIpcTest : public ::testing::Test {
 protected:
  void SetUp() override {
    detail::ResetFinalShutdownForTesting();
    m_Service = IpcServiceEndpoint::Create(m_Secret, m_Version);
    m_Service->SetCommandHandler([state = m_NetworkSide](const BCommandPtr& command, const auto&) {
      std::lock_guard lock(state->mutex);
      state->received.push_back(command);
    });
    m_Client = MakeClient();
  }

  void TearDown() override {
    SetCurrentIpc(nullptr);
    m_Client->ShutDown(kReasonUserEnd, false);
    m_Service->Stop();
    testing::DrainStrand(*m_Client);
  }

  std::shared_ptr<SecureNetworkClient> MakeClient() {
    InterProcessDependencies dependencies;
    dependencies.timerFactory = std::make_unique<ksstd::testing::FakeSteadyTimerFactory>(m_Timers);
    auto client = std::make_shared<SecureNetworkClient>(kClientType, m_Version, InterProcessConfiguration{},
                                                        std::move(dependencies));
    // Fed the way a real process feeds the secure network.
    m_Routes.push_back(client->RegisterControlCommandRoute(kControlSecureNetworkSendAck, [](const BCommandPtr& c) {
      SecureNetwork::GetInstance()->HandleAcknowledge(*c);
    }));
    m_Routes.push_back(client->RegisterControlCommandRoute(kControlSharedBCmdCallback, [](const BCommandPtr& c) {
      SecureNetwork::GetInstance()->HandleBCmdCallback(*c);
    }));
    SetCurrentIpc(client);
    return client;
  }

  void ConnectInProcess() {
    auto half = ksprocessconnector::IntraProcessConnector::Create(m_Client->MakeConnectorEventFunction());
    m_Service->ConnectIntraProcess(half);
    m_Client->StartIntraProcessCommunication(half, ToCustomIpcSecret(m_Secret));
    ASSERT_TRUE(WaitUntil([&] { return m_Client->GetState() == 3; }));
    m_Client->SetReadyToProcessCommands(true);
  }

  // The network side's commands of one type, in arrival order.
  std::vector<BCommandPtr> Received(uint8_t type) {
    std::lock_guard lock(m_NetworkSide->mutex);
    std::vector<BCommandPtr> result;
    for (const BCommandPtr& c : m_NetworkSide->received) {
      if (c->GetCommandClass() == kControlCommandClass && c->GetCommandType() == type) {
        result.push_back(c);
      }
    }
    return result;
  }
  BCommandPtr WaitReceived(uint8_t type, std::size_t index = 0) {
    EXPECT_TRUE(WaitUntil([&] { return Received(type).size() > index; }));
    auto all = Received(type);
    return all.size() > index ? all[index] : std::make_shared<BCommand>();
  }

  void Acknowledge(int32_t sendId, const std::optional<std::string>& category, uint32_t value,
                   const BCommand& answer, bool markAsAnswerTo = false, int32_t requestId = 0) {
    BCommand ack(kControlSecureNetworkSendAck, kControlCommandClass);
    ack.SetParamByteArray(1, answer.Serialize());
    ack.SetParamInt(2, sendId);
    ack.SetParamUInt(3, value);
    if (category) {
      ack.SetParamBuffer(4, std::string_view(*category));
    }
    if (markAsAnswerTo) {
      ack.SetParamInt(ksbcommand::kParamAnsweredRequestId, requestId);
    }
    m_Service->SendToProcesses(ack, kClientType);
  }

  // A type 80 as the network side builds it for a received command.
  void Deliver(const boost::uuids::uuid& registrationId, const BCommand& received, int32_t ackId) {
    BCommand record(1, kSharedBCmdDataClass);
    record.SetParamCompactInteger(1, 1001);
    record.SetParamCompactInteger(2, 2002);
    record.SetParamByteArray(3, received.Serialize());
    record.SetParamInt(4, 2);
    record.SetParamInt(5, ackId);
    BCommand command(kControlSharedBCmdCallback, kControlCommandClass);
    command.SetParamUUID(1, registrationId);
    command.SetParamByteArray(2, record.Serialize());
    m_Service->SendToProcesses(command, kClientType);
  }

  static int32_t SendIdOf(const BCommandPtr& send) { return std::get<1>(send->GetParamInt(3)); }

  ksstd::testing::CapturingLog m_Log;
  std::shared_ptr<ksstd::testing::FakeTimerQueue> m_Timers = std::make_shared<ksstd::testing::FakeTimerQueue>();
  IpcSecret m_Secret = GenerateIpcSecret();
  ksversion::BuildVersion m_Version{15, 4, 321, L"15.4.321", "15.4.321", L""};
  std::shared_ptr<IpcServiceEndpoint> m_Service;
  std::vector<IpcRegistration> m_Routes;
  std::shared_ptr<SecureNetworkClient> m_Client;
  struct NetworkSideState {
    std::mutex mutex;
    std::vector<BCommandPtr> received;
  };
  std::shared_ptr<NetworkSideState> m_NetworkSide = std::make_shared<NetworkSideState>();
  std::shared_ptr<SendResults> m_Results = std::make_shared<SendResults>();
  std::shared_ptr<SecureNetwork> m_Network = SecureNetwork::GetInstance();
};

// ---------------------------------------------------------------------------
// Sending

TEST_F(SecureNetworkIpcTest, SendCarriesTheCommandAndEachAcknowledgementFinishesOnlyItsSend) {
  ConnectInProcess();
  BCommand payload(9, 42);
  payload.SetParamInt(1, 77);
  m_Network->SendBCommandToPalliskID(PalliskID(123456789), payload, m_Results->Make(0, m_Results));
  m_Network->SendBCommandToPalliskID(PalliskID(5), payload, m_Results->Make(1, m_Results));

  BCommandPtr first = WaitReceived(kControlSecureNetworkSend, 0);
  BCommandPtr second = WaitReceived(kControlSecureNetworkSend, 1);
  EXPECT_EQ(SendIdOf(second), SendIdOf(first) + 1);
  EXPECT_EQ(first->GetParamCompactInteger(2), std::optional<uint64_t>(123456789));
  EXPECT_EQ(std::get<1>(first->GetParamUInt(4)), kssecurenetwork::Commands::kPayloadBCommand);
  EXPECT_FALSE(first->HasParam(5));
  EXPECT_EQ(BCommand::FromByteArray(first->GetParam(1)), payload);

  BCommand answer(3, 42);
  answer.SetParamInt(2, 99);
  Acknowledge(SendIdOf(second), "system", 0, answer);
  ASSERT_TRUE(WaitUntil([&] { return m_Results->Get().size() == 1; }));
  EXPECT_EQ(m_Results->Get()[0].sendIndex, 1);
  EXPECT_FALSE(m_Results->Get()[0].error);
  EXPECT_EQ(m_Results->Get()[0].answer, answer);

  // A repeated acknowledgement finds nothing; the first send is still open.
  Acknowledge(SendIdOf(second), "system", 0, answer);
  Acknowledge(SendIdOf(first), "system", 0, BCommand());
  // Acknowledgements run in order, so the repeat was handled before this.
  ASSERT_TRUE(WaitUntil([&] { return m_Results->Get().size() >= 2; }));
  ASSERT_EQ(m_Results->Get().size(), 2u);
  EXPECT_EQ(m_Results->Get()[1].sendIndex, 0);
  EXPECT_EQ(m_Network->PendingSendCount(), 0u);
}

TEST_F(SecureNetworkIpcTest, AcknowledgedErrorFollowsItsCategoryAndAnUnknownCategoryIsAFailure) {
  ConnectInProcess();
  struct Case {
    std::optional<std::string> category;
    uint32_t value;
    boost::system::error_code expected;
  };
  using namespace kssecurenetwork::SecureNetworkErrorCode;
  const Case cases[] = {
      {"system", 0, {}},
      {"SecureNetwork", Timeout, make_error_code(Timeout)},
      {"RCommand", ksrcmd::NoRoute, ksrcmd::make_error_code(ksrcmd::NoRoute)},
      // Neither may pass for a confirmed delivery.
      {"NoSuchCategory", 0, make_error_code(InvalidResponse)},
      {std::nullopt, 0, make_error_code(InvalidResponse)},
  };
  int index = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.category.value_or("(absent)"));
    m_Network->SendBCommandToPalliskID(PalliskID(7), BCommand(1, 42), m_Results->Make(index, m_Results));
    Acknowledge(SendIdOf(WaitReceived(kControlSecureNetworkSend, index)), c.category, c.value, BCommand());
    ASSERT_TRUE(WaitUntil([&] { return m_Results->Get().size() == static_cast<std::size_t>(index + 1); }));
    EXPECT_EQ(m_Results->Get().back().error, c.expected);
    ++index;
  }
  EXPECT_TRUE(m_Log.Contains(L"SecureNetwork::HandleAcknowledge"));
}

TEST_F(SecureNetworkIpcTest, CustomTimeoutTravelsInWholeMilliseconds) {
  ConnectInProcess();
  kssecurenetwork::Context context;
  context.SetValue(kssecurenetwork::CustomTimeoutKey, boost::posix_time::time_duration(boost::posix_time::microseconds(1500)));
  const unsigned char bytes[] = {1, 2, 3};
  m_Network->SendToPalliskIDWithContext(PalliskID(8), 11, ksstd::ByteArrayTupleFromBuffer(bytes, sizeof bytes),
                                        m_Results->Make(0, m_Results), context);
  BCommandPtr send = WaitReceived(kControlSecureNetworkSend);
  EXPECT_EQ(std::get<1>(send->GetParamUInt64(5)), 1u);
  EXPECT_EQ(std::get<1>(send->GetParamUInt(4)), 11u);
  EXPECT_EQ(std::get<1>(send->GetParamRawString(1)), std::string("\x01\x02\x03", 3));
}

TEST_F(SecureNetworkIpcTest, TargetOutsideTheCompactRangeIsLeftOut) {
  ConnectInProcess();
  m_Network->SendBCommandToPalliskID(PalliskID(~uint64_t{0}), BCommand(1, 42), m_Results->Make(0, m_Results));
  EXPECT_FALSE(WaitReceived(kControlSecureNetworkSend)->HasParam(2));
}

TEST_F(SecureNetworkIpcTest, AcknowledgementMarkedAsTheIpcAnswerReachesTheSend) {
  ConnectInProcess();
  m_Network->SendBCommandToPalliskID(PalliskID(7), BCommand(1, 42), m_Results->Make(0, m_Results));
  BCommandPtr send = WaitReceived(kControlSecureNetworkSend);
  Acknowledge(SendIdOf(send), "system", 0, BCommand(4, 42), true,
              std::get<1>(send->GetParamInt(ksbcommand::kParamRequestId)));
  ASSERT_TRUE(WaitUntil([&] { return m_Results->Get().size() == 1; }));
  EXPECT_FALSE(m_Results->Get()[0].error);
  EXPECT_EQ(m_Results->Get()[0].answer, BCommand(4, 42));
}

TEST_F(SecureNetworkIpcTest, UnansweredSendFailsWhenItsTimeLimitPassesAndALateAnswerIsIgnored) {
  ConnectInProcess();
  kssecurenetwork::Context context;
  context.SetValue(kssecurenetwork::CustomTimeoutKey, boost::posix_time::time_duration(boost::posix_time::seconds(10)));
  m_Network->SendToPalliskIDWithContext(PalliskID(7), 2, BCommand(1, 42).Serialize(), m_Results->Make(0, m_Results),
                                        context);
  m_Network->SendBCommandToPalliskID(PalliskID(7), BCommand(1, 42), m_Results->Make(1, m_Results));
  BCommandPtr custom = WaitReceived(kControlSecureNetworkSend, 0);
  WaitReceived(kControlSecureNetworkSend, 1);

  // The network side gives up on a custom time-out itself; the local limit
  // only catches an answer that never comes.
  m_Timers->Advance(std::chrono::seconds(10));
  EXPECT_TRUE(m_Results->Get().empty());
  m_Timers->Advance(std::chrono::seconds(kCustomTimeoutMarginSeconds));
  ASSERT_EQ(m_Results->Get().size(), 1u);
  EXPECT_EQ(m_Results->Get()[0].sendIndex, 0);
  EXPECT_EQ(m_Results->Get()[0].error,
            kssecurenetwork::SecureNetworkErrorCode::make_error_code(kssecurenetwork::SecureNetworkErrorCode::Timeout));

  m_Timers->Advance(std::chrono::seconds(kDefaultSendTimeLimitSeconds));
  ASSERT_EQ(m_Results->Get().size(), 2u);
  EXPECT_EQ(m_Results->Get()[1].sendIndex, 1);

  // A third send answered after the late one shows when the late one has run.
  m_Network->SendBCommandToPalliskID(PalliskID(7), BCommand(1, 42), m_Results->Make(2, m_Results));
  BCommandPtr third = WaitReceived(kControlSecureNetworkSend, 2);
  Acknowledge(SendIdOf(custom), "system", 0, BCommand());
  Acknowledge(SendIdOf(third), "system", 0, BCommand());
  ASSERT_TRUE(WaitUntil([&] { return m_Results->Get().size() >= 3; }));
  ASSERT_EQ(m_Results->Get().size(), 3u);
  EXPECT_EQ(m_Results->Get()[2].sendIndex, 2);
  EXPECT_EQ(m_Network->PendingSendCount(), 0u);
}

TEST_F(SecureNetworkIpcTest, PendingSendFailsWhenTheIpcDrops) {
  ConnectInProcess();
  m_Network->SendBCommandToPalliskID(PalliskID(7), BCommand(1, 42), m_Results->Make(0, m_Results));
  WaitReceived(kControlSecureNetworkSend);
  m_Service->Stop();
  ASSERT_TRUE(WaitUntil([&] { return m_Results->Get().size() == 1; }));
  EXPECT_TRUE(m_Results->Get()[0].error);
  EXPECT_EQ(m_Network->PendingSendCount(), 0u);
}

TEST_F(SecureNetworkIpcTest, SendWithoutAnIpcObjectFailsAtOnce) {
  SetCurrentIpc(nullptr);
  m_Network->SendBCommandToPalliskID(PalliskID(7), BCommand(1, 42), m_Results->Make(0, m_Results));
  ASSERT_EQ(m_Results->Get().size(), 1u);
  EXPECT_TRUE(m_Results->Get()[0].error);
  EXPECT_EQ(m_Network->PendingSendCount(), 0u);
}

TEST_F(SecureNetworkIpcTest, SendAndAcknowledgeOverLocalTcp) {
  const uint16_t port = m_Service->ListenTcp(0);
  ASSERT_EQ(m_Client->ConnectToOtherProcess(port, 1, false, ToCustomIpcSecret(m_Secret)), kConnectResultConnected);
  m_Client->SetReadyToProcessCommands(true);
  m_Network->SendBCommandToPalliskID(PalliskID(31), BCommand(1, 42), m_Results->Make(0, m_Results));
  Acknowledge(SendIdOf(WaitReceived(kControlSecureNetworkSend)), "SecureNetwork", 7, BCommand(2, 42));
  ASSERT_TRUE(WaitUntil([&] { return m_Results->Get().size() == 1; }));
  EXPECT_EQ(m_Results->Get()[0].error, kssecurenetwork::SecureNetworkErrorCode::make_error_code(7));
  EXPECT_EQ(m_Results->Get()[0].answer, BCommand(2, 42));
}

// ---------------------------------------------------------------------------
// Registrations and deliveries

struct Deliveries {
  std::mutex mutex;
  std::vector<SecureNetworkData> data;
  void Add(SecureNetworkData d) {
    std::lock_guard lock(mutex);
    data.push_back(std::move(d));
  }
  std::size_t Size() {
    std::lock_guard lock(mutex);
    return data.size();
  }
};

TEST_F(SecureNetworkIpcTest, DeliveryReachesOnlyItsRegistrationAndItsResultGoesBack) {
  ConnectInProcess();
  auto firstSeen = std::make_shared<Deliveries>();
  auto secondSeen = std::make_shared<Deliveries>();
  auto first = m_Network->RegisterBCommandCallback(42, [firstSeen](SecureNetworkData d) {
    // Recorded before the answer leaves: the test reads the record as soon
    // as it sees the answer.
    auto ack = d.ack;
    firstSeen->Add(std::move(d));
    const unsigned char answer[] = {0xAB};
    ack->SetResult(ksstd::ByteArrayTupleFromBuffer(answer, 1), ksrcmd::Result::Success);
  });
  auto second = m_Network->RegisterBCommandCallback(42, [secondSeen](SecureNetworkData d) { secondSeen->Add(d); });
  ASSERT_TRUE(first);
  ASSERT_TRUE(second);

  BCommandPtr firstRegistration = WaitReceived(kControlRegisterSharedBCmdCallback, 0);
  BCommandPtr secondRegistration = WaitReceived(kControlRegisterSharedBCmdCallback, 1);
  const boost::uuids::uuid firstId = std::get<1>(firstRegistration->GetParamUUID(1));
  EXPECT_NE(firstId, std::get<1>(secondRegistration->GetParamUUID(1)));
  EXPECT_EQ(std::get<1>(firstRegistration->GetParamInt(2)), 42);

  BCommand received(5, 42);
  received.SetParamInt(1, 3);
  Deliver(firstId, received, 17);
  BCommandPtr result = WaitReceived(kControlSharedBCmdAck);
  EXPECT_EQ(std::get<1>(result->GetParamInt(1)), 17);
  EXPECT_EQ(std::get<1>(result->GetParamInt(2)), static_cast<int32_t>(ksrcmd::Result::Success));
  EXPECT_EQ(std::get<1>(result->GetParamRawString(3)), std::string("\xAB", 1));

  ASSERT_EQ(firstSeen->Size(), 1u);
  EXPECT_EQ(secondSeen->Size(), 0u);
  const SecureNetworkData& data = firstSeen->data[0];
  EXPECT_EQ(data.sender, PalliskID(1001));
  EXPECT_EQ(data.receiver, PalliskID(2002));
  EXPECT_EQ(data.payloadType, 2u);
  EXPECT_EQ(data.command, received);
}

TEST_F(SecureNetworkIpcTest, UnhandledDeliveryIsAnsweredNotHandled) {
  ConnectInProcess();
  auto ignoring = m_Network->RegisterBCommandCallback(42, [](SecureNetworkData) {});
  const boost::uuids::uuid id = std::get<1>(WaitReceived(kControlRegisterSharedBCmdCallback)->GetParamUUID(1));
  // One registration that ignores the data, one the process never made.
  Deliver(id, BCommand(5, 42), 1);
  Deliver(ksstd::CreateRandomUuid(), BCommand(5, 43), 2);
  WaitReceived(kControlSharedBCmdAck, 1);
  auto results = Received(kControlSharedBCmdAck);
  ASSERT_EQ(results.size(), 2u);
  for (const BCommandPtr& r : results) {
    EXPECT_EQ(std::get<1>(r->GetParamInt(2)), static_cast<int32_t>(ksrcmd::Result::NotHandled));
  }
  EXPECT_TRUE(m_Log.Contains(L"SecureNetwork::HandleBCmdCallback(): Not handled, RegistrationID: " +
                             ksstd::UuidToString(id, ksstd::kUuidBraced) + L", CC: 42"));
}

TEST_F(SecureNetworkIpcTest, ReleasingAHandleEndsTheRegistration) {
  ConnectInProcess();
  struct Case {
    const char* name;
    bool releaseFirst;
    std::size_t unregistrations;
  };
  const Case cases[] = {{"destroy", false, 1}, {"release then destroy", true, 2}};
  std::vector<std::shared_ptr<NetworkCallbackHandleBase>> markers;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t before = Received(kControlUnregisterSharedBCmdCallback).size();
    const std::size_t registrations = Received(kControlRegisterSharedBCmdCallback).size();
    auto seen = std::make_shared<Deliveries>();
    auto handle = m_Network->RegisterBCommandCallback(42, [seen](SecureNetworkData d) { seen->Add(d); });
    const boost::uuids::uuid id =
        std::get<1>(WaitReceived(kControlRegisterSharedBCmdCallback, registrations)->GetParamUUID(1));
    if (c.releaseFirst) {
      handle->Release();
      const std::size_t acks = Received(kControlSharedBCmdAck).size();
      Deliver(id, BCommand(5, 42), 3);
      WaitReceived(kControlSharedBCmdAck, acks);
      EXPECT_EQ(seen->Size(), 0u);
    }
    handle.reset();
    // A registration sent afterwards arrives after every unregistration.
    markers.push_back(m_Network->RegisterBCommandCallback(99, [](SecureNetworkData) {}));
    WaitReceived(kControlRegisterSharedBCmdCallback, registrations + 1);
    auto unregistered = Received(kControlUnregisterSharedBCmdCallback);
    ASSERT_EQ(unregistered.size(), before + c.unregistrations);
    EXPECT_EQ(std::get<1>(unregistered.back()->GetParamUUID(1)), id);
  }
}

TEST_F(SecureNetworkIpcTest, RegistrationWithoutAnIpcObjectGivesAnEmptyHandle) {
  SetCurrentIpc(nullptr);
  EXPECT_EQ(m_Network->RegisterBCommandCallback(42, [](SecureNetworkData) {}), nullptr);
}

TEST_F(SecureNetworkIpcTest, GetInstanceGivesAFreshObjectOnceNobodyHoldsTheOldOne) {
  EXPECT_EQ(SecureNetwork::GetInstance().get(), m_Network.get());
  // The client never connects, so the send stays pending in the old object.
  auto pending = std::make_shared<SendResults>();
  m_Network->SendBCommandToPalliskID(PalliskID(7), BCommand(1, 42), pending->Make(0, pending));
  EXPECT_EQ(m_Network->PendingSendCount(), 1u);
  m_Network.reset();
  EXPECT_EQ(SecureNetwork::GetInstance()->PendingSendCount(), 0u);
}

}  // namespace
}  // namespace ksinterprocessbase
