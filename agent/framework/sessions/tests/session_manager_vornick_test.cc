#include "agent/framework/session_manager_vornick.h"

#include "agent/framework/audit_log_controller.h"
#include "agent/framework/sessions/current_device.h"
#include "agent/framework/sessions/testing/fake_sessions.h"
#include "auditlog/sessionaudit/testing/fake_session_feature_audit.h"
#include "base/basic_io_service.h"
#include "base/logging.h"
#include "base/testing/capturing_log.h"
#include "ipc/testing/fake_inter_process_base.h"
#include "session/authentication/incoming_connection_check.h"
#include "session/authentication/testing/fake_login_services.h"
#include "session/components/session_statistics_sender.h"
#include "session/components/testing/fake_session_components.h"
#include "settings/core/settings_object.h"
#include "support/remotesupport/testing/fake_remote_support.h"
#include "transfer/classicalfiletransfer/testing/fake_session_file_transfer.h"
#include "transfer/datatransceiver/testing/fake_data_transceiver.h"
#include "wire/bcommand.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace ksvornick {
namespace {

namespace flags = kssettings::flags;
using ksbasesessioncomponents::ConnectParam;
using ksbasesessioncomponents::testing::FakeParticipantManager;

// Machine settings whose own device ID the test picks.
class TestMachineSettings final : public kssettings::Settings {
 public:
  TestMachineSettings()
      : Settings(L"test", kssettings::kMachineSettingsKind, {}, false, kssettings::SettingsEdition::Default, nullptr) {
    RegisterProperty(L"IsManagedDevice", false, flags::kMachineSettings | flags::kKindBool);
    RegisterProperty(L"ReportIncomingSessions", false, flags::kMachineSettings | flags::kKindBool);
    RegisterProperty(L"OwningManagerAccountID", std::int32_t{0}, flags::kMachineSettings | flags::kKindInt);
  }
  std::int64_t GetClientId() override { return clientId; }
  void Set(const std::wstring& key, const kssettings::PropertyValue& value) {
    SetPropertyValueInternal(key, value, true, kssettings::PropertyChangedBy::Logic);
  }
  std::int64_t clientId = 4242;
};

class CountingCheckFactory final : public ksclientauthentication::IIncomingConnectionCheckFactory {
 public:
  explicit CountingCheckFactory(std::int32_t count_) : count(count_) {}
  std::shared_ptr<ksclientauthentication::IIncomingConnectionCheck> Create() override { return nullptr; }
  const std::int32_t count;
};

class StatisticsSender final : public ksclientstatistics::ISessionStatisticsSender {};

class SessionManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SetCurrentDevice(device);
    SessionManagerDependencies dependencies;
    dependencies.moduleManager = modules;
    dependencies.workerPool = pool;
    dependencies.settings = settings;
    dependencies.ipc = ipc;
    dependencies.auditLog = auditLog;
    SessionManagerServices& services = dependencies.services;
    services.login = login;
    services.components = components;
    services.remoteSupport = remoteSupport;
    services.fileTransfer = fileTransfer;
    services.deviceFileTransfer = deviceFileTransfer;
    services.audit = audit;
    services.dataTransceiver = dataTransceiver;
    services.makeConnectionCheckFactory = [](const std::weak_ptr<kssettings::ISettings>&, std::int32_t count) {
      return std::make_shared<CountingCheckFactory>(count);
    };
    services.addressDerivedDeviceId = [this] { return addressDerivedId; };
    services.hostName = [] { return std::string("testhost"); };
    manager = SessionManagerVornick::Create(std::move(dependencies));
    manager->SetAccessControlHandle(accessControl);
  }

  std::shared_ptr<ConnectParam> MakeRecord(std::int32_t sessionId, std::int32_t connectionType = 10) {
    auto record = std::make_shared<ConnectParam>();
    record->SetSessionId(sessionId);
    record->SetConnectionType(connectionType);
    record->SetParticipantManager(std::make_shared<FakeParticipantManager>());
    manager->AddConnectParam(record);
    return record;
  }
  bool Switch(const std::shared_ptr<ConnectParam>& record) {
    return manager->ChangeToServermode(socket, statistics, record, true);
  }
  std::vector<ksinterprocessbase::testing::FakeInterProcessBase::Sent> SentOfType(std::uint8_t commandClass,
                                                                                 std::uint8_t type) {
    std::vector<ksinterprocessbase::testing::FakeInterProcessBase::Sent> found;
    for (const auto& sent : ipc->SentCommands()) {
      if (sent.command.GetCommandClass() == commandClass && sent.command.GetCommandType() == type) {
        found.push_back(sent);
      }
    }
    return found;
  }

  std::shared_ptr<testing::FakeSessionDevice> device = std::make_shared<testing::FakeSessionDevice>(std::set<int>{5});
  std::shared_ptr<ksasyncwrapper::IIOServiceImpl> pool = std::make_shared<ksasyncwrapper::BasicIOService>(0, nullptr, "");
  std::shared_ptr<testing::FakeModuleProvider> modules = std::make_shared<testing::FakeModuleProvider>();
  std::shared_ptr<TestMachineSettings> settings = std::make_shared<TestMachineSettings>();
  std::shared_ptr<ksinterprocessbase::testing::FakeInterProcessBase> ipc =
      std::make_shared<ksinterprocessbase::testing::FakeInterProcessBase>();
  std::shared_ptr<ksauditlog::AuditLogController> auditLog = std::make_shared<ksauditlog::AuditLogController>();
  std::shared_ptr<ksclientauthentication::testing::FakeLoginServices> login =
      std::make_shared<ksclientauthentication::testing::FakeLoginServices>();
  std::shared_ptr<ksbasesessioncomponents::testing::FakeSessionComponentsFactory> components =
      std::make_shared<ksbasesessioncomponents::testing::FakeSessionComponentsFactory>();
  std::shared_ptr<ksremotesupport::testing::FakeRemoteSupportFactory> remoteSupport =
      std::make_shared<ksremotesupport::testing::FakeRemoteSupportFactory>();
  std::shared_ptr<ksclassicalfiletransfer::testing::FakeSessionFileTransferFactory> fileTransfer =
      std::make_shared<ksclassicalfiletransfer::testing::FakeSessionFileTransferFactory>();
  std::shared_ptr<testing::FakeDeviceFileTransfer> deviceFileTransfer = std::make_shared<testing::FakeDeviceFileTransfer>();
  std::shared_ptr<ksauditlog::testing::FakeSessionFeatureAuditFactory> audit =
      std::make_shared<ksauditlog::testing::FakeSessionFeatureAuditFactory>();
  std::shared_ptr<ksdatatransceiver::testing::FakeDataTransceiverServices> dataTransceiver =
      std::make_shared<ksdatatransceiver::testing::FakeDataTransceiverServices>();
  std::shared_ptr<testing::FakeAccessControl> accessControl = std::make_shared<testing::FakeAccessControl>();
  std::shared_ptr<ksbasesessioncomponents::IGeneralSocket> socket =
      std::make_shared<ksbasesessioncomponents::testing::FakeSocket>();
  std::shared_ptr<ksclientstatistics::ISessionStatisticsSender> statistics = std::make_shared<StatisticsSender>();
  std::int64_t addressDerivedId = 0;
  std::shared_ptr<SessionManagerVornick> manager;
};

