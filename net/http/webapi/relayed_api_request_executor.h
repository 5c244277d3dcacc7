#pragma once

// The management web API relayed through the cloud: instead of opening its
// own HTTP connection, the agent sends each request as a command over the
// secure network to the router's provider endpoint (device ID 6), which
// performs the HTTP request and answers with one or more commands.
//
// Request:  class 126, type 1 (method, URL, headers, body, continuation, true)
// Answer:   class 126, type 2 (provider error, result, status, headers,
//           body chunk, continuation when more chunks follow)
// Header:   class 126, type 200 (name, value), serialized inside a list
//
// A transfer alternates request and answer until an answer without
// continuation (or a failure) ends it; its callback is called exactly once.
// A follow-up request is sent only after the previous answer was handled,
// so one transfer's answers never overlap. The joined answer and the number
// of chunks are bounded: a peer that keeps sending is refused, not buffered.

#include "base/byte_array.h"
#include "net/http/webapi/api_request_executor.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace kssecurenetwork {
class ISecureNetwork;
}

namespace ksbcommand {
class BCommand;
}

namespace kswebapi {

using TBytePtrTuple = ksstd::ByteArrayTuple;

inline constexpr std::uint8_t kProviderCommandClass = 126;
inline constexpr std::uint8_t kProviderHttpRequestType = 1;
inline constexpr std::uint8_t kProviderHttpResponseType = 2;
inline constexpr std::uint8_t kProviderHttpHeaderType = 200;
inline constexpr std::uint64_t kProviderDeviceId = 6;

class IDataTransferViaProvider {
 public:
  enum ErrorCode : std::int32_t {
    Success = 0,
    SecureNetworkUnavailable = 1,
    RouterProviderNetworkError = 2,
    ProviderError = 3,
    InvalidHttpRequest = 4,
    InvalidHttpResponse = 5,
  };

  enum ProviderErrorValue : std::int32_t {
    AcknowledgmentNotHandled = 1,
    CommandParsingFailed = 2,
    UrlNotWhitelisted = 3,
    HttpRequestFailed = 4,
    RequestNotFinished = 5,
  };

  using Headers = std::vector<std::pair<std::string, std::string>>;

  // The defaults are those handed over with every failure but ProviderError.
  struct HttpDataTransferResponse {
    std::int32_t providerError = 1;
    std::int32_t providerResult = 0;
    std::int32_t httpStatus = 0;
    Headers headers;
    TBytePtrTuple body{0, nullptr};
  };

  using Callback = std::function<void(ErrorCode, const HttpDataTransferResponse&)>;

  virtual ~IDataTransferViaProvider() = default;
  // Returns at once. A request that fails validation is answered before
  // returning (InvalidHttpRequest), any other exactly once later, on the
  // thread that delivers the secure network's answers. An empty callback
  // only logs.
  virtual void StartHttpDataTransfer(Callback callback, std::int32_t method, const std::wstring& url,
                                     const Headers& headers, const TBytePtrTuple& body) = 0;
};

class DataTransferViaProvider final : public IDataTransferViaProvider,
                                      public std::enable_shared_from_this<DataTransferViaProvider> {
 public:
  static constexpr std::uint64_t kDefaultMaxResponseSize = WebApiOptions::kDefaultMaxResponseSize;
  // Enough for any answer within the size bound in reasonable chunks; stops
  // a provider that keeps answering with empty chunks.
  static constexpr std::uint32_t kMaxChunks = 65536;

  // One per transfer, shared by the request and its answer callbacks.
  struct HttpRequestContext {
    Callback callback;
    std::int32_t method = 0;
    std::wstring url;
    Headers headers;
    TBytePtrTuple receivedData{0, nullptr};
    std::uint32_t chunks = 0;
    // Set by whichever path ends the transfer; later answers are ignored.
    std::atomic<bool> finished{false};
  };

  // Always owned by a shared pointer (sending needs a strong self-reference).
  static std::shared_ptr<DataTransferViaProvider> Create(std::shared_ptr<kssecurenetwork::ISecureNetwork> network,
                                                         std::uint64_t maxResponseSize = kDefaultMaxResponseSize);

  DataTransferViaProvider(std::shared_ptr<kssecurenetwork::ISecureNetwork> network, std::uint64_t maxResponseSize);

  void StartHttpDataTransfer(Callback callback, std::int32_t method, const std::wstring& url,
                             const Headers& headers, const TBytePtrTuple& body) override;

  // Sends one request command of a transfer. Throws std::bad_weak_ptr when
  // this object is not owned by a shared pointer.
  void SendHttpDataTransferRequest(const std::shared_ptr<HttpRequestContext>& context, const TBytePtrTuple& body,
                                   const std::optional<TBytePtrTuple>& continuation);

  // Shares the non-empty side's buffer when the other is empty; nothing
  // when a non-empty side has no buffer.
  static std::optional<TBytePtrTuple> ConcatenateTBytePtrTuple(const TBytePtrTuple& first,
                                                               const TBytePtrTuple& second);

 private:
  void HandleAnswer(const std::shared_ptr<HttpRequestContext>& context, bool transportFailed,
                    const std::string& transportError, const ksbcommand::BCommand& answer);

  const std::shared_ptr<kssecurenetwork::ISecureNetwork> m_Network;
  const std::uint64_t m_MaxResponseSize;
};

// The relayed executor: the same requests and answers as ApiRequestExecutor,
// with "Authorization: Bearer <token>"; of the options only the token and
// the answer size bound apply.
class ApiRequestExecutorWithSecureNetwork final : public IApiRequestExecutor {
 public:
  ApiRequestExecutorWithSecureNetwork(const WebApiOptions& options,
                                      std::shared_ptr<kssecurenetwork::ISecureNetwork> network);
  ApiRequestExecutorWithSecureNetwork(const WebApiOptions& options,
                                      std::shared_ptr<IDataTransferViaProvider> transfer);

  void Perform(const ApiRequest& request, const std::shared_ptr<ResponseHandler>& handler) override;

 private:
  const IDataTransferViaProvider::Headers m_DefaultHeaders;
  const std::shared_ptr<IDataTransferViaProvider> m_Transfer;
};

// `network` must not be null (the process-wide secure-network object).
std::shared_ptr<IApiRequestExecutor> MakeApiRequestExecutorWithSecureNetwork(
    const WebApiOptions& options, std::shared_ptr<kssecurenetwork::ISecureNetwork> network);

// Turns the end of a transfer into one Completed of the handler; `url` is
// the request's URL without query.
void HandleDataTransferResponse(const std::string& url, IDataTransferViaProvider::ErrorCode error,
                                const IDataTransferViaProvider::HttpDataTransferResponse& response,
                                IApiRequestExecutor::ResponseHandler& handler);

}  // namespace kswebapi
