// Transfers over real servers on loopback: easy handles set up from request
// descriptions, driven by the multi on a strand of a worker pool.

#include "base/basic_io_service.h"
#include "base/strand.h"
#include "base/tcp.h"
#include "base/string_conversion.h"
#include "base/testing/capturing_log.h"
#include "base/testing/child_process.h"
#include "base/testing/temp_dir.h"
#include "base/testing/wait_until.h"
#include "net/http/cancellation_token.h"
#include "net/http/curl_easy.h"
#include "net/http/curl_multi_shared.h"
#include "testing/net/http_servers.h"

#include <boost/asio/write.hpp>
#include <curl/curl.h>
#include <netinet/in.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>
#include <gtest/gtest.h>
#include <json/json.h>

#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace kshttp {
namespace {

using namespace std::chrono_literals;

// Runs `function` on the strand and waits for it.
template <typename Function>
auto OnStrand(ksasyncwrapper::IStrand& strand, Function function) -> decltype(function()) {
  std::packaged_task<decltype(function())()> task(std::move(function));
  auto future = task.get_future();
  strand.Post(ksstd::MakeDispatcherFunction([&task] { task(); }));
  return future.get();
}

// One attempt: the request object's part, reduced to collecting what the
// easy handle relays.
class Transfer : public CurlEasyHandlersInterface {
 public:
  Transfer(std::shared_ptr<ksasyncwrapper::IStrand> strand, std::shared_ptr<CurlMultiShared> multi)
      : m_Strand(std::move(strand)), m_Easy(std::make_unique<CurlEasy>(this, std::move(multi))) {}
  // With a multi of its own, as Connect requests have.
  explicit Transfer(std::shared_ptr<ksasyncwrapper::IStrand> strand)
      : m_Strand(strand), m_Easy(std::make_unique<CurlEasy>(this, strand)) {}
  ~Transfer() override {
    OnStrand(*m_Strand, [this] { m_Easy.reset(); });
  }

  bool Start(const HttpClientOptions& clientOptions, HttpRequestParameters parameters) {
    m_Parameters = std::move(parameters);
    const HttpRequestOptions requestOptions = m_Parameters.data.options.value_or(clientOptions.requestOptions);
    return OnStrand(*m_Strand, [&] { return m_Easy->Setup(clientOptions, requestOptions, m_Parameters); });
  }

  // The CURLcode, or nothing when the attempt did not end in time.
  std::optional<int> Wait(std::chrono::milliseconds limit = 20s) {
    if (!ksstd::testing::WaitUntil([this] { return Finished(); }, limit)) {
      return std::nullopt;
    }
    std::lock_guard lock(m_Mutex);
    return m_Code;
  }

  bool Finished() const {
    std::lock_guard lock(m_Mutex);
    return m_Code.has_value();
  }
  std::string Body() const {
    std::lock_guard lock(m_Mutex);
    return m_Body;
  }
  std::int32_t ResponseCode() const {
    std::lock_guard lock(m_Mutex);
    return m_ResponseCode;
  }
  bool CallbacksOffStrand() const { return m_OffStrand; }
  CurlEasy& Easy() { return *m_Easy; }
  ksasyncwrapper::IStrand& Strand() { return *m_Strand; }

  void CurlFinished(int curlCode) override {
    Check();
    const std::int32_t responseCode = m_Easy->GetResponseCode().value_or(-1);
    std::lock_guard lock(m_Mutex);
    m_ResponseCode = responseCode;
    m_Code = curlCode;
  }
  void CurlWriteCallback(const char* data, std::size_t size) override {
    Check();
    std::lock_guard lock(m_Mutex);
    m_Body.append(data, size);
  }
  std::size_t CurlHeaderCallback(const char*, std::size_t size) override {
    Check();
    return size;
  }
  std::size_t CurlReadCallback(char* buffer, std::size_t size) override {
    Check();
    const ReadBodyResult result = m_Parameters.callbacks.onReadBody(buffer, size);
    return result.status == ReadBodyResult::Abort ? CURL_READFUNC_ABORT : static_cast<std::size_t>(result.count);
  }
  bool CurlRewindCallback() override { return m_Parameters.callbacks.onRewindBody && m_Parameters.callbacks.onRewindBody(); }
  void CurlProgressCallback(std::int64_t, std::int64_t, std::int64_t, std::int64_t) override { Check(); }

