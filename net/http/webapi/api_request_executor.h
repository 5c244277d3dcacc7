#pragma once

// Requests to the management web API (JSON over HTTPS with a bearer token)
// and their answers.
//
// A connector operation hands one ApiRequest to an IApiRequestExecutor; the
// executor reports exactly one of: an ApiResponse (whatever the HTTP
// status), or a captured exception of the WebApiError family. Perform never
// throws: every failure, including an unsupported method, arrives at the
// handler's failure Completed. Judging the status and the JSON is left to
// the completion handler, through ParseApiResponse.
//
// Answers are held in memory only up to WebApiOptions::maxResponseSize; a
// longer one is cut off and reported as a WebApiProtocolError.

#include "net/http/http_client.h"
#include "net/http/webapi/async_completion_handler.h"

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace Json {
class Value;
}

namespace kswebapi {

struct WebApiOptions {
  static constexpr std::uint64_t kDefaultMaxResponseSize = 16 * 1024 * 1024;

  std::string baseUrl;
  // The bearer token the caller supplies; a secret, never logged.
  std::string token;
  // Present: replaces the HTTP client's connect time-out.
  std::optional<kshttp::Duration> connectTimeout;
  // Present: replaces the request time-out of the client's request options.
  std::optional<kshttp::Duration> requestTimeout;
  std::optional<ksnetworkutils::ProxyOptions> proxyOptions;
  bool verboseLogging = false;
  bool ipv6Disabled = false;
  std::optional<std::uint64_t> enabledProxyAuthMethods;
  // Answers longer than this fail instead of growing memory without bound.
  std::uint64_t maxResponseSize = kDefaultMaxResponseSize;
};

// Options for "https://<host>/api/v1/" with everything else at its default.
WebApiOptions FormatApiBaseUrl(const std::string& host);

class IApiRequestExecutor {
 public:
  enum class HttpMethod : std::int32_t { Get = 1, Delete = 2, Post = 3, Put = 4 };

  struct ApiRequest {
    ApiRequest(HttpMethod m, std::string u, std::vector<std::pair<std::string, std::string>> query)
        : method(m), url(std::move(u)), queryParameters(std::move(query)) {}
    ApiRequest(HttpMethod m, std::string u, std::vector<std::pair<std::string, std::string>> query,
               std::string type, std::string b)
        : method(m), url(std::move(u)), queryParameters(std::move(query)), contentType(std::move(type)),
          body(std::move(b)) {}

    HttpMethod method;
    // Absolute, without query.
    std::string url;
    // Appended percent-encoded, in this order.
    std::vector<std::pair<std::string, std::string>> queryParameters;
    // Empty: no Content-Type header.
    std::string contentType;
    std::string body;
  };

  struct ApiResponse {
    explicit ApiResponse(std::uint64_t status) : statusCode(status) {}
    ApiResponse(std::uint64_t status, std::string type, std::string b)
        : statusCode(status), contentType(std::move(type)), body(std::move(b)) {}

    std::uint64_t statusCode;
    // First Content-Type value; empty when the answer has no body.
    std::string contentType;
    std::string body;
  };

  using ResponseHandler = ksasynccompletionhandler::IAsyncCompletionHandler<ApiResponse>;

  virtual ~IApiRequestExecutor() = default;
  // Returns at once; the handler is called later, on the HTTP client's
  // strand, exactly once.
  virtual void Perform(const ApiRequest& request, const std::shared_ptr<ResponseHandler>& handler) = 0;
};

// Makes the HTTP client an executor sends through, from the options the
// executor derived; each executor gets a client (and strand) of its own.
using HttpClientMaker =
    std::function<std::shared_ptr<kshttp::IHttpClient>(const kshttp::HttpClientOptions& options)>;

// The direct executor: requests go out on its own HTTP client (wrapped in
// the logging decorator) with "Authorization: Bearer <token>".
class ApiRequestExecutor final : public IApiRequestExecutor {
 public:
  ApiRequestExecutor(const WebApiOptions& options, const HttpClientMaker& makeClient);

  void Perform(const ApiRequest& request, const std::shared_ptr<ResponseHandler>& handler) override;

  // The HTTP client options an executor with these options uses.
  static kshttp::HttpClientOptions MakeHttpClientOptions(const WebApiOptions& options);

 private:
  const kshttp::HttpHeaders m_DefaultHeaders;
  const std::uint64_t m_MaxResponseSize;
  const std::shared_ptr<kshttp::IHttpClient> m_Client;
};

std::shared_ptr<IApiRequestExecutor> MakeApiRequestExecutor(const WebApiOptions& options,
                                                            const HttpClientMaker& makeClient);
// The client comes from the factory (the curl client when none is given),
// on a new strand of the process-wide worker pool.
std::shared_ptr<IApiRequestExecutor> MakeApiRequestExecutor(const WebApiOptions& options);
std::shared_ptr<IApiRequestExecutor> MakeApiRequestExecutor(const WebApiOptions& options,
                                                            kshttp::IHttpClientFactory& factory);

// The server's error answer.
struct ErrorResponse {
  std::int32_t code = 0;                   // "error_code"
  std::string error;                       // "error"
  std::optional<std::string> description;  // "error_description"
  std::optional<std::string> signature;    // "error_signature"
};

// Nothing unless "error_code" (32-bit integer) and "error" (string) are
// present; the optional members are absent unless they are strings.
std::optional<ErrorResponse> ParseErrorResponse(const Json::Value& value);
// "error (code)[, signature=s][, description]".
std::string FormatErrorResponse(const ErrorResponse& response);

// Judges status and body: 200 and 204 without body give null; 200 gives the
// parsed JSON; anything else is read as the server's error answer. Returns
// no exception on success, with `result` set; else the failure.
std::exception_ptr ParseApiResponse(const IApiRequestExecutor::ApiResponse& response, Json::Value& result);

}  // namespace kswebapi
