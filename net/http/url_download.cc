#include "net/http/url_download.h"

#include "base/io_service.h"
#include "base/log_format.h"
#include "base/strand.h"
#include "base/timed_wait_event.h"

#include <utility>

namespace kshttp {

namespace {

std::optional<std::uint16_t> StatusOf(std::int32_t responseCode) {
  if (responseCode == 0) {
    return std::nullopt;
  }
  return static_cast<std::uint16_t>(responseCode);
}

}  // namespace

UrlDownload::UrlDownload(ksasyncwrapper::IIOServiceImpl& pool, const HttpClientOptions& options,
                         std::shared_ptr<IHttpClientFactory> clientFactory)
    : m_Wrapper(std::make_shared<HttpWrapper>(pool, options, std::move(clientFactory))),
      m_Strand(std::make_shared<ksasyncwrapper::AsioStrand>(pool)) {}

UrlDownload::~UrlDownload() = default;

void UrlDownload::DownloadFile(const std::string& url, ChunkCallback onChunk, CompletionCallback onComplete,
                               std::uint32_t timeoutSeconds) {
  m_OnChunk = std::move(onChunk);
  m_OnComplete = std::move(onComplete);
  std::weak_ptr<UrlDownload> weak = shared_from_this();
  auto strand = ksstd::nn_checked(std::shared_ptr<ksstd::IDispatcher>(m_Strand));
  auto onData = ksstd::MakeDispatchWrapper(
      strand, [weak](std::int32_t responseCode, const ChunkData& chunk, const std::string&) {
        if (auto self = weak.lock()) {
          self->HandleChunk(responseCode, chunk);
        }
      });
  auto onFinished = ksstd::MakeDispatchWrapper(
      strand,
      [weak](HttpWrapperTransferResult result, std::uint64_t, std::int32_t responseCode,
             const std::wstring& message) {
        if (auto self = weak.lock()) {
          self->TransferFinishedCbInternal(result, responseCode, message);
        }
      });
  m_Wrapper->Get(url, onData, onFinished, timeoutSeconds, HttpHeaders(), nullptr);
}

void UrlDownload::HandleChunk(std::int32_t responseCode, const ChunkData& chunk) {
  if (responseCode == 200) {
    if (m_OnChunk) {
      m_OnChunk(chunk);
    }
    return;
  }
  if (m_OnComplete) {
    auto complete = std::exchange(m_OnComplete, nullptr);
    complete(UrlDownloadStatusCode::Failed, StatusOf(responseCode), std::wstring());
  }
}

void UrlDownload::TransferFinishedCbInternal(HttpWrapperTransferResult result, std::int32_t responseCode,
                                             const std::wstring& message) {
  const auto status = StatusOf(responseCode);
  kslogging::Log(kslogging::Info, L"UrlDownload::TransferFinishedCbInternal: result = %1%, responseCode = %2%",
                 static_cast<std::int32_t>(result),
                 status ? std::to_wstring(*status) : std::wstring(L"null"));
  const auto code = result == HttpWrapperTransferResult::TransferFinished && responseCode == 200
                        ? UrlDownloadStatusCode::Succeeded
                        : UrlDownloadStatusCode::Failed;
  if (m_OnComplete) {
    auto complete = std::exchange(m_OnComplete, nullptr);
    complete(code, status, message);
  }
}

void UrlDownload::CancelOnStrand() {
  m_Wrapper->ReleaseClient();
  m_OnChunk = nullptr;
  if (m_OnComplete) {
    auto complete = std::exchange(m_OnComplete, nullptr);
    complete(UrlDownloadStatusCode::Cancelled, std::nullopt, std::wstring());
  }
}

void UrlDownload::Shutdown() {
  ksstd::TimedWaitEvent done(0);
  m_Strand->Dispatch(ksstd::MakeDispatcherFunction([this, &done] {
    CancelOnStrand();
    done.Set(true);
  }));
  done.WaitFor(boost::posix_time::time_duration(boost::posix_time::not_a_date_time));
}

void UrlDownload::Cancel() {
  // Holding the object keeps the wrapper alive until its client is released.
  auto self = shared_from_this();
  m_Strand->Post(ksstd::MakeDispatcherFunction([self] { self->CancelOnStrand(); }));
}

HttpClientOptions MakeUrlDownloadOptions(const std::optional<ksnetworkutils::ProxyOptions>& proxy, bool verbose,
                                         bool ipv6Disabled, std::optional<std::uint64_t> proxyAuthMethods,
                                         const Duration& connectTimeout, bool checkRevocationList,
                                         std::uint64_t maxSendSpeed, std::uint64_t maxReceiveSpeed,
                                         const std::string& userAgent) {
  HttpClientOptions options(verbose, ipv6Disabled, proxyAuthMethods);
  if (proxy) {
    options.proxyOptions = proxy;
  }
  options.connectTimeout = connectTimeout;
  options.checkRevocationList = checkRevocationList;
  options.requestOptions.followRedirects = 10;
  options.requestOptions.maxSendSpeed = maxSendSpeed;
  options.requestOptions.maxReceiveSpeed = maxReceiveSpeed;
  options.requestOptions.userAgent = userAgent;
  return options;
}

std::shared_ptr<UrlDownload> MakeUrlDownload(const std::optional<ksnetworkutils::ProxyOptions>& proxy,
                                             bool verbose, bool ipv6Disabled,
                                             std::optional<std::uint64_t> proxyAuthMethods,
                                             const Duration& connectTimeout, bool checkRevocationList,
                                             std::uint64_t maxSendSpeed, std::uint64_t maxReceiveSpeed,
                                             const std::string& userAgent) {
  return std::make_shared<UrlDownload>(
      ksasyncwrapper::GetBasicIOService(),
      MakeUrlDownloadOptions(proxy, verbose, ipv6Disabled, proxyAuthMethods, connectTimeout, checkRevocationList,
                             maxSendSpeed, maxReceiveSpeed, userAgent));
}

}  // namespace kshttp
