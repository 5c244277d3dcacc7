#pragma once

// The HTTP client behind IHttpClient: at most maxConcurrentRequests requests
// run at a time, the rest wait in arrival order; requests between attempts
// and requests waiting for proxy credentials are kept here as well.
//
// Where a request is kept:
//   queue    Enqueued, waiting for a free slot (first in, first out)
//   running  holds a slot: Running, or WaitForRetry while proxy credentials
//            are awaited (then also in pendingAuthentication)
//   waiting  WaitForRetry between attempts (no slot)
// A request leaves all of them when it completes.
//
// Lock order: m_OptionsLock guards m_Options only and is never held while
// anything else is called. Everything else is touched on the strand only.
// The completion handed to the proxy authentication callback must be called
// on the client's strand.

#include "base/signal.h"
#include "net/http/http_client.h"
#include "net/http/http_request_impl.h"
#include "net/http/http_request_interface.h"

#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace kshttp {

class CurlMultiShared;

class HttpClientImpl : public std::enable_shared_from_this<HttpClientImpl>, public IHttpClient {
 public:
  HttpClientImpl(std::shared_ptr<ksasyncwrapper::IStrand> strand, std::shared_ptr<IHttpRequestFactory> requestFactory,
                 const HttpClientOptions& options);
  ~HttpClientImpl() override;
  HttpClientImpl(const HttpClientImpl&) = delete;
  HttpClientImpl& operator=(const HttpClientImpl&) = delete;

  void SetOptions(const HttpClientOptions& options) override;
  HttpClientOptions GetOptions() override;
  void SetProxyOptions(const std::optional<ksnetworkutils::ProxyOptions>& proxy) override;
  void SetLoadTimeout(const Duration& timeout) override;
  ksstd::SignalConnection RegisterStatisticsSignal(std::function<void(Change)> handler) override;

  ksstd::nn_shared_ptr<CancellationToken> Start(const HttpRequestData& data,
                                                const HttpRequestCallbacks& callbacks) override;
  ksstd::nn_shared_ptr<CancellationToken> Start(const HttpRequestData& data, const void* body, std::size_t size,
                                                const HttpRequestCallbacks& callbacks) override;
  ksstd::nn_shared_ptr<CancellationToken> Start(const HttpRequestData& data, std::shared_ptr<ByteStreamBuffer> body,
                                                const HttpRequestCallbacks& callbacks) override;
  ksstd::nn_shared_ptr<CancellationToken> Start(const HttpRequestData& data, std::uint64_t bodySize,
                                                const HttpRequestCallbacks& callbacks) override;
  void StartConnect(const std::string& host, std::uint16_t port, OnConnected onConnected) override;

  void ResumeAllRequestBody() override;
  void CancelAllRequests() override;
  void RegisterForProxyChange(const ProxyChangeRegistration& registration) override;
  void SetRequestProxyAuthenticationCallback(ProxyAuthenticationCallback callback) override;

  // The multi handle requests of this client share; null when the client
  // has none.
  virtual std::shared_ptr<CurlMultiShared> GetSharedMulti() const { return nullptr; }

  // The proxy rule of SetProxyOptions, exposed for its own tests.
  static HttpClientOptions ApplyProxyOptions(const HttpClientOptions& current,
                                             const std::optional<ksnetworkutils::ProxyOptions>& proxy);
  // The session named by the first "Proxy-Authenticate" value; empty when none.
  static std::string SessionIdFromHeaders(const HttpHeaders& headers);

  // Runs on the strand; the clean-up job of the last owner calls it.
  void InternalCancelAllRequests();

 private:
  using RequestPtr = std::shared_ptr<IHttpRequest>;

  void TakeIn(std::unique_ptr<HttpRequestParameters> parameters, const std::shared_ptr<CancellationToken>& token);
  void InternalStart(std::unique_ptr<HttpRequestParameters> parameters,
                     const std::shared_ptr<CancellationToken>& token);
  void Enqueue(const RequestPtr& request, const std::optional<ksnetworkutils::ProxyOptions>& proxyOverride);
  void OnRequestFinished(const RequestPtr& request);
  void OnRequestWaitingForRetry(const RequestPtr& request);
  void OnRetryDue(const RequestPtr& request);
  void InternalWaitForAuthenticationRequest(const RequestPtr& request, const HttpHeaders& responseHeaders);
  void ProcessArrivedOptions(const std::string& sessionId, const std::wstring& credential);
  HttpRequestEvents MakeEvents();
  void Post(std::function<void()> job);

  std::shared_ptr<ksasyncwrapper::IStrand> m_Strand;
  std::deque<RequestPtr> m_Queue;
  std::set<RequestPtr> m_Running;
  std::set<RequestPtr> m_Waiting;
  // Every request waiting for the credential of a session; one credential
  // restarts them all.
  std::map<std::string, std::vector<RequestPtr>> m_PendingAuthentication;
  ProxyAuthenticationCallback m_ProxyAuthenticationCallback;
  std::shared_ptr<IHttpRequestFactory> m_RequestFactory;
  std::mutex m_OptionsLock;
  HttpClientOptions m_Options;
  ksstd::DirectSignal<std::function<void(Change)>> m_ChangeSignal;
  std::shared_ptr<ksstd::SignalConnection> m_ProxyChangeHandle;
};

class HttpClientImplCurl final : public HttpClientImpl {
 public:
  // Throws ksstd::CException when libcurl cannot make its handles.
  HttpClientImplCurl(std::shared_ptr<ksasyncwrapper::IStrand> strand,
                     std::shared_ptr<IHttpRequestFactory> requestFactory, const HttpClientOptions& options);
  std::shared_ptr<CurlMultiShared> GetSharedMulti() const override { return m_Multi; }

 private:
  std::shared_ptr<CurlMultiShared> m_Multi;
};

class HttpClientFactory final : public IHttpClientFactory {
 public:
  explicit HttpClientFactory(HttpTimeSource time = {}) : m_Time(std::move(time)) {}

  ksstd::nn_shared_ptr<IHttpClient> Create(boost::asio::io_context& ioService,
                                           const HttpClientOptions& options) override;
  ksstd::nn_shared_ptr<IHttpClient> Create(const ksstd::nn_shared_ptr<ksasyncwrapper::IStrand>& strand,
                                           const HttpClientOptions& options) override;

 private:
  HttpTimeSource m_Time;
};

}  // namespace kshttp
