#include "base/testing/wait_until.h"
#include "ipc/inter_process_base.h"

#include "base/strand.h"
#include "base/testing/capturing_log.h"
#include "base/testing/fake_timer_factory.h"
#include "ipc/accept_server.h"
#include "ipc/intra_process_connector.h"
#include "ipc/ipc_secret.h"
#include "ipc/ipc_router_clock.h"
#include "ipc/ipc_service_endpoint.h"
#include "ipc/testing/connector_test_util.h"
#include "ipc/testing/test_ipc_endpoint.h"
#include "base/process_info.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace ksinterprocessbase {
namespace {

using ksbcommand::BCommand;
using ksbcommand::BCommandPtr;
using ksclientbase::BCommandCallback;
using ksprocessconnector::CustomIpcSecret;
using ksprocessconnector::IntraProcessConnector;

using ksstd::testing::WaitUntil;

constexpr uint32_t kOtherType = 0x20;

BCommand MakeCommand(uint8_t commandClass, uint8_t type, int32_t tag = 0) {
  BCommand command(type, commandClass);
  command.SetParamInt(20, tag);
  return command;
}

int32_t TagOf(const BCommand& command) { return std::get<1>(command.GetParamInt(20)); }

// Remembers calls of one response callback. The record is shared with the
// callback, which may be finished after the test body (at shut-down).
class CallbackLog {
 public:
  IInterProcessBase::ResponseCallback Make() {
    return [state = m_State](const BCommand& answer, BCommandCallback::CallbackResult result) {
      std::lock_guard lock(state->mutex);
      state->calls.emplace_back(result, TagOf(answer));
    };
  }
  // (result, tag of the answer)
  std::vector<std::pair<int32_t, int32_t>> Get() {
    std::lock_guard lock(m_State->mutex);
    return m_State->calls;
  }

 private:
  struct State {
    std::mutex mutex;
    std::vector<std::pair<int32_t, int32_t>> calls;
  };
  std::shared_ptr<State> m_State = std::make_shared<State>();
};

class FakeAdminProof : public IAdminProof {
 public:
  void PerformVerification(uint32_t, std::function<void(int32_t)> done) override {
    std::function<void(int32_t)> now;
    {
      std::lock_guard lock(m_Mutex);
      ++m_Started;
      if (m_Immediate) {
        now = done;
      } else {
        m_Pending.push_back(std::move(done));
      }
    }
    if (now) {
      now(*m_Immediate);
    }
  }
  void AnswerAtOnce(int32_t result) { m_Immediate = result; }
  void Finish(int32_t result) {
    std::vector<std::function<void(int32_t)>> pending;
    {
      std::lock_guard lock(m_Mutex);
      pending.swap(m_Pending);
    }
    for (auto& done : pending) {
      done(result);
    }
  }
  int Started() {
    std::lock_guard lock(m_Mutex);
    return m_Started;
  }

 private:
  std::mutex m_Mutex;
  std::vector<std::function<void(int32_t)>> m_Pending;
  std::optional<int32_t> m_Immediate;
  int m_Started = 0;
};

using TestEndpoint = testing::TestIpcEndpoint;

std::vector<int32_t> ReceivedTags(const TestEndpoint& client) {
  std::vector<int32_t> tags;
  for (const TestEndpoint::Received& r : client.ReceivedCommands()) {
    tags.push_back(TagOf(*r.command));
  }
  return tags;
}

class InterProcessBaseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    detail::ResetFinalShutdownForTesting();
    m_Service = IpcServiceEndpoint::Create(m_Secret, m_Version);
    // Commands still in flight when a test ends may reach the handler after
    // the fixture is gone: it only touches state it shares.
    m_Service->SetCommandHandler([state = m_ServiceState](const BCommandPtr& command, const auto&) {
      std::function<void(const BCommandPtr&)> answer;
      {
        std::lock_guard lock(state->mutex);
        state->received.push_back(command);
        answer = state->answer;
      }
      if (answer) {
        answer(command);
      }
    });
  }

  void TearDown() override {
    for (auto& client : m_Clients) {
      client->ShutDown(kReasonUserEnd, false);
    }
    m_Service->Stop();
    // Let jobs already on the strands finish before the objects go.
    for (auto& client : m_Clients) {
      WaitStrandIdle(*client);
    }
  }

  static void WaitStrandIdle(TestEndpoint& client) { testing::DrainStrand(client); }

  std::shared_ptr<TestEndpoint> MakeClient(uint32_t type, InterProcessConfiguration configuration = {},
                                           std::shared_ptr<IAdminProof> adminProof = nullptr) {
    InterProcessDependencies dependencies;
    dependencies.timerFactory = std::make_unique<ksstd::testing::FakeSteadyTimerFactory>(m_Timers);
    dependencies.adminProof = std::move(adminProof);
    auto client = std::make_shared<TestEndpoint>(type, m_Version, configuration, std::move(dependencies));
    client->RecordCommandClass(2);
    client->RecordCommandClass(4);
    m_Clients.push_back(client);
    return client;
  }

  std::shared_ptr<IntraProcessConnector> StartIntra(const std::shared_ptr<TestEndpoint>& client,
                                                    const CustomIpcSecret& secret) {
    auto half = IntraProcessConnector::Create(client->MakeConnectorEventFunction());
    m_Service->ConnectIntraProcess(half);
    client->StartIntraProcessCommunication(half, secret);
    return half;
  }

  std::shared_ptr<TestEndpoint> ConnectedClient(uint32_t type, InterProcessConfiguration configuration = {}) {
    auto client = MakeClient(type, configuration);
    StartIntra(client, ToCustomIpcSecret(m_Secret));
    EXPECT_TRUE(WaitUntil([&] { return client->GetState() == 3; }));
    return client;
  }

  std::vector<BCommandPtr> ServiceReceived() {
    std::lock_guard lock(m_ServiceState->mutex);
    return m_ServiceState->received;
  }
  void ClearServiceReceived() {
    std::lock_guard lock(m_ServiceState->mutex);
    m_ServiceState->received.clear();
  }
  std::vector<int32_t> ServiceReceivedTags() {
    std::vector<int32_t> tags;
    for (const BCommandPtr& c : ServiceReceived()) {
      tags.push_back(TagOf(*c));
    }
    return tags;
  }
  void SetServiceAnswer(std::function<void(const BCommandPtr&)> answer) {
    std::lock_guard lock(m_ServiceState->mutex);
    m_ServiceState->answer = std::move(answer);
  }
  // The service answers every request with tag + 1000.
  void AnswerRequests(bool redispatch = false) {
    std::weak_ptr<IpcServiceEndpoint> service = m_Service;
    SetServiceAnswer([service, redispatch](const BCommandPtr& request) {
      BCommand answer = MakeCommand(2, 7, TagOf(*request) + 1000);
      answer.SetParamInt(ksbcommand::kParamAnsweredRequestId,
                         std::get<1>(request->GetParamInt(ksbcommand::kParamRequestId)));
      if (redispatch) {
        answer.SetParamBool(kParamRedispatchAnswer, true);
      }
      if (auto locked = service.lock()) {
        locked->SendToProcesses(answer, static_cast<uint32_t>(std::get<1>(request->GetParamInt(kParamSenderType))));
      }
    });
  }

  // A control command that bypasses the incoming queue; once the client has
  // run it, everything the service sent before has been pulled.
  void SyncWith(const std::shared_ptr<TestEndpoint>& client) {
    const std::size_t before = client->ControlCommands(kProbeType).size();
    m_Service->SendToProcesses(BCommand(kProbeType, kControlCommandClass), client->GetOwnProcessType());
    ASSERT_TRUE(WaitUntil([&] { return client->ControlCommands(kProbeType).size() > before; }));
  }
  // Runs even before the process is ready, and does nothing.
  static constexpr uint8_t kProbeType = 83;

  std::shared_ptr<ksstd::testing::FakeTimerQueue> m_Timers = std::make_shared<ksstd::testing::FakeTimerQueue>();
  IpcSecret m_Secret = GenerateIpcSecret();
  ksversion::BuildVersion m_Version{15, 4, 321, L"15.4.321", "15.4.321", L""};
  std::shared_ptr<IpcServiceEndpoint> m_Service;
  std::vector<std::shared_ptr<TestEndpoint>> m_Clients;
  struct ServiceState {
    std::mutex mutex;
    std::vector<BCommandPtr> received;
    std::function<void(const BCommandPtr&)> answer;
  };
  std::shared_ptr<ServiceState> m_ServiceState = std::make_shared<ServiceState>();
};

