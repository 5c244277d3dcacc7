#include "net/http/webapi/api_request_executor.h"

#include "base/logging.h"
#include "base/testing/capturing_log.h"
#include "net/http/webapi/testing/fake_http_client.h"
#include "net/http/webapi/web_api_error.h"

#include <json/value.h>
#include <json/writer.h>

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kswebapi {
namespace {

using testing::FakeAnswer;
using testing::FakeHttpClient;
using ApiRequest = IApiRequestExecutor::ApiRequest;
using ApiResponse = IApiRequestExecutor::ApiResponse;
using HttpMethod = IApiRequestExecutor::HttpMethod;

constexpr char kToken[] = "tok-5ecret-9f2";

// The most derived class of the family, for tables of expected failures.
std::string ClassOf(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const NetworkError&) {
    return "NetworkError";
  } catch (const TemporaryWebApiError&) {
    return "TemporaryWebApiError";
  } catch (const WebApiProtocolError&) {
    return "WebApiProtocolError";
  } catch (const PermanentWebApiError&) {
    return "PermanentWebApiError";
  } catch (const InvalidToken&) {
    return "InvalidToken";
  } catch (const WebApiError&) {
    return "WebApiError";
  } catch (...) {
    return "other";
  }
}

std::string MessageOf(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  }
}

class RecordingHandler : public IApiRequestExecutor::ResponseHandler {
 public:
  void Completed(const std::exception_ptr& e) override { failures.push_back(e); }
  void Completed(const ApiResponse& r) override { responses.push_back(r); }
  std::size_t Calls() const { return failures.size() + responses.size(); }

  std::vector<std::exception_ptr> failures;
  std::vector<ApiResponse> responses;
};

class ApiRequestExecutorTest : public ::testing::Test {
 protected:
  void MakeExecutor(WebApiOptions options) {
    options.token = kToken;
    executor = MakeApiRequestExecutor(options, [this](const kshttp::HttpClientOptions& o) {
      clientOptions = o;
      return fake;
    });
  }
  void SetUp() override { MakeExecutor(FormatApiBaseUrl("api.example.invalid")); }

  std::shared_ptr<RecordingHandler> Perform(const ApiRequest& request) {
    auto handler = std::make_shared<RecordingHandler>();
    executor->Perform(request, handler);
    return handler;
  }
  ApiRequest Get(std::vector<std::pair<std::string, std::string>> query = {}) {
    return ApiRequest(HttpMethod::Get, "https://api.example.invalid/api/v1/groups", std::move(query));
  }

  ksstd::testing::CapturingLog log{0};
  std::shared_ptr<FakeHttpClient> fake = std::make_shared<FakeHttpClient>();
  std::optional<kshttp::HttpClientOptions> clientOptions;
  std::shared_ptr<IApiRequestExecutor> executor;
};

TEST_F(ApiRequestExecutorTest, ClientOptionsComeFromTheWebApiOptions) {
  EXPECT_EQ(FormatApiBaseUrl("h.example").baseUrl, "https://h.example/api/v1/");

  ASSERT_TRUE(clientOptions);
  EXPECT_EQ(clientOptions->connectTimeout, boost::posix_time::seconds(6));
  EXPECT_EQ(clientOptions->requestOptions.requestTimeout, boost::posix_time::seconds(15));
  EXPECT_FALSE(clientOptions->proxyOptions);

  WebApiOptions options = FormatApiBaseUrl("h.example");
  options.connectTimeout = boost::posix_time::seconds(2);
  options.requestTimeout = boost::posix_time::seconds(30);
  options.proxyOptions = testing::MakeProxy(L"proxy.lan", 3128);
  options.verboseLogging = true;
  options.ipv6Disabled = true;
  options.enabledProxyAuthMethods = 1;
  MakeExecutor(options);
  EXPECT_EQ(clientOptions->connectTimeout, boost::posix_time::seconds(2));
  EXPECT_EQ(clientOptions->requestOptions.requestTimeout, boost::posix_time::seconds(30));
  EXPECT_EQ(clientOptions->requestOptions.maxAgeForRetry, boost::posix_time::seconds(0));
  EXPECT_EQ(clientOptions->maxConcurrentRequests, 2u);
  ASSERT_TRUE(clientOptions->proxyOptions);
  EXPECT_EQ(clientOptions->proxyOptions->host, L"proxy.lan");
  EXPECT_TRUE(clientOptions->IsVerboseLoggingEnabled());
  EXPECT_TRUE(clientOptions->IsIPv6Disabled());
  EXPECT_EQ(clientOptions->GetEnabledProxyAuthMethods(), std::optional<std::uint64_t>(1));
}

