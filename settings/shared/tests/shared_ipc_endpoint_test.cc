#include "base/testing/wait_until.h"
#include "settings/shared/shared_ipc_endpoint.h"

#include "base/strand.h"
#include "base/testing/capturing_log.h"
#include "base/testing/fake_timer_factory.h"
#include "ipc/control_center_ipc.h"
#include "ipc/ipc_secret.h"
#include "ipc/ipc_service_endpoint.h"
#include "ipc/testing/fake_inter_process_base.h"
#include "ipc/testing/test_ipc_endpoint.h"
#include "settings/clientbase/application_type.h"
#include "settings/core/settings_object.h"
#include "settings/shared/property_change_command.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

namespace ksshared {
namespace {

using ksbcommand::BCommand;
using ksinterprocessbase::IpcServiceEndpoint;
using kssettings::PropertyValue;
namespace flags = kssettings::flags;

using ksstd::testing::WaitUntil;

const wchar_t kSharedKey[] = L"Shared_Int";
const wchar_t kLocalKey[] = L"Local_Int";
const wchar_t kSecretKey[] = L"Secret_Text";

// A settings object that records what other processes push into it.
class RecordingSettings : public kssettings::Settings {
 public:
  RecordingSettings()
      : Settings(L"test", kssettings::kUserSettingsKind, {}, false, kssettings::SettingsEdition::Default, nullptr) {
    RegisterProperty(kSharedKey, int32_t{1}, flags::kUserSettings | flags::kKindInt);
    RegisterProperty(kLocalKey, int32_t{1}, flags::kUserSettings | flags::kKindInt | kPropertyNotOfferedToPeersA);
    RegisterProperty(kSecretKey, L"", flags::kUserSettings | flags::kKindString | flags::kEncryptedPadded);
    RegisterProperty(L"Log_Level", int32_t{200}, flags::kMachineSettings | flags::kKindInt);
  }

  struct Change {
    std::wstring key;
    PropertyValue previous;
    PropertyValue value;
  };
  void ApplyPropertyChange(const std::wstring& key, const PropertyValue& previous,
                           const PropertyValue& value) override {
    std::lock_guard lock(m_Mutex);
    m_Changes.push_back({key, previous, value});
  }
  void ConnectLoggingSettings() override { ++connectLoggingCalls; }

  std::vector<Change> Changes() {
    std::lock_guard lock(m_Mutex);
    return m_Changes;
  }
  void ClearChanges() {
    std::lock_guard lock(m_Mutex);
    m_Changes.clear();
  }

  std::atomic<int> connectLoggingCalls{0};

 private:
  std::mutex m_Mutex;
  std::vector<Change> m_Changes;
};

class RecordingSocket : public IPseudoSocket {
 public:
  void CloseWithReason(bool reason) override { reasons.push_back(reason); }
  std::vector<bool> reasons;
};

class TestEndpoint : public InterProcessShared {
 public:
  using InterProcessShared::InterProcessShared;
  using InterProcessShared::ProcessControlCommand;
  using InterProcessShared::ReceivedTerminateProcess;
  using InterProcessShared::SetWorkerThread;
  using InterProcessShared::HasWorkerThread;
  using InterProcessShared::StopCommunication;

  std::atomic<int> terminated{0};

 protected:
  void OnIpcTerminated() override {
    ++terminated;
    CancelConnectedWait();
  }
  void EventConnectFailed() override { CancelConnectedWait(); }
  void EventReadFailed() override {}
  int32_t GetEndpointCode() const override { return 67; }
};

BCommand PropertyChange(const std::wstring& key, const PropertyValue& value, const PropertyValue& previous) {
  BCommand command(kControlPropertyChanged, ksinterprocessbase::kControlCommandClass);
  command.SetParamString(kParamPropertyKey, key);
  ksbcommand::SetParamAny(command, kParamPropertyValue, value, kParamPropertyValueKind);
  ksbcommand::SetParamAny(command, kParamPropertyPrevious, previous, kParamPropertyPreviousKind);
  return command;
}

std::shared_ptr<BCommand> FromSender(BCommand command, uint32_t senderType) {
  command.SetParamInt(ksinterprocessbase::kParamSenderType, static_cast<int32_t>(senderType));
  return std::make_shared<BCommand>(std::move(command));
}

class SharedEndpointTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ksinterprocessbase::detail::ResetFinalShutdownForTesting();
    m_Service = IpcServiceEndpoint::Create(m_Secret, m_Version);
  }

