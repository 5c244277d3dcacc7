#pragma once

// A strand for tests that behaves like the real one: Post always queues,
// Dispatch runs at once only while the strand is running work (inside
// RunAll), otherwise it queues. A test thus sees whether a completion would
// have run on the caller's thread, and decides when queued work runs.

#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <utility>

#include "base/dispatcher.h"

namespace ksasiolib::testing {

class QueueStrand final : public ksstd::IDispatcher {
 public:
  void Post(ksstd::DispatcherFunction&& function) override { Push(std::move(function).as_nullable()); }
  void Post(const ksstd::DispatcherFunction& function) override { Push(function.as_nullable()); }
  void Dispatch(ksstd::DispatcherFunction&& function) override {
    if (m_Running) {
      function();
    } else {
      Push(std::move(function).as_nullable());
    }
  }
  void Dispatch(const ksstd::DispatcherFunction& function) override {
    if (m_Running) {
      function();
    } else {
      Push(function.as_nullable());
    }
  }
  bool RunningInThisThread() const override { return m_Running; }

  std::size_t Pending() const {
    std::lock_guard lock(m_Mutex);
    return m_Queue.size();
  }

  // Runs queued work, including work queued meanwhile, until none is left.
  void RunAll() {
    for (;;) {
      std::function<void()> next;
      {
        std::lock_guard lock(m_Mutex);
        if (m_Queue.empty()) {
          return;
        }
        next = std::move(m_Queue.front());
        m_Queue.pop_front();
      }
      const bool outer = !m_Running;
      m_Running = true;
      next();
      if (outer) {
        m_Running = false;
      }
    }
  }

  // Runs `function` as if it had been posted and its turn had come.
  template <typename Function>
  void RunOnStrand(Function&& function) {
    const bool outer = !m_Running;
    m_Running = true;
    function();
    if (outer) {
      m_Running = false;
    }
    RunAll();
  }

 private:
  void Push(std::function<void()> function) {
    std::lock_guard lock(m_Mutex);
    m_Queue.push_back(std::move(function));
  }

  mutable std::mutex m_Mutex;
  std::deque<std::function<void()>> m_Queue;
  bool m_Running = false;
};

}  // namespace ksasiolib::testing