// ---------------------------------------------------------------------------
// Handshake

TEST_F(InterProcessBaseTest, HandshakeWithTheSecretFinalisesTheConnection) {
  auto client = MakeClient(kProcessTypeCommandLine);
  int connected = 0;
  std::shared_ptr<ksprocessconnector::ProcessConnector> establishedWith;
  ksstd::SignalConnection c1 = client->Connected.Connect([&] { ++connected; });
  ksstd::SignalConnection c2 = client->ConnectConnectionEstablished(
      [&](const std::shared_ptr<ksprocessconnector::ProcessConnector>& c) { establishedWith = c; });

  StartIntra(client, ToCustomIpcSecret(m_Secret));
  ASSERT_TRUE(WaitUntil([&] { return client->GetState() == 3; }));
  ASSERT_TRUE(WaitUntil([&] { return establishedWith != nullptr; }));

  EXPECT_EQ(connected, 1);
  EXPECT_EQ(establishedWith, client->GetNetworkConnector());
  EXPECT_EQ(establishedWith->GetProcessType(), kProcessTypeService);
  EXPECT_EQ(client->GetRunningProcessesMask(), kProcessTypeService | kProcessTypeCommandLine);
  EXPECT_TRUE(client->HasProcessType(kProcessTypeService));
  EXPECT_EQ(client->GetConnectedProcessInfo(kProcessTypeService).processId, kssystem::GetProcessId());
  EXPECT_EQ(client->IsServiceRunningAsRoot(), kssystem::IsRunningAsRoot());
  EXPECT_EQ(m_Service->GetRunningProcesses(), kProcessTypeService | kProcessTypeCommandLine);
  EXPECT_EQ(client->connectFailed.load(), 0);
}

TEST_F(InterProcessBaseTest, LaterProcessFinalisesOnlyAfterEveryRunningProcessAnswered) {
  auto framework = ConnectedClient(kProcessTypeFramework);
  std::vector<unsigned int> announced;
  std::mutex mutex;
  ksstd::SignalConnection c = framework->ConnectProcessTypeChanged([&](unsigned int type) {
    std::lock_guard lock(mutex);
    announced.push_back(type);
  });

  auto commandLine = ConnectedClient(kProcessTypeCommandLine);
  EXPECT_EQ(commandLine->GetRunningProcessesMask(),
            kProcessTypeService | kProcessTypeFramework | kProcessTypeCommandLine);
  EXPECT_TRUE(commandLine->HasProcessType(kProcessTypeFramework));
  EXPECT_TRUE(commandLine->GetConnectedProcessInfo(kProcessTypeFramework).processId != 0);
  // The framework answers first and tells its own components after.
  ASSERT_TRUE(WaitUntil([&] {
    std::lock_guard lock(mutex);
    return !announced.empty();
  }));
  std::lock_guard lock(mutex);
  EXPECT_EQ(announced, std::vector<unsigned int>{kProcessTypeCommandLine});
  EXPECT_TRUE(framework->HasProcessType(kProcessTypeCommandLine));
}

// The service stamps the sender type from the connection a command came on,
// so no process can speak as the service or as another process.
TEST_F(InterProcessBaseTest, ForwardedCommandCarriesTheSendersRealType) {
  auto framework = ConnectedClient(kProcessTypeFramework);
  framework->SetReadyToProcessCommands(true);
  auto commandLine = ConnectedClient(kProcessTypeCommandLine);

  BCommand forged = MakeCommand(2, 6, 31);
  forged.SetParamInt(kParamSenderType, static_cast<int32_t>(kProcessTypeService));
  forged.SetParamUInt(kParamDestination, kProcessTypeFramework);
  ASSERT_TRUE(commandLine->GetNetworkConnector()->SendNonAuthCommand(forged));

  ASSERT_TRUE(WaitUntil([&] { return !framework->ReceivedCommands().empty(); }));
  const BCommandPtr received = framework->ReceivedCommands().front().command;
  EXPECT_EQ(std::get<1>(received->GetParamInt(kParamSenderType)), static_cast<int32_t>(kProcessTypeCommandLine));
}

// Without the daemon's secret a local process gets nowhere, whichever half
// of the proof it lacks.
TEST_F(InterProcessBaseTest, ProcessWithoutTheSecretIsRefused) {
  const IpcSecret other = GenerateIpcSecret();
  struct Case {
    const char* name;
    CustomIpcSecret secret;
  };
  CustomIpcSecret wrongClientKey = ToCustomIpcSecret(m_Secret);
  wrongClientKey.clientKey = ksstd::ByteArrayTupleFromVector(other.clientKey);
  CustomIpcSecret wrongServiceKey = ToCustomIpcSecret(m_Secret);
  wrongServiceKey.serviceKey = ksstd::ByteArrayTupleFromVector(other.serviceKey);
  CustomIpcSecret otherKeysSameId = ToCustomIpcSecret(other);
  otherKeysSameId.id = m_Secret.id;
  const Case cases[] = {
      {"another secret", ToCustomIpcSecret(other)},
      {"no secret at all", CustomIpcSecret{}},
      {"wrong client key", wrongClientKey},
      {"wrong service key", wrongServiceKey},
      {"right name, other keys", otherKeysSameId},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto client = MakeClient(kProcessTypeCommandLine);
    StartIntra(client, c.secret);
    ASSERT_TRUE(WaitUntil([&] { return client->connectFailed.load() > 0; }));
    EXPECT_NE(client->GetState(), 3);
    EXPECT_FALSE(client->HasProcessType(kProcessTypeService));
    EXPECT_TRUE(WaitUntil([&] { return m_Service->GetRunningProcesses() == kProcessTypeService; }));
  }
  EXPECT_TRUE(ServiceReceived().empty());
}

