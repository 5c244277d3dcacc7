#include "agent/framework/ipc_command_handlers.h"

#include "agent/framework/session_manager_vornick.h"
#include "agent/framework/sessions/current_device.h"
#include "agent/framework/sessions/daemon_sessions.h"
#include "agent/framework/sessions/testing/fake_sessions.h"
#include "base/logging.h"
#include "base/testing/capturing_log.h"
#include "ipc/inter_process_base.h"
#include "ipc/testing/fake_inter_process_base.h"
#include "session/authentication/testing/fake_login_services.h"
#include "session/components/session_statistics_sender.h"
#include "session/components/testing/fake_session_components.h"
#include "settings/agent/user_settings_accessors.h"
#include "settings/core/settings_object.h"
#include "settings/shared/event_hub.h"
#include "settings/shared/property_change_command.h"
#include "settings/shared/shared_ipc_endpoint.h"
#include "support/remotesupport/testing/fake_remote_support.h"
#include "transfer/classicalfiletransfer/testing/fake_session_file_transfer.h"
#include "wire/bcommand.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace ksvornick {
namespace {

namespace flags = kssettings::flags;
using ksbcommand::BCommand;
using ksbasesessioncomponents::testing::FakeParticipantManager;

std::shared_ptr<BCommand> Command(std::uint8_t commandClass, std::uint8_t type) {
  return std::make_shared<BCommand>(type, commandClass);
}

std::shared_ptr<BCommand> SessionCommand(std::uint8_t commandClass, std::uint8_t type, std::uint32_t sessionId) {
  auto command = Command(commandClass, type);
  command->SetParamUInt(252, sessionId);
  return command;
}

// What the handlers registered: class -> priority -> types.
class RecordingRegistrar final : public ksinterprocessbase::IIpcHandlerRegistrar {
 public:
  void RegisterHandler(std::uint8_t commandClass, const std::set<std::uint8_t>& types,
                       const ksinterprocessbase::PrioritizedHandler<ksinterprocessbase::IIpcCommandHandler>& handler)
      override {
    registered[commandClass][handler.priority].insert(types.begin(), types.end());
  }
  void SetDefaultHandler(std::uint8_t,
                         const ksinterprocessbase::PrioritizedHandler<ksinterprocessbase::IIpcCommandHandler>&) override {}
  std::map<std::uint8_t, std::map<std::int32_t, std::set<std::uint8_t>>> registered;
};

class FakePseudoSocket final : public ksshared::IPseudoSocket {
 public:
  void CloseWithReason(bool reason) override { closes.push_back(reason); }
  std::vector<bool> closes;
};

class TestSettings final : public kssettings::Settings {
 public:
  explicit TestSettings(kssettings::PropertyFlags kind)
      : Settings(L"test", kind, {}, false, kssettings::SettingsEdition::Default, nullptr) {}
  std::int64_t GetClientId() override { return 500; }
};

class HandlerTestStatisticsSender final : public ksclientstatistics::ISessionStatisticsSender {};

class IpcCommandHandlersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SetCurrentDevice(device);
    userSettings->RegisterProperty(L"SharedKey", false, flags::kUserSettings | flags::kKindBool | 0x8);
    userSettings->RegisterProperty(L"LocalKey", false, flags::kUserSettings | flags::kKindBool | 0x4);
    userSettings->RegisterProperty(L"IoTMonitorEnabled", false, flags::kUserSettings | flags::kKindBool | 0x8);
    machineSettings->RegisterProperty(L"IoTMonitorEnabled", false, flags::kMachineSettings | flags::kKindBool | 0x8);
    machineSettings->RegisterProperty(L"NetworkAvail", false, flags::kMachineSettings | flags::kKindBool | 0x4);
    ksshared::SetProcessUserSettings(userSettings);

    SessionManagerDependencies dependencies;
    dependencies.settings = machineSettings;
    dependencies.ipc = ipc;
    dependencies.services.login = login;
    dependencies.services.components = std::make_shared<ksbasesessioncomponents::testing::FakeSessionComponentsFactory>();
    dependencies.services.remoteSupport = remoteSupport;
    dependencies.services.fileTransfer = std::make_shared<ksclassicalfiletransfer::testing::FakeSessionFileTransferFactory>();
    dependencies.services.deviceFileTransfer = std::make_shared<testing::FakeDeviceFileTransfer>();
    manager = SessionManagerVornick::Create(std::move(dependencies));

