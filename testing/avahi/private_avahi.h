#pragma once

// A real Avahi daemon for tests, cut off from the machine's own daemon and
// from the network:
//
//   - a private message bus (dbus-daemon with a socket in a temporary
//     folder); DBUS_SYSTEM_BUS_ADDRESS of the test process points at it, so
//     the Avahi client library in the test process and the avahi tools the
//     harness runs talk to the private daemon only;
//   - avahi-daemon in a network namespace and a mount namespace of its own
//     (`unshare --net --mount`): its only interface is the namespace's
//     loopback, brought up and made multicast-capable, and a tmpfs over /run
//     holds its fixed pid file and socket, so several test processes may run
//     their daemons side by side.
//
// The test process itself stays in the machine's namespaces: an Avahi
// client never touches the network, it asks the daemon over the bus, whose
// socket is a path in the file system and reachable from any network
// namespace. What must run inside the daemon's network namespace is started
// with the prefix NamespaceCommand() gives.
//
// The bus address is read by the D-Bus library once per process, so there
// is one harness per test process (Instance()); the daemon can be stopped
// and started again under it, the bus stays until the process ends.
//
//   if (auto reason = ksavahi::testing::PrivateAvahi::Unsupported()) GTEST_SKIP() << *reason;
//   auto& avahi = ksavahi::testing::PrivateAvahi::Instance();
//   avahi.StartDaemon();
//   ... publish through the Avahi client library ...
//   auto found = avahi.WaitForService("_kestrune._tcp", [](const auto& s) { return s.name == "x"; });
//
// Start failures throw std::runtime_error (a missing program is a broken
// setup, not a skip). The harness starts and reaps children: tests using it
// run in an executable of their own.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace ksavahi::testing {

// One resolved service as `avahi-browse -rpt` reports it.
struct BrowsedService {
  std::string interfaceName;  // "lo"
  std::string protocol;       // "IPv4" or "IPv6"
  std::string name;           // unescaped
  std::string type;
  std::string domain;
  std::string hostName;
  std::string address;
  std::uint16_t port = 0;
  // In the order the daemon sends them, unquoted and unescaped.
  std::vector<std::string> txt;
};

// Parses the resolved ("=") lines of `avahi-browse -p` output; other lines
// are skipped.
std::vector<BrowsedService> ParseBrowseOutput(const std::string& output);

class PrivateAvahi {
 public:
  using Duration = std::chrono::steady_clock::duration;

  // Why a private daemon cannot be made here (not root, no namespaces), or
  // nothing when it can. The one reason for a test to skip.
  static std::optional<std::string> Unsupported();

  // The harness of this process; starts the private bus on first use.
  static PrivateAvahi& Instance();

  PrivateAvahi(const PrivateAvahi&) = delete;
  PrivateAvahi& operator=(const PrivateAvahi&) = delete;

  // Starts the daemon unless it runs, and waits until it has registered its
  // host name (clients then see it running).
  void StartDaemon(Duration limit = std::chrono::seconds(20));
  // Stops the daemon (SIGTERM); clients see it leave the bus.
  void StopDaemon();
  bool IsDaemonRunning() const;

  // "unix:path=..." of the private bus.
  std::string BusAddress() const;
  // The daemon's host name without ".local".
  std::string HostName() const;
  // {"nsenter", "--net=/proc/<daemon>/ns/net", "--"}: a prefix that runs a
  // program in the daemon's network namespace. Empty while no daemon runs.
  std::vector<std::string> NamespaceCommand() const;

  // One `avahi-browse -rpt <type>` run: what the daemon knows now.
  std::vector<BrowsedService> Browse(const std::string& serviceType) const;
  // Browses until a service matches; nothing at the limit.
  std::optional<BrowsedService> WaitForService(const std::string& serviceType,
                                               const std::function<bool(const BrowsedService&)>& match,
                                               Duration limit = std::chrono::seconds(20)) const;
  // Browses until no service matches; false at the limit.
  bool WaitForNoService(const std::string& serviceType, const std::function<bool(const BrowsedService&)>& match,
                        Duration limit = std::chrono::seconds(20)) const;

 private:
  PrivateAvahi();
  ~PrivateAvahi();

  struct State;
  std::unique_ptr<State> m_State;
};

}  // namespace ksavahi::testing
