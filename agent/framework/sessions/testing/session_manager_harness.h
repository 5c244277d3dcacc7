#pragma once

// A session manager over fakes of the network side, for tests of the parts
// that use it: StartSession runs a connection of that ID through server mode.
// The harness sets a device that offers file transfer only.

#include "agent/framework/session_manager_vornick.h"
#include "agent/framework/sessions/current_device.h"
#include "agent/framework/sessions/testing/fake_sessions.h"
#include "ipc/testing/fake_inter_process_base.h"
#include "session/authentication/testing/fake_login_services.h"
#include "session/components/session_statistics_sender.h"
#include "session/components/testing/fake_session_components.h"
#include "settings/core/settings_object.h"
#include "support/remotesupport/testing/fake_remote_support.h"
#include "transfer/classicalfiletransfer/testing/fake_session_file_transfer.h"

#include <memory>
#include <stdexcept>
#include <vector>

namespace ksvornick::testing {

class SessionManagerHarness {
 public:
  SessionManagerHarness() {
    SetCurrentDevice(device);
    SessionManagerDependencies dependencies;
    dependencies.settings = settings;
    dependencies.ipc = ipc;
    dependencies.services.login = login;
    dependencies.services.components = std::make_shared<ksbasesessioncomponents::testing::FakeSessionComponentsFactory>();
    dependencies.services.remoteSupport = remoteSupport;
    dependencies.services.fileTransfer = std::make_shared<ksclassicalfiletransfer::testing::FakeSessionFileTransferFactory>();
    dependencies.services.deviceFileTransfer = std::make_shared<FakeDeviceFileTransfer>();
    manager = SessionManagerVornick::Create(std::move(dependencies));
  }

  void StartSession(std::int32_t sessionId) {
    auto record = std::make_shared<ksbasesessioncomponents::ConnectParam>();
    record->SetSessionId(sessionId);
    record->SetConnectionType(ksbasesessioncomponents::kConnectionTypeRemoteSupport);
    record->SetParticipantManager(std::make_shared<ksbasesessioncomponents::testing::FakeParticipantManager>());
    manager->AddConnectParam(record);
    if (!manager->ChangeToServermode(std::make_shared<ksbasesessioncomponents::testing::FakeSocket>(),
                                     std::make_shared<StatisticsSender>(), record, true)) {
      throw std::runtime_error("session did not start");
    }
    records.push_back(record);
  }

  class StatisticsSender final : public ksclientstatistics::ISessionStatisticsSender {};
  class MachineSettings final : public kssettings::Settings {
   public:
    MachineSettings()
        : Settings(L"test", kssettings::kMachineSettingsKind, {}, false, kssettings::SettingsEdition::Default,
                   nullptr) {}
    std::int64_t GetClientId() override { return 1000; }
  };

  std::shared_ptr<FakeSessionDevice> device = std::make_shared<FakeSessionDevice>(std::set<std::int32_t>{5});
  std::shared_ptr<MachineSettings> settings = std::make_shared<MachineSettings>();
  std::shared_ptr<ksinterprocessbase::testing::FakeInterProcessBase> ipc =
      std::make_shared<ksinterprocessbase::testing::FakeInterProcessBase>();
  std::shared_ptr<ksclientauthentication::testing::FakeLoginServices> login =
      std::make_shared<ksclientauthentication::testing::FakeLoginServices>();
  std::shared_ptr<ksremotesupport::testing::FakeRemoteSupportFactory> remoteSupport =
      std::make_shared<ksremotesupport::testing::FakeRemoteSupportFactory>();
  std::shared_ptr<SessionManagerVornick> manager;
  std::vector<std::shared_ptr<ksbasesessioncomponents::ConnectParam>> records;
};

}  // namespace ksvornick::testing