    const CommandSourceCheck check = [this](const BCommand&) { return trusted; };
    control = ControlCommandHandler::Create(machineSettings, check, registrar);
    meeting = MeetingCommandHandler::Create(registrar);
    session = SessionCommandHandler::Create(
        check, [this](std::uint32_t id) { return id == 70 ? pseudoSocket : nullptr; }, registrar);
    ks = KSCommandHandler::Create(registrar);
  }
  void TearDown() override { ksshared::SetProcessUserSettings(nullptr); }

  // A session in server mode, with its record.
  std::shared_ptr<ksbasesessioncomponents::ConnectParam> StartSession(std::int32_t sessionId) {
    auto record = std::make_shared<ksbasesessioncomponents::ConnectParam>();
    record->SetSessionId(sessionId);
    record->SetConnectionType(10);
    record->SetParticipantManager(std::make_shared<FakeParticipantManager>());
    manager->AddConnectParam(record);
    EXPECT_TRUE(manager->ChangeToServermode(std::make_shared<ksbasesessioncomponents::testing::FakeSocket>(),
                                            std::make_shared<HandlerTestStatisticsSender>(), record, true));
    records.push_back(record);
    return record;
  }


 public:
  static std::shared_ptr<BCommand> PropertyChange(const std::wstring& key, bool value) {
    auto command = Command(1, 3);
    command->SetParamString(1, key);
    ksbcommand::SetParamAny(*command, 2, kssettings::PropertyValue(value), 5);
    return command;
  }

 protected:
  bool trusted = true;
  std::shared_ptr<testing::FakeSessionDevice> device = std::make_shared<testing::FakeSessionDevice>(std::set<int>{5});
  std::shared_ptr<TestSettings> userSettings = std::make_shared<TestSettings>(kssettings::kUserSettingsKind);
  std::shared_ptr<TestSettings> machineSettings = std::make_shared<TestSettings>(kssettings::kMachineSettingsKind);
  std::shared_ptr<ksinterprocessbase::testing::FakeInterProcessBase> ipc =
      std::make_shared<ksinterprocessbase::testing::FakeInterProcessBase>();
  std::shared_ptr<ksclientauthentication::testing::FakeLoginServices> login =
      std::make_shared<ksclientauthentication::testing::FakeLoginServices>();
  std::shared_ptr<ksremotesupport::testing::FakeRemoteSupportFactory> remoteSupport =
      std::make_shared<ksremotesupport::testing::FakeRemoteSupportFactory>();
  std::shared_ptr<FakePseudoSocket> pseudoSocket = std::make_shared<FakePseudoSocket>();
  std::shared_ptr<RecordingRegistrar> registrar = std::make_shared<RecordingRegistrar>();
  std::shared_ptr<SessionManagerVornick> manager;
  std::vector<std::shared_ptr<ksbasesessioncomponents::ConnectParam>> records;
  std::shared_ptr<ControlCommandHandler> control;
  std::shared_ptr<MeetingCommandHandler> meeting;
  std::shared_ptr<SessionCommandHandler> session;
  std::shared_ptr<KSCommandHandler> ks;
};

TEST_F(IpcCommandHandlersTest, EachHandlerRegistersItsOwnClassAtPriorityFour) {
  for (std::uint8_t commandClass : {1, 2, 4, 6}) {
    SCOPED_TRACE(static_cast<int>(commandClass));
    ASSERT_EQ(registrar->registered.count(commandClass), 1u);
    EXPECT_EQ(registrar->registered[commandClass].size(), 1u);
    EXPECT_EQ(registrar->registered[commandClass].count(4), 1u);
  }
  EXPECT_EQ(registrar->registered.size(), 4u);
}

TEST_F(IpcCommandHandlersTest, ForeignClassesAreRefused) {
  ksstd::testing::CapturingLog log;
  EXPECT_FALSE(control->HandleIpcCommand(Command(2, 3)));
  EXPECT_FALSE(meeting->HandleIpcCommand(Command(1, 3)));
  EXPECT_FALSE(session->HandleIpcCommand(Command(6, 1)));
  EXPECT_FALSE(ks->HandleIpcCommand(Command(12, 65)));
  EXPECT_TRUE(log.Contains(L"[Vornick] ControlCommandHandler: Could not handle this command class 2 [Type 3]!",
                           kslogging::Warning));
  EXPECT_TRUE(log.Contains(L"[Vornick] KSCommandHandler: Could not handle this command class 12 [Type 65]!",
                           kslogging::Warning));
}

