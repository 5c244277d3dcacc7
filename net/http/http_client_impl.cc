#include "net/http/http_client_impl.h"

#include "base/log_format.h"
#include "base/strand.h"
#include "base/string_conversion.h"
#include "net/http/curl_multi_shared.h"

#include <algorithm>
#include <cctype>
#include <locale>
#include <utility>

namespace kshttp {

namespace {

bool HeaderNameEquals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(x, std::locale::classic()) == std::tolower(y, std::locale::classic());
         });
}

}  // namespace

HttpClientImpl::HttpClientImpl(std::shared_ptr<ksasyncwrapper::IStrand> strand,
                               std::shared_ptr<IHttpRequestFactory> requestFactory, const HttpClientOptions& options)
    : m_Strand(std::move(strand)), m_RequestFactory(std::move(requestFactory)), m_Options(options) {}

HttpClientImpl::~HttpClientImpl() = default;

void HttpClientImpl::Post(std::function<void()> job) {
  m_Strand->Post(ksstd::MakeDispatcherFunction(std::move(job)));
}

void HttpClientImpl::SetOptions(const HttpClientOptions& options) {
  std::lock_guard lock(m_OptionsLock);
  m_Options = options;
}

HttpClientOptions HttpClientImpl::GetOptions() {
  std::lock_guard lock(m_OptionsLock);
  return m_Options;
}

void HttpClientImpl::SetProxyOptions(const std::optional<ksnetworkutils::ProxyOptions>& proxy) {
  std::lock_guard lock(m_OptionsLock);
  m_Options = ApplyProxyOptions(m_Options, proxy);
}

void HttpClientImpl::SetLoadTimeout(const Duration& timeout) {
  std::lock_guard lock(m_OptionsLock);
  m_Options.requestOptions.requestTimeout = timeout;
}

ksstd::SignalConnection HttpClientImpl::RegisterStatisticsSignal(std::function<void(Change)> handler) {
  return m_ChangeSignal.Connect(std::move(handler));
}

HttpClientOptions HttpClientImpl::ApplyProxyOptions(const HttpClientOptions& current,
                                                    const std::optional<ksnetworkutils::ProxyOptions>& proxy) {
  HttpClientOptions result = current;
  result.proxyOptions = proxy;
  if (proxy) {
    if (current.useSessionProxy && proxy->relay) {
      // The session proxy is the proxy; its credentials come per session.
      ksnetworkutils::ProxyOptions sessionProxy;
      sessionProxy.host = proxy->relay->host;
      sessionProxy.port = proxy->relay->port;
      sessionProxy.relay = proxy->relay;
      result.proxyOptions = sessionProxy;
      result.SetEnabledProxyAuthMethods(1);  // Basic only
    } else if (proxy->host.empty()) {
      result.proxyOptions.reset();
    }
  }
  return result;
}

std::string HttpClientImpl::SessionIdFromHeaders(const HttpHeaders& headers) {
  const auto found = std::find_if(headers.begin(), headers.end(), [](const auto& header) {
    return HeaderNameEquals(header.first, "Proxy-Authenticate");
  });
  if (found == headers.end()) {
    return {};
  }
  static const std::string kMarker = "sessionId=\"";
  const std::string& value = found->second;
  const std::size_t start = value.find(kMarker);
  if (start == std::string::npos) {
    return {};
  }
  const std::size_t begin = start + kMarker.size();
  const std::size_t end = value.find('"', begin);
  if (end == std::string::npos) {
    return {};
  }
  return value.substr(begin, end - begin);
}

ksstd::nn_shared_ptr<CancellationToken> HttpClientImpl::Start(const HttpRequestData& data,
                                                              const HttpRequestCallbacks& callbacks) {
  auto token = ksstd::nn_make_shared<CancellationToken>();
  auto self = shared_from_this();
  std::shared_ptr<CancellationToken> held = token;
  Post([self, data, callbacks, held] {
    auto parameters = std::make_unique<HttpRequestParameters>();
    parameters->data = data;
    parameters->callbacks = callbacks;
    self->TakeIn(std::move(parameters), held);
  });
  return token;
}

