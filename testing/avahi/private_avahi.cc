#include "testing/avahi/private_avahi.h"

#include "base/testing/child_process.h"
#include "base/testing/temp_dir.h"
#include "system/dbus/testing/private_bus.h"

#include <stdlib.h>
#include <cctype>
#include <unistd.h>

#include <mutex>
#include <stdexcept>
#include <thread>

namespace ksavahi::testing {

namespace {

// avahi-browse escapes labels as "\." "\\" and "\DDD" (decimal); TXT items
// come in double quotes with '"' and '\' escaped by a backslash.
std::string UnescapeAvahiText(const std::string& text) {
  std::string plain;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\\' || i + 1 >= text.size()) {
      plain += text[i];
      continue;
    }
    if (i + 3 < text.size() && std::isdigit(static_cast<unsigned char>(text[i + 1])) &&
        std::isdigit(static_cast<unsigned char>(text[i + 2])) && std::isdigit(static_cast<unsigned char>(text[i + 3]))) {
      plain += static_cast<char>(std::stoi(text.substr(i + 1, 3)));
      i += 3;
      continue;
    }
    plain += text[i + 1];
    ++i;
  }
  return plain;
}

std::vector<std::string> SplitFields(const std::string& line, std::size_t fieldCount) {
  std::vector<std::string> fields;
  std::size_t start = 0;
  while (fields.size() + 1 < fieldCount) {
    const std::size_t end = line.find(';', start);
    if (end == std::string::npos) {
      break;
    }
    fields.push_back(line.substr(start, end - start));
    start = end + 1;
  }
  fields.push_back(line.substr(start));
  return fields;
}

std::vector<std::string> ParseTxt(const std::string& text) {
  std::vector<std::string> items;
  std::size_t i = 0;
  while (i < text.size()) {
    if (text[i] != '"') {
      ++i;
      continue;
    }
    std::string raw;
    ++i;
    while (i < text.size() && text[i] != '"') {
      if (text[i] == '\\' && i + 1 < text.size()) {
        raw += text[i];
        ++i;
      }
      raw += text[i];
      ++i;
    }
    ++i;  // the closing quote
    items.push_back(UnescapeAvahiText(raw));
  }
  return items;
}

std::string ConfigurationFor(const std::string& hostName) {
  return "[server]\n"
         "host-name=" + hostName + "\n"
         "domain-name=local\n"
         "use-ipv4=yes\n"
         "use-ipv6=no\n"
         "enable-dbus=yes\n"
         "ratelimit-interval-usec=0\n"
         "[wide-area]\n"
         "enable-wide-area=no\n"
         "[publish]\n"
         "publish-hinfo=no\n"
         "publish-workstation=no\n";
}

}  // namespace

std::vector<BrowsedService> ParseBrowseOutput(const std::string& output) {
  std::vector<BrowsedService> services;
  std::size_t start = 0;
  while (start < output.size()) {
    std::size_t end = output.find('\n', start);
    if (end == std::string::npos) {
      end = output.size();
    }
    const std::string line = output.substr(start, end - start);
    start = end + 1;
    if (line.rfind("=;", 0) != 0) {
      continue;
    }
    // =;interface;protocol;name;type;domain;host;address;port;txt
    const std::vector<std::string> fields = SplitFields(line, 10);
    if (fields.size() < 9) {
      continue;
    }
    BrowsedService service;
    service.interfaceName = fields[1];
    service.protocol = fields[2];
    service.name = UnescapeAvahiText(fields[3]);
    service.type = fields[4];
    service.domain = fields[5];
    service.hostName = fields[6];
    service.address = fields[7];
    try {
      service.port = static_cast<std::uint16_t>(std::stoul(fields[8]));
    } catch (const std::exception&) {
      continue;
    }
    if (fields.size() > 9) {
      service.txt = ParseTxt(fields[9]);
    }
    services.push_back(std::move(service));
  }
  return services;
}

struct PrivateAvahi::State {
  mutable std::mutex mutex;
  ksstd::testing::TempDir dir{"ks-avahi"};
  std::unique_ptr<ksdbus::testing::PrivateBus> bus;
  std::unique_ptr<ksstd::testing::ChildProcess> daemon;
  std::string hostName = "ks-avahi-test-" + std::to_string(::getpid());
};

std::optional<std::string> PrivateAvahi::Unsupported() {
  static const std::optional<std::string> reason = []() -> std::optional<std::string> {
    if (::geteuid() != 0) {
      return std::string("a private Avahi daemon needs network and mount namespaces, which need root");
    }
    const ksstd::testing::ProcessResult probe =
        ksstd::testing::RunProcess("unshare", {"--net", "--mount", "--", "true"}, {}, std::chrono::seconds(20));
    if (probe.exitCode != std::optional<int>(0)) {
      return "cannot create network namespaces here (unshare --net --mount failed: " + probe.standardError + ")";
    }
    return std::nullopt;
  }();
  return reason;
}

