#include "ipc/ipc_connector.h"

#include "base/log_format.h"
#include "ipc/control_center_ipc.h"
#include "ipc/daemon_runtime_info.h"
#include "ipc/ipc_secret.h"

#include <optional>
#include <utility>

namespace ksinterprocessbase {

IpcSettings::IpcSettings(uint16_t defaultPort, uint8_t flag1, uint8_t flag2, uint8_t flag3)
    : m_DefaultPort(defaultPort), m_Flags{flag1, flag2, flag3} {}

uint16_t IpcSettings::GetIpcPort() const {
  auto provider = kshelper::DaemonRuntimeInfo::GetProvider();
  if (!provider) {
    return m_DefaultPort;
  }
  if (provider->writer) {
    return provider->writer->GetIpcPort();
  }
  if (provider->reader) {
    return static_cast<uint16_t>(provider->reader->ReadIpcPort());
  }
  return m_DefaultPort;
}

std::unique_ptr<IIpcConnector> CreateIpcConnector(const ksversion::BuildVersion& version,
                                                  const InterProcessConfiguration& parameters,
                                                  const IpcHandlerList& handlers, uint32_t processType,
                                                  IpcConnectorEnvironment environment) {
  auto ipc = std::make_shared<Internal::InterProcessCommunication>(processType, version, parameters,
                                                                   std::move(environment.dependencies));
  ipc->SetIpcSettings(std::make_shared<IpcSettings>(kDefaultIpcPort, 0, 1, 0));
  ipc->SetSecureNetwork(SecureNetwork::GetInstance().as_nullable());
  for (const auto& handler : handlers) {
    IpcCommandHandlerBase::RegisterForCommands(handler, ipc);
  }
  return std::make_unique<Internal::IpcConnector>(std::move(ipc), std::move(environment.secretDirectory));
}

namespace Internal {

void ThrowConnectionFailure(int32_t code) {
  switch (code) {
    case 1:
      throw IIpcConnector::ConnectionError("Establishing a connection to service failed - internal error");
    case 2:
      throw IIpcConnector::ConnectionError(
          "Establishing a connection to service failed - internal error with admin verification");
    case 3:
      throw IIpcConnector::ConnectionError("Establishing a connection to service failed");
    case 4:
      throw IIpcConnector::ConnectionError("Establishing a connection to service failed - authentication failed");
    case 5:
      throw IIpcConnector::AccessDenied("Establishing a connection to service failed - access denied");
    case 6:
      throw IIpcConnector::ConnectionError(
          "Establishing a connection to service failed - authentication challenge mismatch");
    default:
      throw IIpcConnector::ConnectionError("Establishing a connection to service failed - unknown reason");
  }
}

// ---------------------------------------------------------------------------
// InterProcessCommunication

InterProcessCommunication::InterProcessCommunication(uint32_t ownProcessType, const ksversion::BuildVersion& version,
                                                     const InterProcessConfiguration& configuration,
                                                     InterProcessDependencies dependencies)
    : InterProcessBase(ownProcessType, version, configuration, std::move(dependencies)),
      m_ControlCenter(std::make_shared<DeviceManagement::ControlCenterIPC>()) {
  // Handlers of control commands (the remote-settings answer among them)
  // need a dispatcher to register with.
  SetCommandDispatcher(kControlCommandClass, std::make_shared<IpcCommandDispatcher>());
  m_ControlCenter->AttachTo(*this);
}

void InterProcessCommunication::SetIpcSettings(std::shared_ptr<IIpcSettings> settings) {
  std::lock_guard lock(m_SettingsMutex);
  m_Settings = std::move(settings);
}

std::shared_ptr<IIpcSettings> InterProcessCommunication::GetIpcSettings() const {
  std::lock_guard lock(m_SettingsMutex);
  return m_Settings;
}

void InterProcessCommunication::SetSecureNetwork(std::shared_ptr<SecureNetwork> secureNetwork) {
  std::lock_guard lock(m_SettingsMutex);
  m_SecureNetwork = std::move(secureNetwork);
}

void InterProcessCommunication::ProcessControlCommand(const ksbcommand::BCommandPtr& command) {
  if (DispatchToRegisteredHandlers(command)) {
    return;
  }
  switch (command->GetCommandType()) {
    case kControlInitIPCResponse:
      ReceivedInitIpcResponse(command);
      return;
    case 3:
    case 39:
      // Announcements a command-line process has no use for.
      return;
    case kControlSecureNetworkSendAck: {
      std::shared_ptr<SecureNetwork> secureNetwork;
      {
        std::lock_guard lock(m_SettingsMutex);
        secureNetwork = m_SecureNetwork;
      }
      if (secureNetwork) {
        secureNetwork->HandleAcknowledge(*command);
      } else {
        kslogging::Log(kslogging::Warning,
                       L"InterProcessCommunication::ProcessControlCommand: acknowledgement without secure network");
      }
      return;
    }
    default:
      InterProcessBase::ProcessControlCommand(command);
      return;
  }
}

void InterProcessCommunication::EventConnectionClosed() {
  InterProcessBase::EventConnectionClosed();
  // Whoever waits for the connection must not wait for a peer that left.
  CancelConnectedWait();
}

void InterProcessCommunication::EventConnectFailed() { CancelConnectedWait(); }

void InterProcessCommunication::EventReadFailed() { CancelConnectedWait(); }

void InterProcessCommunication::OnIpcTerminated() { CancelConnectedWait(); }

void InterProcessCommunication::StopCommunication(int32_t reason) {
  CancelConnectedWait();
  InterProcessBase::StopCommunication(reason);
  std::shared_ptr<SecureNetwork> secureNetwork;
  {
    std::lock_guard lock(m_SettingsMutex);
    secureNetwork.swap(m_SecureNetwork);
  }
}

// ---------------------------------------------------------------------------
// IPCRemoteSettingsNoOpHandler

IPCRemoteSettingsNoOpHandler::IPCRemoteSettingsNoOpHandler(const std::shared_ptr<IInterProcessBase>& ipc)
    : m_Ipc(ipc) {}

void IPCRemoteSettingsNoOpHandler::GetCommandsToRegister(CommandsToRegister& commands) {
  commands[kControlCommandClass][0].insert(kControlRemoteSettingsOffer);
}

bool IPCRemoteSettingsNoOpHandler::HandleIpcCommand(const std::shared_ptr<ksbcommand::BCommand>& command) {
  if (!command || command->GetCommandClass() != kControlCommandClass ||
      command->GetCommandType() != kControlRemoteSettingsOffer) {
    return false;
  }
  auto ipc = m_Ipc.lock();
  if (!ipc) {
    return false;
  }
  ksbcommand::BCommand declined(kControlRemoteSettingsDeclined, kControlCommandClass);
  declined.SetParamValue(1, ksbcommand::ParamValue());
  ipc->SendCommand(declined, kProcessTypeService, nullptr, 0, false, IInterProcessBase::kNoAdminVerification);
  return true;
}

// ---------------------------------------------------------------------------
// IpcConnector

IpcConnector::IpcConnector(std::shared_ptr<InterProcessCommunication> ipc, std::filesystem::path secretDirectory)
    : m_Ipc(std::move(ipc)), m_SecretDirectory(std::move(secretDirectory)) {
  SetCurrentIpc(m_Ipc);
}

IpcConnector::~IpcConnector() {
  m_Ipc->SetReadyToProcessCommands(false);
  SetCurrentIpc(nullptr);
  m_Ipc->ShutDown(kReasonConnectionClosed, true);
}

std::shared_ptr<IInterProcessBase> IpcConnector::Connect() {
  if (m_Ipc->GetConnectionState() == ConnectionState::kFinalized) {
    return m_Ipc;
  }

  // Without the secret the daemon would refuse us anyway; say why instead
  // of making it close the connection.
  std::optional<IpcSecret> secret = ReadIpcSecret(m_SecretDirectory);
  if (!secret) {
    kslogging::Log(kslogging::Error, L"IpcConnector::Connect: IPC secret not readable");
    ThrowConnectionFailure(4);
  }

  m_NoOpHandler = std::make_shared<IPCRemoteSettingsNoOpHandler>(m_Ipc);
  IpcCommandHandlerBase::RegisterForCommands(m_NoOpHandler, m_Ipc);

  auto settings = m_Ipc->GetIpcSettings();
  const uint16_t port = settings ? settings->GetIpcPort() : kDefaultIpcPort;
  bool daemonRunning = false;
  if (auto provider = kshelper::DaemonRuntimeInfo::GetProvider(); provider && provider->reader) {
    daemonRunning = provider->reader->IsDaemonRunning();
  }

  const int32_t code = m_Ipc->ConnectToOtherProcess(port, 1, daemonRunning, ToCustomIpcSecret(*secret));
  if (code == kConnectResultConnected) {
    m_Ipc->SetReadyToProcessCommands(true);
    return m_Ipc;
  }
  ThrowConnectionFailure(code);
}

}  // namespace Internal
}  // namespace ksinterprocessbase
