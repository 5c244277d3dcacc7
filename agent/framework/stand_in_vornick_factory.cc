#include "agent/framework/stand_in_vornick_factory.h"

#include "agent/framework/access_control.h"
#include "agent/framework/agent_ipc_endpoint.h"
#include "agent/framework/audit_log_controller.h"
#include "agent/framework/inter_process_vornick_endpoint.h"
#include "agent/framework/jump_gate_enrollment.h"
#include "agent/framework/jump_gate_wipe_manager.h"
#include "agent/framework/ks_network.h"
#include "agent/framework/managed_device.h"
#include "agent/framework/mid_configuration.h"
#include "agent/startup/device_detection.h"
#include "agent/framework/network_control.h"
#include "agent/framework/network_layer.h"
#include "agent/framework/opt_out_manager.h"
#include "agent/framework/remote_settings_handler.h"
#include "agent/framework/session_management_connector.h"
#include "agent/framework/session_manager_vornick.h"
#include "agent/framework/state_exporter.h"
#include "agent/framework/statistics_configuration.h"
#include "agent/framework/statistics_events_sender.h"
#include "agent/framework/tick_watchdog_notifier.h"
#include "agent/framework/vornick.h"
#include "agent/framework/vornick_device.h"
#include "agent/startup/storage_layout.h"
#include "base/log_format.h"
#include "ipc/daemon_runtime_info.h"
#include "ipc/ipc_connector.h"
#include "settings/agent/standalone_settings.h"
#include "settings/clientbase/application_type.h"
#include "settings/shared/name_cache.h"

#include <algorithm>
#include <array>
#include <mutex>
#include <set>
#include <string>

namespace ksvornick {

namespace {

// One line per missing subsystem, however often it is asked for.
void LogNotAvailable(const std::wstring& what) {
  static std::mutex mutex;
  static std::set<std::wstring> logged;
  {
    std::lock_guard lock(mutex);
    if (!logged.insert(what).second) {
      return;
    }
  }
  kslogging::Log(kslogging::Warning, L"[Vornick] %1% is not part of this build; the daemon runs without it", what);
}

// Replaced by the network control of the network core. Never comes up.
class OfflineNetworkControl final : public ksnetwork::INetworkControl {
 public:
  std::shared_ptr<ksnetwork::FrameworkIpcConnector> GetFrameworkIpcConnector() override { return nullptr; }
  bool Start(const std::string&, std::function<void()>) override {
    LogNotAvailable(L"The network control");
    return false;
  }
  void Stop() override {}
  std::int32_t GetState() override { return kStateOffline; }
};

// Replaced by the network object of the network sessions work. The device
// management is not part of it yet, so there is no managed-device object.
class OfflineNetwork final : public ksconfig::KSNetwork {
 public:
  std::shared_ptr<ksconfig::NetworkManagedDevice> GetManagedDevice() override { return nullptr; }
  std::weak_ptr<void> GetMonitoringObject() override { return {}; }
};

// Replaced by the device adapters. Offers no feature, so no module is
// started for it.
class FeaturelessDevice final : public IVornickDevice {
 public:
  bool HasFeature(std::int32_t) override { return false; }
  // One name for the device in the daemon and in the start-up commands.
  std::string GetDeviceTypeName() override { return ksstartup::kGenericLinuxDeviceType; }
  std::string GetHardwareModel() override { return {}; }
  std::string GetOsName() override { return {}; }
  std::string GetInfoFilePath() override { return ksstorage::GetInfoFilePath(); }
};

// Replaced by the machine-ID handling. Configures nothing: the device keeps
// whatever identifiers the machine settings hold.
class UnconfiguredMIDConfiguration final : public MIDConfiguration {
 public:
  bool Setup(IVornickDevice&) override {
    LogNotAvailable(L"Machine-ID handling");
    return true;
  }
};

bool UsesOwnRuntimeLayout() {
  if (!ksclientbase::IsApplicationTypeSet()) {
    return false;
  }
  constexpr std::array<std::int32_t, 6> kTypes{1, 4, 24, 26, 28, 29};
  return std::find(kTypes.begin(), kTypes.end(), ksclientbase::GetApplicationType()) != kTypes.end();
}

}  // namespace

// Replaced by the network core's process-wide objects. Holds only the
// machine settings, read from the machine settings file, so that the daemon
// can read its configuration; nothing goes on the network.
class StandInVornickFactory::NetworkLayer final : public INetworkLayer {
 public:
  NetworkLayerObjects Initialize(const NetworkLayerParameters& parameters) override {
    LogNotAvailable(L"The network layer");
    std::shared_ptr<kssettings::ISettings> settings =
        CreateStandaloneSettings(parameters.buildVersion.GetNarrowTextWide(), kssettings::SettingsEdition::Default);
    {
      std::lock_guard lock(m_Mutex);
      m_Settings = settings;
    }
    if (settings && parameters.machineSettingsCreated) {
      parameters.machineSettingsCreated();
    }
    return NetworkLayerObjects{std::make_shared<OfflineNetwork>(), std::make_shared<OfflineNetworkControl>()};
  }
  std::shared_ptr<kssettings::ISettings> GetGlobalSettings() override {
    std::lock_guard lock(m_Mutex);
    return m_Settings;
  }
  void Release() override {
    std::shared_ptr<kssettings::ISettings> settings;
    std::lock_guard lock(m_Mutex);
    settings.swap(m_Settings);
  }

