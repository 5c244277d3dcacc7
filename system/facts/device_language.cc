#include "system/facts/device_language.h"

#include "base/log_format.h"
#include "base/string_conversion.h"
#include "system/process_environment.h"

#include <stdexcept>

namespace kslanguageutils {

namespace {

const wchar_t* const kLanguageCodes[] = {
    L"KS_INTL", L"",   L"en", L"de", L"fr", L"it", L"da", L"es", L"fi", L"ja", L"nl", L"no",
    L"pl",      L"pt", L"sv", L"tr", L"ru", L"ko", L"cs", L"ar", L"bg", L"el", L"he", L"hr",
    L"hu",      L"id", L"lt", L"ro", L"sk", L"sr", L"th", L"uk", L"vi", L"zhCN", L"zhTW"};
constexpr int kLanguageCount = static_cast<int>(std::size(kLanguageCodes));

}  // namespace

int GetLanguageIndex(const std::wstring& language) {
  for (int index = 0; index < kLanguageCount; ++index) {
    if (language == kLanguageCodes[index]) {
      return index;
    }
  }
  return kLanguageCount;
}

bool IsValidLanguage(const std::wstring& language) {
  const int index = GetLanguageIndex(language);
  return !language.empty() && index >= 1 && index < kLanguageCount;
}

std::wstring UserLanguage::GetLanguageFromLocale() const {
  std::string result = "en";
  const std::string localeName = kssystem::GetLocaleName();
  const std::string language = kssystem::GetLocaleLanguage(localeName);
  if (!language.empty() && language != "C" && language != "POSIX") {
    result = language;
    if (language == "zh") {
      result += kssystem::GetLocaleCountry(localeName);
    }
  }
  kslogging::Log(kslogging::Verbose, L"Resolved language from current locale: \"%1%\" (env: \"%2%\")", result,
                 localeName);
  return ksstd::Utf8ToWide(result);
}

std::wstring UserLanguage::GetSecondaryLanguage() const { return std::wstring(); }

std::unique_ptr<IUserLanguage> CreateUserLanguage() { return std::make_unique<UserLanguage>(); }

LanguageControl::LanguageControl(const kssystem::ISettingsTextReader& settings,
                                 std::unique_ptr<IUserLanguage> userLanguage, const std::wstring& language)
    : m_UserLanguage(std::move(userLanguage)) {
  if (!m_UserLanguage) {
    throw std::invalid_argument("LanguageControl: no user language");
  }
  if (IsValidLanguage(language)) {
    m_DeviceLanguage = language;
  } else if (std::wstring selected = settings.GetTextSetting(kLastSelectedLanguageKey); IsValidLanguage(selected)) {
    m_DeviceLanguage = std::move(selected);
  } else if (std::wstring fromLocale = m_UserLanguage->GetLanguageFromLocale(); IsValidLanguage(fromLocale)) {
    m_DeviceLanguage = std::move(fromLocale);
  }
  kslogging::Log(kslogging::Info, L"LanguageControl: device language is '%1%'", m_DeviceLanguage);
}

void RegisterLanguageSettings(kssystem::ISettingsKeyRegistration& settings) {
  settings.RegisterTextSetting(kLastSelectedLanguageKey, std::wstring(), 0x840000009);
}

}  // namespace kslanguageutils
