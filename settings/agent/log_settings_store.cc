#include "settings/agent/log_settings_store.h"

#include "base/logging.h"
#include "base/string_conversion.h"
#include "settings/agent/settings_registrations.h"
#include "settings/core/settings_interfaces.h"

#include <limits>
#include <stdexcept>

namespace ksvornick {

namespace {

// The message names the key and the kind, never the value.
ksapplog::LogSettingValue ToLogValue(const std::string& key, const kssettings::PropertyValue& value) {
  if (const auto* number = value.GetIf<int32_t>()) {
    return *number;
  }
  if (const auto* text = value.GetIf<std::wstring>()) {
    return *text;
  }
  if (const auto* flag = value.GetIf<bool>()) {
    return *flag;
  }
  if (const auto* wide = value.GetIf<int64_t>()) {
    if (*wide >= std::numeric_limits<int32_t>::min() && *wide <= std::numeric_limits<int32_t>::max()) {
      return static_cast<int32_t>(*wide);
    }
  }
  throw std::invalid_argument("LogSettingsStore: setting " + key + " has no value the logger can read");
}

bool MatchesKind(const ksapplog::LogSettingValue& value, ksapplog::LogSettingKind kind) {
  switch (kind) {
    case ksapplog::LogSettingKind::Integer: return std::holds_alternative<std::int32_t>(value);
    case ksapplog::LogSettingKind::Text: return std::holds_alternative<std::wstring>(value);
    case ksapplog::LogSettingKind::Boolean: return std::holds_alternative<bool>(value);
  }
  return false;
}

kssettings::PropertyValue ToPropertyValue(const ksapplog::LogSettingValue& value) {
  return std::visit([](const auto& held) { return kssettings::PropertyValue(held); }, value);
}

}  // namespace

LogSettingsStore::LogSettingsStore(std::weak_ptr<kssettings::ISettings> settings)
    : m_Settings(std::move(settings)) {}

std::int64_t LogSettingsStore::ReadInteger(const std::string& key) const {
  const std::shared_ptr<kssettings::ISettings> settings = m_Settings.lock();
  if (!settings) {
    return 0;
  }
  const kssettings::PropertyValue value = settings->GetValue(ksstd::Utf8ToWide(key));
  if (const auto* number = value.GetIf<int32_t>()) {
    return *number;
  }
  if (const auto* wide = value.GetIf<int64_t>()) {
    return *wide;
  }
  return 0;
}

ksapplog::LogSettingValue LogSettingsStore::ReadDefault(const std::string& key) const {
  const std::shared_ptr<kssettings::ISettings> settings = m_Settings.lock();
  if (!settings) {
    return std::int32_t{0};
  }
  return ToLogValue(key, settings->GetDefaultValue(ksstd::Utf8ToWide(key)));
}

ksapplog::LogSettingValue LogSettingsStore::ReadValue(const std::string& key) const {
  const std::shared_ptr<kssettings::ISettings> settings = m_Settings.lock();
  if (!settings) {
    return std::int32_t{0};
  }
  return ToLogValue(key, settings->GetValue(ksstd::Utf8ToWide(key)));
}

void LogSettingsStore::WriteValue(const std::string& key, const ksapplog::LogSettingValue& value,
                                  ksapplog::LogSettingKind kind) {
  if (!MatchesKind(value, kind)) {
    throw std::invalid_argument("LogSettingsStore: value for " + key + " does not match its kind");
  }
  const std::shared_ptr<kssettings::ISettings> settings = m_Settings.lock();
  if (!settings) {
    return;
  }
  // The logger changes settings on its own (pause during rotation, the timed
  // level reset), not on a user's request.
  settings->SetPropertyValueInternal(ksstd::Utf8ToWide(key), ToPropertyValue(value), false,
                                     kssettings::PropertyChangedBy::Logic);
}

bool LoggingSettingsObservers::Connect(kssettings::ISettings& settings) {
  using kssettings::PropertyTrigger;
  // Registering runs no observer (OnChange), so holding the mutex here calls
  // nothing; the observers themselves never take it.
  std::lock_guard lock(m_Mutex);
  if (!m_Connections.empty()) {
    return false;
  }
  kssettings::ISettings* target = &settings;
  m_Connections.push_back(settings.RegisterBoolObserverForProperty(
      kLoggingKey,
      [target](const std::wstring&, bool) { kslogging::SetLoggingEnabled(target->GetBool(kLoggingKey)); },
      PropertyTrigger::OnChange));
  m_Connections.push_back(settings.RegisterIntObserverForProperty(
      kLogLevelKey,
      [target](const std::wstring&, int32_t) { kslogging::SetLogLevel(target->GetInt(kLogLevelKey)); },
      PropertyTrigger::OnChange));
  m_Connections.push_back(settings.RegisterStringObserverForProperty(
      kLogDirectoryKey,
      [target](const std::wstring&, const std::wstring&) {
        kslogging::SetLogDirectory(target->GetString(kLogDirectoryKey));
      },
      PropertyTrigger::OnChange));
  m_Connections.push_back(settings.RegisterBoolObserverForProperty(
      kLoggingIsPausedKey,
      [target](const std::wstring&, bool) {
        kslogging::SetLoggingPaused(target->GetBool(kLoggingIsPausedKey));
      },
      PropertyTrigger::OnChange));
  return true;
}

void LoggingSettingsObservers::Disconnect() {
  std::vector<ksstd::SignalConnection> connections;
  {
    std::lock_guard lock(m_Mutex);
    connections.swap(m_Connections);
  }
  // Dropped outside the mutex: releasing an observer may destroy what it
  // captured.
  connections.clear();
}

bool LoggingSettingsObservers::IsConnected() const {
  std::lock_guard lock(m_Mutex);
  return !m_Connections.empty();
}

void ApplyLoggingSettings(kssettings::ISettings& settings) {
  kslogging::SetLogDirectory(settings.GetString(kLogDirectoryKey));
  kslogging::SetLoggingPaused(settings.GetBool(kLoggingIsPausedKey));
  kslogging::SetLogLevel(settings.GetInt(kLogLevelKey));
  kslogging::SetLoggingEnabled(settings.GetBool(kLoggingKey));
  settings.ConnectLoggingSettings();
}

}  // namespace ksvornick
