#include "system/process_environment.h"

#include "base/testing/capturing_log.h"

#include <gtest/gtest.h>

#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace kssystem {
namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

Pairs PairsOf(const ProcessEnvironment& environment) {
  Pairs pairs;
  environment.VisitAll([&pairs](const std::string& name, const std::string& value) { pairs.emplace_back(name, value); });
  return pairs;
}

// Sets (or unsets) a variable of this process for one test.
class ScopedVariable {
 public:
  ScopedVariable(const char* name, const char* value) : m_Name(name) {
    if (const char* old = ::getenv(name)) {
      m_Old = old;
    }
    if (value != nullptr) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~ScopedVariable() {
    if (m_Old) {
      ::setenv(m_Name.c_str(), m_Old->c_str(), 1);
    } else {
      ::unsetenv(m_Name.c_str());
    }
  }

 private:
  std::string m_Name;
  std::optional<std::string> m_Old;
};

TEST(ProcessEnvironmentTest, AddEntrySplitsAtTheFirstEqualsSign) {
  struct Case {
    const char* entry;
    bool added;
    const char* name;
    const char* value;
  };
  const Case cases[] = {
      {"A=1=2", true, "A", "1=2"},
      {"=x", true, "", "x"},
      {"V=abc\n", true, "V", "abc"},
      {"V=abc\n\n", true, "V", "abc\n"},
      {"E=", true, "E", ""},
      {"_=/usr/bin/env", false, nullptr, nullptr},
      {"noequals", false, nullptr, nullptr},
      {"", false, nullptr, nullptr},
      {nullptr, false, nullptr, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.entry != nullptr ? c.entry : "(null)");
    ProcessEnvironment environment;
    EXPECT_EQ(environment.AddEntry(c.entry), c.added);
    if (c.added) {
      EXPECT_EQ(PairsOf(environment), (Pairs{{c.name, c.value}}));
    } else {
      EXPECT_EQ(environment.Size(), 0u);
    }
  }
}

TEST(ProcessEnvironmentTest, KeepsOneValuePerNameInNameOrder) {
  const char* const entries[] = {"ZED=1", "ALPHA=2", "MID=3", "ALPHA=4", nullptr};
  ProcessEnvironment environment(entries);
  EXPECT_EQ(PairsOf(environment), (Pairs{{"ALPHA", "4"}, {"MID", "3"}, {"ZED", "1"}}));
  EXPECT_TRUE(environment.Contains("MID"));
  EXPECT_FALSE(environment.Contains("NONE"));
  EXPECT_EQ(environment.Get("NONE"), "");
  EXPECT_FALSE(environment.Contains("NONE")) << "Get must not insert";

  environment.Set("NEW") = "5";
  environment.Set("ZED") += "0";
  EXPECT_EQ(environment.Get("NEW"), "5");
  EXPECT_EQ(environment.Get("ZED"), "10");

  environment.Merge(ProcessEnvironment::Variables{{"MID", "merged"}, {"OTHER", "6"}});
  EXPECT_EQ(PairsOf(environment),
            (Pairs{{"ALPHA", "4"}, {"MID", "merged"}, {"NEW", "5"}, {"OTHER", "6"}, {"ZED", "10"}}));

  const char* const replacement[] = {"ONLY=1", nullptr};
  environment.AddEntries(replacement, true);
  EXPECT_EQ(PairsOf(environment), (Pairs{{"ONLY", "1"}}));
  environment.AddEntries(nullptr, false);
  EXPECT_EQ(environment.Size(), 1u);
  environment.Clear();
  EXPECT_EQ(environment.Size(), 0u);
}

TEST(ProcessEnvironmentTest, ReadsEntriesFromAStream) {
  struct Case {
    std::string text;
    char separator;
    Pairs expected;
  };
  const Case cases[] = {
      {std::string("A=1\0B=x=y\0_=skip\0C=\0", 20), '\0', {{"A", "1"}, {"B", "x=y"}, {"C", ""}, {"KEEP", "k"}}},
      // A last entry without a separator is read too.
      {std::string("A=1\0B=2", 7), '\0', {{"A", "1"}, {"B", "2"}, {"KEEP", "k"}}},
      // A NUL-separated value may hold a newline; it is kept but for a final one.
      {std::string("M=line1\nline2\0", 14), '\0', {{"KEEP", "k"}, {"M", "line1\nline2"}}},
      {"HOME=/root\nnoise line\nPATH=/bin\n", '\n', {{"HOME", "/root"}, {"KEEP", "k"}, {"PATH", "/bin"}}},
      {"", '\n', {{"KEEP", "k"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.text));
    // fmemopen refuses an empty buffer.
    std::FILE* stream = c.text.empty() ? ::fopen("/dev/null", "r")
                                       : ::fmemopen(const_cast<char*>(c.text.data()), c.text.size(), "r");
    ASSERT_NE(stream, nullptr);
    ProcessEnvironment environment;
    environment.AddEntry("KEEP=k");
    EXPECT_TRUE(environment.ReadFromFile(stream, c.separator, false));
    std::fclose(stream);
    EXPECT_EQ(PairsOf(environment), c.expected);
  }
}

TEST(ProcessEnvironmentTest, ClearFlagAndNullStream) {
  ProcessEnvironment environment;
  environment.AddEntry("OLD=1");
  EXPECT_FALSE(environment.ReadFromFile(nullptr, '\n', true));
  EXPECT_EQ(environment.Get("OLD"), "1") << "a null stream must leave the set alone";

  char text[] = "NEW=2\n";
  std::FILE* stream = ::fmemopen(text, sizeof text - 1, "r");
  ASSERT_NE(stream, nullptr);
  EXPECT_TRUE(environment.ReadFromFile(stream, '\n', true));
  std::fclose(stream);
  EXPECT_EQ(PairsOf(environment), (Pairs{{"NEW", "2"}}));
}

TEST(ProcessEnvironmentTest, ReadsTheEnvironmentOfAProcess) {
  // /proc/<pid>/environ is the environment the process started with.
  ProcessEnvironment own;
  own.AddEntry("NOT_IN_THE_FILE=1");
  EXPECT_TRUE(own.ReadFromProcess(::getpid(), true));
  EXPECT_FALSE(own.Contains("NOT_IN_THE_FILE"));
  EXPECT_FALSE(own.Contains("_"));

  ProcessEnvironment environment;
  environment.AddEntry("KEEP=1");
  // Above the kernel's largest process ID (2^22).
  EXPECT_FALSE(environment.ReadFromProcess(5000000, true));
  EXPECT_EQ(PairsOf(environment), (Pairs{{"KEEP", "1"}}));
}

TEST(ProcessEnvironmentTest, LocaleNameFollowsLcCtypeLcAllLang) {
  struct Case {
    const char* lcCtype;
    const char* lcAll;
    const char* lang;
    const char* expected;
  };
  const Case cases[] = {
      {"", "de_DE.UTF-8", "en_US.UTF-8", "de_DE.UTF-8"},
      {"fr_FR", "de_DE.UTF-8", "en_US.UTF-8", "fr_FR"},
      {nullptr, nullptr, "en_GB", "en_GB"},
      {nullptr, "", "", "C"},
      {nullptr, nullptr, nullptr, "C"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected);
    ScopedVariable ctype("LC_CTYPE", c.lcCtype);
    ScopedVariable all("LC_ALL", c.lcAll);
    ScopedVariable lang("LANG", c.lang);
    EXPECT_EQ(GetLocaleName(), c.expected);
  }
}

TEST(ProcessEnvironmentTest, LocaleLanguageAndCountry) {
  struct Case {
    const char* locale;
    const char* language;
    const char* country;
  };
  const Case cases[] = {
      {"de_DE.UTF-8", "de", "DE"}, {"C", "C", ""},           {"pt_BR", "pt", "BR"},
      {"sr_RS@latin", "sr", "RS"}, {"zh-Hant_TW", "zh", "TW"}, {"en.UTF-8", "en", ""},
      {"", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.locale);
    EXPECT_EQ(GetLocaleLanguage(c.locale), c.language);
    EXPECT_EQ(GetLocaleCountry(c.locale), c.country);
  }
}

TEST(ProcessEnvironmentTest, SetEnvWithSeveralThreadsWarnsAndSetsAnyway) {
  ksstd::testing::CapturingLog log;
  std::promise<void> release;
  std::thread other([future = release.get_future()]() mutable { future.wait(); });
  EXPECT_TRUE(IsMultiThreaded());
  EXPECT_EQ(SetEnv("KS_TEST_SETENV", "value", true), 0);
  EXPECT_EQ(SetEnv("KS_TEST_SETENV", "other", false), 0);
  release.set_value();
  other.join();
  EXPECT_STREQ(GetEnv("KS_TEST_SETENV"), "value");
  EXPECT_TRUE(log.Contains(L"Unsafe call to kssystem::SetEnv to set environment variable KS_TEST_SETENV: setenv is "
                           L"not thread-safe and must not be called when multiple threads are executing.",
                           kslogging::Error));
  ::unsetenv("KS_TEST_SETENV");
  EXPECT_EQ(GetEnv("KS_TEST_SETENV"), nullptr);
}

}  // namespace
}  // namespace kssystem
