#pragma once

// The IoT part of the device state in memory. Tests set the starting state
// directly and read back what the code under test stored; every setter call
// is counted so a test can tell "stored the same value" from "did not store".

#include "devicemanagement/mdv2/iot_managed_device_interface.h"

#include <mutex>
#include <optional>

namespace MDv2::testing {

class FakeIoTManagedDeviceInterface final : public IIoTManagedDeviceInterface {
 public:
  struct State {
    bool managed = false;
    std::optional<Identifier> vaultId;
    bool monitoringEnabled = false;
    int vaultIdWrites = 0;
    int enabledWrites = 0;
  };

  bool IsManaged() override {
    std::lock_guard lock(m_Mutex);
    return m_State.managed;
  }
  void SetVaultId(const Identifier& vaultId) override {
    std::lock_guard lock(m_Mutex);
    m_State.vaultId = vaultId;
    ++m_State.vaultIdWrites;
  }
  std::optional<Identifier> GetVaultId() override {
    std::lock_guard lock(m_Mutex);
    return m_State.vaultId;
  }
  void SetIoTMonitoringEnabled(bool enabled) override {
    std::lock_guard lock(m_Mutex);
    m_State.monitoringEnabled = enabled;
    ++m_State.enabledWrites;
  }
  bool IsIoTMonitoringEnabled() override {
    std::lock_guard lock(m_Mutex);
    return m_State.monitoringEnabled;
  }

  State Get() const {
    std::lock_guard lock(m_Mutex);
    return m_State;
  }
  // Sets the values only; the write counters restart at 0.
  void Set(bool managed, std::optional<Identifier> vaultId, bool monitoringEnabled) {
    std::lock_guard lock(m_Mutex);
    m_State = State{managed, vaultId, monitoringEnabled, 0, 0};
  }

 private:
  mutable std::mutex m_Mutex;
  State m_State;
};

}  // namespace MDv2::testing
