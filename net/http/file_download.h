#pragma once

// Downloads a URL into a file and reports the outcome once.
//
// The body is written to a new private file (0600) beside the target and
// renamed onto the target only when the download succeeded, so a failed or
// cancelled download never truncates an existing target and a partial file
// never sits at the target path. One download at a time per object; all state
// lives on the object's strand, and nothing on that strand waits for another
// strand (it works on a pool of a single worker).
//
// Guarantees: the completion runs once for every DownloadFile whose work
// ran, on the downloader's strand, unless the downloader was destroyed
// first; it runs while the download still counts as running, so a
// DownloadFile from inside it gets Busy.

#include "net/http/http_client_options.h"
#include "net/http/url_download.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace ksasyncwrapper {
class IIOServiceImpl;
class IStrand;
}  // namespace ksasyncwrapper

namespace kshttp {

enum class DownloadResult : std::int32_t { Success = 0, Failure = 1, Busy = 2, Canceled = 3 };

class IFileDownload {
 public:
  using Completion = std::function<void(DownloadResult result, std::optional<std::uint16_t> httpStatus,
                                        const std::string& message)>;

  virtual ~IFileDownload() = default;
  // Returns at once.
  virtual void DownloadFile(const std::string& url, const std::filesystem::path& target, Completion completion,
                            std::uint32_t timeoutSeconds) = 0;
  // Returns at once.
  virtual void CancelDownload() = 0;
};

class FileDownload final : public IFileDownload, public std::enable_shared_from_this<FileDownload> {
 public:
  using UrlDownloadFactory = std::function<std::shared_ptr<IUrlDownload>()>;

  static constexpr std::uint32_t kDownloadConnectTimeoutSeconds = 10;

  // On the process-wide pool.
  static std::shared_ptr<FileDownload> Create(const std::optional<ksnetworkutils::ProxyOptions>& proxy,
                                              bool verbose, bool ipv6Disabled,
                                              std::optional<std::uint64_t> proxyAuthMethods,
                                              bool checkRevocationList);
  // The pool must outlive the object.
  static std::shared_ptr<FileDownload> Create(ksasyncwrapper::IIOServiceImpl& pool, UrlDownloadFactory factory);

  FileDownload(ksasyncwrapper::IIOServiceImpl& pool, UrlDownloadFactory factory);
  ~FileDownload() override;
  FileDownload(const FileDownload&) = delete;
  FileDownload& operator=(const FileDownload&) = delete;

  void DownloadFile(const std::string& url, const std::filesystem::path& target, Completion completion,
                    std::uint32_t timeoutSeconds) override;
  void CancelDownload() override;

 private:
  void StartOnStrand(const std::string& url, const std::filesystem::path& target, Completion completion,
                     std::uint32_t timeoutSeconds);
  void HandleChunk(const IUrlDownload* source, const ChunkData& chunk);
  void DownloadComplete(const IUrlDownload* source, UrlDownloadStatusCode status,
                        std::optional<std::uint16_t> httpStatus, const std::wstring& message);
  void Finish(UrlDownloadStatusCode status, std::optional<std::uint16_t> httpStatus, const std::string& message);
  void Report(UrlDownloadStatusCode status, std::optional<std::uint16_t> httpStatus, const std::string& message);
  bool OpenTemporaryFile();
  void CloseFile();
  void DeleteTemporaryFile();

  UrlDownloadFactory m_Factory;
  std::shared_ptr<ksasyncwrapper::IStrand> m_Strand;
  bool m_InProgress = false;
  Completion m_Completion;
  std::filesystem::path m_Target;
  std::filesystem::path m_TemporaryPath;
  std::shared_ptr<IUrlDownload> m_UrlDownload;
  int m_Fd = -1;
  bool m_WriteFailed = false;
  std::uint64_t m_Total = 0;
};

}  // namespace kshttp
