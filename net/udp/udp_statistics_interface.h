#pragma once

// Where the pieces of a UDP connection count their events. The connection,
// the simple connection and the collective socket each own one counter set
// that logs its interval counts; the parts they create (command-buffer
// factory, loss control, flow control) count into their owner's set through
// this interface. Add may be called from any thread.

#include <cstdint>

namespace ksasiolib {

class IUdpStatistics {
 public:
  // Event numbers that the log line prints by short name.
  static constexpr uint32_t kEventNewBuffer = 8;  // "nb": a buffer was allocated, the pool had none

  virtual ~IUdpStatistics() = default;
  virtual void Add(uint32_t event, uint64_t count) = 0;
};

}  // namespace ksasiolib
