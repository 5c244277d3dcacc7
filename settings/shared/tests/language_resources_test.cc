#include "settings/shared/language_resources.h"

#include "base/build_version.h"
#include "base/logging.h"
#include "base/testing/capturing_log.h"
#include "base/testing/run_tool.h"
#include "base/testing/temp_dir.h"
#include "base/testing/test_paths.h"
#include "system/strings/string_table.h"

#include <gtest/gtest.h>

#include <dlfcn.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace {

using ksstd::testing::CapturingLog;
using ksstd::testing::TempDir;

// Text 1 of each test library names the file it came from.
constexpr char kEnglish[] = "English";
constexpr char kInternational[] = "International";

ksversion::BuildVersion ProgramVersion() {
  return ksversion::BuildVersion(15, 1, 2, L"", KS_TEST_RESOURCE_REVISION, L"Agent");
}

std::string BuiltLibrary(const std::string& name) {
  return ksstd::testing::BuildPath(KS_TEST_RESOURCE_DIR) + "/" + name;
}

// Copies built test libraries into a directory under the given names.
void Install(const TempDir& dir, const std::vector<std::pair<std::string, std::string>>& files) {
  for (const auto& [built, name] : files) {
    std::filesystem::copy_file(BuiltLibrary(built), dir.PathOf(name));
  }
}

std::string TextOne() { return ksshared::StringTable::IsEmpty() ? "<none>" : ksshared::StringTable::GetText(1); }

class LanguageResourcesTest : public ::testing::Test {
 protected:
  void SetUp() override { ksshared::StringTable::Clear(); }
  void TearDown() override { ksshared::StringTable::Clear(); }

  CapturingLog m_Log;
  TempDir m_ResourceDir{"ks-res"};
  TempDir m_ExeDir{"ks-exe"};
};

TEST(ResourceFileNameTest, BuildsNamesOnlyFromValidCodes) {
  struct Case {
    const wchar_t* code;
    const char* expected;
  };
  const Case cases[] = {
      {L"", "KSResource.so"},
      {L"KS_INTL", "KSResource.so"},
      {L"de", "KSResource_de.so"},
      {L"zh_Hant-TW2", "KSResource_zh_Hant-TW2.so"},
      {L"../../tmp/evil", ""},
      {L"de/x", ""},
      {L"de x", ""},
      {L"de\n", ""},
      {L"d\u00e9", ""},
      {L"abcdefghijklmnopq", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(std::wstring(c.code)));
    EXPECT_EQ(c.expected, ksshared::BuildResourceFileName(c.code));
  }
}

TEST(EnvironmentLanguageTest, ReadsTheVariablesLikeTheCLibrary) {
  struct Case {
    std::map<std::string, std::string> env;
    const wchar_t* expected;
  };
  const Case cases[] = {
      {{{"LANG", "de_DE.UTF-8"}}, L"de"},
      {{{"LANGUAGE", "fr:de"}, {"LANG", "en_US.UTF-8"}}, L"fr"},
      {{{"LC_ALL", "it_IT"}, {"LC_MESSAGES", "es_ES"}, {"LANG", "de_DE"}}, L"it"},
      {{{"LC_MESSAGES", "pt_BR.UTF-8@latin"}, {"LANG", "de_DE"}}, L"pt"},
      {{{"LANGUAGE", ""}, {"LANG", "EN_GB"}}, L"en"},
      {{{"LC_ALL", "C"}, {"LANG", "de_DE"}}, L""},
      {{{"LANG", "POSIX"}}, L""},
      {{}, L""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.env));
    const auto getEnv = [&c](const char* name) -> const char* {
      const auto it = c.env.find(name);
      return it == c.env.end() ? nullptr : it->second.c_str();
    };
    EXPECT_EQ(c.expected, kslanguageutils::GetEnvironmentLanguage(getEnv));
  }
}

TEST_F(LanguageResourcesTest, LoadResourceFileAcceptsOnlyTheProgramsRevision) {
  struct Case {
    const char* built;
    bool loaded;
    const wchar_t* errorLog;  // expected at Error, or null
  };
  const Case cases[] = {
      {"KSResource_en.so", true, nullptr},
      {"KSResource_fr.so", false,
       L"' version (0badc0d) is not matching with application version (" KS_TEST_RESOURCE_REVISION_W L")"},
      {"KSResource_es.so", false, L"No version information available in resources."},
      {"KSResource_it.so", false, nullptr},
      {"KSResource_missing.so", false, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.built);
    ksshared::StringTable::Clear();
    m_Log.Clear();
    EXPECT_EQ(c.loaded, ksshared::LoadResourceFile(ProgramVersion(), BuiltLibrary(c.built)));
    EXPECT_EQ(c.loaded, !ksshared::StringTable::GetTexts().empty());
    if (c.errorLog != nullptr) {
      EXPECT_TRUE(m_Log.Contains(c.errorLog, kslogging::Error));
    }
  }
  ASSERT_TRUE(ksshared::LoadResourceFile(ProgramVersion(), BuiltLibrary("KSResource_en.so")));
  EXPECT_EQ(kEnglish, TextOne());
  EXPECT_EQ("I accept the license agreement", ksshared::StringTable::GetText(7));
  EXPECT_THROW(ksshared::StringTable::GetText(8), std::out_of_range);
}

