#pragma once

// Waits for something another thread makes true. The limit only bounds how
// long a broken test hangs; nothing is asserted about time.

#include <chrono>
#include <thread>

namespace ksstd::testing {

template <typename Predicate>
bool WaitUntil(Predicate predicate, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!predicate()) {
    if (std::chrono::steady_clock::now() > deadline) {
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace ksstd::testing