TEST_F(SessionManagerTest, RegistersOnceAsTheProcessInstance) {
  EXPECT_EQ(SessionManagerVornick::GetInstance().lock(), manager);
  ksstd::testing::CapturingLog log;
  SessionManagerDependencies other;
  other.ipc = ipc;
  const auto second = SessionManagerVornick::Create(std::move(other));
  EXPECT_TRUE(log.Contains(L"[Vornick] SessionManagerVornick: There is already an instance of the manager. So use that!",
                           kslogging::Error));
  EXPECT_EQ(SessionManagerVornick::GetInstance().lock(), manager);
}

TEST_F(SessionManagerTest, IncomingConnectionCountsSessionsLoginsAndItself) {
  ASSERT_TRUE(Switch(MakeRecord(1)));
  login->loginsInProgress = 1;
  ksbcommand::BCommand incoming(1, 2);
  incoming.SetParamUInt(252, 9);
  incoming.SetParamUInt(13, 77);
  manager->IncomingConnection(incoming, 9);

  ASSERT_EQ(login->created.size(), 1u);
  const auto& server = login->created[0];
  const auto checks = std::dynamic_pointer_cast<CountingCheckFactory>(server->parameters.connectionCheckFactory);
  ASSERT_NE(checks, nullptr);
  EXPECT_EQ(checks->count, 3);
  EXPECT_EQ(server->parameters.settings, settings);
  EXPECT_EQ(server->parameters.sessionManager.lock(), manager);
  EXPECT_EQ(server->admissionValue, 77u);
  EXPECT_TRUE(server->started);
  EXPECT_EQ(server->sessionId, 9);
  EXPECT_EQ(login->added.size(), 1u);
}

