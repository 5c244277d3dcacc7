#pragma once

// Event counts of one UDP connection, simple connection or collective socket.
// Counts accumulate per interval and in running totals; once an interval has
// lasted `intervalSeconds`, the next counted event (other than the per-packet
// "ps"/"pr" counts, which are too frequent to drive the log) writes the
// interval's counts in one Info line and starts a new interval:
//   "UdpConnection[<address>]: UDP statistics: wa=1 nb=2 "
// Destruction writes what the last interval counted.
//
// Thread safety: every operation takes the object's mutex; the connection,
// its buffer factory and its socket count from different threads. The log
// line is written after the mutex is released.

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

#include "net/udp/udp_statistics_interface.h"

namespace ksasiolib {

class UDPStatistics final : public IUdpStatistics {
 public:
  // Monotonic time since an arbitrary origin.
  using MonotonicClock = std::function<std::chrono::nanoseconds()>;

  // The collective UDP socket logs every 30 s.
  static constexpr uint64_t kCollectiveSocketIntervalSeconds = 30;

  // Times intervals on the steady clock.
  explicit UDPStatistics(uint64_t intervalSeconds);
  // `clock` must not be empty.
  UDPStatistics(uint64_t intervalSeconds, MonotonicClock clock);
  ~UDPStatistics() override;
  UDPStatistics(const UDPStatistics&) = delete;
  UDPStatistics& operator=(const UDPStatistics&) = delete;

  void Add(uint32_t event, uint64_t count) override;
  Counts GetTotals() const override;
  void Flush() override;

 private:
  // Takes the interval's text and starts a new interval; caller holds m_Mutex.
  std::string TakeIntervalText();
  void WriteLine(const std::string& text) const;

  const uint64_t m_IntervalSeconds;
  const MonotonicClock m_Clock;
  mutable std::mutex m_Mutex;
  Counts m_Interval;
  Counts m_Totals;
  std::chrono::nanoseconds m_LastLogTime;
};

}  // namespace ksasiolib
