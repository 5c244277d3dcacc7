#pragma once

// The settings keys the machine identity owns, and their registration. The
// settings live in a higher layer: a settings object is handed in through
// IMIDSettingsRegistration, which the settings layer implements over its own
// property registration.

#include <cstdint>
#include <string>

namespace ksmid {

inline constexpr wchar_t kMIDVersionKey[] = L"MIDVersion";
inline constexpr wchar_t kMIDBetaVersionKey[] = L"MIDBetaVersion";
inline constexpr wchar_t kMIDAttractionGUIDKey[] = L"MIDAttractionGUID";
inline constexpr wchar_t kMIDAttractionGUIDBackupKey[] = L"MIDAttractionGUIDBackup";
inline constexpr wchar_t kMIDInitiativeGUIDKey[] = L"MIDInitiativeGUID";
inline constexpr wchar_t kMIDForceUpdateKey[] = L"MIDForceUpdate";
inline constexpr wchar_t kCompanyDeploymentIDKey[] = L"CompanyDeploymentID";

// One key registered before use. `attributes` is the settings system's
// 64-bit property flag word (value type in bits 32 to 37: 0x2 a 32-bit
// integer, 0x8 a text), passed through unchanged.
class IMIDSettingsRegistration {
 public:
  virtual ~IMIDSettingsRegistration() = default;
  virtual void RegisterIntSetting(const std::wstring& key, std::int32_t defaultValue, std::uint64_t attributes) = 0;
  virtual void RegisterTextSetting(const std::wstring& key, const std::wstring& defaultValue,
                                   std::uint64_t attributes) = 0;
};

// Registers the seven MID keys. Called for the agent's standalone settings,
// the framework's user settings and the network side's machine settings.
void RegisterMIDSettings(IMIDSettingsRegistration& settings);

}  // namespace ksmid
