#include "agent/framework/main_loop_clock.h"

#include "system/process/signal_handler.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <stdexcept>

namespace ksvornick {

SteadyMainLoopClock::SteadyMainLoopClock() : m_WakeFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  if (m_WakeFd < 0) {
    throw std::runtime_error("SteadyMainLoopClock: eventfd failed");
  }
}

SteadyMainLoopClock::~SteadyMainLoopClock() {
  if (m_WakesOnSignals) {
    kssystem::SetSignalWakeDescriptor(-1);
  }
  ::close(m_WakeFd);
}

void SteadyMainLoopClock::WakeOnSignals() {
  kssystem::SetSignalWakeDescriptor(m_WakeFd);
  m_WakesOnSignals = true;
}

IMainLoopClock::TimePoint SteadyMainLoopClock::Now() { return std::chrono::steady_clock::now(); }

void SteadyMainLoopClock::SleepUntil(TimePoint until) {
  for (;;) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Now());
    const int timeout = static_cast<int>(std::clamp<std::int64_t>(left.count(), 0, 60'000));
    pollfd wake{m_WakeFd, POLLIN, 0};
    const int ready = ::poll(&wake, 1, timeout);
    if (ready > 0) {
      std::uint64_t count = 0;
      [[maybe_unused]] const ssize_t taken = ::read(m_WakeFd, &count, sizeof count);
      return;
    }
    // A signal without a wake-up (SIGCHLD) or a spurious return: sleep on.
    if ((ready == 0 || errno == EINTR) && Now() >= until) {
      return;
    }
  }
}

void SteadyMainLoopClock::Wake() {
  const std::uint64_t one = 1;
  [[maybe_unused]] const ssize_t written = ::write(m_WakeFd, &one, sizeof one);
}

}  // namespace ksvornick
