#include "testing/net/http_servers.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "base/testing/child_process.h"
#include "base/testing/temp_dir.h"
#include "base/testing/wait_until.h"

namespace kshttp::testing {
namespace {

using ksstd::testing::ChildProcess;
using ksstd::testing::RunProcess;
using ksstd::testing::TempDir;

// What one curl run saw. curl is the reference client here: the fixtures
// are right when curl, which speaks the protocols well, sees what they
// promise.
struct Fetched {
  std::optional<int> exitCode;
  int status = 0;          // %{http_code}, 0 without an answer
  int connectStatus = 0;   // %{http_connect}, the proxy's answer to CONNECT
  std::string version;     // %{http_version}: "1.1", "2"
  std::string redirectUrl; // %{redirect_url}
  std::string effectiveUrl;
  std::string body;
  std::string headers;  // lower case
  std::string error;

  std::string Explain() const {
    return "curl exit " + (exitCode ? std::to_string(*exitCode) : std::string("none")) + ", status " +
           std::to_string(status) + "\n" + error + "\nheaders:\n" + headers;
  }
};

std::string Lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

// `arguments` come after fixed options; without a proxy among them the
// test's environment cannot send the request through one.
Fetched Curl(const std::string& url, std::vector<std::string> arguments, bool viaProxy = false) {
  TempDir dir("ks-curl");
  std::vector<std::string> command{"-q", "--silent", "--show-error", "--max-time", "30", "--output",
                                   dir.PathOf("body"), "--dump-header", dir.PathOf("headers"), "--write-out",
                                   "%{http_code} %{http_connect} %{http_version} [%{redirect_url}] [%{url_effective}]"};
  if (!viaProxy) {
    command.insert(command.end(), {"--noproxy", "*"});
  }
  command.insert(command.end(), arguments.begin(), arguments.end());
  command.push_back(url);
  const ksstd::testing::ProcessResult result = RunProcess("curl", command, {}, std::chrono::seconds(60));
  Fetched fetched;
  fetched.exitCode = result.exitCode;
  fetched.error = result.standardError;
  std::istringstream written(result.standardOutput);
  std::string redirect;
  std::string effective;
  written >> fetched.status >> fetched.connectStatus >> fetched.version >> redirect >> effective;
  fetched.redirectUrl = redirect.size() >= 2 ? redirect.substr(1, redirect.size() - 2) : "";
  fetched.effectiveUrl = effective.size() >= 2 ? effective.substr(1, effective.size() - 2) : "";
  try {
    fetched.body = dir.ReadText("body");
  } catch (const std::exception&) {
  }
  try {
    fetched.headers = Lower(dir.ReadText("headers"));
  } catch (const std::exception&) {
  }
  return fetched;
}

class PrivateNginxTest : public ::testing::Test {
 protected:
  void SetUp() override { m_Web.Start(); }

  // Plain HTTP/1.1, or TLS with HTTP/2 against the fixture's CA.
  Fetched Get(const std::string& path, bool secure, std::vector<std::string> arguments = {}) {
    if (secure) {
      arguments.insert(arguments.end(), {"--http2", "--cacert", m_Web.CaFile()});
      return Curl(m_Web.HttpsUrl(path), arguments);
    }
    arguments.push_back("--http1.1");
    return Curl(m_Web.HttpUrl(path), arguments);
  }

