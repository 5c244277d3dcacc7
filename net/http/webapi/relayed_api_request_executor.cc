#include "net/http/webapi/relayed_api_request_executor.h"

#include "base/log_format.h"
#include "base/logging.h"
#include "base/string_conversion.h"
#include "ipc/pallisk_id.h"
#include "ipc/secure_network_ipc.h"
#include "net/http/webapi/web_api_error.h"
#include "net/httptext/text_helpers.h"
#include "wire/bcommand.h"

#include <cctype>
#include <cstring>
#include <exception>
#include <stdexcept>

namespace kswebapi {

namespace relayedexecutor {
namespace {

using ErrorCode = IDataTransferViaProvider::ErrorCode;
using TransferResponse = IDataTransferViaProvider::HttpDataTransferResponse;
using ApiResponse = IApiRequestExecutor::ApiResponse;
using ResponseHandler = IApiRequestExecutor::ResponseHandler;

const char kErrorPrefix[] = "internal error during HTTP request. ";

bool SameHeaderName(const std::string& a, const char* b) {
  const std::size_t length = std::strlen(b);
  if (a.size() != length) {
    return false;
  }
  for (std::size_t i = 0; i < length; ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

const std::string* FindRelayedHeader(const IDataTransferViaProvider::Headers& headers, const char* name) {
  for (const auto& [key, value] : headers) {
    if (SameHeaderName(key, name)) {
      return &value;
    }
  }
  return nullptr;
}

std::string TupleToString(const TBytePtrTuple& tuple) {
  const unsigned long size = boost::get<0>(tuple);
  const auto& buffer = boost::get<1>(tuple);
  if (size == 0 || !buffer) {
    return {};
  }
  return std::string(reinterpret_cast<const char*>(buffer.get()), size);
}

TBytePtrTuple StringToTuple(const std::string& text) {
  if (text.empty()) {
    return TBytePtrTuple(0, nullptr);
  }
  return ksstd::ByteArrayTupleFromBuffer(text.data(), text.size());
}

std::string ProviderErrorText(std::int32_t providerError, const std::string& url) {
  switch (providerError) {
    case IDataTransferViaProvider::AcknowledgmentNotHandled:
      return "Internal error in the provider. Acknowledgment not handled.";
    case IDataTransferViaProvider::CommandParsingFailed:
      return "Http request command parsing failed in the provider.";
    case IDataTransferViaProvider::UrlNotWhitelisted:
      return "Http request rejected by provider as domain name is not added in the provider Url whitelist. URL: " +
             url;
    case IDataTransferViaProvider::RequestNotFinished:
      return "Internal error in the provider. Possible reasons are: http request creation or http request did not "
             "finish.";
    default:
      return {};
  }
}

void InvokeCallback(const std::shared_ptr<DataTransferViaProvider::HttpRequestContext>& context, ErrorCode error,
                    const TransferResponse& response) {
  // Whichever path ends the transfer first wins; a repeated or late answer
  // must not complete the request a second time.
  if (context->finished.exchange(true)) {
    kslogging::WriteLog(L"DataTransferViaProvider::SendHttpDataTransfer: answer after the end of the transfer ignored",
                        kslogging::Warning);
    return;
  }
  try {
    context->callback(error, response);
  } catch (const std::exception& e) {
    kslogging::WriteLogException(L"DataTransferViaProvider: transfer callback failed", e);
  } catch (...) {
    kslogging::WriteLog(L"DataTransferViaProvider: transfer callback failed", kslogging::Error);
  }
}

}  // namespace
}  // namespace relayedexecutor

using namespace relayedexecutor;

std::shared_ptr<DataTransferViaProvider> DataTransferViaProvider::Create(
    std::shared_ptr<kssecurenetwork::ISecureNetwork> network, std::uint64_t maxResponseSize) {
  return std::make_shared<DataTransferViaProvider>(std::move(network), maxResponseSize);
}

DataTransferViaProvider::DataTransferViaProvider(std::shared_ptr<kssecurenetwork::ISecureNetwork> network,
                                                 std::uint64_t maxResponseSize)
    : m_Network(std::move(network)), m_MaxResponseSize(maxResponseSize) {
  if (!m_Network) {
    throw std::invalid_argument("DataTransferViaProvider: no secure network");
  }
}

void DataTransferViaProvider::StartHttpDataTransfer(Callback callback, std::int32_t method, const std::wstring& url,
                                                    const Headers& headers, const TBytePtrTuple& body) {
  if (!callback) {
    kslogging::Log(kslogging::Error,
                   L"DataTransferViaProvider::StartHttpDataTransfer: Invalid callback of HttpDataTransfer request for "
                   L"Url: %1%",
                   url);
    return;
  }
  bool valid = method != 0;
  if (method == 3 || method == 4) {
    valid = !headers.empty() && FindRelayedHeader(headers, "Content-Type") && FindRelayedHeader(headers, "Content-Length") &&
            boost::get<0>(body) != 0 && boost::get<1>(body);
  }
  if (!valid) {
    kslogging::Log(kslogging::Error,
                   L"DataTransferViaProvider::StartHttpDataTransfer: Insufficient request data for Url: %1%", url);
    callback(InvalidHttpRequest, TransferResponse{});
    return;
  }
  auto context = std::make_shared<HttpRequestContext>();
  context->callback = std::move(callback);
  context->method = method;
  context->url = url;
  context->headers = headers;
  SendHttpDataTransferRequest(context, body, std::nullopt);
}

void DataTransferViaProvider::SendHttpDataTransferRequest(const std::shared_ptr<HttpRequestContext>& context,
                                                          const TBytePtrTuple& body,
                                                          const std::optional<TBytePtrTuple>& continuation) {
  std::shared_ptr<DataTransferViaProvider> self = shared_from_this();

  ksbcommand::BCommand request(kProviderHttpRequestType, kProviderCommandClass);
  request.SetParamInt(1, context->method);
  request.SetParamString(2, context->url);
  std::vector<TBytePtrTuple> headers;
  headers.reserve(context->headers.size());
  for (const auto& [name, value] : context->headers) {
    ksbcommand::BCommand header(kProviderHttpHeaderType, kProviderCommandClass);
    header.SetParamBytesOrEmpty(1, name);
    header.SetParamBytesOrEmpty(2, value);
    headers.push_back(header.Serialize());
  }
  request.SetParamVectorOfByteArray(3, headers);
  request.SetParamByteArrayTuple(4, body);
  if (continuation) {
    request.SetParamByteArrayTuple(5, *continuation);
  }
  request.SetParamBool(6, true);

  // Some networks call back more than once (a late answer after a time-out);
  // each request command's answer is handled once.
  auto answered = std::make_shared<std::atomic<bool>>(false);
  m_Network->SendBCommandToPalliskID(
      kspalliskid::PalliskID(kProviderDeviceId), request,
      [self, context, answered](const boost::system::error_code& error, const ksbcommand::BCommand& answer) {
        if (answered->exchange(true)) {
          kslogging::WriteLog(L"DataTransferViaProvider::SendHttpDataTransfer: duplicate answer ignored",
                              kslogging::Warning);
          return;
        }
        try {
          self->HandleAnswer(context, static_cast<bool>(error), error ? error.message() : std::string(), answer);
        } catch (const std::exception& e) {
          kslogging::WriteLogException(L"DataTransferViaProvider::SendHttpDataTransfer: answer handling failed", e);
          InvokeCallback(context, RouterProviderNetworkError, TransferResponse{});
        }
      });
}

void DataTransferViaProvider::HandleAnswer(const std::shared_ptr<HttpRequestContext>& context, bool transportFailed,
                                           const std::string& transportError, const ksbcommand::BCommand& answer) {
  if (context->finished.load()) {
    return;
  }
  if (transportFailed) {
    kslogging::Log(kslogging::Error, L"DataTransferViaProvider::SendHttpDataTransfer: Data transfer via provider failed: %1%",
                   ksstd::Utf8ToWide(transportError));
    InvokeCallback(context, RouterProviderNetworkError, TransferResponse{});
    return;
  }
  if (answer.GetCommandClass() != kProviderCommandClass || answer.GetCommandType() != kProviderHttpResponseType) {
    kslogging::WriteLog(L"DataTransferViaProvider::SendHttpDataTransfer: Received invalid command class/type",
                        kslogging::Error);
    InvokeCallback(context, InvalidHttpResponse, TransferResponse{});
    return;
  }

  TransferResponse response;
  response.providerError = std::get<1>(answer.GetParamInt(1));
  response.providerResult = std::get<1>(answer.GetParamInt(2));
  response.httpStatus = std::get<1>(answer.GetParamInt(3));
  // Each entry is parsed from the answer's own parameter, so its size is
  // already bounded by it.
  const auto headerList = answer.GetParamVectorOfByteArray(4);
  for (const TBytePtrTuple& entry : std::get<1>(headerList)) {
    ksbcommand::BCommand header;
    if (!header.TryDeserializeAll(entry)) {
      continue;
    }
    response.headers.emplace_back(std::get<1>(header.GetParamRawString(1)), std::get<1>(header.GetParamRawString(2)));
  }
  const TBytePtrTuple chunk = answer.GetParamByteArray(5);
  response.body = chunk;

  if (response.providerError != 0) {
    kslogging::Log(kslogging::Error, L"DataTransferViaProvider::SendHttpDataTransfer: ProviderError: %1%",
                   response.providerError);
    if (boost::get<0>(response.body) > m_MaxResponseSize) {
      response.body = TBytePtrTuple(0, nullptr);
    }
    InvokeCallback(context, ProviderError, response);
    return;
  }

  const std::uint64_t joinedSize =
      static_cast<std::uint64_t>(boost::get<0>(context->receivedData)) + boost::get<0>(chunk);
  if (joinedSize > m_MaxResponseSize || ++context->chunks > kMaxChunks) {
    kslogging::Log(kslogging::Error,
                   L"DataTransferViaProvider::SendHttpDataTransfer: answer exceeds %1% bytes or %2% chunks, refused",
                   m_MaxResponseSize, kMaxChunks);
    InvokeCallback(context, InvalidHttpResponse, TransferResponse{});
    return;
  }
  std::optional<TBytePtrTuple> joined = ConcatenateTBytePtrTuple(context->receivedData, chunk);
  if (!joined) {
    InvokeCallback(context, InvalidHttpResponse, TransferResponse{});
    return;
  }
  if (answer.HasParam(6)) {
    context->receivedData = *joined;
    SendHttpDataTransferRequest(context, TBytePtrTuple(0, nullptr), answer.GetParamByteArray(6));
    return;
  }
  response.body = *joined;
  InvokeCallback(context, Success, response);
}

std::optional<TBytePtrTuple> DataTransferViaProvider::ConcatenateTBytePtrTuple(const TBytePtrTuple& first,
                                                                               const TBytePtrTuple& second) {
  const unsigned long firstSize = boost::get<0>(first);
  const unsigned long secondSize = boost::get<0>(second);
  if (firstSize == 0) {
    return second;
  }
  if (secondSize == 0) {
    return first;
  }
  if (!boost::get<1>(first)) {
    kslogging::WriteLog(L"DataTransferViaProvider::ConcatenateTBytePtrTuple: Invalid first data to concatenate.",
                        kslogging::Error);
    return std::nullopt;
  }
  if (!boost::get<1>(second)) {
    kslogging::WriteLog(L"DataTransferViaProvider::ConcatenateTBytePtrTuple: Invalid second data to concatenate.",
                        kslogging::Error);
    return std::nullopt;
  }
  TBytePtrTuple result = ksstd::CreateByteArrayTuple(firstSize + secondSize);
  std::memcpy(boost::get<1>(result).get(), boost::get<1>(first).get(), firstSize);
  std::memcpy(boost::get<1>(result).get() + firstSize, boost::get<1>(second).get(), secondSize);
  return result;
}

void HandleDataTransferResponse(const std::string& url, ErrorCode error, const TransferResponse& response,
                                ResponseHandler& handler) {
  if (error == IDataTransferViaProvider::Success) {
    const std::uint64_t status = static_cast<std::uint64_t>(response.httpStatus < 0 ? 0 : response.httpStatus);
    // The body is what arrived, whatever Content-Length claims (the
    // provider may pass on none, or a wrong one).
    std::string body = TupleToString(response.body);
    if (body.empty()) {
      handler.Completed(ApiResponse(status));
      return;
    }
    const std::string* contentType = FindRelayedHeader(response.headers, "Content-Type");
    if (!contentType) {
      handler.Completed(std::make_exception_ptr(
          WebApiProtocolError("malformed HTTP response, missing Content-Type header - " + url)));
      return;
    }
    handler.Completed(ApiResponse(status, *contentType, std::move(body)));
    return;
  }
  if (error == IDataTransferViaProvider::ProviderError &&
      response.providerError == IDataTransferViaProvider::HttpRequestFailed) {
    handler.Completed(std::make_exception_ptr(TemporaryWebApiError(kErrorPrefix + TupleToString(response.body))));
    return;
  }
  std::string text;
  switch (error) {
    case IDataTransferViaProvider::SecureNetworkUnavailable:
      text = "Secure network connection unavailable.";
      break;
    case IDataTransferViaProvider::RouterProviderNetworkError:
      text = "Network error in connection with Router provider.";
      break;
    case IDataTransferViaProvider::ProviderError:
      text = ProviderErrorText(response.providerError, url);
      break;
    case IDataTransferViaProvider::InvalidHttpRequest:
      text = "Invalid http request.";
      break;
    case IDataTransferViaProvider::InvalidHttpResponse:
      text = "Invalid http response received.";
      break;
    default:
      break;
  }
  handler.Completed(std::make_exception_ptr(PermanentWebApiError(kErrorPrefix + text)));
}

ApiRequestExecutorWithSecureNetwork::ApiRequestExecutorWithSecureNetwork(
    const WebApiOptions& options, std::shared_ptr<kssecurenetwork::ISecureNetwork> network)
    : ApiRequestExecutorWithSecureNetwork(
          options, DataTransferViaProvider::Create(std::move(network), options.maxResponseSize)) {}

ApiRequestExecutorWithSecureNetwork::ApiRequestExecutorWithSecureNetwork(
    const WebApiOptions& options, std::shared_ptr<IDataTransferViaProvider> transfer)
    : m_DefaultHeaders{{"Authorization", "Bearer " + options.token}}, m_Transfer(std::move(transfer)) {}

void ApiRequestExecutorWithSecureNetwork::Perform(const ApiRequest& request,
                                                  const std::shared_ptr<ResponseHandler>& handler) {
  if (!handler) {
    kslogging::Log(kslogging::Warning,
                   L"ApiRequestExecutorWithSecureNetwork::Perform: no completion handler, request dropped");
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
  IDataTransferViaProvider::Headers headers = m_DefaultHeaders;
  if (!request.contentType.empty()) {
    headers.emplace_back("Content-Type", request.contentType);
    headers.emplace_back("Content-Length", std::to_string(request.body.size()));
  }
  const TBytePtrTuple body = StringToTuple(request.body);

  // The handler is called once even if the transfer misbehaves, and a
  // throwing handler does not unwind into the secure network's thread.
  auto done = std::make_shared<std::atomic<bool>>(false);
  auto callback = [requestUrl = request.url, handler, done](ErrorCode error, const TransferResponse& response) {
    if (done->exchange(true)) {
      return;
    }
    try {
      HandleDataTransferResponse(requestUrl, error, response, *handler);
    } catch (const std::exception& e) {
      kslogging::WriteLogException(L"ApiRequestExecutorWithSecureNetwork: completion handler failed", e);
    } catch (...) {
      kslogging::WriteLog(L"ApiRequestExecutorWithSecureNetwork: completion handler failed", kslogging::Error);
    }
  };
  try {
    m_Transfer->StartHttpDataTransfer(callback, static_cast<std::int32_t>(request.method), ksstd::Utf8ToWide(url),
                                      headers, body);
  } catch (const std::exception& e) {
    // Perform never throws: a failure to send is the caller's failure.
    kslogging::WriteLogException(L"ApiRequestExecutorWithSecureNetwork::Perform: sending failed", e);
    callback(IDataTransferViaProvider::RouterProviderNetworkError, TransferResponse{});
  }
}

std::shared_ptr<IApiRequestExecutor> MakeApiRequestExecutorWithSecureNetwork(
    const WebApiOptions& options, std::shared_ptr<kssecurenetwork::ISecureNetwork> network) {
  return std::make_shared<ApiRequestExecutorWithSecureNetwork>(options, std::move(network));
}

}  // namespace kswebapi
