#pragma once

// A private message bus for tests: a dbus-daemon of its own with a generated
// session-type configuration, listening on a unix socket inside a temporary
// folder, so tests never touch the machine's system or session bus.
//
//   ksdbus::testing::PrivateBus bus;                // starts the daemon
//   connection->Connect(bus.GetAddress());
//   ...                                             // the destructor stops it
//
// The daemon is a ksstd::testing::ChildProcess and only its own PID is
// reaped, so the fixture leaves other children of the test process alone;
// tests using it still run in an executable of their own, because they reap
// a child. Construction throws std::runtime_error when the daemon does not
// start or does not print its address within the limit.

#include "base/testing/child_process.h"
#include "base/testing/temp_dir.h"

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace ksdbus::testing {

class PrivateBus {
 public:
  explicit PrivateBus(std::chrono::milliseconds startLimit = std::chrono::seconds(10))
      : m_Dir("ks-dbus") {
    m_Dir.WriteText("bus.conf", Configuration(m_Dir.PathOf("bus")));
    // Standard output carries the address; standard error stays the test's,
    // so the daemon's complaints show in its log.
    ksstd::testing::ChildOptions options;
    options.standardError = ksstd::testing::ChildOutput::Inherit();
    m_Daemon.emplace("dbus-daemon",
                     std::vector<std::string>{"--config-file=" + m_Dir.PathOf("bus.conf"), "--nofork", "--nopidfile",
                                              "--print-address=1"},
                     options);
    // The first line the daemon prints; its end or the limit first means it
    // will not serve.
    const bool printed = m_Daemon->WaitForStdout(
        [](const std::string& text) { return text.find('\n') != std::string::npos; }, startLimit);
    if (!printed) {
      Stop();
      throw std::runtime_error("PrivateBus: dbus-daemon printed no address");
    }
    const std::string text = m_Daemon->Stdout();
    m_Address = text.substr(0, text.find('\n'));
  }

  ~PrivateBus() { Stop(); }
  PrivateBus(const PrivateBus&) = delete;
  PrivateBus& operator=(const PrivateBus&) = delete;

  // "unix:path=/tmp/ks-dbus-XXXXXX/bus,guid=..."
  const std::string& GetAddress() const { return m_Address; }
  // -1 once stopped.
  pid_t GetPid() const { return m_Daemon ? m_Daemon->Pid() : -1; }

  // Ends the daemon; connections on it see a disconnect.
  void Stop() {
    if (m_Daemon) {
      m_Daemon->Stop(std::chrono::seconds(10));
      m_Daemon.reset();
    }
  }

 private:
  static std::string Configuration(const std::string& socketPath) {
    return "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
           " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
           "<busconfig>\n"
           "  <type>session</type>\n"
           "  <listen>unix:path=" +
           socketPath +
           "</listen>\n"
           "  <auth>EXTERNAL</auth>\n"
           "  <policy context=\"default\">\n"
           "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
           "    <allow eavesdrop=\"true\"/>\n"
           "    <allow own=\"*\"/>\n"
           "  </policy>\n"
           "</busconfig>\n";
  }

  ksstd::testing::TempDir m_Dir;
  std::optional<ksstd::testing::ChildProcess> m_Daemon;
  std::string m_Address;
};

}  // namespace ksdbus::testing
