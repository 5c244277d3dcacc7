#pragma once

// The service manager's end of the readiness protocol for tests: a datagram
// socket in the abstract namespace, named the way NOTIFY_SOCKET names it
// ("@..."), unique per process and instance.

#include "base/file_descriptor.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <stdexcept>
#include <string>
#include <vector>

namespace kssystemdclient::testing {

class NotifySocket {
 public:
  NotifySocket() : m_Fd(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
    if (!m_Fd.IsValid()) {
      throw std::runtime_error("socket failed");
    }
    static int counter = 0;
    const std::string name = "ks-notify-test-" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::copy(name.begin(), name.end(), address.sun_path + 1);
    const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
    if (::bind(m_Fd.Get(), reinterpret_cast<const sockaddr*>(&address), length) != 0) {
      throw std::runtime_error("bind failed");
    }
    m_Address = "@" + name;
  }

  const std::string& Address() const { return m_Address; }

  // Every datagram that arrived since the last call. sd_notify has sent its
  // datagram when it returns, so nothing is waited for.
  std::vector<std::string> Take() {
    std::vector<std::string> messages;
    char buffer[4096];
    for (;;) {
      const ssize_t n = ::recv(m_Fd.Get(), buffer, sizeof buffer, MSG_DONTWAIT);
      if (n < 0) {
        if (errno == EINTR) {
          continue;
        }
        break;
      }
      messages.emplace_back(buffer, static_cast<std::size_t>(n));
    }
    return messages;
  }

 private:
  ksstd::FileDescriptor m_Fd;
  std::string m_Address;
};

}  // namespace kssystemdclient::testing
