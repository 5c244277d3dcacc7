#pragma once

// The bridge between one incoming remote-support session's file-transfer
// module and the session's classic file transfer. Made by the session
// manager when the session switches to server mode and kept for the
// session's life. Once the session reaches the running state it wires the
// module's two command paths:
//   file-transfer commands -> the classic file-transfer feature (its answer
//                             tells the module whether they were handled)
//   received type-7 commands -> the session's information server
// Reaching that state again wires the module again; the newer handlers
// replace the older ones.
//
// Threads: state changes arrive on the session's state-signal thread,
// commands on the module's threads. The bridge has no lock: every handler
// holds it weakly and does nothing once it is gone.

#include "agent/framework/session_manager_vornick.h"
#include "base/signal.h"

#include <cstdint>
#include <memory>

namespace ksremotesupport {
class IRSModuleManagers;
class ISessionIncomingRemoteSupport;
}  // namespace ksremotesupport
namespace ksbasesessioncomponents {
class SessionInformationServer;
}
namespace ksclassicalfiletransfer {
class IFileTransferStatusHandler;
class ISessionFeatureClassicalFileTransfer;
}  // namespace ksclassicalfiletransfer
namespace ksbcommand {
class BCommand;
}

namespace ksvornick {

class FileTransfer : public std::enable_shared_from_this<FileTransfer> {
 public:
  // The session state in which the module's command paths are wired.
  static constexpr std::int32_t kWiringState = 4;

  // Empty when the session is gone. `moduleManagers` finds the session's
  // module manager; without it the bridge never wires anything.
  static std::shared_ptr<FileTransfer> Create(
      std::int32_t sessionId, const std::shared_ptr<ksbasesessioncomponents::SessionInformationServer>& information,
      const std::shared_ptr<ksclassicalfiletransfer::IFileTransferStatusHandler>& statusHandler,
      const std::shared_ptr<ksclassicalfiletransfer::ISessionFeatureClassicalFileTransfer>& feature,
      const std::weak_ptr<ksremotesupport::ISessionIncomingRemoteSupport>& session,
      const std::shared_ptr<ksremotesupport::IRSModuleManagers>& moduleManagers);

  FileTransfer(const FileTransfer&) = delete;
  FileTransfer& operator=(const FileTransfer&) = delete;
  ~FileTransfer();

  // Subscribes to the session's state changes, replacing an earlier
  // subscription.
  void Init(ksremotesupport::ISessionIncomingRemoteSupport& session);

 private:
  FileTransfer(std::int32_t sessionId, std::shared_ptr<ksbasesessioncomponents::SessionInformationServer> information,
               std::shared_ptr<ksclassicalfiletransfer::ISessionFeatureClassicalFileTransfer> feature,
               std::shared_ptr<ksclassicalfiletransfer::IFileTransferStatusHandler> statusHandler,
               std::shared_ptr<ksremotesupport::IRSModuleManagers> moduleManagers);

  void OnStateChanged(std::int32_t oldState, std::int32_t newState);
  void WireModule();
  bool HandleFileTransferCommand(const std::shared_ptr<ksbcommand::BCommand>& command);
  void HandleReceivedCommand(const std::shared_ptr<ksbcommand::BCommand>& command);

  const std::int32_t m_SessionId;
  const std::shared_ptr<ksbasesessioncomponents::SessionInformationServer> m_Information;
  const std::shared_ptr<ksclassicalfiletransfer::ISessionFeatureClassicalFileTransfer> m_Feature;
  // Only kept alive for the session.
  const std::shared_ptr<ksclassicalfiletransfer::IFileTransferStatusHandler> m_StatusHandler;
  const std::shared_ptr<ksremotesupport::IRSModuleManagers> m_ModuleManagers;
  ksstd::SignalConnection m_StateConnection;
};

// What the device side gives the session manager for every session: the
// status handler that logs the file-transfer reports and the bridge.
class DeviceFileTransferServices final : public IDeviceFileTransferServices {
 public:
  // `moduleManagers` may be empty (no remote support in the build).
  explicit DeviceFileTransferServices(std::shared_ptr<ksremotesupport::IRSModuleManagers> moduleManagers);

  std::shared_ptr<ksclassicalfiletransfer::IFileTransferStatusHandler> CreateStatusHandler() override;
  std::shared_ptr<FileTransfer> CreateFileTransfer(
      std::int32_t sessionId, const std::shared_ptr<ksbasesessioncomponents::SessionInformationServer>& information,
      const std::shared_ptr<ksclassicalfiletransfer::IFileTransferStatusHandler>& statusHandler,
      const std::shared_ptr<ksclassicalfiletransfer::ISessionFeatureClassicalFileTransfer>& feature,
      const std::weak_ptr<ksremotesupport::ISessionIncomingRemoteSupport>& session) override;

 private:
  const std::shared_ptr<ksremotesupport::IRSModuleManagers> m_ModuleManagers;
};

}  // namespace ksvornick
