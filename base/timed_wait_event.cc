#include "base/timed_wait_event.h"

#include <boost/thread/condition_variable.hpp>
#include <boost/thread/mutex.hpp>

#include <ctime>

namespace ksstd {

namespace {

boost::posix_time::time_duration MonotonicNow() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return boost::posix_time::seconds(ts.tv_sec) + boost::posix_time::microseconds(ts.tv_nsec / 1000);
}

}  // namespace

// Mutex and condition variable on the heap keep boost.thread out of the
// header. The condition variable waits on the monotonic clock.
struct TimedWaitEvent::Block {
  boost::mutex mutex;
  boost::condition_variable condition;
};

TimedWaitEvent::TimedWaitEvent(std::int32_t autoReset)
    : m_Block(std::make_unique<Block>()), m_AutoReset(autoReset) {}

TimedWaitEvent::~TimedWaitEvent() = default;

void TimedWaitEvent::SetState(std::int32_t state, bool broadcast) {
  boost::unique_lock<boost::mutex> lock(m_Block->mutex);
  m_State = state;
  if (broadcast) {
    m_Block->condition.notify_all();
  } else {
    m_Block->condition.notify_one();
  }
}

void TimedWaitEvent::Reset() {
  boost::unique_lock<boost::mutex> lock(m_Block->mutex);
  m_State = kPending;
}

void TimedWaitEvent::ResetIf(std::int32_t mask) {
  boost::unique_lock<boost::mutex> lock(m_Block->mutex);
  if ((m_State & mask) != 0) {
    m_State = kPending;
  }
}

std::int32_t TimedWaitEvent::GetState() const {
  boost::unique_lock<boost::mutex> lock(m_Block->mutex);
  return m_State;
}

std::int32_t TimedWaitEvent::WaitFor(boost::posix_time::time_duration timeout) {
  const bool unlimited = timeout.is_not_a_date_time() || timeout.is_pos_infinity();
  // -infinity has no remaining time to wait for: it behaves like a zero
  // timeout instead of a special duration that would never time out.
  if (timeout.is_neg_infinity()) {
    timeout = boost::posix_time::time_duration(0, 0, 0);
  }
  const boost::posix_time::time_duration deadline = MonotonicNow() + timeout;
  boost::posix_time::time_duration remaining = timeout;

  boost::unique_lock<boost::mutex> lock(m_Block->mutex);
  while (m_State == kPending) {
    if (unlimited) {
      m_Block->condition.wait(lock);
    } else {
      const bool woken = m_Block->condition.timed_wait(lock, remaining);
      if (!woken && m_State == kPending) {
        m_State = kTimedOut;
      }
      remaining = deadline - MonotonicNow();
    }
  }
  const std::int32_t outcome = m_State;
  if (m_AutoReset != 0) {
    m_State = kPending;
  }
  return outcome;
}

std::int32_t TimedWaitEvent::WaitFor(std::chrono::nanoseconds timeout) {
  return WaitFor(boost::posix_time::microseconds(
      std::chrono::duration_cast<std::chrono::microseconds>(timeout).count()));
}

}  // namespace ksstd
