#include "base/applog/log_paths.h"

#include "base/string_conversion.h"
#include "base/testing/temp_dir.h"

#include <gtest/gtest.h>

#include <stdlib.h>

#include <filesystem>
#include <optional>

namespace ksapplog {
namespace {

TEST(LogPathsTest, FileNames) {
  struct Case {
    std::optional<int> type;
    const wchar_t* name;
    const wchar_t* file;
    const wchar_t* second;
    const wchar_t* old;
  };
  const Case cases[] = {
      {29, L"kestrune", L"kestrune_logfile.log", L"kestrune_logfile2.log",
       L"kestrune_logfile_OLD.log"},
      {std::nullopt, L"other", L"other_logfile.log", L"other_logfile2.log",
       L"other_logfile_OLD.log"},
      {26, L"kestrune", L"Harlox_Logfile.log", L"Harlox_Logfile2.log", L"Harlox_Logfile_OLD.log"},
  };
  for (const Case& c : cases) {
    LogPathInputs inputs;
    inputs.applicationType = c.type;
    inputs.applicationName = c.name;
    const ApplicationLogPathsUnix paths(inputs);
    EXPECT_EQ(c.file, paths.GetLogFileName());
    EXPECT_EQ(c.second, paths.GetSecondLogFileName());
    EXPECT_EQ(c.old, paths.GetOldLogFileName());
  }
}

TEST(LogPathsTest, DefaultDirectoryFallsBackInOrder) {
  const ksstd::testing::TempDir dir("ks_log_paths");
  const std::string root = dir.Path() + "/";
  std::filesystem::create_directories(root + "storage/log");
  std::filesystem::create_directories(root + "bin/logfiles");
  std::filesystem::create_directories(root + "bare");
  std::filesystem::create_directories(root + "user");
  const std::wstring r = ksstd::Utf8ToWide(root);

  struct Case {
    int type;
    bool root;
    std::wstring storage;
    std::wstring executable;
    std::wstring expected;
  };
  const Case cases[] = {
      {29, true, r + L"storage/log", r + L"bin/", r + L"storage/log/"},
      {29, true, r + L"missing/", r + L"bin", r + L"bin/logfiles/"},
      {29, false, L"", r + L"bare/", L"/tmp/"},
      {4, true, r + L"storage/log/", r + L"bin/", r + L"bin/logfiles/"},
      {4, false, r + L"storage/log/", r + L"bin/", r + L"user/"},
      {4, true, r + L"storage/log/", r + L"bare/", L"/tmp/"},
  };
  for (const Case& c : cases) {
    LogPathInputs inputs;
    inputs.applicationType = c.type;
    inputs.isRoot = c.root;
    inputs.storageLogDirectory = c.storage;
    inputs.executableDirectory = c.executable;
    inputs.userLogDirectory = r + L"user";
    inputs.crashDirectory = r + L"crash";
    const ApplicationLogPathsUnix paths(inputs);
    EXPECT_EQ(c.expected, paths.GetDefaultLogDirectory())
        << c.type << " " << ksstd::WideToUtf8(c.storage) << " " << ksstd::WideToUtf8(c.executable);
    EXPECT_EQ(r + L"crash/", paths.GetCrashDumpDirectory());
  }
  std::filesystem::remove_all(root);
}

}  // namespace
}  // namespace ksapplog
