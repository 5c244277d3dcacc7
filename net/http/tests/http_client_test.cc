// The client against real servers on loopback: the queue and its limit,
// retries and the expire deadline on fake timers, cancellation, results of
// good and broken transfers, the body limit, proxies and the session proxy's
// authentication.

#include "base/basic_io_service.h"
#include "base/strand.h"
#include "base/string_conversion.h"
#include "base/testing/capturing_log.h"
#include "base/testing/child_process.h"
#include "base/testing/fake_timer_factory.h"
#include "base/testing/temp_dir.h"
#include "base/testing/wait_until.h"
#include "base/tcp.h"
#include "net/http/curl_multi_shared.h"
#include "net/http/http_client_impl.h"
#include "testing/net/http_servers.h"

#include <boost/asio/write.hpp>
#include <boost/date_time/posix_time/posix_time.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace kshttp {
namespace {

using namespace std::chrono_literals;
using kshttp::testing::MisbehavingServer;
using kshttp::testing::PrivateForwardProxy;
using kshttp::testing::PrivateNginx;

std::atomic<int> g_Sequence{0};

// What the callbacks of one request saw. The request asks for another
// attempt while `retries` lasts.
struct Probe {
  mutable std::mutex mutex;
  std::vector<HttpRequestResult> finished;
  std::vector<bool> canRetry;
  std::vector<HttpRequestResult> headers;
  std::string body;
  std::vector<std::int32_t> dataCodes;
  int progressCalls = 0;
  std::int64_t downloadTotal = 0, downloadNow = 0, uploadTotal = 0, uploadNow = 0;
  int retries = 0;
  bool done = false;
  int firstHeadersAt = -1;
  int doneAt = -1;
  bool headersAfterData = false;
  std::atomic<bool> offStrand{false};
  std::shared_ptr<ksasyncwrapper::IStrand> strand;

  void Check() {
    if (strand && !strand->RunningInThisThread()) {
      offStrand = true;
    }
  }

  static HttpRequestCallbacks Callbacks(const std::shared_ptr<Probe>& probe) {
    HttpRequestCallbacks callbacks;
    callbacks.onData = [probe](std::int32_t code, const char* data, std::size_t size) {
      probe->Check();
      std::lock_guard lock(probe->mutex);
      probe->body.append(data, size);
      probe->dataCodes.push_back(code);
    };
    callbacks.onHeaders = [probe](const HttpRequestResult& result) {
      probe->Check();
      std::lock_guard lock(probe->mutex);
      if (probe->firstHeadersAt < 0) {
        probe->firstHeadersAt = g_Sequence++;
      }
      if (!probe->body.empty()) {
        probe->headersAfterData = true;
      }
      probe->headers.push_back(result);
    };
    callbacks.onFinished = [probe](bool canRetry, bool& retry, const HttpRequestResult& result) {
      probe->Check();
      std::lock_guard lock(probe->mutex);
      probe->finished.push_back(result);
      probe->canRetry.push_back(canRetry);
      if (probe->retries > 0) {
        --probe->retries;
        retry = true;
        probe->body.clear();
      }
      if (!retry || !canRetry) {
        probe->done = true;
        probe->doneAt = g_Sequence++;
      }
    };
    callbacks.onProgress = [probe](std::int64_t dt, std::int64_t dn, std::int64_t ut, std::int64_t un) {
      probe->Check();
      std::lock_guard lock(probe->mutex);
      ++probe->progressCalls;
      probe->downloadTotal = dt;
      probe->downloadNow = dn;
      probe->uploadTotal = ut;
      probe->uploadNow = un;
    };
    return callbacks;
  }

