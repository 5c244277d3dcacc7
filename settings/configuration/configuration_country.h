#pragma once

// Keeps the configuration provider informed of the country of the device's
// public IP address: observes the machine setting "PublicIPCountry" and, on
// every change, sets the lower-cased code as decision data key 7 through the
// network process's configuration hub. Also gives the product-family names
// from which the machine identifier is built.

#include "base/signal.h"
#include "ipc/configuration_hub_interface.h"
#include "settings/core/settings_interfaces.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace ksconfiguration {

inline constexpr uint32_t kCountryCodeKey = 7;
inline constexpr wchar_t kPublicIPCountrySetting[] = L"PublicIPCountry";

class ConfigurationCountry {
 public:
  // Makes the object and registers its observer, which runs once at once.
  static std::shared_ptr<ConfigurationCountry> Create(kssettings::ISettingsPtr settings,
                                                      std::shared_ptr<IConfigurationHub> hub);
  ~ConfigurationCountry();
  ConfigurationCountry(const ConfigurationCountry&) = delete;
  ConfigurationCountry& operator=(const ConfigurationCountry&) = delete;

  // (Re-)registers the observer, replacing an earlier registration.
  void Init();

 private:
  ConfigurationCountry(kssettings::ISettingsPtr settings, std::shared_ptr<IConfigurationHub> hub);
  static void OnCountryChanged(const kssettings::ISettingsWeakPtr& settings,
                               const std::weak_ptr<ConfigurationCountry>& self);

  const kssettings::ISettingsPtr m_Settings;
  const std::shared_ptr<IConfigurationHub> m_Hub;
  ksstd::SignalConnection m_Connection;
  std::weak_ptr<ConfigurationCountry> m_Self;
};

// The application name that start-up recorded, whatever the flags.
std::optional<std::wstring> GetProductFamilyName(uint32_t flags);
// Start-up records the application name first thing; nothing before that
// asks for it.
void RecordApplicationName(std::wstring name);
std::wstring GetFrameworkCodeWord();

}  // namespace ksconfiguration