TEST_F(ApiRequestExecutorTest, QueryParametersArePercentEncodedInOrder) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> query;
    std::string suffix;
  };
  const std::vector<Case> cases = {
      {{}, ""},
      {{{"a", "1"}, {"b", "2"}, {"c", "3"}}, "?a=1&b=2&c=3"},
      {{{"v", "a b/c"}}, "?v=a%20b%2Fc"},
      {{{"n&m=", "x?y#z"}}, "?n%26m%3D=x%3Fy%23z"},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    Perform(Get(cases[i].query));
    ASSERT_EQ(fake->requests.size(), i + 1);
    EXPECT_EQ(fake->requests[i].data.url, "https://api.example.invalid/api/v1/groups" + cases[i].suffix);
  }
}

TEST_F(ApiRequestExecutorTest, MethodsHeadersAndBodies) {
  struct Case {
    ApiRequest request;
    kshttp::HttpRequestType type;
    testing::FakeRequest::StartForm form;
    std::optional<std::string> contentType;
    std::string body;
  };
  const std::string url = "https://api.example.invalid/api/v1/devices";
  using Form = testing::FakeRequest::StartForm;
  const std::vector<Case> cases = {
      {ApiRequest(HttpMethod::Get, url, {}), kshttp::HttpRequestType::Get, Form::NoBody, std::nullopt, ""},
      {ApiRequest(HttpMethod::Post, url, {}, "", "raw"), kshttp::HttpRequestType::Post, Form::Bytes, std::nullopt,
       "raw"},
      {ApiRequest(HttpMethod::Post, url, {}, "application/json", R"({"a":1})"), kshttp::HttpRequestType::Post,
       Form::Bytes, "application/json", R"({"a":1})"},
      {ApiRequest(HttpMethod::Put, url, {}, "application/json", "{}"), kshttp::HttpRequestType::Put, Form::Bytes,
       "application/json", "{}"},
      {ApiRequest(HttpMethod::Delete, url, {}), kshttp::HttpRequestType::Delete, Form::NoBody, std::nullopt, ""},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    Perform(cases[i].request);
    ASSERT_EQ(fake->requests.size(), i + 1);
    const testing::FakeRequest& sent = fake->requests[i];
    EXPECT_EQ(sent.data.type, cases[i].type);
    EXPECT_EQ(sent.form, cases[i].form);
    EXPECT_EQ(sent.body, cases[i].body);
    // The client's request options apply.
    EXPECT_FALSE(sent.data.options);
    std::optional<std::string> contentType;
    int authorizations = 0;
    for (const auto& [name, value] : sent.data.headers) {
      if (name == "Content-Type") {
        contentType = value;
      } else if (name == "Authorization") {
        ++authorizations;
        EXPECT_EQ(value, std::string("Bearer ") + kToken);
      } else {
        ADD_FAILURE() << "unexpected header " << name;
      }
    }
    EXPECT_EQ(authorizations, 1);
    EXPECT_EQ(contentType, cases[i].contentType);
  }
}

// DELETE used to start nothing and leave its caller waiting for ever; it is
// sent, and its answer arrives like any other.
TEST_F(ApiRequestExecutorTest, DeleteCompletes) {
  auto handler = Perform(ApiRequest(HttpMethod::Delete, "https://api.example.invalid/api/v1/x", {}));
  ASSERT_EQ(fake->requests.size(), 1u);
  fake->Answer(0, FakeAnswer{204, {}, {}, {}});
  ASSERT_EQ(handler->responses.size(), 1u);
  EXPECT_EQ(handler->responses[0].statusCode, 204u);
  EXPECT_TRUE(handler->failures.empty());
}

TEST_F(ApiRequestExecutorTest, UnsupportedMethodFailsInsteadOfHanging) {
  auto handler = Perform(ApiRequest(static_cast<HttpMethod>(9), "https://api.example.invalid/api/v1/x", {}));
  EXPECT_TRUE(fake->requests.empty());
  ASSERT_EQ(handler->failures.size(), 1u);
  EXPECT_EQ(ClassOf(handler->failures[0]), "PermanentWebApiError");
  EXPECT_TRUE(handler->responses.empty());
}

