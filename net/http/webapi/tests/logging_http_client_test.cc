#include "net/http/webapi/logging_http_client.h"

#include "base/logging.h"
#include "base/testing/capturing_log.h"
#include "net/http/webapi/testing/fake_http_client.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace kswebapi {
namespace {

using testing::FakeHttpClient;

class LoggingHttpClientTest : public ::testing::Test {
 protected:
  std::vector<std::wstring> Messages() const {
    std::vector<std::wstring> out;
    for (const auto& line : log.Lines()) {
      out.push_back(line.message);
    }
    return out;
  }

  ksstd::testing::CapturingLog log{kslogging::Info};
  std::shared_ptr<FakeHttpClient> fake = std::make_shared<FakeHttpClient>();
  std::shared_ptr<kshttp::IHttpClient> client = LoggingHttpClientImpl::Create(fake);
};

// Every operation writes its own line at Info and reaches the wrapped client
// exactly once.
TEST_F(LoggingHttpClientTest, EachOperationIsLoggedAndForwarded) {
  struct Case {
    const char* call;
    std::function<void(kshttp::IHttpClient&)> run;
    std::wstring message;
  };
  const kshttp::HttpRequestData data = kshttp::HttpRequestData::Get("https://example.invalid/");
  const std::vector<Case> cases = {
      {"SetProxyOptions", [](kshttp::IHttpClient& c) { c.SetProxyOptions(std::nullopt); },
       L"HttpClient::SetProxyOptions options=<none>"},
      {"RegisterStatisticsSignal", [](kshttp::IHttpClient& c) { c.RegisterStatisticsSignal([](auto) {}); },
       L"HttpClient::RegisterStatisticsSignal"},
      {"Start", [&](kshttp::IHttpClient& c) { c.Start(data, {}); }, L"HttpClient::Start"},
      {"Start", [&](kshttp::IHttpClient& c) { c.Start(data, "ab", 2, {}); }, L"HttpClient::Start"},
      {"Start", [&](kshttp::IHttpClient& c) { c.Start(data, std::make_shared<std::string>("ab"), {}); },
       L"HttpClient::Start"},
      {"Start", [&](kshttp::IHttpClient& c) { c.Start(data, std::uint64_t{5}, {}); }, L"HttpClient::Start"},
      {"StartConnect", [](kshttp::IHttpClient& c) { c.StartConnect("h", 1, {}); }, L"HttpClient::StartConnect"},
      {"ResumeAllRequestBody", [](kshttp::IHttpClient& c) { c.ResumeAllRequestBody(); },
       L"HttpClient::ResumeAllRequestBody"},
      {"CancelAllRequests", [](kshttp::IHttpClient& c) { c.CancelAllRequests(); },
       L"HttpClient::CancelAllRequests"},
      {"RegisterForProxyChange", [](kshttp::IHttpClient& c) { c.RegisterForProxyChange({}); },
       L"HttpClient::RegisterForProxyChange"},
      {"SetRequestProxyAuthenticationCallback",
       [](kshttp::IHttpClient& c) { c.SetRequestProxyAuthenticationCallback({}); },
       L"HttpClient::SetRequestProxyAuthenticationCallback"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.call);
    log.Clear();
    fake->calls.clear();
    c.run(*client);
    EXPECT_EQ(fake->calls, std::vector<std::string>{c.call});
    EXPECT_EQ(Messages(), std::vector<std::wstring>{c.message});
  }
}

TEST_F(LoggingHttpClientTest, ResultsOfTheWrappedClientComeBackUnchanged) {
  auto token = client->Start(kshttp::HttpRequestData::Get("https://example.invalid/"), {});
  ASSERT_EQ(fake->requests.size(), 1u);
  EXPECT_EQ(token.get(), fake->requests[0].token.get());

  fake->options.maxConcurrentRequests = 9;
  EXPECT_EQ(client->GetOptions().maxConcurrentRequests, 9u);
  EXPECT_TRUE(log.Contains(L"HttpClient::GetOptions options=requestOptions=(", kslogging::Info));

  int changes = 0;
  auto connection = client->RegisterStatisticsSignal([&](kshttp::IHttpClient::Change) { ++changes; });
  fake->statistics(kshttp::IHttpClient::Change::RequestQueued);
  EXPECT_EQ(changes, 1);

  kshttp::HttpClientOptions options;
  options.maxConcurrentRequests = 4;
  client->SetOptions(options);
  EXPECT_EQ(fake->options.maxConcurrentRequests, 4u);
}

// Below Info nothing is formatted and SetLoadTimeout does not ask the
// wrapped client for its options; at Info it does, after the change.
TEST_F(LoggingHttpClientTest, SetLoadTimeoutQueriesOptionsOnlyWhenLogging) {
  log.Clear();
  kslogging::SetLogLevel(kslogging::Warning);
  client->SetLoadTimeout(boost::posix_time::seconds(7));
  EXPECT_EQ(fake->calls, std::vector<std::string>{"SetLoadTimeout"});
  EXPECT_TRUE(log.Lines().empty());

  kslogging::SetLogLevel(kslogging::Info);
  fake->calls.clear();
  client->SetLoadTimeout(boost::posix_time::seconds(8));
  EXPECT_EQ(fake->calls, (std::vector<std::string>{"SetLoadTimeout", "GetOptions"}));
  EXPECT_TRUE(log.Contains(L"HttpClient::SetLoadTimeout options=requestOptions=(waitBetweenRetries=10000,"
                           L"waitBetweenTriesAfterManyFailures=60000,requestTimeout=8000,"));
}

TEST(LoggingHttpClientTextTest, DefaultOptionsText) {
  EXPECT_EQ(FormatHttpClientOptions(kshttp::HttpClientOptions()),
            "requestOptions=(waitBetweenRetries=10000,waitBetweenTriesAfterManyFailures=60000,"
            "requestTimeout=15000,maxAgeForRetry=0,ageForLongerWaitsBetweenRetries=120000,followRedirects=0),"
            "IsVerboseLoggingEnabled=false,IsIPv6Disabled=false,GetEnabledProxyAuthMethods=<none>,"
            "connectTimeout=6000,maxConcurrentRequests=2,pathToSSLCertChainFile=,pathToSSLPrivateKeyFile=,"
            "passwordSSLKeyFile=<none>,pathToCAsBundle=,sslVerifyPeer=true,checkRevocationList=false,"
            "proxyOptions=(<none>)");
}

TEST(LoggingHttpClientTextTest, OptionFieldsShowUpAsTheyShould) {
  struct Case {
    const char* name;
    std::function<void(kshttp::HttpClientOptions&)> change;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"durations truncate to milliseconds",
       [](auto& o) { o.requestOptions.requestTimeout = boost::posix_time::microseconds(1999); },
       ",requestTimeout=1,"},
      {"flags and auth methods",
       [](auto& o) { o = kshttp::HttpClientOptions(true, true, 5); },
       "IsVerboseLoggingEnabled=true,IsIPv6Disabled=true,GetEnabledProxyAuthMethods=5,"},
      {"key file password only as a mark", [](auto& o) { o.passwordSSLKeyFile = "hunter2"; },
       ",passwordSSLKeyFile=<set>,"},
      {"proxy with user and password",
       [](auto& o) { o.proxyOptions = testing::MakeProxy(L"proxy.lan", 3128, L"alice", L"pw"); },
       ",proxyOptions=(Name=proxy.lan,Port=3128,User=alice,Password=<set>)"},
      {"proxy without credentials",
       [](auto& o) { o.proxyOptions = testing::MakeProxy(L"proxy.lan", 8080); },
       ",proxyOptions=(Name=proxy.lan,Port=8080,User=<none>,Password=<none>)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    kshttp::HttpClientOptions options;
    c.change(options);
    const std::string text = FormatHttpClientOptions(options);
    EXPECT_NE(text.find(c.expected), std::string::npos) << text;
    EXPECT_EQ(text.find("hunter2"), std::string::npos);
    EXPECT_EQ(text.find("pw)"), std::string::npos);
  }
}

// Nothing the decorator writes carries a credential: not the key file
// password, not the proxy password, not the bearer token of a request.
TEST_F(LoggingHttpClientTest, NoSecretReachesTheLog) {
  kshttp::HttpClientOptions options;
  options.passwordSSLKeyFile = "key-secret-1";
  options.proxyOptions = testing::MakeProxy(L"proxy.lan", 3128, L"bob", L"proxy-secret-2");
  client->SetOptions(options);
  client->GetOptions();
  client->SetLoadTimeout(boost::posix_time::seconds(3));
  client->SetProxyOptions(options.proxyOptions);
  kshttp::HttpRequestData data = kshttp::HttpRequestData::Post("https://example.invalid/api");
  data.headers = {{"Authorization", "Bearer token-secret-3"}};
  const std::string body = R"({"password":"body-secret-4"})";
  client->Start(data, body.data(), body.size(), {});

  ASSERT_GE(log.Lines().size(), 5u);
  for (const std::wstring& message : Messages()) {
    for (const wchar_t* secret : {L"key-secret-1", L"proxy-secret-2", L"token-secret-3", L"body-secret-4"}) {
      EXPECT_EQ(message.find(secret), std::wstring::npos) << "secret in: " << message;
    }
  }
  EXPECT_TRUE(log.Contains(L"HttpClient::SetProxyOptions options=Name=proxy.lan,Port=3128,User=bob,Password=<set>"));
}

}  // namespace
}  // namespace kswebapi
