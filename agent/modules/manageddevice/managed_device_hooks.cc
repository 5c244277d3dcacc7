#include "agent/modules/manageddevice/managed_device_hooks.h"

#include "agent/framework/ks_network.h"
#include "base/log_format.h"
#include "base/logging.h"
#include "devicemanagement/mdv2/managed_device_client_module.h"
#include "settings/core/settings_interfaces.h"

#include <utility>

namespace ksvornick {

namespace {

constexpr wchar_t kIsManagedDeviceKey[] = L"IsManagedDevice";
constexpr wchar_t kNoClientModule[] = L"ManagedDeviceV2::Init: No Manage device client module available!";

}  // namespace

ksstd::SignalConnection SubscribeFlag(ManagedFlagProperty& flag, IManagedDevice::FlagObserver observer,
                                      bool immediate) {
  ksstd::SignalConnection connection = flag.SubscribeChanged(observer);
  if (immediate) {
    const bool current = flag.Get();
    observer(current, current);
  }
  return connection;
}

// ---- ManagedDeviceV2 ----

std::shared_ptr<ManagedDeviceV2> ManagedDeviceV2::Create(
    const std::weak_ptr<MDv2::IManagedDeviceClientModule>& clientModule) {
  std::shared_ptr<ManagedDeviceV2> self(new ManagedDeviceV2(clientModule));
  self->Init();
  return self;
}

ManagedDeviceV2::ManagedDeviceV2(std::weak_ptr<MDv2::IManagedDeviceClientModule> clientModule)
    : m_ClientModule(std::move(clientModule)) {}

void ManagedDeviceV2::Init() {
  const std::shared_ptr<MDv2::IManagedDeviceClientModule> clientModule = m_ClientModule.lock();
  if (!clientModule) {
    kslogging::Log(kslogging::Error, kNoClientModule);
    return;
  }
  MDv2::IManagedDeviceClientModule::StateProperty& state = clientModule->GetStateProperty();
  const auto observer = [weak = weak_from_this()](std::int32_t, std::int32_t newState) {
    if (newState != MDv2::IManagedDeviceClientModule::kStateStarted) {
      return;
    }
    if (const std::shared_ptr<ManagedDeviceV2> self = weak.lock()) {
      self->RegisterOnDeviceStateChange();
    }
  };
  m_ClientStateSubscription = state.SubscribeChanged(observer);
  const std::int32_t current = state.Get();
  observer(current, current);
}

std::shared_ptr<MDv2::IManagedDeviceClientInterface> ManagedDeviceV2::LockDeviceInterface(
    const wchar_t* missingInterfaceText) {
  const std::shared_ptr<MDv2::IManagedDeviceClientModule> clientModule = m_ClientModule.lock();
  if (!clientModule) {
    kslogging::Log(kslogging::Error, kNoClientModule);
    return nullptr;
  }
  std::shared_ptr<MDv2::IManagedDeviceClientInterface> deviceInterface =
      clientModule->GetManagedDeviceClientInterface();
  if (!deviceInterface) {
    kslogging::Log(kslogging::Error, missingInterfaceText);
  }
  return deviceInterface;
}

void ManagedDeviceV2::RegisterOnDeviceStateChange() {
  const std::shared_ptr<MDv2::IManagedDeviceClientInterface> deviceInterface =
      LockDeviceInterface(L"ManagedDeviceV2::RegisterOnDeviceStateChange: No Manage device interface available!");
  if (!deviceInterface) {
    return;
  }
  m_DeviceStateConnection = deviceInterface->SubscribeDeviceStateChanged([weak = weak_from_this()] {
    if (const std::shared_ptr<ManagedDeviceV2> self = weak.lock()) {
      self->OnDeviceStateChanged();
    }
  });
  deviceInterface->GetDeviceState([weak = weak_from_this()](const MDv2::DeviceState& state) {
    if (const std::shared_ptr<ManagedDeviceV2> self = weak.lock()) {
      self->m_IsManagedV2.Set(state.managed);
    }
  });
}

void ManagedDeviceV2::OnDeviceStateChanged() {
  const std::shared_ptr<MDv2::IManagedDeviceClientInterface> deviceInterface = LockDeviceInterface(
      L"ManagedDeviceV2::RegisterOnDeviceStateChange::lamdba: No Manage device interface available!");
  if (!deviceInterface) {
    return;
  }
  deviceInterface->GetDeviceState([weak = weak_from_this()](const MDv2::DeviceState& state) {
    const std::shared_ptr<ManagedDeviceV2> self = weak.lock();
    if (self && self->m_IsManagedV2.Get() != state.managed) {
      self->m_IsManagedV2.Set(state.managed);
    }
  });
}

// ---- ManagedDevice ----

std::shared_ptr<ManagedDevice> ManagedDevice::Create(const std::weak_ptr<kssettings::ISettings>& settings,
                                                     std::shared_ptr<IManagedDeviceV2> managedDeviceV2) {
  std::shared_ptr<ManagedDevice> self(new ManagedDevice(settings, std::move(managedDeviceV2)));
  self->Init();
  return self;
}

ManagedDevice::ManagedDevice(std::weak_ptr<kssettings::ISettings> settings,
                             std::shared_ptr<IManagedDeviceV2> managedDeviceV2)
    : m_Settings(std::move(settings)), m_ManagedDeviceV2(std::move(managedDeviceV2)) {}

ManagedDevice::~ManagedDevice() = default;

ManagedFlagProperty& ManagedDevice::IsDeviceManagedV2Property() {
  if (!m_ManagedDeviceV2) {
    kslogging::Log(kslogging::Verbose, L"ManagedDevice::IsDeviceManagedV2: managedDeviceV2 not initialized!");
    return m_NeverManagedV2;
  }
  return m_ManagedDeviceV2->IsDeviceManagedV2();
}

void ManagedDevice::Init() {
  const std::weak_ptr<ManagedDevice> weak = weak_from_this();
  if (const std::shared_ptr<kssettings::ISettings> settings = m_Settings.lock()) {
    m_Subscriptions.push_back(settings->RegisterSimpleObserverForProperty(
        kIsManagedDeviceKey,
        [weak] {
          const std::shared_ptr<ManagedDevice> self = weak.lock();
          if (!self) {
            return;
          }
          if (const std::shared_ptr<kssettings::ISettings> locked = self->m_Settings.lock()) {
            self->m_IsManagedV1.Set(locked->GetBool(kIsManagedDeviceKey));
          }
        },
        kssettings::PropertyTrigger::Immediately));
  }
  const auto update = [weak](bool, bool) {
    if (const std::shared_ptr<ManagedDevice> self = weak.lock()) {
      self->UpdateManagedByAny();
    }
  };
  m_Subscriptions.push_back(SubscribeFlag(m_IsManagedV1, update, true));
  m_Subscriptions.push_back(SubscribeFlag(IsDeviceManagedV2Property(), update, true));
}

void ManagedDevice::UpdateManagedByAny() {
  {
    std::lock_guard lock(m_UpdateMutex);
    if (m_Updating) {
      m_UpdateAgain = true;
      return;
    }
    m_Updating = true;
  }
  for (;;) {
    const bool managed = m_IsManagedV1.Get() || IsDeviceManagedV2Property().Get();
    if (managed != m_IsManaged.Get()) {
      m_IsManaged.Set(managed);
    }
    std::lock_guard lock(m_UpdateMutex);
    if (!m_UpdateAgain) {
      m_Updating = false;
      return;
    }
    m_UpdateAgain = false;
  }
}

ksstd::SignalConnection ManagedDevice::SubscribeDeviceManaged(FlagObserver observer, bool immediate) {
  return SubscribeFlag(m_IsManagedV1, std::move(observer), immediate);
}

ksstd::SignalConnection ManagedDevice::SubscribeDeviceManagedV2(FlagObserver observer, bool immediate) {
  return SubscribeFlag(IsDeviceManagedV2Property(), std::move(observer), immediate);
}

ksstd::SignalConnection ManagedDevice::SubscribeDeviceManagedByAny(FlagObserver observer, bool immediate) {
  return SubscribeFlag(m_IsManaged, std::move(observer), immediate);
}

std::shared_ptr<ManagedDevice> CreateManagedDevice(
    const std::weak_ptr<kssettings::ISettings>& settings,
    const std::shared_ptr<ksconfig::NetworkManagedDevice>& networkManagedDevice) {
  std::shared_ptr<MDv2::IManagedDeviceClientModule> clientModule;
  if (networkManagedDevice) {
    clientModule =
        std::dynamic_pointer_cast<MDv2::IManagedDeviceClientModule>(networkManagedDevice->GetManagedDeviceModule());
  }
  return ManagedDevice::Create(settings, ManagedDeviceV2::Create(clientModule));
}

}  // namespace ksvornick
