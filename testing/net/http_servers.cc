#include "testing/net/http_servers.h"

#include "base/testing/child_process.h"
#include "base/testing/temp_dir.h"
#include "testing/net/fake_http_script.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace kshttp::testing {

namespace {

using ksstd::testing::ChildOptions;
using ksstd::testing::ChildOutput;
using ksstd::testing::ChildProcess;
using ksstd::testing::TempDir;

// Bind attempts before a fixture gives up on ports that other processes
// keep taking between our probe and the server's own bind.
constexpr int kPortAttempts = 5;

// The program's full path, from PATH when `name` has no slash; throws when
// there is none. Checked before the start because the wrappers that put a
// server into its own session would otherwise turn a missing program into
// a plain early exit.
std::string FindProgram(const std::string& name) {
  if (name.find('/') != std::string::npos) {
    if (::access(name.c_str(), X_OK) == 0) {
      return name;
    }
  } else if (const char* path = std::getenv("PATH")) {
    std::stringstream folders(path);
    std::string folder;
    while (std::getline(folders, folder, ':')) {
      const std::string candidate = (folder.empty() ? std::string(".") : folder) + "/" + name;
      if (::access(candidate.c_str(), X_OK) == 0 && !std::filesystem::is_directory(candidate)) {
        return candidate;
      }
    }
  }
  throw std::runtime_error("program " + name + " not found (install the packages of scripts/setup)");
}

// The distribution's interpreter starts in a tenth of the time a version
// manager's shim takes.
std::string PythonProgram() {
  if (::access("/usr/bin/python3", X_OK) == 0) {
    return "/usr/bin/python3";
  }
  return FindProgram("python3");
}

void WriteFileOrThrow(const std::string& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  out.close();
  if (!out) {
    throw std::runtime_error("cannot write " + path);
  }
}

std::string ReadFileOrEmpty(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

std::string Check(const ksstd::testing::ProcessResult& result, const std::string& what) {
  if (result.exitCode != std::optional<int>(0)) {
    throw std::runtime_error(what + " failed: " + result.standardError + result.standardOutput);
  }
  return result.standardOutput;
}

// A server program in a session and process group of its own, with SIGKILL
// as its parent-death signal. The leader is reaped only by End(): until
// then its PID, and so the group ID, cannot be reused, and signals to the
// group reach only what this object started.
class GroupProcess {
 public:
  GroupProcess(const std::string& program, const std::vector<std::string>& arguments, const ChildOptions& options) {
    std::vector<std::string> command{"--", "setpriv", "--pdeathsig", "KILL", "--", FindProgram(program)};
    command.insert(command.end(), arguments.begin(), arguments.end());
    FindProgram("setpriv");
    // setsid(1) runs the program in the same process, the spawned child
    // not being a group leader, so the PID is the group's ID.
    m_Child = std::make_unique<ChildProcess>(FindProgram("setsid"), command, options);
  }

  ~GroupProcess() { End(std::chrono::seconds(5)); }

  GroupProcess(const GroupProcess&) = delete;
  GroupProcess& operator=(const GroupProcess&) = delete;

  ChildProcess& Child() { return *m_Child; }
  const ChildProcess& Child() const { return *m_Child; }

  // Whether the leader has ended, without reaping it.
  bool LeaderEnded() const {
    if (m_Ended) {
      return true;
    }
    const int descriptor = m_Child->ExitDescriptor();
    if (descriptor >= 0) {
      pollfd ended{descriptor, POLLIN, 0};
      return ::poll(&ended, 1, 0) > 0;
    }
    const std::string stat = ReadFileOrEmpty("/proc/" + std::to_string(m_Child->Pid()) + "/stat");
    const std::size_t close = stat.rfind(')');
    return close == std::string::npos || (close + 2 < stat.size() && stat[close + 2] == 'Z');
  }

  // SIGTERM to the group, SIGKILL to whatever is left after `grace` (or
  // once the leader has gone), then the leader is reaped.
  void End(Duration grace) {
    if (m_Ended) {
      return;
    }
    const pid_t group = m_Child->Pid();
    if (group > 0) {
      ::kill(-group, SIGTERM);
      const auto deadline = std::chrono::steady_clock::now() + grace;
      while (!LeaderEnded() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
      ::kill(-group, SIGKILL);
    }
    m_Child->Kill();
    m_Ended = true;
  }

  // Standard output and error as captured (the fixtures send both to one
  // pipe).
  std::string Output() const { return m_Child->Stdout() + m_Child->Stderr(); }

 private:
  std::unique_ptr<ChildProcess> m_Child;
  bool m_Ended = false;
};

ChildOptions MergedOutput() {
  ChildOptions options;
  options.standardOutput = ChildOutput::Capture();
  options.standardError = ChildOutput::SameAsStandardOutput();
  return options;
}

// Runs the fake server script from `folder` and returns its port.
std::unique_ptr<GroupProcess> StartScript(const TempDir& folder, Duration limit, std::uint16_t& port) {
  const std::string script = folder.PathOf("fake_http.py");
  WriteFileOrThrow(script, detail::kFakeHttpScript);
  ChildOptions options = MergedOutput();
  options.environment = {{"PYTHONDONTWRITEBYTECODE", "1"}};
  auto process = std::make_unique<GroupProcess>(PythonProgram(), std::vector<std::string>{"-u", script}, options);
  std::string line;
  const bool ready = process->Child().WaitForStdout(
      [&](const std::string& text) {
        const std::size_t start = text.find("listening ");
        if (start == std::string::npos || text.find('\n', start) == std::string::npos) {
          return false;
        }
        line = text.substr(start + 10, text.find('\n', start) - start - 10);
        return true;
      },
      limit);
  if (!ready) {
    const std::string output = process->Output();
    process->End(std::chrono::seconds(1));
    throw std::runtime_error("the fake HTTP server did not start: " + output);
  }
  port = static_cast<std::uint16_t>(std::stoul(line));
  return process;
}

bool IsIpv4Literal(const std::string& name) {
  in_addr address{};
  return ::inet_pton(AF_INET, name.c_str(), &address) == 1;
}

bool IsPlainFileName(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
         name.find('\0') == std::string::npos;
}

// Words of tinyproxy's configuration: no blanks, quotes or line ends.
bool IsConfigurationWord(const std::string& text) {
  for (const char c : text) {
    if (c <= ' ' || c == '"' || c == '#' || c == 0x7f) {
      return false;
    }
  }
  return !text.empty();
}

}  // namespace

std::uint16_t UnusedLoopbackPort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    throw std::runtime_error("socket failed");
  }
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = 0;
  socklen_t length = sizeof address;
  const bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
                     ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0;
  ::close(fd);
  if (!bound) {
    throw std::runtime_error("cannot bind a loopback port");
  }
  return ntohs(address.sin_port);
}

