#pragma once

// Machine settings with the keys the announcement reads, a client ID that
// follows "ClientID_64" (negative values read as 0) as the agent's settings
// report it, and a way to forge the previous value that change notifications
// carry.

#include "settings/core/settings_object.h"

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace ksdiscovery::testing {

class AnnouncementSettings final : public kssettings::Settings {
 public:
  AnnouncementSettings()
      : kssettings::Settings(L"MachineSettings", kssettings::kMachineSettingsKind, {}, false,
                             kssettings::SettingsEdition::Default, nullptr) {
    using namespace kssettings::flags;
    RegisterProperty(L"ClientID_64", kssettings::PropertyValue(std::int64_t{0}), kMachineSettings | kKindInt64);
    RegisterProperty(L"EulaAccepted", kssettings::PropertyValue(false), kMachineSettings | kKindBool);
    RegisterProperty(L"Is_Logged_In", kssettings::PropertyValue(false), kMachineSettings | kKindBool);
    RegisterProperty(L"EnableNearbyAssignment", kssettings::PropertyValue(true), kMachineSettings | kKindBool);
  }

  std::int64_t GetClientId() override {
    const std::int64_t id = GetInt64(L"ClientID_64");
    return id < 0 ? 0 : id;
  }

  void Set(const std::wstring& key, const kssettings::PropertyValue& value) {
    SetPropertyValueInternal(key, value, false, kssettings::PropertyChangedBy::Logic);
  }
  void SetClientId(std::int64_t id) { Set(L"ClientID_64", kssettings::PropertyValue(id)); }

  // Observers registered from now on receive this previous value instead of
  // the real one.
  void ForgePreviousValue(std::optional<kssettings::PropertyValue> value) {
    std::lock_guard lock(m_Mutex);
    m_Forged = std::move(value);
  }

  ksstd::SignalConnection RegisterObserverForProperty(const std::wstring& key, kssettings::PropertyObserver observer,
                                                      kssettings::PropertyTrigger trigger) override {
    return kssettings::Settings::RegisterObserverForProperty(
        key,
        [this, observer](const std::wstring& changed, const kssettings::PropertyValue& previous) {
          std::optional<kssettings::PropertyValue> forged;
          {
            std::lock_guard lock(m_Mutex);
            forged = m_Forged;
          }
          observer(changed, forged ? *forged : previous);
        },
        trigger);
  }

 private:
  std::mutex m_Mutex;
  std::optional<kssettings::PropertyValue> m_Forged;
};

}  // namespace ksdiscovery::testing