  bool Wait(std::chrono::milliseconds limit = 30s) const {
    return ksstd::testing::WaitUntil([this] { return Done(); }, limit);
  }
  bool Done() const {
    std::lock_guard lock(mutex);
    return done;
  }
  std::size_t Attempts() const {
    std::lock_guard lock(mutex);
    return finished.size();
  }
  HttpRequestResult Last() const {
    std::lock_guard lock(mutex);
    return finished.empty() ? HttpRequestResult() : finished.back();
  }
  std::string Body() const {
    std::lock_guard lock(mutex);
    return body;
  }
};

std::string HeaderValue(const HttpHeaders& headers, const std::string& name) {
  for (const auto& [key, value] : headers) {
    if (key == name) {
      return value;
    }
  }
  return {};
}

HttpRequestData Get(const std::string& url, const HttpRequestOptions& options = HttpRequestOptions()) {
  HttpRequestData data = HttpRequestData::Get(url);
  data = options;
  return data;
}

class HttpClientTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    s_Web = new PrivateNginx();
    s_Web->Start();
    s_Fake = new MisbehavingServer();
    s_Fake->Start();
  }
  static void TearDownTestSuite() {
    delete s_Web;
    delete s_Fake;
    s_Web = nullptr;
    s_Fake = nullptr;
  }

  void SetUp() override {
    m_Pool = ksasyncwrapper::BasicIOService::Create(2, [](std::uint64_t) {}, "");
    m_Strand = std::make_shared<ksasyncwrapper::AsioStrand>(*m_Pool);
    m_Timers = std::make_shared<ksstd::testing::FakeTimerQueue>();
    HttpTimeSource time;
    time.timers = std::make_shared<ksstd::testing::FakeSteadyTimerFactory>(m_Timers);
    time.utcNow = [this] {
      std::lock_guard lock(m_ClockMutex);
      return m_UtcNow;
    };
    m_Factory = std::make_unique<HttpClientFactory>(time);
  }

  void TearDown() override {
    m_Clients.clear();
    EXPECT_TRUE(ksstd::testing::WaitUntil([] { return CurlMultiShared::LiveInstances() == 0; }));
    m_Pool->Stop(std::chrono::seconds(10));
  }

  IHttpClient& NewClient(const HttpClientOptions& options = HttpClientOptions()) {
    auto client = m_Factory->Create(ksstd::nn_checked(std::shared_ptr<ksasyncwrapper::IStrand>(m_Strand)), options);
    m_Clients.push_back(client.as_nullable());
    return *m_Clients.back();
  }

  std::shared_ptr<Probe> NewProbe(int retries = 0) {
    auto probe = std::make_shared<Probe>();
    probe->retries = retries;
    probe->strand = m_Strand;
    return probe;
  }

  void MoveClocks(std::chrono::seconds step, boost::posix_time::time_duration utcStep) {
    {
      std::lock_guard lock(m_ClockMutex);
      m_UtcNow += utcStep;
    }
    m_Timers->Advance(step);
  }

  // Runs on the strand and waits for it: everything posted before has run.
  void Drain() {
    std::atomic<bool> ran{false};
    m_Strand->Post(ksstd::MakeDispatcherFunction([&ran] { ran = true; }));
    ASSERT_TRUE(ksstd::testing::WaitUntil([&] { return ran.load(); }));
  }

  static PrivateNginx* s_Web;
  static MisbehavingServer* s_Fake;

  std::unique_ptr<ksasyncwrapper::IIOServiceImpl> m_Pool;
  std::shared_ptr<ksasyncwrapper::AsioStrand> m_Strand;
  std::shared_ptr<ksstd::testing::FakeTimerQueue> m_Timers;
  std::mutex m_ClockMutex;
  boost::posix_time::ptime m_UtcNow{boost::posix_time::time_from_string("2026-01-01 00:00:00")};
  std::unique_ptr<HttpClientFactory> m_Factory;
  std::vector<std::shared_ptr<IHttpClient>> m_Clients;
};
PrivateNginx* HttpClientTest::s_Web = nullptr;
MisbehavingServer* HttpClientTest::s_Fake = nullptr;

TEST_F(HttpClientTest, AttemptResultsOfGoodAndBrokenTransfers) {
  struct Case {
    const char* name;
    std::string url;
    std::uint32_t followRedirects;
    HttpRequestState state;
    std::int32_t code;
    std::optional<TransferError> error;
    std::optional<std::string> body;
  };
  const std::vector<Case> cases = {
      {"plain", s_Web->HttpUrl("/static/hello.txt"), 0, HttpRequestState::Finished, 200, std::nullopt,
       std::string(PrivateNginx::kHelloBody)},
      {"not found", s_Web->HttpUrl("/nothing-here"), 0, HttpRequestState::Finished, 404, std::nullopt, std::nullopt},
      {"server error status", s_Web->HttpUrl("/status?code=503"), 0, HttpRequestState::Finished, 503, std::nullopt,
       std::string("status 503\n")},
      {"chunked", s_Web->HttpUrl("/chunked?chunks=3"), 0, HttpRequestState::Finished, 200, std::nullopt,
       std::string("chunk 0\nchunk 1\nchunk 2\n")},
      {"close-delimited", s_Fake->Url("/close-delimited"), 0, HttpRequestState::Finished, 200, std::nullopt,
       std::string(MisbehavingServer::kCloseDelimitedBody)},
      // A failed transfer reports no HTTP status, only a proxy's answer to a tunnel.
      {"truncated", s_Fake->Url("/truncated"), 0, HttpRequestState::Failed, 0, TransferError::PermanentInternalError,
       std::nullopt},
      {"redirect returned", s_Web->HttpUrl("/redirect/302"), 0, HttpRequestState::Finished, 302, std::nullopt,
       std::nullopt},
      {"redirect followed", s_Web->HttpUrl("/redirect/301"), 3, HttpRequestState::Finished, 200, std::nullopt,
       std::string(PrivateNginx::kHelloBody)},
      {"redirect to a file refused", s_Fake->Url("/redirect-file"), 3, HttpRequestState::Failed, 0,
       TransferError::PermanentInternalError, std::string()},
      {"redirect to ftp refused", s_Fake->Url("/redirect-ftp"), 3, HttpRequestState::Failed, 0,
       TransferError::PermanentInternalError, std::string()},
      {"nobody listening", "http://127.0.0.1:" + std::to_string(kshttp::testing::UnusedLoopbackPort()) + "/", 0,
       HttpRequestState::Failed, 0, TransferError::ConnectionTimeout, std::string()},
      {"unknown CA", s_Web->HttpsUrl("/static/hello.txt"), 0, HttpRequestState::Failed, 0,
       TransferError::PermanentTLSHandshakeError, std::string()},
  };
  IHttpClient& client = NewClient(HttpClientOptions());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto probe = NewProbe();
    HttpRequestOptions options;
    options.followRedirects = c.followRedirects;
    client.Start(Get(c.url, options), Probe::Callbacks(probe));
    ASSERT_TRUE(probe->Wait());
    const HttpRequestResult result = probe->Last();
    EXPECT_EQ(probe->Attempts(), 1u);
    EXPECT_EQ(result.state, c.state);
    EXPECT_EQ(result.responseCode, c.code);
    ASSERT_EQ(result.error.has_value(), c.error.has_value());
    if (c.error) {
      EXPECT_EQ(result.error->code, *c.error) << result.error->message;
      EXPECT_FALSE(result.error->message.empty());
    }
    if (c.body) {
      EXPECT_EQ(probe->Body(), *c.body);
    }
    if (c.state == HttpRequestState::Finished) {
      // Headers once, before the first chunk, with the status of the last response.
      std::lock_guard lock(probe->mutex);
      ASSERT_EQ(probe->headers.size(), 1u);
      EXPECT_EQ(probe->headers[0].responseCode, c.code);
      EXPECT_FALSE(probe->headersAfterData);
      EXPECT_EQ(probe->headers[0].headers, result.headers);
      for (std::int32_t code : probe->dataCodes) {
        EXPECT_EQ(code, c.code);
      }
    }
    EXPECT_FALSE(probe->offStrand.load());
  }
}