TEST_F(IpcCommandHandlersTest, TextMessageNeedsItsText) {
  ksstd::testing::CapturingLog log;
  EXPECT_FALSE(control->HandleIpcCommand(Command(1, 4)));
  EXPECT_TRUE(log.Lines().empty());
  auto message = Command(1, 4);
  message->SetParamString(3, L"hello");
  EXPECT_TRUE(control->HandleIpcCommand(message));
  EXPECT_TRUE(log.Contains(L"[Vornick] ControlCommandHandler: Received message => hello", kslogging::Info));
}

TEST_F(IpcCommandHandlersTest, SharedPropertyFromTheNetworkSideReachesUserAndMirroredMachineSettings) {
  EXPECT_TRUE(control->HandleIpcCommand(PropertyChange(L"IoTMonitorEnabled", true)));
  EXPECT_TRUE(userSettings->GetBool(L"IoTMonitorEnabled"));
  EXPECT_TRUE(machineSettings->GetBool(L"IoTMonitorEnabled"));

  // A key outside the mirrored list stays in the user settings.
  machineSettings->RegisterProperty(L"SharedKey", false, flags::kMachineSettings | flags::kKindBool | 0x8);
  EXPECT_TRUE(control->HandleIpcCommand(PropertyChange(L"SharedKey", true)));
  EXPECT_TRUE(userSettings->GetBool(L"SharedKey"));
  EXPECT_FALSE(machineSettings->GetBool(L"SharedKey"));
}

TEST_F(IpcCommandHandlersTest, PropertyFromAnUnverifiedConnectionIsDropped) {
  trusted = false;
  ksstd::testing::CapturingLog log;
  EXPECT_TRUE(control->HandleIpcCommand(PropertyChange(L"IoTMonitorEnabled", true)));
  EXPECT_FALSE(userSettings->GetBool(L"IoTMonitorEnabled"));
  EXPECT_FALSE(machineSettings->GetBool(L"IoTMonitorEnabled"));
  EXPECT_TRUE(log.Contains(L"connection not verified", kslogging::Warning));
}

TEST_F(IpcCommandHandlersTest, PropertyOfAKeyThatIsNotSharedIsDropped) {
  ksstd::testing::CapturingLog log;
  EXPECT_TRUE(control->HandleIpcCommand(PropertyChange(L"LocalKey", true)));
  EXPECT_FALSE(userSettings->GetBool(L"LocalKey"));
  // A mirrored key the machine settings keep to this process.
  EXPECT_TRUE(control->HandleIpcCommand(PropertyChange(L"NetworkAvail", true)));
  EXPECT_FALSE(machineSettings->GetBool(L"NetworkAvail"));
  EXPECT_EQ(log.Count(L"key not shared"), 2u);
}

TEST_F(IpcCommandHandlersTest, MeetingCommandsReachTheSessionsParticipants) {
  ksstd::testing::CapturingLog log;
  EXPECT_TRUE(meeting->HandleIpcCommand(Command(6, 3)));
  EXPECT_TRUE(meeting->HandleIpcCommand(SessionCommand(6, 3, 404)));
  EXPECT_TRUE(log.Contains(L"[Vornick] MeetingCommandHandler: Received a Meeting Command with the wrong session id 404",
                           kslogging::Warning));

  const auto record = StartSession(60);
  EXPECT_TRUE(meeting->HandleIpcCommand(SessionCommand(6, 21, 60)));
  const auto participants = std::dynamic_pointer_cast<FakeParticipantManager>(record->GetParticipantManager());
  EXPECT_EQ(participants->Calls().back(), "meeting 21");

  manager.reset();
  EXPECT_TRUE(meeting->HandleIpcCommand(SessionCommand(6, 21, 60)));
  EXPECT_TRUE(log.Contains(L"[Vornick] MeetingCommandHandler: Session Manager not  available", kslogging::Error));
}

TEST_F(IpcCommandHandlersTest, IncomingConnectionOnlyFromTheNetworkSide) {
  EXPECT_TRUE(session->HandleIpcCommand(SessionCommand(2, 1, 61)));
  ASSERT_EQ(login->created.size(), 1u);
  EXPECT_EQ(login->created[0]->sessionId, 61);

  trusted = false;
  EXPECT_TRUE(session->HandleIpcCommand(SessionCommand(2, 1, 62)));
  EXPECT_EQ(login->created.size(), 1u);
}

