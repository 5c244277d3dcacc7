#pragma once

// The spine of the daemon. The daemon run creates one Vornick, initialises
// it, registers the module factories against it, runs its main phase and
// finally shuts it down:
//
//   Create (worker pool only) -> Initialize -> 0: ready, anything else:
//   failed (what was built stays) -> Execute (only after 0; modules started,
//   start statistics, then the main loop) -> Shutdown (exactly once, also
//   after a failed Initialize) -> destroyed by its last owner.
//
// Initialize, Execute, Shutdown and RequestShutdown's caller thread aside,
// everything runs on the daemon's main thread. Callbacks registered with
// other components hold this object (or what they need of it) weakly and do
// nothing once it is gone.
//
// The main loop ticks once a second: each tick feeds the service manager's
// watchdog, so a main loop that hangs is noticed and the daemon restarted.
// "READY=1" goes out only after Initialize succeeded.

#include "agent/framework/main_loop_clock.h"
#include "agent/framework/vornick_factory.h"
#include "base/build_version.h"
#include "base/nn.h"
#include "base/signal.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace ksapplog {
class ILoggingImpl;
class ILogSettingsStore;
}  // namespace ksapplog
namespace ksclientbase {
class IProcessControl;
}
namespace kshelper::DaemonRuntimeInfo {
struct Provider;
}
namespace ksconfig {
class KSNetwork;
}

namespace ksvornick {

class ManagementPolicy;

enum class OutOfSessionModuleType : std::int32_t;

// The device of the running daemon, for components that fetch it themselves;
// empty while there is none.
std::shared_ptr<IVornickDevice> GetCurrentVornickDevice();

struct VornickOptions {
  // Empty: the stand-ins of stand_in_vornick_factory.h.
  std::shared_ptr<IVornickFactory> factory;
  // Empty: the steady clock.
  std::shared_ptr<IMainLoopClock> clock;
  // Empty: the process-wide shutdown request.
  std::shared_ptr<ksclientbase::IProcessControl> processControl;
  // How long Initialize waits for the network side to answer.
  std::chrono::milliseconds networkSideTimeout{std::chrono::seconds(60)};
};

class Vornick final : public std::enable_shared_from_this<Vornick> {
 public:
  // Results of Initialize.
  static constexpr std::int32_t kInitialized = 0;
  static constexpr std::int32_t kPidFileNotWritten = 2;
  static constexpr std::int32_t kNoDevice = 3;
  static constexpr std::int32_t kNameCacheFailed = 4;
  static constexpr std::int32_t kMachineIdFailed = 9;
  // The network side did not answer in time, or the IPC object could not
  // be made.
  static constexpr std::int32_t kNetworkSideUnavailable = 10;
  // The network layer could not be built.
  static constexpr std::int32_t kNetworkLayerFailed = 11;
  // A shutdown was requested before the start was complete; no fault.
  static constexpr std::int32_t kStoppedDuringStart = 12;

  static constexpr std::chrono::seconds kTick{1};

  // 0 when the `enable-static-configuration` option was given, else 1: the
  // machine setting "EnableVornickConfiguration" decides.
  enum class StaticConfiguration : std::uint8_t { Enabled = 0, FromMachineSettings = 1 };

  using UserSettingsFactory = std::function<std::shared_ptr<kssettings::ISettings>()>;

  static std::shared_ptr<Vornick> Create(std::shared_ptr<IOutOfSessionModuleManager> moduleManager,
                                         const ksversion::BuildVersion& buildVersion,
                                         const std::shared_ptr<ksconfiguration::IConfigurationHub>& configurationHub);
  static std::shared_ptr<Vornick> Create(std::shared_ptr<IOutOfSessionModuleManager> moduleManager,
                                         const ksversion::BuildVersion& buildVersion,
                                         const std::shared_ptr<ksconfiguration::IConfigurationHub>& configurationHub,
                                         VornickOptions options);

  ~Vornick();
  Vornick(const Vornick&) = delete;
  Vornick& operator=(const Vornick&) = delete;

  // An empty factory throws std::bad_function_call; a missing required
  // object handed on as non-null throws "nn_checked nullable is null".
  // Neither is caught here.
  std::int32_t Initialize(const UserSettingsFactory& userSettingsFactory, StaticConfiguration staticConfiguration,
                          const ksstd::nn_shared_ptr<ksapplog::ILoggingImpl>& logger);
  // Returns when a shutdown was requested or the network control shut down
  // for good, with the exit code stored with the shutdown request.
  std::int32_t Execute(bool performanceMeasurement, bool background);
  void Shutdown();
  // Stores the exit code with the process's shutdown request and ends the
  // main loop's current sleep at once. Any thread.
  void RequestShutdown(std::int32_t exitCode);
  std::int64_t GetShutdownGraceSeconds();

  // For the module factories: weak references, so that a stored factory
  // keeps nothing alive.
  bool HasDeviceFeature(std::int32_t feature);
  std::weak_ptr<ksasyncwrapper::IIOServiceImpl> GetWorkerPool();
  std::weak_ptr<IVornickDevice> GetDevice();
  std::weak_ptr<IManagedDevice> GetManagedDevice();
  std::weak_ptr<ksconfig::KSNetwork> GetNetwork();
  std::weak_ptr<ksremotesettings::IpcRemoteSettingsHandler> GetRemoteSettingsHandler();
  std::weak_ptr<ksconfiguration::IConfigurationHub> GetConfigurationHub();
  std::shared_ptr<ksclientstatistics::StatisticsConfigurationAdapter> GetStatisticsConfiguration();
  std::shared_ptr<ksconfig::NetworkManagedDevice> GetNetworkManagedDevice();
  std::weak_ptr<void> GetManagedDeviceMonitoringObject();
  std::weak_ptr<void> GetNetworkMonitoringObject();
  // The network layer's machine settings; empty before they exist and
  // after the layer was released.
  std::shared_ptr<kssettings::ISettings> GetMachineSettings();

