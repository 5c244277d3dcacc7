#pragma once

// A control center for tests that offers the unmanage operation: it keeps
// each request's completion until the test finishes it.

#include "devicemanagement/controlcenter/manager_command_callbacks.h"
#include "devicemanagement/controlcenter/unmanage_device.h"

#include <mutex>
#include <utility>
#include <vector>

namespace Kestrune_ManagedDevice::testing {

class FakeUnmanagingControlCenter final : public ControlCenterImplementation, public IUnmanageDevice {
 public:
  ksstd::SignalConnection RegisterCallback(uint8_t, uint8_t, CommandCallback) override { return {}; }

  void UnmanageDevice(Completion completion) override {
    std::lock_guard lock(m_Mutex);
    m_Pending.push_back(std::move(completion));
  }

  // Runs the oldest waiting completion; false when none waits.
  bool Finish(bool success, ksserverapi::ManagedDeviceCommands::ErrorCode error) {
    Completion completion;
    {
      std::lock_guard lock(m_Mutex);
      if (m_Pending.empty()) {
        return false;
      }
      completion = std::move(m_Pending.front());
      m_Pending.erase(m_Pending.begin());
    }
    completion(success, error);
    return true;
  }
  std::size_t Waiting() {
    std::lock_guard lock(m_Mutex);
    return m_Pending.size();
  }

 private:
  std::mutex m_Mutex;
  std::vector<Completion> m_Pending;
};

}  // namespace Kestrune_ManagedDevice::testing
