#pragma once

// How a command-line process of the agent reaches the running daemon: it
// finds the daemon's IPC port through the runtime-info files (trusted only
// while the daemon holds their lock), connects over local TCP, proves the
// IPC secret in the handshake and hands back the connected IPC object.
// Every failure becomes an exception whose text the command prints after
// "ERROR: ".
//
// IpcConnector life cycle: created with an unconnected IPC object (which
// becomes the process's current IPC object) -> Connect() -> connected, or
// an exception -> destruction shuts the IPC object down and clears the
// current IPC object.

#include "base/build_version.h"
#include "ipc/command_dispatcher.h"
#include "ipc/inter_process_base.h"
#include "ipc/secure_network_ipc.h"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace ksinterprocessbase {

namespace DeviceManagement {
class ControlCenterIPC;
}

class IIpcConnector {
 public:
  class ConnectionError : public std::runtime_error {
   public:
    using std::runtime_error::runtime_error;
  };
  // Missing rights; callers that do not care may catch it as a
  // ConnectionError.
  class AccessDenied : public ConnectionError {
   public:
    using ConnectionError::ConnectionError;
  };

  virtual ~IIpcConnector() = default;
  // The connected IPC object; throws ConnectionError or AccessDenied.
  virtual std::shared_ptr<IInterProcessBase> Connect() = 0;
};

class IIpcSettings {
 public:
  virtual ~IIpcSettings() = default;
  virtual uint16_t GetIpcPort() const = 0;
  virtual bool UseSharedMemoryIPC() const = 0;
  virtual bool UseSharedMemoryIPCFallback() const = 0;
};

inline constexpr uint16_t kDefaultIpcPort = 5939;

// The daemon's port as this process can know it: its own writer in the
// daemon, the reader of the daemon's files elsewhere, else the default.
class IpcSettings : public IIpcSettings {
 public:
  // The flags are carried for callers that inspect them; nothing here
  // reads them.
  IpcSettings(uint16_t defaultPort, uint8_t flag1, uint8_t flag2, uint8_t flag3);

  uint16_t GetIpcPort() const override;
  bool UseSharedMemoryIPC() const override { return false; }
  bool UseSharedMemoryIPCFallback() const override { return false; }

 private:
  uint16_t m_DefaultPort;
  uint8_t m_Flags[3];
};

using IpcHandlerList = std::vector<std::shared_ptr<IpcCommandHandlerBase>>;

// Where the connector finds what it needs besides the IPC parameters.
struct IpcConnectorEnvironment {
  // The daemon's library directory, holding the IPC secret file.
  std::filesystem::path secretDirectory;
  // Passed on to the IPC object (timers, administrator proof).
  InterProcessDependencies dependencies;
};

std::unique_ptr<IIpcConnector> CreateIpcConnector(const ksversion::BuildVersion& version,
                                                  const InterProcessConfiguration& parameters,
                                                  const IpcHandlerList& handlers, uint32_t processType,
                                                  IpcConnectorEnvironment environment);

namespace Internal {

// Control command types this process answers during the connection.
inline constexpr uint8_t kControlRemoteSettingsOffer = 96;
inline constexpr uint8_t kControlRemoteSettingsDeclined = 108;

// The text of each ConnectToOtherProcess answer other than 0, thrown as the
// matching exception.
[[noreturn]] void ThrowConnectionFailure(int32_t code);

// The command-line process's IPC object. It also sets up what the process
// serves over it: the control center's commands.
class InterProcessCommunication : public InterProcessBase {
 public:
  InterProcessCommunication(uint32_t ownProcessType, const ksversion::BuildVersion& version,
                            const InterProcessConfiguration& configuration,
                            InterProcessDependencies dependencies = {});

  void SetIpcSettings(std::shared_ptr<IIpcSettings> settings);
  std::shared_ptr<IIpcSettings> GetIpcSettings() const;
  // The process's secure network over IPC, which hears the acknowledgements
  // of its sends; dropped when the communication stops.
  void SetSecureNetwork(std::shared_ptr<SecureNetwork> secureNetwork);

 protected:
  void ProcessControlCommand(const ksbcommand::BCommandPtr& command) override;
  void EventConnectionClosed() override;
  void EventConnectFailed() override;
  void EventReadFailed() override;
  void OnIpcTerminated() override;
  void StopCommunication(int32_t reason) override;
  int32_t GetEndpointCode() const override { return 67; }

 private:
  // Guards both pointers below.
  mutable std::mutex m_SettingsMutex;
  std::shared_ptr<IIpcSettings> m_Settings;
  std::shared_ptr<SecureNetwork> m_SecureNetwork;
  const std::shared_ptr<DeviceManagement::ControlCenterIPC> m_ControlCenter;
};

// Declines the daemon's remote-settings offer: a command-line process keeps
// no settings of its own, and the daemon holds back its InitIPC answer until
// it hears either way.
class IPCRemoteSettingsNoOpHandler : public IpcCommandHandlerBase {
 public:
  explicit IPCRemoteSettingsNoOpHandler(const std::shared_ptr<IInterProcessBase>& ipc);

  void GetCommandsToRegister(CommandsToRegister& commands) override;
  bool HandleIpcCommand(const std::shared_ptr<ksbcommand::BCommand>& command) override;

 private:
  std::weak_ptr<IInterProcessBase> m_Ipc;
};

class IpcConnector : public IIpcConnector {
 public:
  IpcConnector(std::shared_ptr<InterProcessCommunication> ipc, std::filesystem::path secretDirectory);
  ~IpcConnector() override;
  IpcConnector(const IpcConnector&) = delete;
  IpcConnector& operator=(const IpcConnector&) = delete;

  std::shared_ptr<IInterProcessBase> Connect() override;

 private:
  std::shared_ptr<InterProcessCommunication> m_Ipc;
  const std::filesystem::path m_SecretDirectory;
  std::shared_ptr<IPCRemoteSettingsNoOpHandler> m_NoOpHandler;
};

}  // namespace Internal
}  // namespace ksinterprocessbase