 private:
  void Check() {
    if (!m_Strand->RunningInThisThread()) {
      m_OffStrand = true;
    }
  }

  std::shared_ptr<ksasyncwrapper::IStrand> m_Strand;
  std::unique_ptr<CurlEasy> m_Easy;
  HttpRequestParameters m_Parameters;
  mutable std::mutex m_Mutex;
  std::optional<int> m_Code;
  std::int32_t m_ResponseCode = 0;
  std::string m_Body;
  std::atomic<bool> m_OffStrand{false};
};

HttpRequestParameters Request(HttpRequestType type, const std::string& url) {
  HttpRequestParameters parameters;
  parameters.data.type = type;
  parameters.data.url = url;
  return parameters;
}

Json::Value ParseJson(const std::string& text) {
  Json::Value value;
  Json::CharReaderBuilder builder;
  std::string errors;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  EXPECT_TRUE(reader->parse(text.data(), text.data() + text.size(), &value, &errors)) << text;
  return value;
}

// The values of every header `name` (case-insensitive) in an echo.
std::vector<std::string> HeaderValues(const Json::Value& echo, const std::string& name) {
  std::vector<std::string> values;
  for (const Json::Value& header : echo["headers"]) {
    if (strcasecmp(header[0].asCString(), name.c_str()) == 0) {
      values.push_back(header[1].asString());
    }
  }
  return values;
}

class CurlTransferTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m_Pool = ksasyncwrapper::BasicIOService::Create(2, [](std::uint64_t) {}, "");
    m_Strand = std::make_shared<ksasyncwrapper::AsioStrand>(*m_Pool);
  }
  void TearDown() override {
    m_Multi.reset();
    // The tear-down is posted to the strand; wait for it before the pool goes.
    EXPECT_TRUE(ksstd::testing::WaitUntil([] { return CurlMultiShared::LiveInstances() == 0; }));
    m_Pool->Stop(std::chrono::seconds(10));
  }

  std::shared_ptr<CurlMultiShared> Multi(const HttpClientOptions& options = HttpClientOptions()) {
    if (!m_Multi) {
      m_Multi = CurlMultiShared::Create(m_Strand, options.localEndpointV4, options.localEndpointV6);
    }
    return m_Multi;
  }
  std::unique_ptr<Transfer> NewTransfer(const HttpClientOptions& options = HttpClientOptions()) {
    return std::make_unique<Transfer>(m_Strand, Multi(options));
  }
  // Sets up and runs one transfer to its end.
  std::unique_ptr<Transfer> Run(const HttpClientOptions& options, HttpRequestParameters parameters) {
    auto transfer = NewTransfer(options);
    EXPECT_TRUE(transfer->Start(options, std::move(parameters)));
    EXPECT_TRUE(transfer->Wait().has_value()) << "transfer did not end";
    EXPECT_FALSE(transfer->CallbacksOffStrand());
    return transfer;
  }

  std::unique_ptr<ksasyncwrapper::IIOServiceImpl> m_Pool;
  std::shared_ptr<ksasyncwrapper::AsioStrand> m_Strand;
  std::shared_ptr<CurlMultiShared> m_Multi;
};

class CurlTransferNginxTest : public CurlTransferTest {
 protected:
  static void SetUpTestSuite() {
    s_Web = new kshttp::testing::PrivateNginx();
    s_Web->Start();
  }
  static void TearDownTestSuite() {
    delete s_Web;
    s_Web = nullptr;
  }
  static kshttp::testing::PrivateNginx* s_Web;
};
kshttp::testing::PrivateNginx* CurlTransferNginxTest::s_Web = nullptr;