TEST_F(HttpClientTest, RedirectHeadersReplacedByTheFinalResponse) {
  IHttpClient& client = NewClient();
  auto probe = NewProbe();
  HttpRequestOptions options;
  options.followRedirects = 2;
  client.Start(Get(s_Web->HttpUrl("/redirect/302"), options), Probe::Callbacks(probe));
  ASSERT_TRUE(probe->Wait());
  const HttpRequestResult result = probe->Last();
  EXPECT_EQ(result.responseCode, 200);
  EXPECT_EQ(HeaderValue(result.headers, "Location"), "");
  EXPECT_EQ(HeaderValue(result.headers, "Content-Length"), std::to_string(PrivateNginx::kHelloBody.size()));
}

TEST_F(HttpClientTest, HttpsWithTheTestAuthorityOverHttp2) {
  ksstd::testing::CapturingLog log;
  HttpClientOptions options(true);
  options.pathToCAsBundle = s_Web->CaFile();
  IHttpClient& client = NewClient(options);
  auto probe = NewProbe();
  HttpRequestOptions requestOptions;
  requestOptions.httpVersion = HttpVersion::Http2Tls;
  client.Start(Get(s_Web->HttpsUrl("/static/hello.txt"), requestOptions), Probe::Callbacks(probe));
  ASSERT_TRUE(probe->Wait());
  EXPECT_EQ(probe->Last().state, HttpRequestState::Finished);
  EXPECT_EQ(probe->Last().responseCode, 200);
  EXPECT_EQ(probe->Body(), PrivateNginx::kHelloBody);
  EXPECT_TRUE(log.Contains(L"HTTP/2 200")) << "not spoken over HTTP/2";
}

TEST_F(HttpClientTest, ConcurrencyLimitQueuesInArrivalOrder) {
  struct Case {
    std::uint32_t limit;
    int queued;
  };
  for (const Case c : {Case{2, 1}, Case{0, 0}}) {
    SCOPED_TRACE(c.limit);
    HttpClientOptions options;
    options.maxConcurrentRequests = c.limit;
    IHttpClient& client = NewClient(options);
    std::mutex mutex;
    std::vector<IHttpClient::Change> changes;
    auto connection = client.RegisterStatisticsSignal([&](IHttpClient::Change change) {
      std::lock_guard lock(mutex);
      changes.push_back(change);
    });
    std::vector<std::shared_ptr<Probe>> probes;
    for (int i = 0; i < 3; ++i) {
      probes.push_back(NewProbe());
      client.Start(Get(s_Web->HttpUrl("/delay?ms=700")), Probe::Callbacks(probes.back()));
    }
    // Connections open at once, sampled on the strand while the requests run.
    auto multi = dynamic_cast<HttpClientImpl&>(client).GetSharedMulti();
    std::size_t mostOpen = 0;
    while (!probes[2]->Done()) {
      std::atomic<std::size_t> open{0};
      std::atomic<bool> sampled{false};
      m_Strand->Post(ksstd::MakeDispatcherFunction([&] {
        open = multi->OpenSocketCount();
        sampled = true;
      }));
      ASSERT_TRUE(ksstd::testing::WaitUntil([&] { return sampled.load(); }));
      mostOpen = std::max(mostOpen, open.load());
      std::this_thread::sleep_for(5ms);
    }
    for (auto& probe : probes) {
      ASSERT_TRUE(probe->Wait());
      EXPECT_EQ(probe->Last().responseCode, 200);
      EXPECT_EQ(probe->Body(), "late\n");
    }
    const int firstDone = std::min(probes[0]->doneAt, probes[1]->doneAt);
    if (c.queued != 0) {
      // The third one started only when a slot was free.
      EXPECT_GT(probes[2]->firstHeadersAt, firstDone);
      std::lock_guard lock(mutex);
      EXPECT_EQ(changes, (std::vector<IHttpClient::Change>{IHttpClient::Change::RequestQueued,
                                                            IHttpClient::Change::RequestDequeued}));
    } else {
      EXPECT_EQ(mostOpen, 3u);
      std::lock_guard lock(mutex);
      EXPECT_TRUE(changes.empty());
    }
  }
}

