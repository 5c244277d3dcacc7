// Sets the locale variables of the test process, so it runs in an
// executable of its own.

#include "system/facts/device_language.h"

#include <gtest/gtest.h>

#include <stdlib.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace {

class LocaleVariables {
 public:
  LocaleVariables(const char* lcCtype, const char* lcAll, const char* lang) {
    Set("LC_CTYPE", lcCtype);
    Set("LC_ALL", lcAll);
    Set("LANG", lang);
  }
  ~LocaleVariables() {
    for (const auto& [name, value] : m_Saved) {
      Set(name.c_str(), value ? value->c_str() : nullptr);
    }
  }

 private:
  void Set(const char* name, const char* value) {
    if (m_Saved.size() < 3) {
      const char* old = ::getenv(name);
      m_Saved.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    }
    if (value) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
  std::vector<std::pair<std::string, std::optional<std::string>>> m_Saved;
};

TEST(UserLanguage, FromTheLocaleVariables) {
  struct Case {
    const char* lcCtype;
    const char* lcAll;
    const char* lang;
    std::wstring expected;
  };
  const Case cases[] = {
      {nullptr, nullptr, "zh_CN.UTF-8", L"zhCN"},
      {nullptr, nullptr, "zh_TW", L"zhTW"},
      {nullptr, nullptr, "zh_HK.UTF-8", L"zhHK"},
      {nullptr, nullptr, "pt_BR.UTF-8", L"pt"},
      {nullptr, nullptr, "fr_CA", L"fr"},
      {nullptr, nullptr, "sr@latin", L"sr"},
      {nullptr, "de_DE.UTF-8", "fr_FR.UTF-8", L"de"},
      {"C.UTF-8", "de_DE.UTF-8", "fr_FR.UTF-8", L"en"},
      {"", "", "ja_JP.UTF-8", L"ja"},
      {nullptr, "POSIX", nullptr, L"en"},
      {nullptr, nullptr, nullptr, L"en"},
  };
  for (const Case& c : cases) {
    LocaleVariables variables(c.lcCtype, c.lcAll, c.lang);
    EXPECT_EQ(kslanguageutils::CreateUserLanguage()->GetLanguageFromLocale(), c.expected)
        << (c.lcCtype ? c.lcCtype : "-") << " " << (c.lcAll ? c.lcAll : "-") << " " << (c.lang ? c.lang : "-");
    EXPECT_EQ(kslanguageutils::CreateUserLanguage()->GetSecondaryLanguage(), L"");
  }
}

}  // namespace
