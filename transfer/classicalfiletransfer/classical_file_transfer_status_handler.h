#pragma once

// How the classic file-transfer server reports what happens during a
// session: the status handler it is given when the session is built (handed
// on by the session manager as an IFileTransferStatusHandler). Calls come
// from the file-transfer threads; a handler only reports, it decides nothing.
// Paths and names arrive as UTF-8.

#include "transfer/classicalfiletransfer/session_file_transfer.h"
#include "transfer/datatransceiver/transfer_item.h"
#include "wire/sessionprotocol/participant_identifier.h"

#include <cstdint>
#include <memory>
#include <string>

namespace ksshared {
class IDisplaySession;
}

namespace ksclassicalfiletransfer {

// One entry of a folder listing.
struct DirectoryEntry {
  static constexpr std::uint32_t kAttributeDirectory = 0x10;

  std::string name;
  std::uint32_t attributes = 0;

  bool IsDirectory() const { return (attributes & kAttributeDirectory) != 0; }
};

// Which side a transfer report or skip is about: 0 and 2 downloads, 1 and 3
// uploads (2 and 3 as part of a group of files).
enum TransferKind : std::int32_t {
  TransferKind_Download = 0,
  TransferKind_Upload = 1,
  TransferKind_GroupDownload = 2,
  TransferKind_GroupUpload = 3,
};

// The reports of both sides of a transfer.
class IClassicalFileTransferStatusHandlerBase : public IFileTransferStatusHandler {
 public:
  // messageType: ksdatatransceiver::MessageType; operationType is informative.
  virtual void ShowMessage(const std::wstring& text, std::int32_t messageType, std::int32_t operationType) = 0;
  virtual void OnFolderCreated(const DirectoryEntry& entry, const std::string& basePath) = 0;
  // kind 0 download, 1 upload, 2 skipped file, 3 silent.
  virtual void OnFileSkipped(const std::string& path, std::int32_t kind) = 0;
  // kind 0 download, 1 upload, 2 cancelled with all files skipped, 3 cancelled.
  virtual void OnTransferAborted(const ksdatatransceiver::TransferItem& item, const std::string& sourceFolder,
                                 const std::string& destinationFolder, std::int32_t kind) = 0;
  virtual void OnWriteFile(const std::string& path) = 0;
  virtual void OnResumeFile(const std::string& path) = 0;
  // kind: TransferKind.
  virtual void ReportFileTransfer(const ksdatatransceiver::TransferItem& item, const std::string& sourceFolder,
                                  const std::string& destinationFolder, std::int32_t kind) = 0;
  virtual void ReportDownload(const ksdatatransceiver::TransferItem& item, const std::string& sourceFolder,
                              const std::string& destinationFolder) = 0;
  virtual void ReportUpload(const ksdatatransceiver::TransferItem& item, const std::string& sourceFolder,
                            const std::string& destinationFolder, std::int32_t kind) = 0;
  // reason 0 any operation, 1 start, 2 download, 3 upload, 4 deletion,
  // 5 renaming, 6 folder access.
  virtual void OnOperationDenied(std::int32_t reason) = 0;
  // kind: TransferKind.
  virtual void OnFileGroupEntry(const std::string& path, const std::string& groupName, std::int32_t kind) = 0;
  virtual void OnProcessingStarted() = 0;
  virtual void OnTransferFinished() = 0;
  virtual void OnObjectRenamed(const std::string& oldPath, const std::string& newPath) = 0;
  // The session whose participants the reports name.
  virtual void SetSession(const std::shared_ptr<ksshared::IDisplaySession>& session) = 0;
};

// The reports only the serving side makes.
class IClassicalFileTransferStatusHandlerServer : public IClassicalFileTransferStatusHandlerBase {
 public:
  virtual void OnObjectDeleted(const std::string& path, bool isFolder) = 0;
  virtual void OnDeleteFailed(const std::string& path) = 0;
  virtual void OnPathNotFound(const std::string& path) = 0;
  // The partner that started the server.
  virtual void OnServerStarted(const kssessionprotocol::ParticipantIdentifier& participant) = 0;
  virtual void OnServerShutDown() = 0;
  virtual void OnRequestAllowed(const std::string& name) = 0;
  virtual void OnRequestDenied(const std::string& name) = 0;
  // reason 7: the folder is not shared. An empty path is the list of drives.
  virtual void OnFolderOpenFailed(std::int32_t reason, const std::string& path) = 0;
  virtual void OnViewFolder(const std::string& path) = 0;
  virtual void OnReceiveFailed(const std::string& path) = 0;
};

}  // namespace ksclassicalfiletransfer
