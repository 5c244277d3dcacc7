#include "agent/framework/sessions/daemon_sessions.h"

#include "agent/framework/access/app_communication_consumer.h"
#include "agent/framework/access/connection_check.h"
#include "agent/framework/access/web_control_server_module.h"
#include "agent/framework/ipc_command_handlers.h"
#include "agent/framework/session_management_connector.h"
#include "agent/framework/session_manager_vornick.h"
#include "agent/modules/filetransfer/file_transfer.h"
#include "ipc/inter_process_base.h"

namespace ksvornick {

std::shared_ptr<SessionManagerVornick> CreateDaemonSessionManager(const SessionManagerInputs& inputs) {
  SessionManagerDependencies dependencies;
  dependencies.moduleManager = inputs.moduleManager;
  dependencies.workerPool = inputs.workerPool;
  dependencies.settings = inputs.settings;
  dependencies.ipc = ksinterprocessbase::GetCurrentIpc();
  dependencies.auditLog = inputs.auditLogController;

  SessionManagerServices& services = dependencies.services;
  services.makeConnectionCheckFactory = [](const std::weak_ptr<kssettings::ISettings>& settings,
                                           std::int32_t connectionCount) {
    return std::make_shared<ConnectionCheckFactory>(settings, connectionCount);
  };
  services.makeConfirmationImpossibleChecker = [](const std::weak_ptr<kssettings::ISettings>& settings,
                                                  const std::weak_ptr<IOutOfSessionModuleManager>& moduleManager) {
    return std::make_shared<ConfirmationImpossibleChecker>(settings, moduleManager);
  };
  services.modules.webControl = [](const std::weak_ptr<ksasyncwrapper::IIOServiceImpl>& context,
                                   const std::string& applicationUrl, bool navigationPanel,
                                   kssessionmodulebase::SenderWrapperFunction senderWrapper,
                                   kssessionmodulebase::ReceiverWrapperFunction receiverWrapper)
      -> std::shared_ptr<kssessionmodulebase::SessionModuleBase> {
    return WebControlServerModule::Create(context, applicationUrl, navigationPanel, std::move(senderWrapper),
                                          std::move(receiverWrapper));
  };
  // Remote support is not built yet: the bridges are made, and keep their
  // status handlers, but have no module to wire.
  services.deviceFileTransfer = std::make_shared<DeviceFileTransferServices>(nullptr);
  // The login server, the session components, remote support, the classic
  // file transfer, the audit feature, the data transceiver and the remote-screen, remote-
  // shell, port-forwarding and augmented-session modules join here as their
  // subsystems become part of the build.
  return SessionManagerVornick::Create(std::move(dependencies));
}

IpcCommandHandlers CreateDaemonCommandHandlers(const std::shared_ptr<kssettings::ISettings>& machineSettings) {
  const std::shared_ptr<ksinterprocessbase::IInterProcessBase> ipc = ksinterprocessbase::GetCurrentIpc();
  const CommandSourceCheck trusted =
      MakeNetworkSideSourceCheck(std::dynamic_pointer_cast<ksinterprocessbase::InterProcessBase>(ipc));
  IpcCommandHandlers handlers;
  handlers.control = ControlCommandHandler::Create(machineSettings, trusted, ipc);
  handlers.meeting = MeetingCommandHandler::Create(ipc);
  handlers.session = SessionCommandHandler::Create(trusted, {}, ipc);
  handlers.ks = KSCommandHandler::Create(ipc);
  return handlers;
}

std::shared_ptr<AgentSDK::SessionManagementConnector> CreateDaemonSessionManagementConnector(
    const std::shared_ptr<IOutOfSessionModuleConsumer>& appCommunication,
    const std::shared_ptr<SessionManagerVornick>& sessionManager) {
  const auto consumer =
      std::dynamic_pointer_cast<RemoteScreenAppCommunication::IRemoteScreenAppCommunicationConsumer>(appCommunication);
  if (!consumer || !sessionManager) {
    return nullptr;
  }
  return AgentSDK::SessionManagementConnector::Create(consumer, sessionManager);
}

}  // namespace ksvornick