// A peer that skips the authentication is not served, and nothing it sends
// reaches anyone.
TEST_F(InterProcessBaseTest, ServiceIgnoresCommandsBeforeAuthentication) {
  auto listener = ConnectedClient(kProcessTypeFramework);
  std::atomic<int> closed{0};
  auto rogue = IntraProcessConnector::Create([&](const auto&, int32_t code) {
    if (code == ksprocessconnector::EventFuncError_Closed) {
      ++closed;
    }
  });
  m_Service->ConnectIntraProcess(rogue);
  rogue->SetIPCAuthStatus(ksprocessconnector::kIPCAuthAuthorized);
  BCommand init(kControlInitIPC, kControlCommandClass);
  init.SetParamInt(2, static_cast<int32_t>(kProcessTypeCommandLine));
  init.SetParamUInt(kParamDestination, kAllProcessTypes);
  rogue->SendNonAuthCommand(init);
  BCommand data = MakeCommand(2, 5, 1);
  data.SetParamUInt(kParamDestination, kAllProcessTypes);
  rogue->SendNonAuthCommand(data);

  ASSERT_TRUE(WaitUntil([&] { return closed.load() > 0; }));
  EXPECT_EQ(rogue->GetNextCommand(), nullptr);
  SyncWith(listener);
  EXPECT_TRUE(listener->ReceivedCommands().empty());
  EXPECT_TRUE(listener->ControlCommands(kControlInitIPC).empty());
  EXPECT_EQ(m_Service->GetRunningProcesses(), kProcessTypeService | kProcessTypeFramework);
}

// Something that answers in the service's place without knowing the secret
// must not get its commands run, whatever it sends along with its answer.
TEST_F(InterProcessBaseTest, ImpostorServiceIsNotObeyed) {
  auto client = MakeClient(kProcessTypeCommandLine);
  std::weak_ptr<IntraProcessConnector> impostorHalf;
  ksprocessconnector::IntraProcessConnectorServer impostor([&](const auto& weak, int32_t code) {
    auto half = weak.lock();
    if (!half || code != ksprocessconnector::EventFunc_Ok) {
      return;
    }
    while (half->GetNextCommand()) {
      BCommand answer(kControlIPCAuth, kControlCommandClass);
      answer.SetParamBuffer(10, std::string(16, 'p'));
      answer.SetParamBuffer(9, std::string(16, 'c'));
      half->SendAuthCommand(answer);
      half->SendAuthCommand(BCommand(kControlTerminateProcess, kControlCommandClass));
      half->SendAuthCommand(MakeCommand(2, 5, 1));
    }
  });
  auto half = IntraProcessConnector::Create(client->MakeConnectorEventFunction());
  impostor.Connect(half);
  client->StartIntraProcessCommunication(half, ToCustomIpcSecret(m_Secret));
  ASSERT_TRUE(WaitUntil([&] { return client->connectFailed.load() > 0; }));
  client->SetReadyToProcessCommands(true);
  WaitStrandIdle(*client);
  EXPECT_EQ(client->terminated.load(), 0);
  EXPECT_FALSE(client->IsTerminateRequested());
  EXPECT_TRUE(client->ReceivedCommands().empty());
  impostor.StopAll();
}

// ---------------------------------------------------------------------------
// Sending and answers

TEST_F(InterProcessBaseTest, AnswerReachesTheCallbackOfItsRequest) {
  auto client = ConnectedClient(kProcessTypeCommandLine);
  client->SetReadyToProcessCommands(true);
  AnswerRequests();
  CallbackLog log;
  BCommand request = MakeCommand(2, 6, 7);
  const int32_t number = client->SendCommand(request, kProcessTypeService, log.Make(), 0, false,
                                             IInterProcessBase::kNoAdminVerification);
  EXPECT_NE(number, 0);
  EXPECT_EQ(std::get<1>(request.GetParamInt(ksbcommand::kParamRequestId)), number);
  ASSERT_TRUE(WaitUntil([&] { return !log.Get().empty(); }));
  EXPECT_EQ(log.Get(), (std::vector<std::pair<int32_t, int32_t>>{{BCommandCallback::OK, 1007}}));
  // The answer was taken by its callback, not dispatched.
  SyncWith(client);
  EXPECT_TRUE(client->ReceivedCommands().empty());
}

TEST_F(InterProcessBaseTest, AnswerMarkedForRedispatchAlsoReachesTheHandler) {
  auto client = ConnectedClient(kProcessTypeCommandLine);
  client->SetReadyToProcessCommands(true);
  AnswerRequests(/*redispatch=*/true);
  CallbackLog log;
  BCommand request = MakeCommand(2, 6, 8);
  client->SendCommand(request, kProcessTypeService, log.Make(), 0, false, IInterProcessBase::kNoAdminVerification);
  ASSERT_TRUE(WaitUntil([&] { return !client->ReceivedCommands().empty(); }));
  EXPECT_EQ(log.Get().size(), 1u);
  EXPECT_EQ(ReceivedTags(*client), std::vector<int32_t>{1008});
}

TEST_F(InterProcessBaseTest, RequestNumberIsKeptOrAssigned) {
  auto client = ConnectedClient(kProcessTypeCommandLine);
  struct Case {
    std::optional<int32_t> preset;
    bool keeps;
  };
  for (const Case& c : {Case{std::nullopt, false}, Case{0, false}, Case{4242, true}}) {
    BCommand command = MakeCommand(2, 5);
    if (c.preset) {
      command.SetParamInt(ksbcommand::kParamRequestId, *c.preset);
    }
    const int32_t number = client->SendCommand(command, kProcessTypeService, -1);
    EXPECT_NE(number, 0);
    if (c.keeps) {
      EXPECT_EQ(number, *c.preset);
    }
    EXPECT_EQ(std::get<1>(command.GetParamInt(ksbcommand::kParamRequestId)), number);
  }
}

TEST_F(InterProcessBaseTest, SendToOwnTypeOnlyRunsAtOnceAndSendsNothing) {
  auto client = ConnectedClient(kProcessTypeCommandLine);
  BCommand command = MakeCommand(2, 5, 3);
  const int32_t number = client->SendCommand(command, kProcessTypeCommandLine, -1);
  EXPECT_NE(number, 0);
  // Ran on this thread, before SendCommand returned.
  ASSERT_EQ(ReceivedTags(*client), std::vector<int32_t>{3});
  EXPECT_FALSE(client->ReceivedCommands()[0].onGeneralStrand);
  BCommand probe = MakeCommand(2, 5, 4);
  client->SendCommand(probe, kProcessTypeService, -1);
  ASSERT_TRUE(WaitUntil([&] { return !ServiceReceived().empty(); }));
  EXPECT_EQ(ServiceReceivedTags(), std::vector<int32_t>{4});
}