PrivateAvahi& PrivateAvahi::Instance() {
  static PrivateAvahi instance;
  return instance;
}

PrivateAvahi::PrivateAvahi() : m_State(std::make_unique<State>()) {
  m_State->bus = std::make_unique<ksdbus::testing::PrivateBus>();
  // Before any client of this process reads it.
  ::setenv("DBUS_SYSTEM_BUS_ADDRESS", m_State->bus->GetAddress().c_str(), 1);
  m_State->dir.WriteText("avahi-daemon.conf", ConfigurationFor(m_State->hostName));
}

PrivateAvahi::~PrivateAvahi() {
  StopDaemon();
  m_State->bus.reset();
}

void PrivateAvahi::StartDaemon(Duration limit) {
  std::lock_guard lock(m_State->mutex);
  if (m_State->daemon && !m_State->daemon->HasExited()) {
    return;
  }
  m_State->daemon.reset();
  // The daemon's pid file and socket paths are fixed under /run: a tmpfs of
  // the private mount namespace keeps them apart from every other daemon.
  const std::string script =
      "ip link set lo up && ip link set lo multicast on && mount -t tmpfs tmpfs /run && "
      "mkdir -p /run/avahi-daemon && exec avahi-daemon --file=" +
      m_State->dir.PathOf("avahi-daemon.conf") + " --no-drop-root --no-chroot --no-rlimits";
  ksstd::testing::ChildOptions options;
  options.environment = {{"DBUS_SYSTEM_BUS_ADDRESS", m_State->bus->GetAddress()}};
  options.standardError = ksstd::testing::ChildOutput::SameAsStandardOutput();
  m_State->daemon = std::make_unique<ksstd::testing::ChildProcess>(
      "unshare", std::vector<std::string>{"--net", "--mount", "--", "sh", "-c", script}, options);
  const bool started = m_State->daemon->WaitForStdout(
      [](const std::string& text) { return text.find("Server startup complete") != std::string::npos; }, limit);
  if (!started) {
    m_State->daemon->Stop(std::chrono::seconds(5));
    const std::string description = m_State->daemon->Describe();
    m_State->daemon.reset();
    throw std::runtime_error("PrivateAvahi: avahi-daemon did not start: " + description);
  }
}

void PrivateAvahi::StopDaemon() {
  std::lock_guard lock(m_State->mutex);
  if (m_State->daemon) {
    m_State->daemon->Stop(std::chrono::seconds(10));
    m_State->daemon.reset();
  }
}

bool PrivateAvahi::IsDaemonRunning() const {
  std::lock_guard lock(m_State->mutex);
  return m_State->daemon && !m_State->daemon->HasExited();
}

std::string PrivateAvahi::BusAddress() const {
  return m_State->bus->GetAddress();
}

std::string PrivateAvahi::HostName() const {
  return m_State->hostName;
}

std::vector<std::string> PrivateAvahi::NamespaceCommand() const {
  std::lock_guard lock(m_State->mutex);
  if (!m_State->daemon || m_State->daemon->HasExited()) {
    return {};
  }
  return {"nsenter", "--net=/proc/" + std::to_string(m_State->daemon->Pid()) + "/ns/net", "--"};
}

std::vector<BrowsedService> PrivateAvahi::Browse(const std::string& serviceType) const {
  const ksstd::testing::ProcessResult result = ksstd::testing::RunProcess(
      "avahi-browse", {"--resolve", "--parsable", "--terminate", "--no-db-lookup", serviceType},
      {{"DBUS_SYSTEM_BUS_ADDRESS", BusAddress()}}, std::chrono::seconds(30));
  if (result.exitCode != std::optional<int>(0)) {
    throw std::runtime_error("PrivateAvahi: avahi-browse failed: " + result.standardError);
  }
  return ParseBrowseOutput(result.standardOutput);
}

std::optional<BrowsedService> PrivateAvahi::WaitForService(const std::string& serviceType,
                                                           const std::function<bool(const BrowsedService&)>& match,
                                                           Duration limit) const {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    for (const BrowsedService& service : Browse(serviceType)) {
      if (match(service)) {
        return service;
      }
    }
    if (std::chrono::steady_clock::now() > deadline) {
      return std::nullopt;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

bool PrivateAvahi::WaitForNoService(const std::string& serviceType,
                                    const std::function<bool(const BrowsedService&)>& match, Duration limit) const {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    bool found = false;
    for (const BrowsedService& service : Browse(serviceType)) {
      found = found || match(service);
    }
    if (!found) {
      return true;
    }
    if (std::chrono::steady_clock::now() > deadline) {
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

}  // namespace ksavahi::testing