  void TearDown() override {
    for (auto& endpoint : m_Endpoints) {
      endpoint->ShutDown(ksinterprocessbase::kReasonUserEnd, false);
    }
    m_Service->Stop();
    for (auto& endpoint : m_Endpoints) {
      ksinterprocessbase::testing::DrainStrand(*endpoint);
    }
  }

  std::shared_ptr<TestEndpoint> MakeEndpoint() {
    ksinterprocessbase::InterProcessDependencies dependencies;
    dependencies.timerFactory = std::make_unique<ksstd::testing::FakeSteadyTimerFactory>(m_Timers);
    SharedEndpointDependencies shared;
    shared.settings = [settings = m_Settings] { return settings; };
    shared.applyLoggingSettings = [this](kssettings::ISettings& settings) {
      EXPECT_EQ(&settings, m_Settings.get());
      ++m_LoggingApplied;
    };
    shared.findPseudoSocket = [this](uint32_t session) -> std::shared_ptr<IPseudoSocket> {
      m_SocketLookups.push_back(session);
      return session == 8 ? m_Socket : nullptr;
    };
    auto endpoint = std::make_shared<TestEndpoint>(ksinterprocessbase::kProcessTypeFramework, m_Version,
                                                   ksinterprocessbase::InterProcessConfiguration{},
                                                   std::move(dependencies), std::move(shared));
    m_Endpoints.push_back(endpoint);
    return endpoint;
  }

  std::shared_ptr<TestEndpoint> IntraConnected() {
    auto endpoint = MakeEndpoint();
    endpoint->StartIntraProcessConnection(*m_Service, ksinterprocessbase::ToCustomIpcSecret(m_Secret));
    EXPECT_TRUE(WaitUntil([&] { return endpoint->GetState() == 3; }));
    return endpoint;
  }

  std::shared_ptr<ksstd::testing::FakeTimerQueue> m_Timers = std::make_shared<ksstd::testing::FakeTimerQueue>();
  ksinterprocessbase::IpcSecret m_Secret = ksinterprocessbase::GenerateIpcSecret();
  ksversion::BuildVersion m_Version{15, 4, 321, L"15.4.321", "15.4.321", L""};
  std::shared_ptr<IpcServiceEndpoint> m_Service;
  std::shared_ptr<RecordingSettings> m_Settings = std::make_shared<RecordingSettings>();
  std::atomic<int> m_LoggingApplied{0};
  std::shared_ptr<RecordingSocket> m_Socket = std::make_shared<RecordingSocket>();
  std::vector<uint32_t> m_SocketLookups;
  std::vector<std::shared_ptr<TestEndpoint>> m_Endpoints;
};

TEST_F(SharedEndpointTest, InProcessConnectionStartsAndLeavesTheLoggingSettingsAlone) {
  ksstd::testing::CapturingLog log;
  auto endpoint = IntraConnected();
  EXPECT_TRUE(log.Contains(L"Starting intra process connection", kslogging::Info));
  EXPECT_EQ(m_LoggingApplied.load(), 0);
}

TEST_F(SharedEndpointTest, SettingsChangeFromTheNetworkSideTravelsEndToEnd) {
  auto endpoint = IntraConnected();
  m_Service->SendToProcesses(PropertyChange(kSharedKey, int32_t{5}, int32_t{1}),
                             ksinterprocessbase::kProcessTypeFramework);
  ASSERT_TRUE(WaitUntil([&] { return !m_Settings->Changes().empty(); }));
  const auto change = m_Settings->Changes().front();
  EXPECT_EQ(change.key, kSharedKey);
  EXPECT_EQ(change.value, PropertyValue(int32_t{5}));
  EXPECT_EQ(change.previous, PropertyValue(int32_t{1}));
}

