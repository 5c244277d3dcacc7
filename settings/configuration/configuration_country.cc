#include "settings/configuration/configuration_country.h"

#include "base/log_format.h"
#include "base/string_conversion.h"

#include <locale>
#include <mutex>
#include <utility>

namespace ksconfiguration {

namespace {

struct ApplicationNameRecord {
  std::mutex mutex;
  std::optional<std::wstring> name;
};

ApplicationNameRecord& ApplicationName() {
  static ApplicationNameRecord record;
  return record;
}

}  // namespace

std::shared_ptr<ConfigurationCountry> ConfigurationCountry::Create(kssettings::ISettingsPtr settings,
                                                                   std::shared_ptr<IConfigurationHub> hub) {
  std::shared_ptr<ConfigurationCountry> country(new ConfigurationCountry(std::move(settings), std::move(hub)));
  country->m_Self = country;
  country->Init();
  return country;
}

ConfigurationCountry::ConfigurationCountry(kssettings::ISettingsPtr settings, std::shared_ptr<IConfigurationHub> hub)
    : m_Settings(std::move(settings)), m_Hub(std::move(hub)) {}

ConfigurationCountry::~ConfigurationCountry() {
  // The observer stops before the hub and the settings go.
  m_Connection.Disconnect();
}

void ConfigurationCountry::Init() {
  if (!m_Settings) {
    return;
  }
  // Weak references only: the settings object owns the observer, and a
  // strong one would keep both alive in a cycle.
  kssettings::ISettingsWeakPtr settings = m_Settings;
  std::weak_ptr<ConfigurationCountry> self = m_Self;
  m_Connection = m_Settings->RegisterStringObserverForProperty(
      kPublicIPCountrySetting,
      [settings, self](const std::wstring&, const std::wstring&) { OnCountryChanged(settings, self); },
      kssettings::PropertyTrigger::Immediately);
}

void ConfigurationCountry::OnCountryChanged(const kssettings::ISettingsWeakPtr& weakSettings,
                                            const std::weak_ptr<ConfigurationCountry>& weakSelf) {
  const std::wstring prefix = kslogging::PrettyFunctionName(__PRETTY_FUNCTION__) + L": ";
  kssettings::ISettingsPtr settings = weakSettings.lock();
  if (!settings) {
    kslogging::Log(kslogging::Verbose, L"%1%SharedSettings instance not available!", prefix);
    return;
  }
  // The observer is handed the value before the change: read the new one.
  const std::wstring code = settings->GetString(kPublicIPCountrySetting);
  if (code.empty()) {
    kslogging::Log(kslogging::Verbose, L"%1%CountryCode empty!", prefix);
    return;
  }
  kslogging::Log(kslogging::Verbose, L"%1%Received country code from IPAddressProvider. Country=%2%", prefix, code);
  std::shared_ptr<ConfigurationCountry> self = weakSelf.lock();
  if (!self || !self->m_Hub) {
    kslogging::Log(kslogging::Verbose, L"%1%Locking of this instance failed!", prefix);
    return;
  }
  std::wstring lower = code;
  const std::locale locale;
  for (wchar_t& c : lower) {
    c = std::tolower(c, locale);
  }
  ValueMap values;
  values.emplace(kCountryCodeKey, TypedValue::String(ksstd::WideToUtf8Checked(lower, false)));
  self->m_Hub->SetDecisionDataValue(values);
  kslogging::Log(kslogging::Verbose, L"%1%Sent request to ConfigurationProvider with latest country code", prefix);
}

std::optional<std::wstring> GetProductFamilyName(uint32_t /*flags*/) {
  ApplicationNameRecord& record = ApplicationName();
  std::lock_guard lock(record.mutex);
  return record.name;
}

void RecordApplicationName(std::wstring name) {
  ApplicationNameRecord& record = ApplicationName();
  std::lock_guard lock(record.mutex);
  record.name = std::move(name);
}

std::wstring GetFrameworkCodeWord() { return L"Vornick"; }

}  // namespace ksconfiguration
