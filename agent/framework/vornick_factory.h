#pragma once

// Everything the daemon's core builds but does not implement itself, made
// through one factory so that the core's order and decisions can be tested
// with recording fakes, and so that subsystems which are not part of this
// build can be replaced by honest stand-ins (stand_in_vornick_factory.h).
//
// A creation that answers empty means "not available"; the core logs it
// and goes on without the object unless the object is required.

#include "agent/framework/ipc_command_handlers.h"
#include "base/build_version.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace kssettings {
class ISettings;
}
namespace ksconfiguration {
class IConfigurationHub;
}
namespace ksasyncwrapper {
class IIOServiceImpl;
}
namespace kshelper::DaemonRuntimeInfo {
class IWriter;
}
namespace ksnetwork {
class INetworkControl;
}
namespace ksconfig {
class NetworkManagedDevice;
}
namespace MDv2 {
class IManagedDeviceInterface;
}
namespace ksauditlog {
class AuditLogController;
}
namespace ksremotesettings {
class IpcRemoteSettingsHandler;
}
namespace ksoptout {
class OptOutManager;
}
namespace ksclientstatistics {
class StatisticsConfigurationAdapter;
}
namespace ksvornickstatistics {
class StatisticsEventsSender;
}

namespace ksvornick {

class IAgentIpcEndpoint;
class IManagedDevice;
class IOutOfSessionModuleConsumer;
class IOutOfSessionModuleManager;
class INetworkLayer;
class ITickWatchdogNotifier;
class IVornickDevice;
class JumpGateEnrollment;
class JumpGateWipeManager;
class MIDConfiguration;
class SessionManagerVornick;
namespace AccessControl {
class AccessControl;
}
namespace AgentSDK {
class SessionManagementConnector;
}
namespace StateExporter {
class IStateExporter;
}

struct IpcCommandHandlers {
  std::shared_ptr<ControlCommandHandler> control;
  std::shared_ptr<MeetingCommandHandler> meeting;
  std::shared_ptr<SessionCommandHandler> session;
  std::shared_ptr<KSCommandHandler> ks;
};

struct SessionManagerInputs {
  std::weak_ptr<IOutOfSessionModuleManager> moduleManager;
  std::weak_ptr<ksasyncwrapper::IIOServiceImpl> workerPool;
  std::weak_ptr<kssettings::ISettings> settings;
  std::weak_ptr<ksauditlog::AuditLogController> auditLogController;
  std::shared_ptr<IAgentIpcEndpoint> ipc;
};

class IVornickFactory {
 public:
  virtual ~IVornickFactory() = default;

  // The image-processing kit's processor dispatch.
  virtual void InitializeProcessorDispatch() = 0;
  // Required: the process-ID and IPC-port files of the run directory.
  virtual std::shared_ptr<kshelper::DaemonRuntimeInfo::IWriter> CreateRuntimeInfoWriter() = 0;
  // Lives as long as the factory.
  virtual INetworkLayer& GetNetworkLayer() = 0;
  // Required: empty when the device type is unknown.
  virtual std::shared_ptr<IVornickDevice> DetectDevice(const std::weak_ptr<kssettings::ISettings>& settings) = 0;
  virtual std::shared_ptr<MIDConfiguration> CreateMIDConfiguration() = 0;
  // Empty when the daemon does not run under a service manager.
  virtual std::unique_ptr<ITickWatchdogNotifier> CreateWatchdogNotifier() = 0;

  // Required: the agent's IPC object, installed process-wide, on the network
  // control's in-process connector.
  virtual std::shared_ptr<IAgentIpcEndpoint> CreateAgentIpc(
      const std::shared_ptr<ksnetwork::INetworkControl>& networkControl, const ksversion::BuildVersion& version,
      const std::shared_ptr<ksconfiguration::IConfigurationHub>& hub, ksasyncwrapper::IIOServiceImpl& workerPool) = 0;
  virtual std::shared_ptr<ksauditlog::AuditLogController> CreateAuditLogController(
      const std::shared_ptr<kssettings::ISettings>& userSettings, const std::shared_ptr<IAgentIpcEndpoint>& ipc) = 0;
  virtual std::shared_ptr<SessionManagerVornick> CreateSessionManager(const SessionManagerInputs& inputs) = 0;
  virtual IpcCommandHandlers CreateCommandHandlers(const std::shared_ptr<IAgentIpcEndpoint>& ipc,
                                                   const std::shared_ptr<kssettings::ISettings>& settings) = 0;
  virtual std::shared_ptr<ksremotesettings::IpcRemoteSettingsHandler> CreateRemoteSettingsHandler(
      const std::shared_ptr<kssettings::ISettings>& userSettings, const std::shared_ptr<IAgentIpcEndpoint>& ipc) = 0;
  // Required: false when the process-wide name cache could not be made.
  virtual bool InitializeNameCache() = 0;

