#pragma once

// The process-wide publish/subscribe point for numbered events. A component
// subscribes to an event type; whoever observes the event fires it with a
// property set. Subscribers are called on the firing thread, in subscription
// order, outside the hub's lock: a subscriber may subscribe, fire or drop its
// own connection from inside its call.
//
// Entries are never removed: a type whose subscribers have all gone keeps its
// (empty) signal, which the next subscription of that type reuses.

#include "base/signal.h"
#include "settings/shared/event_properties.h"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <shared_mutex>

namespace ksshared {

using eEventType = int32_t;
using EventCallback = std::function<void(eEventType, std::shared_ptr<CEventProperties>)>;

class CEventHub {
 public:
  // Hubs other than the process-wide one are for components and tests that
  // want a private event space.
  CEventHub() = default;
  CEventHub(const CEventHub&) = delete;
  CEventHub& operator=(const CEventHub&) = delete;

  // The process-wide hub, made on the first call and kept until the process ends.
  static std::shared_ptr<CEventHub> GetInstance();

  // The callback is called for every later Fire of the type until the
  // connection is disconnected or its last copy is dropped.
  [[nodiscard]] ksstd::SignalConnection Subscribe(eEventType type, EventCallback callback);

  // Calls the callbacks connected to the type when the fire starts; a
  // callback connected during the fire is not called by it.
  void Fire(eEventType type, const std::shared_ptr<CEventProperties>& properties);

 private:
  using EventSignal = ksstd::DirectSignal<EventCallback>;

  std::shared_mutex m_Lock;
  std::map<eEventType, std::shared_ptr<EventSignal>> m_Signals;
};

}  // namespace ksshared
