#include "base/file_utils.h"
#include "base/process_info.h"

#include "base/testing/capturing_log.h"
#include "base/testing/temp_dir.h"

#include <gtest/gtest.h>

#include <errno.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

namespace {

using ksstd::testing::TempDir;

TEST(ProcessInfoTest, IdsAndRoot) {
  EXPECT_EQ(kssystem::GetProcessId(), static_cast<std::uint32_t>(getpid()));
  EXPECT_EQ(kssystem::IsRunningAsRoot(), getuid() == 0);

  // The main thread's kernel ID is the process ID; other threads differ.
  EXPECT_EQ(kssystem::GetThreadId(), kssystem::GetProcessId());
  std::uint32_t other = 0;
  std::thread([&] { other = kssystem::GetThreadId(); }).join();
  EXPECT_NE(other, 0u);
  EXPECT_NE(other, kssystem::GetThreadId());
}

TEST(ProcessInfoTest, ExecutablePathAndDirectory) {
  const std::string path = kssystem::GetExecutablePath();
  const std::string directory = kssystem::GetExecutableDirectory();
  ASSERT_FALSE(path.empty());
  EXPECT_EQ(path.front(), '/');
  // The kernel's link names the file that runs, whatever argv[0] says; here
  // both name this test executable.
  EXPECT_EQ(path.substr(path.rfind('/') + 1), program_invocation_short_name);
  EXPECT_EQ(directory, path.substr(0, path.rfind('/') + 1));
  EXPECT_EQ(directory.back(), '/');
  EXPECT_EQ(kssystem::GetExecutablePathW(), std::wstring(path.begin(), path.end()));
}

TEST(ProcessInfoTest, LongLinkTargetIsReadWhole) {
  TempDir dir("ks_process_info");
  const std::string target = "/" + std::string(600, 'a') + "/" + std::string(300, 'b') + "/app";
  const std::string link = dir.Path() + "/exe";
  ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
  EXPECT_EQ(kssystem::detail::GetExecutablePathFrom(link), target);
  EXPECT_EQ(kssystem::detail::GetExecutableDirectoryFrom(link),
            target.substr(0, target.size() - 3));
}

TEST(ProcessInfoTest, UnreadableLinkLogsAndGivesEmptyPaths) {
  ksstd::testing::CapturingLog log;
  const std::string missing = "/proc/self/no-such-link";
  EXPECT_EQ(kssystem::detail::GetExecutablePathFrom(missing), "");
  EXPECT_EQ(kssystem::detail::GetExecutableDirectoryFrom(missing), "");
  const auto lines = log.Lines();
  ASSERT_EQ(lines.size(), 2u);
  for (const auto& line : lines) {
    EXPECT_EQ(line.message, L"GetExecutablePath: cannot get app dir");
    EXPECT_EQ(line.level, 300);
  }
}

TEST(ReadFileToStringTest, ReadsWholeFilesIncludingEmptyBinaryAndProcFiles) {
  TempDir dir("ks_process_info");
  std::string binary(100000, '\0');
  for (std::size_t i = 0; i < binary.size(); ++i) {
    binary[i] = static_cast<char>(i * 7);
  }
  const struct {
    const char* name;
    std::string content;
  } cases[] = {{"empty", ""}, {"text", "one\ntwo\n"}, {"binary", binary}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir.Path() + "/" + c.name;
    std::ofstream(path, std::ios::binary) << c.content;
    std::string out = "stale";
    EXPECT_TRUE(ksfileutils::FileUtils::ReadFileToString(path, out));
    EXPECT_EQ(out, c.content);
  }

  // Reports size 0 but has content.
  std::string status;
  EXPECT_TRUE(ksfileutils::FileUtils::ReadFileToString("/proc/self/status", status));
  EXPECT_NE(status.find("Pid:"), std::string::npos);
}

TEST(ReadFileToStringTest, FailuresReturnFalseLogAndLeaveOutputEmpty) {
  ksstd::testing::CapturingLog log;
  TempDir dir("ks_process_info");
  std::string out = "stale";
  const std::string missing = dir.Path() + "/missing";
  EXPECT_FALSE(ksfileutils::FileUtils::ReadFileToString(missing, out));
  EXPECT_EQ(out, "");
  EXPECT_TRUE(log.Contains(L"File " + std::wstring(missing.begin(), missing.end()) + L" does not exist."));

  log.Clear();
  out = "stale";
  EXPECT_FALSE(ksfileutils::FileUtils::ReadFileToString(dir.Path(), out));
  EXPECT_EQ(out, "");
  EXPECT_EQ(log.Lines().size(), 1u);
}

}  // namespace
