#pragma once

// The waits of the command-line commands that last seconds, injectable so
// that tests run them without waiting.

#include <chrono>
#include <functional>

namespace ksvornick {

// Waits for something to become ready, at most `limit`. `waitReady` waits
// up to the given time and says whether it became ready; the default wait
// just passes the limit on, a test's wait may pass a shorter time (and so
// act as if the limit passed) after recording the limit.
using TimedWait = std::function<bool(std::chrono::milliseconds limit,
                                     const std::function<bool(std::chrono::milliseconds)>& waitReady)>;

inline bool WaitWithin(const TimedWait& wait, std::chrono::milliseconds limit,
                       const std::function<bool(std::chrono::milliseconds)>& waitReady) {
  return wait ? wait(limit, waitReady) : waitReady(limit);
}

}  // namespace ksvornick