TEST_F(InterProcessBaseTest, OnlyIfConnectedRefusesAnAbsentProcess) {
  auto client = ConnectedClient(kProcessTypeCommandLine);
  CallbackLog log;
  BCommand command = MakeCommand(2, 5);
  EXPECT_EQ(client->SendCommand(command, kOtherType, log.Make(), 0, true, IInterProcessBase::kNoAdminVerification),
            0);
  EXPECT_EQ(log.Get(), (std::vector<std::pair<int32_t, int32_t>>{{BCommandCallback::Canceled, 0}}));
}

TEST_F(InterProcessBaseTest, UnansweredRequestTimesOutAndALateAnswerIsDispatched) {
  auto client = ConnectedClient(kProcessTypeCommandLine);
  client->SetReadyToProcessCommands(true);
  CallbackLog log;
  BCommand request = MakeCommand(2, 6, 9);
  const int32_t number = client->SendCommand(request, kProcessTypeService, log.Make(), 5, false,
                                             IInterProcessBase::kNoAdminVerification);
  ASSERT_TRUE(WaitUntil([&] { return !ServiceReceived().empty(); }));
  m_Timers->Advance(std::chrono::seconds(4));
  EXPECT_TRUE(log.Get().empty());
  m_Timers->Advance(std::chrono::seconds(1));
  EXPECT_EQ(log.Get(), (std::vector<std::pair<int32_t, int32_t>>{{BCommandCallback::TimeOut, 0}}));

  BCommand late = MakeCommand(2, 7, 77);
  late.SetParamInt(ksbcommand::kParamAnsweredRequestId, number);
  m_Service->SendToProcesses(late, kProcessTypeCommandLine);
  ASSERT_TRUE(WaitUntil([&] { return !client->ReceivedCommands().empty(); }));
  EXPECT_EQ(ReceivedTags(*client), std::vector<int32_t>{77});
  EXPECT_EQ(log.Get().size(), 1u);
}

TEST_F(InterProcessBaseTest, CommandsSentBeforeFinalisationLeaveInOrderAndGetAnswers) {
  AnswerRequests();
  auto client = MakeClient(kProcessTypeCommandLine);
  CallbackLog log;
  for (int32_t tag = 1; tag <= 3; ++tag) {
    BCommand command = MakeCommand(2, 6, tag);
    client->SendCommand(command, kProcessTypeService, tag == 2 ? log.Make() : nullptr, 0, false,
                        IInterProcessBase::kNoAdminVerification);
  }
  client->SetReadyToProcessCommands(true);
  StartIntra(client, ToCustomIpcSecret(m_Secret));
  ASSERT_TRUE(WaitUntil([&] { return ServiceReceived().size() == 3; }));
  EXPECT_EQ(ServiceReceivedTags(), (std::vector<int32_t>{1, 2, 3}));
  ASSERT_TRUE(WaitUntil([&] { return !log.Get().empty(); }));
  EXPECT_EQ(log.Get(), (std::vector<std::pair<int32_t, int32_t>>{{BCommandCallback::OK, 1002}}));
}

// ---------------------------------------------------------------------------
// Receiving

TEST_F(InterProcessBaseTest, CommandsWaitUntilTheProcessIsReady) {
  auto client = ConnectedClient(kProcessTypeCommandLine);
  m_Service->SendToProcesses(MakeCommand(2, 5, 1), kProcessTypeCommandLine);
  m_Service->SendToProcesses(MakeCommand(2, 5, 2), kProcessTypeCommandLine);
  SyncWith(client);
  EXPECT_TRUE(client->ReceivedCommands().empty());

  client->SetReadyToProcessCommands(true);
  ASSERT_TRUE(WaitUntil([&] { return client->ReceivedCommands().size() == 2; }));
  EXPECT_EQ(ReceivedTags(*client), (std::vector<int32_t>{1, 2}));

  // A "not ready" asked for while a read is still running only takes effect
  // when that read ends; let the read that delivered the two commands finish.
  SyncWith(client);
  client->SetReadyToProcessCommands(false);
  m_Service->SendToProcesses(MakeCommand(2, 5, 3), kProcessTypeCommandLine);
  SyncWith(client);
  EXPECT_EQ(client->ReceivedCommands().size(), 2u);
}

TEST_F(InterProcessBaseTest, SelectedCommandsRunOnTheDedicatedStrand) {
  auto client = ConnectedClient(kProcessTypeCommandLine);
  client->SetReadyToProcessCommands(true);
  m_Service->SendToProcesses(MakeCommand(4, 43, 43), kProcessTypeCommandLine);
  m_Service->SendToProcesses(MakeCommand(4, 46, 46), kProcessTypeCommandLine);
  ASSERT_TRUE(WaitUntil([&] { return client->ReceivedCommands().size() == 2; }));
  for (const auto& received : client->ReceivedCommands()) {
    EXPECT_EQ(received.onGeneralStrand, TagOf(*received.command) == 46) << TagOf(*received.command);
  }
}

// A connector that lets the test act while the reader is inside
// GetNextCommand (and so holds the incoming queue's lock).
class GatedConnector : public ksprocessconnector::IProcessConnector {
 public:
  static std::shared_ptr<GatedConnector> Create(ksprocessconnector::EventFunction outer) {
    auto gated = std::make_shared<GatedConnector>();
    std::weak_ptr<ksprocessconnector::IProcessConnector> weak = gated;
    gated->inner = IntraProcessConnector::Create(
        [weak, outer](const std::weak_ptr<ksprocessconnector::IProcessConnector>&, int32_t code) { outer(weak, code); });
    return gated;
  }
  void ArmOnce(std::function<void()> hook) {
    std::lock_guard lock(m_Mutex);
    m_Hook = std::move(hook);
  }

  BCommandPtr GetNextCommand() override {
    std::function<void()> hook;
    {
      std::lock_guard lock(m_Mutex);
      hook.swap(m_Hook);
    }
    if (hook) {
      hook();
    }
    return inner->GetNextCommand();
  }
  bool SendNonAuthCommand(const BCommand& c) override { return inner->SendNonAuthCommand(c); }
  bool SendAuthCommand(const BCommand& c) override { return inner->SendAuthCommand(c); }
  void Stop() override { inner->Stop(); }
  int32_t GetProcessId() const override { return inner->GetProcessId(); }
  void SetProcessId(int32_t v) override { inner->SetProcessId(v); }
  uint32_t GetProcessType() const override { return inner->GetProcessType(); }
  void SetProcessType(uint32_t v) override { inner->SetProcessType(v); }
  bool IsTerminateRequested() const override { return inner->IsTerminateRequested(); }
  void SetTerminateRequested(bool v) override { inner->SetTerminateRequested(v); }
  bool IsStopped() const override { return inner->IsStopped(); }
  void Close(int32_t code) override { inner->Close(code); }
  int32_t GetConnectionType() const override { return inner->GetConnectionType(); }
  CryptoPP::Weak1::MD5& GetAuthHash() override { return inner->GetAuthHash(); }
  int32_t GetIPCAuthStatus() const override { return inner->GetIPCAuthStatus(); }
  void SetIPCAuthStatus(int32_t v) override { inner->SetIPCAuthStatus(v); }
  void SetReportBrokenConnection(bool v) override { inner->SetReportBrokenConnection(v); }
  std::shared_ptr<ksstd::IDispatcher> GetEventStrand() const override { return inner->GetEventStrand(); }
  void SetInitResponsePending(bool v) override { inner->SetInitResponsePending(v); }
  bool IsInitResponsePending() const override { return inner->IsInitResponsePending(); }
  void SetAdminRights(bool v) override { inner->SetAdminRights(v); }
  bool HasAdminRights() const override { return inner->HasAdminRights(); }
  void SetCustomSecret(const CustomIpcSecret& s) override { inner->SetCustomSecret(s); }
  std::optional<CustomIpcSecret> GetCustomSecret() const override { return inner->GetCustomSecret(); }
  bool IsConnectionBrokenError(int32_t e) const override { return inner->IsConnectionBrokenError(e); }

