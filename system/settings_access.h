#pragma once

// What the system services need of a settings object (their keys registered
// with defaults, a text value read). The settings live in a higher layer,
// which implements these over its own property registration and lookup.

#include <cstdint>
#include <string>

namespace kssystem {

// One key registered before use. `attributes` is the settings system's
// 64-bit property flag word, passed through unchanged.
class ISettingsKeyRegistration {
 public:
  virtual ~ISettingsKeyRegistration() = default;
  virtual void RegisterBoolSetting(const std::wstring& key, bool defaultValue, std::uint64_t attributes) = 0;
  virtual void RegisterIntSetting(const std::wstring& key, std::int32_t defaultValue, std::uint64_t attributes) = 0;
  virtual void RegisterTextSetting(const std::wstring& key, const std::wstring& defaultValue,
                                   std::uint64_t attributes) = 0;
};

class ISettingsTextReader {
 public:
  virtual ~ISettingsTextReader() = default;
  // The current value of a text setting; empty when it has none.
  virtual std::wstring GetTextSetting(const std::wstring& key) const = 0;
};

}  // namespace kssystem
