#include "agent/framework/stand_in_vornick_factory.h"

#include "agent/devices/device_detection.h"
#include "agent/framework/access_control.h"
#include "agent/framework/agent_ipc_endpoint.h"
#include "agent/framework/audit_log_controller.h"
#include "agent/framework/inter_process_vornick_endpoint.h"
#include "agent/framework/jump_gate_enrollment.h"
#include "agent/framework/jump_gate_wipe_manager.h"
#include "agent/framework/jumpgate/jump_gate_factory.h"
#include "agent/framework/ks_network.h"
#include "agent/framework/localnetwork/local_network_control.h"
#include "agent/framework/localnetwork/service_command_responder.h"
#include "agent/framework/managed_device.h"
#include "agent/framework/mid_configuration.h"
#include "agent/framework/network_control.h"
#include "agent/framework/network_layer.h"
#include "agent/framework/opt_out_manager.h"
#include "agent/framework/remote_settings_handler.h"
#include "agent/framework/session_management_connector.h"
#include "agent/framework/session_manager_vornick.h"
#include "agent/framework/sessions/daemon_sessions.h"
#include "agent/framework/state/state_exporter.h"
#include "agent/framework/state_exporter.h"
#include "agent/framework/statistics/statistics_factory.h"
#include "agent/framework/statistics_configuration.h"
#include "agent/framework/statistics_events_sender.h"
#include "agent/framework/tick_watchdog_notifier.h"
#include "agent/framework/vornick.h"
#include "agent/framework/vornick_device.h"
#include "agent/modules/manageddevice/managed_device_hooks.h"
#include "agent/modules/staticconfig/vornick_static_configuration.h"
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

// A daemon without a storage layout has no library directory for the IPC
// secret: it stays offline rather than put the secret somewhere else.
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
// can read its configuration, and opens the local IPC door for the
// command-line processes; nothing goes on the network.
class StandInVornickFactory::NetworkLayer final : public INetworkLayer {
 public:
  explicit NetworkLayer(std::shared_ptr<ksnetwork::IServiceCommandResponder> responder)
      : m_Responder(std::move(responder)) {}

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
    return NetworkLayerObjects{std::make_shared<OfflineNetwork>(), MakeNetworkControl(parameters)};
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
  // Replaced by the network control of the network core: opens only the
  // local IPC, and only on a storage layout (without one there is no
  // library directory for the IPC secret, and it stays offline).
  std::shared_ptr<ksnetwork::INetworkControl> MakeNetworkControl(const NetworkLayerParameters& parameters) {
    ksnetwork::LocalNetworkOptions options;
    options.buildVersion = parameters.buildVersion;
    options.libraryDirectory = ksstorage::GetLibDirectory();
    options.responder = m_Responder ? m_Responder : ksnetwork::GetDefaultServiceCommandResponder();
    if (options.libraryDirectory.empty()) {
      return std::make_shared<OfflineNetworkControl>();
    }
    return std::make_shared<ksnetwork::LocalNetworkControl>(std::move(options));
  }

  const std::shared_ptr<ksnetwork::IServiceCommandResponder> m_Responder;
  std::mutex m_Mutex;
  std::shared_ptr<kssettings::ISettings> m_Settings;
};

StandInVornickFactory::StandInVornickFactory(std::shared_ptr<ksnetwork::IServiceCommandResponder> responder)
    : m_NetworkLayer(std::make_unique<NetworkLayer>(std::move(responder))) {}
StandInVornickFactory::~StandInVornickFactory() = default;

// Replaced by the screen back-ends' processor dispatch set-up.
void StandInVornickFactory::InitializeProcessorDispatch() { LogNotAvailable(L"The image-processing kit"); }

std::shared_ptr<kshelper::DaemonRuntimeInfo::IWriter> StandInVornickFactory::CreateRuntimeInfoWriter() {
  return ksdaemonruntime::CreateRuntimeInfoWriter({ksstorage::GetPidFilePath(), ksstorage::GetIpcFilePath()},
                                                  UsesOwnRuntimeLayout(), ksinterprocessbase::kDefaultIpcPort);
}

INetworkLayer& StandInVornickFactory::GetNetworkLayer() { return *m_NetworkLayer; }

std::shared_ptr<IVornickDevice> StandInVornickFactory::DetectDevice(
    const std::weak_ptr<kssettings::ISettings>& settings) {
  return CreateAndInitializeDevice(settings.lock());
}

std::shared_ptr<MIDConfiguration> StandInVornickFactory::CreateMIDConfiguration() {
  return ksvornick::CreateMIDConfiguration(m_NetworkLayer->GetGlobalSettings());
}

std::unique_ptr<ITickWatchdogNotifier> StandInVornickFactory::CreateWatchdogNotifier() {
  return SystemdTickWatchdogNotifier::Create(std::chrono::duration_cast<std::chrono::milliseconds>(Vornick::kTick));
}

std::shared_ptr<IAgentIpcEndpoint> StandInVornickFactory::CreateAgentIpc(
    const std::shared_ptr<ksnetwork::INetworkControl>& networkControl, const ksversion::BuildVersion& version,
    const std::shared_ptr<ksconfiguration::IConfigurationHub>& hub, ksasyncwrapper::IIOServiceImpl& workerPool) {
  return InterProcessVornickEndpoint::Create(networkControl, version, hub, workerPool,
                                             m_NetworkLayer->GetGlobalSettings());
}

