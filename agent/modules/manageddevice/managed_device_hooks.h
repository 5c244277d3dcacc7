#pragma once

// Whether the device is managed, and by which generation of the device
// management, as observable flags:
//
// - ManagedDeviceV2 mirrors the second generation's managed flag. Each time
//   the device-management client module reaches its started state it
//   subscribes to the device's state changes (a new subscription replaces
//   the previous one) and asks for the managed flag; until then the flag is
//   false.
// - ManagedDevice holds the first generation's flag (the setting
//   "IsManagedDevice"), the second generation's (from ManagedDeviceV2) and
//   "managed at all", which always settles to (first or second).
//
// Threads: flags change on the threads of the settings signal, the client
// module's state property and the device management's answers. Every flag
// guards its value itself; callbacks hold their target weakly and do
// nothing once it is gone. Nothing is unsubscribed explicitly: destruction
// drops the handles.

#include "agent/framework/managed_device.h"
#include "base/signal.h"
#include "session/basecomponents/observable_property_atomic.h"

#include <memory>
#include <mutex>
#include <vector>

namespace kssettings {
class ISettings;
}
namespace ksconfig {
class NetworkManagedDevice;
}
namespace MDv2 {
class IManagedDeviceClientModule;
class IManagedDeviceClientInterface;
}

namespace ksvornick {

using ManagedFlagProperty = ksobservables::ObservablePropertyAtomic<bool>;

// Connects the observer to the flag; with `immediate` it is called once at
// once with the current value as old and new value.
ksstd::SignalConnection SubscribeFlag(ManagedFlagProperty& flag, IManagedDevice::FlagObserver observer,
                                      bool immediate);

class IManagedDeviceV2 {
 public:
  virtual ~IManagedDeviceV2() = default;
  virtual ManagedFlagProperty& IsDeviceManagedV2() = 0;
};

class ManagedDeviceV2 final : public IManagedDeviceV2, public std::enable_shared_from_this<ManagedDeviceV2> {
 public:
  static std::shared_ptr<ManagedDeviceV2> Create(const std::weak_ptr<MDv2::IManagedDeviceClientModule>& clientModule);

  ManagedFlagProperty& IsDeviceManagedV2() override { return m_IsManagedV2; }

 private:
  explicit ManagedDeviceV2(std::weak_ptr<MDv2::IManagedDeviceClientModule> clientModule);
  void Init();
  // The client module's device interface; null, with an Error line (the
  // given text when only the interface is missing), when there is none.
  std::shared_ptr<MDv2::IManagedDeviceClientInterface> LockDeviceInterface(const wchar_t* missingInterfaceText);
  void RegisterOnDeviceStateChange();
  void OnDeviceStateChanged();

  std::weak_ptr<MDv2::IManagedDeviceClientModule> m_ClientModule;
  ManagedFlagProperty m_IsManagedV2{false};
  // Replaced on the client module's thread; SignalConnection is safe to
  // use from several threads.
  ksstd::SignalConnection m_DeviceStateConnection;
  ksstd::SignalConnection m_ClientStateSubscription;
};

class ManagedDevice final : public IManagedDevice, public std::enable_shared_from_this<ManagedDevice> {
 public:
  // `managedDeviceV2` may be empty: the second generation then reads as
  // never managed.
  static std::shared_ptr<ManagedDevice> Create(const std::weak_ptr<kssettings::ISettings>& settings,
                                               std::shared_ptr<IManagedDeviceV2> managedDeviceV2);
  ~ManagedDevice() override;

  // Managed through either generation.
  ManagedFlagProperty& IsDeviceManagedProperty() { return m_IsManaged; }
  ManagedFlagProperty& IsDeviceManagedV1Property() { return m_IsManagedV1; }
  // Logs at Verbose and hands out a flag that stays false while there is no
  // ManagedDeviceV2.
  ManagedFlagProperty& IsDeviceManagedV2Property();

  // The framework's view: its "managed" flag is the first generation's.
  bool IsDeviceManaged() override { return m_IsManagedV1.Get(); }
  bool IsDeviceManagedV2() override { return IsDeviceManagedV2Property().Get(); }
  ksstd::SignalConnection SubscribeDeviceManaged(FlagObserver observer, bool immediate) override;
  ksstd::SignalConnection SubscribeDeviceManagedV2(FlagObserver observer, bool immediate) override;
  // Managed through either generation.
  bool IsDeviceManagedByAny() { return m_IsManaged.Get(); }
  ksstd::SignalConnection SubscribeDeviceManagedByAny(FlagObserver observer, bool immediate);

 private:
  ManagedDevice(std::weak_ptr<kssettings::ISettings> settings, std::shared_ptr<IManagedDeviceV2> managedDeviceV2);
  void Init();
  // Brings "managed at all" up to date. Flags may change on two threads at
  // once; one caller at a time recomputes, and repeats while others asked
  // meanwhile, so the last change always wins. The flag is set outside the
  // lock.
  void UpdateManagedByAny();

  std::weak_ptr<kssettings::ISettings> m_Settings;
  std::vector<ksstd::SignalConnection> m_Subscriptions;  // filled by Init only
  ManagedFlagProperty m_IsManaged{false};
  ManagedFlagProperty m_IsManagedV1{false};
  ManagedFlagProperty m_NeverManagedV2{false};
  const std::shared_ptr<IManagedDeviceV2> m_ManagedDeviceV2;

  std::mutex m_UpdateMutex;
  bool m_Updating = false;      // guarded
  bool m_UpdateAgain = false;   // guarded
};

// What the daemon's factory calls: the hooks for the network's
// device-management object (may be empty, or not a client module the hooks
// understand: the second generation then stays unmanaged). Only the result
// owns the objects.
std::shared_ptr<ManagedDevice> CreateManagedDevice(
    const std::weak_ptr<kssettings::ISettings>& settings,
    const std::shared_ptr<ksconfig::NetworkManagedDevice>& networkManagedDevice);

}  // namespace ksvornick