TEST_F(HttpClientTest, TokenCancelsQueuedAndRunningRequests) {
  HttpClientOptions options;
  options.maxConcurrentRequests = 1;
  IHttpClient& client = NewClient(options);
  auto running = NewProbe();
  auto queued = NewProbe();
  auto runningToken = client.Start(Get(s_Web->HttpUrl("/delay?ms=20000")), Probe::Callbacks(running));
  auto queuedToken = client.Start(Get(s_Web->HttpUrl("/static/hello.txt")), Probe::Callbacks(queued));
  Drain();
  queuedToken->Cancel();
  ASSERT_TRUE(queued->Wait());
  EXPECT_FALSE(running->Done());
  runningToken->Cancel();
  ASSERT_TRUE(running->Wait(5s));
  for (const auto& probe : {running, queued}) {
    const HttpRequestResult result = probe->Last();
    EXPECT_EQ(result.state, HttpRequestState::Cancelled);
    ASSERT_TRUE(result.error.has_value());
    EXPECT_EQ(result.error->code, TransferError::Cancelled);
    EXPECT_EQ(result.error->message, "request cancelled");
    EXPECT_EQ(probe->Attempts(), 1u);
  }
  // The cancelled queued request never reached the server.
  EXPECT_TRUE(queued->headers.empty());
  // A token triggered before the client takes the request in stops it as well.
  auto early = NewProbe();
  client.Start(Get(s_Web->HttpUrl("/static/hello.txt")), Probe::Callbacks(early))->Cancel();
  ASSERT_TRUE(early->Wait());
  EXPECT_EQ(early->Last().state, HttpRequestState::Cancelled);
  // The slot is free again.
  auto after = NewProbe();
  client.Start(Get(s_Web->HttpUrl("/static/hello.txt")), Probe::Callbacks(after));
  ASSERT_TRUE(after->Wait());
  EXPECT_EQ(after->Last().responseCode, 200);
}

TEST_F(HttpClientTest, CancelAllRequestsDiscardsQueuedAndRunning) {
  ksstd::testing::CapturingLog log;
  HttpClientOptions options;
  options.maxConcurrentRequests = 2;
  IHttpClient& client = NewClient(options);
  std::vector<std::shared_ptr<Probe>> probes;
  for (int i = 0; i < 3; ++i) {
    probes.push_back(NewProbe());
    client.Start(Get(s_Web->HttpUrl("/delay?ms=20000")), Probe::Callbacks(probes.back()));
  }
  Drain();
  client.CancelAllRequests();
  for (auto& probe : probes) {
    ASSERT_TRUE(probe->Wait(5s));
    EXPECT_EQ(probe->Last().state, HttpRequestState::Cancelled);
    EXPECT_EQ(probe->Last().error->code, TransferError::Cancelled);
  }
  EXPECT_TRUE(log.Contains(L"HttpClientImpl::InternalCancelAllRequests(): Discarding 1 queued requests!",
                           kslogging::Warning));
  EXPECT_TRUE(log.Contains(L"HttpClientImpl::InternalCancelAllRequests(): Discarding 2 pending requests!",
                           kslogging::Warning));
}

