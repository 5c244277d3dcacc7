#pragma once

// A control center for tests: it keeps the registered callbacks and lets
// the test deliver manager commands to them, as the daemon's control center
// does on its delivery thread.

#include "devicemanagement/controlcenter/manager_command_callbacks.h"

#include <map>
#include <memory>
#include <mutex>
#include <utility>

namespace Kestrune_ManagedDevice::testing {

class FakeControlCenter final : public ControlCenterImplementation {
 public:
  ksstd::SignalConnection RegisterCallback(uint8_t commandClass, uint8_t commandType,
                                           CommandCallback callback) override {
    std::shared_ptr<Signal> signal;
    {
      std::lock_guard lock(m_Mutex);
      auto& entry = m_Signals[{commandClass, commandType}];
      if (!entry) {
        entry = std::make_shared<Signal>();
      }
      signal = entry;
    }
    return signal->Connect(std::move(callback));
  }

  // Calls the callbacks registered for (class, type), whatever the command
  // in the data says; false when none is registered.
  bool Deliver(uint8_t commandClass, uint8_t commandType, const CallbackData& data,
               const std::shared_ptr<ksrcmd::RCmdAck>& acknowledgement) {
    std::shared_ptr<Signal> signal;
    {
      std::lock_guard lock(m_Mutex);
      const auto found = m_Signals.find({commandClass, commandType});
      if (found == m_Signals.end() || found->second->IsEmpty()) {
        return false;
      }
      signal = found->second;
    }
    (*signal)(data, acknowledgement);
    return true;
  }

 private:
  using Signal = ksstd::DirectSignal<CommandCallback>;

  std::mutex m_Mutex;
  std::map<std::pair<uint8_t, uint8_t>, std::shared_ptr<Signal>> m_Signals;
};

}  // namespace Kestrune_ManagedDevice::testing