  PrivateNginx m_Web{NginxOptions{300001, {"localhost", "127.0.0.1"}}};
};

TEST_F(PrivateNginxTest, ServesEveryPathOverPlainHttpAndOverTlsWithHttp2) {
  struct Case {
    std::string path;
    int status;
    std::optional<std::string> body;
    std::string location;  // path part of an expected redirect
  };
  const std::vector<Case> cases = {
      {"/static/hello.txt", 200, std::string(PrivateNginx::kHelloBody), ""},
      {"/redirect/301", 301, std::nullopt, "/static/hello.txt"},
      {"/redirect/302", 302, std::nullopt, "/static/hello.txt"},
      {"/redirect/loop", 302, std::nullopt, "/redirect/loop"},
      {"/missing", 404, std::nullopt, ""},
      {"/static/../../nginx.conf", 400, std::nullopt, ""},
      {"/status?code=503", 503, std::string("status 503\n"), ""},
      {"/delay?ms=1", 200, std::string("late\n"), ""},
      {"/chunked?chunks=3", 200, std::string("chunk 0\nchunk 1\nchunk 2\n"), ""},
  };
  for (const bool secure : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.path + (secure ? " over TLS" : " plain"));
      const Fetched fetched = Get(c.path, secure, {"--path-as-is"});
      ASSERT_EQ(fetched.exitCode, std::optional<int>(0)) << fetched.Explain() << m_Web.Describe();
      EXPECT_EQ(fetched.status, c.status);
      EXPECT_EQ(fetched.version, secure ? "2" : "1.1");
      if (c.body) {
        EXPECT_EQ(fetched.body, *c.body);
      }
      if (!c.location.empty()) {
        EXPECT_EQ(fetched.redirectUrl, (secure ? m_Web.HttpsUrl(c.location) : m_Web.HttpUrl(c.location)));
      }
    }
  }
}

TEST_F(PrivateNginxTest, LargeBodyHasTheChosenSizeAndPattern) {
  for (const bool secure : {false, true}) {
    const Fetched fetched = Get("/static/large.bin", secure);
    ASSERT_EQ(fetched.exitCode, std::optional<int>(0)) << fetched.Explain();
    EXPECT_EQ(fetched.body.size(), m_Web.LargeBodySize());
    EXPECT_TRUE(fetched.body == LargeBody(300001)) << "body differs from the pattern";
    EXPECT_NE(fetched.headers.find("content-length: 300001"), std::string::npos) << fetched.headers;
  }
}

TEST_F(PrivateNginxTest, ChunkedPathHasNoLengthOverHttp11) {
  const Fetched fetched = Get("/chunked?chunks=40", false);
  ASSERT_EQ(fetched.exitCode, std::optional<int>(0)) << fetched.Explain();
  EXPECT_NE(fetched.headers.find("transfer-encoding: chunked"), std::string::npos) << fetched.headers;
  EXPECT_EQ(fetched.headers.find("content-length"), std::string::npos) << fetched.headers;
  EXPECT_EQ(fetched.body.rfind("chunk 39\n"), fetched.body.size() - 9);
}

TEST_F(PrivateNginxTest, AddedStaticFileIsServed) {
  m_Web.AddStaticFile("added.json", "{\"a\":1}");
  const Fetched fetched = Get("/static/added.json", true);
  EXPECT_EQ(fetched.status, 200) << fetched.Explain();
  EXPECT_EQ(fetched.body, "{\"a\":1}");
  EXPECT_NE(fetched.headers.find("content-type: application/json"), std::string::npos);
  EXPECT_THROW(m_Web.AddStaticFile("../nginx.conf", "x"), std::invalid_argument);
}

TEST_F(PrivateNginxTest, EchoReportsHeadersAndBodyOverBothProtocols) {
  for (const bool secure : {false, true}) {
    const Fetched fetched =
        Get("/echo?x=1", secure, {"-H", "X-Kestrune-Test: value-1", "--data-binary", "hello\tbody"});
    ASSERT_EQ(fetched.status, 200) << fetched.Explain();
    const std::string echoed = Lower(fetched.body);
    EXPECT_NE(echoed.find("\"method\": \"post\""), std::string::npos) << echoed;
    EXPECT_NE(echoed.find("\"target\": \"/echo?x=1\""), std::string::npos) << echoed;
    EXPECT_NE(echoed.find("[\"x-kestrune-test\", \"value-1\"]"), std::string::npos) << echoed;
    EXPECT_NE(echoed.find("\"body\": \"hello\\tbody\""), std::string::npos) << echoed;
    EXPECT_NE(echoed.find("\"bodylength\": 10"), std::string::npos) << echoed;
  }
}

