#pragma once

#include <atomic>
#include <cstdint>

#include "net/network/machine_settings.h"

namespace ksnetwork::testing {

class FakeMachineSettings final : public MachineSettings {
 public:
  explicit FakeMachineSettings(int64_t ownDeviceId = 0) : m_OwnDeviceId(ownDeviceId) {}
  int64_t GetOwnDeviceId() const override { return m_OwnDeviceId.load(); }
  void SetOwnDeviceId(int64_t id) { m_OwnDeviceId = id; }

 private:
  std::atomic<int64_t> m_OwnDeviceId;
};

}  // namespace ksnetwork::testing
