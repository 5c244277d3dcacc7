#pragma once

// An in-memory settings store for the logger, with the defaults the agent
// registers for the logging keys. Records every write and can call an
// observer after each one (outside its lock), as the settings' change
// subscriptions do.

#include "base/applog/log_settings.h"

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace ksapplog::testing {

class FakeLogSettingsStore final : public ILogSettingsStore {
 public:
  struct Written {
    std::string key;
    LogSettingValue value;
    LogSettingKind kind;
  };
  using Observer = std::function<void(const std::string& key, const LogSettingValue& value)>;

  FakeLogSettingsStore() {
    m_Defaults[kLogLevelKey] = std::int32_t{100};
    m_Defaults[kVerboseStartedKey] = std::wstring();
    m_Defaults[kLoggingPausedKey] = false;
    m_Defaults[kMaxLogFileSizeKey] = std::int32_t{10};
  }

  void SetDefault(const std::string& key, LogSettingValue value) {
    std::lock_guard lock(m_Mutex);
    m_Defaults[key] = std::move(value);
  }
  // Sets a value without recording it as a write of the logger.
  void Set(const std::string& key, LogSettingValue value) {
    std::lock_guard lock(m_Mutex);
    m_Values[key] = std::move(value);
  }
  std::optional<LogSettingValue> Get(const std::string& key) const {
    std::lock_guard lock(m_Mutex);
    const auto found = m_Values.find(key);
    return found == m_Values.end() ? std::nullopt : std::optional<LogSettingValue>(found->second);
  }
  std::vector<Written> Writes() const {
    std::lock_guard lock(m_Mutex);
    return m_Writes;
  }
  void SetObserver(Observer observer) {
    std::lock_guard lock(m_Mutex);
    m_Observer = std::move(observer);
  }

  std::int64_t ReadInteger(const std::string& key) const override {
    const LogSettingValue value = ReadValue(key);
    const auto* number = std::get_if<std::int32_t>(&value);
    return number != nullptr ? *number : 0;
  }
  LogSettingValue ReadDefault(const std::string& key) const override {
    std::lock_guard lock(m_Mutex);
    const auto found = m_Defaults.find(key);
    return found == m_Defaults.end() ? LogSettingValue{} : found->second;
  }
  LogSettingValue ReadValue(const std::string& key) const override {
    {
      std::lock_guard lock(m_Mutex);
      const auto found = m_Values.find(key);
      if (found != m_Values.end()) {
        return found->second;
      }
    }
    return ReadDefault(key);
  }
  void WriteValue(const std::string& key, const LogSettingValue& value,
                  LogSettingKind kind) override {
    Observer observer;
    {
      std::lock_guard lock(m_Mutex);
      m_Values[key] = value;
      m_Writes.push_back({key, value, kind});
      observer = m_Observer;
    }
    if (observer) {
      observer(key, value);
    }
  }

 private:
  mutable std::mutex m_Mutex;
  std::map<std::string, LogSettingValue> m_Defaults;
  std::map<std::string, LogSettingValue> m_Values;
  std::vector<Written> m_Writes;
  Observer m_Observer;
};

}  // namespace ksapplog::testing