TEST_F(HttpClientTest, RetriesFollowTheAgeRules) {
  struct Case {
    const char* name;
    Duration maxAgeForRetry;
  };
  for (const Case c : {Case{"default", boost::posix_time::seconds(0)},
                       Case{"not set", Duration(boost::posix_time::not_a_date_time)}}) {
    SCOPED_TRACE(c.name);
    IHttpClient& client = NewClient();
    auto probe = NewProbe(5);
    HttpRequestOptions options;
    options.maxAgeForRetry = c.maxAgeForRetry;
    client.Start(Get(s_Web->HttpUrl("/status?code=503"), options), Probe::Callbacks(probe));
    ASSERT_TRUE(probe->Wait());
    EXPECT_EQ(probe->canRetry, std::vector<bool>{false});
  }

  IHttpClient& client = NewClient();
  auto probe = NewProbe(5);
  HttpRequestOptions options;
  options.maxAgeForRetry = boost::posix_time::seconds(300);
  client.Start(Get(s_Web->HttpUrl("/status?code=503"), options), Probe::Callbacks(probe));
  ASSERT_TRUE(ksstd::testing::WaitUntil([&] { return probe->Attempts() == 1 && m_Timers->PendingWaits() == 1; }));
  // Young request: the short wait.
  MoveClocks(9s, boost::posix_time::seconds(0));
  Drain();
  EXPECT_EQ(probe->Attempts(), 1u);
  MoveClocks(1s, boost::posix_time::seconds(200));
  ASSERT_TRUE(ksstd::testing::WaitUntil([&] { return probe->Attempts() == 2 && m_Timers->PendingWaits() == 1; }));
  // 200 s old: the long wait.
  MoveClocks(59s, boost::posix_time::seconds(0));
  Drain();
  EXPECT_EQ(probe->Attempts(), 2u);
  MoveClocks(1s, boost::posix_time::seconds(150));
  // 350 s old: past maxAgeForRetry, nothing more is repeated.
  ASSERT_TRUE(probe->Wait());
  EXPECT_EQ(probe->canRetry, (std::vector<bool>{true, true, false}));
  for (const HttpRequestResult& result : probe->finished) {
    EXPECT_EQ(result.responseCode, 503);
    EXPECT_EQ(result.state, HttpRequestState::Finished);
  }
}

TEST_F(HttpClientTest, ExpireTimeoutCancelsTheAttempt) {
  ksstd::testing::CapturingLog log;
  IHttpClient& client = NewClient();
  auto probe = NewProbe(3);
  HttpRequestOptions options;
  options.expireTimeout = boost::posix_time::seconds(5);
  options.maxAgeForRetry = boost::posix_time::seconds(300);
  client.Start(Get(s_Web->HttpUrl("/delay?ms=20000"), options), Probe::Callbacks(probe));
  ASSERT_TRUE(ksstd::testing::WaitUntil([&] { return m_Timers->PendingWaits() == 1; }));
  MoveClocks(4s, boost::posix_time::seconds(4));
  Drain();
  EXPECT_FALSE(probe->Done());
  MoveClocks(1s, boost::posix_time::seconds(1));
  ASSERT_TRUE(probe->Wait(5s));
  // Cancelled attempts are never repeated, whatever the caller asks.
  EXPECT_EQ(probe->Attempts(), 1u);
  EXPECT_EQ(probe->Last().state, HttpRequestState::Cancelled);
  EXPECT_EQ(probe->Last().error->code, TransferError::Cancelled);
  EXPECT_TRUE(log.Contains(L"HttpRequestImpl[0x", kslogging::Warning));
  EXPECT_TRUE(log.Contains(L"::AsioExpireTimeoutHandler: canceling request, current status: Running",
                           kslogging::Warning));
}

TEST_F(HttpClientTest, DefaultFactoryUsesTheStrandsOwnTimers) {
  HttpClientFactory factory;
  auto client = factory.Create(ksstd::nn_checked(std::shared_ptr<ksasyncwrapper::IStrand>(m_Strand)),
                               HttpClientOptions());
  m_Clients.push_back(client.as_nullable());
  auto probe = NewProbe();
  HttpRequestOptions options;
  options.expireTimeout = boost::posix_time::milliseconds(300);
  client->Start(Get(s_Web->HttpUrl("/delay?ms=20000"), options), Probe::Callbacks(probe));
  ASSERT_TRUE(probe->Wait(10s));
  EXPECT_EQ(probe->Last().state, HttpRequestState::Cancelled);
  EXPECT_EQ(m_Timers->TimersCreated(), 0u);
}

TEST_F(HttpClientTest, CurlTimeoutsOfSlowAndSilentServers) {
  struct Case {
    const char* name;
    std::string url;
  };
  IHttpClient& client = NewClient();
  for (const Case& c : {Case{"silent", s_Fake->Url("/silent")}, Case{"slow", s_Web->HttpUrl("/slow/large.bin")}}) {
    SCOPED_TRACE(c.name);
    auto probe = NewProbe();
    HttpRequestOptions options;
    options.requestTimeout = boost::posix_time::milliseconds(400);
    client.Start(Get(c.url, options), Probe::Callbacks(probe));
    ASSERT_TRUE(probe->Wait());
    EXPECT_EQ(probe->Last().state, HttpRequestState::Failed);
    ASSERT_TRUE(probe->Last().error.has_value());
    EXPECT_EQ(probe->Last().error->code, TransferError::ReadWriteTimeout);
  }
}

// libcurl's next timeout moves later when the transfer that owned the
// earliest one finishes; the timer still armed for the earlier time must
// lead on to the later one, or the silent transfer would never end.
TEST_F(HttpClientTest, CurlTimeoutOutlivesAnEarlierDeadlineThatWentAway) {
  IHttpClient& client = NewClient();
  auto quick = NewProbe();
  HttpRequestOptions quickOptions;
  quickOptions.requestTimeout = boost::posix_time::milliseconds(2000);
  client.Start(Get(s_Web->HttpUrl("/delay?ms=50"), quickOptions), Probe::Callbacks(quick));
  auto silent = NewProbe();
  HttpRequestOptions silentOptions;
  silentOptions.requestTimeout = boost::posix_time::milliseconds(3000);
  client.Start(Get(s_Fake->Url("/silent"), silentOptions), Probe::Callbacks(silent));

  ASSERT_TRUE(quick->Wait());
  EXPECT_EQ(quick->Last().state, HttpRequestState::Finished);
  EXPECT_EQ(quick->Last().responseCode, 200);
  ASSERT_TRUE(silent->Wait(20s));
  EXPECT_EQ(silent->Last().state, HttpRequestState::Failed);
  ASSERT_TRUE(silent->Last().error.has_value());
  EXPECT_EQ(silent->Last().error->code, TransferError::ReadWriteTimeout);
}

