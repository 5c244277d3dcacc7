#pragma once

// The daemon's factory for this build. Where a subsystem is part of the
// build it makes the real object; where it is not, it makes a stand-in that
// says so once in the log and answers "offline" / "not present", never
// pretending to be connected or enabled. Each stand-in names the work that
// replaces it.

#include "agent/framework/vornick_factory.h"

#include <memory>

namespace ksnetwork {
class IServiceCommandResponder;
}

namespace ksvornick {

class StandInVornickFactory final : public IVornickFactory {
 public:
  // `responder` answers the requests that command-line processes address
  // to the service; null takes ksnetwork::GetDefaultServiceCommandResponder().
  explicit StandInVornickFactory(std::shared_ptr<ksnetwork::IServiceCommandResponder> responder = nullptr);
  ~StandInVornickFactory() override;

  void InitializeProcessorDispatch() override;
  std::shared_ptr<kshelper::DaemonRuntimeInfo::IWriter> CreateRuntimeInfoWriter() override;
  INetworkLayer& GetNetworkLayer() override;
  std::shared_ptr<IVornickDevice> DetectDevice(const std::weak_ptr<kssettings::ISettings>& settings) override;
  std::shared_ptr<MIDConfiguration> CreateMIDConfiguration() override;
  std::unique_ptr<ITickWatchdogNotifier> CreateWatchdogNotifier() override;
  std::shared_ptr<IAgentIpcEndpoint> CreateAgentIpc(const std::shared_ptr<ksnetwork::INetworkControl>& networkControl,
                                                    const ksversion::BuildVersion& version,
                                                    const std::shared_ptr<ksconfiguration::IConfigurationHub>& hub,
                                                    ksasyncwrapper::IIOServiceImpl& workerPool) override;
  std::shared_ptr<ksauditlog::AuditLogController> CreateAuditLogController(
      const std::shared_ptr<kssettings::ISettings>& userSettings,
      const std::shared_ptr<IAgentIpcEndpoint>& ipc) override;
  std::shared_ptr<SessionManagerVornick> CreateSessionManager(const SessionManagerInputs& inputs) override;
  IpcCommandHandlers CreateCommandHandlers(const std::shared_ptr<IAgentIpcEndpoint>& ipc,
                                           const std::shared_ptr<kssettings::ISettings>& settings) override;
  std::shared_ptr<ksremotesettings::IpcRemoteSettingsHandler> CreateRemoteSettingsHandler(
      const std::shared_ptr<kssettings::ISettings>& userSettings,
      const std::shared_ptr<IAgentIpcEndpoint>& ipc) override;
  bool InitializeNameCache() override;
  void SendGeneralStatistic(IAgentIpcEndpoint& ipc, std::int32_t number, std::uint32_t value) override;
  std::shared_ptr<ksclientstatistics::StatisticsConfigurationAdapter> CreateStatisticsConfiguration(
      const std::shared_ptr<kssettings::ISettings>& settings,
      const std::shared_ptr<ksconfiguration::IConfigurationHub>& hub) override;
  std::shared_ptr<ksvornickstatistics::StatisticsEventsSender> CreateStatisticsEventsSender(
      const std::shared_ptr<kssettings::ISettings>& settings, const ksversion::BuildVersion& version,
      const std::shared_ptr<IAgentIpcEndpoint>& ipc,
      const std::weak_ptr<ksclientstatistics::StatisticsConfigurationAdapter>& statisticsConfiguration) override;
  std::shared_ptr<ksoptout::OptOutManager> CreateOptOutManager(
      const std::shared_ptr<ksclientstatistics::StatisticsConfigurationAdapter>& statisticsConfiguration,
      const std::shared_ptr<kssettings::ISettings>& settings,
      const std::shared_ptr<ksconfiguration::IConfigurationHub>& hub) override;
  std::shared_ptr<StateExporter::IStateExporter> CreateStateExporter(
      const std::string& infoFilePath, const std::weak_ptr<kssettings::ISettings>& userSettings,
      const std::shared_ptr<MDv2::IManagedDeviceInterface>& managedDeviceInterface,
      const std::string& sessionPasswordText) override;
  std::shared_ptr<IManagedDevice> CreateManagedDevice(
      const std::weak_ptr<kssettings::ISettings>& settings,
      const std::shared_ptr<ksconfig::NetworkManagedDevice>& networkManagedDevice) override;
  std::shared_ptr<JumpGateEnrollment> CreateJumpGateEnrollment(
      const std::shared_ptr<IAgentIpcEndpoint>& ipc, const std::shared_ptr<kssettings::ISettings>& settings) override;
  std::shared_ptr<JumpGateWipeManager> CreateJumpGateWipeManager(
      const std::shared_ptr<IOutOfSessionModuleConsumer>& jumpGateModule) override;
  std::shared_ptr<AccessControl::AccessControl> CreateAccessControl(
      const std::weak_ptr<IOutOfSessionModuleConsumer>& appCommunication,
      const std::weak_ptr<IOutOfSessionModuleConsumer>& agentConfiguration,
      const std::weak_ptr<kssettings::ISettings>& settings) override;
  std::shared_ptr<AgentSDK::SessionManagementConnector> CreateSessionManagementConnector(
      const std::shared_ptr<IOutOfSessionModuleConsumer>& appCommunication,
      const std::shared_ptr<SessionManagerVornick>& sessionManager) override;
  std::optional<std::int32_t> RunStaticConfiguration(const std::string& path,
                                                     const std::shared_ptr<kssettings::ISettings>& settings) override;
  std::optional<std::int64_t> ReadMachineSettingsFileInteger(const std::wstring& key) override;

 private:
  class NetworkLayer;
  const std::unique_ptr<NetworkLayer> m_NetworkLayer;
};

}  // namespace ksvornick