ksstd::nn_shared_ptr<CancellationToken> HttpClientImpl::Start(const HttpRequestData& data, const void* body,
                                                              std::size_t size,
                                                              const HttpRequestCallbacks& callbacks) {
  auto token = ksstd::nn_make_shared<CancellationToken>();
  // The caller's bytes may be gone once Start returns.
  std::shared_ptr<HttpRequestParameters> parameters = std::make_shared<HttpRequestParameters>();
  parameters->data = data;
  if (!parameters->data.options) {
    parameters->data.options = GetOptions().requestOptions;
  }
  parameters->callbacks = callbacks;
  parameters->body = std::make_shared<ByteStreamBuffer>(static_cast<const char*>(body), size);
  parameters->bodySize = size;
  auto self = shared_from_this();
  std::shared_ptr<CancellationToken> held = token;
  Post([self, parameters, held] {
    self->InternalStart(std::make_unique<HttpRequestParameters>(std::move(*parameters)), held);
  });
  return token;
}

ksstd::nn_shared_ptr<CancellationToken> HttpClientImpl::Start(const HttpRequestData& data,
                                                              std::shared_ptr<ByteStreamBuffer> body,
                                                              const HttpRequestCallbacks& callbacks) {
  auto token = ksstd::nn_make_shared<CancellationToken>();
  auto self = shared_from_this();
  std::shared_ptr<CancellationToken> held = token;
  Post([self, data, body, callbacks, held] {
    auto parameters = std::make_unique<HttpRequestParameters>();
    parameters->data = data;
    parameters->callbacks = callbacks;
    parameters->body = body;
    parameters->bodySize = body ? body->size() : 0;
    self->TakeIn(std::move(parameters), held);
  });
  return token;
}

ksstd::nn_shared_ptr<CancellationToken> HttpClientImpl::Start(const HttpRequestData& data, std::uint64_t bodySize,
                                                              const HttpRequestCallbacks& callbacks) {
  auto token = ksstd::nn_make_shared<CancellationToken>();
  auto self = shared_from_this();
  std::shared_ptr<CancellationToken> held = token;
  Post([self, data, bodySize, callbacks, held] {
    auto parameters = std::make_unique<HttpRequestParameters>();
    parameters->data = data;
    parameters->callbacks = callbacks;
    parameters->bodySize = bodySize;
    self->TakeIn(std::move(parameters), held);
  });
  return token;
}

void HttpClientImpl::StartConnect(const std::string& host, std::uint16_t port, OnConnected onConnected) {
  auto self = shared_from_this();
  Post([self, host, port, onConnected] {
    auto parameters = std::make_unique<HttpRequestParameters>();
    parameters->data.type = HttpRequestType::Connect;
    parameters->data.url = host + ":" + std::to_string(port);
    parameters->data.options = self->GetOptions().requestOptions;
    parameters->onConnected = onConnected;
    self->InternalStart(std::move(parameters), nullptr);
  });
}

void HttpClientImpl::TakeIn(std::unique_ptr<HttpRequestParameters> parameters,
                            const std::shared_ptr<CancellationToken>& token) {
  if (!parameters->data.options) {
    parameters->data.options = GetOptions().requestOptions;
  }
  InternalStart(std::move(parameters), token);
}

HttpRequestEvents HttpClientImpl::MakeEvents() {
  auto self = shared_from_this();
  HttpRequestEvents events;
  events.onWaitingForRetry = [self](const RequestPtr& request) {
    self->m_Strand->Dispatch(
        ksstd::MakeDispatcherFunction([self, request] { self->OnRequestWaitingForRetry(request); }));
  };
  events.onRetryDue = [self](const RequestPtr& request) {
    self->m_Strand->Dispatch(ksstd::MakeDispatcherFunction([self, request] { self->OnRetryDue(request); }));
  };
  events.onFinished = [self](const RequestPtr& request) {
    self->m_Strand->Dispatch(ksstd::MakeDispatcherFunction([self, request] { self->OnRequestFinished(request); }));
  };
  events.onProxyAuthenticationRequired = [self](const RequestPtr& request, const HttpHeaders& headers) {
    self->m_Strand->Dispatch(ksstd::MakeDispatcherFunction(
        [self, request, headers] { self->InternalWaitForAuthenticationRequest(request, headers); }));
  };
  return events;
}

void HttpClientImpl::InternalStart(std::unique_ptr<HttpRequestParameters> parameters,
                                   const std::shared_ptr<CancellationToken>& token) {
  RequestPtr request = m_RequestFactory->Create(MakeEvents(), m_Strand, std::move(parameters), *this);
  if (token) {
    std::weak_ptr<IHttpRequest> weak = request;
    token->SetCancelHandler([weak] {
      if (auto alive = weak.lock()) {
        alive->Cancel();
      }
    });
  }
  if (request->GetState() == HttpRequestState::Cancelled) {
    return;
  }
  Enqueue(request, std::nullopt);
}