TEST_F(PrivateNginxTest, RedirectsCanBeFollowedAndLoopsEnd) {
  const Fetched toHttps = Get("/redirect/to-https", false, {"--location", "--cacert", m_Web.CaFile()});
  EXPECT_EQ(toHttps.exitCode, std::optional<int>(0)) << toHttps.Explain();
  EXPECT_EQ(toHttps.body, PrivateNginx::kHelloBody);
  EXPECT_EQ(toHttps.effectiveUrl, m_Web.HttpsUrl("/static/hello.txt"));

  const Fetched loop = Get("/redirect/loop", true, {"--location", "--max-redirs", "3"});
  EXPECT_EQ(loop.exitCode, std::optional<int>(47)) << loop.Explain();  // too many redirects
}

TEST_F(PrivateNginxTest, SlowPathsRunIntoTheClientsTimeLimit) {
  for (const std::string path : {"/delay?ms=600000", "/slow/large.bin"}) {
    SCOPED_TRACE(path);
    const Fetched fetched = Get(path, false, {"--max-time", "1"});
    EXPECT_EQ(fetched.exitCode, std::optional<int>(28)) << fetched.Explain();  // timed out
    EXPECT_LT(fetched.body.size(), m_Web.LargeBodySize());
  }
}

TEST_F(PrivateNginxTest, TlsIsRefusedWithoutTheTestCaOrForAnotherName) {
  TestCertificateAuthority stranger("Some Other CA");
  PrivateNginx localhostOnly(NginxOptions{16, {"localhost"}});
  localhostOnly.Start();
  struct Case {
    std::string name;
    std::string url;
    std::vector<std::string> arguments;
    int exitCode;
  };
  const std::vector<Case> cases = {
      {"system roots only", m_Web.HttpsUrl("/static/hello.txt"), {}, 60},
      {"another CA", m_Web.HttpsUrl("/static/hello.txt"), {"--cacert", stranger.CaFile()}, 60},
      {"address not in the certificate", localhostOnly.HttpsUrl("/static/hello.txt"),
       {"--cacert", localhostOnly.CaFile()}, 60},
      {"name in the certificate",
       "https://localhost:" + std::to_string(localhostOnly.HttpsPort()) + "/static/hello.txt",
       {"--cacert", localhostOnly.CaFile(), "--resolve",
        "localhost:" + std::to_string(localhostOnly.HttpsPort()) + ":127.0.0.1"},
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Curl(c.url, c.arguments).exitCode, std::optional<int>(c.exitCode));
  }
}

TEST(PrivateNginxLifecycleTest, TwoInstancesRunSideBySideAndStopReleasesThePorts) {
  PrivateNginx first;
  PrivateNginx second;
  first.Start();
  second.Start();
  EXPECT_NE(first.HttpPort(), second.HttpPort());
  EXPECT_NE(first.CaFile(), second.CaFile());
  for (PrivateNginx* web : {&first, &second}) {
    EXPECT_EQ(Curl(web->HttpUrl("/static/hello.txt"), {}).body, PrivateNginx::kHelloBody);
  }
  const std::string stoppedUrl = first.HttpsUrl("/echo");
  first.Stop();
  EXPECT_EQ(Curl(stoppedUrl, {"--insecure"}).exitCode, std::optional<int>(7));  // refused
  EXPECT_EQ(Curl(second.HttpUrl("/echo"), {}).status, 200);

  // Started again, on fresh ports if need be.
  first.Start();
  EXPECT_EQ(Curl(first.HttpUrl("/status?code=201"), {}).status, 201) << first.Describe();
}

// Processes whose parent is this test process, zombies included.
std::vector<pid_t> ChildrenOfThisProcess() {
  std::vector<pid_t> children;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) {
      continue;
    }
    std::ifstream in(entry.path() / "stat");
    std::string stat;
    std::getline(in, stat);
    const std::size_t close = stat.rfind(')');
    if (close == std::string::npos) {
      continue;
    }
    std::istringstream fields(stat.substr(close + 2));
    char state = 0;
    pid_t parent = 0;
    fields >> state >> parent;
    if (parent == ::getpid()) {
      children.push_back(static_cast<pid_t>(std::stol(name)));
    }
  }
  return children;
}

