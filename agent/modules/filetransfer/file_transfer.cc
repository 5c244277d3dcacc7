#include "agent/modules/filetransfer/file_transfer.h"

#include "agent/modules/filetransfer/classical_file_transfer_status_handler.h"
#include "base/log_format.h"
#include "session/components/session_components.h"
#include "support/remotesupport/remote_support.h"
#include "support/remotesupport/rs_module_manager.h"
#include "transfer/classicalfiletransfer/session_file_transfer.h"

#include <utility>

namespace ksvornick {

std::shared_ptr<FileTransfer> FileTransfer::Create(
    std::int32_t sessionId, const std::shared_ptr<ksbasesessioncomponents::SessionInformationServer>& information,
    const std::shared_ptr<ksclassicalfiletransfer::IFileTransferStatusHandler>& statusHandler,
    const std::shared_ptr<ksclassicalfiletransfer::ISessionFeatureClassicalFileTransfer>& feature,
    const std::weak_ptr<ksremotesupport::ISessionIncomingRemoteSupport>& session,
    const std::shared_ptr<ksremotesupport::IRSModuleManagers>& moduleManagers) {
  const std::shared_ptr<ksremotesupport::ISessionIncomingRemoteSupport> liveSession = session.lock();
  if (!liveSession) {
    return nullptr;
  }
  std::shared_ptr<FileTransfer> bridge(
      new FileTransfer(sessionId, information, feature, statusHandler, moduleManagers));
  bridge->Init(*liveSession);
  return bridge;
}

FileTransfer::FileTransfer(std::int32_t sessionId,
                           std::shared_ptr<ksbasesessioncomponents::SessionInformationServer> information,
                           std::shared_ptr<ksclassicalfiletransfer::ISessionFeatureClassicalFileTransfer> feature,
                           std::shared_ptr<ksclassicalfiletransfer::IFileTransferStatusHandler> statusHandler,
                           std::shared_ptr<ksremotesupport::IRSModuleManagers> moduleManagers)
    : m_SessionId(sessionId),
      m_Information(std::move(information)),
      m_Feature(std::move(feature)),
      m_StatusHandler(std::move(statusHandler)),
      m_ModuleManagers(std::move(moduleManagers)) {}

FileTransfer::~FileTransfer() = default;

void FileTransfer::Init(ksremotesupport::ISessionIncomingRemoteSupport& session) {
  const std::weak_ptr<FileTransfer> weakSelf = weak_from_this();
  m_StateConnection = session.SubscribeStateChanged([weakSelf](std::int32_t oldState, std::int32_t newState) {
    if (const std::shared_ptr<FileTransfer> self = weakSelf.lock()) {
      self->OnStateChanged(oldState, newState);
    }
  });
}

void FileTransfer::OnStateChanged(std::int32_t /*oldState*/, std::int32_t newState) {
  if (newState == kWiringState) {
    WireModule();
  }
}

void FileTransfer::WireModule() {
  if (!m_ModuleManagers) {
    return;
  }
  const std::shared_ptr<ksremotesupport::RSModuleManager_Server> manager = m_ModuleManagers->GetOrCreate(m_SessionId);
  if (!manager) {
    return;
  }
  const auto module = std::dynamic_pointer_cast<ksremotesupport::CFiletransferModule_Server>(
      manager->GetModule(ksremotesupport::RSModuleType_Filetransfer));
  if (!module) {
    kslogging::Log(kslogging::Warning, L"[Vornick] FileTransfer::WireModule: session %1% has no file-transfer module",
                   m_SessionId);
    return;
  }
  const std::weak_ptr<FileTransfer> weakSelf = weak_from_this();
  module->SetFTCommandHandler([weakSelf](const std::shared_ptr<ksbcommand::BCommand>& command) {
    const std::shared_ptr<FileTransfer> self = weakSelf.lock();
    return self && self->HandleFileTransferCommand(command);
  });
  module->SetReceivedType7Handler([weakSelf](const std::shared_ptr<ksbcommand::BCommand>& command) {
    if (const std::shared_ptr<FileTransfer> self = weakSelf.lock()) {
      self->HandleReceivedCommand(command);
    }
  });
}

bool FileTransfer::HandleFileTransferCommand(const std::shared_ptr<ksbcommand::BCommand>& command) {
  if (!command || !m_Feature) {
    return false;
  }
  return m_Feature->HandleCommand(command);
}

void FileTransfer::HandleReceivedCommand(const std::shared_ptr<ksbcommand::BCommand>& command) {
  if (command && m_Information) {
    m_Information->HandleCommand(command);
  }
}

DeviceFileTransferServices::DeviceFileTransferServices(
    std::shared_ptr<ksremotesupport::IRSModuleManagers> moduleManagers)
    : m_ModuleManagers(std::move(moduleManagers)) {}

std::shared_ptr<ksclassicalfiletransfer::IFileTransferStatusHandler> DeviceFileTransferServices::CreateStatusHandler() {
  return std::make_shared<ClassicalFileTransferStatusHandler>();
}

std::shared_ptr<FileTransfer> DeviceFileTransferServices::CreateFileTransfer(
    std::int32_t sessionId, const std::shared_ptr<ksbasesessioncomponents::SessionInformationServer>& information,
    const std::shared_ptr<ksclassicalfiletransfer::IFileTransferStatusHandler>& statusHandler,
    const std::shared_ptr<ksclassicalfiletransfer::ISessionFeatureClassicalFileTransfer>& feature,
    const std::weak_ptr<ksremotesupport::ISessionIncomingRemoteSupport>& session) {
  return FileTransfer::Create(sessionId, information, statusHandler, feature, session, m_ModuleManagers);
}

}  // namespace ksvornick