void HttpClientImpl::Enqueue(const RequestPtr& request,
                             const std::optional<ksnetworkutils::ProxyOptions>& proxyOverride) {
  std::uint32_t limit = 0;
  {
    std::lock_guard lock(m_OptionsLock);
    limit = m_Options.maxConcurrentRequests;
  }
  if (limit != 0 && m_Running.size() >= limit) {
    m_Queue.push_back(request);
    m_ChangeSignal(Change::RequestQueued);
    return;
  }
  m_Running.insert(request);
  request->Start(proxyOverride);
}

void HttpClientImpl::OnRequestFinished(const RequestPtr& request) {
  // A request cancelled while it waited for credentials leaves its session.
  for (auto it = m_PendingAuthentication.begin(); it != m_PendingAuthentication.end();) {
    auto& list = it->second;
    list.erase(std::remove(list.begin(), list.end(), request), list.end());
    it = list.empty() ? m_PendingAuthentication.erase(it) : std::next(it);
  }
  if (m_Running.erase(request) != 0) {
    if (!m_Queue.empty()) {
      RequestPtr next = m_Queue.front();
      m_Queue.pop_front();
      m_ChangeSignal(Change::RequestDequeued);
      m_Running.insert(next);
      next->Start();
    }
    return;
  }
  if (m_Waiting.erase(request) != 0) {
    return;
  }
  m_Queue.erase(std::remove(m_Queue.begin(), m_Queue.end(), request), m_Queue.end());
}

void HttpClientImpl::OnRequestWaitingForRetry(const RequestPtr& request) {
  OnRequestFinished(request);
  m_Waiting.insert(request);
}

void HttpClientImpl::OnRetryDue(const RequestPtr& request) {
  if (m_Waiting.erase(request) == 0) {
    return;
  }
  Enqueue(request, std::nullopt);
}

void HttpClientImpl::InternalWaitForAuthenticationRequest(const RequestPtr& request,
                                                          const HttpHeaders& responseHeaders) {
  if (!m_ProxyAuthenticationCallback) {
    kslogging::Log(kslogging::Error, L"HttpClientImpl::InternalWaitForAuthenticationRequest(): callback not initialized");
    // Nobody will supply a credential: the caller gets the proxy's answer
    // instead of a request that holds its slot until it is cancelled.
    request->AbandonProxyAuthentication();
    return;
  }
  const std::string sessionId = SessionIdFromHeaders(responseHeaders);
  auto& list = m_PendingAuthentication[sessionId];
  if (std::find(list.begin(), list.end(), request) == list.end()) {
    list.push_back(request);
  }
  auto self = shared_from_this();
  auto completion = [self, sessionId](const std::wstring& credential) {
    self->m_Strand->Dispatch(
        ksstd::MakeDispatcherFunction([self, sessionId, credential] { self->ProcessArrivedOptions(sessionId, credential); }));
  };
  ProxyAuthenticationCallback callback = m_ProxyAuthenticationCallback;
  callback(sessionId, completion);
}

void HttpClientImpl::ProcessArrivedOptions(const std::string& sessionId, const std::wstring& credential) {
  const auto found = m_PendingAuthentication.find(sessionId);
  if (found == m_PendingAuthentication.end()) {
    kslogging::Log(kslogging::Verbose, L"HttpClientImpl::ProcessArrivedOptions(): Request not found for sessionId=%1%",
                   sessionId);
    return;
  }
  std::vector<RequestPtr> requests = std::move(found->second);
  m_PendingAuthentication.erase(found);
  std::optional<ksnetworkutils::ProxyOptions> proxyOverride = GetOptions().proxyOptions;
  if (proxyOverride) {
    proxyOverride->user = ksstd::Utf8ToWide(sessionId);
    proxyOverride->password = credential;
  }
  for (const RequestPtr& request : requests) {
    if (request->GetState() != HttpRequestState::WaitForRetry) {
      continue;  // cancelled meanwhile: its parameters are gone
    }
    // The request still holds its slot: it restarts at once, with the
    // credential, instead of queueing behind itself.
    if (m_Running.count(request) != 0) {
      request->Start(proxyOverride);
    } else {
      Enqueue(request, proxyOverride);
    }
  }
}

