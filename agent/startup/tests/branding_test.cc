#include "agent/startup/branding.h"

#include "base/logging.h"
#include "base/testing/capturing_log.h"
#include "base/testing/temp_dir.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

namespace ksagentstartup_testing {

using ksbranding::BrandingVornick;
using ksstd::testing::CapturingLog;
using ksstd::testing::TempDir;

TEST(BrandingTest, AgentValuesAndTheNamesDerivedFromThem) {
  EXPECT_EQ(ksbranding::GetApplicationName(), L"kestrune-iot-agent");
  EXPECT_EQ(ksbranding::GetApplicationNameUtf8(), "kestrune-iot-agent");
  EXPECT_EQ(ksbranding::GetMajorVersionText(), L"15");
  EXPECT_TRUE(ksbranding::IsAgent());
  EXPECT_EQ(ksbranding::GetLogFileName(), L"kestrune-iot-agent_logfile.log");
  EXPECT_EQ(ksbranding::GetOldLogFileName(), L"kestrune-iot-agent_logfile_OLD.log");
  EXPECT_EQ(ksbranding::GetSecondLogFileName(), L"kestrune-iot-agent_logfile2.log");
  EXPECT_EQ(ksbranding::GetAgentVersionString(), L"3.7.4");
  const std::wstring web = ksbranding::GetWebAddressTemplate();
  EXPECT_EQ(web.find(L"%1%"), web.rfind(L"%1%"));
  EXPECT_NE(web.find(L"%1%"), std::wstring::npos);
}

TEST(BrandingTest, LaterInitializeKeepsTheLogFileNamesOfTheFirstRead) {
  ASSERT_EQ(ksbranding::GetLogFileName(), L"kestrune-iot-agent_logfile.log");
  ksbranding::Initialize(L"other-näme", 4294967295u, false);
  EXPECT_EQ(ksbranding::GetApplicationNameUtf8(), "other-n\xc3\xa4me");
  EXPECT_EQ(ksbranding::GetMajorVersionText(), L"4294967295");
  EXPECT_FALSE(ksbranding::IsAgent());
  EXPECT_EQ(ksbranding::GetLogFileName(), L"kestrune-iot-agent_logfile.log");
  ksbranding::Initialize(L"kestrune-iot-agent", 15, true);
}

TEST(BrandingDefaultsTest, ReadValue) {
  const std::wstring kCorrupt = L"BrandingVornick: Data corrupt or not in proper format";
  const std::wstring kNoKey = L"BrandingVornick: PACKAGE_NAME not present in the provided data";
  const std::wstring kNoValue = L"BrandingVornick: PACKAGE_NAME value not present in the provided key";
  const struct {
    const char* name;
    std::string text;
    std::string expected;
    std::wstring logged;  // empty: nothing at Error
  } cases[] = {
      {"value with line feed", "PACKAGE_NAME = abc\n", "abc", L""},
      {"last line without line feed", "PACKAGE_NAME = abc", "", kCorrupt},
      {"among other keys", "PACKAGE_FORMAT=deb\nPACKAGE_NAME=kestrune-iot\nX=1\n", "kestrune-iot", L""},
      {"blanks and carriage return trimmed", "PACKAGE_NAME=\t  abc def \r\n", "abc def", L""},
      {"empty value", "PACKAGE_NAME=\n", "", L""},
      {"inside another key's name", "OLD_PACKAGE_NAME=legacy\nPACKAGE_NAME=abc\n", "legacy", L""},
      {"key inside a comment with a separator", "# see PACKAGE_NAME=old\nPACKAGE_NAME=new\n", "old", L""},
      {"separator on a later line", "PACKAGE_NAME\nOTHER=x\n", "x", L""},
      {"key missing", "PACKAGE_FORMAT=deb\n", "", kNoKey},
      {"empty text", "", "", kNoKey},
      {"separator missing", "PACKAGE_NAME abc\n", "", kNoValue},
      {"overlong value", "PACKAGE_NAME=" + std::string(4096, 'a') + "\n", "", kCorrupt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CapturingLog log;
    EXPECT_EQ(BrandingVornick::ReadValue(c.text, "PACKAGE_NAME", '='), c.expected);
    if (c.logged.empty()) {
      EXPECT_TRUE(log.Lines().empty());
    } else {
      EXPECT_TRUE(log.Contains(c.logged, kslogging::Error));
    }
  }
}

TEST(BrandingDefaultsTest, MessagesOnlyWhenTheLevelLetsErrorsThrough) {
  CapturingLog log(kslogging::Critical);
  EXPECT_EQ(BrandingVornick::ReadValue("", "PACKAGE_NAME", '='), "");
  EXPECT_TRUE(log.Lines().empty());
}

TEST(BrandingDefaultsTest, OnlyASmallRegularFileIsRead) {
  TempDir dir("ks-branding");
  dir.WriteText("defaults", "PACKAGE_NAME=kestrune-iot\nPACKAGE_FORMAT=deb\n");
  dir.WriteText("large", std::string(BrandingVornick::kMaxDefaultsFileBytes + 1, '#'));
  dir.WriteText("at-limit", "PACKAGE_NAME=x\n" + std::string(BrandingVornick::kMaxDefaultsFileBytes - 15, '#'));
  ASSERT_EQ(::mkfifo(dir.PathOf("fifo").c_str(), 0600), 0);
  ASSERT_EQ(::mkdir(dir.PathOf("folder").c_str(), 0700), 0);

  const struct {
    const char* file;
    std::string name;
    std::string format;
  } cases[] = {
      {"defaults", "kestrune-iot", "deb"},
      {"at-limit", "x", ""},
      {"large", "", ""},
      {"missing", "", ""},
      // A FIFO with no writer would block a plain open for good.
      {"fifo", "", ""},
      {"folder", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    CapturingLog log;
    EXPECT_EQ(BrandingVornick::GetDefaultsValueFrom(dir.PathOf(c.file), "PACKAGE_NAME"), c.name);
    EXPECT_EQ(BrandingVornick::GetDefaultsValueFrom(dir.PathOf(c.file), "PACKAGE_FORMAT"), c.format);
  }
}

}  // namespace ksagentstartup_testing
