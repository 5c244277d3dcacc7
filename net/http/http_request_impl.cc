#include "net/http/http_request_impl.h"

#include "base/log_format.h"
#include "base/strand.h"
#include "base/string_conversion.h"
#include "base/timers_impl.h"
#include "net/http/curl_multi_shared.h"
#include "net/http/http_client_impl.h"

#include <boost/asio/error.hpp>
#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <locale>
#include <map>

namespace kshttp {

namespace {

const char kCancelledText[] = "request cancelled";

std::chrono::microseconds ToChrono(const Duration& duration) {
  if (duration.is_special() || duration.is_negative()) {
    return std::chrono::microseconds(0);
  }
  return std::chrono::microseconds(duration.total_microseconds());
}

bool IsSpace(char c) { return std::isspace(c, std::locale::classic()); }

}  // namespace

boost::posix_time::ptime HttpTimeSource::Now() const {
  return utcNow ? utcNow() : boost::posix_time::microsec_clock::universal_time();
}

TransferError MakeCurlTransferError(int curlCode) {
  static const std::map<int, TransferError> table = {
      {CURLE_COULDNT_RESOLVE_PROXY, TransferError::TemporaryProxyResolveError},
      {CURLE_COULDNT_RESOLVE_HOST, TransferError::TemporaryHostResolveError},
      {CURLE_COULDNT_CONNECT, TransferError::ConnectionTimeout},
      {CURLE_OPERATION_TIMEDOUT, TransferError::ReadWriteTimeout},
      {CURLE_SSL_CONNECT_ERROR, TransferError::TemporaryTLSHandshakeError},
      {CURLE_SSL_ENGINE_NOTFOUND, TransferError::PermanentTLSHandshakeError},
      {CURLE_SSL_ENGINE_SETFAILED, TransferError::PermanentTLSHandshakeError},
      {CURLE_SEND_ERROR, TransferError::SendNetworkDataError},
      {CURLE_RECV_ERROR, TransferError::ReceiveNetworkDataError},
      {CURLE_SSL_CERTPROBLEM, TransferError::PermanentTLSHandshakeError},
      {CURLE_SSL_CIPHER, TransferError::PermanentTLSHandshakeError},
      {CURLE_PEER_FAILED_VERIFICATION, TransferError::PermanentTLSHandshakeError},
      {CURLE_SSL_ENGINE_INITFAILED, TransferError::PermanentTLSHandshakeError},
      {CURLE_SSL_CACERT_BADFILE, TransferError::PermanentTLSHandshakeError},
      {CURLE_SSL_SHUTDOWN_FAILED, TransferError::PermanentTLSHandshakeError},
      {CURLE_AGAIN, TransferError::TemporaryInternalError},
      {CURLE_SSL_CRL_BADFILE, TransferError::PermanentTLSHandshakeError},
      {CURLE_SSL_ISSUER_ERROR, TransferError::PermanentTLSHandshakeError},
      {CURLE_SSL_PINNEDPUBKEYNOTMATCH, TransferError::PermanentTLSHandshakeError},
      {CURLE_SSL_INVALIDCERTSTATUS, TransferError::TemporaryTLSHandshakeError},
  };
  const auto found = table.find(curlCode);
  return found == table.end() ? TransferError::PermanentInternalError : found->second;
}

// ---------------------------------------------------------------------------
// HttpRequestImpl

HttpRequestImpl::HttpRequestImpl(HttpRequestEvents events, std::shared_ptr<ksasyncwrapper::IStrand> strand,
                                 std::unique_ptr<HttpRequestParameters> parameters, HttpTimeSource time)
    : m_Parameters(std::move(parameters)),
      m_Strand(std::move(strand)),
      m_Events(std::move(events)),
      m_Time(std::move(time)) {
  if (!m_Parameters->data.options) {
    m_Parameters->data.options.emplace();
  }
  m_Options = &*m_Parameters->data.options;
  auto makeTimer = [this]() -> std::unique_ptr<ksasyncwrapper::ISteadyTimer> {
    if (m_Time.timers) {
      return m_Time.timers->Create();
    }
    return std::make_unique<ksasyncwrapper::AsioSteadyTimer>(m_Strand->GetIOService());
  };
  m_RetryTimer = makeTimer();
  m_ExpireTimer = makeTimer();
  m_CreatedAt = m_Time.Now();
}

HttpRequestImpl::~HttpRequestImpl() = default;

ConnectedSocket HttpRequestImpl::TakeConnectedSocket() { return nullptr; }

bool HttpRequestImpl::OnStrand() const { return m_Strand->RunningInThisThread(); }

std::shared_ptr<IHttpRequest> HttpRequestImpl::Self() {
  if (auto self = weak_from_this().lock()) {
    return self;
  }
  // Only while Delete runs: nobody owns the request any more, and the
  // client merely compares the pointer.
  return std::shared_ptr<IHttpRequest>(std::shared_ptr<void>(), static_cast<IHttpRequest*>(this));
}

void HttpRequestImpl::Start() { Start(std::nullopt); }

void HttpRequestImpl::Start(const std::optional<ksnetworkutils::ProxyOptions>& proxyOverride) {
  auto self = shared_from_this();
  m_Strand->Dispatch(ksstd::MakeDispatcherFunction([self, proxyOverride] {
    if (IsFinalState(self->m_State.load()) || !self->m_Parameters) {
      return;
    }
    // Restarted after a credential arrived (or with one): a further 407
    // must end the request, even when the client had no proxy to carry it.
    if (proxyOverride || self->m_AwaitingCredentialsResult) {
      self->m_HasSessionCredentials = true;
    }
    self->m_AwaitingCredentialsResult.reset();
    self->ArmExpireTimer();
    self->m_State = HttpRequestState::Running;
    self->InternalStart(proxyOverride);
  }));
}

void HttpRequestImpl::Cancel() {
  auto job = [this] { Finish(HttpRequestState::Cancelled, TransferErrorInfo{TransferError::Cancelled, kCancelledText}); };
  if (OnStrand()) {
    job();
    return;
  }
  auto self = shared_from_this();
  m_Strand->Dispatch(ksstd::MakeDispatcherFunction([self, job] { job(); }));
}

void HttpRequestImpl::ResumeRequestBody() {
  auto self = shared_from_this();
  m_Strand->Post(ksstd::MakeDispatcherFunction([self] { self->ResumeOnStrand(); }));
}

void HttpRequestImpl::ArmExpireTimer() {
  const Duration& timeout = Options().expireTimeout;
  if (timeout.is_not_a_date_time()) {
    return;
  }
  m_ExpireTimer->ExpiresAfter(ToChrono(timeout));
  std::weak_ptr<HttpRequestImpl> weak = weak_from_this();
  auto dispatcher = ksstd::nn_checked(std::shared_ptr<ksstd::IDispatcher>(m_Strand));
  m_ExpireTimer->AsyncWait(ksstd::MakePostWrapper(dispatcher, [weak](const boost::system::error_code& error) {
    if (auto self = weak.lock()) {
      self->AsioExpireTimeoutHandler(error == boost::asio::error::operation_aborted);
    }
  }));
}

void HttpRequestImpl::AsioExpireTimeoutHandler(bool aborted) {
  const HttpRequestState state = m_State.load();
  if (aborted || IsFinalState(state)) {
    return;
  }
  kslogging::Log(kslogging::Warning,
                 L"HttpRequestImpl[%1$#x]::AsioExpireTimeoutHandler: canceling request, current status: %2%",
                 GetHandleId(), HttpRequestStateName(state));
  auto self = shared_from_this();
  m_Strand->Post(ksstd::MakeDispatcherFunction([self] { self->Cancel(); }));
}

void HttpRequestImpl::DeliverHeaders() {
  if (m_HeadersDelivered || !m_HeadersComplete) {
    return;
  }
  m_HeadersDelivered = true;
  if (m_Parameters && m_Parameters->callbacks.onHeaders) {
    m_Parameters->callbacks.onHeaders(MakeResult(std::nullopt));
  }
}

HttpRequestResult HttpRequestImpl::MakeResult(std::optional<TransferErrorInfo> error) const {
  HttpRequestResult result;
  result.state = m_State.load();
  result.responseCode = m_ResponseCode.load();
  {
    std::lock_guard lock(m_HeadersLock);
    result.headers = m_ResponseHeaders;
  }
  result.uploadedBytes = m_UploadedBytes;
  result.downloadedBytes = m_DownloadedBytes;
  result.error = std::move(error);
  return result;
}

void HttpRequestImpl::Complete() {
  m_ExpireTimer->Cancel();
  m_RetryTimer->Cancel();
  std::optional<HttpRequestEvents> events = std::move(m_Events);
  m_Events.reset();
  m_AwaitingCredentialsResult.reset();
  if (events && events->onFinished) {
    events->onFinished(Self());
  }
  events.reset();
  m_Completion.Set(true);
  // The caller's callbacks (and what they hold) go with the parameters.
  std::unique_ptr<HttpRequestParameters> parameters = std::move(m_Parameters);
  parameters.reset();
}

void HttpRequestImpl::Finish(HttpRequestState newState, std::optional<TransferErrorInfo> error) {
  if (IsFinalState(m_State.load())) {
    return;
  }
  DetachTransfer();
  m_State = newState;
  if (!m_Parameters) {
    std::optional<HttpRequestEvents> events = std::move(m_Events);
    m_Events.reset();
    if (events && events->onFinished) {
      events->onFinished(Self());
    }
    m_Completion.Set(true);
    return;
  }
  EndTransfer(m_UploadedBytes, m_DownloadedBytes);
  if (newState == HttpRequestState::Finished) {
    DeliverHeaders();
  }
  m_RetryTimer->Cancel();

  bool canRetry = false;
  bool longWait = true;
  if (newState == HttpRequestState::Finished || newState == HttpRequestState::Failed) {
    const Duration age = m_Time.Now() - m_CreatedAt;
    if (!Options().maxAgeForRetry.is_not_a_date_time()) {
      canRetry = age < Options().maxAgeForRetry;
    }
    longWait = age >= Options().ageForLongerWaitsBetweenRetries;
  }

  HttpRequestResult result = MakeResult(std::move(error));

  // A session proxy wants the credential of its session: the request waits
  // (holding its slot) until the application supplies it. Once it has run
  // with a credential, a further 407 ends it like any other answer.
  if ((newState == HttpRequestState::Finished || newState == HttpRequestState::Failed) &&
      result.responseCode == 407 && !m_HasSessionCredentials && WantsSessionProxyAuthentication() && m_Events) {
    m_State = HttpRequestState::WaitForRetry;
    m_AwaitingCredentialsResult = result;
    if (m_Events->onProxyAuthenticationRequired) {
      auto notify = m_Events->onProxyAuthenticationRequired;
      notify(Self(), result.headers);
    }
    return;
  }

  bool retry = false;
  if (m_Parameters->callbacks.onFinished) {
    auto onFinished = m_Parameters->callbacks.onFinished;
    onFinished(canRetry, retry, result);
  }
  if (m_Parameters && m_Parameters->onConnected) {
    OnConnected onConnected = std::move(m_Parameters->onConnected);
    m_Parameters->onConnected = nullptr;
    onConnected(result, TakeConnectedSocket());
  }
  if (canRetry && retry && m_State.load() == newState) {
    {
      std::lock_guard lock(m_HeadersLock);
      m_ResponseHeaders.clear();
    }
    m_HeadersComplete = false;
    ScheduleRetry(longWait);
    return;
  }
  Complete();
}

void HttpRequestImpl::AbandonProxyAuthentication() {
  auto job = [this] {
    if (m_State.load() != HttpRequestState::WaitForRetry || !m_AwaitingCredentialsResult || !m_Parameters) {
      return;
    }
    HttpRequestResult result = std::move(*m_AwaitingCredentialsResult);
    m_AwaitingCredentialsResult.reset();
    m_State = result.state;
    if (m_Parameters->callbacks.onFinished) {
      bool retry = false;
      auto onFinished = m_Parameters->callbacks.onFinished;
      onFinished(false, retry, result);
    }
    if (m_Parameters && m_Parameters->onConnected) {
      OnConnected onConnected = std::move(m_Parameters->onConnected);
      m_Parameters->onConnected = nullptr;
      onConnected(result, TakeConnectedSocket());
    }
    Complete();
  };
  if (OnStrand()) {
    job();
    return;
  }
  auto self = shared_from_this();
  m_Strand->Dispatch(ksstd::MakeDispatcherFunction([self, job] { job(); }));
}

void HttpRequestImpl::ScheduleRetry(bool longWait) {
  m_HeadersComplete = false;
  m_HeadersDelivered = false;
  m_ResponseCode = 0;
  m_State = HttpRequestState::WaitForRetry;
  if (m_Events && m_Events->onWaitingForRetry) {
    auto notify = m_Events->onWaitingForRetry;
    notify(Self());
  }
  const Duration& wait = longWait ? Options().waitBetweenTriesAfterManyFailures : Options().waitBetweenRetries;
  m_RetryTimer->ExpiresAfter(ToChrono(wait));
  std::weak_ptr<HttpRequestImpl> weak = weak_from_this();
  auto dispatcher = ksstd::nn_checked(std::shared_ptr<ksstd::IDispatcher>(m_Strand));
  m_RetryTimer->AsyncWait(ksstd::MakePostWrapper(dispatcher, [weak](const boost::system::error_code& error) {
    auto self = weak.lock();
    if (!self || error == boost::asio::error::operation_aborted || IsFinalState(self->m_State.load())) {
      return;
    }
    if (self->m_Events && self->m_Events->onRetryDue) {
      auto notify = self->m_Events->onRetryDue;
      notify(self);
    }
  }));
}

void HttpRequestImpl::Delete() {
  const HttpRequestState state = m_State.load();
  if (state == HttpRequestState::Inactive) {
    std::optional<HttpRequestEvents> events = std::move(m_Events);
    m_Events.reset();
    if (events && events->onFinished) {
      events->onFinished(Self());
    }
  } else if (!IsFinalState(state)) {
    kslogging::Log(kslogging::Error, L"HttpRequestImpl[%1$#x]::Delete: request wasn't finished yet, cancelling",
                   GetHandleId());
    Finish(HttpRequestState::Cancelled, TransferErrorInfo{TransferError::Cancelled, kCancelledText});
  }
  ReleaseTransfer();
  m_RetryTimer.reset();
  m_ExpireTimer.reset();
  m_Events.reset();
}

// ---------------------------------------------------------------------------
// HttpRequestImplCurl

HttpRequestImplCurl::HttpRequestImplCurl(HttpRequestEvents events, std::shared_ptr<ksasyncwrapper::IStrand> strand,
                                         std::unique_ptr<HttpRequestParameters> parameters,
                                         std::shared_ptr<CurlMultiShared> sharedMulti, HttpClientOptions clientOptions,
                                         HttpTimeSource time)
    : HttpRequestImpl(std::move(events), std::move(strand), std::move(parameters), std::move(time)),
      m_SharedMulti(std::move(sharedMulti)),
      m_ClientOptions(std::move(clientOptions)) {}

HttpRequestImplCurl::~HttpRequestImplCurl() {
  m_ConnectedSocket.reset();
  m_Easy.reset();
  m_SharedMulti.reset();
}

std::uint64_t HttpRequestImplCurl::GetHandleId() const {
  if (!m_Easy || m_Easy->GetHandle() == nullptr) {
    return 0;
  }
  return static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(m_Easy->GetHandle()));
}

