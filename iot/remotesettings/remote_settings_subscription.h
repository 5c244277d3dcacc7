#pragma once

// What the IoT remote-settings module offers the agent configuration: the
// value of every received remote-settings entry named "AgentConfigurations",
// as the module parsed it. The value comes from the remote settings service
// and is not checked by the remote-settings module; receivers validate it.
//
// The consumer of the remote-settings module implements this interface
// beside its other interfaces; the agent finds it by converting that
// consumer. Values are delivered on the module's thread, one at a time.

#include "base/signal.h"

#include <functional>

namespace Json {
class Value;
}

namespace ksvornick::IoTRemoteSettings {

class IRemoteSettingsSubscription {
 public:
  using ValueHandler = std::function<void(const Json::Value& value)>;

  virtual ~IRemoteSettingsSubscription() = default;

  // Deliveries reach the handler until the last copy of the connection is
  // dropped.
  [[nodiscard]] virtual ksstd::SignalConnection Subscribe(ValueHandler handler) = 0;
};

}  // namespace ksvornick::IoTRemoteSettings
