#pragma once

// Downloads one URL with a GET request: the body goes to the caller chunk by
// chunk (only for status 200) and the end is reported once, as Succeeded,
// Failed or Cancelled, on the download's own strand.
//
// States: idle -> DownloadFile -> running -> (first non-200 chunk | transfer
// end | Cancel/Shutdown) -> ended. Whatever arrives after the end finds the
// completion callback empty. DownloadFile must not be called while a download
// of the same object runs.

#include "net/http/http_client_options.h"
#include "net/http/http_wrapper.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace ksasyncwrapper {
class IIOServiceImpl;
class IStrand;
}  // namespace ksasyncwrapper

namespace kshttp {

enum class UrlDownloadStatusCode : std::int32_t { Succeeded = 1, Failed = 2, Cancelled = 3 };

class IUrlDownload {
 public:
  using ChunkCallback = std::function<void(const ChunkData& chunk)>;
  using CompletionCallback = std::function<void(UrlDownloadStatusCode status,
                                                std::optional<std::uint16_t> httpStatus,
                                                const std::wstring& message)>;

  virtual ~IUrlDownload() = default;

  virtual void DownloadFile(const std::string& url, ChunkCallback onChunk, CompletionCallback onComplete,
                            std::uint32_t timeoutSeconds) = 0;
  // Blocks until the strand has cancelled the download; never call it on a
  // worker of the download's pool (with one worker it cannot finish).
  virtual void Shutdown() = 0;
  // Shutdown without waiting: returns at once; the download is cancelled on
  // its strand soon after and the completion (if still set) gets Cancelled.
  virtual void Cancel() = 0;
};

class UrlDownload final : public IUrlDownload, public std::enable_shared_from_this<UrlDownload> {
 public:
  // The pool must outlive the download.
  UrlDownload(ksasyncwrapper::IIOServiceImpl& pool, const HttpClientOptions& options,
              std::shared_ptr<IHttpClientFactory> clientFactory = nullptr);
  ~UrlDownload() override;

  void DownloadFile(const std::string& url, ChunkCallback onChunk, CompletionCallback onComplete,
                    std::uint32_t timeoutSeconds) override;
  void Shutdown() override;
  void Cancel() override;

 private:
  void HandleChunk(std::int32_t responseCode, const ChunkData& chunk);
  void TransferFinishedCbInternal(HttpWrapperTransferResult result, std::int32_t responseCode,
                                  const std::wstring& message);
  void CancelOnStrand();

  ChunkCallback m_OnChunk;
  CompletionCallback m_OnComplete;
  std::shared_ptr<HttpWrapper> m_Wrapper;
  std::shared_ptr<ksasyncwrapper::IStrand> m_Strand;
};

// The client options of a download: the given proxy, switches and limits,
// up to 10 redirects followed.
HttpClientOptions MakeUrlDownloadOptions(const std::optional<ksnetworkutils::ProxyOptions>& proxy, bool verbose,
                                         bool ipv6Disabled, std::optional<std::uint64_t> proxyAuthMethods,
                                         const Duration& connectTimeout, bool checkRevocationList,
                                         std::uint64_t maxSendSpeed, std::uint64_t maxReceiveSpeed,
                                         const std::string& userAgent);

// On the process-wide pool.
std::shared_ptr<UrlDownload> MakeUrlDownload(const std::optional<ksnetworkutils::ProxyOptions>& proxy,
                                             bool verbose, bool ipv6Disabled,
                                             std::optional<std::uint64_t> proxyAuthMethods,
                                             const Duration& connectTimeout, bool checkRevocationList,
                                             std::uint64_t maxSendSpeed, std::uint64_t maxReceiveSpeed,
                                             const std::string& userAgent);

}  // namespace kshttp