void HttpRequestImplCurl::InternalStart(const std::optional<ksnetworkutils::ProxyOptions>& proxyOverride) {
  if (proxyOverride) {
    m_ClientOptions.proxyOptions = proxyOverride;
  }
  m_ResponseCode = 0;
  m_BodyBytes = 0;
  m_BodyLimitHit = false;
  m_HeadersComplete = false;
  m_HeadersDelivered = false;
  {
    std::lock_guard lock(m_HeadersLock);
    m_ResponseHeaders.clear();
  }
  // The earlier handle (if any) goes back to its multi first.
  m_Easy.reset();
  if (m_Parameters->data.type == HttpRequestType::Connect) {
    m_Easy = std::make_unique<CurlEasy>(this, m_Strand);
  } else {
    m_Easy = std::make_unique<CurlEasy>(this, m_SharedMulti);
  }
  if (m_Easy->Setup(m_ClientOptions, Options(), *m_Parameters)) {
    const std::uint64_t limit = Options().maxResponseBodySize;
    if (limit != 0 && m_Easy->GetHandle() != nullptr) {
      // Refuses a declared length above the limit before any byte arrives;
      // the write callback catches bodies without a declared length.
      curl_easy_setopt(m_Easy->GetHandle(), CURLOPT_MAXFILESIZE_LARGE,
                       static_cast<curl_off_t>(std::min<std::uint64_t>(limit, INT64_MAX)));
    }
    return;
  }
  std::string text = m_Easy->GetErrorBuffer();
  if (text.empty()) {
    text = "curl easy handle set-up failed";
  }
  kslogging::Log(kslogging::Error, L"HttpRequestImplCurl[%1%]::InternalStart: CurlEasy::Setup failed: %2%",
                 static_cast<const void*>(m_Easy->GetHandle()), text);
  Finish(HttpRequestState::HardFailed, TransferErrorInfo{TransferError::PermanentInternalError, text});
}