TEST_F(CurlTransferNginxTest, MethodHeadersAndBodyReachTheServer) {
  struct Case {
    const char* name;
    HttpRequestType type;
    const char* method;
    std::optional<std::string> body;  // as a buffer
    std::uint64_t streamedSize;       // pulled through the read callback
    std::string userAgent;
  };
  const std::vector<Case> cases = {
      {"get", HttpRequestType::Get, "GET", std::nullopt, 0, ""},
      {"post buffer", HttpRequestType::Post, "POST", std::string("a=1&b=2"), 0, "probe/1.0"},
      {"put buffer", HttpRequestType::Put, "PUT", std::string("put body"), 0, ""},
      {"patch buffer", HttpRequestType::Patch, "PATCH", std::string("{\"x\":1}"), 0, ""},
      {"put without body", HttpRequestType::Put, "PUT", std::nullopt, 0, ""},
      {"delete", HttpRequestType::Delete, "DELETE", std::nullopt, 0, ""},
      {"post streamed", HttpRequestType::Post, "POST", std::nullopt, 3000, ""},
      {"put streamed", HttpRequestType::Put, "PUT", std::nullopt, 1500, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HttpClientOptions options;
    HttpRequestParameters parameters = Request(c.type, s_Web->HttpUrl("/echo"));
    parameters.data.headers = {{"X-Probe", "one"}, {"X-Probe", "two"}};
    HttpRequestOptions requestOptions;
    requestOptions.userAgent = c.userAgent;
    parameters.data = requestOptions;
    std::string expectedBody;
    if (c.body) {
      parameters.body = std::make_shared<ByteStreamBuffer>(*c.body);
      parameters.bodySize = c.body->size();
      expectedBody = *c.body;
    } else if (c.streamedSize != 0) {
      parameters.bodySize = c.streamedSize;
      expectedBody.clear();
      for (std::uint64_t i = 0; i < c.streamedSize; ++i) {
        expectedBody.push_back(static_cast<char>('a' + i % 26));
      }
      auto offset = std::make_shared<std::size_t>(0);
      parameters.callbacks.onReadBody = [expectedBody, offset](char* buffer, std::size_t size) {
        const std::size_t count = std::min(size, expectedBody.size() - *offset);
        std::memcpy(buffer, expectedBody.data() + *offset, count);
        *offset += count;
        return ReadBodyResult{count, count == 0 ? ReadBodyResult::End : ReadBodyResult::Data};
      };
    }
    auto transfer = Run(options, std::move(parameters));
    ASSERT_EQ(transfer->Wait(), std::optional<int>(CURLE_OK)) << transfer->Easy().GetErrorBuffer();
    EXPECT_EQ(transfer->ResponseCode(), 200);
    const Json::Value echo = ParseJson(transfer->Body());
    EXPECT_EQ(echo["method"].asString(), c.method);
    EXPECT_EQ(echo["body"].asString(), expectedBody);
    EXPECT_EQ(HeaderValues(echo, "X-Probe"), (std::vector<std::string>{"one", "two"}));
    EXPECT_TRUE(HeaderValues(echo, "Expect").empty());
    EXPECT_EQ(HeaderValues(echo, "User-Agent"),
              std::vector<std::string>{c.userAgent.empty() ? "Mozilla/4.0 (compatible; MSIE 6.0; Pallisk)" : c.userAgent});
  }
}

TEST_F(CurlTransferNginxTest, RequestedHttpVersionIsSpoken) {
  struct Case {
    HttpVersion version;
    const char* spoken;
  };
  const std::vector<Case> cases = {
      {HttpVersion::Default, "HTTP/1.1"},
      {HttpVersion::Http10, "HTTP/1.0"},
      {HttpVersion::Http11, "HTTP/1.1"},
      {static_cast<HttpVersion>(42), "HTTP/1.1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.version));
    HttpRequestParameters parameters = Request(HttpRequestType::Get, s_Web->HttpUrl("/echo"));
    HttpRequestOptions requestOptions;
    requestOptions.httpVersion = c.version;
    parameters.data = requestOptions;
    ksstd::testing::CapturingLog log;
    HttpClientOptions options(true);
    options.verboseLogCategories = kLogHeaderOut;
    auto transfer = Run(options, std::move(parameters));
    ASSERT_EQ(transfer->Wait(), std::optional<int>(CURLE_OK)) << transfer->Easy().GetErrorBuffer();
    EXPECT_TRUE(log.Contains(L"GET /echo " + ksstd::Utf8ToWide(c.spoken) + L"\r\n"));
  }
}

TEST_F(CurlTransferNginxTest, HeadAsksForNoBody) {
  auto transfer = Run(HttpClientOptions(), Request(HttpRequestType::Head, s_Web->HttpUrl("/static/hello.txt")));
  EXPECT_EQ(transfer->Wait(), std::optional<int>(CURLE_OK));
  EXPECT_EQ(transfer->ResponseCode(), 200);
  EXPECT_EQ(transfer->Body(), "");
}

TEST_F(CurlTransferNginxTest, RedirectsFollowedOnlyUpToTheLimit) {
  struct Case {
    const char* path;
    std::uint32_t follow;
    int curlCode;
    std::int32_t status;
  };
  const std::vector<Case> cases = {
      {"/redirect/302", 0, CURLE_OK, 302},
      {"/redirect/302", 3, CURLE_OK, 200},
      {"/redirect/loop", 3, CURLE_TOO_MANY_REDIRECTS, 302},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.path) + " follow " + std::to_string(c.follow));
    HttpRequestParameters parameters = Request(HttpRequestType::Get, s_Web->HttpUrl(c.path));
    HttpRequestOptions requestOptions;
    requestOptions.followRedirects = c.follow;
    parameters.data = requestOptions;
    auto transfer = Run(HttpClientOptions(), std::move(parameters));
    EXPECT_EQ(transfer->Wait(), std::optional<int>(c.curlCode));
    EXPECT_EQ(transfer->ResponseCode(), c.status);
    if (c.status == 200) {
      EXPECT_EQ(transfer->Body(), kshttp::testing::PrivateNginx::kHelloBody);
    }
  }
}

