#pragma once

// The option records of the HTTP client: per-request options (each request
// carries its own copy, the client keeps one as the default) and the option
// record of one client. Both are plain values, copied wherever they travel.
//
// Durations are microsecond time spans that may hold not-a-date-time ("not
// set"); where one is handed to curl it becomes whole milliseconds and
// not-a-date-time becomes 0 (no limit).

#include "system/facts/proxy_info.h"

#include <boost/date_time/posix_time/posix_time_types.hpp>

#include <array>
#include <cstdint>
#include <optional>
#include <string>

namespace ksnetworkutils {
// The network core's proxy record serves the HTTP client as well: host,
// port, optional user and password, and the optional session proxy (relay).
using ProxyOptions = ProxyInfo;
}  // namespace ksnetworkutils

namespace kshttp {

using Duration = boost::posix_time::time_duration;

// Whole milliseconds, truncated; not-a-date-time and negative spans give 0.
std::int64_t ToCurlMilliseconds(const Duration& duration);

enum class HttpVersion : std::int32_t {
  Default = 1,  // curl chooses
  Http10 = 2,
  Http11 = 3,
  Http2 = 4,
  Http2Tls = 5,  // HTTP/2 over TLS only
  Http2PriorKnowledge = 6,
};

// The process-wide default User-Agent text, used when a request brings none.
const std::wstring& DefaultUserAgent();

struct HttpRequestOptions {
  Duration waitBetweenRetries = boost::posix_time::seconds(10);
  Duration waitBetweenTriesAfterManyFailures = boost::posix_time::seconds(60);
  // Limit of one whole attempt inside curl.
  Duration requestTimeout = boost::posix_time::seconds(15);
  // Zero and not-a-date-time: an ended attempt is never repeated.
  Duration maxAgeForRetry = boost::posix_time::seconds(0);
  Duration ageForLongerWaitsBetweenRetries = boost::posix_time::seconds(120);
  // Deadline of one attempt kept by the client's own timer; not set: none.
  Duration expireTimeout = Duration(boost::posix_time::not_a_date_time);
  // 0: redirects are returned as they are; n: at most n are followed.
  std::uint32_t followRedirects = 0;
  bool forbidConnectionReuse = false;
  bool allowHeaderFolding = false;
  HttpVersion httpVersion = HttpVersion::Default;
  // Bytes per second; 0: no limit.
  std::uint64_t maxSendSpeed = 0;
  std::uint64_t maxReceiveSpeed = 0;
  // Largest response body of one attempt; a longer one fails the attempt.
  // 0: no limit (the caller's sink bounds what it keeps).
  std::uint64_t maxResponseBodySize = 0;
  // Empty: DefaultUserAgent().
  std::string userAgent;
  // Carried and copied; nothing here reads it.
  bool reserved = false;
};

// A local address that sockets are bound to before they connect. Holds an
// IPv4 or IPv6 address; the all-zero address of either family means "do not
// bind".
struct LocalAddress {
  bool isV6 = false;
  // IPv4 uses the first four bytes.
  std::array<std::uint8_t, 16> bytes{};
  std::uint32_t scopeId = 0;

  bool IsUnspecified() const;
  bool operator==(const LocalAddress&) const = default;

  // Numeric IPv4 or IPv6 text; nothing for anything else.
  static std::optional<LocalAddress> Parse(const std::string& text);
};

// Bits of HttpClientOptions::verboseLogCategories, one per curl trace type.
enum VerboseLogCategory : std::uint8_t {
  kLogText = 1 << 0,
  kLogHeaderIn = 1 << 1,
  kLogHeaderOut = 1 << 2,
  kLogDataIn = 1 << 3,
  kLogDataOut = 1 << 4,
  kLogSslDataIn = 1 << 5,
  kLogSslDataOut = 1 << 6,
};

// Basic, Digest, Negotiate and NTLM.
inline constexpr std::uint64_t kDefaultProxyAuthMethods = 15;

class HttpClientOptions {
 public:
  explicit HttpClientOptions(bool verboseLogging = false, bool ipv6Disabled = false,
                             std::optional<std::uint64_t> proxyAuthMethods = std::nullopt)
      : m_VerboseLogging(verboseLogging),
        m_IPv6Disabled(ipv6Disabled),
        m_ProxyAuthMethods(proxyAuthMethods) {}

  HttpRequestOptions requestOptions;
  Duration connectTimeout = boost::posix_time::seconds(6);
  // Requests of one client running at the same time; 0: no limit.
  std::uint32_t maxConcurrentRequests = 2;
  std::string pathToSSLCertChainFile;
  std::string pathToSSLPrivateKeyFile;
  // A secret: never logged.
  std::string passwordSSLKeyFile;
  // Replaces the system CA bundle when not empty.
  std::string pathToCAsBundle;
  bool sslVerifyPeer = true;
  bool httpsOnly = false;
  bool checkRevocationList = false;
  bool useSessionProxy = true;
  // None, or a record with an empty host: direct connections.
  std::optional<ksnetworkutils::ProxyOptions> proxyOptions;
  LocalAddress localEndpointV4;
  LocalAddress localEndpointV6{true, {}, 0};
  // VerboseLogCategory bits; none: text and both header directions.
  std::optional<std::uint8_t> verboseLogCategories;

  bool IsVerboseLoggingEnabled() const { return m_VerboseLogging; }
  bool IsIPv6Disabled() const { return m_IPv6Disabled; }
  // None: kDefaultProxyAuthMethods.
  std::optional<std::uint64_t> GetEnabledProxyAuthMethods() const { return m_ProxyAuthMethods; }
  void SetEnabledProxyAuthMethods(std::optional<std::uint64_t> methods) { m_ProxyAuthMethods = methods; }

 private:
  bool m_VerboseLogging;
  bool m_IPv6Disabled;
  std::optional<std::uint64_t> m_ProxyAuthMethods;
};

}  // namespace kshttp