TEST_F(HttpClientTest, ProgressReportsBothDirections) {
  IHttpClient& client = NewClient();
  auto download = NewProbe();
  client.Start(Get(s_Web->HttpUrl("/static/large.bin")), Probe::Callbacks(download));
  ASSERT_TRUE(download->Wait());
  EXPECT_EQ(download->Body().size(), s_Web->LargeBodySize());
  EXPECT_GT(download->progressCalls, 0);
  EXPECT_EQ(download->downloadTotal, static_cast<std::int64_t>(s_Web->LargeBodySize()));
  EXPECT_EQ(download->downloadNow, static_cast<std::int64_t>(s_Web->LargeBodySize()));
  EXPECT_EQ(download->Last().downloadedBytes, s_Web->LargeBodySize());

  auto upload = NewProbe();
  const std::string body(50000, 'u');
  client.Start(HttpRequestData::Post(s_Web->HttpUrl("/echo")), body.data(), body.size(), Probe::Callbacks(upload));
  ASSERT_TRUE(upload->Wait());
  EXPECT_EQ(upload->Last().responseCode, 200);
  EXPECT_EQ(upload->uploadTotal, static_cast<std::int64_t>(body.size()));
  EXPECT_EQ(upload->uploadNow, static_cast<std::int64_t>(body.size()));
  EXPECT_EQ(upload->Last().uploadedBytes, body.size());
}

TEST_F(HttpClientTest, StreamedBodyPausesUntilResumed) {
  IHttpClient& client = NewClient();
  auto probe = NewProbe();
  const std::string body(3000, 's');
  auto state = std::make_shared<std::pair<std::size_t, bool>>(0, false);  // offset, paused once
  std::atomic<bool> paused{false};
  HttpRequestCallbacks callbacks = Probe::Callbacks(probe);
  callbacks.onReadBody = [body, state, &paused](char* buffer, std::size_t size) {
    if (state->first == 1000 && !state->second) {
      state->second = true;
      paused = true;
      return ReadBodyResult{0, ReadBodyResult::Pause};
    }
    const std::size_t count = std::min({size, body.size() - state->first, std::size_t{1000}});
    std::memcpy(buffer, body.data() + state->first, count);
    state->first += count;
    return ReadBodyResult{count, count == 0 ? ReadBodyResult::End : ReadBodyResult::Data};
  };
  client.Start(HttpRequestData::Put(s_Web->HttpUrl("/echo")), std::uint64_t{body.size()}, callbacks);
  ASSERT_TRUE(ksstd::testing::WaitUntil([&] { return paused.load(); }));
  Drain();
  EXPECT_FALSE(probe->Done());
  client.ResumeAllRequestBody();
  ASSERT_TRUE(probe->Wait());
  EXPECT_EQ(probe->Last().responseCode, 200);
  EXPECT_NE(probe->Body().find("\"bodyLength\": 3000"), std::string::npos) << probe->Body();
}

TEST_F(HttpClientTest, BodyLimitStopsOverlongDownloads) {
  struct Case {
    const char* name;
    std::string url;
    bool tooLong;
  };
  const std::vector<Case> cases = {
      {"declared length", s_Web->HttpUrl("/static/large.bin"), true},
      {"without length", s_Fake->Url("/endless"), true},
      {"short enough", s_Web->HttpUrl("/static/hello.txt"), false},
  };
  IHttpClient& client = NewClient();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto probe = NewProbe();
    HttpRequestOptions options;
    options.maxResponseBodySize = 4096;
    client.Start(Get(c.url, options), Probe::Callbacks(probe));
    ASSERT_TRUE(probe->Wait());
    EXPECT_LE(probe->Body().size(), 4096u);
    if (c.tooLong) {
      EXPECT_EQ(probe->Last().state, HttpRequestState::Failed);
      ASSERT_TRUE(probe->Last().error.has_value());
      EXPECT_EQ(probe->Last().error->code, TransferError::PermanentInternalError);
    } else {
      EXPECT_EQ(probe->Last().state, HttpRequestState::Finished);
      EXPECT_EQ(probe->Body(), PrivateNginx::kHelloBody);
    }
  }
}

ksnetworkutils::ProxyOptions LoopbackProxy(std::uint16_t port) {
  ksnetworkutils::ProxyOptions proxy;
  proxy.host = L"127.0.0.1";
  proxy.port = port;
  return proxy;
}

