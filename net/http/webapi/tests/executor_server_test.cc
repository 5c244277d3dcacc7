// The executor over the real HTTP client, against servers on loopback.

#include "net/http/webapi/api_request_executor.h"

#include "base/testing/capturing_log.h"
#include "net/http/webapi/web_api_error.h"
#include "settings/serverenv/json_helper.h"
#include "testing/net/http_servers.h"

#include <json/value.h>

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>

namespace kswebapi {
namespace {

using ApiRequest = IApiRequestExecutor::ApiRequest;
using ApiResponse = IApiRequestExecutor::ApiResponse;
using HttpMethod = IApiRequestExecutor::HttpMethod;

constexpr char kToken[] = "srv-t0ken-77";

// The single outcome of one request; a second call fails the test.
class Outcome : public IApiRequestExecutor::ResponseHandler {
 public:
  void Completed(const std::exception_ptr& error) override {
    EXPECT_FALSE(m_Done.exchange(true)) << "second completion";
    m_Error.set_value(error);
  }
  void Completed(const ApiResponse& response) override {
    EXPECT_FALSE(m_Done.exchange(true)) << "second completion";
    m_Response = response;
    m_Error.set_value(nullptr);
  }
  // The failure, or null with Response() set.
  std::exception_ptr Wait() {
    auto future = m_Error.get_future();
    if (future.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
      ADD_FAILURE() << "no completion";
      return std::make_exception_ptr(std::runtime_error("no completion"));
    }
    return future.get();
  }
  const ApiResponse& Response() const { return m_Response; }

 private:
  std::atomic<bool> m_Done{false};
  std::promise<std::exception_ptr> m_Error;
  ApiResponse m_Response{0};
};

class ExecutorServerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    web = new kshttp::testing::PrivateNginx();
    web->Start();
    odd = new kshttp::testing::MisbehavingServer();
    odd->Start();
  }
  static void TearDownTestSuite() {
    delete odd;
    delete web;
  }

  std::shared_ptr<IApiRequestExecutor> MakeExecutor(std::uint64_t maxResponseSize = 1024 * 1024) {
    WebApiOptions options = FormatApiBaseUrl("unused.invalid");
    options.token = kToken;
    options.requestTimeout = boost::posix_time::seconds(20);
    options.maxResponseSize = maxResponseSize;
    return MakeApiRequestExecutor(options);
  }

  std::exception_ptr Run(IApiRequestExecutor& executor, const ApiRequest& request, ApiResponse& response) {
    auto outcome = std::make_shared<Outcome>();
    executor.Perform(request, outcome);
    std::exception_ptr error = outcome->Wait();
    response = outcome->Response();
    return error;
  }

  static kshttp::testing::PrivateNginx* web;
  static kshttp::testing::MisbehavingServer* odd;
  ksstd::testing::CapturingLog log{0};
};

kshttp::testing::PrivateNginx* ExecutorServerTest::web = nullptr;
kshttp::testing::MisbehavingServer* ExecutorServerTest::odd = nullptr;