std::string LargeBody(std::size_t size) {
  std::string body(size, '\0');
  for (std::size_t i = 0; i < size; ++i) {
    // 251 is prime, so the pattern does not line up with block sizes and a
    // shifted or repeated block shows.
    body[i] = static_cast<char>((i * 7 + i / 251) % 251);
  }
  return body;
}

// ---------------------------------------------------------------------------

struct TestCertificateAuthority::State {
  TempDir dir{"ks-test-ca"};
  std::string caKey;
  std::string caFile;
};

TestCertificateAuthority::TestCertificateAuthority(const std::string& commonName)
    : m_State(std::make_unique<State>()) {
  m_State->caKey = m_State->dir.PathOf("ca.key");
  m_State->caFile = m_State->dir.PathOf("ca.pem");
  Check(ksstd::testing::RunProcess(
            FindProgram("openssl"),
            {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout",
             m_State->caKey, "-out", m_State->caFile, "-days", "30", "-subj", "/CN=" + commonName, "-addext",
             "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign"}),
        "openssl req (test CA)");
}

TestCertificateAuthority::~TestCertificateAuthority() = default;

std::string TestCertificateAuthority::CaFile() const {
  return m_State->caFile;
}

TestCertificateAuthority::Issued TestCertificateAuthority::IssueServerCertificate(
    const std::string& fileStem, const std::vector<std::string>& subjectNames) const {
  if (!IsPlainFileName(fileStem) || subjectNames.empty()) {
    throw std::invalid_argument("IssueServerCertificate: needs a file stem and at least one name");
  }
  Issued issued{m_State->dir.PathOf(fileStem + ".pem"), m_State->dir.PathOf(fileStem + ".key")};
  const std::string request = m_State->dir.PathOf(fileStem + ".csr");
  const std::string extensions = m_State->dir.PathOf(fileStem + ".ext");
  std::string names;
  for (const std::string& name : subjectNames) {
    if (!IsConfigurationWord(name) || name.find(',') != std::string::npos) {
      throw std::invalid_argument("IssueServerCertificate: unusable name " + name);
    }
    names += (names.empty() ? "" : ",") + std::string(IsIpv4Literal(name) ? "IP:" : "DNS:") + name;
  }
  WriteFileOrThrow(extensions, "subjectAltName=" + names +
                                   "\nbasicConstraints=critical,CA:FALSE\n"
                                   "keyUsage=critical,digitalSignature\n"
                                   "extendedKeyUsage=serverAuth\n");
  const std::string openssl = FindProgram("openssl");
  Check(ksstd::testing::RunProcess(openssl, {"req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
                                             "-nodes", "-keyout", issued.keyFile, "-out", request, "-subj",
                                             "/CN=" + subjectNames.front()}),
        "openssl req (server)");
  // Serial numbers of one authority must differ; random ones do without a
  // serial file.
  std::random_device random;
  const std::uint64_t serial = ((std::uint64_t{random()} << 32) | random()) & 0x3fffffffffffffffULL;
  Check(ksstd::testing::RunProcess(openssl, {"x509", "-req", "-in", request, "-CA", m_State->caFile, "-CAkey",
                                             m_State->caKey, "-set_serial", std::to_string(serial | 1), "-days", "30",
                                             "-extfile", extensions, "-out", issued.certificateFile}),
        "openssl x509 (server)");
  return issued;
}