// Texts of a file from another build never reach the table: the table keeps
// what an accepted file put there.
TEST_F(LanguageResourcesTest, RejectedFileLeavesTheTableAsItWas) {
  ASSERT_TRUE(ksshared::LoadResourceFile(ProgramVersion(), BuiltLibrary("KSResource_en.so")));
  const auto english = ksshared::StringTable::GetTexts();

  for (const char* rejected : {"KSResource_fr.so", "KSResource_es.so"}) {
    SCOPED_TRACE(rejected);
    EXPECT_FALSE(ksshared::LoadResourceFile(ProgramVersion(), BuiltLibrary(rejected)));
    EXPECT_EQ(english, ksshared::StringTable::GetTexts());
  }
}

// The loader must never hand a bare name to the dynamic loader, which would
// search its library path. The check runs in a child whose library path
// holds the test libraries, so a search would find them.
TEST_F(LanguageResourcesTest, BareFileNamesAreNotSearched) {
  if (std::getenv("KS_LANGUAGE_BARE_NAME_CHILD") != nullptr) {
    void* found = ::dlopen("KSResource_en.so", RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(nullptr, found) << "the library path does not reach the test libraries";
    ::dlclose(found);
    EXPECT_FALSE(ksshared::LoadResourceFile(ProgramVersion(), "KSResource_en.so"));
    EXPECT_FALSE(ksshared::LoadLanguage(ProgramVersion(), "", L"en", ""));
    EXPECT_TRUE(ksshared::StringTable::GetTexts().empty());
    return;
  }
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  const auto result = ksstd::testing::RunTool("KS_LANGUAGE_BARE_NAME_CHILD=1 LD_LIBRARY_PATH='" +
                                              ksstd::testing::BuildPath(KS_TEST_RESOURCE_DIR) + "' '" + self +
                                              "' --gtest_filter=LanguageResourcesTest.BareFileNamesAreNotSearched");
  EXPECT_EQ(0, result.exitCode) << result.output;
  EXPECT_NE(std::string::npos, result.output.find("[  PASSED  ] 1 test")) << result.output;
}

TEST_F(LanguageResourcesTest, InvalidCodeIsRefusedWithoutEchoingIt) {
  Install(m_ResourceDir, {{"KSResource_en.so", "KSResource_en.so"}});
  for (const wchar_t* code : {L"../" L"KSResource_en", L"en\nfake log line"}) {
    SCOPED_TRACE(testing::PrintToString(std::wstring(code)));
    m_Log.Clear();
    EXPECT_FALSE(ksshared::LoadLanguage(ProgramVersion(), m_ResourceDir.Path(), code, m_ExeDir.Path()));
    EXPECT_TRUE(m_Log.Contains(L"ResourceLoader: invalid language code", kslogging::Error));
    EXPECT_FALSE(m_Log.Contains(L"fake log line"));
    EXPECT_TRUE(ksshared::StringTable::GetTexts().empty());
  }
}

TEST_F(LanguageResourcesTest, FallsBackFromEnvironmentToEnglishToDefault) {
  struct Case {
    const char* name;
    std::wstring environment;
    std::vector<std::pair<std::string, std::string>> resourceFiles;
    std::vector<std::pair<std::string, std::string>> exeFiles;
    std::wstring expected;
    const char* textOne;
    // Substrings of expected log lines; {res} and {exe} stand for the folders.
    std::vector<std::pair<std::wstring, int>> logs;
    std::vector<std::wstring> absent;
  };
  const Case cases[] = {
      {"environment language found",
       L"en",
       {{"KSResource_en.so", "KSResource_en.so"}},
       {},
       L"en",
       kEnglish,
       {{L"ResourceLoader: loading language 'en'", kslogging::Verbose},
        {L"ResourceLoader: loaded file '{res}/KSResource_en.so' (version: '" KS_TEST_RESOURCE_REVISION_W L"')",
         kslogging::Verbose}},
       {L"Failed to load"}},
      {"environment language in the executable's folder",
       L"de",
       {{"KSResource_en.so", "KSResource_en.so"}},
       {{"KSResource_en.so", "KSResource_de.so"}},
       L"de",
       kEnglish,
       {{L"ResourceLoader: loading file '{res}/KSResource_de.so'", kslogging::Verbose},
        {L"ResourceLoader: loading file '{exe}/KSResource_de.so'", kslogging::Verbose}},
       {L"Failed to load"}},
      {"only English present",
       L"de",
       {{"KSResource_en.so", "KSResource_en.so"}},
       {},
       L"en",
       kEnglish,
       {{L"ResourceLoader: loading file '{res}/KSResource_de.so'", kslogging::Verbose},
        {L"ResourceLoader: loading file '{exe}/KSResource_de.so'", kslogging::Verbose},
        {L"ResourceLoader: failed to load language 'de'", kslogging::Error},
        {L"Failed to load language setting from environment. English language is loaded instead.",
         kslogging::Warning}},
       {}},
      {"English wanted but only default present",
       L"en",
       {{"KSResource.so", "KSResource.so"}},
       {},
       L"KS_INTL",
       kInternational,
       {{L"ResourceLoader: failed to load language 'en'", kslogging::Error},
        {L"Failed to load language setting from environment and English language resources. Default resources "
         L"are loaded.",
         kslogging::Warning}},
       {L"English language is loaded instead"}},
      {"empty environment goes to English first",
       L"",
       {{"KSResource_en.so", "KSResource_en.so"}, {"KSResource.so", "KSResource.so"}},
       {},
       L"en",
       kEnglish,
       {{L"Failed to load language setting from environment. English language is loaded instead.",
         kslogging::Warning}},
       {L"failed to load language"}},
      {"stale environment language",
       L"fr",
       {{"KSResource_fr.so", "KSResource_fr.so"}, {"KSResource_en.so", "KSResource_en.so"}},
       {},
       L"en",
       kEnglish,
       {{L"ResourceLoader: loaded file '{res}/KSResource_fr.so' version (0badc0d) is not matching with "
         L"application version (" KS_TEST_RESOURCE_REVISION_W L")",
         kslogging::Error}},
       {}},
      {"invalid environment language",
       L"../en",
       {{"KSResource_en.so", "KSResource_en.so"}},
       {},
       L"en",
       kEnglish,
       {{L"ResourceLoader: invalid language code", kslogging::Error}},
       {}},
      {"nothing loadable",
       L"fr",
       {{"KSResource_fr.so", "KSResource_fr.so"}, {"KSResource_es.so", "KSResource_en.so"}},
       {},
       L"",
       "<none>",
       {{L"ResourceLoader: failed to load language 'fr'", kslogging::Error},
        {L"ResourceLoader: failed to load language 'en'", kslogging::Error},
        {L"ResourceLoader: failed to load language 'KS_INTL'", kslogging::Error},
        {L"Failed to load resources.", kslogging::Critical}},
       {L"is loaded instead", L"Default resources are loaded"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir resourceDir("ks-res");
    TempDir exeDir("ks-exe");
    Install(resourceDir, c.resourceFiles);
    Install(exeDir, c.exeFiles);
    ksshared::StringTable::Clear();
    m_Log.Clear();

    ksshared::LanguageResourceSources sources;
    sources.userLanguage = [&c] { return c.environment; };
    sources.executableFolder = exeDir.Path() + "/";
    EXPECT_EQ(c.expected, ksshared::LoadLanguageResources(ProgramVersion(), resourceDir.Path(), sources));
    EXPECT_EQ(c.textOne, TextOne());

    const auto fill = [&](std::wstring text) {
      for (const auto& [key, dir] : {std::pair{L"{res}", &resourceDir}, std::pair{L"{exe}", &exeDir}}) {
        const std::size_t at = text.find(key);
        if (at != std::wstring::npos) {
          const std::string& path = dir->Path();
          text.replace(at, 5, std::wstring(path.begin(), path.end()));
        }
      }
      return text;
    };
    for (const auto& [text, level] : c.logs) {
      EXPECT_TRUE(m_Log.Contains(fill(text), level)) << testing::PrintToString(fill(text));
    }
    for (const std::wstring& text : c.absent) {
      EXPECT_FALSE(m_Log.Contains(text)) << testing::PrintToString(text);
    }
    // Each language is tried once, even when it is English twice over.
    EXPECT_LE(m_Log.Count(L"ResourceLoader: loading language 'en'"), 1u);
  }
}

}  // namespace
