#pragma once

// Where the pieces of a UDP connection count their events. The connection,
// the simple connection and the collective socket each own one counter set
// (UDPStatistics, net/udp/udp_statistics.h) that logs its interval counts;
// the parts they create (command-buffer factory, loss control, flow control)
// count into their owner's set through this interface. Every operation may be
// called from any thread.

#include <cstdint>
#include <map>

namespace ksasiolib {

class IUdpStatistics {
 public:
  // The event kinds, named after the short names the log line prints
  // (UdpStatisticsEventName). Which occurrence is counted under which kind is
  // fixed by the code that counts.
  enum Event : uint32_t {
    kRf = 0,
    kIp = 1,
    kWa = 2,
    kDp = 3,
    kNf = 4,
    kRrp = 5,
    kPrp = 6,
    kScf = 7,
    kNb = 8,
    kCdp = 9,
    kFc = 10,
    kSi = 11,
    kPs = 12,
    kPr = 13,
    kRp = 14,
    kFpr = 15,
    kFpl = 16,
  };
  static constexpr uint32_t kEventCount = 17;
  static constexpr uint32_t kEventNewBuffer = kNb;  // a buffer was allocated, the pool had none

  using Counts = std::map<uint32_t, uint64_t>;

  virtual ~IUdpStatistics() = default;
  virtual void Add(uint32_t event, uint64_t count) = 0;
  // The running totals since creation, per event.
  virtual Counts GetTotals() const = 0;
  // Writes the counts of the current interval and starts a new one.
  virtual void Flush() = 0;
};

// The short name of an event ("rf", "nb", ...), or null for a number outside
// the known kinds (the log line prints such an event as its decimal value).
const char* UdpStatisticsEventName(uint32_t event);

}  // namespace ksasiolib