TEST_F(HttpClientTest, ForwardProxyWithAndWithoutCredentials) {
  PrivateForwardProxy proxy;
  proxy.Start();
  struct Case {
    const char* name;
    bool credentials;
    std::int32_t code;
  };
  for (const Case c : {Case{"with credentials", true, 200}, Case{"without credentials", false, 407}}) {
    SCOPED_TRACE(c.name);
    ksstd::testing::CapturingLog log;
    IHttpClient& client = NewClient(HttpClientOptions(true));
    ksnetworkutils::ProxyOptions options = LoopbackProxy(proxy.Port());
    if (c.credentials) {
      options.user = ksstd::Utf8ToWide(proxy.User());
      options.password = ksstd::Utf8ToWide(proxy.Password());
    }
    client.SetProxyOptions(options);
    auto probe = NewProbe();
    client.Start(Get(s_Web->HttpUrl("/static/hello.txt")), Probe::Callbacks(probe));
    ASSERT_TRUE(probe->Wait());
    // No session proxy: a 407 is an ordinary answer.
    EXPECT_EQ(probe->Last().state, HttpRequestState::Finished);
    EXPECT_EQ(probe->Last().responseCode, c.code) << proxy.Describe();
    EXPECT_FALSE(log.Contains(ksstd::Utf8ToWide(proxy.Password())));
  }
}

TEST_F(HttpClientTest, ConnectHandsTheTunnelOver) {
  PrivateForwardProxy proxy;
  proxy.Start();
  struct Case {
    const char* name;
    bool credentials;
    std::int32_t code;
    bool socket;
  };
  for (const Case c : {Case{"with credentials", true, 200, true}, Case{"without credentials", false, 407, false}}) {
    SCOPED_TRACE(c.name);
    IHttpClient& client = NewClient();
    ksnetworkutils::ProxyOptions options = LoopbackProxy(proxy.Port());
    if (c.credentials) {
      options.user = ksstd::Utf8ToWide(proxy.User());
      options.password = ksstd::Utf8ToWide(proxy.Password());
    }
    client.SetProxyOptions(options);
    std::mutex mutex;
    std::optional<HttpRequestResult> connected;
    ConnectedSocket socket;
    client.StartConnect("127.0.0.1", s_Web->HttpPort(), [&](const HttpRequestResult& result, ConnectedSocket s) {
      std::lock_guard lock(mutex);
      connected = result;
      socket = std::move(s);
    });
    ASSERT_TRUE(ksstd::testing::WaitUntil([&] {
      std::lock_guard lock(mutex);
      return connected.has_value();
    }));
    std::lock_guard lock(mutex);
    EXPECT_EQ(connected->responseCode, c.code) << proxy.Describe();
    ASSERT_EQ(socket != nullptr, c.socket);
    if (socket) {
      auto& raw = socket->GetSocket();
      raw.non_blocking(false);
      const std::string request = "GET /static/hello.txt HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
      boost::asio::write(raw, boost::asio::buffer(request));
      std::string response;
      boost::system::error_code error;
      char buffer[4096];
      while (!error) {
        response.append(buffer, raw.read_some(boost::asio::buffer(buffer), error));
      }
      EXPECT_NE(response.find(PrivateNginx::kHelloBody), std::string::npos) << response;
      socket.reset();
    }
  }
}

// A session proxy: asks for the credential of session "sess-abc" and, given
// user sess-abc with password good-credential, answers the request itself.
constexpr char kSessionProxyScript[] = R"PY(
import base64, socketserver, sys
GOOD = "Basic " + base64.b64encode(b"sess-abc:good-credential").decode()
class Handler(socketserver.StreamRequestHandler):
    def handle(self):
        auth = None
        self.rfile.readline()
        while True:
            line = self.rfile.readline()
            if not line or line in (b"\r\n", b"\n"):
                break
            name, _, value = line.decode("latin-1").partition(":")
            if name.strip().lower() == "proxy-authorization":
                auth = value.strip()
        if auth == GOOD:
            body = b"through the session proxy\n"
            self.wfile.write(b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\nConnection: close\r\n\r\n" % len(body) + body)
        else:
            self.wfile.write(b"HTTP/1.1 407 Proxy Authentication Required\r\n"
                             b"Proxy-Authenticate: Basic realm=\"relay\", sessionId=\"sess-abc\"\r\n"
                             b"Content-Length: 0\r\nConnection: close\r\n\r\n")
class Server(socketserver.ThreadingTCPServer):
    allow_reuse_address = True
    daemon_threads = True
server = Server(("127.0.0.1", 0), Handler)
print("listening %d" % server.server_address[1], flush=True)
server.serve_forever()
)PY";