  virtual void SendGeneralStatistic(IAgentIpcEndpoint& ipc, std::int32_t number, std::uint32_t value) = 0;
  virtual std::shared_ptr<ksclientstatistics::StatisticsConfigurationAdapter> CreateStatisticsConfiguration(
      const std::shared_ptr<kssettings::ISettings>& settings,
      const std::shared_ptr<ksconfiguration::IConfigurationHub>& hub) = 0;
  virtual std::shared_ptr<ksvornickstatistics::StatisticsEventsSender> CreateStatisticsEventsSender(
      const std::shared_ptr<kssettings::ISettings>& settings, const ksversion::BuildVersion& version,
      const std::shared_ptr<IAgentIpcEndpoint>& ipc,
      const std::weak_ptr<ksclientstatistics::StatisticsConfigurationAdapter>& statisticsConfiguration) = 0;
  virtual std::shared_ptr<ksoptout::OptOutManager> CreateOptOutManager(
      const std::shared_ptr<ksclientstatistics::StatisticsConfigurationAdapter>& statisticsConfiguration,
      const std::shared_ptr<kssettings::ISettings>& settings,
      const std::shared_ptr<ksconfiguration::IConfigurationHub>& hub) = 0;

  virtual std::shared_ptr<StateExporter::IStateExporter> CreateStateExporter(
      const std::string& infoFilePath, const std::weak_ptr<kssettings::ISettings>& userSettings,
      const std::shared_ptr<MDv2::IManagedDeviceInterface>& managedDeviceInterface,
      const std::string& sessionPasswordText) = 0;
  virtual std::shared_ptr<IManagedDevice> CreateManagedDevice(
      const std::weak_ptr<kssettings::ISettings>& settings,
      const std::shared_ptr<ksconfig::NetworkManagedDevice>& networkManagedDevice) = 0;
  virtual std::shared_ptr<JumpGateEnrollment> CreateJumpGateEnrollment(
      const std::shared_ptr<IAgentIpcEndpoint>& ipc, const std::shared_ptr<kssettings::ISettings>& settings) = 0;
  virtual std::shared_ptr<JumpGateWipeManager> CreateJumpGateWipeManager(
      const std::shared_ptr<IOutOfSessionModuleConsumer>& jumpGateModule) = 0;
  virtual std::shared_ptr<AccessControl::AccessControl> CreateAccessControl(
      const std::weak_ptr<IOutOfSessionModuleConsumer>& appCommunication,
      const std::weak_ptr<IOutOfSessionModuleConsumer>& agentConfiguration,
      const std::weak_ptr<kssettings::ISettings>& settings) = 0;
  virtual std::shared_ptr<AgentSDK::SessionManagementConnector> CreateSessionManagementConnector(
      const std::shared_ptr<IOutOfSessionModuleConsumer>& appCommunication,
      const std::shared_ptr<SessionManagerVornick>& sessionManager) = 0;

  // The static configuration file's parser: 0 success, 1 internal error, 2
  // file not found, 3 settings not writable; nothing when there is no parser.
  virtual std::optional<std::int32_t> RunStaticConfiguration(
      const std::string& path, const std::shared_ptr<kssettings::ISettings>& settings) = 0;
  // An integer as the machine settings file holds it; nothing when the file
  // cannot be read or has no such integer.
  virtual std::optional<std::int64_t> ReadMachineSettingsFileInteger(const std::wstring& key) = 0;
};

}  // namespace ksvornick
