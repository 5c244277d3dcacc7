#pragma once

// A dispatcher that keeps what is posted until the test runs it, so a test
// sees whether work was posted or ran on the caller's stack, and decides when
// it runs. Post and Dispatch both queue; any thread may post.

#include "base/dispatcher.h"

#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <utility>

namespace ksstd::testing {

class ManualDispatcher final : public IDispatcher {
 public:
  void Post(DispatcherFunction&& function) override { Push(std::move(function).as_nullable()); }
  void Post(const DispatcherFunction& function) override { Push(function.as_nullable()); }
  void Dispatch(DispatcherFunction&& function) override { Push(std::move(function).as_nullable()); }
  void Dispatch(const DispatcherFunction& function) override { Push(function.as_nullable()); }
  bool RunningInThisThread() const override { return false; }

  std::size_t Pending() const {
    std::lock_guard lock(m_Mutex);
    return m_Queue.size();
  }

  // Runs queued work, including work queued meanwhile, until none is left.
  void RunAll() {
    while (RunOne()) {
    }
  }

  // Runs only what is queued now; work it queues waits for the next call.
  void RunQueued() {
    for (std::size_t count = Pending(); count > 0 && RunOne(); --count) {
    }
  }

 private:
  bool RunOne() {
    std::function<void()> next;
    {
      std::lock_guard lock(m_Mutex);
      if (m_Queue.empty()) {
        return false;
      }
      next = std::move(m_Queue.front());
      m_Queue.pop_front();
    }
    next();
    return true;
  }

  void Push(std::function<void()> function) {
    std::lock_guard lock(m_Mutex);
    m_Queue.push_back(std::move(function));
  }

  mutable std::mutex m_Mutex;
  std::deque<std::function<void()>> m_Queue;
};

}  // namespace ksstd::testing
