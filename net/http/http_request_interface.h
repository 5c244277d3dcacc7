#pragma once

// One request as the client sees it, the notifications a request raises
// towards its client, and the factory that makes requests.
//
// A request is owned by shared pointers only (the client's queue and sets,
// the token's cancel handler holds it weakly). Everything except GetState
// runs on the client's strand. A request keeps its client alive through its
// events until it completes.

#include "net/http/http_client_options.h"
#include "net/http/http_request.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

namespace ksasyncwrapper {
class IStrand;
}

namespace kshttp {

class IHttpRequest;
class HttpClientImpl;

// Each callable holds the client strongly and continues on its strand.
struct HttpRequestEvents {
  std::function<void(const std::shared_ptr<IHttpRequest>& request)> onWaitingForRetry;
  std::function<void(const std::shared_ptr<IHttpRequest>& request)> onRetryDue;
  std::function<void(const std::shared_ptr<IHttpRequest>& request)> onFinished;
  std::function<void(const std::shared_ptr<IHttpRequest>& request, const HttpHeaders& responseHeaders)>
      onProxyAuthenticationRequired;
};

class IHttpRequest {
 public:
  virtual ~IHttpRequest() = default;

  virtual void Start() = 0;
  // The proxy record replaces the request's proxy for this attempt.
  virtual void Start(const std::optional<ksnetworkutils::ProxyOptions>& proxyOverride) = 0;
  virtual HttpRequestState GetState() const = 0;
  virtual void Cancel() = 0;
  // Posts the resume of a paused upload.
  virtual void ResumeRequestBody() = 0;
  virtual std::uint64_t GetHandleId() const = 0;
  // The request waits for proxy credentials that will not come: it ends
  // with the result of its last attempt (the proxy's 407) as if no proxy
  // authentication had been asked for.
  virtual void AbandonProxyAuthentication() = 0;
};

class IHttpRequestFactory {
 public:
  virtual ~IHttpRequestFactory() = default;
  // The returned pointer's deleter posts the request's clean-up onto the strand.
  virtual std::shared_ptr<IHttpRequest> Create(HttpRequestEvents events,
                                               std::shared_ptr<ksasyncwrapper::IStrand> strand,
                                               std::unique_ptr<HttpRequestParameters> parameters,
                                               HttpClientImpl& client) = 0;
};

}  // namespace kshttp