void HttpRequestImplCurl::ResumeOnStrand() {
  if (m_Easy) {
    m_Easy->ResumeRequestBody();
  }
}

void HttpRequestImplCurl::DetachTransfer() {
  if (m_Easy) {
    m_Easy->DetachHandlers();
  }
}

void HttpRequestImplCurl::EndTransfer(std::uint64_t& uploaded, std::uint64_t& downloaded) {
  if (!m_Easy) {
    uploaded = 0;
    downloaded = 0;
    return;
  }
  uploaded = m_Easy->GetUploadSize().value_or(0);
  downloaded = m_Easy->GetDownloadSize().value_or(0);
  m_Easy.reset();
}

bool HttpRequestImplCurl::WantsSessionProxyAuthentication() const {
  return m_ClientOptions.useSessionProxy && m_ClientOptions.proxyOptions && m_ClientOptions.proxyOptions->relay;
}

ConnectedSocket HttpRequestImplCurl::TakeConnectedSocket() { return std::move(m_ConnectedSocket); }

void HttpRequestImplCurl::ReleaseTransfer() {
  m_ConnectedSocket.reset();
  m_SharedMulti.reset();
  m_Easy.reset();
}

std::size_t HttpRequestImplCurl::CurlHeaderCallback(const char* data, std::size_t size) {
  auto self = weak_from_this().lock();
  const void* handleId = m_Easy ? static_cast<const void*>(m_Easy->GetHandle()) : nullptr;
  if (size == 0) {
    std::abort();  // libcurl never hands over an empty header line
  }
  if (data[0] == '\r' || data[0] == '\n') {
    const std::optional<std::int32_t> code = m_Easy ? m_Easy->GetResponseCode() : std::nullopt;
    if (!code) {
      return 0;
    }
    m_ResponseCode = *code;
    m_HeadersComplete = true;
    return size;
  }
  if (m_HeadersDelivered) {
    return size;  // a trailer
  }
  const std::string_view line(data, size);
  if (IsSpace(line.front())) {
    if (!Options().allowHeaderFolding) {
      kslogging::Log(kslogging::Error,
                     L"HttpRequestImplCurl[%1%]::CurlHeaderCallback(): header folding not supported in header line: "
                     L"'%2%'",
                     handleId, ksstd::Utf8ToWide(std::string(line)));
      return 0;
    }
    std::size_t start = 0;
    while (start < line.size() && IsSpace(line[start])) {
      ++start;
    }
    std::lock_guard lock(m_HeadersLock);
    if (!m_ResponseHeaders.empty()) {
      m_ResponseHeaders.back().second.append(line.substr(start));
    }
    return size;
  }
  std::size_t at = 0;
  while (at < line.size() && line[at] != ':' && !IsSpace(line[at])) {
    ++at;
  }
  if (at < line.size() && line[at] == ':') {
    std::size_t begin = at + 1;
    while (begin < line.size() && IsSpace(line[begin])) {
      ++begin;
    }
    std::size_t end = line.size();
    while (end > begin && IsSpace(line[end - 1])) {
      --end;
    }
    std::lock_guard lock(m_HeadersLock);
    m_ResponseHeaders.emplace_back(std::string(line.substr(0, at)), std::string(line.substr(begin, end - begin)));
    return size;
  }
  if (at < line.size()) {
    // A status line: a new response starts (after an interim or redirect one).
    std::lock_guard lock(m_HeadersLock);
    m_ResponseHeaders.clear();
    m_HeadersComplete = false;
    return size;
  }
  kslogging::Log(kslogging::Error, L"HttpRequestImplCurl[%1%]::CurlHeaderCallback(): invalid header line: '%2%'",
                 handleId, ksstd::Utf8ToWide(std::string(line)));
  return 0;
}

