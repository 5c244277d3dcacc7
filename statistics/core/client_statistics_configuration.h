#pragma once

// Which statistics events the device may send. The configuration follows the
// cloud's event filter and the device's opt-out choice; senders subscribe per
// event and send only while it is enabled.
//
// Callbacks run on the thread that changed the enablement, never under the
// configuration's lock.

#include "base/signal.h"
#include "statistics/core/statistics.h"

#include <functional>

namespace ksclientstatistics {

class IClientStatisticsConfiguration {
 public:
  using EnabledCallback = std::function<void(bool enabled)>;

  virtual ~IClientStatisticsConfiguration() = default;

  // Calls the callback whenever the event's enablement changes. With
  // `immediate` set and the event enabled now, calls it once with true
  // before returning.
  virtual ksstd::SignalConnection SubscribeEventEnabled(const ksprotobufstatistics::StatisticsEventIdentifier& event,
                                                        EnabledCallback callback, bool immediate) = 0;
  // The device's opt-out choice: while opted out, no event is enabled.
  virtual void SetOptOut(bool optedOut) = 0;
};

}  // namespace ksclientstatistics
