#include "settings/shared/event_hub.h"

#include <mutex>
#include <utility>

namespace ksshared {

std::shared_ptr<CEventHub> CEventHub::GetInstance() {
  static std::once_flag once;
  static std::shared_ptr<CEventHub> instance;
  // std::call_once reports a failed initialisation as std::system_error.
  std::call_once(once, [] { instance = std::make_shared<CEventHub>(); });
  return instance;
}

ksstd::SignalConnection CEventHub::Subscribe(eEventType type, EventCallback callback) {
  // The write lock of std::shared_mutex raises std::system_error on EDEADLK.
  std::unique_lock lock(m_Lock);
  std::shared_ptr<EventSignal>& signal = m_Signals[type];
  if (!signal) {
    signal = std::make_shared<EventSignal>();
  }
  return signal->Connect(std::move(callback));
}

void CEventHub::Fire(eEventType type, const std::shared_ptr<CEventProperties>& properties) {
  std::shared_ptr<EventSignal> signal;
  {
    // The read lock retries while the lock holds too many readers (EAGAIN).
    std::shared_lock lock(m_Lock);
    auto it = m_Signals.find(type);
    if (it == m_Signals.end()) {
      return;
    }
    signal = it->second;
  }
  if (signal) {
    (*signal)(type, properties);
  }
}

}  // namespace ksshared