 private:
  Vornick(std::shared_ptr<IOutOfSessionModuleManager> moduleManager, const ksversion::BuildVersion& buildVersion,
          const std::shared_ptr<ksconfiguration::IConfigurationHub>& configurationHub, VornickOptions options);

  std::int32_t WriteRuntimeInfo(ksapplog::ILoggingImpl& logger);
  std::int32_t InitNetwork(StaticConfiguration staticConfiguration);
  void OnMachineSettingsCreated(StaticConfiguration staticConfiguration);
  void ReadStaticConfiguration();
  void ApplyLogSettings(ksapplog::ILoggingImpl& logger);
  std::int32_t DetectDevice();
  void StartNetwork(ksapplog::ILoggingImpl& logger);
  std::int32_t InitIpc();
  std::int32_t ConnectToNetworkSide();
  void InitAuditLog();
  void InitSessionHandling();
  void InitIpcSettingsAndClock();
  void InitStateExporter();
  void InitManagedDevice();
  void InitManagementPolicy();
  void CreateJumpGateEnrollment();

  std::vector<OutOfSessionModuleType> SelectModules(bool performanceMeasurement);
  void SetUpJumpGate(std::vector<OutOfSessionModuleType>& modules);
  void LogModuleStatuses(const std::vector<OutOfSessionModuleType>& modules);
  void InitAccessControl();
  void RegisterForInstantSupportModified();
  void InitSessionManagementConnector();
  void SendStartStatistics();
  void RunMainLoop();

  std::shared_ptr<kssettings::ISettings> GetGlobalSettings();
  std::shared_ptr<ksconfiguration::IConfigurationHub> LockConfigurationHub();

  const ksversion::BuildVersion m_BuildVersion;
  // Written by the network layer's statistics-configuration request, which
  // may come from its own threads; guarded by m_NetworkCallbackMutex.
  std::weak_ptr<ksconfiguration::IConfigurationHub> m_ConfigurationHub;
  ksstd::SignalConnection m_SessionPasswordSubscription;
  ksstd::SignalConnection m_SessionEndSubscription;
  std::shared_ptr<ControlCommandHandler> m_ControlCommandHandler;
  std::shared_ptr<MeetingCommandHandler> m_MeetingCommandHandler;
  std::shared_ptr<SessionCommandHandler> m_SessionCommandHandler;
  std::shared_ptr<KSCommandHandler> m_KSCommandHandler;
  std::shared_ptr<SessionManagerVornick> m_SessionManager;
  std::shared_ptr<ksconfig::KSNetwork> m_Network;
  std::shared_ptr<ksasyncwrapper::IIOServiceImpl> m_WorkerPool;
  std::shared_ptr<IVornickDevice> m_Device;
  std::shared_ptr<kshelper::DaemonRuntimeInfo::Provider> m_RuntimeInfoProvider;
  std::shared_ptr<IOutOfSessionModuleManager> m_ModuleManager;
  std::shared_ptr<ksnetwork::INetworkControl> m_NetworkControl;
  std::shared_ptr<MIDConfiguration> m_MIDConfiguration;
  std::shared_ptr<StateExporter::IStateExporter> m_StateExporter;
  std::shared_ptr<ManagementPolicy> m_ManagementPolicy;
  ksstd::SignalConnection m_LoggedInSubscription;
  std::vector<ksstd::SignalConnection> m_ManagedFlagSubscriptions;
  ksstd::SignalConnection m_InstantSupportSubscription;
  std::shared_ptr<AccessControl::AccessControl> m_AccessControl;
  std::shared_ptr<AgentSDK::SessionManagementConnector> m_SessionManagementConnector;
  std::unique_ptr<ITickWatchdogNotifier> m_WatchdogNotifier;
  std::shared_ptr<ksvornickstatistics::StatisticsEventsSender> m_StatisticsEventsSender;
  std::shared_ptr<ksoptout::OptOutManager> m_OptOutManager;
  // Guarded by m_NetworkCallbackMutex, like the configuration hub.
  std::shared_ptr<ksclientstatistics::StatisticsConfigurationAdapter> m_StatisticsConfiguration;
  std::shared_ptr<IManagedDevice> m_ManagedDevice;
  std::vector<ksstd::SignalConnection> m_StatisticsSubscriptions;
  std::shared_ptr<ksremotesettings::IpcRemoteSettingsHandler> m_RemoteSettingsHandler;
  std::shared_ptr<ksauditlog::AuditLogController> m_AuditLogController;
  std::shared_ptr<JumpGateEnrollment> m_JumpGateEnrollment;
  std::shared_ptr<JumpGateWipeManager> m_JumpGateWipeManager;

  // Not shared with other components: how this object is driven.
  const std::shared_ptr<IVornickFactory> m_Factory;
  const std::shared_ptr<IMainLoopClock> m_Clock;
  const std::shared_ptr<ksclientbase::IProcessControl> m_ProcessControl;
  const std::chrono::milliseconds m_NetworkSideTimeout;
  std::shared_ptr<ksapplog::ILoggingImpl> m_Logger;
  // The log settings facade holds its store weakly.
  std::shared_ptr<ksapplog::ILogSettingsStore> m_LogSettingsStore;
  std::shared_ptr<IAgentIpcEndpoint> m_Ipc;
  std::mutex m_NetworkCallbackMutex;
  bool m_ShutDown = false;
};

}  // namespace ksvornick
