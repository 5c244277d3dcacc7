#include "testing/net/relay_loop.h"

#include <errno.h>
#include <netdb.h>
#include <netinet/in.h>
#include <string.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>
#include <utility>

namespace ksnettest::detail {

void ThrowErrno(const std::string& what) {
  throw std::runtime_error(what + ": " + std::strerror(errno));
}

LoopControl::LoopControl() : m_Wake(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {
  if (!m_Wake.Valid()) {
    ThrowErrno("eventfd");
  }
}

void LoopControl::Wake() {
  const std::uint64_t one = 1;
  // A full counter (EAGAIN) still wakes the loop; nothing else can fail.
  (void)!::write(m_Wake.Get(), &one, sizeof one);
}

void LoopControl::RunOnLoop(const std::function<void()>& task) {
  Pending pending{&task, nullptr, false};
  {
    std::lock_guard<std::mutex> lock(m_Mutex);
    m_Tasks.push_back(&pending);
  }
  Wake();
  std::unique_lock<std::mutex> lock(m_Mutex);
  m_Done.wait(lock, [&] { return pending.done; });
  if (pending.error) {
    std::rethrow_exception(pending.error);
  }
}

void LoopControl::RunPending() {
  std::uint64_t count = 0;
  (void)!::read(m_Wake.Get(), &count, sizeof count);
  std::deque<Pending*> tasks;
  {
    std::lock_guard<std::mutex> lock(m_Mutex);
    tasks.swap(m_Tasks);
  }
  for (Pending* pending : tasks) {
    std::exception_ptr error;
    try {
      (*pending->task)();
    } catch (...) {
      error = std::current_exception();
    }
    std::lock_guard<std::mutex> lock(m_Mutex);
    pending->error = error;
    pending->done = true;
  }
  if (!tasks.empty()) {
    m_Done.notify_all();
  }
}

void LoopControl::RequestStop() {
  m_Stop.store(true);
  Wake();
}

std::uint16_t SocketAddress::Port() const {
  if (storage.ss_family == AF_INET6) {
    return ntohs(reinterpret_cast<const sockaddr_in6*>(&storage)->sin6_port);
  }
  return ntohs(reinterpret_cast<const sockaddr_in*>(&storage)->sin_port);
}

bool SocketAddress::operator==(const SocketAddress& other) const {
  if (storage.ss_family != other.storage.ss_family) {
    return false;
  }
  if (storage.ss_family == AF_INET6) {
    const auto* a = reinterpret_cast<const sockaddr_in6*>(&storage);
    const auto* b = reinterpret_cast<const sockaddr_in6*>(&other.storage);
    return a->sin6_port == b->sin6_port &&
           std::memcmp(&a->sin6_addr, &b->sin6_addr, sizeof a->sin6_addr) == 0;
  }
  const auto* a = reinterpret_cast<const sockaddr_in*>(&storage);
  const auto* b = reinterpret_cast<const sockaddr_in*>(&other.storage);
  return a->sin_port == b->sin_port && a->sin_addr.s_addr == b->sin_addr.s_addr;
}

SocketAddress Resolve(const std::string& host, std::uint16_t port, int socketType) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = socketType;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(port);
  const int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found);
  if (rc != 0 || found == nullptr) {
    throw std::runtime_error("cannot resolve " + host + ": " + ::gai_strerror(rc));
  }
  SocketAddress address;
  std::memcpy(&address.storage, found->ai_addr, found->ai_addrlen);
  address.length = found->ai_addrlen;
  ::freeaddrinfo(found);
  return address;
}

SocketAddress Loopback(int family, std::uint16_t port) {
  SocketAddress address;
  if (family == AF_INET6) {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&address.storage);
    in6->sin6_family = AF_INET6;
    in6->sin6_addr = in6addr_loopback;
    in6->sin6_port = htons(port);
    address.length = sizeof(sockaddr_in6);
  } else {
    auto* in = reinterpret_cast<sockaddr_in*>(&address.storage);
    in->sin_family = AF_INET;
    in->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    in->sin_port = htons(port);
    address.length = sizeof(sockaddr_in);
  }
  return address;
}

ksstd::FileDescriptor BoundSocket(const SocketAddress& address, int socketType, bool shareable) {
  ksstd::FileDescriptor fd(::socket(address.Family(), socketType | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!fd.Valid()) {
    ThrowErrno("socket");
  }
  if (shareable) {
    const int on = 1;
    if (::setsockopt(fd.Get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
        ::setsockopt(fd.Get(), SOL_SOCKET, SO_REUSEPORT, &on, sizeof on) != 0) {
      ThrowErrno("setsockopt SO_REUSEPORT");
    }
  }
  if (::bind(fd.Get(), address.Get(), address.length) != 0) {
    ThrowErrno("bind to port " + std::to_string(address.Port()));
  }
  return fd;
}

std::uint16_t LocalPort(int fd) {
  SocketAddress address;
  address.length = sizeof address.storage;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address.storage), &address.length) != 0) {
    ThrowErrno("getsockname");
  }
  return address.Port();
}

void EnlargeBuffers(int fd) {
  const int size = 4 * 1024 * 1024;
  for (const auto& [force, plain] : {std::pair{SO_RCVBUFFORCE, SO_RCVBUF}, std::pair{SO_SNDBUFFORCE, SO_SNDBUF}}) {
    // The forced variant needs CAP_NET_ADMIN; without it the plain one gets
    // what net.core.[rw]mem_max allows.
    if (::setsockopt(fd, SOL_SOCKET, force, &size, sizeof size) != 0) {
      (void)::setsockopt(fd, SOL_SOCKET, plain, &size, sizeof size);
    }
  }
}

int PollTimeout(Clock::time_point now, Clock::time_point deadline) {
  if (deadline == Clock::time_point::max()) {
    return -1;
  }
  if (deadline <= now) {
    return 0;
  }
  const auto wait = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
  return wait > 1000 ? 1000 : static_cast<int>(wait);
}

}  // namespace ksnettest::detail
