#pragma once

// Lets one thread wait, with or without a time limit, until another reports
// an outcome: set, timed out or cancelled.
//
//   ksstd::TimedWaitEvent answered(1);
//   ... another thread: answered.Set(false);
//   if (answered.WaitFor(std::chrono::milliseconds(500)) == ksstd::TimedWaitEvent::kSet) ...

#include <boost/date_time/posix_time/posix_time_duration.hpp>

#include <chrono>
#include <cstdint>
#include <memory>

namespace ksstd {

class TimedWaitEvent {
 public:
  static constexpr std::int32_t kPending = 0;
  static constexpr std::int32_t kSet = 1;
  static constexpr std::int32_t kTimedOut = 2;
  static constexpr std::int32_t kCancelled = 4;

  // autoReset non-zero: every completed wait puts the state back to pending.
  explicit TimedWaitEvent(std::int32_t autoReset);
  ~TimedWaitEvent();
  TimedWaitEvent(const TimedWaitEvent&) = delete;
  TimedWaitEvent& operator=(const TimedWaitEvent&) = delete;

  // Stores the state and wakes all waiters (broadcast) or one.
  void SetState(std::int32_t state, bool broadcast);
  void Set(bool broadcast) { SetState(kSet, broadcast); }
  void Cancel(bool broadcast) { SetState(kCancelled, broadcast); }
  void Reset();
  // Back to pending only when (state & mask) != 0.
  void ResetIf(std::int32_t mask);
  std::int32_t GetState() const;

  // Waits while the state is pending; returns the state that ended the wait.
  // Not-a-date-time and +infinity wait without limit; a zero, negative or
  // -infinity timeout gives kTimedOut unless the state is already set.
  std::int32_t WaitFor(boost::posix_time::time_duration timeout);
  // Whole microseconds of the timeout count.
  std::int32_t WaitFor(std::chrono::nanoseconds timeout);

 private:
  struct Block;
  std::unique_ptr<Block> m_Block;
  std::int32_t m_State = kPending;
  const std::int32_t m_AutoReset;
};

}  // namespace ksstd
