#pragma once

// The logger's view of the settings. The logger reads its level, the size
// limit and the verbose-period record here, and changes settings only here
// (pause during rotation, the timed level reset).

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <variant>

namespace ksapplog {

inline constexpr const char* kLogLevelKey = "Log_Level";
inline constexpr const char* kVerboseStartedKey = "LogLevelVerboseStarted";
inline constexpr const char* kLoggingPausedKey = "Logging_Is_Paused";
inline constexpr const char* kMaxLogFileSizeKey = "MaxLogFileSize";

// A settings value as the logger sees it. Reading an alternative other than
// the one held throws std::bad_variant_access.
using LogSettingValue = std::variant<std::int32_t, std::wstring, bool>;

enum class LogSettingKind : int { Integer = 1, Text = 2, Boolean = 3 };

// The four operations the logger needs from a settings object; the settings
// system implements it over its own store.
class ILogSettingsStore {
 public:
  virtual ~ILogSettingsStore() = default;
  // Current effective value; 0 when the key has neither a value nor an
  // integer default.
  virtual std::int64_t ReadInteger(const std::string& key) const = 0;
  // The value registered in the defaults domain.
  virtual LogSettingValue ReadDefault(const std::string& key) const = 0;
  // The effective value, falling back to the default.
  virtual LogSettingValue ReadValue(const std::string& key) const = 0;
  virtual void WriteValue(const std::string& key, const LogSettingValue& value,
                          LogSettingKind kind) = 0;
};

class ILogSettings {
 public:
  virtual ~ILogSettings() = default;
  virtual int GetLogLevel() const = 0;
  virtual int GetDefaultLogLevel() const = 0;
  virtual std::wstring GetVerboseStarted() const = 0;
  virtual std::wstring GetDefaultVerboseStarted() const = 0;
  virtual bool IsPausedSetting() const = 0;
  // Megabytes.
  virtual std::int64_t GetMaxLogFileSize() const = 0;
  virtual void SetLogLevelSetting(int level) = 0;
  virtual void SetVerboseStarted(const std::wstring& text) = 0;
  // Dropped while another call of it is in progress on any thread,
  // including a nested call from the settings observers it triggers.
  virtual void SetPausedSetting(bool paused) = 0;
};

// Holds the settings weakly: once they are gone every read gives its neutral
// value (0, false, empty) and every write does nothing. A value of an
// unexpected type reads as neutral too, since logging must not throw.
class ApplicationLoggingSettingsFacade final : public ILogSettings {
 public:
  ApplicationLoggingSettingsFacade(std::weak_ptr<ILogSettingsStore> settings,
                                   std::string maxLogFileSizeKey);

  int GetLogLevel() const override;
  int GetDefaultLogLevel() const override;
  std::wstring GetVerboseStarted() const override;
  std::wstring GetDefaultVerboseStarted() const override;
  bool IsPausedSetting() const override;
  std::int64_t GetMaxLogFileSize() const override;
  void SetLogLevelSetting(int level) override;
  void SetVerboseStarted(const std::wstring& text) override;
  void SetPausedSetting(bool paused) override;

 private:
  std::weak_ptr<ILogSettingsStore> m_Settings;
  const std::string m_MaxLogFileSizeKey;
  // A flag, not a mutex: the nested call comes from the same thread.
  std::atomic<bool> m_WritingPause{false};
};

}  // namespace ksapplog