// ---------------------------------------------------------------------------

struct PrivateNginx::State {
  NginxOptions options;
  TempDir dir{"ks-nginx"};
  TestCertificateAuthority authority;
  TestCertificateAuthority::Issued certificate;
  std::uint16_t httpPort = 0;
  std::uint16_t httpsPort = 0;
  std::uint16_t backendPort = 0;
  std::unique_ptr<GroupProcess> backend;
  std::unique_ptr<GroupProcess> nginx;
};

namespace {

std::string NginxConfiguration(const std::string& root, std::uint16_t httpPort, std::uint16_t httpsPort,
                               std::uint16_t backendPort, const TestCertificateAuthority::Issued& certificate) {
  const std::string http = std::to_string(httpPort);
  const std::string https = std::to_string(httpsPort);
  const std::string backend = std::to_string(backendPort);
  // One process (no master and workers): the parent-death signal and the
  // group signals then cover everything nginx runs.
  return "daemon off;\n"
         "master_process off;\n"
         "pid " + root + "/nginx.pid;\n"
         "error_log stderr notice;\n"
         "events { worker_connections 256; }\n"
         "http {\n"
         "  access_log off;\n"
         "  client_body_temp_path " + root + "/tmp/body;\n"
         "  proxy_temp_path " + root + "/tmp/proxy;\n"
         "  fastcgi_temp_path " + root + "/tmp/fastcgi;\n"
         "  uwsgi_temp_path " + root + "/tmp/uwsgi;\n"
         "  scgi_temp_path " + root + "/tmp/scgi;\n"
         "  types { text/plain txt; application/octet-stream bin; application/json json; text/html html; }\n"
         "  default_type application/octet-stream;\n"
         "  client_max_body_size 64m;\n"
         "  server {\n"
         "    listen 127.0.0.1:" + http + ";\n"
         "    listen 127.0.0.1:" + https + " ssl http2;\n"
         "    ssl_certificate " + certificate.certificateFile + ";\n"
         "    ssl_certificate_key " + certificate.keyFile + ";\n"
         "    ssl_protocols TLSv1.2 TLSv1.3;\n"
         "    root " + root + "/www;\n"
         "    location /static/ { }\n"
         "    location /slow/ { alias " + root + "/www/static/; limit_rate 1k; }\n"
         "    location = /redirect/301 { return 301 /static/hello.txt; }\n"
         "    location = /redirect/302 { return 302 /static/hello.txt; }\n"
         "    location = /redirect/loop { return 302 /redirect/loop; }\n"
         "    location = /redirect/to-https { return 302 https://127.0.0.1:" + https + "/static/hello.txt; }\n"
         "    location ~ ^/(echo|chunked|delay|status)$ {\n"
         "      proxy_pass http://127.0.0.1:" + backend + ";\n"
         "      proxy_http_version 1.1;\n"
         "      proxy_buffering off;\n"
         "      proxy_read_timeout 1h;\n"
         "      proxy_set_header Host $http_host;\n"
         "    }\n"
         "  }\n"
         "}\n";
}

}  // namespace

