#include "net/http/curl_easy.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kshttp {
namespace {

TEST(RedactCredentialHeadersTest, HidesOnlyCredentialValues) {
  struct Case {
    const char* name;
    std::string in;
    std::string out;
  };
  const std::vector<Case> cases = {
      {"bearer", "GET / HTTP/1.1\r\nAuthorization: Bearer s3cr3t\r\nAccept: */*\r\n",
       "GET / HTTP/1.1\r\nAuthorization: <redacted>\r\nAccept: */*\r\n"},
      {"proxy basic, other case", "CONNECT h:1 HTTP/1.1\r\nproxy-AUTHORIZATION: Basic dTpw\r\n",
       "CONNECT h:1 HTTP/1.1\r\nproxy-AUTHORIZATION: <redacted>\r\n"},
      {"last line without newline", "Authorization: Basic dTpw", "Authorization: <redacted>"},
      {"bare newlines", "Host: a\nAuthorization: x\n", "Host: a\nAuthorization: <redacted>\n"},
      {"similar names kept", "X-Authorization-Hint: keep\r\nAuthorizationX: keep\r\n",
       "X-Authorization-Hint: keep\r\nAuthorizationX: keep\r\n"},
      {"value mentioning the name kept", "Warning: Authorization: none\r\n", "Warning: Authorization: none\r\n"},
      {"empty", "", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(RedactCredentialHeaders(c.in), c.out) << c.name;
  }
}

TEST(CurlEasyTextTest, SchemeAndProxyAddress) {
  EXPECT_EQ(UrlScheme("wss://h/x"), "wss");
  EXPECT_EQ(UrlScheme("WS://h"), "WS");
  EXPECT_EQ(UrlScheme("no-scheme"), "no-scheme");
  EXPECT_EQ(FormatHostPort(L"proxy.example", 3128), "proxy.example:3128");
  EXPECT_EQ(FormatHostPort(L"10.0.0.1", 8080), "10.0.0.1:8080");
  EXPECT_EQ(FormatHostPort(L"fe80::1", 80), "[fe80::1]:80");
}

}  // namespace
}  // namespace kshttp