TEST(FixtureSetupTest, FixturesLeaveNoProcessBehind) {
  ASSERT_TRUE(ChildrenOfThisProcess().empty());
  ksstd::testing::ChildOptions quiet;
  quiet.standardOutput = ksstd::testing::ChildOutput::Discard();
  quiet.standardError = ksstd::testing::ChildOutput::Discard();
  // Outlives the fixtures: a client still connected must not keep a server
  // alive.
  std::unique_ptr<ChildProcess> connected;
  {
    PrivateNginx web;
    PrivateForwardProxy proxy;
    MisbehavingServer fake;
    web.Start();
    proxy.Start();
    fake.Start();
    // nginx, its backend, the proxy and the fake.
    EXPECT_EQ(ChildrenOfThisProcess().size(), 4u);
    connected = std::make_unique<ChildProcess>(
        "curl", std::vector<std::string>{"-q", "--silent", "--noproxy", "*", fake.Url("/silent")}, quiet);
    ASSERT_TRUE(ksstd::testing::WaitUntil([] { return ChildrenOfThisProcess().size() == 5; }));
  }
  EXPECT_EQ(ChildrenOfThisProcess(), std::vector<pid_t>{connected->Pid()});
  connected.reset();
  EXPECT_TRUE(ChildrenOfThisProcess().empty());
}

TEST(FixtureSetupTest, MissingProgramFailsTheStartInsteadOfHanging) {
  struct RestorePath {
    std::string saved = std::getenv("PATH") != nullptr ? std::getenv("PATH") : "";
    ~RestorePath() { ::setenv("PATH", saved.c_str(), 1); }
  } restore;
  TempDir empty("ks-no-programs");
  ::setenv("PATH", empty.Path().c_str(), 1);
  PrivateForwardProxy proxy;
  try {
    proxy.Start(std::chrono::seconds(5));
    ADD_FAILURE() << "started without tinyproxy in PATH";
  } catch (const std::runtime_error& error) {
    EXPECT_NE(std::string(error.what()).find("tinyproxy not found"), std::string::npos) << error.what();
  }
}

// ---------------------------------------------------------------------------

class PrivateForwardProxyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m_Web.Start();
    m_Proxy.Start();
  }

  Fetched ThroughProxy(const std::string& url, const std::optional<std::string>& credentials,
                       std::vector<std::string> arguments = {}) {
    arguments.insert(arguments.end(), {"--proxy", m_Proxy.Url(), "--cacert", m_Web.CaFile()});
    if (credentials) {
      arguments.insert(arguments.end(), {"--proxy-user", *credentials});
    }
    return Curl(url, arguments, true);
  }

  PrivateNginx m_Web;
  PrivateForwardProxy m_Proxy;
};

