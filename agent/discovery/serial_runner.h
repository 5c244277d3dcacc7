#pragma once

// Runs the announcement's work one job at a time without holding a lock
// while the work runs, so that the work may call the Avahi client, the
// certifier and the session-password callbacks, and those may call back.
//
// Whoever submits work while nothing runs becomes the runner and works off
// the queue, including what other threads add meanwhile; a submission from
// inside running work runs at once (nested), like a call under a recursive
// lock. RunAndWait returns after its work ran; it must not be called by a
// thread that holds something the running work may wait for.

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

namespace ksdiscovery {

class SerialRunner {
 public:
  using Action = std::function<void()>;

  void Run(Action action);
  void RunAndWait(Action action);
  // Whether the calling thread is running work of this runner.
  bool RunningHere() const;

 private:
  struct Item {
    Action action;
    std::shared_ptr<bool> done;
  };
  void Submit(Action action, bool wait);
  // Expects the lock held; returns with it held.
  void Drain(std::unique_lock<std::mutex>& lock);

  mutable std::mutex m_Mutex;
  std::condition_variable m_Done;
  std::deque<Item> m_Queue;                // guarded
  std::optional<std::thread::id> m_Runner;  // guarded
};

}  // namespace ksdiscovery
