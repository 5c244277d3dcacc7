#pragma once

// The asynchronous HTTP client that every HTTP user of the agent calls.
//
// Option operations run on the caller's thread under the client's option
// lock. Start, StartConnect, ResumeAllRequestBody, CancelAllRequests and
// SetRequestProxyAuthenticationCallback return at once and continue on the
// client's strand; every request callback runs on that strand. Failures of
// a request never surface as exceptions: they arrive as the `error` of an
// HttpRequestResult.

#include "base/nn.h"
#include "base/signal.h"
#include "net/http/cancellation_token.h"
#include "net/http/http_client_options.h"
#include "net/http/http_request.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace boost::asio {
class io_context;
}

namespace ksasyncwrapper {
class IStrand;
}

namespace kshttp {

using ProxyChangeCallback = std::function<void(const std::optional<ksnetworkutils::ProxyOptions>&)>;
// Hands the client's proxy-change callback to whoever publishes proxy changes.
using ProxyChangeRegistration =
    std::function<std::shared_ptr<ksstd::SignalConnection>(ProxyChangeCallback callback)>;
// Asks for the credential of a proxy session; the completion may run later.
using ProxyAuthenticationCallback = std::function<void(
    const std::string& sessionId, std::function<void(const std::wstring& credential)> completion)>;

class IHttpClient {
 public:
  enum class Change : std::int32_t { RequestQueued = 0, RequestDequeued = 1 };

  virtual ~IHttpClient() = default;

  virtual void SetOptions(const HttpClientOptions& options) = 0;
  virtual HttpClientOptions GetOptions() = 0;
  virtual void SetProxyOptions(const std::optional<ksnetworkutils::ProxyOptions>& proxy) = 0;
  virtual void SetLoadTimeout(const Duration& timeout) = 0;
  virtual ksstd::SignalConnection RegisterStatisticsSignal(std::function<void(Change)> handler) = 0;

  // Without a body.
  virtual ksstd::nn_shared_ptr<CancellationToken> Start(const HttpRequestData& data,
                                                        const HttpRequestCallbacks& callbacks) = 0;
  // The bytes are copied before Start returns.
  virtual ksstd::nn_shared_ptr<CancellationToken> Start(const HttpRequestData& data, const void* body,
                                                        std::size_t size,
                                                        const HttpRequestCallbacks& callbacks) = 0;
  virtual ksstd::nn_shared_ptr<CancellationToken> Start(const HttpRequestData& data,
                                                        std::shared_ptr<ByteStreamBuffer> body,
                                                        const HttpRequestCallbacks& callbacks) = 0;
  // The body is pulled through onReadBody.
  virtual ksstd::nn_shared_ptr<CancellationToken> Start(const HttpRequestData& data, std::uint64_t bodySize,
                                                        const HttpRequestCallbacks& callbacks) = 0;
  // A tunnel to host:port through the proxy; the socket goes to onConnected.
  virtual void StartConnect(const std::string& host, std::uint16_t port, OnConnected onConnected) = 0;

  virtual void ResumeAllRequestBody() = 0;
  virtual void CancelAllRequests() = 0;
  // Calls `registration` at once; the client keeps the handle it returns.
  virtual void RegisterForProxyChange(const ProxyChangeRegistration& registration) = 0;
  virtual void SetRequestProxyAuthenticationCallback(ProxyAuthenticationCallback callback) = 0;
};

class IHttpClientFactory {
 public:
  virtual ~IHttpClientFactory() = default;
  // A new strand on the io_context.
  virtual ksstd::nn_shared_ptr<IHttpClient> Create(boost::asio::io_context& ioService,
                                                   const HttpClientOptions& options) = 0;
  virtual ksstd::nn_shared_ptr<IHttpClient> Create(const ksstd::nn_shared_ptr<ksasyncwrapper::IStrand>& strand,
                                                   const HttpClientOptions& options) = 0;
};

}  // namespace kshttp