TEST_F(SessionManagerTest, IncomingConnectionWithoutSettingsOrLoginIsDropped) {
  ksstd::testing::CapturingLog log;
  settings.reset();
  manager->IncomingConnection(ksbcommand::BCommand(1, 2), 3);
  EXPECT_TRUE(log.Contains(L"[Vornick] SessionManagerVornick::IncomingConnection settings is nullptr", kslogging::Error));
  EXPECT_TRUE(login->created.empty());
}

TEST_F(SessionManagerTest, ServerModeBuildsStartsAndReportsTheSession) {
  device->features = {0, 1, 5};
  std::vector<std::pair<int, unsigned long>> started;
  auto connection = manager->sessionStarted.Connect([&](int id, unsigned long count) { started.emplace_back(id, count); });
  const auto record = MakeRecord(5);

  ASSERT_TRUE(Switch(record));

  EXPECT_EQ(manager->GetSessionIds(), std::vector<std::int32_t>{5});
  EXPECT_EQ(started, (std::vector<std::pair<int, unsigned long>>{{5, 1}}));
  const auto session = remoteSupport->Registered(5);
  ASSERT_NE(session, nullptr);
  EXPECT_EQ(session->Calls(), (std::vector<std::string>{"modules 1", "cmdinfo", "access callback", "start"}));
  // The device offers web control, remote shell and file transfer; only file
  // transfer has a maker here.
  ASSERT_EQ(session->modules.size(), 1u);
  EXPECT_EQ(session->modules[0]->GetModuleType(), ksremotesupport::RSModuleType_Filetransfer);

  const auto participants = std::dynamic_pointer_cast<FakeParticipantManager>(record->GetParticipantManager());
  EXPECT_EQ(participants->Calls(), (std::vector<std::string>{"identity 4242/5", "session 5", "access 2 1"}));
  EXPECT_EQ(record->GetAccessControls()[0], 2);
  EXPECT_EQ(dataTransceiver->initialized, 1);
  EXPECT_EQ(deviceFileTransfer->sessionIds, std::vector<std::int32_t>{5});
}

