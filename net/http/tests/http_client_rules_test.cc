// The client's pure rules: which proxy a proxy change leaves in the options,
// and which proxy session a 407 names.

#include "net/http/http_client_impl.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace kshttp {
namespace {

TEST(HttpClientRulesTest, ProxyChangeAppliedToTheOptions) {
  ksnetworkutils::ProxyOptions plain;
  plain.host = L"proxy.example";
  plain.port = 3128;
  plain.user = L"user";
  plain.password = L"secret";
  ksnetworkutils::ProxyOptions withRelay = plain;
  withRelay.relay = ksnetworkutils::ProxyRelay{L"relay.example", 8443};
  ksnetworkutils::ProxyOptions empty;

  struct Case {
    const char* name;
    bool useSessionProxy;
    std::optional<ksnetworkutils::ProxyOptions> proxy;
    std::optional<std::wstring> host;  // none: no proxy afterwards
    std::uint16_t port;
    bool credentialsKept;
    std::optional<std::uint64_t> authMethods;
  };
  const Case cases[] = {
      {"plain proxy", true, plain, L"proxy.example", 3128, true, std::nullopt},
      {"session proxy replaces the proxy", true, withRelay, L"relay.example", 8443, false, 1},
      {"session proxy not honoured", false, withRelay, L"proxy.example", 3128, true, std::nullopt},
      {"empty host removes the proxy", true, empty, std::nullopt, 0, false, std::nullopt},
      {"none removes the proxy", true, std::nullopt, std::nullopt, 0, false, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HttpClientOptions current;
    current.useSessionProxy = c.useSessionProxy;
    current.proxyOptions = plain;
    current.maxConcurrentRequests = 7;
    const HttpClientOptions result = HttpClientImpl::ApplyProxyOptions(current, c.proxy);
    EXPECT_EQ(result.maxConcurrentRequests, 7u);
    EXPECT_EQ(result.GetEnabledProxyAuthMethods(), c.authMethods);
    ASSERT_EQ(result.proxyOptions.has_value(), c.host.has_value());
    if (!c.host) {
      continue;
    }
    EXPECT_EQ(result.proxyOptions->host, *c.host);
    EXPECT_EQ(result.proxyOptions->port, c.port);
    EXPECT_EQ(result.proxyOptions->user.has_value(), c.credentialsKept);
    EXPECT_EQ(result.proxyOptions->password.has_value(), c.credentialsKept);
  }
}

TEST(HttpClientRulesTest, SessionNamedByTheFirstProxyAuthenticateValue) {
  struct Case {
    const char* name;
    HttpHeaders headers;
    std::string session;
  };
  const Case cases[] = {
      {"after the realm", {{"Proxy-Authenticate", "Basic realm=\"r\", sessionId=\"abc\""}}, "abc"},
      {"name in any case", {{"proxy-authenticate", "Basic sessionId=\"x-1\""}}, "x-1"},
      {"first value only",
       {{"Proxy-Authenticate", "Basic realm=\"r\""}, {"Proxy-Authenticate", "Basic sessionId=\"late\""}},
       ""},
      {"no closing quote", {{"Proxy-Authenticate", "Basic sessionId=\"abc"}}, ""},
      {"unquoted", {{"Proxy-Authenticate", "Basic sessionId=abc"}}, ""},
      {"no such header", {{"WWW-Authenticate", "Basic sessionId=\"abc\""}}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(HttpClientImpl::SessionIdFromHeaders(c.headers), c.session);
  }
}

}  // namespace
}  // namespace kshttp