TEST_F(CurlTransferNginxTest, RequestTimeoutEndsASlowTransfer) {
  HttpRequestParameters parameters = Request(HttpRequestType::Get, s_Web->HttpUrl("/delay?ms=20000"));
  HttpRequestOptions requestOptions;
  requestOptions.requestTimeout = boost::posix_time::milliseconds(200);
  parameters.data = requestOptions;
  auto transfer = Run(HttpClientOptions(), std::move(parameters));
  EXPECT_EQ(transfer->Wait(), std::optional<int>(CURLE_OPERATION_TIMEDOUT));
}

TEST_F(CurlTransferNginxTest, ServerCertificateCheckedAgainstTheConfiguredBundle) {
  struct Case {
    const char* name;
    bool withBundle;
    bool verifyPeer;
    int curlCode;
  };
  const std::vector<Case> cases = {
      {"test CA configured", true, true, CURLE_OK},
      {"system CAs only", false, true, CURLE_PEER_FAILED_VERIFICATION},
      {"verification off", false, false, CURLE_OK},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HttpClientOptions options;
    options.sslVerifyPeer = c.verifyPeer;
    if (c.withBundle) {
      options.pathToCAsBundle = s_Web->CaFile();
    }
    auto transfer = Run(options, Request(HttpRequestType::Get, s_Web->HttpsUrl("/static/hello.txt")));
    EXPECT_EQ(transfer->Wait(), std::optional<int>(c.curlCode)) << transfer->Easy().GetErrorBuffer();
    if (c.curlCode == CURLE_OK) {
      EXPECT_EQ(transfer->Body(), kshttp::testing::PrivateNginx::kHelloBody);
    }
  }
}