void HttpRequestImplCurl::CurlWriteCallback(const char* data, std::size_t size) {
  auto self = weak_from_this().lock();
  if (m_BodyLimitHit) {
    return;
  }
  const std::uint64_t limit = Options().maxResponseBodySize;
  if (limit != 0 && (m_BodyBytes > limit || size > limit - m_BodyBytes)) {
    // Nothing more reaches the caller; the attempt ends off libcurl's stack.
    m_BodyLimitHit = true;
    if (self) {
      m_Strand->Post(ksstd::MakeDispatcherFunction([self, limit] {
        self->Finish(HttpRequestState::Failed,
                     TransferErrorInfo{TransferError::PermanentInternalError,
                                       "response body larger than " + std::to_string(limit) + " bytes"});
      }));
    }
    return;
  }
  m_BodyBytes += size;
  DeliverHeaders();
  if (m_Parameters && m_Parameters->callbacks.onData) {
    m_Parameters->callbacks.onData(m_ResponseCode.load(), data, size);
  }
}

std::size_t HttpRequestImplCurl::CurlReadCallback(char* buffer, std::size_t size) {
  auto self = weak_from_this().lock();
  if (!m_Parameters || !m_Parameters->callbacks.onReadBody) {
    return CURL_READFUNC_ABORT;
  }
  const ReadBodyResult result = m_Parameters->callbacks.onReadBody(buffer, size);
  switch (result.status) {
    case ReadBodyResult::Data: return static_cast<std::size_t>(std::min<std::uint64_t>(result.count, size));
    case ReadBodyResult::Pause: return CURL_READFUNC_PAUSE;
    case ReadBodyResult::End: return 0;
    case ReadBodyResult::Abort: return CURL_READFUNC_ABORT;
    default: std::abort();  // the reader's contract allows no other status
  }
}