  std::shared_ptr<IntraProcessConnector> inner;

 private:
  std::mutex m_Mutex;
  std::function<void()> m_Hook;
};

// Switching processing off while the reader is busy must take effect once,
// not for every command after it: otherwise the queue stalls after the next
// command although the process said it is ready again.
TEST_F(InterProcessBaseTest, NotReadyRequestedDuringAReadDoesNotStallLaterCommands) {
  auto client = MakeClient(kProcessTypeCommandLine);
  auto gated = GatedConnector::Create(client->MakeConnectorEventFunction());
  m_Service->ConnectIntraProcess(gated->inner);
  client->StartIntraProcessCommunication(gated, ToCustomIpcSecret(m_Secret));
  ASSERT_TRUE(WaitUntil([&] { return client->GetState() == 3; }));
  client->SetReadyToProcessCommands(true);
  m_Service->SendToProcesses(MakeCommand(2, 5, 1), kProcessTypeCommandLine);
  ASSERT_TRUE(WaitUntil([&] { return client->ReceivedCommands().size() == 1; }));

  // While the reader holds the queue, another thread switches processing off.
  gated->ArmOnce([client] { std::thread([client] { client->SetReadyToProcessCommands(false); }).join(); });
  m_Service->SendToProcesses(MakeCommand(2, 5, 2), kProcessTypeCommandLine);
  ASSERT_TRUE(WaitUntil([&] { return client->ReceivedCommands().size() == 2; }));
  m_Service->SendToProcesses(MakeCommand(2, 5, 3), kProcessTypeCommandLine);
  SyncWith(client);
  EXPECT_EQ(client->ReceivedCommands().size(), 2u);

  client->SetReadyToProcessCommands(true);
  ASSERT_TRUE(WaitUntil([&] { return client->ReceivedCommands().size() == 3; }));
  m_Service->SendToProcesses(MakeCommand(2, 5, 4), kProcessTypeCommandLine);
  m_Service->SendToProcesses(MakeCommand(2, 5, 5), kProcessTypeCommandLine);
  ASSERT_TRUE(WaitUntil([&] { return client->ReceivedCommands().size() == 5; }));
  EXPECT_EQ(ReceivedTags(*client), (std::vector<int32_t>{1, 2, 3, 4, 5}));
}

// ---------------------------------------------------------------------------
// Routing to the components that registered

// Tags of the commands a route got; shared with the route, which may run
// after the test body.
struct RouteLog {
  std::mutex mutex;
  std::vector<std::pair<int32_t, bool>> calls;  // (tag, on the general strand)

  static IpcCommandRoute Make(const std::shared_ptr<RouteLog>& log, TestEndpoint& client) {
    return [log, strand = &client.GetStrand()](const BCommandPtr& command) {
      std::lock_guard lock(log->mutex);
      log->calls.emplace_back(TagOf(*command), strand->RunningInThisThread());
    };
  }
  std::vector<std::pair<int32_t, bool>> Get() {
    std::lock_guard lock(mutex);
    return calls;
  }
};

// Each command class and control type has one owner, and the core's own
// control types have none besides the core.
TEST_F(InterProcessBaseTest, RegistrationIsRefusedWhereItWouldTakeSomethingOver) {
  auto client = MakeClient(kProcessTypeCommandLine);  // records classes 2 and 4
  IpcRegistration route = client->RegisterControlCommandRoute(110, [](const BCommandPtr&) {});
  const IpcCommandRoute any = [](const BCommandPtr&) {};
  struct Case {
    const char* name;
    bool controlRoute;
    uint8_t key;
  };
  const Case refused[] = {
      {"control class as a class", false, kControlCommandClass},
      {"class with a handler", false, 2},
      {"type with a route", true, 110},
      {"InitIPC", true, kControlInitIPC},
      {"InitIPC_Response", true, kControlInitIPCResponse},
      {"TerminateProcess", true, kControlTerminateProcess},
      {"DisconnectIPC", true, kControlDisconnectIPC},
      {"Notice", true, kControlNotice},
      {"AccessDenied", true, 146},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.name);
    EXPECT_THROW(IpcRegistration r = c.controlRoute ? client->RegisterControlCommandRoute(c.key, any)
                                                    : client->RegisterCommandClassHandler(c.key, any),
                 std::logic_error);
  }
  EXPECT_THROW(IpcRegistration r = client->RegisterCommandClassHandler(6, nullptr), std::invalid_argument);

  // A type is free again once its registration is gone, and the old
  // registration's end does not touch the new owner's.
  IpcRegistration old = std::move(route);
  old.Unregister();
  EXPECT_FALSE(old.IsRegistered());
  IpcRegistration next = client->RegisterControlCommandRoute(110, any);
  old.Unregister();
  EXPECT_THROW(IpcRegistration r = client->RegisterControlCommandRoute(110, any), std::logic_error);
}

// A registered route gets its commands on the strand, after answers were
// matched, and takes precedence over the core's "not handled" log; once it
// unregisters, nothing reaches it.
TEST_F(InterProcessBaseTest, RegisteredRoutesGetTheirCommandsUntilTheyUnregister) {
  auto client = ConnectedClient(kProcessTypeCommandLine);
  client->SetReadyToProcessCommands(true);
  auto classLog = std::make_shared<RouteLog>();
  auto controlLog = std::make_shared<RouteLog>();
  IpcRegistration classRoute = client->RegisterCommandClassHandler(6, RouteLog::Make(classLog, *client));
  // Type 19 is one the core logs as not handled when nobody routes it.
  IpcRegistration controlRoute = client->RegisterControlCommandRoute(19, RouteLog::Make(controlLog, *client));

  ksstd::testing::CapturingLog log;
  m_Service->SendToProcesses(MakeCommand(6, 5, 1), kProcessTypeCommandLine);
  m_Service->SendToProcesses(MakeCommand(kControlCommandClass, 19, 2), kProcessTypeCommandLine);
  ASSERT_TRUE(WaitUntil([&] { return !classLog->Get().empty() && !controlLog->Get().empty(); }));
  EXPECT_EQ(classLog->Get(), (std::vector<std::pair<int32_t, bool>>{{1, true}}));
  EXPECT_EQ(controlLog->Get(), (std::vector<std::pair<int32_t, bool>>{{2, true}}));
  SyncWith(client);
  EXPECT_FALSE(log.Contains(L"Command 19 not handled"));

  classRoute.Unregister();
  controlRoute.Unregister();
  m_Service->SendToProcesses(MakeCommand(6, 5, 3), kProcessTypeCommandLine);
  m_Service->SendToProcesses(MakeCommand(kControlCommandClass, 19, 4), kProcessTypeCommandLine);
  SyncWith(client);
  EXPECT_EQ(classLog->Get().size(), 1u);
  EXPECT_EQ(controlLog->Get().size(), 1u);
  EXPECT_TRUE(log.Contains(L"InterProcessBase::ProcessControlCommand Command 19 not handled", kslogging::Info));
}