TEST_F(CurlTransferNginxTest, ProtocolsLimitedToTheWeb) {
  struct Case {
    const char* name;
    std::string url;
    bool httpsOnly;
    int curlCode;
  };
  kshttp::testing::MisbehavingServer fake;
  fake.Start();
  const std::vector<Case> cases = {
      {"file URL", "file:///etc/hostname", false, CURLE_UNSUPPORTED_PROTOCOL},
      {"redirect to a file", fake.Url("/redirect-file"), false, CURLE_UNSUPPORTED_PROTOCOL},
      {"redirect to ftp", fake.Url("/redirect-ftp"), false, CURLE_UNSUPPORTED_PROTOCOL},
      {"plain http when https only", s_Web->HttpUrl("/static/hello.txt"), true, CURLE_UNSUPPORTED_PROTOCOL},
      {"redirect to https when https only", s_Web->HttpsUrl("/redirect/302"), true, CURLE_OK},
      {"plain http", s_Web->HttpUrl("/static/hello.txt"), false, CURLE_OK},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HttpClientOptions options;
    options.httpsOnly = c.httpsOnly;
    options.pathToCAsBundle = s_Web->CaFile();
    HttpRequestParameters parameters = Request(HttpRequestType::Get, c.url);
    HttpRequestOptions requestOptions;
    requestOptions.followRedirects = 5;
    parameters.data = requestOptions;
    auto transfer = Run(options, std::move(parameters));
    EXPECT_EQ(transfer->Wait(), std::optional<int>(c.curlCode)) << transfer->Easy().GetErrorBuffer();
    if (c.curlCode != CURLE_OK) {
      EXPECT_EQ(transfer->Body(), "");
    }
  }
}

TEST_F(CurlTransferNginxTest, ProxyCredentialsUsedButNeverTraced) {
  kshttp::testing::PrivateForwardProxy proxy;
  proxy.Start();
  struct Case {
    const char* name;
    bool withCredentials;
    std::int32_t status;
  };
  const std::vector<Case> cases = {
      {"with credentials", true, 200},
      {"without credentials", false, 407},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ksstd::testing::CapturingLog log;
    HttpClientOptions options(true);
    ksnetworkutils::ProxyOptions proxyOptions;
    proxyOptions.host = L"127.0.0.1";
    proxyOptions.port = proxy.Port();
    if (c.withCredentials) {
      proxyOptions.user = ksstd::Utf8ToWide(proxy.User());
      proxyOptions.password = ksstd::Utf8ToWide(proxy.Password());
    }
    options.proxyOptions = proxyOptions;
    auto transfer = Run(options, Request(HttpRequestType::Get, s_Web->HttpUrl("/static/hello.txt")));
    EXPECT_EQ(transfer->Wait(), std::optional<int>(CURLE_OK)) << transfer->Easy().GetErrorBuffer();
    EXPECT_EQ(transfer->ResponseCode(), c.status) << proxy.Describe();
    if (c.withCredentials) {
      EXPECT_EQ(transfer->Body(), kshttp::testing::PrivateNginx::kHelloBody);
      const std::string basic = ksstd::Base64Encode(
          (proxy.User() + ":" + proxy.Password()).data(), proxy.User().size() + 1 + proxy.Password().size(), 0, true);
      EXPECT_TRUE(log.Contains(L"curl debug header out"));
      EXPECT_TRUE(log.Contains(L"Proxy-Authorization: <redacted>"));
      EXPECT_FALSE(log.Contains(ksstd::Utf8ToWide(basic)));
      EXPECT_FALSE(log.Contains(ksstd::Utf8ToWide(proxy.Password())));
    }
  }
}

