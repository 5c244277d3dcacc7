#pragma once

// An IHttpClient that writes one Info line per call ("HttpClient::" and the
// operation) and forwards the call unchanged to the client it wraps, so that
// every use of the web API's HTTP client, option changes included, can be
// followed in the log. It adds no state and no lock: it is exactly as
// thread-safe as the wrapped client.
//
// Nothing secret reaches the log: request headers and bodies (bearer
// tokens) are never written, and the option texts show only whether the key
// file password and the proxy password are set.

#include "net/http/http_client.h"

#include <memory>
#include <optional>
#include <string>

namespace kswebapi {

// The option fields that matter when following a client, without blanks;
// durations in whole milliseconds.
std::string FormatHttpClientOptions(const kshttp::HttpClientOptions& options);
// "Name=host,Port=n,User=name|<none>,Password=<set>|<none>".
std::string FormatProxyOptions(const ksnetworkutils::ProxyOptions& proxy);

class LoggingHttpClientImpl final : public kshttp::IHttpClient {
 public:
  explicit LoggingHttpClientImpl(std::shared_ptr<kshttp::IHttpClient> client);

  static std::shared_ptr<kshttp::IHttpClient> Create(std::shared_ptr<kshttp::IHttpClient> client);

  void SetOptions(const kshttp::HttpClientOptions& options) override;
  kshttp::HttpClientOptions GetOptions() override;
  void SetProxyOptions(const std::optional<ksnetworkutils::ProxyOptions>& proxy) override;
  void SetLoadTimeout(const kshttp::Duration& timeout) override;
  ksstd::SignalConnection RegisterStatisticsSignal(std::function<void(Change)> handler) override;

  ksstd::nn_shared_ptr<kshttp::CancellationToken> Start(const kshttp::HttpRequestData& data,
                                                        const kshttp::HttpRequestCallbacks& callbacks) override;
  ksstd::nn_shared_ptr<kshttp::CancellationToken> Start(const kshttp::HttpRequestData& data, const void* body,
                                                        std::size_t size,
                                                        const kshttp::HttpRequestCallbacks& callbacks) override;
  ksstd::nn_shared_ptr<kshttp::CancellationToken> Start(const kshttp::HttpRequestData& data,
                                                        std::shared_ptr<kshttp::ByteStreamBuffer> body,
                                                        const kshttp::HttpRequestCallbacks& callbacks) override;
  ksstd::nn_shared_ptr<kshttp::CancellationToken> Start(const kshttp::HttpRequestData& data,
                                                        std::uint64_t bodySize,
                                                        const kshttp::HttpRequestCallbacks& callbacks) override;
  void StartConnect(const std::string& host, std::uint16_t port, kshttp::OnConnected onConnected) override;

  void ResumeAllRequestBody() override;
  void CancelAllRequests() override;
  void RegisterForProxyChange(const kshttp::ProxyChangeRegistration& registration) override;
  void SetRequestProxyAuthenticationCallback(kshttp::ProxyAuthenticationCallback callback) override;

 private:
  const std::shared_ptr<kshttp::IHttpClient> m_Client;
};

}  // namespace kswebapi
