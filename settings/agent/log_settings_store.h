#pragma once

// The settings side of logging: the store the log back end reads its
// settings through, and the observers that copy the four logging switches
// of a settings object into the logging front end.

#include "base/applog/log_settings.h"
#include "base/signal.h"

#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace kssettings {
class ISettings;
}

namespace ksvornick {

// ksapplog::ILogSettingsStore over a settings object, held weakly: once the
// settings are gone reads give 0 (which the logger's facade reads as its
// neutral value) and writes do nothing. A stored value the logger cannot
// represent (a vector, a double, an unregistered key) is reported with
// std::invalid_argument, which the facade turns into its neutral value.
// Values are never logged.
class LogSettingsStore final : public ksapplog::ILogSettingsStore {
 public:
  explicit LogSettingsStore(std::weak_ptr<kssettings::ISettings> settings);

  std::int64_t ReadInteger(const std::string& key) const override;
  ksapplog::LogSettingValue ReadDefault(const std::string& key) const override;
  ksapplog::LogSettingValue ReadValue(const std::string& key) const override;
  // A value whose alternative does not match `kind` is refused with
  // std::invalid_argument; the settings object's own checks apply otherwise.
  void WriteValue(const std::string& key, const ksapplog::LogSettingValue& value,
                  ksapplog::LogSettingKind kind) override;

 private:
  const std::weak_ptr<kssettings::ISettings> m_Settings;
};

// The four observers of one settings object that keep the logging front end
// current: "Logging" -> SetLoggingEnabled, "Log_Level" -> SetLogLevel,
// "Log_Directory" -> SetLogDirectory, "Logging_Is_Paused" ->
// SetLoggingPaused. Each reads the current value from the settings when it
// runs. Connect registers them once; later calls add nothing, so the
// settings can be applied again after every reconnect. The settings object
// must outlive the connections (keep this object inside it, or Disconnect).
class LoggingSettingsObservers {
 public:
  LoggingSettingsObservers() = default;
  LoggingSettingsObservers(const LoggingSettingsObservers&) = delete;
  LoggingSettingsObservers& operator=(const LoggingSettingsObservers&) = delete;

  // True when this call registered the observers.
  bool Connect(kssettings::ISettings& settings);
  void Disconnect();
  bool IsConnected() const;

 private:
  mutable std::mutex m_Mutex;
  std::vector<ksstd::SignalConnection> m_Connections;
};

// Copies "Log_Directory", "Logging_Is_Paused", "Log_Level" and "Logging"
// (in this order) from the settings into the logging front end, then asks
// the settings to connect their logging observers (ConnectLoggingSettings),
// which the agent's settings objects do only once. Safe to call after every
// IPC (re)connect.
void ApplyLoggingSettings(kssettings::ISettings& settings);

}  // namespace ksvornick
