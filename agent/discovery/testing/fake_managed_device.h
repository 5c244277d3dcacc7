#pragma once

// Managed-device hooks whose two flags the test sets; observers run on the
// setting thread, after the change, outside any lock.

#include "agent/framework/managed_device.h"

#include <mutex>
#include <utility>

namespace ksdiscovery::testing {

class FakeManagedDevice final : public ksvornick::IManagedDevice {
 public:
  bool IsDeviceManaged() override {
    std::lock_guard lock(m_Mutex);
    return m_V1;
  }
  bool IsDeviceManagedV2() override {
    std::lock_guard lock(m_Mutex);
    return m_V2;
  }
  ksstd::SignalConnection SubscribeDeviceManaged(FlagObserver observer, bool immediate) override {
    return Subscribe(m_V1Changed, std::move(observer), immediate, IsDeviceManaged());
  }
  ksstd::SignalConnection SubscribeDeviceManagedV2(FlagObserver observer, bool immediate) override {
    return Subscribe(m_V2Changed, std::move(observer), immediate, IsDeviceManagedV2());
  }

  void SetManagedV1(bool value) { Change(m_V1, m_V1Changed, value); }
  void SetManagedV2(bool value) { Change(m_V2, m_V2Changed, value); }

 private:
  using FlagSignal = ksstd::DirectSignal<std::function<void(bool, bool)>>;

  static ksstd::SignalConnection Subscribe(FlagSignal& signal, FlagObserver observer, bool immediate, bool current) {
    if (immediate) {
      observer(current, current);
    }
    return signal.Connect(std::move(observer));
  }
  void Change(bool& flag, FlagSignal& signal, bool value) {
    bool old;
    {
      std::lock_guard lock(m_Mutex);
      old = flag;
      flag = value;
    }
    signal(old, value);
  }

  std::mutex m_Mutex;
  bool m_V1 = false;
  bool m_V2 = false;
  FlagSignal m_V1Changed;
  FlagSignal m_V2Changed;
};

}  // namespace ksdiscovery::testing
