#pragma once

// A private MQTT broker and subscriber for tests, both the distribution's
// own programs. The broker listens on 127.0.0.1 only, on a port picked from
// the free ones (another test taking it first makes the broker fail to
// start; then it tries again with a new port). The subscriber is
// mosquitto_sub in debug mode, which says when its subscription stands, so
// a test publishes only after that. Use them only from test executables of
// their own: they start and reap child processes. A missing program is a
// broken test setup and throws.

#include "base/testing/temp_dir.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace ksmqtt::testing {

namespace detail {

// Spawns `argv` with standard input from /dev/null and standard output and
// error into `outputFd` (or /dev/null when -1). Throws when it cannot start.
inline pid_t Spawn(const std::vector<std::string>& args, int outputFd) {
  std::vector<std::string> copy = args;
  std::vector<char*> argv;
  for (std::string& arg : copy) {
    argv.push_back(arg.data());
  }
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  if (outputFd >= 0) {
    posix_spawn_file_actions_adddup2(&actions, outputFd, 1);
    posix_spawn_file_actions_adddup2(&actions, outputFd, 2);
  } else {
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  }
  pid_t pid = -1;
  const int spawned = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) {
    throw std::runtime_error("cannot start " + args[0] + " (install the packages of scripts/setup)");
  }
  return pid;
}

// SIGTERM, then SIGKILL when the child has not ended after a while.
inline void Stop(pid_t& pid) {
  if (pid <= 0) {
    return;
  }
  ::kill(pid, SIGTERM);
  int status = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (::waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  pid = -1;
}

inline uint16_t PickFreeLoopbackPort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    throw std::runtime_error("socket failed");
  }
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = 0;
  socklen_t length = sizeof address;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    ::close(fd);
    throw std::runtime_error("cannot bind a loopback port");
  }
  ::close(fd);
  return ntohs(address.sin_port);
}

inline bool Accepts(uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    return false;
  }
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  const bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return connected;
}

}  // namespace detail

class MosquittoBroker {
 public:
  MosquittoBroker() : m_Directory("ks-mosquitto") {
    for (int attempt = 0; attempt < 5; ++attempt) {
      if (TryStart(detail::PickFreeLoopbackPort())) {
        return;
      }
    }
    throw std::runtime_error("mosquitto did not start; its log: " + ReadLog());
  }
  ~MosquittoBroker() {
    Resume();
    detail::Stop(m_Pid);
  }
  MosquittoBroker(const MosquittoBroker&) = delete;
  MosquittoBroker& operator=(const MosquittoBroker&) = delete;

  uint16_t Port() const { return m_Port; }
  // A stalled broker: it keeps its connections but reads nothing.
  void Pause() const { ::kill(m_Pid, SIGSTOP); }
  void Resume() const { ::kill(m_Pid, SIGCONT); }
  std::string ReadLog() const {
    try {
      return m_Directory.ReadText("broker.log");
    } catch (const std::exception&) {
      return {};
    }
  }

 private:
  bool TryStart(uint16_t port) {
    m_Directory.WriteText("mosquitto.conf", "listener " + std::to_string(port) +
                                                " 127.0.0.1\nallow_anonymous true\npersistence false\n");
    const int log = ::open(m_Directory.PathOf("broker.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (log < 0) {
      throw std::runtime_error("cannot create the broker log");
    }
    m_Pid = detail::Spawn({"/usr/sbin/mosquitto", "-c", m_Directory.PathOf("mosquitto.conf")}, log);
    ::close(log);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
      int status = 0;
      if (::waitpid(m_Pid, &status, WNOHANG) == m_Pid) {
        m_Pid = -1;  // the port was taken meanwhile
        return false;
      }
      if (detail::Accepts(port)) {
        m_Port = port;
        return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    detail::Stop(m_Pid);
    return false;
  }

  ksstd::testing::TempDir m_Directory;
  pid_t m_Pid = -1;
  uint16_t m_Port = 0;
};

// mosquitto_sub -C <count> -W <timeoutSeconds> on one topic filter; every
// received message is one line of JSON (-F %j) in its output.
class MosquittoSubscriber {
 public:
  MosquittoSubscriber(uint16_t port, const std::string& topic, int count, int timeoutSeconds) {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) {
      throw std::runtime_error("pipe failed");
    }
    try {
      // stdbuf: into a pipe, mosquitto_sub would hold its lines back until
      // it ends, the confirmation of the subscription among them.
      m_Pid = detail::Spawn({"/usr/bin/stdbuf", "-oL", "/usr/bin/mosquitto_sub", "-h", "127.0.0.1", "-p",
                             std::to_string(port), "-t", topic, "-C", std::to_string(count), "-W",
                             std::to_string(timeoutSeconds), "-d", "-F", "%j"},
                            ends[1]);
    } catch (...) {
      ::close(ends[0]);
      ::close(ends[1]);
      throw;
    }
    ::close(ends[1]);
    m_Output = ends[0];
  }
  ~MosquittoSubscriber() {
    detail::Stop(m_Pid);
    if (m_Output >= 0) {
      ::close(m_Output);
    }
  }
  MosquittoSubscriber(const MosquittoSubscriber&) = delete;
  MosquittoSubscriber& operator=(const MosquittoSubscriber&) = delete;

  // Whether the broker confirmed the subscription in time.
  bool WaitSubscribed(std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (m_Text.find("received SUBACK") == std::string::npos) {
      if (!ReadSome(deadline)) {
        return false;
      }
    }
    return true;
  }

  // Reads until mosquitto_sub ends (after `count` messages or its time-out)
  // and returns the JSON lines of the received messages; `exitCode` gets
  // its exit status (-1 when it did not end normally).
  std::vector<std::string> Finish(int& exitCode, std::chrono::milliseconds limit = std::chrono::seconds(60)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (ReadSome(deadline)) {
    }
    exitCode = -1;
    while (m_Pid > 0) {
      int status = 0;
      if (::waitpid(m_Pid, &status, WNOHANG) == m_Pid) {
        exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        m_Pid = -1;
      } else if (std::chrono::steady_clock::now() > deadline) {
        detail::Stop(m_Pid);
      } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    }
    std::vector<std::string> messages;
    std::size_t start = 0;
    while (start < m_Text.size()) {
      std::size_t end = m_Text.find('\n', start);
      if (end == std::string::npos) {
        end = m_Text.size();
      }
      const std::string line = m_Text.substr(start, end - start);
      if (!line.empty() && line.front() == '{') {
        messages.push_back(line);
      }
      start = end + 1;
    }
    return messages;
  }

  const std::string& Output() const { return m_Text; }

 private:
  // False at the end of the output or at the deadline.
  bool ReadSome(std::chrono::steady_clock::time_point deadline) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd pfd{m_Output, POLLIN, 0};
    if (left.count() <= 0 || ::poll(&pfd, 1, static_cast<int>(left.count())) <= 0) {
      return false;
    }
    char buffer[4096];
    const ssize_t n = ::read(m_Output, buffer, sizeof buffer);
    if (n <= 0) {
      return false;
    }
    m_Text.append(buffer, static_cast<std::size_t>(n));
    return true;
  }

  pid_t m_Pid = -1;
  int m_Output = -1;
  std::string m_Text;
};

}  // namespace ksmqtt::testing