class SessionProxy {
 public:
  SessionProxy() : m_Dir("ks-session-proxy") {
    m_Dir.WriteText("proxy.py", kSessionProxyScript);
    m_Child = std::make_unique<ksstd::testing::ChildProcess>(
        "python3", std::vector<std::string>{"-u", m_Dir.Path() + "/proxy.py"});
    std::string port;
    if (!m_Child->WaitForStdout(
            [&](const std::string& out) {
              const auto at = out.find("listening ");
              const auto end = out.find('\n', at);
              if (at == std::string::npos || end == std::string::npos) {
                return false;
              }
              port = out.substr(at + 10, end - at - 10);
              return true;
            },
            std::chrono::seconds(20))) {
      throw std::runtime_error("session proxy did not start: " + m_Child->Describe());
    }
    m_Port = static_cast<std::uint16_t>(std::stoi(port));
  }
  ~SessionProxy() { m_Child->Kill(); }
  std::uint16_t Port() const { return m_Port; }

 private:
  ksstd::testing::TempDir m_Dir;
  std::unique_ptr<ksstd::testing::ChildProcess> m_Child;
  std::uint16_t m_Port = 0;
};

TEST_F(HttpClientTest, SessionProxyAuthentication) {
  SessionProxy sessionProxy;
  struct Case {
    const char* name;
    bool callback;
    std::optional<std::wstring> credential;
    std::int32_t code;
    int callbackCalls;
  };
  const std::vector<Case> cases = {
      {"credential supplied", true, std::wstring(L"good-credential"), 200, 1},
      // The same session refuses again: the request ends instead of waiting twice.
      {"credential refused", true, std::wstring(L"wrong-credential"), 407, 1},
      {"no callback", false, std::nullopt, 407, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ksstd::testing::CapturingLog log;
    IHttpClient& client = NewClient(HttpClientOptions(true));
    ksnetworkutils::ProxyOptions proxy;
    proxy.host = L"proxy.invalid";
    proxy.port = 3128;
    proxy.relay = ksnetworkutils::ProxyRelay{L"127.0.0.1", sessionProxy.Port()};
    client.SetProxyOptions(proxy);
    std::mutex mutex;
    std::vector<std::string> sessions;
    if (c.callback) {
      const std::wstring credential = *c.credential;
      client.SetRequestProxyAuthenticationCallback(
          [&, credential](const std::string& sessionId, std::function<void(const std::wstring&)> completion) {
            {
              std::lock_guard lock(mutex);
              sessions.push_back(sessionId);
            }
            completion(credential);
          });
    }
    auto probe = NewProbe();
    client.Start(Get("http://127.0.0.1:9/target"), Probe::Callbacks(probe));
    ASSERT_TRUE(probe->Wait());
    EXPECT_EQ(probe->Attempts(), 1u);
    EXPECT_EQ(probe->Last().state, HttpRequestState::Finished);
    EXPECT_EQ(probe->Last().responseCode, c.code);
    if (c.code == 200) {
      EXPECT_EQ(probe->Body(), "through the session proxy\n");
    }
    {
      std::lock_guard lock(mutex);
      EXPECT_EQ(sessions, std::vector<std::string>(c.callbackCalls, "sess-abc"));
    }
    EXPECT_EQ(log.Contains(L"HttpClientImpl::InternalWaitForAuthenticationRequest(): callback not initialized",
                           kslogging::Error),
              !c.callback);
    if (c.credential) {
      EXPECT_FALSE(log.Contains(*c.credential));
    }
    // The slot was given back.
    auto next = NewProbe();
    client.SetProxyOptions(std::nullopt);
    client.Start(Get(s_Web->HttpUrl("/static/hello.txt")), Probe::Callbacks(next));
    ASSERT_TRUE(next->Wait());
    EXPECT_EQ(next->Last().responseCode, 200);
  }
}

TEST_F(HttpClientTest, RequestsWaitingForOneSessionRestartTogether) {
  SessionProxy sessionProxy;
  IHttpClient& client = NewClient();
  ksnetworkutils::ProxyOptions proxy;
  proxy.relay = ksnetworkutils::ProxyRelay{L"127.0.0.1", sessionProxy.Port()};
  client.SetProxyOptions(proxy);
  std::mutex mutex;
  std::vector<std::function<void(const std::wstring&)>> completions;
  client.SetRequestProxyAuthenticationCallback(
      [&](const std::string&, std::function<void(const std::wstring&)> completion) {
        std::lock_guard lock(mutex);
        completions.push_back(std::move(completion));
      });
  auto first = NewProbe();
  auto second = NewProbe();
  client.Start(Get("http://127.0.0.1:9/one"), Probe::Callbacks(first));
  client.Start(Get("http://127.0.0.1:9/two"), Probe::Callbacks(second));
  ASSERT_TRUE(ksstd::testing::WaitUntil([&] {
    std::lock_guard lock(mutex);
    return completions.size() == 2;
  }));
  // One credential for the session serves both; the second answer finds nothing left.
  std::function<void(const std::wstring&)> completion;
  {
    std::lock_guard lock(mutex);
    completion = completions[0];
  }
  m_Strand->Post(ksstd::MakeDispatcherFunction([completion] { completion(L"good-credential"); }));
  ASSERT_TRUE(first->Wait());
  ASSERT_TRUE(second->Wait());
  EXPECT_EQ(first->Last().responseCode, 200);
  EXPECT_EQ(second->Last().responseCode, 200);
}

}  // namespace
}  // namespace kshttp