void HttpClientImpl::InternalCancelAllRequests() {
  const std::size_t queued = m_Queue.size();
  const std::size_t pending = m_Running.size() + m_Waiting.size();
  if (queued > 0) {
    kslogging::Log(kslogging::Warning, L"HttpClientImpl::InternalCancelAllRequests(): Discarding %1% queued requests!",
                   queued);
  }
  if (pending > 0) {
    kslogging::Log(kslogging::Warning, L"HttpClientImpl::InternalCancelAllRequests(): Discarding %1% pending requests!",
                   pending);
  }
  const std::vector<RequestPtr> waiting(m_Waiting.begin(), m_Waiting.end());
  const std::vector<RequestPtr> queue(m_Queue.begin(), m_Queue.end());
  const std::vector<RequestPtr> running(m_Running.begin(), m_Running.end());
  std::vector<RequestPtr> authenticating;
  for (const auto& [id, list] : m_PendingAuthentication) {
    authenticating.insert(authenticating.end(), list.begin(), list.end());
  }
  for (const std::vector<RequestPtr>* list : {&waiting, &queue, &running, static_cast<const std::vector<RequestPtr>*>(&authenticating)}) {
    for (const RequestPtr& request : *list) {
      request->Cancel();
    }
  }
  m_Queue.clear();
  m_Running.clear();
  m_Waiting.clear();
  m_PendingAuthentication.clear();
}

void HttpClientImpl::ResumeAllRequestBody() {
  auto self = shared_from_this();
  Post([self] {
    const std::vector<RequestPtr> running(self->m_Running.begin(), self->m_Running.end());
    for (const RequestPtr& request : running) {
      request->ResumeRequestBody();
    }
  });
}

void HttpClientImpl::CancelAllRequests() {
  auto self = shared_from_this();
  Post([self] { self->InternalCancelAllRequests(); });
}

void HttpClientImpl::RegisterForProxyChange(const ProxyChangeRegistration& registration) {
  std::weak_ptr<HttpClientImpl> weak = weak_from_this();
  m_ProxyChangeHandle = registration([weak](const std::optional<ksnetworkutils::ProxyOptions>& proxy) {
    if (auto self = weak.lock()) {
      self->SetProxyOptions(proxy);
    }
  });
}

void HttpClientImpl::SetRequestProxyAuthenticationCallback(ProxyAuthenticationCallback callback) {
  auto self = shared_from_this();
  Post([self, callback = std::move(callback)] { self->m_ProxyAuthenticationCallback = callback; });
}

// ---------------------------------------------------------------------------

HttpClientImplCurl::HttpClientImplCurl(std::shared_ptr<ksasyncwrapper::IStrand> strand,
                                       std::shared_ptr<IHttpRequestFactory> requestFactory,
                                       const HttpClientOptions& options)
    : HttpClientImpl(strand, std::move(requestFactory), options),
      m_Multi(CurlMultiShared::Create(strand, options.localEndpointV4, options.localEndpointV6)) {}

ksstd::nn_shared_ptr<IHttpClient> HttpClientFactory::Create(boost::asio::io_context& ioService,
                                                            const HttpClientOptions& options) {
  return Create(ksstd::nn_checked(std::shared_ptr<ksasyncwrapper::IStrand>(
                    std::make_shared<ksasyncwrapper::AsioStrand>(ioService))),
                options);
}

ksstd::nn_shared_ptr<IHttpClient> HttpClientFactory::Create(
    const ksstd::nn_shared_ptr<ksasyncwrapper::IStrand>& strand, const HttpClientOptions& options) {
  std::shared_ptr<ksasyncwrapper::IStrand> shared = strand.as_nullable();
  auto requestFactory = std::make_shared<HttpRequestFactoryCurl>(m_Time);
  auto* raw = new HttpClientImplCurl(shared, requestFactory, options);
  // Made from the concrete type so that the client can hand out references to itself.
  std::shared_ptr<HttpClientImplCurl> client(raw, [shared](HttpClientImplCurl* impl) {
    // Whatever is still queued or running is cancelled on the strand first.
    shared->Post(ksstd::MakeDispatcherFunction([impl] {
      impl->InternalCancelAllRequests();
      delete impl;
    }));
  });
  return ksstd::nn_checked(std::shared_ptr<IHttpClient>(std::move(client)));
}

}  // namespace kshttp