// Components that renew something at every connection hear of it when the
// connection is final and before anyone else is told it is established.
TEST_F(InterProcessBaseTest, ConnectedListenersRunFirstOnAFinalConnection) {
  auto client = MakeClient(kProcessTypeCommandLine);
  std::mutex mutex;
  std::vector<std::string> order;
  ksstd::SignalConnection connected = client->ConnectConnected([&] {
    std::lock_guard lock(mutex);
    order.push_back(client->GetConnectionState() == ConnectionState::kFinalized ? "connected (final)"
                                                                               : "connected (not final)");
  });
  ksstd::SignalConnection established = client->ConnectConnectionEstablished([&](const auto&) {
    std::lock_guard lock(mutex);
    order.push_back("established");
  });
  StartIntra(client, ToCustomIpcSecret(m_Secret));
  ASSERT_TRUE(WaitUntil([&] {
    std::lock_guard lock(mutex);
    return order.size() == 2;
  }));
  std::lock_guard lock(mutex);
  EXPECT_EQ(order, (std::vector<std::string>{"connected (final)", "established"}));
}

TEST_F(InterProcessBaseTest, RouterClockTakesTheTimeTheNetworkSidePushes) {
  auto client = ConnectedClient(kProcessTypeCommandLine);
  client->SetReadyToProcessCommands(true);
  std::shared_ptr<kstimeutils::IBaseClock> clock = client->SubscribeToRouterClock();
  ASSERT_TRUE(clock);
  EXPECT_EQ(client->SubscribeToRouterClock(), clock);
  ASSERT_TRUE(WaitUntil([&] {
    for (const BCommandPtr& c : ServiceReceived()) {
      if (c->GetCommandClass() == kControlCommandClass && c->GetCommandType() == kControlSubscribeToRouterTime &&
          std::get<1>(c->GetParamInt(1)) == kRouterTimeSubscribe) {
        return true;
      }
    }
    return false;
  }));

  BCommand time(kControlRouterTime, kControlCommandClass);
  time.SetParamString(1, L"2024-05-01T12:00:00");
  m_Service->SendToProcesses(time, kProcessTypeCommandLine);
  ASSERT_TRUE(WaitUntil([&] { return !clock->GetTime().is_not_a_date_time(); }));
  EXPECT_EQ(clock->GetTime().date(), boost::gregorian::date(2024, 5, 1));
}

// The shut-down listeners (components that fail their own waiting requests)
// run once the communication has stopped.
TEST_F(InterProcessBaseTest, ShutDownListenersRunWhenTheCommunicationStopped) {
  auto client = ConnectedClient(kProcessTypeCommandLine);
  std::atomic<int> calls{0};
  std::atomic<bool> stoppedFirst{false};
  ksstd::SignalConnection shutDown = client->ConnectShutDown([&] {
    stoppedFirst = client->GetDisconnectReason() == kReasonLogoff;
    ++calls;
  });
  client->ShutDown(kReasonLogoff, false);
  EXPECT_EQ(calls.load(), 1);
  EXPECT_TRUE(stoppedFirst.load());
}

// ---------------------------------------------------------------------------
// Leaving, dropping and stopping: nobody waits for ever

TEST_F(InterProcessBaseTest, PendingCallbacksEndWhenTheirDestinationLeaves) {
  auto framework = ConnectedClient(kProcessTypeFramework);
  auto commandLine = ConnectedClient(kProcessTypeCommandLine);
  CallbackLog toFramework;
  CallbackLog toService;
  BCommand a = MakeCommand(2, 6, 1);
  commandLine->SendCommand(a, kProcessTypeFramework, toFramework.Make(), 0, false,
                           IInterProcessBase::kNoAdminVerification);
  BCommand b = MakeCommand(2, 6, 2);
  commandLine->SendCommand(b, kProcessTypeService, toService.Make(), 0, false,
                           IInterProcessBase::kNoAdminVerification);

  framework->ShutDown(kReasonUserEnd, false);
  ASSERT_TRUE(WaitUntil([&] { return !toFramework.Get().empty(); }));
  EXPECT_EQ(toFramework.Get(), (std::vector<std::pair<int32_t, int32_t>>{{BCommandCallback::Canceled, 0}}));
  EXPECT_FALSE(commandLine->HasProcessType(kProcessTypeFramework));
  EXPECT_EQ(commandLine->GetConnectedProcessInfo(kProcessTypeFramework).processId, 0u);
  const auto disconnects = commandLine->ControlCommands(kControlDisconnectIPC);
  ASSERT_EQ(disconnects.size(), 1u);
  EXPECT_EQ(std::get<1>(disconnects[0]->GetParamUInt(1)), static_cast<uint32_t>(kReasonUserEnd));
  EXPECT_TRUE(toService.Get().empty());
}

TEST_F(InterProcessBaseTest, PendingCallbacksEndWhenTheConnectionDrops) {
  auto client = ConnectedClient(kProcessTypeCommandLine);
  int disconnected = 0;
  ksstd::SignalConnection c = client->Disconnected.Connect([&] { ++disconnected; });
  CallbackLog log;
  BCommand request = MakeCommand(2, 6, 1);
  client->SendCommand(request, kProcessTypeService, log.Make(), 0, false, IInterProcessBase::kNoAdminVerification);
  ASSERT_TRUE(WaitUntil([&] { return !ServiceReceived().empty(); }));

  m_Service->Stop();
  ASSERT_TRUE(WaitUntil([&] { return !log.Get().empty(); }));
  EXPECT_EQ(log.Get(), (std::vector<std::pair<int32_t, int32_t>>{{BCommandCallback::Canceled, 0}}));
  EXPECT_TRUE(WaitUntil([&] { return client->GetState() == 0; }));
  EXPECT_GE(disconnected, 1);
}