TEST_F(PrivateForwardProxyTest, AsksForCredentialsAndTunnelsWithThem) {
  const std::string right = m_Proxy.User() + ":" + m_Proxy.Password();
  struct Case {
    std::string name;
    bool tunnel;
    std::optional<std::string> credentials;
    int exitCode;
    int status;         // the server's, through the proxy
    int connectStatus;  // the proxy's answer to CONNECT
  };
  const std::vector<Case> cases = {
      {"CONNECT without credentials", true, std::nullopt, 56, 0, 407},
      // tinyproxy answers credentials it rejects with 401, not 407.
      {"CONNECT with a wrong password", true, m_Proxy.User() + ":wrong", 56, 0, 401},
      {"CONNECT with credentials", true, right, 0, 200, 200},
      {"forwarded without credentials", false, std::nullopt, 0, 407, 0},
      {"forwarded with a wrong password", false, m_Proxy.User() + ":wrong", 0, 401, 0},
      {"forwarded with credentials", false, right, 0, 200, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Fetched fetched = c.tunnel ? ThroughProxy(m_Web.HttpsUrl("/static/hello.txt"), c.credentials, {"--http2"})
                                     : ThroughProxy(m_Web.HttpUrl("/static/hello.txt"), c.credentials);
    EXPECT_EQ(fetched.exitCode, std::optional<int>(c.exitCode)) << fetched.Explain() << m_Proxy.Describe();
    EXPECT_EQ(fetched.status, c.status);
    EXPECT_EQ(fetched.connectStatus, c.connectStatus);
    if (c.status == 200) {
      EXPECT_EQ(fetched.body, PrivateNginx::kHelloBody);
      // The tunnel carries TLS end to end, so HTTP/2 is negotiated with nginx.
      EXPECT_EQ(fetched.version, c.tunnel ? "2" : "1.1");
    }
  }
}

TEST(PrivateForwardProxyPortsTest, ConnectReachesOnlyTheAllowedPorts) {
  PrivateNginx web;
  web.Start();
  PrivateForwardProxy proxy(ForwardProxyOptions{"", "", {web.HttpsPort()}});
  proxy.Start();
  const Fetched allowed =
      Curl(web.HttpsUrl("/static/hello.txt"), {"--proxy", proxy.Url(), "--cacert", web.CaFile()}, true);
  EXPECT_EQ(allowed.status, 200) << allowed.Explain() << proxy.Describe();
  // A tunnel to the plain port, which is not on the list.
  const Fetched refused =
      Curl(web.HttpUrl("/static/hello.txt"), {"--proxy", proxy.Url(), "--proxytunnel"}, true);
  EXPECT_EQ(refused.connectStatus, 403) << refused.Explain();
  EXPECT_THROW(PrivateForwardProxy(ForwardProxyOptions{"user", "two words", {}}), std::invalid_argument);
}

// ---------------------------------------------------------------------------

class MisbehavingServerTest : public ::testing::Test {
 protected:
  void SetUp() override { m_Fake.Start(); }
  MisbehavingServer m_Fake;
};

TEST_F(MisbehavingServerTest, EachFakeBreaksTheProtocolAsPromised) {
  struct Case {
    std::string path;
    std::vector<std::string> arguments;
    int exitCode;
    int status;
    std::size_t bodySize;
    std::string redirectUrl;
  };
  const std::vector<Case> cases = {
      {"/truncated", {}, 18, 200, MisbehavingServer::kTruncatedSentLength, ""},  // partial file
      {"/close-delimited", {}, 0, 200, MisbehavingServer::kCloseDelimitedBody.size(), ""},
      {"/redirect-file", {}, 0, 302, 0, "file:///etc/passwd"},
      {"/redirect-ftp", {}, 0, 302, 0, "ftp://127.0.0.1:" + std::to_string(m_Fake.Port()) + "/file"},
      {"/silent", {"--max-time", "1"}, 28, 0, 0, ""},  // timed out without an answer
      {"/nothing-here", {}, 0, 404, 10, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const Fetched fetched = Curl(m_Fake.Url(c.path), c.arguments);
    EXPECT_EQ(fetched.exitCode, std::optional<int>(c.exitCode)) << fetched.Explain() << m_Fake.Describe();
    EXPECT_EQ(fetched.status, c.status);
    EXPECT_EQ(fetched.body.size(), c.bodySize);
    EXPECT_EQ(fetched.redirectUrl, c.redirectUrl);
  }
  EXPECT_EQ(Curl(m_Fake.Url("/close-delimited"), {}).headers.find("content-length"), std::string::npos);
}

TEST_F(MisbehavingServerTest, EndlessBodyKeepsComing) {
  ksstd::testing::ChildOptions options;
  options.standardError = ksstd::testing::ChildOutput::Discard();
  ChildProcess curl("curl", {"-q", "--silent", "--noproxy", "*", m_Fake.Url("/endless")}, options);
  constexpr std::size_t kWanted = 8 * 1024 * 1024;
  EXPECT_TRUE(curl.WaitForStdout([](const std::string& out) { return out.size() >= kWanted; },
                                 std::chrono::seconds(30)));
  EXPECT_FALSE(curl.HasExited()) << "the body ended";
  curl.Kill();
}

TEST_F(MisbehavingServerTest, BackendPathsAnswerDirectly) {
  const Fetched echoed = Curl(m_Fake.Url("/echo"), {"-H", "Transfer-Encoding: chunked", "--data-binary", "abc"});
  EXPECT_EQ(echoed.status, 200) << echoed.Explain();
  EXPECT_NE(echoed.body.find("\"body\": \"abc\""), std::string::npos) << echoed.body;
  EXPECT_EQ(Curl(m_Fake.Url("/status?code=429"), {}).status, 429);
}

}  // namespace
}  // namespace kshttp::testing
