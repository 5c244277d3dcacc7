#include "net/http/file_download.h"

#include "base/io_service.h"
#include "base/log_format.h"
#include "base/strand.h"
#include "base/string_conversion.h"

#include <boost/date_time/posix_time/posix_time_types.hpp>

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

#include <system_error>
#include <utility>
#include <vector>

namespace kshttp {

std::shared_ptr<FileDownload> FileDownload::Create(const std::optional<ksnetworkutils::ProxyOptions>& proxy,
                                                   bool verbose, bool ipv6Disabled,
                                                   std::optional<std::uint64_t> proxyAuthMethods,
                                                   bool checkRevocationList) {
  UrlDownloadFactory factory = [proxy, verbose, ipv6Disabled, proxyAuthMethods, checkRevocationList] {
    return std::shared_ptr<IUrlDownload>(
        MakeUrlDownload(proxy, verbose, ipv6Disabled, proxyAuthMethods,
                        boost::posix_time::seconds(kDownloadConnectTimeoutSeconds), checkRevocationList, 0, 0,
                        std::string()));
  };
  return Create(ksasyncwrapper::GetBasicIOService(), std::move(factory));
}

std::shared_ptr<FileDownload> FileDownload::Create(ksasyncwrapper::IIOServiceImpl& pool, UrlDownloadFactory factory) {
  return std::make_shared<FileDownload>(pool, std::move(factory));
}

FileDownload::FileDownload(ksasyncwrapper::IIOServiceImpl& pool, UrlDownloadFactory factory)
    : m_Factory(std::move(factory)), m_Strand(std::make_shared<ksasyncwrapper::AsioStrand>(pool)) {}

FileDownload::~FileDownload() {
  // Nothing is reported any more, but a partial file is not left behind.
  CloseFile();
  DeleteTemporaryFile();
  if (m_UrlDownload) {
    m_UrlDownload->Cancel();
  }
}

void FileDownload::DownloadFile(const std::string& url, const std::filesystem::path& target, Completion completion,
                                std::uint32_t timeoutSeconds) {
  std::weak_ptr<FileDownload> weak = shared_from_this();
  m_Strand->Dispatch(ksstd::MakeDispatcherFunction(
      [weak, url, target, completion = std::move(completion), timeoutSeconds]() mutable {
        if (auto self = weak.lock()) {
          self->StartOnStrand(url, target, std::move(completion), timeoutSeconds);
        }
      }));
}

void FileDownload::CancelDownload() {
  std::weak_ptr<FileDownload> weak = shared_from_this();
  m_Strand->Dispatch(ksstd::MakeDispatcherFunction([weak] {
    if (auto self = weak.lock()) {
      if (self->m_InProgress) {
        self->Finish(UrlDownloadStatusCode::Cancelled, std::nullopt, "Download canceled");
      }
    }
  }));
}

void FileDownload::StartOnStrand(const std::string& url, const std::filesystem::path& target,
                                 Completion completion, std::uint32_t timeoutSeconds) {
  if (m_InProgress) {
    kslogging::Log(kslogging::Warning, L"FileDownloader::DownloadFile(): download already in progress.");
    if (completion) {
      completion(DownloadResult::Busy, std::nullopt, "Download already in progress.");
    }
    return;
  }
  m_InProgress = true;
  m_Completion = std::move(completion);
  if (!m_Factory) {
    Finish(UrlDownloadStatusCode::Failed, std::nullopt, "Could not access downloadfactory.");
    return;
  }
  m_UrlDownload = m_Factory();
  m_Target = target;
  if (!m_UrlDownload || !OpenTemporaryFile()) {
    kslogging::Log(kslogging::Error, L"FileDownloader::DownloadPackage(): Error opening file");
    Finish(UrlDownloadStatusCode::Failed, std::nullopt, "Could not open file");
    return;
  }
  std::weak_ptr<FileDownload> weak = shared_from_this();
  const IUrlDownload* source = m_UrlDownload.get();
  auto strand = ksstd::nn_checked(std::shared_ptr<ksstd::IDispatcher>(m_Strand));
  // Callbacks name the download they belong to: those of a download that
  // was cancelled and replaced are dropped.
  auto onChunk = ksstd::MakeDispatchWrapper(strand, [weak, source](const ChunkData& chunk) {
    if (auto self = weak.lock()) {
      self->HandleChunk(source, chunk);
    }
  });
  auto onComplete = ksstd::MakeDispatchWrapper(
      strand, [weak, source](UrlDownloadStatusCode status, std::optional<std::uint16_t> httpStatus,
                             const std::wstring& message) {
        if (auto self = weak.lock()) {
          self->DownloadComplete(source, status, httpStatus, message);
        }
      });
  m_UrlDownload->DownloadFile(url, onChunk, onComplete, timeoutSeconds);
  kslogging::Log(kslogging::Info, L"FileDownloader::DownloadFile() Started downloading from url: %1%",
                 ksstd::Utf8ToWide(url));
}

bool FileDownload::OpenTemporaryFile() {
  const std::filesystem::path name = m_Target.filename();
  if (name.empty() || name == "." || name == "..") {
    return false;
  }
  std::filesystem::path folder = m_Target.parent_path();
  if (folder.empty()) {
    folder = ".";
  }
  std::string pattern = (folder / ("." + name.string() + ".XXXXXX")).string();
  std::vector<char> buffer(pattern.begin(), pattern.end());
  buffer.push_back('\0');
  // mkstemp opens with O_CREAT | O_EXCL and mode 0600.
  const int fd = ::mkostemp(buffer.data(), O_CLOEXEC);
  if (fd < 0) {
    return false;
  }
  m_Fd = fd;
  m_WriteFailed = false;
  m_TemporaryPath = std::filesystem::path(buffer.data());
  return true;
}

void FileDownload::HandleChunk(const IUrlDownload* source, const ChunkData& chunk) {
  if (!m_InProgress || source != m_UrlDownload.get() || m_Fd < 0) {
    return;
  }
  m_Total += chunk.size;
  const char* data = chunk.bytes.get();
  std::size_t left = chunk.size;
  while (left > 0) {
    const ssize_t written = ::write(m_Fd, data, left);
    if (written < 0 && errno == EINTR) {
      continue;
    }
    if (written <= 0) {
      m_WriteFailed = true;
      break;
    }
    data += written;
    left -= static_cast<std::size_t>(written);
  }
  if (m_WriteFailed) {
    kslogging::Log(kslogging::Error, L"FileDownloader::HandleChunk(): Error writing file");
    Finish(UrlDownloadStatusCode::Failed, std::nullopt, "Could not write file");
  }
}

void FileDownload::DownloadComplete(const IUrlDownload* source, UrlDownloadStatusCode status,
                                    std::optional<std::uint16_t> httpStatus, const std::wstring& message) {
  if (!m_InProgress || source != m_UrlDownload.get()) {
    return;
  }
  switch (status) {
    case UrlDownloadStatusCode::Succeeded:
      kslogging::Log(kslogging::Info,
                     L"FileDownloader::DownloadComplete(): Finished download to %1%. Received %2% Bytes in total.",
                     m_Target.wstring(), m_Total);
      Finish(status, httpStatus, std::string());
      break;
    case UrlDownloadStatusCode::Cancelled:
      kslogging::Log(kslogging::Warning,
                     L"FileDownloader::DownloadComplete(): Download canceled for %1%. Received %2% Bytes in total.",
                     m_Target.wstring(), m_Total);
      Finish(status, httpStatus, ksstd::WideToUtf8(message));
      break;
    default:
      kslogging::Log(kslogging::Error, L"FileDownloader::DownloadComplete(): Download failed for %1%. Status: %2%.",
                     m_Target.wstring(), static_cast<std::int32_t>(status));
      Finish(status, httpStatus, ksstd::WideToUtf8(message));
      break;
  }
}

void FileDownload::CloseFile() {
  if (m_Fd < 0) {
    return;
  }
  if (::fsync(m_Fd) != 0 && errno != EINVAL) {
    m_WriteFailed = true;
  }
  if (::close(m_Fd) != 0) {
    m_WriteFailed = true;
  }
  m_Fd = -1;
}

void FileDownload::DeleteTemporaryFile() {
  if (m_TemporaryPath.empty()) {
    return;
  }
  std::error_code error;
  if (std::filesystem::exists(std::filesystem::symlink_status(m_TemporaryPath, error)) &&
      !std::filesystem::remove(m_TemporaryPath, error)) {
    kslogging::Log(kslogging::Error, L"FileDownload::DeletePackageFileIfExists(): Deleting downloaded file %1% failed",
                   m_TemporaryPath.wstring());
  }
  m_TemporaryPath.clear();
}

void FileDownload::Finish(UrlDownloadStatusCode status, std::optional<std::uint16_t> httpStatus,
                          const std::string& message) {
  if (!m_InProgress) {
    return;
  }
  CloseFile();
  if (status == UrlDownloadStatusCode::Succeeded) {
    std::error_code error;
    if (m_WriteFailed || m_TemporaryPath.empty()) {
      DeleteTemporaryFile();
      Report(UrlDownloadStatusCode::Failed, httpStatus, "Failed to finalize file.");
    } else if (std::filesystem::rename(m_TemporaryPath, m_Target, error); error) {
      DeleteTemporaryFile();
      Report(UrlDownloadStatusCode::Failed, httpStatus, "Failed to finalize file.");
    } else {
      m_TemporaryPath.clear();
      Report(status, httpStatus, std::string());
    }
  } else {
    DeleteTemporaryFile();
    Report(status, httpStatus, message);
  }
  // Not waited for: the URL download's own strand may need the worker this
  // strand runs on. Whatever it still reports names a download no longer held
  // and is dropped.
  if (auto download = std::exchange(m_UrlDownload, nullptr)) {
    download->Cancel();
  }
  m_Completion = nullptr;
  m_Target.clear();
  m_Total = 0;
  m_InProgress = false;
}

void FileDownload::Report(UrlDownloadStatusCode status, std::optional<std::uint16_t> httpStatus,
                          const std::string& message) {
  if (!m_Completion) {
    return;
  }
  switch (status) {
    case UrlDownloadStatusCode::Succeeded:
      m_Completion(DownloadResult::Success, httpStatus, std::string());
      break;
    case UrlDownloadStatusCode::Failed:
      m_Completion(DownloadResult::Failure, httpStatus, message);
      break;
    case UrlDownloadStatusCode::Cancelled:
      m_Completion(DownloadResult::Canceled, httpStatus, message);
      break;
  }
}

}  // namespace kshttp