bool HttpRequestImplCurl::CurlRewindCallback() {
  auto self = weak_from_this().lock();
  const void* handleId = m_Easy ? static_cast<const void*>(m_Easy->GetHandle()) : nullptr;
  if (!m_Parameters || !m_Parameters->callbacks.onRewindBody) {
    kslogging::Log(kslogging::Error,
                   L"HttpRequestImplCurl[%1%]::CurlRewindCallback(): can't rewind without rewind callback", handleId);
    return false;
  }
  if (!m_Parameters->callbacks.onRewindBody()) {
    kslogging::Log(kslogging::Error, L"HttpRequestImplCurl[%1%]::CurlRewindCallback(): rewind failed", handleId);
    return false;
  }
  return true;
}

void HttpRequestImplCurl::CurlProgressCallback(std::int64_t downloadTotal, std::int64_t downloadNow,
                                               std::int64_t uploadTotal, std::int64_t uploadNow) {
  if (m_Parameters && m_Parameters->callbacks.onProgress) {
    m_Parameters->callbacks.onProgress(downloadTotal, downloadNow, uploadTotal, uploadNow);
  }
}

void HttpRequestImplCurl::CurlFinished(int curlCode) {
  auto self = weak_from_this().lock();
  if (m_BodyLimitHit) {
    const std::uint64_t limit = Options().maxResponseBodySize;
    Finish(HttpRequestState::Failed,
           TransferErrorInfo{TransferError::PermanentInternalError,
                             "response body larger than " + std::to_string(limit) + " bytes"});
    return;
  }
  const void* handleId = m_Easy ? static_cast<const void*>(m_Easy->GetHandle()) : nullptr;
  if (curlCode == CURLE_OK) {
    if (m_Parameters->data.type == HttpRequestType::Connect) {
      const std::int32_t code = m_Easy ? m_Easy->GetConnectCode().value_or(0) : 0;
      m_ResponseCode = code;
      if (code == 0 || (code >= 200 && code <= 299)) {
        ConnectedSocket socket = m_Easy ? m_Easy->ExtractConnectSocket() : nullptr;
        if (!socket) {
          kslogging::Log(kslogging::Error,
                         L"HttpRequestImplCurl[%1%]::CurlFinished: CONNECT succeeded but couldn't extract socket",
                         handleId);
        }
        m_ConnectedSocket = std::move(socket);
      }
    }
    Finish(HttpRequestState::Finished, std::nullopt);
    return;
  }
  m_ResponseCode = m_Easy ? m_Easy->GetConnectCode().value_or(0) : 0;
  std::string message = m_Easy ? m_Easy->GetErrorBuffer() : "";
  if (message.empty()) {
    message = curl_easy_strerror(static_cast<CURLcode>(curlCode));
  }
  kslogging::Log(kslogging::Error, L"HttpRequestImplCurl[%1%]::CurlFinished(): curl request failed: %2% (%3%), %4%",
                 handleId, curl_easy_strerror(static_cast<CURLcode>(curlCode)), curlCode, message);
  Finish(HttpRequestState::Failed, TransferErrorInfo{MakeCurlTransferError(curlCode), message});
}

// ---------------------------------------------------------------------------
// HttpRequestFactoryCurl

std::shared_ptr<IHttpRequest> HttpRequestFactoryCurl::Create(HttpRequestEvents events,
                                                             std::shared_ptr<ksasyncwrapper::IStrand> strand,
                                                             std::unique_ptr<HttpRequestParameters> parameters,
                                                             HttpClientImpl& client) {
  auto* raw = new HttpRequestImplCurl(std::move(events), strand, std::move(parameters), client.GetSharedMulti(),
                                      client.GetOptions(), m_Time);
  return std::shared_ptr<HttpRequestImplCurl>(raw, [strand](HttpRequestImplCurl* request) {
    // Delete may call libcurl and the caller's callbacks: it belongs on the strand.
    strand->Post(ksstd::MakeDispatcherFunction([request] {
      request->Delete();
      delete request;
    }));
  });
}

}  // namespace kshttp
