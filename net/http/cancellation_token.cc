#include "net/http/cancellation_token.h"

#include <utility>

namespace kshttp {

// The cancelled flag is written and read under the lock together with the
// handler: otherwise a Cancel that finds no handler and a SetCancelHandler
// that has already read "not cancelled" could both pass, and the request
// would never be cancelled.

void CancellationToken::Cancel() {
  Handler handler;
  {
    std::lock_guard lock(m_Mutex);
    handler.swap(m_Handler);
    if (!handler) {
      m_Cancelled.store(true);
    }
  }
  if (handler) {
    handler();
  }
}

void CancellationToken::SetCancelHandler(Handler& handler) {
  {
    std::lock_guard lock(m_Mutex);
    if (!m_Cancelled.load()) {
      m_Handler.swap(handler);
      return;
    }
  }
  if (handler) {
    Handler run = std::move(handler);
    handler = nullptr;
    run();
  }
}

void CancellationToken::SetCancelHandler(Handler&& handler) {
  // `local` ends up holding the previous handler and is destroyed here,
  // after the lock was released.
  Handler local = std::move(handler);
  SetCancelHandler(local);
}

}  // namespace kshttp