// A proxy that asks for credentials makes curl send the request again, so a
// streamed body has to be rewound through the seek callback.
TEST_F(CurlTransferNginxTest, StreamedBodyRewoundWhenTheProxyAsksForCredentials) {
  kshttp::testing::PrivateForwardProxy proxy;
  proxy.Start();
  HttpClientOptions options;
  ksnetworkutils::ProxyOptions proxyOptions;
  proxyOptions.host = L"127.0.0.1";
  proxyOptions.port = proxy.Port();
  proxyOptions.user = ksstd::Utf8ToWide(proxy.User());
  proxyOptions.password = ksstd::Utf8ToWide(proxy.Password());
  options.proxyOptions = proxyOptions;

  const std::string body(20000, 'r');
  auto offset = std::make_shared<std::size_t>(0);
  auto rewinds = std::make_shared<int>(0);
  HttpRequestParameters parameters = Request(HttpRequestType::Post, s_Web->HttpUrl("/echo"));
  parameters.bodySize = body.size();
  parameters.callbacks.onReadBody = [body, offset](char* buffer, std::size_t size) {
    const std::size_t count = std::min(size, body.size() - *offset);
    std::memcpy(buffer, body.data() + *offset, count);
    *offset += count;
    return ReadBodyResult{count, ReadBodyResult::Data};
  };
  parameters.callbacks.onRewindBody = [offset, rewinds] {
    *offset = 0;
    ++*rewinds;
    return true;
  };
  auto transfer = Run(options, std::move(parameters));
  ASSERT_EQ(transfer->Wait(), std::optional<int>(CURLE_OK)) << transfer->Easy().GetErrorBuffer();
  EXPECT_EQ(transfer->ResponseCode(), 200);
  EXPECT_EQ(ParseJson(transfer->Body())["body"].asString(), body);
  EXPECT_GE(*rewinds, 1);
}

TEST_F(CurlTransferNginxTest, BearerTokenSentButNeverTraced) {
  ksstd::testing::CapturingLog log;
  HttpClientOptions options(true);
  HttpRequestParameters parameters = Request(HttpRequestType::Get, s_Web->HttpUrl("/echo"));
  parameters.bearerToken = "tok-3f9a77c2";
  auto transfer = Run(options, std::move(parameters));
  ASSERT_EQ(transfer->Wait(), std::optional<int>(CURLE_OK));
  const Json::Value echo = ParseJson(transfer->Body());
  EXPECT_EQ(HeaderValues(echo, "Authorization"), std::vector<std::string>{"Bearer tok-3f9a77c2"});
  EXPECT_TRUE(log.Contains(L"Authorization: <redacted>", kslogging::Verbose));
  EXPECT_FALSE(log.Contains(L"tok-3f9a77c2"));
}

TEST_F(CurlTransferNginxTest, TraceCategoriesSelectWhatIsLogged) {
  ksstd::testing::CapturingLog log;
  HttpClientOptions options(true);
  options.verboseLogCategories = kLogDataIn;
  auto transfer = Run(options, Request(HttpRequestType::Get, s_Web->HttpUrl("/static/hello.txt")));
  ASSERT_EQ(transfer->Wait(), std::optional<int>(CURLE_OK));
  EXPECT_TRUE(log.Contains(L"curl debug data in"));
  EXPECT_TRUE(log.Contains(L"Hello from the test server"));
  EXPECT_FALSE(log.Contains(L"curl debug header out"));
  EXPECT_FALSE(log.Contains(L"curl debug output"));
}