TEST_F(SessionManagerTest, ServerModeRefusals) {
  const struct {
    const char* name;
    std::int32_t connectionType;
    bool withParticipants;
    std::int64_t clientId;
  } cases[] = {
      {"not remote support", 1, true, 4242},
      {"no participant manager", 10, false, 4242},
      {"no own device ID", 10, true, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    settings->clientId = c.clientId;
    const auto record = MakeRecord(11, c.connectionType);
    if (!c.withParticipants) {
      record->SetParticipantManager(nullptr);
    }
    EXPECT_FALSE(Switch(record));
    EXPECT_TRUE(manager->GetSessionIds().empty());
    EXPECT_EQ(components->created, 0);
  }
}

TEST_F(SessionManagerTest, AddressDerivedIdentityReplacesTheSettingsId) {
  const auto record = MakeRecord(6);
  record->SetAddressDerivedIdentity(true);
  ksstd::testing::CapturingLog log;
  EXPECT_FALSE(Switch(record));
  EXPECT_TRUE(log.Contains(L"[Vornick] SessionManagerServer::ChangeToServermode: own Pallisk ID not available",
                           kslogging::Error));
  addressDerivedId = 99;
  ASSERT_TRUE(Switch(record));
  const auto participants = std::dynamic_pointer_cast<FakeParticipantManager>(record->GetParticipantManager());
  EXPECT_EQ(participants->Calls().front(), "identity 99/6");
}

TEST_F(SessionManagerTest, SecondSwitchOfOneSessionFails) {
  ASSERT_TRUE(Switch(MakeRecord(8)));
  ksstd::testing::CapturingLog log;
  EXPECT_FALSE(Switch(MakeRecord(8)));
  EXPECT_TRUE(log.Contains(L"[Vornick] SessionManagerVornick: A session with id 8 already exists!", kslogging::Error));
  EXPECT_EQ(manager->GetSessionIds(), std::vector<std::int32_t>{8});
}

TEST_F(SessionManagerTest, WithoutDeviceTheSessionHasNoModules) {
  device.reset();
  ksstd::testing::CapturingLog log;
  ASSERT_TRUE(Switch(MakeRecord(4)));
  EXPECT_TRUE(log.Contains(L"[Vornick] SessionManagerVornick: Vornick device is not available", kslogging::Error));
  EXPECT_TRUE(remoteSupport->Registered(4)->modules.empty());
}

TEST_F(SessionManagerTest, AccessRequestsGoToTheAccessControlWithADefaultTimeout) {
  ASSERT_TRUE(Switch(MakeRecord(3)));
  const auto session = remoteSupport->Registered(3);
  ASSERT_TRUE(session->accessRequest);
  using What = ksclientbase::RCAccessControl::WhatAccess;
  session->accessRequest(What::FileTransfer, std::nullopt, nullptr);
  session->accessRequest(What::RemoteControl, 0u, nullptr);
  session->accessRequest(What::SwitchSides, 12u, nullptr);
  ASSERT_EQ(accessControl->requests.size(), 3u);
  EXPECT_EQ(accessControl->requests[0].timeoutSeconds, 30u);
  EXPECT_EQ(accessControl->requests[1].timeoutSeconds, 30u);
  EXPECT_EQ(accessControl->requests[2].timeoutSeconds, 12u);
  EXPECT_EQ(accessControl->requests[2].sessionId, 3);
  EXPECT_EQ(accessControl->requests[2].what, What::SwitchSides);

  // Without an access control the request is simply not answered.
  accessControl.reset();
  session->accessRequest(What::FileTransfer, std::nullopt, nullptr);
}

TEST_F(SessionManagerTest, AuditFeatureRecordsFileTransferEventsWhileTheAuditLogLives) {
  dataTransceiver->connectionKind = 6;
  ASSERT_TRUE(Switch(MakeRecord(12)));
  ASSERT_EQ(audit->made.size(), 1u);
  EXPECT_EQ(audit->made[0].connectionKind, 6);
  EXPECT_EQ(audit->made[0].sessionId, 12);
  ASSERT_EQ(fileTransfer->features.size(), 1u);
  const auto& feature = fileTransfer->features[0];
  ASSERT_TRUE(feature->first && feature->second);
  const ksbasesessioncomponents::FileTransferEvent event;
  feature->first(event);
  feature->second(event);
  feature->second(event);
  EXPECT_EQ(audit->made[0].audit->transferEvents, 1);
  EXPECT_EQ(audit->made[0].audit->itemEvents, 2);

  auditLog.reset();
  ASSERT_TRUE(Switch(MakeRecord(13)));
  EXPECT_EQ(audit->made.size(), 1u);
  EXPECT_FALSE(fileTransfer->features[1]->first);
}

TEST_F(SessionManagerTest, EndSessionForgetsTheSessionOnce) {
  ASSERT_TRUE(Switch(MakeRecord(21)));
  ASSERT_TRUE(Switch(MakeRecord(22)));
  std::vector<std::pair<int, unsigned long>> ended;
  auto connection = manager->sessionEnded.Connect([&](int id, unsigned long count) { ended.emplace_back(id, count); });

  manager->EndSession(21);
  manager->EndSession(21);
  manager->EndSession(99);

  EXPECT_EQ(ended, (std::vector<std::pair<int, unsigned long>>{{21, 1}}));
  EXPECT_EQ(accessControl->endedSessions, std::vector<int>{21});
  EXPECT_EQ(manager->GetSessionIds(), std::vector<std::int32_t>{22});
  EXPECT_EQ(remoteSupport->Registered(21), nullptr);
}

TEST_F(SessionManagerTest, ReportIsSentWhenManagedAndWantedOrWhenTheNetworkSideAsks) {
  const struct {
    const char* name;
    bool managed;
    bool wanted;
    std::int32_t reportA;
    std::int32_t reportB;
    bool sent;
  } cases[] = {
      {"managed and wanted", true, true, 0, 0, true},
      {"managed only", true, false, 0, 0, false},
      {"asked by the network side", false, false, 3, 4, true},
      {"half asked", false, true, 0, 4, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ipc->ClearSent();
    settings->Set(L"IsManagedDevice", c.managed);
    settings->Set(L"ReportIncomingSessions", c.wanted);
    ConnectParam record;
    record.SetSessionId(31);
    record.SetConnectionType(10);
    record.SetReportValues(c.reportA, c.reportB, 5);
    manager->ReportSession(record);
    EXPECT_EQ(SentOfType(2, 23).size(), c.sent ? 1u : 0u);
  }
}

TEST_F(SessionManagerTest, ReportCarriesTheSessionAndPartner) {
  settings->Set(L"IsManagedDevice", true);
  settings->Set(L"ReportIncomingSessions", true);
  settings->Set(L"OwningManagerAccountID", std::int32_t{314});
  ConnectParam record;
  record.SetSessionId(31);
  record.SetConnectionType(6);
  record.SetPartnerId(555);
  record.SetDisplayName(L"Shown Name");
  record.SetReportValues(1, 2, 3);
  record.SetReportExtra(44u);
  manager->ReportSession(record);

  const auto reports = SentOfType(2, 23);
  ASSERT_EQ(reports.size(), 1u);
  const ksbcommand::BCommand& report = reports[0].command;
  EXPECT_EQ(reports[0].destination, 1u);
  EXPECT_EQ(std::get<1>(report.GetParamInt(1)), 314);
  EXPECT_EQ(std::get<1>(report.GetParamInt(8)), 555);
  EXPECT_EQ(std::get<1>(report.GetParamUInt(252)), 31u);
  EXPECT_EQ(std::get<1>(report.GetParamUInt(3)), 9u);
  EXPECT_EQ(std::get<1>(report.GetParamString(5)), L"testhost");
  // No partner name from the login: the shown name stands in.
  EXPECT_EQ(std::get<1>(report.GetParamString(7)), L"Shown Name");
  EXPECT_EQ(std::get<1>(report.GetParamInt(13)), 3);
  EXPECT_EQ(std::get<1>(report.GetParamUInt(14)), 44u);

  ipc->ClearSent();
  ksstd::testing::CapturingLog log;
  record.SetConnectionType(3);
  manager->ReportSession(record);
  EXPECT_TRUE(log.Contains(L"CreateSessionReportCommand(): Unexpected Connection type = 3", kslogging::Warning));
  EXPECT_EQ(std::get<1>(SentOfType(2, 23).at(0).command.GetParamUInt(3)), 0u);
}

TEST_F(SessionManagerTest, SessionBoundCommandsReachTheirSession) {
  ASSERT_TRUE(Switch(MakeRecord(41)));
  const auto session = remoteSupport->Registered(41);
  const auto command = [](std::uint8_t commandClass, std::uint8_t type, std::uint32_t sessionId) {
    auto made = std::make_shared<ksbcommand::BCommand>(type, commandClass);
    made->SetParamUInt(252, sessionId);
    return made;
  };
  EXPECT_TRUE(manager->HandleIpcCommand(command(12, 7, 41)));
  EXPECT_TRUE(manager->HandleIpcCommand(command(4, 8, 41)));
  EXPECT_FALSE(manager->HandleIpcCommand(command(6, 1, 41)));
  EXPECT_EQ(session->Calls().back(), "filetransfer 8");
  EXPECT_NE(std::find(session->Calls().begin(), session->Calls().end(), "rs 7"), session->Calls().end());

  // The session's dispatcher takes what its handlers know first.
  components->dispatchers[0]->takes = true;
  const std::size_t before = session->Calls().size();
  EXPECT_TRUE(manager->HandleIpcCommand(command(12, 9, 41)));
  EXPECT_EQ(session->Calls().size(), before);

  // Unknown sessions and sessions whose remote-support side is gone are
  // consumed quietly.
  ksstd::testing::CapturingLog log;
  EXPECT_TRUE(manager->HandleIpcCommand(command(12, 7, 77)));
  EXPECT_TRUE(log.Contains(L"[Vornick] SessionManagerVornick: There is no session with that Id: 77!", kslogging::Error));
  remoteSupport->EndRegisteredSession(41);
  EXPECT_TRUE(manager->HandleIpcCommand(command(12, 7, 41)));
}

TEST_F(SessionManagerTest, CloseRequestAsksTheNetworkSide) {
  manager->RequestCloseSession(17);
  const auto closes = SentOfType(2, 4);
  ASSERT_EQ(closes.size(), 1u);
  EXPECT_EQ(closes[0].destination, 5u);
  EXPECT_EQ(std::get<1>(closes[0].command.GetParamUInt(252)), 17u);
  EXPECT_EQ(closes[0].command.GetParam(6).get<0>(), 4u);
}

TEST_F(SessionManagerTest, RecordsAreFoundWhileTheyLive) {
  auto record = MakeRecord(51);
  EXPECT_EQ(manager->GetConnectParam(std::int32_t{51}), record);
  std::shared_ptr<ISessionConnectRecord> view = manager->GetConnectParam(std::uint32_t{51});
  ASSERT_NE(view, nullptr);
  view->SetParticipantValue(8);
  view->SetFirstDescriptiveText(L"first");
  EXPECT_EQ(record->GetParticipantValue(), 8u);
  EXPECT_EQ(record->GetFirstDescriptiveText(), L"first");
  record.reset();
  EXPECT_NE(manager->GetConnectParam(std::int32_t{51}), nullptr);
  view.reset();
  EXPECT_EQ(manager->GetConnectParam(std::int32_t{51}), nullptr);
  EXPECT_EQ(manager->GetConnectParam(std::uint32_t{51}), nullptr);
}

}  // namespace
}  // namespace ksvornick
