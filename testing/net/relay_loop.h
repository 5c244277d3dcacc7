#pragma once

// What the relays of this folder share: a wake-up descriptor for their poll
// loop, a way for the test's thread to run a change on the loop's thread and
// wait for it, and loopback socket helpers. Private to the relays.

#include "base/file_descriptor.h"

#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <string>

namespace ksnettest::detail {

using Clock = std::chrono::steady_clock;

// Owned by the relay; the loop thread calls WakeFd()/RunPending()/
// StopRequested(), any other thread Wake()/RunOnLoop()/RequestStop().
class LoopControl {
 public:
  LoopControl();
  LoopControl(const LoopControl&) = delete;
  LoopControl& operator=(const LoopControl&) = delete;

  int WakeFd() const { return m_Wake.Get(); }
  void Wake();

  // Runs `task` on the loop thread and returns once it has run; what it
  // throws is thrown here. Never from the loop thread itself, and only while
  // the loop runs (the relays stop it in their destructors only).
  void RunOnLoop(const std::function<void()>& task);

  // Loop thread, after every poll: clears the wake-up and runs the queued
  // tasks in their order.
  void RunPending();

  void RequestStop();
  bool StopRequested() const { return m_Stop.load(); }

 private:
  struct Pending {
    const std::function<void()>* task;
    std::exception_ptr error;
    bool done = false;
  };

  ksstd::FileDescriptor m_Wake;
  std::mutex m_Mutex;
  std::condition_variable m_Done;
  std::deque<Pending*> m_Tasks;  // guarded by m_Mutex, as is Pending::done
  std::atomic<bool> m_Stop{false};
};

// A host name or address literal and a port, resolved once (the relays
// are meant for loopback targets, where this does not wait on a network).
struct SocketAddress {
  sockaddr_storage storage{};
  socklen_t length = 0;

  int Family() const { return storage.ss_family; }
  const sockaddr* Get() const { return reinterpret_cast<const sockaddr*>(&storage); }
  std::uint16_t Port() const;
  bool operator==(const SocketAddress& other) const;
};

// Throws std::runtime_error when `host` does not resolve.
SocketAddress Resolve(const std::string& host, std::uint16_t port, int socketType);

// The loopback address of `family` (AF_INET or AF_INET6) with `port`.
SocketAddress Loopback(int family, std::uint16_t port);

// A non-blocking, close-on-exec socket bound to `address` (port 0: the
// kernel's choice), with SO_REUSEADDR and SO_REUSEPORT when `shareable`.
// Throws std::runtime_error.
ksstd::FileDescriptor BoundSocket(const SocketAddress& address, int socketType, bool shareable);

// The port a bound socket got.
std::uint16_t LocalPort(int fd);

// Large buffers, so that a test that sends a burst of datagrams loses none
// in the kernel, only those the relay chose to drop.
void EnlargeBuffers(int fd);

// Milliseconds for poll() until `deadline`, rounded up so that the loop does
// not spin on a fraction of a millisecond; -1 when there is none.
int PollTimeout(Clock::time_point now, Clock::time_point deadline);

[[noreturn]] void ThrowErrno(const std::string& what);

}  // namespace ksnettest::detail