TEST_F(CurlTransferNginxTest, TransfersRunSideBySideOnOneStrand) {
  constexpr int kCount = 4;
  std::vector<std::unique_ptr<Transfer>> transfers;
  for (int i = 0; i < kCount; ++i) {
    transfers.push_back(NewTransfer());
    ASSERT_TRUE(transfers.back()->Start(HttpClientOptions(), Request(HttpRequestType::Get, s_Web->HttpUrl("/delay?ms=1500"))));
  }
  // All connections are open at once: nothing waits for another transfer.
  EXPECT_TRUE(ksstd::testing::WaitUntil(
      [&] { return OnStrand(*m_Strand, [&] { return m_Multi->OpenSocketCount(); }) >= kCount; }));
  for (auto& transfer : transfers) {
    EXPECT_EQ(transfer->Wait(), std::optional<int>(CURLE_OK));
    EXPECT_EQ(transfer->Body(), "late\n");
    EXPECT_FALSE(transfer->CallbacksOffStrand());
  }
  // Each handle went back to the pool and serves the next attempt.
  transfers.clear();
  EXPECT_EQ(OnStrand(*m_Strand, [&] { return m_Multi->PooledHandleCount(); }), static_cast<std::size_t>(kCount));
  auto again = Run(HttpClientOptions(), Request(HttpRequestType::Get, s_Web->HttpUrl("/static/hello.txt")));
  EXPECT_EQ(again->Wait(), std::optional<int>(CURLE_OK));
  EXPECT_EQ(OnStrand(*m_Strand, [&] { return m_Multi->PooledHandleCount(); }), static_cast<std::size_t>(kCount - 1));
}

TEST_F(CurlTransferNginxTest, TokenCancelsARunningTransfer) {
  auto transfer = NewTransfer();
  auto token = std::make_shared<CancellationToken>();
  Transfer* raw = transfer.get();
  std::atomic<bool> cancelled{false};
  token->SetCancelHandler([raw, &cancelled] {
    raw->Strand().Post(ksstd::MakeDispatcherFunction([raw, &cancelled] {
      raw->Easy().DetachHandlers();
      raw->Easy().Reset();
      cancelled = true;
    }));
  });
  ASSERT_TRUE(transfer->Start(HttpClientOptions(), Request(HttpRequestType::Get, s_Web->HttpUrl("/delay?ms=20000"))));
  ASSERT_TRUE(ksstd::testing::WaitUntil(
      [&] { return OnStrand(*m_Strand, [&] { return m_Multi->OpenSocketCount(); }) == 1; }));
  token->Cancel();
  ASSERT_TRUE(ksstd::testing::WaitUntil([&] { return cancelled.load(); }));
  // The connection of the abandoned transfer is closed, no end is reported.
  EXPECT_TRUE(ksstd::testing::WaitUntil(
      [&] { return OnStrand(*m_Strand, [&] { return m_Multi->OpenSocketCount(); }) == 0; }));
  EXPECT_FALSE(transfer->Finished());
}

TEST_F(CurlTransferNginxTest, LocalAddressBindsEveryIPv4Socket) {
  {
    HttpClientOptions options;
    options.localEndpointV4 = *LocalAddress::Parse("127.0.0.1");
    auto transfer = Run(options, Request(HttpRequestType::Get, s_Web->HttpUrl("/static/hello.txt")));
    EXPECT_EQ(transfer->Wait(), std::optional<int>(CURLE_OK));
  }
  m_Multi.reset();
  ksstd::testing::CapturingLog log;
  HttpClientOptions options;
  // Documentation range: never a local address, so binding fails.
  options.localEndpointV4 = *LocalAddress::Parse("192.0.2.10");
  auto transfer = Run(options, Request(HttpRequestType::Get, s_Web->HttpUrl("/static/hello.txt")));
  EXPECT_EQ(transfer->Wait(), std::optional<int>(CURLE_COULDNT_CONNECT));
  EXPECT_TRUE(log.Contains(L"opening/binding socket (IPv4) failed", kslogging::Error));
}