TEST_F(InterProcessBaseTest, ShutDownCancelsQueuedRequestsAndLaterOnes) {
  auto client = MakeClient(kProcessTypeCommandLine);
  CallbackLog log;
  BCommand queued = MakeCommand(2, 6, 1);
  client->SendCommand(queued, kProcessTypeService, log.Make(), 0, false, IInterProcessBase::kNoAdminVerification);
  client->ShutDown(kReasonUserEnd, false);
  BCommand later = MakeCommand(2, 6, 2);
  client->SendCommand(later, kProcessTypeService, log.Make(), 0, false, IInterProcessBase::kNoAdminVerification);
  EXPECT_EQ(log.Get(), (std::vector<std::pair<int32_t, int32_t>>{{BCommandCallback::Canceled, 0},
                                                                  {BCommandCallback::Canceled, 0}}));
}

// The first reason set is the one the others hear about, and a reason
// without a name travels without one.
TEST_F(InterProcessBaseTest, DisconnectCarriesTheFirstReason) {
  struct Case {
    const char* name;
    bool terminateFirst;
    int32_t stopReason;
    uint32_t expectedReason;
    const wchar_t* expectedName;
  };
  const Case cases[] = {
      {"terminate then stop", true, kReasonConnectionClosed, kReasonTerminatedByNetwork, L"TerminatedByNetwork"},
      {"plain stop", false, kReasonLogoff, kReasonLogoff, L"Logoff"},
      {"reason without a name", false, 40, 40, nullptr},
  };
  auto listener = ConnectedClient(kProcessTypeFramework);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto leaving = ConnectedClient(kProcessTypeCommandLine);
    const std::size_t before = listener->ControlCommands(kControlDisconnectIPC).size();
    if (c.terminateFirst) {
      m_Service->TerminateProcess(kProcessTypeCommandLine);
      ASSERT_TRUE(WaitUntil([&] { return leaving->terminated.load() > 0; }));
      EXPECT_TRUE(leaving->IsTerminateRequested());
    }
    leaving->ShutDown(c.stopReason, false);
    ASSERT_TRUE(WaitUntil([&] { return listener->ControlCommands(kControlDisconnectIPC).size() > before; }));
    const BCommandPtr disconnect = listener->ControlCommands(kControlDisconnectIPC).back();
    EXPECT_EQ(std::get<1>(disconnect->GetParamUInt(1)), c.expectedReason);
    EXPECT_EQ(std::get<1>(disconnect->GetParamInt(2)), static_cast<int32_t>(kProcessTypeCommandLine));
    if (c.expectedName) {
      EXPECT_EQ(std::get<1>(disconnect->GetParamString(7)), c.expectedName);
    } else {
      EXPECT_FALSE(disconnect->HasParam(7));
    }
    EXPECT_EQ(leaving->GetDisconnectReason(), static_cast<int32_t>(c.expectedReason));
  }
}

TEST_F(InterProcessBaseTest, AfterAFinalShutDownLaterShutDownsOnlyReleaseWaiters) {
  auto first = ConnectedClient(kProcessTypeFramework);
  auto second = ConnectedClient(kProcessTypeCommandLine);
  first->ShutDown(kReasonUserEnd, true);
  second->ShutDown(kReasonUserEnd, false);
  // The second object's connection was left alone.
  EXPECT_EQ(second->GetState(), 3);
  detail::ResetFinalShutdownForTesting();
}

// ---------------------------------------------------------------------------
// Sends that need administrator rights

TEST_F(InterProcessBaseTest, SendsWaitForOneAdministratorProof) {
  struct Case {
    const char* name;
    int32_t proofResult;
    int32_t callbackResult;  // -1: sent, answered with OK
  };
  const Case cases[] = {
      {"verified", kProofVerified, -1},
      {"not required", kProofNotRequired, -1},
      {"secret rejected", kProofSecretRejected, BCommandCallback::AccessDenied},
      {"transfer denied", kProofTransferDenied, BCommandCallback::AccessDenied},
      {"communication error", kProofCommunicationError, BCommandCallback::Canceled},
  };
  AnswerRequests();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ClearServiceReceived();
    auto proof = std::make_shared<FakeAdminProof>();
    auto client = MakeClient(kProcessTypeCommandLine, {}, proof);
    StartIntra(client, ToCustomIpcSecret(m_Secret));
    ASSERT_TRUE(WaitUntil([&] { return client->GetState() == 3; }));
    client->SetReadyToProcessCommands(true);
    EXPECT_TRUE(client->NeedsAdminVerification());

    CallbackLog log;
    for (int32_t tag : {1, 2}) {
      BCommand command = MakeCommand(2, 6, tag);
      EXPECT_NE(client->SendCommand(command, kProcessTypeService, log.Make(), 0, false,
                                    IInterProcessBase::kRequireAdminVerification),
                0);
    }
    EXPECT_EQ(proof->Started(), 1);
    EXPECT_TRUE(log.Get().empty());
    proof->Finish(c.proofResult);

    if (c.callbackResult < 0) {
      ASSERT_TRUE(WaitUntil([&] { return log.Get().size() == 2; }));
      EXPECT_EQ(ServiceReceivedTags(), (std::vector<int32_t>{1, 2}));
      EXPECT_FALSE(client->NeedsAdminVerification());
    } else {
      EXPECT_EQ(log.Get(), (std::vector<std::pair<int32_t, int32_t>>{{c.callbackResult, 0}, {c.callbackResult, 0}}));
      // A later send starts a new proof.
      BCommand again = MakeCommand(2, 6, 3);
      client->SendCommand(again, kProcessTypeService, nullptr, 0, false, IInterProcessBase::kRequireAdminVerification);
      EXPECT_EQ(proof->Started(), 2);
      SyncWith(client);
      EXPECT_TRUE(ServiceReceived().empty());
    }
    client->ShutDown(kReasonUserEnd, false);
  }
}

// ---------------------------------------------------------------------------
// Local TCP

TEST_F(InterProcessBaseTest, ConnectsOverLocalTcp) {
  const uint16_t port = m_Service->ListenTcp(0);
  auto client = MakeClient(kProcessTypeCommandLine);
  EXPECT_EQ(client->ConnectToOtherProcess(port, 1, false, ToCustomIpcSecret(m_Secret)), kConnectResultConnected);
  EXPECT_EQ(client->GetState(), 3);
  client->SetReadyToProcessCommands(true);
  AnswerRequests();
  CallbackLog log;
  BCommand request = MakeCommand(2, 6, 5);
  client->SendCommand(request, kProcessTypeService, log.Make(), 0, false, IInterProcessBase::kNoAdminVerification);
  ASSERT_TRUE(WaitUntil([&] { return !log.Get().empty(); }));
  EXPECT_EQ(log.Get(), (std::vector<std::pair<int32_t, int32_t>>{{BCommandCallback::OK, 1005}}));
}

TEST_F(InterProcessBaseTest, TcpProcessWithoutTheSecretGetsNoConnection) {
  const uint16_t port = m_Service->ListenTcp(0);
  auto client = MakeClient(kProcessTypeCommandLine);
  EXPECT_EQ(client->ConnectToOtherProcess(port, 1, false, ToCustomIpcSecret(GenerateIpcSecret())),
            kConnectResultNoConnection);
  EXPECT_NE(client->GetState(), 3);
  EXPECT_EQ(m_Service->GetRunningProcesses(), kProcessTypeService);
}

