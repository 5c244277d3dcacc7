#pragma once

// The token the client hands out for each started request. The caller may
// cancel through it from any thread; the client installs the handler that
// really cancels the request. The handler runs at most once and never with
// the token's lock held, so it may call back into the client.
//
// Cancel before a handler is installed is remembered: the handler installed
// later runs at once instead of being stored.

#include <atomic>
#include <functional>
#include <mutex>

namespace kshttp {

class CancellationToken {
 public:
  using Handler = std::function<void()>;

  CancellationToken() = default;
  virtual ~CancellationToken() = default;
  CancellationToken(const CancellationToken&) = delete;
  CancellationToken& operator=(const CancellationToken&) = delete;

  virtual void Cancel();
  // Replaces the stored handler; the previous one comes back in `handler`
  // and is destroyed with the caller's argument.
  void SetCancelHandler(Handler& handler);
  void SetCancelHandler(Handler&& handler);

  bool IsCancelled() const { return m_Cancelled.load(); }

 private:
  std::mutex m_Mutex;
  Handler m_Handler;
  std::atomic<bool> m_Cancelled{false};
};

}  // namespace kshttp