PrivateNginx::PrivateNginx(NginxOptions options) : m_State(std::make_unique<State>()) {
  m_State->options = std::move(options);
  const TempDir& dir = m_State->dir;
  for (const char* folder : {"www", "www/static", "tmp"}) {
    std::filesystem::create_directories(dir.PathOf(folder));
  }
  WriteFileOrThrow(dir.PathOf("www/static/hello.txt"), std::string(kHelloBody));
  WriteFileOrThrow(dir.PathOf("www/static/large.bin"), LargeBody(m_State->options.largeBodySize));
  m_State->certificate = m_State->authority.IssueServerCertificate("server", m_State->options.certificateNames);
}

PrivateNginx::~PrivateNginx() {
  Stop();
}

void PrivateNginx::Start(Duration limit) {
  if (m_State->nginx && !m_State->nginx->LeaderEnded()) {
    return;
  }
  Stop();
  const auto deadline = std::chrono::steady_clock::now() + limit;
  m_State->backend = StartScript(m_State->dir, limit, m_State->backendPort);
  const std::string root = m_State->dir.Path();
  const std::string pidFile = m_State->dir.PathOf("nginx.pid");
  for (int attempt = 1;; ++attempt) {
    m_State->httpPort = UnusedLoopbackPort();
    do {
      m_State->httpsPort = UnusedLoopbackPort();
    } while (m_State->httpsPort == m_State->httpPort);
    WriteFileOrThrow(m_State->dir.PathOf("nginx.conf"),
                     NginxConfiguration(root, m_State->httpPort, m_State->httpsPort, m_State->backendPort,
                                        m_State->certificate));
    std::filesystem::remove(pidFile);
    m_State->nginx = std::make_unique<GroupProcess>(
        "nginx", std::vector<std::string>{"-e", "stderr", "-p", root + "/", "-c", m_State->dir.PathOf("nginx.conf")},
        MergedOutput());
    // nginx writes its pid file once every listening socket is bound.
    for (;;) {
      if (!ReadFileOrEmpty(pidFile).empty() && !m_State->nginx->LeaderEnded()) {
        return;
      }
      if (m_State->nginx->LeaderEnded() || std::chrono::steady_clock::now() > deadline) {
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    const std::string output = m_State->nginx->Output();
    m_State->nginx->End(std::chrono::seconds(1));
    if (output.find("Address already in use") == std::string::npos || attempt >= kPortAttempts ||
        std::chrono::steady_clock::now() > deadline) {
      Stop();
      throw std::runtime_error("nginx did not start: " + output);
    }
  }
}

void PrivateNginx::Stop() {
  if (m_State->nginx) {
    m_State->nginx->End(std::chrono::seconds(5));
  }
  if (m_State->backend) {
    m_State->backend->End(std::chrono::seconds(5));
  }
}

std::uint16_t PrivateNginx::HttpPort() const {
  return m_State->httpPort;
}

std::uint16_t PrivateNginx::HttpsPort() const {
  return m_State->httpsPort;
}

std::string PrivateNginx::HttpUrl(std::string_view path) const {
  return "http://127.0.0.1:" + std::to_string(m_State->httpPort) + std::string(path);
}

std::string PrivateNginx::HttpsUrl(std::string_view path) const {
  return "https://127.0.0.1:" + std::to_string(m_State->httpsPort) + std::string(path);
}

std::string PrivateNginx::CaFile() const {
  return m_State->authority.CaFile();
}

const TestCertificateAuthority& PrivateNginx::Authority() const {
  return m_State->authority;
}

std::size_t PrivateNginx::LargeBodySize() const {
  return m_State->options.largeBodySize;
}

void PrivateNginx::AddStaticFile(const std::string& name, const std::string& content) {
  if (!IsPlainFileName(name)) {
    throw std::invalid_argument("AddStaticFile: not a plain file name: " + name);
  }
  WriteFileOrThrow(m_State->dir.PathOf("www/static/" + name), content);
}

std::string PrivateNginx::Describe() const {
  std::string text = "nginx:\n";
  text += m_State->nginx ? m_State->nginx->Output() : std::string("(not started)\n");
  text += "backend:\n";
  text += m_State->backend ? m_State->backend->Output() : std::string("(not started)\n");
  return text;
}

// ---------------------------------------------------------------------------

struct PrivateForwardProxy::State {
  ForwardProxyOptions options;
  TempDir dir{"ks-proxy"};
  std::uint16_t port = 0;
  std::unique_ptr<GroupProcess> proxy;
};

PrivateForwardProxy::PrivateForwardProxy(ForwardProxyOptions options) : m_State(std::make_unique<State>()) {
  m_State->options = std::move(options);
  if (!m_State->options.user.empty() &&
      (!IsConfigurationWord(m_State->options.user) || !IsConfigurationWord(m_State->options.password))) {
    throw std::invalid_argument("PrivateForwardProxy: user and password must be words without blanks or quotes");
  }
}

PrivateForwardProxy::~PrivateForwardProxy() {
  Stop();
}

void PrivateForwardProxy::Start(Duration limit) {
  if (m_State->proxy && !m_State->proxy->LeaderEnded()) {
    return;
  }
  Stop();
  const auto deadline = std::chrono::steady_clock::now() + limit;
  const std::string configuration = m_State->dir.PathOf("tinyproxy.conf");
  for (int attempt = 1;; ++attempt) {
    m_State->port = UnusedLoopbackPort();
    std::string text = "Port " + std::to_string(m_State->port) +
                       "\n"
                       "Listen 127.0.0.1\n"
                       "Timeout 600\n"
                       "MaxClients 64\n"
                       "LogLevel Info\n"
                       "PidFile \"" + m_State->dir.PathOf("tinyproxy.pid") + "\"\n"
                       "Allow 127.0.0.1\n";
    if (!m_State->options.user.empty()) {
      text += "BasicAuth " + m_State->options.user + " " + m_State->options.password + "\n";
    }
    for (const std::uint16_t port : m_State->options.connectPorts) {
      text += "ConnectPort " + std::to_string(port) + "\n";
    }
    WriteFileOrThrow(configuration, text);
    m_State->proxy =
        std::make_unique<GroupProcess>("tinyproxy", std::vector<std::string>{"-d", "-c", configuration}, MergedOutput());
    const auto left = std::max<Duration>(deadline - std::chrono::steady_clock::now(), Duration::zero());
    // Logged once the socket listens; a failed bind ends the program.
    const bool ready = m_State->proxy->Child().WaitForStdout(
        [](const std::string& output) { return output.find("Accepting connections") != std::string::npos; }, left);
    if (ready && !m_State->proxy->LeaderEnded()) {
      return;
    }
    const std::string output = m_State->proxy->Output();
    m_State->proxy->End(std::chrono::seconds(1));
    // tinyproxy says no more than this when its bind fails.
    if (output.find("Could not create listening sockets") == std::string::npos || attempt >= kPortAttempts ||
        std::chrono::steady_clock::now() > deadline) {
      throw std::runtime_error("tinyproxy did not start: " + output);
    }
  }
}

void PrivateForwardProxy::Stop() {
  if (m_State->proxy) {
    m_State->proxy->End(std::chrono::seconds(5));
  }
}

std::uint16_t PrivateForwardProxy::Port() const {
  return m_State->port;
}

std::string PrivateForwardProxy::Url() const {
  return "http://127.0.0.1:" + std::to_string(m_State->port);
}

const std::string& PrivateForwardProxy::User() const {
  return m_State->options.user;
}

const std::string& PrivateForwardProxy::Password() const {
  return m_State->options.password;
}

std::string PrivateForwardProxy::Describe() const {
  return m_State->proxy ? m_State->proxy->Output() : std::string("(not started)\n");
}

// ---------------------------------------------------------------------------

struct MisbehavingServer::State {
  TempDir dir{"ks-fake-http"};
  std::uint16_t port = 0;
  std::unique_ptr<GroupProcess> server;
};

MisbehavingServer::MisbehavingServer() : m_State(std::make_unique<State>()) {}

MisbehavingServer::~MisbehavingServer() {
  Stop();
}

void MisbehavingServer::Start(Duration limit) {
  if (m_State->server && !m_State->server->LeaderEnded()) {
    return;
  }
  Stop();
  m_State->server = StartScript(m_State->dir, limit, m_State->port);
}

void MisbehavingServer::Stop() {
  if (m_State->server) {
    m_State->server->End(std::chrono::seconds(5));
  }
}

std::uint16_t MisbehavingServer::Port() const {
  return m_State->port;
}

std::string MisbehavingServer::Url(std::string_view path) const {
  return "http://127.0.0.1:" + std::to_string(m_State->port) + std::string(path);
}

std::string MisbehavingServer::Describe() const {
  return m_State->server ? m_State->server->Output() : std::string("(not started)\n");
}

}  // namespace kshttp::testing