TEST_F(IpcCommandHandlersTest, CloseWithReasonClosesTheSocketButKeepsTheSession) {
  StartSession(70);
  EXPECT_FALSE(session->HandleIpcCommand(Command(2, 4)));

  auto withReason = SessionCommand(2, 4, 70);
  withReason->SetParamBool(1, true);
  EXPECT_TRUE(session->HandleIpcCommand(withReason));
  EXPECT_EQ(pseudoSocket->closes, std::vector<bool>{true});
  EXPECT_EQ(manager->GetSessionIds(), std::vector<std::int32_t>{70});

  trusted = false;
  EXPECT_TRUE(session->HandleIpcCommand(SessionCommand(2, 4, 70)));
  EXPECT_EQ(manager->GetSessionIds(), std::vector<std::int32_t>{70});

  trusted = true;
  EXPECT_TRUE(session->HandleIpcCommand(SessionCommand(2, 4, 70)));
  EXPECT_EQ(pseudoSocket->closes, (std::vector<bool>{true, false}));
  EXPECT_TRUE(manager->GetSessionIds().empty());
}

TEST_F(IpcCommandHandlersTest, ParticipantCommandsNeedTheSessionRecord) {
  const auto record = StartSession(71);
  EXPECT_TRUE(session->HandleIpcCommand(SessionCommand(2, 28, 71)));
  EXPECT_EQ(std::dynamic_pointer_cast<FakeParticipantManager>(record->GetParticipantManager())->Calls().back(),
            "participant 28");
  EXPECT_FALSE(session->HandleIpcCommand(SessionCommand(2, 17, 72)));
  EXPECT_FALSE(session->HandleIpcCommand(Command(2, 17)));
}

TEST_F(IpcCommandHandlersTest, RegisteredSessionInformationTypeIsNotTakenHere) {
  ksstd::testing::CapturingLog log;
  EXPECT_FALSE(session->HandleIpcCommand(SessionCommand(2, 12, 1)));
  EXPECT_TRUE(log.Contains(L"[Vornick] SessionCommandHandler: Unknown Command 12", kslogging::Warning));
  EXPECT_TRUE(session->HandleIpcCommand(Command(2, 16)));
}

TEST_F(IpcCommandHandlersTest, SessionEventIsRaisedAndLeftForOthers) {
  std::vector<std::pair<std::int32_t, std::int64_t>> events;
  ksstd::SignalConnection subscription = ksshared::CEventHub::GetInstance()->Subscribe(
      1020, [&](ksshared::eEventType, std::shared_ptr<ksshared::CEventProperties> properties) {
        const auto value = std::dynamic_pointer_cast<ksshared::CEventValueInt64>(properties->Get(1001));
        events.emplace_back(properties->GetInt(1000), value ? value->GetValue() : -1);
      });
  ksstd::testing::CapturingLog log;
  EXPECT_FALSE(ks->HandleIpcCommand(Command(4, 65)));
  EXPECT_TRUE(log.Contains(L"[Vornick] KSCommandHandler: SessionId wasn't set in this command", kslogging::Error));

  auto event = SessionCommand(4, 65, 80);
  event->SetParamUInt64(248, 123456789012ull);
  EXPECT_FALSE(ks->HandleIpcCommand(event));
  EXPECT_FALSE(ks->HandleIpcCommand(SessionCommand(4, 65, 81)));
  EXPECT_EQ(events, (std::vector<std::pair<std::int32_t, std::int64_t>>{{80, 123456789012}, {81, 0}}));
  EXPECT_TRUE(ks->HandleIpcCommand(Command(4, 9)));
}

}  // namespace
}  // namespace ksvornick

namespace ksvornick {
namespace {

// The daemon's handlers trust only what the IPC object's connection to the
// network side proves; an IPC object without one proves nothing.
TEST(DaemonCommandHandlersTest, PropertiesAreRefusedWithoutAProvenSource) {
  auto userSettings = std::make_shared<TestSettings>(kssettings::kUserSettingsKind);
  userSettings->RegisterProperty(L"SharedKey", false, flags::kUserSettings | flags::kKindBool | 0x8);
  ksshared::SetProcessUserSettings(userSettings);
  auto ipc = std::make_shared<ksinterprocessbase::testing::FakeInterProcessBase>();
  ksinterprocessbase::SetCurrentIpc(ipc);

  const IpcCommandHandlers handlers = CreateDaemonCommandHandlers(nullptr);
  ASSERT_TRUE(handlers.control && handlers.meeting && handlers.session && handlers.ks);
  EXPECT_TRUE(handlers.control->HandleIpcCommand(IpcCommandHandlersTest::PropertyChange(L"SharedKey", true)));
  EXPECT_FALSE(userSettings->GetBool(L"SharedKey"));

  ksinterprocessbase::SetCurrentIpc(nullptr);
  ksshared::SetProcessUserSettings(nullptr);
}

}  // namespace
}  // namespace ksvornick