TEST_F(SharedEndpointTest, SettingsChangeIsTakenOnlyFromTrustedSourcesForSharedKeys) {
  auto endpoint = IntraConnected();
  const uint32_t service = ksinterprocessbase::kProcessTypeService;
  const uint32_t other = 0x20;
  BCommand malformed = PropertyChange(kSharedKey, int32_t{5}, PropertyValue());
  malformed.SetParamUInt16(kParamPropertyValue, 5);  // an int claimed, two bytes given
  BCommand withoutValue(kControlPropertyChanged, ksinterprocessbase::kControlCommandClass);
  withoutValue.SetParamString(kParamPropertyKey, kSharedKey);

  struct Case {
    const char* name;
    BCommand command;
    uint32_t sender;
    bool adminVerified;
    bool applied;
  };
  const Case cases[] = {
      {"network side itself", PropertyChange(kSharedKey, int32_t{5}, PropertyValue()), service, false, true},
      {"another process through the network side", PropertyChange(kSharedKey, int32_t{5}, int32_t{1}), other,
       false, false},
      {"administrator-verified connection", PropertyChange(kSharedKey, int32_t{5}, int32_t{1}), other, true, true},
      {"key kept local", PropertyChange(kLocalKey, int32_t{5}, int32_t{1}), service, false, false},
      {"secret key", PropertyChange(kSecretKey, L"pw", L""), service, false, false},
      {"unregistered key", PropertyChange(L"Nobody_Registered", int32_t{5}, int32_t{1}), service, false, false},
      {"malformed value", malformed, service, false, false},
      {"no value", withoutValue, service, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ksstd::testing::CapturingLog log;
    m_Settings->ClearChanges();
    endpoint->GetNetworkConnector()->SetAdminRights(c.adminVerified);
    endpoint->ProcessControlCommand(FromSender(c.command, c.sender));
    EXPECT_EQ(m_Settings->Changes().size(), c.applied ? 1u : 0u);
    EXPECT_EQ(log.Contains(L"dropped", kslogging::Warning), !c.applied);
    EXPECT_FALSE(log.Contains(L"pw"));
  }
  // An absent previous value reaches the settings as undefined.
  m_Settings->ClearChanges();
  endpoint->ProcessControlCommand(FromSender(PropertyChange(kSharedKey, int32_t{5}, PropertyValue()), service));
  ASSERT_EQ(m_Settings->Changes().size(), 1u);
  EXPECT_FALSE(m_Settings->Changes()[0].previous.IsDefined());
}

TEST(PropertyValueParamTest, EveryKindRoundTrips) {
  const unsigned char bytes[] = {0, 1, 2, 0xff};
  const ksstd::ByteArrayTuple array = ksstd::ByteArrayTupleFromBuffer(bytes, sizeof bytes);
  const PropertyValue values[] = {
      int32_t{-7},
      std::wstring(L"text"),
      std::wstring(),
      true,
      array,
      TIntVector{1, -2},
      TIntVector{},
      kssettings::TStringVector{L"a", L""},
      kssettings::TBoolVector{true, false, true},
      int64_t{-0x123456789},
      kssettings::TByteArrayVector{array, ksstd::ByteArrayTuple(0, nullptr)},
      TInt64Vector{0x100000000},
      2.5,
  };
  for (const PropertyValue& value : values) {
    SCOPED_TRACE(kssettings::PropertyValueKindName(value.Index()));
    BCommand command(3, 1);
    ksbcommand::SetParamAny(command, 2, value, 5);
    // Through the wire form, as between processes.
    BCommand received(command.Serialize());
    EXPECT_EQ(ksbcommand::GetParamAny(received, 2, 5), std::optional<PropertyValue>(value));
  }
}

TEST(PropertyValueParamTest, RefusesWhatIsNotTheClaimedKind) {
  struct Case {
    const char* name;
    std::optional<uint64_t> kind;
    std::vector<uint8_t> value;
  };
  const Case cases[] = {
      {"int of three bytes", flags::kKindInt, {1, 2, 3}},
      {"two kinds at once", flags::kKindInt | flags::kKindBool, {1, 0, 0, 0}},
      {"bits outside the kind", flags::kKindInt | flags::kMachineSettings, {1, 0, 0, 0}},
      {"vector of doubles", flags::kKindDouble | flags::kVector, {1, 0, 0, 0}},
      {"element longer than the rest", flags::kKindInt | flags::kVector, {4, 0, 0, 0, 1, 0}},
      {"bool vector with a 2", flags::kKindBool | flags::kVector, {1, 2}},
      {"value without kind", std::nullopt, {1, 0, 0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BCommand command(3, 1);
    if (c.kind) {
      command.SetParamUInt64(5, *c.kind);
    }
    command.SetParam(2, c.value.data(), c.value.size());
    EXPECT_EQ(ksbcommand::GetParamAny(command, 2, 5), std::nullopt);
  }
  EXPECT_EQ(ksbcommand::GetParamAny(BCommand(3, 1), 2, 5), std::optional<PropertyValue>(PropertyValue()));
}

TEST_F(SharedEndpointTest, InitAndTerminateRequestsFireTheirSignals) {
  auto endpoint = IntraConnected();
  std::vector<std::pair<unsigned, unsigned>> inits;
  std::vector<std::pair<TerminateReason, bool>> terminates;
  ksstd::SignalConnection initConnection =
      endpoint->InitRequested.Connect([&](unsigned type, unsigned value) { inits.emplace_back(type, value); });
  ksstd::SignalConnection terminateConnection = endpoint->TerminateRequested.Connect(
      [&](TerminateReason reason, bool flag) { terminates.emplace_back(reason, flag); });

  BCommand init(ksinterprocessbase::kControlInitIPC, ksinterprocessbase::kControlCommandClass);
  init.SetParamUInt(2, 0x20);
  init.SetParamInt(17, 3);
  endpoint->ProcessControlCommand(std::make_shared<BCommand>(init));
  EXPECT_EQ(inits, (std::vector<std::pair<unsigned, unsigned>>{{0x20, 3}}));

  BCommand terminate(ksinterprocessbase::kControlTerminateProcess, ksinterprocessbase::kControlCommandClass);
  endpoint->ReceivedTerminateProcess(std::make_shared<BCommand>(terminate));
  terminate.SetParamUInt(1, 4);
  terminate.SetParamBool(2, true);
  endpoint->ReceivedTerminateProcess(std::make_shared<BCommand>(terminate));
  EXPECT_EQ(terminates, (std::vector<std::pair<TerminateReason, bool>>{{0, false}, {4, true}}));
  // The base's handling follows each time.
  EXPECT_EQ(endpoint->terminated.load(), 2);
  EXPECT_TRUE(endpoint->IsTerminateRequested());
}

class WakeupTest : public SharedEndpointTest {
 protected:
  void SetUp() override {
    SharedEndpointTest::SetUp();
    ksclientbase::ResetApplicationTypeForTesting();
    ksinterprocessbase::SetCurrentIpc(m_Fake);
  }
  void TearDown() override {
    ksinterprocessbase::SetCurrentIpc(nullptr);
    ksclientbase::ResetApplicationTypeForTesting();
    SharedEndpointTest::TearDown();
  }
  std::shared_ptr<ksinterprocessbase::testing::FakeInterProcessBase> m_Fake =
      std::make_shared<ksinterprocessbase::testing::FakeInterProcessBase>();
};

// The endpoint sets up the process's control center on itself: the
// daemon's type-71 answers reach it, and the endpoint's shut-down fails what
// still waits in it.
TEST_F(WakeupTest, EndpointServesTheControlCenterAndResetsItAtShutDown) {
  auto endpoint = MakeEndpoint();
  auto center = ksinterprocessbase::DeviceManagement::ControlCenterIPCImplementation::GetInstance();
  std::vector<std::string> calls;
  auto record = [&](bool flag) { calls.push_back(flag ? "true" : "false"); };
  center->QueryFlag(record);
  const BCommand request = m_Fake->SentCommands().back().command;
  BCommand answer(ksinterprocessbase::DeviceManagement::kControlCenterCommandType,
                  ksinterprocessbase::kControlCommandClass);
  answer.SetParamUInt(1, 16);
  answer.SetParamUUID(2, std::get<1>(request.GetParamUUID(2)));
  answer.SetParamBool(3, true);
  endpoint->ProcessCommand(std::make_shared<BCommand>(answer));

  center->QueryFlag(record);
  endpoint->ShutDown(ksinterprocessbase::kReasonUserEnd, false);
  EXPECT_EQ(calls, (std::vector<std::string>{"true", "false"}));
}

TEST_F(WakeupTest, TypeFiveIsForwardedToTheNetworkSideWithItsRawParameters) {
  auto endpoint = MakeEndpoint();
  const unsigned char raw[] = {9, 8, 7};
  BCommand full(kWakeupForward, kWakeupCommandClass);
  full.SetParam(2, raw, sizeof raw);
  const BCommand bare(kWakeupForward, kWakeupCommandClass);

  for (const BCommand* wakeup : std::vector<const BCommand*>{&bare, &full}) {
    m_Fake->ClearSent();
    endpoint->ProcessCommand(std::make_shared<BCommand>(*wakeup));
    const auto sent = m_Fake->SentCommands();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].destination, ksinterprocessbase::kProcessTypeService);
    EXPECT_FALSE(sent[0].callback);
    EXPECT_EQ(sent[0].command.GetCommandClass(), ksinterprocessbase::kControlCommandClass);
    EXPECT_EQ(sent[0].command.GetCommandType(), kControlWakeupForward);
    for (uint8_t id : {1, 2, 3}) {
      ASSERT_TRUE(sent[0].command.HasParam(id));
      EXPECT_EQ(ksstd::ByteArrayTupleToVector(sent[0].command.GetParam(id)),
                ksstd::ByteArrayTupleToVector(wakeup->GetParam(id)));
    }
  }
}

TEST_F(WakeupTest, OtherTypesAreLoggedAndSomeApplicationsIgnoreAll) {
  auto endpoint = MakeEndpoint();
  {
    ksstd::testing::CapturingLog log;
    endpoint->ProcessCommand(std::make_shared<BCommand>(7, kWakeupCommandClass));
    EXPECT_TRUE(log.Contains(L"Unknown WakeupCommand received: 7", kslogging::Info));
    EXPECT_EQ(m_Fake->SentCount(), 0u);
  }
  for (int32_t type : {2, 3}) {
    ksclientbase::ResetApplicationTypeForTesting();
    ksclientbase::SetApplicationType(type);
    ksstd::testing::CapturingLog log;
    endpoint->ProcessCommand(std::make_shared<BCommand>(kWakeupForward, kWakeupCommandClass));
    endpoint->ProcessCommand(std::make_shared<BCommand>(7, kWakeupCommandClass));
    EXPECT_EQ(m_Fake->SentCount(), 0u);
    EXPECT_FALSE(log.Contains(L"WakeupCommand"));
  }
}

TEST_F(SharedEndpointTest, PseudoSocketOfTheSessionIsClosedWithTheGivenReason) {
  auto endpoint = MakeEndpoint();
  struct Case {
    uint8_t type;
    std::optional<uint32_t> session;
    std::optional<bool> reason;
  };
  const Case cases[] = {
      {kPseudoSocketClosed, 8, true},
      {kPseudoSocketClosed, 8, std::nullopt},  // absent reason reads as false
      {kPseudoSocketClosed, 9, true},          // no socket for that session
      {kPseudoSocketClosed, std::nullopt, true},
      {5, 8, true},  // other class-2 types are not looked at
  };
  for (const Case& c : cases) {
    BCommand command(c.type, 2);
    if (c.session) command.SetParamUInt(252, *c.session);
    if (c.reason) command.SetParamBool(1, *c.reason);
    endpoint->ProcessCommand(std::make_shared<BCommand>(command));
  }
  EXPECT_EQ(m_SocketLookups, (std::vector<uint32_t>{8, 8, 9, 0}));
  EXPECT_EQ(m_Socket->reasons, (std::vector<bool>{true, false}));
}

TEST_F(SharedEndpointTest, EveryTcpConnectionAppliesTheLoggingSettingsOnce) {
  const uint16_t port = m_Service->ListenTcp(0);
  auto endpoint = MakeEndpoint();
  for (int connection = 1; connection <= 2; ++connection) {
    SCOPED_TRACE(connection);
    ASSERT_EQ(endpoint->ConnectToOtherProcess(port, 1, false, ksinterprocessbase::ToCustomIpcSecret(m_Secret)),
              ksinterprocessbase::kConnectResultConnected);
    // Already applied: the connect returns only after the finalisation
    // hooks have run.
    EXPECT_EQ(m_LoggingApplied.load(), connection);
    endpoint->StopCommunication(ksinterprocessbase::kReasonUserEnd);
    // The next connection starts once the service has closed this one, not
    // whenever the stop's bounded wait for that happens to end.
    ASSERT_TRUE(WaitUntil([&] { return endpoint->GetState() == 0; }));
  }
}

TEST(ApplyLoggingSettingsTest, CopiesTheLevelAndConnectsTheSettingsObject) {
  ksstd::testing::CapturingLog log;
  RecordingSettings settings;
  ApplyLoggingSettingsFrom(settings);
  EXPECT_EQ(kslogging::GetLogLevel(), 200);
  EXPECT_EQ(settings.connectLoggingCalls.load(), 1);
}

TEST_F(SharedEndpointTest, StoppingJoinsTheWorkerThreadButNotFromItself) {
  auto endpoint = MakeEndpoint();
  std::promise<std::string> refusal;
  std::promise<void> go;
  std::shared_future<void> started = go.get_future().share();
  endpoint->SetWorkerThread(std::thread([&, started] {
    started.wait();
    try {
      endpoint->StopCommunication(ksinterprocessbase::kReasonUserEnd);
      refusal.set_value("");
    } catch (const std::system_error& error) {
      refusal.set_value(error.what());
    }
  }));
  go.set_value();
  EXPECT_EQ(refusal.get_future().get(), "boost thread: trying joining itself: Resource deadlock avoided");
  EXPECT_TRUE(endpoint->HasWorkerThread());
  endpoint->StopCommunication(ksinterprocessbase::kReasonUserEnd);
  EXPECT_FALSE(endpoint->HasWorkerThread());
}

}  // namespace
}  // namespace ksshared