TEST_F(ApiRequestExecutorTest, StartThatThrowsIsReportedOnce) {
  fake->throwOnStart = "queue closed";
  auto handler = Perform(Get());
  ASSERT_EQ(handler->Calls(), 1u);
  ASSERT_EQ(handler->failures.size(), 1u);
  EXPECT_EQ(ClassOf(handler->failures[0]), "PermanentWebApiError");
  EXPECT_NE(MessageOf(handler->failures[0]).find("queue closed"), std::string::npos);
}

// What one answer of the server (or one transfer failure) becomes. Every
// case must give exactly one completion.
TEST_F(ApiRequestExecutorTest, AnswersBecomeResponsesOrErrors) {
  const kshttp::HttpHeaders json = {{"Content-Type", "application/json"}};
  auto failure = [](kshttp::TransferError code) {
    return std::optional<kshttp::TransferErrorInfo>(kshttp::TransferErrorInfo{code, "curl says no"});
  };
  struct Case {
    const char* name;
    FakeAnswer answer;
    // Success: status, content type, body.
    std::optional<ApiResponse> response;
    // Failure: class and the start of the message.
    std::string errorClass;
    std::string messageStart;
  };
  const std::string url = "https://api.example.invalid/api/v1/groups?q=1";
  const std::vector<Case> cases = {
      {"200 with body", {200, {{"content-length", "7"}, {"content-type", "application/json"}}, {"{\"a\":", "1}"}, {}},
       ApiResponse(200, "application/json", "{\"a\":1}"), "", ""},
      {"204 without body", {204, {{"Content-Length", "0"}}, {}, {}}, ApiResponse(204), "", ""},
      {"404 without body", {404, {}, {}, {}}, ApiResponse(404), "", ""},
      {"chunked body without Content-Length", {200, json, {"[1,", "2]"}, {}},
       ApiResponse(200, "application/json", "[1,2]"), "", ""},
      {"Content-Length 0 but bytes arrived", {500, {{"Content-Length", "0"}, json[0]}, {"{}"}, {}},
       ApiResponse(500, "application/json", "{}"), "", ""},
      {"error JSON is handed on", {401, json, {R"({"error_code":2,"error":"x"})"}, {}},
       ApiResponse(401, "application/json", R"({"error_code":2,"error":"x"})"), "", ""},
      {"body without Content-Type", {200, {{"Content-Length", "2"}}, {"{}"}, {}}, std::nullopt,
       "WebApiProtocolError", "malformed HTTP response, missing Content-Type header - " + url},
      {"temporary internal", {0, {}, {}, failure(kshttp::TransferError::TemporaryInternalError)}, std::nullopt,
       "TemporaryWebApiError", "internal error during HTTP request - " + url + " - curl says no"},
      {"permanent internal", {0, {}, {}, failure(kshttp::TransferError::PermanentInternalError)}, std::nullopt,
       "PermanentWebApiError", "internal error during HTTP request - "},
      {"host resolve", {0, {}, {}, failure(kshttp::TransferError::TemporaryHostResolveError)}, std::nullopt,
       "NetworkError", "HTTP request has failed - "},
      {"read timeout", {0, {}, {}, failure(kshttp::TransferError::ReadWriteTimeout)}, std::nullopt,
       "NetworkError", "HTTP request has failed - "},
      {"temporary TLS", {0, {}, {}, failure(kshttp::TransferError::TemporaryTLSHandshakeError)}, std::nullopt,
       "NetworkError", "HTTP request has failed - "},
      {"refused", {0, {}, {}, failure(kshttp::TransferError::ConnectionRefused)}, std::nullopt,
       "PermanentWebApiError", "HTTP request has failed permanently - "},
      {"permanent TLS", {0, {}, {}, failure(kshttp::TransferError::PermanentTLSHandshakeError)}, std::nullopt,
       "PermanentWebApiError", "HTTP request has failed permanently - "},
      {"cancelled", {0, {}, {}, failure(kshttp::TransferError::Cancelled)}, std::nullopt, "PermanentWebApiError",
       "HTTP request has been canceled - " + url + " - curl says no"},
      {"unknown transfer error", {0, {}, {}, failure(static_cast<kshttp::TransferError>(17))}, std::nullopt,
       "WebApiError", "unknown error during HTTP request - "},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    auto handler = Perform(Get({{"q", "1"}}));
    ASSERT_EQ(fake->requests.size(), i + 1);
    fake->Answer(i, c.answer);
    ASSERT_EQ(handler->Calls(), 1u);
    if (c.response) {
      ASSERT_EQ(handler->responses.size(), 1u) << MessageOf(handler->failures[0]);
      EXPECT_EQ(handler->responses[0].statusCode, c.response->statusCode);
      EXPECT_EQ(handler->responses[0].contentType, c.response->contentType);
      EXPECT_EQ(handler->responses[0].body, c.response->body);
    } else {
      ASSERT_EQ(handler->failures.size(), 1u);
      EXPECT_EQ(ClassOf(handler->failures[0]), c.errorClass);
      EXPECT_EQ(MessageOf(handler->failures[0]).rfind(c.messageStart, 0), 0u) << MessageOf(handler->failures[0]);
    }
  }
}

