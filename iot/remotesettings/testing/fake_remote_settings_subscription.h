#pragma once

// Hands a test's JSON values to the subscribers, as the remote-settings
// module does with each "AgentConfigurations" entry it receives.

#include "iot/remotesettings/remote_settings_subscription.h"

#include <json/value.h>

#include <utility>

namespace ksvornick::IoTRemoteSettings::testing {

class FakeRemoteSettingsSubscription : public IRemoteSettingsSubscription {
 public:
  ksstd::SignalConnection Subscribe(ValueHandler handler) override {
    if (refuse) {
      return {};
    }
    return m_Values.Connect(std::move(handler));
  }

  void Deliver(const Json::Value& value) { m_Values(value); }
  bool HasSubscribers() { return !m_Values.IsEmpty(); }

  // Set before use: Subscribe hands out an empty connection.
  bool refuse = false;

 private:
  ksstd::DirectSignal<ValueHandler> m_Values;
};

}  // namespace ksvornick::IoTRemoteSettings::testing
