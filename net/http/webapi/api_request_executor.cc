#include "net/http/webapi/api_request_executor.h"

#include "base/io_service.h"
#include "base/log_format.h"
#include "base/logging.h"
#include "net/http/http_response_buffer.h"
#include "net/http/webapi/logging_http_client.h"
#include "net/http/webapi/web_api_error.h"
#include "net/httptext/text_helpers.h"
#include "settings/serverenv/json_helper.h"

#include <json/reader.h>
#include <json/value.h>
#include <json/writer.h>

#include <atomic>
#include <cctype>
#include <limits>
#include <mutex>
#include <stdexcept>

namespace kswebapi {

namespace {

using ApiResponse = IApiRequestExecutor::ApiResponse;
using ResponseHandler = IApiRequestExecutor::ResponseHandler;

bool EqualsIgnoreCase(const std::string& a, const char* b) {
  std::size_t i = 0;
  for (; i < a.size() && b[i] != '\0'; ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return i == a.size() && b[i] == '\0';
}

const std::string* FindHeader(const kshttp::HttpHeaders& headers, const char* name) {
  for (const auto& [key, value] : headers) {
    if (EqualsIgnoreCase(key, name)) {
      return &value;
    }
  }
  return nullptr;
}

// A positive decimal Content-Length; anything else (empty, signs other than
// a leading "+", blanks, overflow, 0) counts as none.
std::optional<std::uint64_t> PositiveContentLength(const kshttp::HttpHeaders& headers) {
  const std::string* value = FindHeader(headers, "Content-Length");
  if (!value || value->empty()) {
    return std::nullopt;
  }
  std::size_t pos = (*value)[0] == '+' ? 1 : 0;
  if (pos == value->size()) {
    return std::nullopt;
  }
  std::uint64_t number = 0;
  for (; pos < value->size(); ++pos) {
    const char c = (*value)[pos];
    if (c < '0' || c > '9') {
      return std::nullopt;
    }
    const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    if (number > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) {
      return std::nullopt;
    }
    number = number * 10 + digit;
  }
  if (number == 0) {
    return std::nullopt;
  }
  return number;
}

// Calls the caller's handler at most once, whichever path reports first,
// and keeps a throwing handler from unwinding into the HTTP client's strand.
class OnceHandler {
 public:
  explicit OnceHandler(std::shared_ptr<ResponseHandler> handler) : m_Handler(std::move(handler)) {}

  void Fail(const std::exception_ptr& error) {
    if (auto handler = Take()) {
      try {
        handler->Completed(error);
      } catch (const std::exception& e) {
        kslogging::WriteLogException(L"ApiRequestExecutor: completion handler failed", e);
      } catch (...) {
        kslogging::WriteLog(L"ApiRequestExecutor: completion handler failed", kslogging::Error);
      }
    }
  }
  void Succeed(const ApiResponse& response) {
    if (auto handler = Take()) {
      try {
        handler->Completed(response);
      } catch (const std::exception& e) {
        kslogging::WriteLogException(L"ApiRequestExecutor: completion handler failed", e);
      } catch (...) {
        kslogging::WriteLog(L"ApiRequestExecutor: completion handler failed", kslogging::Error);
      }
    }
  }

 private:
  std::shared_ptr<ResponseHandler> Take() {
    std::lock_guard lock(m_Mutex);
    return std::move(m_Handler);
  }

  std::mutex m_Mutex;
  std::shared_ptr<ResponseHandler> m_Handler;
};

// What the callbacks of one request share: the body, the size verdict and
// the token that stops an answer found to be too large. The token may only
// be known after the first callbacks ran (they run on the client's strand
// while Start is returning), so a cancel wanted earlier is remembered.
class RequestState {
 public:
  RequestState(std::string url, std::uint64_t maxSize, std::shared_ptr<ResponseHandler> handler)
      : url(std::move(url)),
        maxSize(maxSize),
        buffer(kshttp::HttpResponseBuffer::Create(maxSize)),
        handler(std::move(handler)) {}

  void SetToken(std::shared_ptr<kshttp::CancellationToken> token) {
    bool cancelNow = false;
    {
      std::lock_guard lock(m_Mutex);
      if (m_Finished) {
        return;
      }
      m_Token = std::move(token);
      cancelNow = m_CancelWanted;
    }
    if (cancelNow) {
      CancelTransfer();
    }
  }

  void MarkTooLarge() {
    tooLarge = true;
    CancelTransfer();
  }

  // The request has ended: the token is let go so that nothing keeps the
  // client's request alive through these callbacks.
  void Finished() {
    std::lock_guard lock(m_Mutex);
    m_Finished = true;
    m_Token.reset();
  }

  const std::string url;
  const std::uint64_t maxSize;
  const std::shared_ptr<kshttp::HttpResponseBuffer> buffer;
  OnceHandler handler;
  std::atomic<bool> tooLarge{false};

 private:
  void CancelTransfer() {
    std::shared_ptr<kshttp::CancellationToken> token;
    {
      std::lock_guard lock(m_Mutex);
      token = m_Token;
      if (!token) {
        m_CancelWanted = true;
        return;
      }
    }
    token->Cancel();
  }

  std::mutex m_Mutex;
  std::shared_ptr<kshttp::CancellationToken> m_Token;
  bool m_CancelWanted = false;
  bool m_Finished = false;
};

std::exception_ptr TransferFailure(const std::string& url, const kshttp::TransferErrorInfo& error) {
  const std::string detail = " - " + url + " - " + error.message;
  using kshttp::TransferError;
  switch (error.code) {
    case TransferError::TemporaryInternalError:
      return std::make_exception_ptr(TemporaryWebApiError("internal error during HTTP request" + detail));
    case TransferError::PermanentInternalError:
      return std::make_exception_ptr(PermanentWebApiError("internal error during HTTP request" + detail));
    case TransferError::TemporaryProxyResolveError:
    case TransferError::TemporaryHostResolveError:
    case TransferError::ConnectionTimeout:
    case TransferError::ReadWriteTimeout:
    case TransferError::TemporaryTLSHandshakeError:
      return std::make_exception_ptr(NetworkError("HTTP request has failed" + detail));
    case TransferError::PermanentProxyResolveError:
    case TransferError::PermanentHostResolveError:
    case TransferError::NetworkUnreachable:
    case TransferError::HostUnreachable:
    case TransferError::ConnectionRefused:
    case TransferError::ConnectionResetByPeer:
    case TransferError::SendNetworkDataError:
    case TransferError::ReceiveNetworkDataError:
    case TransferError::PermanentTLSHandshakeError:
      return std::make_exception_ptr(PermanentWebApiError("HTTP request has failed permanently" + detail));
    case TransferError::Cancelled:
      return std::make_exception_ptr(PermanentWebApiError("HTTP request has been canceled" + detail));
  }
  return std::make_exception_ptr(WebApiError("unknown error during HTTP request" + detail));
}

// The end of one request: a transfer failure, an answer that was too large,
// or the answer with whatever body arrived. The body is taken from the bytes
// received, not from Content-Length: servers may send none (chunked
// answers), and the length was already checked by the transfer itself.
void HandleHttpRequestFinished(RequestState& state, const kshttp::HttpRequestResult& result) {
  state.Finished();
  if (state.tooLarge || state.buffer->Overflowed()) {
    state.handler.Fail(std::make_exception_ptr(WebApiProtocolError(
        "HTTP response exceeds " + std::to_string(state.maxSize) + " bytes - " + state.url)));
    return;
  }
  if (result.error) {
    state.handler.Fail(TransferFailure(state.url, *result.error));
    return;
  }
  const std::uint64_t status = static_cast<std::uint64_t>(result.responseCode < 0 ? 0 : result.responseCode);
  std::string body = kshttp::HttpResponseBuffer::GetContent(*state.buffer);
  if (body.empty()) {
    state.handler.Succeed(ApiResponse(status));
    return;
  }
  const std::string* contentType = FindHeader(result.headers, "Content-Type");
  if (!contentType) {
    state.handler.Fail(std::make_exception_ptr(
        WebApiProtocolError("malformed HTTP response, missing Content-Type header - " + state.url)));
    return;
  }
  state.handler.Succeed(ApiResponse(status, *contentType, std::move(body)));
}

std::string StyledJson(const Json::Value& value) {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
  Json::StyledWriter writer;
  return writer.write(value);
#pragma GCC diagnostic pop
}

}  // namespace

WebApiOptions FormatApiBaseUrl(const std::string& host) {
  WebApiOptions options;
  options.baseUrl = "https://" + host + "/api/v1/";
  return options;
}

kshttp::HttpClientOptions ApiRequestExecutor::MakeHttpClientOptions(const WebApiOptions& options) {
  kshttp::HttpClientOptions clientOptions(options.verboseLogging, options.ipv6Disabled,
                                          options.enabledProxyAuthMethods);
  if (options.connectTimeout) {
    clientOptions.connectTimeout = *options.connectTimeout;
  }
  if (options.requestTimeout) {
    clientOptions.requestOptions.requestTimeout = *options.requestTimeout;
  }
  if (options.proxyOptions) {
    clientOptions.proxyOptions = options.proxyOptions;
  }
  return clientOptions;
}

ApiRequestExecutor::ApiRequestExecutor(const WebApiOptions& options, const HttpClientMaker& makeClient)
    : m_DefaultHeaders{{"Authorization", "Bearer " + options.token}},
      m_MaxResponseSize(options.maxResponseSize),
      m_Client(LoggingHttpClientImpl::Create(makeClient(MakeHttpClientOptions(options)))) {}

void ApiRequestExecutor::Perform(const ApiRequest& request, const std::shared_ptr<ResponseHandler>& handler) {
  if (!handler) {
    kslogging::Log(kslogging::Warning, L"ApiRequestExecutor::Perform: no completion handler, request dropped");
    return;
  }

  std::string url = request.url;
  bool first = true;
  for (const auto& [name, value] : request.queryParameters) {
    url += first ? '?' : '&';
    url += kshttp::PercentEncode(name);
    url += '=';
    url += kshttp::PercentEncode(value);
    first = false;
  }

  auto state = std::make_shared<RequestState>(url, m_MaxResponseSize, handler);

  kshttp::HttpRequestType type;
  switch (request.method) {
    case HttpMethod::Get:
      type = kshttp::HttpRequestType::Get;
      break;
    case HttpMethod::Post:
      type = kshttp::HttpRequestType::Post;
      break;
    case HttpMethod::Put:
      type = kshttp::HttpRequestType::Put;
      break;
    case HttpMethod::Delete:
      type = kshttp::HttpRequestType::Delete;
      break;
    default:
      // Reported, so that the caller is not left waiting for an answer.
      state->handler.Fail(std::make_exception_ptr(PermanentWebApiError(
          "unsupported HTTP method " + std::to_string(static_cast<std::int32_t>(request.method)) + " - " +
          url)));
      return;
  }

  kshttp::HttpRequestCallbacks callbacks;
  const std::weak_ptr<RequestState> weakState = state;
  auto write = kshttp::HttpResponseBuffer::MakeWriteCallback(*state->buffer);
  callbacks.onData = [weakState, write](std::int32_t code, const char* data, std::size_t size) {
    write(code, data, size);
    if (auto s = weakState.lock(); s && s->buffer->Overflowed() && !s->tooLarge) {
      s->MarkTooLarge();
    }
  };
  callbacks.onHeaders = [weakState](const kshttp::HttpRequestResult& result) {
    auto s = weakState.lock();
    if (!s) {
      return;
    }
    // An announced length above the limit is refused before any byte of it.
    if (auto length = PositiveContentLength(result.headers); length && *length > s->maxSize) {
      s->MarkTooLarge();
    }
  };
  // The finished callback owns the state (and with it the handler) until the
  // client lets go of the callbacks; retry stays false, so there is one
  // attempt and one call.
  callbacks.onFinished = [state](bool, bool&, const kshttp::HttpRequestResult& result) {
    HandleHttpRequestFinished(*state, result);
  };

  kshttp::HttpRequestData data{type, url, std::nullopt, m_DefaultHeaders};
  if (!request.contentType.empty()) {
    data.headers.emplace_back("Content-Type", request.contentType);
  }

  try {
    const bool withBody = type == kshttp::HttpRequestType::Post || type == kshttp::HttpRequestType::Put ||
                          (type == kshttp::HttpRequestType::Delete && !request.body.empty());
    auto token = withBody ? m_Client->Start(data, request.body.data(), request.body.size(), callbacks)
                          : m_Client->Start(data, callbacks);
    state->SetToken(std::move(token).as_nullable());
  } catch (const std::exception& e) {
    state->Finished();
    state->handler.Fail(std::make_exception_ptr(
        PermanentWebApiError(std::string("internal error during HTTP request - ") + url + " - " + e.what())));
  }
}

std::shared_ptr<IApiRequestExecutor> MakeApiRequestExecutor(const WebApiOptions& options,
                                                            const HttpClientMaker& makeClient) {
  return std::make_shared<ApiRequestExecutor>(options, makeClient);
}

std::shared_ptr<IApiRequestExecutor> MakeApiRequestExecutor(const WebApiOptions& options,
                                                            kshttp::IHttpClientFactory& factory) {
  return MakeApiRequestExecutor(options, [&factory](const kshttp::HttpClientOptions& clientOptions) {
    return factory.Create(ksasyncwrapper::GetBasicIOService().GetIOService(), clientOptions).as_nullable();
  });
}

std::optional<ErrorResponse> ParseErrorResponse(const Json::Value& value) {
  try {
    ErrorResponse response;
    response.code = JsonHelper::GetInt(value, "error_code");
    response.error = JsonHelper::GetString(value, "error");
    response.description = JsonHelper::TryGetString(value, "error_description");
    response.signature = JsonHelper::TryGetString(value, "error_signature");
    return response;
  } catch (...) {
    return std::nullopt;
  }
}

std::string FormatErrorResponse(const ErrorResponse& response) {
  std::string text = response.error + " (" + std::to_string(response.code) + ")";
  if (response.signature) {
    text += ", signature=" + *response.signature;
  }
  if (response.description) {
    text += ", " + *response.description;
  }
  return text;
}

std::exception_ptr ParseApiResponse(const IApiRequestExecutor::ApiResponse& response, Json::Value& result) {
  if ((response.statusCode == 200 || response.statusCode == 204) && response.body.empty()) {
    result = Json::Value();
    return nullptr;
  }
  Json::Value parsed;
  std::string parseError;
  const bool parsedOk = JsonHelper::ReadFromString(response.body, parsed, &parseError);
  if (response.statusCode == 200) {
    if (!parsedOk) {
      return std::make_exception_ptr(WebApiProtocolError("invalid json response - " + parseError));
    }
    result = std::move(parsed);
    return nullptr;
  }
  if (!parsedOk) {
    return std::make_exception_ptr(
        WebApiProtocolError("invalid response - " + response.body.substr(0, 50) + "..."));
  }
  const std::optional<ErrorResponse> error = ParseErrorResponse(parsed);
  if (!error) {
    return std::make_exception_ptr(
        WebApiProtocolError("invalid error json response - " + StyledJson(parsed).substr(0, 50)));
  }
  switch (error->code) {
    case 2:
      return std::make_exception_ptr(InvalidToken(FormatErrorResponse(*error)));
    case 24:
    case 25:
    case 26:
      return std::make_exception_ptr(TemporaryWebApiError("required device currently not available"));
    default:
      return std::make_exception_ptr(WebApiError(FormatErrorResponse(*error)));
  }
}

}  // namespace kswebapi
