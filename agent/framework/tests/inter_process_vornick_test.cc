#include "agent/framework/inter_process_vornick.h"

#include "agent/framework/network_control.h"
#include "agent/framework/session_manager_interface.h"
#include "agent/framework/testing/fake_network_control.h"
#include "agent/framework/testing/fake_session_manager.h"
#include "base/testing/capturing_log.h"
#include "base/testing/fake_timer_factory.h"
#include "base/testing/wait_until.h"
#include "ipc/ipc_secret.h"
#include "ipc/ipc_service_endpoint.h"
#include "ipc/secure_network_ipc.h"
#include "ipc/testing/test_ipc_endpoint.h"
#include "settings/clientbase/secure_network_provider.h"

#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace ksvornick {
namespace {

using ksbcommand::BCommand;
using ksbcommand::BCommandPtr;
using ksinterprocessbase::IpcServiceEndpoint;
using ksinterprocessbase::kProcessTypeFramework;
using ksinterprocessbase::kProcessTypeService;
using ksnetwork::FrameworkIpcConnector;
using ksstd::testing::CapturingLog;
using ksstd::testing::WaitUntil;

const ksversion::BuildVersion& Version() {
  static const ksversion::BuildVersion version{15, 4, 321, L"15.4.321", "15.4.321", L""};
  return version;
}

// Records the commands it is given and says whether it took them.
class RecordingHandler : public ksinterprocessbase::IIpcCommandHandler {
 public:
  bool HandleIpcCommand(const BCommandPtr& command) override {
    std::lock_guard lock(m_Mutex);
    m_Seen.push_back(std::to_string(command->GetCommandClass()) + "/" + std::to_string(command->GetCommandType()));
    return true;
  }
  std::vector<std::string> Seen() const {
    std::lock_guard lock(m_Mutex);
    return m_Seen;
  }