std::string HeaderValue(const Json::Value& echo, const std::string& name) {
  for (const Json::Value& header : echo["headers"]) {
    std::string key = header[0].asString();
    for (char& c : key) {
      c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    if (key == name) {
      return header[1].asString();
    }
  }
  return "<absent>";
}

TEST_F(ExecutorServerTest, RequestsCarryTokenMethodQueryAndBody) {
  auto executor = MakeExecutor();
  struct Case {
    ApiRequest request;
    const char* method;
    const char* contentType;
    const char* body;
  };
  const std::string url = web->HttpUrl("/echo");
  const std::vector<Case> cases = {
      {ApiRequest(HttpMethod::Get, url, {{"q", "a b/c"}, {"n", "1"}}), "GET", "<absent>", ""},
      {ApiRequest(HttpMethod::Post, url, {}, "application/json", R"({"a":1})"), "POST", "application/json",
       R"({"a":1})"},
      {ApiRequest(HttpMethod::Put, url, {}, "application/json", "{}"), "PUT", "application/json", "{}"},
      {ApiRequest(HttpMethod::Delete, url, {}), "DELETE", "<absent>", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method);
    ApiResponse response(0);
    const std::exception_ptr error = Run(*executor, c.request, response);
    ASSERT_FALSE(error);
    EXPECT_EQ(response.statusCode, 200u);
    Json::Value echo;
    ASSERT_TRUE(JsonHelper::ReadFromString(response.body, echo)) << response.body;
    EXPECT_EQ(echo["method"].asString(), c.method);
    EXPECT_EQ(HeaderValue(echo, "authorization"), std::string("Bearer ") + kToken);
    EXPECT_EQ(HeaderValue(echo, "content-type"), c.contentType);
    EXPECT_EQ(echo["body"].asString(), c.body);
    if (c.request.method == HttpMethod::Get) {
      EXPECT_EQ(echo["target"].asString(), "/echo?q=a%20b%2Fc&n=1");
    }
  }
  for (const auto& line : log.Lines()) {
    EXPECT_EQ(line.message.find(L"srv-t0ken"), std::wstring::npos) << line.message;
  }
}

TEST_F(ExecutorServerTest, ChunkedAnswerWithoutLengthKeepsItsBody) {
  auto executor = MakeExecutor();
  ApiResponse response(0);
  ASSERT_FALSE(Run(*executor, ApiRequest(HttpMethod::Get, web->HttpUrl("/chunked?chunks=3"), {}), response));
  EXPECT_EQ(response.statusCode, 200u);
  EXPECT_EQ(response.body, "chunk 0\nchunk 1\nchunk 2\n");
  EXPECT_FALSE(response.contentType.empty());
}

TEST_F(ExecutorServerTest, ErrorStatusIsAnAnswer) {
  auto executor = MakeExecutor();
  ApiResponse response(0);
  ASSERT_FALSE(Run(*executor, ApiRequest(HttpMethod::Get, web->HttpUrl("/status?code=503"), {}), response));
  EXPECT_EQ(response.statusCode, 503u);
  EXPECT_EQ(response.body, "status 503\n");
}

TEST_F(ExecutorServerTest, EndlessAnswerIsCutOff) {
  auto executor = MakeExecutor(64 * 1024);
  ApiResponse response(0);
  const std::exception_ptr error =
      Run(*executor, ApiRequest(HttpMethod::Get, odd->Url("/endless"), {}), response);
  ASSERT_TRUE(error);
  try {
    std::rethrow_exception(error);
  } catch (const WebApiProtocolError& e) {
    EXPECT_NE(std::string(e.what()).find("exceeds 65536 bytes"), std::string::npos) << e.what();
  } catch (const std::exception& e) {
    ADD_FAILURE() << "unexpected failure: " << e.what();
  }
}

// Whether the client counts a refused connection as temporary or permanent
// is its own table; here it must arrive as one failure naming the URL.
TEST_F(ExecutorServerTest, RefusedConnectionFailsWithTheUrl) {
  const std::string url =
      "http://127.0.0.1:" + std::to_string(kshttp::testing::UnusedLoopbackPort()) + "/api/v1/groups";
  auto executor = MakeExecutor();
  ApiResponse response(0);
  const std::exception_ptr error = Run(*executor, ApiRequest(HttpMethod::Get, url, {}), response);
  ASSERT_TRUE(error);
  try {
    std::rethrow_exception(error);
  } catch (const WebApiError& e) {
    EXPECT_EQ(std::string(e.what()).rfind("HTTP request has failed", 0), 0u) << e.what();
    EXPECT_NE(std::string(e.what()).find(" - " + url + " - "), std::string::npos) << e.what();
  } catch (const std::exception& e) {
    ADD_FAILURE() << "unexpected failure: " << e.what();
  }
}

}  // namespace
}  // namespace kswebapi
