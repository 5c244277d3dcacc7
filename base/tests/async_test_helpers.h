#pragma once

// Small helpers for tests of asynchronous code: a counter that tests wait on
// with generous time-outs, and a pool that stops itself when it goes away.

#include "base/basic_io_service.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace ksasyncwrapper::testing {

// Long enough for a loaded two-core machine running sanitizer builds.
inline constexpr std::chrono::seconds kEventTimeout{20};

class EventCounter {
 public:
  void Add(int n = 1) {
    {
      std::lock_guard lock(m_Mutex);
      m_Count += n;
    }
    m_Changed.notify_all();
  }
  int Count() const {
    std::lock_guard lock(m_Mutex);
    return m_Count;
  }
  // Whether the count reached `n` within the time-out.
  bool WaitFor(int n, std::chrono::milliseconds timeout = kEventTimeout) {
    std::unique_lock lock(m_Mutex);
    return m_Changed.wait_for(lock, timeout, [&] { return m_Count >= n; });
  }

 private:
  mutable std::mutex m_Mutex;
  std::condition_variable m_Changed;
  int m_Count = 0;
};

// Polls a condition that has no event of its own to wait on.
inline bool WaitUntil(const std::function<bool()>& condition,
                      std::chrono::milliseconds timeout = kEventTimeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) {
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// Stops the pool at once when the test ends, whatever it left pending: a
// positive time-out under a second stops the io_context without waiting.
struct StopPool {
  void operator()(IIOServiceImpl* pool) const {
    pool->Stop(std::chrono::nanoseconds(1));
    delete pool;
  }
};
using PoolPtr = std::unique_ptr<IIOServiceImpl, StopPool>;

inline PoolPtr MakePool(uint64_t threads, ThreadStartHook hook = [](uint64_t) {},
                        const std::string& configuration = std::string()) {
  return PoolPtr(BasicIOService::Create(threads, hook, configuration).release());
}

}  // namespace ksasyncwrapper::testing