 private:
  mutable std::mutex m_Mutex;
  std::vector<std::string> m_Seen;
};

class RecordingSocket : public ksshared::IPseudoSocket {
 public:
  void CloseWithReason(bool reason) override { reasons.push_back(reason); }
  std::vector<bool> reasons;
};

// Opens the per-class operations that the IPC base calls.
class TestVornick : public InterProcessVornick {
 public:
  TestVornick(std::shared_ptr<FrameworkIpcConnector> networkSide, InterProcessVornickDependencies dependencies)
      : InterProcessVornick(kProcessTypeFramework, std::move(networkSide), Version(), nullptr,
                            std::move(dependencies)) {}
  using InterProcessVornick::ProcessKsCommand;
  using InterProcessVornick::ProcessMeetingCommand;
  using InterProcessVornick::ProcessSessionCommand;
};

// Bounded only so that a wait nobody releases fails the test instead of
// hanging it; the shut-down then releases it.
bool ConnectWithinLimit(InterProcessVornick& endpoint) {
  std::packaged_task<bool()> task([&endpoint] { return endpoint.ConnectToNetworkSide(); });
  std::future<bool> result = task.get_future();
  std::thread waiter(std::move(task));
  const bool returned = result.wait_for(ksprocessconnector::testing::kWaitLimit) == std::future_status::ready;
  if (!returned) {
    endpoint.ShutDown(ksinterprocessbase::kReasonUserEnd, false);
  }
  waiter.join();
  EXPECT_TRUE(returned) << "ConnectToNetworkSide did not return";
  return result.get();
}

BCommandPtr Command(uint8_t commandClass, uint8_t type) { return std::make_shared<BCommand>(type, commandClass); }

class InterProcessVornickTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ksinterprocessbase::detail::ResetFinalShutdownForTesting();
    m_Service = IpcServiceEndpoint::Create(m_Secret, Version());
  }

  void TearDown() override {
    SetSessionManager({});
    for (auto& endpoint : m_Endpoints) {
      endpoint->ShutDown(ksinterprocessbase::kReasonUserEnd, false);
    }
    m_Service->Stop();
    for (auto& endpoint : m_Endpoints) {
      ksinterprocessbase::testing::DrainStrand(*endpoint);
    }
  }

  std::shared_ptr<FrameworkIpcConnector> NetworkSide(const ksinterprocessbase::IpcSecret& secret) {
    ksnetwork::testing::FakeNetworkControl control(std::make_shared<FrameworkIpcConnector>(
        FrameworkIpcConnector{m_Service, ksinterprocessbase::ToCustomIpcSecret(secret)}));
    return control.GetFrameworkIpcConnector();
  }

  std::shared_ptr<TestVornick> Make(std::shared_ptr<FrameworkIpcConnector> networkSide) {
    InterProcessVornickDependencies dependencies;
    dependencies.ipc.timerFactory = std::make_unique<ksstd::testing::FakeSteadyTimerFactory>(m_Timers);
    dependencies.shared.findPseudoSocket =
        [socket = m_Socket](uint32_t session) -> std::shared_ptr<ksshared::IPseudoSocket> {
      return session == 8 ? socket : nullptr;
    };
    auto endpoint = std::make_shared<TestVornick>(std::move(networkSide), std::move(dependencies));
    m_Endpoints.push_back(endpoint);
    return endpoint;
  }

  std::shared_ptr<TestVornick> Connected() {
    auto endpoint = Make(NetworkSide(m_Secret));
    EXPECT_TRUE(endpoint->ConnectToNetworkSide());
    endpoint->SetReadyToProcessCommands(true);
    return endpoint;
  }

  std::shared_ptr<RecordingHandler> Register(InterProcessVornick& endpoint, uint8_t commandClass, uint8_t type) {
    auto handler = std::make_shared<RecordingHandler>();
    endpoint.RegisterHandler(commandClass, {type}, {0, handler});
    m_Handlers.push_back(handler);
    return handler;
  }

  std::shared_ptr<ksstd::testing::FakeTimerQueue> m_Timers = std::make_shared<ksstd::testing::FakeTimerQueue>();
  ksinterprocessbase::IpcSecret m_Secret = ksinterprocessbase::GenerateIpcSecret();
  std::shared_ptr<IpcServiceEndpoint> m_Service;
  std::shared_ptr<RecordingSocket> m_Socket = std::make_shared<RecordingSocket>();
  std::vector<std::shared_ptr<RecordingHandler>> m_Handlers;
  std::vector<std::shared_ptr<InterProcessVornick>> m_Endpoints;
};

