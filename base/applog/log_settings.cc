#include "base/applog/log_settings.h"

#include <exception>

namespace ksapplog {

namespace {

// Runs a read against the settings if they still exist; the neutral value
// otherwise or when the read fails.
template <typename T, typename Read>
T ReadOr(const std::weak_ptr<ILogSettingsStore>& weak, T neutral, Read read) {
  const std::shared_ptr<ILogSettingsStore> settings = weak.lock();
  if (!settings) {
    return neutral;
  }
  try {
    return read(*settings);
  } catch (const std::exception&) {
    return neutral;
  }
}

void WriteIfAlive(const std::weak_ptr<ILogSettingsStore>& weak, const char* key,
                  const LogSettingValue& value, LogSettingKind kind) {
  if (const std::shared_ptr<ILogSettingsStore> settings = weak.lock()) {
    try {
      settings->WriteValue(key, value, kind);
    } catch (const std::exception&) {
      // The settings refused the value; the logger carries on with what it has.
    }
  }
}

}  // namespace

ApplicationLoggingSettingsFacade::ApplicationLoggingSettingsFacade(
    std::weak_ptr<ILogSettingsStore> settings, std::string maxLogFileSizeKey)
    : m_Settings(std::move(settings)), m_MaxLogFileSizeKey(std::move(maxLogFileSizeKey)) {}

int ApplicationLoggingSettingsFacade::GetLogLevel() const {
  return ReadOr(m_Settings, 0, [](const ILogSettingsStore& s) {
    return static_cast<int>(s.ReadInteger(kLogLevelKey));
  });
}

int ApplicationLoggingSettingsFacade::GetDefaultLogLevel() const {
  return ReadOr(m_Settings, 0, [](const ILogSettingsStore& s) {
    return static_cast<int>(std::get<std::int32_t>(s.ReadDefault(kLogLevelKey)));
  });
}

std::wstring ApplicationLoggingSettingsFacade::GetVerboseStarted() const {
  return ReadOr(m_Settings, std::wstring(), [](const ILogSettingsStore& s) {
    return std::get<std::wstring>(s.ReadValue(kVerboseStartedKey));
  });
}

std::wstring ApplicationLoggingSettingsFacade::GetDefaultVerboseStarted() const {
  return ReadOr(m_Settings, std::wstring(), [](const ILogSettingsStore& s) {
    return std::get<std::wstring>(s.ReadDefault(kVerboseStartedKey));
  });
}

bool ApplicationLoggingSettingsFacade::IsPausedSetting() const {
  return ReadOr(m_Settings, false, [](const ILogSettingsStore& s) {
    return std::get<bool>(s.ReadValue(kLoggingPausedKey));
  });
}

std::int64_t ApplicationLoggingSettingsFacade::GetMaxLogFileSize() const {
  return ReadOr(m_Settings, std::int64_t{0},
                [this](const ILogSettingsStore& s) { return s.ReadInteger(m_MaxLogFileSizeKey); });
}

void ApplicationLoggingSettingsFacade::SetLogLevelSetting(int level) {
  WriteIfAlive(m_Settings, kLogLevelKey, static_cast<std::int32_t>(level), LogSettingKind::Integer);
}

void ApplicationLoggingSettingsFacade::SetVerboseStarted(const std::wstring& text) {
  WriteIfAlive(m_Settings, kVerboseStartedKey, text, LogSettingKind::Text);
}

void ApplicationLoggingSettingsFacade::SetPausedSetting(bool paused) {
  bool expected = false;
  if (!m_WritingPause.compare_exchange_strong(expected, true)) {
    return;
  }
  struct Release {
    std::atomic<bool>& flag;
    ~Release() { flag.store(false); }
  } release{m_WritingPause};
  WriteIfAlive(m_Settings, kLoggingPausedKey, paused, LogSettingKind::Boolean);
}

}  // namespace ksapplog
