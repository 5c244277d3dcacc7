#pragma once

// The agent's status handler of the classic file transfer: every report of
// the file-transfer server becomes one or two log lines "[FileTransfer]: ...".
// It decides nothing and asks nobody.
//
// Threads: called from the file-transfer threads. The mutex guards the
// partner's participant ID and the session; texts are built and logged
// without it.

#include "transfer/classicalfiletransfer/classical_file_transfer_status_handler.h"

#include <memory>
#include <mutex>
#include <string>

namespace ksvornick {

class ClassicalFileTransferStatusHandler final
    : public ksclassicalfiletransfer::IClassicalFileTransferStatusHandlerServer,
      public std::enable_shared_from_this<ClassicalFileTransferStatusHandler> {
 public:
  ClassicalFileTransferStatusHandler() = default;

  void ShowMessage(const std::wstring& text, std::int32_t messageType, std::int32_t operationType) override;
  void OnFolderCreated(const ksclassicalfiletransfer::DirectoryEntry& entry, const std::string& basePath) override;
  void OnFileSkipped(const std::string& path, std::int32_t kind) override;
  void OnTransferAborted(const ksdatatransceiver::TransferItem& item, const std::string& sourceFolder,
                         const std::string& destinationFolder, std::int32_t kind) override;
  void OnWriteFile(const std::string& path) override;
  void OnResumeFile(const std::string& path) override;
  void ReportFileTransfer(const ksdatatransceiver::TransferItem& item, const std::string& sourceFolder,
                          const std::string& destinationFolder, std::int32_t kind) override;
  void ReportDownload(const ksdatatransceiver::TransferItem& item, const std::string& sourceFolder,
                      const std::string& destinationFolder) override;
  void ReportUpload(const ksdatatransceiver::TransferItem& item, const std::string& sourceFolder,
                    const std::string& destinationFolder, std::int32_t kind) override;
  void OnOperationDenied(std::int32_t reason) override;
  void OnFileGroupEntry(const std::string& path, const std::string& groupName, std::int32_t kind) override;
  void OnProcessingStarted() override;
  void OnTransferFinished() override;
  void OnObjectRenamed(const std::string& oldPath, const std::string& newPath) override;
  void SetSession(const std::shared_ptr<ksshared::IDisplaySession>& session) override;

  void OnObjectDeleted(const std::string& path, bool isFolder) override;
  void OnDeleteFailed(const std::string& path) override;
  void OnPathNotFound(const std::string& path) override;
  // Remembers the participant as the partner, whom OnServerShutDown names.
  void OnServerStarted(const kssessionprotocol::ParticipantIdentifier& participant) override;
  void OnServerShutDown() override;
  void OnRequestAllowed(const std::string& name) override;
  void OnRequestDenied(const std::string& name) override;
  void OnFolderOpenFailed(std::int32_t reason, const std::string& path) override;
  void OnViewFolder(const std::string& path) override;
  void OnReceiveFailed(const std::string& path) override;

  // The partner's display name from the session; without a session the
  // partner's device ID in decimal.
  std::wstring GetParticipantName();

 private:
  std::mutex m_Mutex;
  kssessionprotocol::ParticipantIdentifier m_Partner;
  std::shared_ptr<ksshared::IDisplaySession> m_Session;
};

}  // namespace ksvornick
