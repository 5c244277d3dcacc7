#pragma once

// Real servers on loopback for tests of HTTP clients. Each fixture owns a
// private folder (mkdtemp) for its configuration, certificates, pid file and
// temporary files, listens on 127.0.0.1 only, on ports the kernel chose, and
// ends every process it started when it goes, so that several test
// processes can run side by side and a test can be repeated.
//
//   kshttp::testing::PrivateNginx web;
//   web.Start();
//   client.Get(web.HttpsUrl("/static/hello.txt"), caFile = web.CaFile());
//
//   kshttp::testing::PrivateForwardProxy proxy;
//   proxy.Start();
//   ... proxy.Url(), proxy.User(), proxy.Password() ...
//
//   kshttp::testing::MisbehavingServer fake;
//   fake.Start();
//   ... fake.Url("/truncated") ...
//
// The servers run in a session of their own (setsid) and get SIGKILL when
// the thread that started them ends (parent-death signal), so a crashed test
// leaves nothing behind either: start them from the test's own thread, not
// from a short-lived helper thread. Stop() and the destructor end the whole
// process group (SIGTERM, then SIGKILL) and reap the leader.
//
// Start() throws std::runtime_error when a program is missing (a broken
// setup, not a skip) or a server does not come up; the message carries the
// server's own output. One thread uses an object. The fixtures start and
// reap children: tests using them run in an executable of their own.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace kshttp::testing {

using Duration = std::chrono::steady_clock::duration;

// A certificate authority made for one test with the openssl command: an
// EC P-256 root and the server certificates it issues, valid from now for
// 30 days, in a private folder removed with the object.
class TestCertificateAuthority {
 public:
  struct Issued {
    std::string certificateFile;  // PEM, the leaf only
    std::string keyFile;          // PEM, unencrypted
  };

  // Throws when openssl is missing or fails.
  explicit TestCertificateAuthority(const std::string& commonName = "Kestrune Test CA");
  ~TestCertificateAuthority();
  TestCertificateAuthority(const TestCertificateAuthority&) = delete;
  TestCertificateAuthority& operator=(const TestCertificateAuthority&) = delete;

  // The root certificate (PEM), for a client's CA file option.
  std::string CaFile() const;

  // A server certificate for `subjectNames` (host names become DNS names,
  // IPv4 literals IP addresses; the first is also the common name), with
  // the server-authentication key usage. `fileStem` names its files.
  Issued IssueServerCertificate(const std::string& fileStem, const std::vector<std::string>& subjectNames) const;

 private:
  struct State;
  std::unique_ptr<State> m_State;
};

struct NginxOptions {
  // Size of "/static/large.bin" (and "/slow/large.bin").
  std::size_t largeBodySize = 1024 * 1024;
  // Names in the server certificate; a test of host-name checking leaves
  // out the one it connects with.
  std::vector<std::string> certificateNames = {"localhost", "127.0.0.1"};
};

// A private nginx: plain HTTP/1.1 on HttpPort(), TLS with HTTP/2 (and
// HTTP/1.1 by ALPN) on HttpsPort() with a certificate of its own test CA.
// Both ports serve the same paths:
//   /static/hello.txt   kHelloBody, text/plain, with Content-Length
//   /static/large.bin   LargeBody(largeBodySize), application/octet-stream
//   /static/<name>      files added with AddStaticFile()
//   /slow/<name>        the same files sent at about 1 KiB/s (for time-outs)
//   /redirect/301       301 to /static/hello.txt (absolute Location, same scheme and port)
//   /redirect/302       302 to /static/hello.txt
//   /redirect/loop      302 to itself
//   /redirect/to-https  302 to HttpsUrl("/static/hello.txt")
//   /echo               JSON of the request as it reached the backend behind
//                       nginx: {"method", "target", "headers": [[name, value]...],
//                       "body" (each byte one code point), "bodyLength"}
//   /chunked?chunks=N   N lines "chunk <i>\n" sent without a length (chunked
//                       over HTTP/1.1)
//   /delay?ms=N         "late\n" after N milliseconds
//   /status?code=N      status N with the body "status N\n"
//   anything else       404
class PrivateNginx {
 public:
  static constexpr std::string_view kHelloBody = "Hello from the test server\n";

