#include "agent/modules/filetransfer/classical_file_transfer_status_handler.h"

#include "base/log_format.h"
#include "base/string_conversion.h"
#include "base/text_format.h"
#include "system/strings/display_texts.h"

#include <exception>
#include <utility>

namespace ksvornick {

namespace {

using ksclassicalfiletransfer::TransferKind_Download;
using ksclassicalfiletransfer::TransferKind_GroupDownload;
using ksclassicalfiletransfer::TransferKind_GroupUpload;
using ksclassicalfiletransfer::TransferKind_Upload;
using ksdatatransceiver::MessageType_Error;
using ksdatatransceiver::MessageType_Information;

constexpr std::int32_t kFolderNotShared = 7;
// The name form of participant display names: the name with the ID.
constexpr std::uint32_t kParticipantNameForm = ksshared::kDisplayShowId;

const wchar_t* const kUnknown = L"Unknown";
const wchar_t* const kRootDrives = L"<root drives>";
const wchar_t* const kAbortedByUser = L"File transfer was aborted on users request";
const wchar_t* const kFinished = L"File transfer finished.";

std::wstring Wide(const std::string& utf8) { return ksstd::Utf8ToWide(utf8); }

// For display only: the folder and the name as the peer named them.
std::wstring Join(const std::string& folder, const std::string& name) {
  if (folder.empty()) {
    return Wide(name);
  }
  if (folder.back() == '/') {
    return Wide(folder + name);
  }
  return Wide(folder + '/' + name);
}

std::wstring Size(std::uint64_t bytes) {
  return ksshared::FormatByteSize(bytes, 0, ksshared::kAllDigitsSignificant, 1024, false);
}

std::wstring ShownFolder(const std::string& path) { return path.empty() ? std::wstring(kRootDrives) : Wide(path); }

// Building a report's text must not take the file-transfer thread down.
template <typename Build>
void Guarded(Build&& build) {
  try {
    std::forward<Build>(build)();
  } catch (const std::exception& e) {
    kslogging::Log(kslogging::Error, L"[FileTransfer] Format error. %1%", e.what());
  }
}

}  // namespace

void ClassicalFileTransferStatusHandler::ShowMessage(const std::wstring& text, std::int32_t messageType,
                                                     std::int32_t /*operationType*/) {
  kslogging::LogLevel level = kslogging::Verbose;
  switch (messageType) {
    case ksdatatransceiver::MessageType_Information:
      level = kslogging::Info;
      break;
    case ksdatatransceiver::MessageType_Warning:
      level = kslogging::Warning;
      break;
    case ksdatatransceiver::MessageType_Error:
      level = kslogging::Error;
      break;
    default:
      break;
  }
  kslogging::Log(level, L"[FileTransfer]: %1%", text);
}

void ClassicalFileTransferStatusHandler::OnFolderCreated(const ksclassicalfiletransfer::DirectoryEntry& entry,
                                                         const std::string& basePath) {
  if (!entry.IsDirectory()) {
    return;
  }
  ShowMessage(ksstd::Format(L"New folder created %1%", Join(basePath, entry.name)), MessageType_Information, 0);
}

void ClassicalFileTransferStatusHandler::OnFileSkipped(const std::string& path, std::int32_t kind) {
  Guarded([&] {
    const wchar_t* format = kUnknown;
    switch (kind) {
      case 0:
        format = L"Download: Skip identical file \"%1%\"";
        break;
      case 1:
        format = L"Upload: Skip identical file \"%1%\"";
        break;
      case 2:
        format = L"Skip file %1%";
        break;
      case 3:
        return;
      default:
        break;
    }
    ShowMessage(ksstd::Format(format, Wide(path)), MessageType_Information, 0);
  });
}

void ClassicalFileTransferStatusHandler::OnTransferAborted(const ksdatatransceiver::TransferItem& item,
                                                           const std::string& sourceFolder,
                                                           const std::string& destinationFolder, std::int32_t kind) {
  Guarded([&] {
    const std::optional<std::string> file = item.GetCurrentFileName();
    if (!file) {
      return;
    }
    switch (kind) {
      case 0:
      case 1: {
        const std::uint64_t total = item.GetTotalSize();
        // What reached the destination: this run's bytes plus the part a
        // resumed transfer did not send again.
        const std::uint64_t done = item.GetTransmittedSize() + (total - item.GetSizeToTransfer());
        const wchar_t* format = kind == 0 ? L"Download from \"%1%\" to \"%2%\" aborted! (%3% of %4% transmitted)"
                                          : L"Upload from \"%1%\" to \"%2%\" aborted! (%3% of %4% transmitted)";
        ShowMessage(ksstd::Format(format, Join(sourceFolder, *file), Join(destinationFolder, *file), Size(done),
                                  Size(total)),
                    MessageType_Information, 0);
        break;
      }
      case 2:
        ShowMessage(kAbortedByUser, MessageType_Information, 0);
        ShowMessage(L"Skip all files", MessageType_Information, 0);
        break;
      case 3:
        ShowMessage(kAbortedByUser, MessageType_Information, 0);
        break;
      default:
        break;
    }
  });
}

void ClassicalFileTransferStatusHandler::OnWriteFile(const std::string& path) {
  Guarded([&] { ShowMessage(ksstd::Format(L"Write file %1%", Wide(path)), MessageType_Information, 0); });
}

void ClassicalFileTransferStatusHandler::OnResumeFile(const std::string& path) {
  Guarded([&] { ShowMessage(ksstd::Format(L"Resume file %1%", Wide(path)), MessageType_Information, 0); });
}

void ClassicalFileTransferStatusHandler::ReportFileTransfer(const ksdatatransceiver::TransferItem& item,
                                                            const std::string& sourceFolder,
                                                            const std::string& destinationFolder, std::int32_t kind) {
  switch (kind) {
    case TransferKind_Download:
    case TransferKind_GroupDownload:
      ReportDownload(item, sourceFolder, destinationFolder);
      break;
    case TransferKind_Upload:
    case TransferKind_GroupUpload:
      ReportUpload(item, sourceFolder, destinationFolder, kind);
      break;
    default:
      break;
  }
}

void ClassicalFileTransferStatusHandler::ReportDownload(const ksdatatransceiver::TransferItem& item,
                                                        const std::string& sourceFolder,
                                                        const std::string& destinationFolder) {
  Guarded([&] {
    const std::optional<std::string> file = item.GetCurrentFileName();
    if (!file) {
      return;
    }
    const std::wstring source = Join(sourceFolder, *file);
    const std::wstring destination = Join(destinationFolder, *file);
    if (item.GetState() == ksdatatransceiver::TransferItem::kStateResuming) {
      ShowMessage(ksstd::Format(L"Download from \"%1%\" to \"%2%\" resumed (remaining %3% of %4% transmitted)", source,
                                destination, Size(item.GetTransmittedSize()), Size(item.GetTotalSize())),
                  MessageType_Information, 0);
    } else {
      ShowMessage(ksstd::Format(L"Download from \"%1%\" to \"%2%\" (%3%)", source, destination,
                                Size(item.GetTransmittedSize())),
                  MessageType_Information, 0);
    }
  });
}

void ClassicalFileTransferStatusHandler::ReportUpload(const ksdatatransceiver::TransferItem& item,
                                                      const std::string& sourceFolder,
                                                      const std::string& destinationFolder, std::int32_t kind) {
  Guarded([&] {
    const std::optional<std::string> file = item.GetCurrentFileName();
    if (!file) {
      return;
    }
    const std::wstring source = Join(sourceFolder, *file);
    if (kind == TransferKind_Upload) {
      const std::wstring destination = Join(destinationFolder, *file);
      if (item.GetState() == ksdatatransceiver::TransferItem::kStateResuming) {
        ShowMessage(ksstd::Format(L"Upload from \"%1%\" to \"%2%\" resumed (remaining %3% of %4% transmitted)", source,
                                  destination, Size(item.GetTransmittedSize()), Size(item.GetTotalSize())),
                    MessageType_Information, 0);
      } else {
        ShowMessage(ksstd::Format(L"Upload from \"%1%\" to \"%2%\" (%3%)", source, destination,
                                  Size(item.GetTotalSize())),
                    MessageType_Information, 0);
      }
    } else if (kind == TransferKind_GroupUpload) {
      ShowMessage(ksstd::Format(L"Send file %1%", source), MessageType_Information, 0);
    }
  });
}

void ClassicalFileTransferStatusHandler::OnOperationDenied(std::int32_t reason) {
  static const wchar_t* const kReasons[] = {
      L"The file transfer operation was denied on the remote computer.",
      L"The file transfer could not be started because it was denied on the remote computer.",
      L"Download was denied on the remote computer.",
      L"The upload was denied on the remote computer.",
      L"Deletion was denied on the remote computer.",
      L"Renaming was denied on the remote computer.",
      L"The access was denied because the specified directory is not available or you do not have the permission "
      L"for access.",
  };
  if (reason < 0 || reason >= static_cast<std::int32_t>(std::size(kReasons))) {
    return;
  }
  ShowMessage(kReasons[reason], MessageType_Error, 0);
}

void ClassicalFileTransferStatusHandler::OnFileGroupEntry(const std::string& path, const std::string& groupName,
                                                          std::int32_t kind) {
  const wchar_t* format = kUnknown;
  switch (kind) {
    case TransferKind_Download:
    case TransferKind_GroupDownload:
      format = L"Requesting \"%1%\" as part of \"%2%\"";
      break;
    case TransferKind_Upload:
    case TransferKind_GroupUpload:
      format = L"Adding \"%1%\" to \"%2%\"";
      break;
    default:
      break;
  }
  ShowMessage(ksstd::Format(format, Wide(path), Wide(groupName)), MessageType_Information, 0);
}

void ClassicalFileTransferStatusHandler::OnProcessingStarted() {
  ShowMessage(L"Processing file transfer...", MessageType_Information, 0);
}

void ClassicalFileTransferStatusHandler::OnTransferFinished() { ShowMessage(kFinished, MessageType_Information, 0); }

void ClassicalFileTransferStatusHandler::OnObjectRenamed(const std::string& oldPath, const std::string& newPath) {
  ShowMessage(ksstd::Format(L"Object renamed from \"%1%\" to \"%2%\"", Wide(oldPath), Wide(newPath)),
              MessageType_Information, 0);
}

void ClassicalFileTransferStatusHandler::SetSession(const std::shared_ptr<ksshared::IDisplaySession>& session) {
  std::shared_ptr<ksshared::IDisplaySession> previous = session;
  {
    std::lock_guard lock(m_Mutex);
    m_Session.swap(previous);
  }
  // The previous session is released here, outside the lock.
}

void ClassicalFileTransferStatusHandler::OnObjectDeleted(const std::string& path, bool isFolder) {
  ShowMessage(ksstd::Format(isFolder ? L"Folder deleted %1%" : L"File deleted %1%", Wide(path)),
              MessageType_Information, 0);
}

void ClassicalFileTransferStatusHandler::OnDeleteFailed(const std::string& path) {
  ShowMessage(ksstd::Format(L"Could not delete %1%. %2%", Wide(path), L""), MessageType_Information, 0);
}

void ClassicalFileTransferStatusHandler::OnPathNotFound(const std::string& path) {
  ShowMessage(L"A file transfer request was received but the path does not exist or is not a folder." + Wide(path),
              MessageType_Information, 0);
}

void ClassicalFileTransferStatusHandler::OnServerStarted(const kssessionprotocol::ParticipantIdentifier& participant) {
  {
    std::lock_guard lock(m_Mutex);
    m_Partner = participant;
  }
  Guarded([&] {
    ShowMessage(L"Server started successfully", MessageType_Information, 0);
    ShowMessage(ksstd::Format(L"File transfer started by %1%", GetParticipantName()), MessageType_Information, 0);
  });
}

void ClassicalFileTransferStatusHandler::OnServerShutDown() {
  ShowMessage(L"File transfer server shut down.", MessageType_Information, 0);
  ShowMessage(std::wstring(kFinished) + L" : " + GetParticipantName(), MessageType_Information, 0);
}

void ClassicalFileTransferStatusHandler::OnRequestAllowed(const std::string& name) {
  ShowMessage(ksstd::Format(L"File transfer request from %1% allowed", Wide(name)), MessageType_Information, 0);
}

void ClassicalFileTransferStatusHandler::OnRequestDenied(const std::string& name) {
  ShowMessage(ksstd::Format(L"File transfer request from %1% denied!", Wide(name)), MessageType_Error, 0);
}

void ClassicalFileTransferStatusHandler::OnFolderOpenFailed(std::int32_t reason, const std::string& path) {
  const wchar_t* format = reason == kFolderNotShared
                              ? L"Access to the folder \"%1%\" was denied because it is not shared. %2%"
                              : L"The folder \"%1%\" could not be opened. %2%";
  ShowMessage(ksstd::Format(format, ShownFolder(path), L""), MessageType_Information, 0);
}

void ClassicalFileTransferStatusHandler::OnViewFolder(const std::string& path) {
  ShowMessage(ksstd::Format(L"Views folder %1%", ShownFolder(path)), MessageType_Information, 0);
}

void ClassicalFileTransferStatusHandler::OnReceiveFailed(const std::string& path) {
  ShowMessage(ksstd::Format(L"Failed to receive file %1%.", Wide(path)), MessageType_Error, 0);
}

std::wstring ClassicalFileTransferStatusHandler::GetParticipantName() {
  kssessionprotocol::ParticipantIdentifier partner;
  std::shared_ptr<ksshared::IDisplaySession> session;
  {
    std::lock_guard lock(m_Mutex);
    partner = m_Partner;
    session = m_Session;
  }
  if (session) {
    return ksshared::GetParticipantDisplayName(*session, partner, kParticipantNameForm);
  }
  return std::to_wstring(partner.deviceId);
}

}  // namespace ksvornick