TEST_F(InterProcessVornickTest, ConnectingReturnsOnceTheAttemptIsOver) {
  struct Case {
    const char* name;
    std::function<std::shared_ptr<FrameworkIpcConnector>()> networkSide;
    bool started;
    bool connected;
  };
  const Case cases[] = {
      {"network side with its secret", [&] { return NetworkSide(m_Secret); }, true, true},
      // The network side refuses the handshake; the caller must not wait
      // for ever.
      {"wrong secret", [&] { return NetworkSide(ksinterprocessbase::GenerateIpcSecret()); }, true, false},
      {"no connector", [] { return nullptr; }, false, false},
      {"connector without endpoint", [] { return std::make_shared<FrameworkIpcConnector>(); }, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CapturingLog log;
    auto endpoint = Make(c.networkSide());
    EXPECT_EQ(ConnectWithinLimit(*endpoint), c.connected);
    EXPECT_EQ(endpoint->GetState(), c.connected ? 3 : 0);
    EXPECT_EQ(log.Contains(L"Starting intra process connection", kslogging::Info), c.started);
    EXPECT_EQ((m_Service->GetRunningProcesses() & kProcessTypeFramework) != 0, c.connected);
    endpoint->ShutDown(ksinterprocessbase::kReasonUserEnd, false);
  }
}

TEST_F(InterProcessVornickTest, StopWithTheFinalStateLeavesTheNetworkSide) {
  auto endpoint = Connected();
  endpoint->StopCommunication(3);
  EXPECT_EQ(endpoint->GetDisconnectReason(), 3);
  EXPECT_TRUE(WaitUntil([&] { return (m_Service->GetRunningProcesses() & kProcessTypeFramework) == 0; }));
}

TEST_F(InterProcessVornickTest, CreateInstallsTheSecureNetworkProvider) {
  ksclientbase::SetSecureNetworkProvider(nullptr);
  EXPECT_THROW(ksclientbase::GetSecureNetwork(), std::bad_function_call);
  CapturingLog log;
  auto endpoint = InterProcessVornick::Create(kProcessTypeFramework, nullptr, Version(), nullptr);
  m_Endpoints.push_back(endpoint);
  EXPECT_TRUE(log.Contains(L"[Vornick] InterProcessVornick: Will be created.", kslogging::Verbose));
  const std::shared_ptr<ksinterprocessbase::SecureNetwork> instance =
      ksinterprocessbase::SecureNetwork::GetInstance().as_nullable();
  EXPECT_EQ(ksclientbase::GetSecureNetwork(), instance);
  ksclientbase::SetSecureNetworkProvider(nullptr);
}

// What the network side sends reaches the handlers of the command's class.
TEST_F(InterProcessVornickTest, NetworkSideCommandsReachTheDispatchers) {
  auto endpoint = Connected();
  const std::pair<uint8_t, uint8_t> commands[] = {{1, 200}, {4, 7}, {6, 3}, {12, 2}};
  std::vector<std::shared_ptr<RecordingHandler>> handlers;
  for (const auto& [commandClass, type] : commands) {
    handlers.push_back(Register(*endpoint, commandClass, type));
  }
  for (const auto& [commandClass, type] : commands) {
    ASSERT_TRUE(m_Service->SendToProcesses(BCommand(type, commandClass), kProcessTypeFramework));
  }
  for (std::size_t i = 0; i < handlers.size(); ++i) {
    const std::string expected = std::to_string(commands[i].first) + "/" + std::to_string(commands[i].second);
    EXPECT_TRUE(WaitUntil([&] { return handlers[i]->Seen() == std::vector<std::string>{expected}; })) << expected;
  }
}

TEST_F(InterProcessVornickTest, WhatNoHandlerTakesIsPassedOnOrLogged) {
  struct Case {
    const char* name;
    uint8_t commandClass;
    uint8_t type;
    bool registered;
    const wchar_t* line;  // null: none of this class's lines
    int level;
  };
  const Case cases[] = {
      {"control command handled", 1, 200, true, nullptr, 0},
      {"control command passed on", 1, 200, false, L"Send command 200 for class 1 to InterProcessShared!",
       kslogging::Verbose},
      {"KS command handled", 4, 8, true, nullptr, 0},
      {"KS command passed on", 4, 8, false, L"Send command 8 for class 4 to InterProcessShared!",
       kslogging::Verbose},
      {"meeting command handled", 6, 9, true, nullptr, 0},
      {"meeting command left", 6, 9, false, L"Command 9 for class 6 not handled !", kslogging::Error},
      {"class-12 command handled", 12, 9, true, nullptr, 0},
      {"class-12 command left", 12, 9, false, L"Command 9 for class 12 not handled !", kslogging::Error},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto endpoint = Make(nullptr);
    std::shared_ptr<RecordingHandler> handler;
    if (c.registered) {
      handler = Register(*endpoint, c.commandClass, c.type);
    }
    CapturingLog log;
    endpoint->ProcessCommand(Command(c.commandClass, c.type));
    if (handler) {
      EXPECT_EQ(handler->Seen().size(), 1u);
    }
    EXPECT_EQ(log.Contains(L"[Vornick]"), c.line != nullptr);
    if (c.line != nullptr) {
      EXPECT_TRUE(log.Contains(std::wstring(L"[Vornick] InterProcessVornick: ") + c.line, c.level));
    }
  }
}

TEST_F(InterProcessVornickTest, InitIpcGoesStraightToTheSharedEndpoint) {
  auto endpoint = Make(nullptr);
  auto handler = Register(*endpoint, 1, ksinterprocessbase::kControlInitIPC);
  std::vector<unsigned> announced;
  ksstd::SignalConnection connection =
      endpoint->InitRequested.Connect([&](unsigned type, unsigned) { announced.push_back(type); });
  BCommand init(ksinterprocessbase::kControlInitIPC, ksinterprocessbase::kControlCommandClass);
  init.SetParamUInt(2, 0x20);
  CapturingLog log;
  endpoint->ProcessCommand(std::make_shared<BCommand>(init));
  EXPECT_TRUE(handler->Seen().empty());
  EXPECT_EQ(announced, std::vector<unsigned>{0x20});
  EXPECT_FALSE(log.Contains(L"[Vornick]"));
}

TEST_F(InterProcessVornickTest, PerClassOperationsDropOtherClasses) {
  auto endpoint = Make(nullptr);
  auto meetingHandler = Register(*endpoint, 6, 3);
  auto ksHandler = Register(*endpoint, 4, 3);
  struct Case {
    const char* name;
    std::function<void(const BCommandPtr&)> operation;
    uint8_t commandClass;
    const wchar_t* line;
  };
  const Case cases[] = {
      {"class 5 at the KS operation", [&](const BCommandPtr& c) { endpoint->ProcessKsCommand(c); }, 5,
       L"This method only handles KS commands! Received command 3 for class 5!"},
      {"meeting command at the KS operation", [&](const BCommandPtr& c) { endpoint->ProcessKsCommand(c); }, 6,
       L"This method only handles KS commands! Received command 3 for class 6!"},
      {"KS command at the meeting operation", [&](const BCommandPtr& c) { endpoint->ProcessMeetingCommand(c); }, 4,
       L"This method only handles Meetings commands! Received command 3 for class 4!"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CapturingLog log;
    c.operation(Command(c.commandClass, 3));
    EXPECT_TRUE(log.Contains(std::wstring(L"[Vornick] InterProcessVornick: ") + c.line, kslogging::Error));
  }
  EXPECT_TRUE(meetingHandler->Seen().empty());
  EXPECT_TRUE(ksHandler->Seen().empty());
}

TEST_F(InterProcessVornickTest, SessionCommandsOtherThanTheUpdateGoToTheDispatcherThenTheSharedEndpoint) {
  auto endpoint = Make(nullptr);
  auto handler = Register(*endpoint, 2, 5);
  auto updateHandler = Register(*endpoint, 2, kSessionInformationUpdate);

  CapturingLog log;
  endpoint->ProcessSessionCommand(Command(2, 5));
  EXPECT_EQ(handler->Seen(), std::vector<std::string>{"2/5"});
  EXPECT_FALSE(log.Contains(L"[Vornick]"));

  // The shared endpoint closes the session's pseudo-socket.
  BCommandPtr closed = Command(2, ksshared::kPseudoSocketClosed);
  closed->SetParamUInt(252, 8);
  closed->SetParamBool(1, true);
  endpoint->ProcessSessionCommand(closed);
  EXPECT_TRUE(log.Contains(L"Send command 4 for class 2 to InterProcessShared!", kslogging::Verbose));
  EXPECT_EQ(m_Socket->reasons, std::vector<bool>{true});

  // Even a handler registered for it never sees the update.
  endpoint->ProcessSessionCommand(Command(2, kSessionInformationUpdate));
  EXPECT_TRUE(updateHandler->Seen().empty());
}

class SessionInformationTest : public InterProcessVornickTest {
 protected:
  void SetUp() override {
    InterProcessVornickTest::SetUp();
    SetSessionManager(m_Manager);
    m_Endpoint = Connected();
  }

  // As the network side sends it, for session 5.
  static BCommandPtr Update(uint32_t sender = kProcessTypeService) {
    auto command = Command(kSessionCommandClass, kSessionInformationUpdate);
    command->SetParamUInt(252, 5);
    command->SetParamInt(ksinterprocessbase::kParamSenderType, static_cast<int32_t>(sender));
    return command;
  }

  std::shared_ptr<testing::FakeSessionManager> m_Manager = std::make_shared<testing::FakeSessionManager>();
  std::shared_ptr<TestVornick> m_Endpoint;
};

TEST_F(SessionInformationTest, UpdateCompletesTheSessionRecord) {
  const unsigned char threeBytes[] = {1, 2, 3};
  struct Case {
    const char* name;
    std::function<void(BCommand&)> fill;
    std::vector<std::string> changes;
    bool ownIdMissing;
  };
  const Case cases[] = {
      {"every parameter",
       [](BCommand& c) {
         c.SetParamBool(6, true);
         c.SetParamUInt(14, 0x1234);
         c.SetParamUInt(7, 99);
         c.SetParamString(8, L"first");
         c.SetParamString(9, L"second");
       },
       {"derived=1", "identity=4660/7", "value=99", "text1=first", "text2=second"}, false},
      {"own ID of 8 bytes", [](BCommand& c) { c.SetParamInt64(14, 0x123456789); }, {"identity=4886718345/7"}, false},
      {"no own ID",
       [](BCommand& c) {
         c.SetParamBool(6, false);
         c.SetParamUInt(7, 99);
         c.SetParamString(8, L"first");
         c.SetParamString(9, L"second");
       },
       {"derived=0", "identity=0/7", "value=99", "text1=first", "text2=second"}, true},
      {"own ID 0", [](BCommand& c) { c.SetParamUInt(14, 0); }, {"identity=0/7"}, true},
      {"negative own ID", [](BCommand& c) { c.SetParamInt64(14, -5); }, {"identity=0/7"}, true},
      {"own ID of 3 bytes", [&](BCommand& c) { c.SetParam(14, threeBytes, sizeof threeBytes); }, {"identity=0/7"},
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto record = m_Manager->AddSession(5, 7);
    BCommandPtr update = Update();
    c.fill(*update);
    CapturingLog log;
    m_Endpoint->ProcessSessionCommand(update);
    EXPECT_EQ(record->Changes(), c.changes);
    EXPECT_EQ(log.Contains(L"[Vornick] InterProcessVornick: Own Kestrune Id not available", kslogging::Error),
              c.ownIdMissing);
  }
}

TEST_F(SessionInformationTest, UpdateIsDroppedWithoutRecordOrTrustedSource) {
  struct Case {
    const char* name;
    uint32_t sender;
    bool adminVerified;
    bool managerLeft;
    uint32_t session;
    bool applied;
  };
  const Case cases[] = {
      {"network side itself", kProcessTypeService, false, false, 5, true},
      {"another process through the network side", 0x20, false, false, 5, false},
      {"another process over a verified connection", 0x20, true, false, 5, true},
      {"session without record", kProcessTypeService, false, false, 6, false},
      {"session manager gone", kProcessTypeService, false, true, 5, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto manager = std::make_shared<testing::FakeSessionManager>();
    auto record = manager->AddSession(5, 7);
    SetSessionManager(manager);
    if (c.managerLeft) {
      manager.reset();
    }
    m_Endpoint->GetNetworkConnector()->SetAdminRights(c.adminVerified);
    BCommandPtr update = Update(c.sender);
    update->SetParamUInt(252, c.session);
    update->SetParamUInt(14, 0x1234);
    CapturingLog log;
    m_Endpoint->ProcessSessionCommand(update);
    EXPECT_EQ(record->Changes().empty(), !c.applied);
    EXPECT_EQ(log.Contains(L"dropped", kslogging::Warning), c.sender != kProcessTypeService && !c.adminVerified);
  }
}

}  // namespace
}  // namespace ksvornick