// Replaced by the audit log.
std::shared_ptr<ksauditlog::AuditLogController> StandInVornickFactory::CreateAuditLogController(
    const std::shared_ptr<kssettings::ISettings>&, const std::shared_ptr<IAgentIpcEndpoint>&) {
  LogNotAvailable(L"The audit log");
  return nullptr;
}

std::shared_ptr<SessionManagerVornick> StandInVornickFactory::CreateSessionManager(const SessionManagerInputs& inputs) {
  return CreateDaemonSessionManager(inputs);
}

IpcCommandHandlers StandInVornickFactory::CreateCommandHandlers(const std::shared_ptr<IAgentIpcEndpoint>&,
                                                                const std::shared_ptr<kssettings::ISettings>& settings) {
  return CreateDaemonCommandHandlers(settings);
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

// The agent's IPC object is the process's current one.
void StandInVornickFactory::SendGeneralStatistic(IAgentIpcEndpoint&, std::int32_t number, std::uint32_t value) {
  if (const std::shared_ptr<ksinterprocessbase::IInterProcessBase> ipc = ksinterprocessbase::GetCurrentIpc()) {
    ksvornickstatistics::SendGeneralStatistic(*ipc, number, value);
  }
}

std::shared_ptr<ksclientstatistics::StatisticsConfigurationAdapter>
StandInVornickFactory::CreateStatisticsConfiguration(const std::shared_ptr<kssettings::ISettings>& settings,
                                                     const std::shared_ptr<ksconfiguration::IConfigurationHub>& hub) {
  return ksvornickstatistics::CreateStatisticsConfiguration(settings, hub);
}

std::shared_ptr<ksvornickstatistics::StatisticsEventsSender> StandInVornickFactory::CreateStatisticsEventsSender(
    const std::shared_ptr<kssettings::ISettings>& settings, const ksversion::BuildVersion& version,
    const std::shared_ptr<IAgentIpcEndpoint>& ipc,
    const std::weak_ptr<ksclientstatistics::StatisticsConfigurationAdapter>& configuration) {
  return ksvornickstatistics::CreateStatisticsEventsSender(settings, version, ipc, configuration);
}

std::shared_ptr<ksoptout::OptOutManager> StandInVornickFactory::CreateOptOutManager(
    const std::shared_ptr<ksclientstatistics::StatisticsConfigurationAdapter>& configuration,
    const std::shared_ptr<kssettings::ISettings>& settings,
    const std::shared_ptr<ksconfiguration::IConfigurationHub>& hub) {
  return ksvornickstatistics::CreateOptOutManager(configuration, settings, hub);
}

std::shared_ptr<StateExporter::IStateExporter> StandInVornickFactory::CreateStateExporter(
    const std::string& infoFilePath, const std::weak_ptr<kssettings::ISettings>& userSettings,
    const std::shared_ptr<MDv2::IManagedDeviceInterface>& managedDeviceInterface,
    const std::string& sessionPasswordText) {
  return StateExporter::CreateStateExporter(infoFilePath, userSettings, managedDeviceInterface, sessionPasswordText);
}

std::shared_ptr<IManagedDevice> StandInVornickFactory::CreateManagedDevice(
    const std::weak_ptr<kssettings::ISettings>& settings,
    const std::shared_ptr<ksconfig::NetworkManagedDevice>& networkManagedDevice) {
  return ksvornick::CreateManagedDevice(settings, networkManagedDevice);
}

std::shared_ptr<JumpGateEnrollment> StandInVornickFactory::CreateJumpGateEnrollment(
    const std::shared_ptr<IAgentIpcEndpoint>& ipc, const std::shared_ptr<kssettings::ISettings>& settings) {
  return ksvornick::CreateJumpGateEnrollment(ipc, settings);
}

std::shared_ptr<JumpGateWipeManager> StandInVornickFactory::CreateJumpGateWipeManager(
    const std::shared_ptr<IOutOfSessionModuleConsumer>& jumpGateModule) {
  return ksvornick::CreateJumpGateWipeManager(jumpGateModule);
}

std::shared_ptr<AccessControl::AccessControl> StandInVornickFactory::CreateAccessControl(
    const std::weak_ptr<IOutOfSessionModuleConsumer>& appCommunication,
    const std::weak_ptr<IOutOfSessionModuleConsumer>& agentConfiguration,
    const std::weak_ptr<kssettings::ISettings>& settings) {
  return AccessControl::CreateAccessControl(appCommunication, agentConfiguration, settings);
}

std::shared_ptr<AgentSDK::SessionManagementConnector> StandInVornickFactory::CreateSessionManagementConnector(
    const std::shared_ptr<IOutOfSessionModuleConsumer>& appCommunication,
    const std::shared_ptr<SessionManagerVornick>& sessionManager) {
  return CreateDaemonSessionManagementConnector(appCommunication, sessionManager);
}

std::optional<std::int32_t> StandInVornickFactory::RunStaticConfiguration(
    const std::string& path, const std::shared_ptr<kssettings::ISettings>& settings) {
  return VornickConfiguration::RunStaticConfiguration(path, settings);
}

// Only the parser above would act on the answer.
std::optional<std::int64_t> StandInVornickFactory::ReadMachineSettingsFileInteger(const std::wstring&) {
  return std::nullopt;
}

}  // namespace ksvornick