TEST_F(CurlTransferNginxTest, ConnectThroughTheProxyHandsTheTunnelOver) {
  kshttp::testing::PrivateForwardProxy proxy;
  proxy.Start();
  HttpClientOptions options;
  ksnetworkutils::ProxyOptions proxyOptions;
  proxyOptions.host = L"127.0.0.1";
  proxyOptions.port = proxy.Port();
  proxyOptions.user = ksstd::Utf8ToWide(proxy.User());
  proxyOptions.password = ksstd::Utf8ToWide(proxy.Password());
  options.proxyOptions = proxyOptions;

  Transfer transfer(m_Strand);
  ASSERT_TRUE(transfer.Start(
      options, Request(HttpRequestType::Connect, "127.0.0.1:" + std::to_string(s_Web->HttpPort()))));
  ASSERT_EQ(transfer.Wait(), std::optional<int>(CURLE_OK)) << transfer.Easy().GetErrorBuffer() << proxy.Describe();
  EXPECT_EQ(OnStrand(*m_Strand, [&] { return transfer.Easy().GetConnectCode(); }), std::optional<std::int32_t>(200));
  ConnectedSocket socket = OnStrand(*m_Strand, [&] { return transfer.Easy().ExtractConnectSocket(); });
  ASSERT_TRUE(socket);
  ASSERT_TRUE(socket->IsOpen());

  // The tunnel now belongs to the caller alone.
  auto& raw = socket->GetSocket();
  raw.non_blocking(false);
  const std::string request = "GET /static/hello.txt HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
  boost::asio::write(raw, boost::asio::buffer(request));
  std::string response;
  boost::system::error_code error;
  char buffer[4096];
  for (;;) {
    const std::size_t count = raw.read_some(boost::asio::buffer(buffer), error);
    response.append(buffer, count);
    if (error) {
      break;
    }
  }
  EXPECT_NE(response.find("200 OK"), std::string::npos) << response;
  EXPECT_NE(response.find(kshttp::testing::PrivateNginx::kHelloBody), std::string::npos) << response;
  // A second extraction finds nothing.
  EXPECT_FALSE(OnStrand(*m_Strand, [&] { return transfer.Easy().ExtractConnectSocket(); }));
  socket.reset();
}

bool HasIPv6Loopback() {
  const int fd = ::socket(AF_INET6, SOCK_STREAM, 0);
  if (fd < 0) {
    return false;
  }
  sockaddr_in6 address{};
  address.sin6_family = AF_INET6;
  address.sin6_addr = in6addr_loopback;
  const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return ok;
}

TEST_F(CurlTransferTest, IPv6DestinationGetsAnIPv6Socket) {
  if (!HasIPv6Loopback()) {
    GTEST_SKIP() << "this machine has no IPv6 loopback address";
  }
  ksstd::testing::TempDir root("ks-v6");
  root.WriteText("hello.txt", "over six\n");
  ksstd::testing::ChildOptions childOptions;
  ksstd::testing::ChildProcess server(
      "python3", std::vector<std::string>{"-u", "-m", "http.server", "0", "--bind", "::1", "--directory", root.Path()},
      childOptions);
  std::string port;
  ASSERT_TRUE(server.WaitForStdout(
      [&](const std::string& out) {
        const auto at = out.find(" port ");
        if (at == std::string::npos || out.find(' ', at + 6) == std::string::npos) {
          return false;
        }
        port = out.substr(at + 6, out.find(' ', at + 6) - at - 6);
        return true;
      },
      std::chrono::seconds(20)))
      << server.Describe();
  // An IPv4 binding must not turn IPv6 destinations into IPv4 sockets.
  HttpClientOptions options;
  options.localEndpointV4 = *LocalAddress::Parse("127.0.0.1");
  auto transfer = Run(options, Request(HttpRequestType::Get, "http://[::1]:" + port + "/hello.txt"));
  EXPECT_EQ(transfer->Wait(), std::optional<int>(CURLE_OK)) << transfer->Easy().GetErrorBuffer();
  EXPECT_EQ(transfer->Body(), "over six\n");

  // With IPv6 switched off the same destination is not reached.
  HttpClientOptions v4Only(false, true);
  auto refused = Run(v4Only, Request(HttpRequestType::Get, "http://[::1]:" + port + "/hello.txt"));
  EXPECT_NE(refused->Wait(), std::optional<int>(CURLE_OK));
  EXPECT_EQ(refused->Body(), "");
  server.Kill();
}

}  // namespace
}  // namespace kshttp