// An answer above the limit stops the transfer (through the request's
// token) and fails, whether the length is announced or only found while the
// body arrives.
TEST_F(ApiRequestExecutorTest, OversizeAnswersAreCutOffAndFail) {
  WebApiOptions options = FormatApiBaseUrl("api.example.invalid");
  options.maxResponseSize = 10;
  MakeExecutor(options);
  struct Case {
    const char* name;
    FakeAnswer answer;
  };
  const std::vector<Case> cases = {
      {"announced", {200, {{"Content-Length", "1000"}, {"Content-Type", "text/plain"}}, {"x"}, {}}},
      {"streamed", {200, {{"Content-Type", "text/plain"}}, {"0123456789", "abc", "def"}, {}}},
      {"error status", {500, {{"Content-Type", "text/plain"}}, {"0123456789abcdef"}, {}}},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    auto handler = Perform(Get());
    ASSERT_EQ(fake->requests.size(), i + 1);
    fake->Answer(i, cases[i].answer);
    EXPECT_TRUE(*fake->requests[i].cancelled);
    ASSERT_EQ(handler->Calls(), 1u);
    ASSERT_EQ(handler->failures.size(), 1u);
    EXPECT_EQ(ClassOf(handler->failures[0]), "WebApiProtocolError");
    EXPECT_NE(MessageOf(handler->failures[0]).find("exceeds 10 bytes"), std::string::npos);
  }
  // Exactly at the limit is fine.
  auto handler = Perform(Get());
  fake->Answer(cases.size(), FakeAnswer{200, {{"Content-Type", "text/plain"}}, {"01234", "56789"}, {}});
  ASSERT_EQ(handler->responses.size(), 1u);
  EXPECT_EQ(handler->responses[0].body, "0123456789");
}

// The executor keeps the handler until the request ends, so a caller that
// dropped its own reference still hears the outcome.
TEST_F(ApiRequestExecutorTest, HandlerIsKeptUntilTheAnswer) {
  struct CountingHandler : IApiRequestExecutor::ResponseHandler {
    explicit CountingHandler(std::shared_ptr<int> c) : calls(std::move(c)) {}
    void Completed(const std::exception_ptr&) override { ++*calls; }
    void Completed(const ApiResponse&) override { ++*calls; }
    std::shared_ptr<int> calls;
  };
  auto calls = std::make_shared<int>(0);
  auto handler = std::make_shared<CountingHandler>(calls);
  std::weak_ptr<CountingHandler> weak = handler;
  executor->Perform(Get(), handler);
  handler.reset();
  ASSERT_FALSE(weak.expired());
  fake->Answer(0, FakeAnswer{204, {}, {}, {}});
  EXPECT_EQ(*calls, 1);
  // Released once the client let go of the callbacks.
  EXPECT_TRUE(weak.expired());
}