  explicit PrivateNginx(NginxOptions options = NginxOptions());
  ~PrivateNginx();
  PrivateNginx(const PrivateNginx&) = delete;
  PrivateNginx& operator=(const PrivateNginx&) = delete;

  // Starts the backend and nginx and waits until nginx listens; a port
  // taken meanwhile by another process is replaced by a fresh one.
  void Start(Duration limit = std::chrono::seconds(30));
  void Stop();

  std::uint16_t HttpPort() const;
  std::uint16_t HttpsPort() const;
  // "http://127.0.0.1:<port><path>" and "https://127.0.0.1:<port><path>".
  std::string HttpUrl(std::string_view path) const;
  std::string HttpsUrl(std::string_view path) const;
  // The test CA that issued the server certificate.
  std::string CaFile() const;
  const TestCertificateAuthority& Authority() const;

  std::size_t LargeBodySize() const;
  // Served at /static/<name>; `name` is a plain file name.
  void AddStaticFile(const std::string& name, const std::string& content);

  // nginx's and the backend's output so far, for failure messages.
  std::string Describe() const;

 private:
  struct State;
  std::unique_ptr<State> m_State;
};

// The bytes of /static/large.bin: a fixed pattern, so a test can compare
// without keeping a copy.
std::string LargeBody(std::size_t size);

struct ForwardProxyOptions {
  // Basic authentication; an empty user turns it off.
  std::string user = "proxy-tester";
  std::string password = "proxy-secret-1";
  // Ports CONNECT may reach; empty: every port.
  std::vector<std::uint16_t> connectPorts;
};

// A private tinyproxy on 127.0.0.1: forwards plain requests (absolute URL)
// and tunnels CONNECT. With a user set, a request without
// Proxy-Authorization gets 407, one with wrong credentials 401 (tinyproxy
// 1.11 answers so); CONNECT to a port not allowed gets 403.
class PrivateForwardProxy {
 public:
  explicit PrivateForwardProxy(ForwardProxyOptions options = ForwardProxyOptions());
  ~PrivateForwardProxy();
  PrivateForwardProxy(const PrivateForwardProxy&) = delete;
  PrivateForwardProxy& operator=(const PrivateForwardProxy&) = delete;

  void Start(Duration limit = std::chrono::seconds(30));
  void Stop();

  std::uint16_t Port() const;
  // "http://127.0.0.1:<port>".
  std::string Url() const;
  const std::string& User() const;
  const std::string& Password() const;

  std::string Describe() const;

 private:
  struct State;
  std::unique_ptr<State> m_State;
};

// Servers that break the rules, for the error paths of a client. HTTP/1.1
// on 127.0.0.1, one connection per request:
//   /truncated        Content-Length 1000, 100 bytes sent, then the connection closes
//   /close-delimited  no Content-Length: kCloseDelimitedBody, then close
//   /endless          no Content-Length, bytes without end (for size limits)
//   /redirect-file    302 to "file:///etc/passwd"
//   /redirect-ftp     302 to "ftp://127.0.0.1:<this port>/file"
//   /silent           reads the request and never answers
// /echo, /chunked, /delay and /status answer as on PrivateNginx, but
// straight from the backend (HTTP/1.1 only). Other paths: 404.
class MisbehavingServer {
 public:
  static constexpr std::string_view kCloseDelimitedBody = "until the connection closes\n";
  static constexpr std::size_t kTruncatedDeclaredLength = 1000;
  static constexpr std::size_t kTruncatedSentLength = 100;

  MisbehavingServer();
  ~MisbehavingServer();
  MisbehavingServer(const MisbehavingServer&) = delete;
  MisbehavingServer& operator=(const MisbehavingServer&) = delete;

  void Start(Duration limit = std::chrono::seconds(30));
  void Stop();

  std::uint16_t Port() const;
  // "http://127.0.0.1:<port><path>".
  std::string Url(std::string_view path) const;

  std::string Describe() const;

 private:
  struct State;
  std::unique_ptr<State> m_State;
};

// A port on 127.0.0.1 that nothing listens on right now (the kernel chose
// it, the socket is closed again): for "connection refused".
std::uint16_t UnusedLoopbackPort();

}  // namespace kshttp::testing
