#pragma once

// The device language: an explicit choice, else the last language the user
// selected (setting "LastSelectedLanguage"), else the process locale.

#include "system/settings_access.h"

#include <memory>
#include <string>

namespace kslanguageutils {

inline constexpr wchar_t kLastSelectedLanguageKey[] = L"LastSelectedLanguage";

// The position of the code in the language table ("KS_INTL" 0, "" 1, "en" 2,
// ..., "zhTW" 34); 35 for any other text. Exact and case-sensitive.
int GetLanguageIndex(const std::wstring& language);
// Not empty and at index 1..34.
bool IsValidLanguage(const std::wstring& language);

class IUserLanguage {
 public:
  virtual ~IUserLanguage() = default;
  // Not validated: "fr_CA" gives "fr", "zh_HK" gives "zhHK".
  virtual std::wstring GetLanguageFromLocale() const = 0;
  virtual std::wstring GetSecondaryLanguage() const = 0;
};

// From the locale variables of the process (LC_CTYPE, LC_ALL, LANG); "en"
// for the C and POSIX locales and when none is set.
class UserLanguage : public IUserLanguage {
 public:
  std::wstring GetLanguageFromLocale() const override;
  // Always empty.
  std::wstring GetSecondaryLanguage() const override;
};

std::unique_ptr<IUserLanguage> CreateUserLanguage();

class LanguageControl {
 public:
  // Decides the device language once, now. `userLanguage` must not be null.
  LanguageControl(const kssystem::ISettingsTextReader& settings, std::unique_ptr<IUserLanguage> userLanguage,
                  const std::wstring& language);

  // Empty when no source gave a valid language.
  std::wstring GetDeviceLanguage() const { return m_DeviceLanguage; }

 private:
  std::unique_ptr<IUserLanguage> m_UserLanguage;
  std::wstring m_DeviceLanguage;
};

// Registers "LastSelectedLanguage" (text, empty by default).
void RegisterLanguageSettings(kssystem::ISettingsKeyRegistration& settings);

}  // namespace kslanguageutils