TEST_F(ApiRequestExecutorTest, TokenNeverReachesTheLog) {
  auto handler = Perform(ApiRequest(HttpMethod::Post, "https://api.example.invalid/api/v1/x", {{"a", "b"}},
                                    "application/json", "{}"));
  fake->Answer(0, FakeAnswer{0, {}, {}, std::optional<kshttp::TransferErrorInfo>({kshttp::TransferError::Cancelled, "c"})});
  Perform(Get());
  fake->Answer(1, FakeAnswer{401, {{"Content-Type", "application/json"}}, {R"({"error_code":2,"error":"x"})"}, {}});
  ASSERT_TRUE(log.Contains(L"HttpClient::Start", kslogging::Info));
  for (const auto& line : log.Lines()) {
    EXPECT_EQ(line.message.find(L"tok-5ecret"), std::wstring::npos) << line.message;
  }
  ASSERT_EQ(handler->failures.size(), 1u);
  EXPECT_EQ(MessageOf(handler->failures[0]).find(kToken), std::string::npos);
}

TEST(ParseApiResponseTest, StatusAndBodyBecomeJsonOrErrors) {
  const std::string longText(80, 'z');
  struct Case {
    std::uint64_t status;
    std::string body;
    // Success: the JSON written compactly ("null" for none).
    std::optional<std::string> json;
    std::string errorClass;
    std::string message;  // exact, or the start when it ends with "*"
  };
  const std::vector<Case> cases = {
      {204, "", "null", "", ""},
      {200, "", "null", "", ""},
      {200, R"({"a": 1})", R"({"a":1})", "", ""},
      {200, "[1, // comment\n 2]", "[1,2]", "", ""},
      {200, "{bad", std::nullopt, "WebApiProtocolError", "invalid json response - *"},
      {201, R"({"x":1})", std::nullopt, "WebApiProtocolError", "invalid error json response - {\n   \"x\" : 1\n}\n"},
      {204, R"({"x":1})", std::nullopt, "WebApiProtocolError", "invalid error json response - *"},
      {401, R"({"error_code":2,"error":"x"})", std::nullopt, "InvalidToken", "x (2)"},
      {401, R"({"error_code":2,"error":"x","error_description":"d","error_signature":"s"})", std::nullopt,
       "InvalidToken", "x (2), signature=s, d"},
      {503, R"({"error_code":25,"error":"anything"})", std::nullopt, "TemporaryWebApiError",
       "required device currently not available"},
      {400, R"({"error_code":7,"error":"bad group","error_description":null})", std::nullopt, "WebApiError",
       "bad group (7)"},
      {400, R"({"error_code":"7","error":"x"})", std::nullopt, "WebApiProtocolError",
       "invalid error json response - *"},
      {400, R"({"error_code":3000000000,"error":"x"})", std::nullopt, "WebApiProtocolError",
       "invalid error json response - *"},
      {400, R"({"error_code":7})", std::nullopt, "WebApiProtocolError", "invalid error json response - *"},
      {500, longText, std::nullopt, "WebApiProtocolError", "invalid response - " + longText.substr(0, 50) + "..."},
      {500, "", std::nullopt, "WebApiProtocolError", "invalid response - ..."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.status) + " " + c.body);
    Json::Value value(Json::objectValue);
    const std::exception_ptr error = ParseApiResponse(ApiResponse(c.status, "application/json", c.body), value);
    if (c.json) {
      ASSERT_FALSE(error) << MessageOf(error);
      Json::StreamWriterBuilder builder;
      builder["indentation"] = "";
      builder["commentStyle"] = "None";
      EXPECT_EQ(Json::writeString(builder, value), *c.json);
      continue;
    }
    ASSERT_TRUE(error);
    EXPECT_EQ(ClassOf(error), c.errorClass);
    const std::string message = MessageOf(error);
    if (!c.message.empty() && c.message.back() == '*') {
      EXPECT_EQ(message.rfind(c.message.substr(0, c.message.size() - 1), 0), 0u) << message;
    } else {
      EXPECT_EQ(message, c.message);
    }
  }
}

TEST(ParseApiResponseTest, StyledErrorTextIsCutAtFiftyCharacters) {
  Json::Value value;
  const std::exception_ptr error = ParseApiResponse(
      ApiResponse(201, "application/json", R"({"members":["one","two","three","four","five"]})"), value);
  const std::string prefix = "invalid error json response - ";
  const std::string message = MessageOf(error);
  ASSERT_EQ(message.rfind(prefix, 0), 0u);
  EXPECT_EQ(message.size(), prefix.size() + 50);
}

}  // namespace
}  // namespace kswebapi
