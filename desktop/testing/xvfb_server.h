#pragma once

// A private X server for tests: Xvfb on a display number it picks itself
// (-displayfd), reachable only through its local socket, at 100 DPI. The
// constructor returns once the server accepts connections; the destructor
// stops it. A missing Xvfb is a broken test setup and throws.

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

namespace ksdesktop::testing {

class XvfbServer {
 public:
  struct Options {
    std::string screen = "1920x1080x24";
    bool randr = true;
  };

  XvfbServer() : XvfbServer(Options()) {}
  explicit XvfbServer(const Options& options) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
      throw std::runtime_error("pipe failed");
    }
    // The child gets the pipe's write end as descriptor 3 and nothing else
    // of ours.
    // -terminate: the server also ends with its last client, so a test
    // process that Xlib ends on a protocol error leaves no server behind.
    std::vector<std::string> args = {"Xvfb", "-displayfd", "3", "-nolisten", "tcp", "-terminate"};
    args.insert(args.end(), {"-screen", "0", options.screen, "-dpi", "100"});
    args.insert(args.end(), {options.randr ? "+extension" : "-extension", "RANDR"});
    std::vector<char*> argv;
    for (std::string& arg : args) {
      argv.push_back(arg.data());
    }
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 3);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    const int spawned = ::posix_spawnp(&m_Pid, "Xvfb", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    if (spawned != 0) {
      ::close(fds[0]);
      m_Pid = -1;
      throw std::runtime_error("cannot start Xvfb (install the packages of scripts/setup)");
    }
    // The server writes its display number once it listens; EOF means it died.
    std::string number;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (number.empty() || number.back() != '\n') {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      pollfd pfd{fds[0], POLLIN, 0};
      if (left.count() <= 0 || ::poll(&pfd, 1, static_cast<int>(left.count())) <= 0) {
        break;
      }
      char c = 0;
      if (::read(fds[0], &c, 1) != 1) {
        break;
      }
      number += c;
    }
    ::close(fds[0]);
    if (number.empty() || number.back() != '\n') {
      Stop();
      throw std::runtime_error("Xvfb did not report a display");
    }
    number.pop_back();
    m_Display = ":" + number;
  }

  ~XvfbServer() { Stop(); }
  XvfbServer(const XvfbServer&) = delete;
  XvfbServer& operator=(const XvfbServer&) = delete;

  const std::string& GetDisplayName() const { return m_Display; }

 private:
  void Stop() {
    if (m_Pid > 0) {
      ::kill(m_Pid, SIGTERM);
      int status = 0;
      ::waitpid(m_Pid, &status, 0);
      m_Pid = -1;
    }
  }

  pid_t m_Pid = -1;
  std::string m_Display;
};

}  // namespace ksdesktop::testing