TEST_F(InterProcessBaseTest, HandshakeProofDecidesTheConnectResult) {
  struct Case {
    int32_t proofResult;
    int32_t connectResult;
  };
  const uint16_t port = m_Service->ListenTcp(0);
  for (const Case& c : {Case{kProofVerified, 0}, Case{kProofNotRequired, 0}, Case{kProofSecretRejected, 5},
                        Case{kProofTransferFailed, 2}, Case{99, 1}}) {
    SCOPED_TRACE(c.proofResult);
    auto proof = std::make_shared<FakeAdminProof>();
    proof->AnswerAtOnce(c.proofResult);
    auto client = MakeClient(kProcessTypeCommandLine, {true, true}, proof);
    EXPECT_EQ(client->ConnectToOtherProcess(port, 1, false, ToCustomIpcSecret(m_Secret)), c.connectResult);
    EXPECT_EQ(proof->Started(), 1);
    EXPECT_FALSE(client->NeedsAdminVerification());
    client->ShutDown(kReasonUserEnd, false);
  }
}

// A local process that has not proven the secret gets frames of the
// handshake's size and the handshake's time, no more: one announcing a huge
// command is cut off at its header, and whoever has not authenticated when
// the time is up is closed, wherever it stopped. Processes that did
// authenticate carry on.
TEST_F(InterProcessBaseTest, ServiceHoldsUnauthenticatedTcpPeersToTheHandshake) {
  using ksprocessconnector::testing::LoopbackPeer;
  ksprocessconnector::AcceptServerOptions options;
  options.timerFactory = std::make_shared<ksstd::testing::FakeSteadyTimerFactory>(m_Timers);
  const uint16_t port = m_Service->ListenTcp(0, options);
  auto client = MakeClient(kProcessTypeCommandLine);
  ASSERT_EQ(client->ConnectToOtherProcess(port, 1, false, ToCustomIpcSecret(m_Secret)), kConnectResultConnected);

  LoopbackPeer hoarder(port);
  std::vector<uint8_t> hugeFrame(ksprocessconnector::kIpcFrameHeaderSize + 256 * 1024, 0x5A);
  ksprocessconnector::WriteIpcFrameHeader(hugeFrame.data(), ksprocessconnector::kMaxIpcPayloadLength);
  hoarder.Write(hugeFrame);  // may be cut off half-way
  EXPECT_TRUE(hoarder.SeesTheEnd());

  // Accepted in this order, so once the last has its answer every one of
  // them has its time limit running.
  LoopbackPeer silent(port);
  LoopbackPeer halfHeader(port);
  LoopbackPeer challenged(port);
  ASSERT_TRUE(halfHeader.Write(std::vector<uint8_t>{8, 0, 1}));
  BCommand auth(kControlIPCAuth, kControlCommandClass);
  auth.SetParamBuffer(9, std::string(kIpcChallengeSize, 'c'));
  auth.SetParamUUID(11, m_Secret.id);
  ASSERT_TRUE(challenged.Write(auth));
  const BCommandPtr challenge = challenged.ReadCommand();
  ASSERT_NE(challenge, nullptr);
  EXPECT_EQ(challenge->GetCommandType(), kControlIPCAuth);

  m_Timers->Advance(std::chrono::seconds(20));
  EXPECT_TRUE(silent.SeesTheEnd());
  EXPECT_TRUE(halfHeader.SeesTheEnd());
  EXPECT_TRUE(challenged.SeesTheEnd());

  client->SetReadyToProcessCommands(true);
  AnswerRequests();
  CallbackLog log;
  BCommand request = MakeCommand(2, 6, 5);
  client->SendCommand(request, kProcessTypeService, log.Make(), 0, false, IInterProcessBase::kNoAdminVerification);
  ASSERT_TRUE(WaitUntil([&] { return !log.Get().empty(); }));
  EXPECT_EQ(log.Get(), (std::vector<std::pair<int32_t, int32_t>>{{BCommandCallback::OK, 1005}}));
  EXPECT_EQ(m_Service->GetRunningProcesses(), kProcessTypeService | kProcessTypeCommandLine);
}

// A service that accepts but never answers: each attempt times out, the
// time-out grows, and after the fifth attempt the endpoint is told (and may
// shut down from there).
TEST_F(InterProcessBaseTest, SilentServiceIsRetriedThenGivenUp) {
  auto silent = ksprocessconnector::AcceptServer::Create(0, [](const auto&, int32_t) {});
  auto client = MakeClient(kProcessTypeCommandLine);
  client->shutDownWhenTerminated = true;
  std::atomic<int32_t> result{-1};
  std::thread connecting([&] {
    result = client->ConnectToOtherProcess(silent->GetPort(), 1, true, ToCustomIpcSecret(m_Secret));
  });
  for (int attempt = 1; attempt <= 5; ++attempt) {
    SCOPED_TRACE(attempt);
    // Overall timer and this attempt's timer.
    ASSERT_TRUE(WaitUntil([&] { return client->GetState() == 2 && m_Timers->PendingWaits() == 2; }));
    const int timeout = std::min(4 * attempt, 16);
    m_Timers->Advance(std::chrono::seconds(timeout) - std::chrono::milliseconds(1));
    EXPECT_EQ(client->GetState(), 2);
    m_Timers->Advance(std::chrono::milliseconds(1));
    EXPECT_EQ(client->GetState(), 0);
    m_Timers->Advance(std::chrono::milliseconds(250));
  }
  connecting.join();
  EXPECT_EQ(result.load(), kConnectResultNoConnection);
  EXPECT_EQ(client->terminated.load(), 1);
  // Accepting runs behind the client's connect.
  EXPECT_TRUE(WaitUntil([&] { return silent->GetConnections().size() == 5; }));
  silent->Stop();
}

// Without knowing that the service runs, a silent peer is not worth
// retrying: the first time-out ends the attempt.
TEST_F(InterProcessBaseTest, SilentPeerOfUnknownStatusIsGivenUpAtOnce) {
  auto silent = ksprocessconnector::AcceptServer::Create(0, [](const auto&, int32_t) {});
  auto client = MakeClient(kProcessTypeCommandLine);
  std::atomic<int32_t> result{-1};
  std::thread connecting([&] {
    result = client->ConnectToOtherProcess(silent->GetPort(), 1, false, ToCustomIpcSecret(m_Secret));
  });
  ASSERT_TRUE(WaitUntil([&] { return client->GetState() == 2 && m_Timers->PendingWaits() == 2; }));
  m_Timers->Advance(std::chrono::seconds(4));
  connecting.join();
  EXPECT_EQ(result.load(), kConnectResultNoConnection);
  EXPECT_EQ(client->connectFailed.load(), 1);
  EXPECT_EQ(client->terminated.load(), 0);
  EXPECT_TRUE(WaitUntil([&] { return silent->GetConnections().size() == 1; }));
  silent->Stop();
}

}  // namespace
}  // namespace ksinterprocessbase