 private:
  std::mutex m_Mutex;
  std::shared_ptr<kssettings::ISettings> m_Settings;
};

StandInVornickFactory::StandInVornickFactory() : m_NetworkLayer(std::make_unique<NetworkLayer>()) {}
StandInVornickFactory::~StandInVornickFactory() = default;

// Replaced by the screen back-ends' processor dispatch set-up.
void StandInVornickFactory::InitializeProcessorDispatch() { LogNotAvailable(L"The image-processing kit"); }

std::shared_ptr<kshelper::DaemonRuntimeInfo::IWriter> StandInVornickFactory::CreateRuntimeInfoWriter() {
  return ksdaemonruntime::CreateRuntimeInfoWriter({ksstorage::GetPidFilePath(), ksstorage::GetIpcFilePath()},
                                                  UsesOwnRuntimeLayout(), ksinterprocessbase::kDefaultIpcPort);
}

INetworkLayer& StandInVornickFactory::GetNetworkLayer() { return *m_NetworkLayer; }

std::shared_ptr<IVornickDevice> StandInVornickFactory::DetectDevice(const std::weak_ptr<kssettings::ISettings>&) {
  LogNotAvailable(L"Device detection");
  return std::make_shared<FeaturelessDevice>();
}

std::shared_ptr<MIDConfiguration> StandInVornickFactory::CreateMIDConfiguration() {
  return std::make_shared<UnconfiguredMIDConfiguration>();
}

std::unique_ptr<ITickWatchdogNotifier> StandInVornickFactory::CreateWatchdogNotifier() {
  return SystemdTickWatchdogNotifier::Create(std::chrono::duration_cast<std::chrono::milliseconds>(Vornick::kTick));
}

std::shared_ptr<IAgentIpcEndpoint> StandInVornickFactory::CreateAgentIpc(
    const std::shared_ptr<ksnetwork::INetworkControl>& networkControl, const ksversion::BuildVersion& version,
    const std::shared_ptr<ksconfiguration::IConfigurationHub>& hub, ksasyncwrapper::IIOServiceImpl& workerPool) {
  return InterProcessVornickEndpoint::Create(networkControl, version, hub, workerPool);
}

// Replaced by the audit log.
std::shared_ptr<ksauditlog::AuditLogController> StandInVornickFactory::CreateAuditLogController(
    const std::shared_ptr<kssettings::ISettings>&, const std::shared_ptr<IAgentIpcEndpoint>&) {
  LogNotAvailable(L"The audit log");
  return nullptr;
}

// Replaced by the session manager.
std::shared_ptr<SessionManagerVornick> StandInVornickFactory::CreateSessionManager(const SessionManagerInputs&) {
  LogNotAvailable(L"The session manager");
  return nullptr;
}

// Replaced by the IPC command handlers.
IpcCommandHandlers StandInVornickFactory::CreateCommandHandlers(const std::shared_ptr<IAgentIpcEndpoint>&,
                                                                const std::shared_ptr<kssettings::ISettings>&) {
  LogNotAvailable(L"The IPC command handlers");
  return {};
}

// Replaced by remote settings.
std::shared_ptr<ksremotesettings::IpcRemoteSettingsHandler> StandInVornickFactory::CreateRemoteSettingsHandler(
    const std::shared_ptr<kssettings::ISettings>&, const std::shared_ptr<IAgentIpcEndpoint>&) {
  LogNotAvailable(L"Remote settings");
  return nullptr;
}

bool StandInVornickFactory::InitializeNameCache() {
  // A cache installed earlier in this process serves as well.
  return ksshared::CreateNameCacheNonGUI() || ksbasesessioncomponents::NameCache::GetInstance() != nullptr;
}

// Replaced by the statistics senders.
void StandInVornickFactory::SendGeneralStatistic(IAgentIpcEndpoint&, std::int32_t, std::uint32_t) {
  LogNotAvailable(L"Statistics");
}

std::shared_ptr<ksclientstatistics::StatisticsConfigurationAdapter>
StandInVornickFactory::CreateStatisticsConfiguration(const std::shared_ptr<kssettings::ISettings>&,
                                                     const std::shared_ptr<ksconfiguration::IConfigurationHub>&) {
  LogNotAvailable(L"Statistics");
  return nullptr;
}

std::shared_ptr<ksvornickstatistics::StatisticsEventsSender> StandInVornickFactory::CreateStatisticsEventsSender(
    const std::shared_ptr<kssettings::ISettings>&, const ksversion::BuildVersion&,
    const std::shared_ptr<IAgentIpcEndpoint>&,
    const std::weak_ptr<ksclientstatistics::StatisticsConfigurationAdapter>&) {
  LogNotAvailable(L"Statistics");
  return nullptr;
}

// Replaced by the opt-out manager.
std::shared_ptr<ksoptout::OptOutManager> StandInVornickFactory::CreateOptOutManager(
    const std::shared_ptr<ksclientstatistics::StatisticsConfigurationAdapter>&,
    const std::shared_ptr<kssettings::ISettings>&, const std::shared_ptr<ksconfiguration::IConfigurationHub>&) {
  LogNotAvailable(L"The opt-out manager");
  return nullptr;
}

// Replaced by the state exporter.
std::shared_ptr<StateExporter::IStateExporter> StandInVornickFactory::CreateStateExporter(
    const std::string&, const std::weak_ptr<kssettings::ISettings>&,
    const std::shared_ptr<MDv2::IManagedDeviceInterface>&, const std::string&) {
  LogNotAvailable(L"The state exporter");
  return nullptr;
}

// Replaced by the device adapters' managed-device facade.
std::shared_ptr<IManagedDevice> StandInVornickFactory::CreateManagedDevice(
    const std::weak_ptr<kssettings::ISettings>&, const std::shared_ptr<ksconfig::NetworkManagedDevice>&) {
  LogNotAvailable(L"Device management");
  return nullptr;
}

// Replaced by the jump-gate enrolment.
std::shared_ptr<JumpGateEnrollment> StandInVornickFactory::CreateJumpGateEnrollment(
    const std::shared_ptr<IAgentIpcEndpoint>&, const std::shared_ptr<kssettings::ISettings>&) {
  LogNotAvailable(L"Jump-gate enrolment");
  return nullptr;
}

std::shared_ptr<JumpGateWipeManager> StandInVornickFactory::CreateJumpGateWipeManager(
    const std::shared_ptr<IOutOfSessionModuleConsumer>&) {
  LogNotAvailable(L"Jump-gate enrolment");
  return nullptr;
}

// Replaced by the access control.
std::shared_ptr<AccessControl::AccessControl> StandInVornickFactory::CreateAccessControl(
    const std::weak_ptr<IOutOfSessionModuleConsumer>&, const std::weak_ptr<IOutOfSessionModuleConsumer>&,
    const std::weak_ptr<kssettings::ISettings>&) {
  LogNotAvailable(L"Access control");
  return nullptr;
}

// Replaced by the session manager.
std::shared_ptr<AgentSDK::SessionManagementConnector> StandInVornickFactory::CreateSessionManagementConnector(
    const std::shared_ptr<IOutOfSessionModuleConsumer>&, const std::shared_ptr<SessionManagerVornick>&) {
  LogNotAvailable(L"The session manager");
  return nullptr;
}

// Replaced by the device adapters' static-configuration parser.
std::optional<std::int32_t> StandInVornickFactory::RunStaticConfiguration(
    const std::string&, const std::shared_ptr<kssettings::ISettings>&) {
  LogNotAvailable(L"The static configuration parser");
  return std::nullopt;
}

// Only the parser above would act on the answer.
std::optional<std::int64_t> StandInVornickFactory::ReadMachineSettingsFileInteger(const std::wstring&) {
  return std::nullopt;
}

}  // namespace ksvornick
