#pragma once

// A private message bus for tests: a dbus-daemon of its own with a generated
// session-type configuration, listening on a unix socket inside a temporary
// folder, so tests never touch the machine's system or session bus.
//
//   ksdbus::testing::PrivateBus bus;                // starts the daemon
//   connection->Connect(bus.GetAddress());
//   ...                                             // the destructor stops it
//
// The daemon is started with posix_spawn and only its own PID is reaped, so
// the fixture leaves other children of the test process alone; tests using it
// still run in an executable of their own, because they reap a child.
// Construction throws std::runtime_error when the daemon does not start or
// does not print its address within the limit.

#include "base/testing/temp_dir.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>
#include <string>
#include <vector>

extern char** environ;

namespace ksdbus::testing {

class PrivateBus {
 public:
  explicit PrivateBus(std::chrono::milliseconds startLimit = std::chrono::seconds(10)) : m_Dir("ks-dbus") {
    m_Dir.WriteText("bus.conf", Configuration(m_Dir.PathOf("bus")));
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
      throw std::runtime_error("PrivateBus: pipe failed");
    }
    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    // dup2 clears close-on-exec on the daemon's standard output only.
    ::posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    const std::string config = "--config-file=" + m_Dir.PathOf("bus.conf");
    std::vector<std::string> words = {"dbus-daemon", config, "--nofork", "--nopidfile", "--print-address=1"};
    std::vector<char*> argv;
    for (std::string& word : words) {
      argv.push_back(word.data());
    }
    argv.push_back(nullptr);
    const int spawned = ::posix_spawnp(&m_Pid, "dbus-daemon", &actions, nullptr, argv.data(), environ);
    ::posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    if (spawned != 0) {
      ::close(fds[0]);
      m_Pid = -1;
      throw std::runtime_error("PrivateBus: cannot start dbus-daemon");
    }
    m_Address = ReadAddress(fds[0], startLimit);
    ::close(fds[0]);
    if (m_Address.empty()) {
      Stop();
      throw std::runtime_error("PrivateBus: dbus-daemon printed no address");
    }
  }

  ~PrivateBus() { Stop(); }
  PrivateBus(const PrivateBus&) = delete;
  PrivateBus& operator=(const PrivateBus&) = delete;

  // "unix:path=/tmp/ks-dbus-XXXXXX/bus,guid=..."
  const std::string& GetAddress() const { return m_Address; }
  pid_t GetPid() const { return m_Pid; }

  // Ends the daemon; connections on it see a disconnect.
  void Stop() {
    if (m_Pid <= 0) {
      return;
    }
    ::kill(m_Pid, SIGTERM);
    int status = 0;
    while (::waitpid(m_Pid, &status, 0) < 0 && errno == EINTR) {
    }
    m_Pid = -1;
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

  // The first line the daemon prints, or empty when it ends or the limit
  // passes first.
  static std::string ReadAddress(int fd, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    std::string text;
    while (text.find('\n') == std::string::npos) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) {
        return std::string();
      }
      pollfd entry{fd, POLLIN, 0};
      const int ready = ::poll(&entry, 1, static_cast<int>(left.count()));
      if (ready < 0 && errno == EINTR) {
        continue;
      }
      if (ready <= 0) {
        return std::string();
      }
      char buffer[256];
      const ssize_t count = ::read(fd, buffer, sizeof buffer);
      if (count <= 0) {
        return std::string();
      }
      text.append(buffer, static_cast<std::size_t>(count));
    }
    return text.substr(0, text.find('\n'));
  }

  ksstd::testing::TempDir m_Dir;
  pid_t m_Pid = -1;
  std::string m_Address;
};

}  // namespace ksdbus::testing
