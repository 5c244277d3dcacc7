#pragma once

// A private MQTT broker and subscriber for tests, both the distribution's
// own programs. The broker listens on 127.0.0.1 only, on a port picked from
// the free ones (another test taking it first makes the broker fail to
// start; then it tries again with a new port). The subscriber is
// mosquitto_sub in debug mode, which says when its subscription stands, so
// a test publishes only after that. Use them only from test executables of
// their own: they start and reap child processes. A missing program is a
// broken test setup and throws.

#include "base/file_descriptor.h"
#include "base/testing/child_process.h"
#include "base/testing/temp_dir.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace ksmqtt::testing {

namespace detail {

// A broker or subscriber that does not end on SIGTERM within this is killed.
constexpr std::chrono::seconds kStopGrace{10};

inline uint16_t PickFreeLoopbackPort() {
  const ksstd::FileDescriptor fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.IsValid()) {
    throw std::runtime_error("socket failed");
  }
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = 0;
  socklen_t length = sizeof address;
  if (::bind(fd.Get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::getsockname(fd.Get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    throw std::runtime_error("cannot bind a loopback port");
  }
  return ntohs(address.sin_port);
}

inline bool Accepts(uint16_t port) {
  const ksstd::FileDescriptor fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.IsValid()) {
    return false;
  }
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  return ::connect(fd.Get(), reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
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
    if (m_Process) {
      Resume();
      m_Process->Stop(detail::kStopGrace);
    }
  }
  MosquittoBroker(const MosquittoBroker&) = delete;
  MosquittoBroker& operator=(const MosquittoBroker&) = delete;

  uint16_t Port() const { return m_Port; }
  // A stalled broker: it keeps its connections but reads nothing.
  void Pause() const { m_Process->Signal(SIGSTOP); }
  void Resume() const { m_Process->Signal(SIGCONT); }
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
    ksstd::testing::ChildOptions options;
    options.standardOutput = ksstd::testing::ChildOutput::File(m_Directory.PathOf("broker.log"));
    options.standardError = ksstd::testing::ChildOutput::SameAsStandardOutput();
    m_Process.emplace("/usr/sbin/mosquitto", std::vector<std::string>{"-c", m_Directory.PathOf("mosquitto.conf")},
                      options);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
      if (m_Process->HasExited()) {
        m_Process.reset();  // the port was taken meanwhile
        return false;
      }
      if (detail::Accepts(port)) {
        m_Port = port;
        return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    m_Process->Stop(detail::kStopGrace);
    m_Process.reset();
    return false;
  }

  ksstd::testing::TempDir m_Directory;
  std::optional<ksstd::testing::ChildProcess> m_Process;
  uint16_t m_Port = 0;
};

// mosquitto_sub -C <count> -W <timeoutSeconds> on one topic filter; every
// received message is one line of JSON (-F %j) in its output.
class MosquittoSubscriber {
 public:
  // stdbuf: into a pipe, mosquitto_sub would hold its lines back until it
  // ends, the confirmation of the subscription among them.
  MosquittoSubscriber(uint16_t port, const std::string& topic, int count, int timeoutSeconds)
      : m_Process("/usr/bin/stdbuf",
                  {"-oL", "/usr/bin/mosquitto_sub", "-h", "127.0.0.1", "-p", std::to_string(port), "-t", topic, "-C",
                   std::to_string(count), "-W", std::to_string(timeoutSeconds), "-d", "-F", "%j"},
                  Options()) {}
  ~MosquittoSubscriber() { m_Process.Stop(detail::kStopGrace); }
  MosquittoSubscriber(const MosquittoSubscriber&) = delete;
  MosquittoSubscriber& operator=(const MosquittoSubscriber&) = delete;

  // Whether the broker confirmed the subscription in time.
  bool WaitSubscribed(std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    return m_Process.WaitForStdout(
        [](const std::string& text) { return text.find("received SUBACK") != std::string::npos; }, limit);
  }

  // Waits until mosquitto_sub ends (after `count` messages or its time-out)
  // and returns the JSON lines of the received messages; `exitCode` gets
  // its exit status (-1 when it did not end normally in time; it is stopped
  // then).
  std::vector<std::string> Finish(int& exitCode, std::chrono::milliseconds limit = std::chrono::seconds(60)) {
    std::optional<int> code = m_Process.WaitForExit(limit);
    if (!m_Process.HasExited()) {
      code = m_Process.Stop(detail::kStopGrace);
    }
    exitCode = code.value_or(-1);
    const std::string text = m_Process.Stdout();
    std::vector<std::string> messages;
    std::size_t start = 0;
    while (start < text.size()) {
      std::size_t end = text.find('\n', start);
      if (end == std::string::npos) {
        end = text.size();
      }
      const std::string line = text.substr(start, end - start);
      if (!line.empty() && line.front() == '{') {
        messages.push_back(line);
      }
      start = end + 1;
    }
    return messages;
  }

  std::string Output() const { return m_Process.Stdout(); }

 private:
  // Its debug lines and messages in one text, in the order written.
  static ksstd::testing::ChildOptions Options() {
    ksstd::testing::ChildOptions options;
    options.standardError = ksstd::testing::ChildOutput::SameAsStandardOutput();
    return options;
  }

  ksstd::testing::ChildProcess m_Process;
};

}  // namespace ksmqtt::testing
