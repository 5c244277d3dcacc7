#include "system/machineid/system_info.h"

#include "base/testing/capturing_log.h"
#include "base/testing/temp_dir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>

namespace ksmidhandling {
namespace {

const std::string kMachineId = "/etc/machine-id";
const std::string kDbusMachineId = "/var/lib/dbus/machine-id";
const std::string kBoardName = "/sys/class/dmi/id/board_name";

// A root folder holding some of the system ID sources.
class SystemIdFiles {
 public:
  explicit SystemIdFiles(const std::map<std::string, std::string>& files) {
    for (const auto& [path, text] : files) {
      Write(path, text);
    }
  }
  void Write(const std::string& path, const std::string& text) {
    std::filesystem::create_directories(std::filesystem::path(m_Dir.Path() + path).parent_path());
    m_Dir.WriteText(path.substr(1), text);
  }
  const std::string& Root() const { return m_Dir.Path(); }

 private:
  ksstd::testing::TempDir m_Dir{"ks-systemid"};
};

TEST(SystemId, TakesTheFirstSourceWithAToken) {
  struct Case {
    std::map<std::string, std::string> files;
    std::wstring id;
    std::wstring logLine;
  };
  const Case cases[] = {
      {{{kMachineId, "aaaa\n"}, {kDbusMachineId, "bbbb\n"}, {kBoardName, "board\n"}}, L"aaaa", L"SystemID m=1 s=0 aaaa"},
      {{{kDbusMachineId, "bbbb\n"}, {kBoardName, "board\n"}}, L"bbbb", L"SystemID m=2 s=0 bbbb"},
      {{{kMachineId, "\n  \n"}, {kDbusMachineId, "bbbb"}}, L"bbbb", L"SystemID m=2 s=0 bbbb"},
      {{{kBoardName, "\n  Board Name 7\n"}}, L"Board", L"SystemID m=3 s=0 Board"},
  };
  for (const Case& c : cases) {
    SystemIdFiles files(c.files);
    ksstd::testing::CapturingLog log;
    SystemInfo info(files.Root());
    EXPECT_EQ(info.GetSystemId(L"", nullptr), c.id);
    EXPECT_TRUE(log.Contains(c.logLine, 100)) << ::testing::PrintToString(c.logLine);
  }
}

// The caller stores transform(version + ID); the source that gives it back
// wins over earlier ones, and without a match the first source is used.
TEST(SystemId, PrefersTheSourceThatMatchesTheExpectedValue) {
  SystemIdFiles files({{kMachineId, "aaaa\n"}, {kDbusMachineId, "bbbb\n"}});
  const SystemIdTransform transform = [](const std::wstring& text) { return L"digest(" + text + L")"; };

  ksstd::testing::CapturingLog log;
  SystemInfo matching(files.Root());
  EXPECT_EQ(matching.GetSystemId(L"digest(3bbbb)", transform), L"bbbb");
  EXPECT_TRUE(log.Contains(L"SystemID m=2 s=1 bbbb", 100));

  SystemInfo unmatched(files.Root());
  EXPECT_EQ(unmatched.GetSystemId(L"digest(3cccc)", transform), L"aaaa");
  EXPECT_TRUE(log.Contains(L"SystemID m=1 s=0 aaaa", 100));
}

TEST(SystemId, CachesAFoundIdAndRetriesWhenThereIsNone) {
  SystemIdFiles files({});
  SystemInfo info(files.Root());
  ksstd::testing::CapturingLog log;
  EXPECT_EQ(info.GetSystemId(L"", nullptr), L"");
  EXPECT_TRUE(log.Contains(L"SystemID m=-1 s=0 ", 300));

  files.Write(kDbusMachineId, "bbbb\n");
  EXPECT_EQ(info.GetSystemId(L"", nullptr), L"bbbb");
  files.Write(kMachineId, "aaaa\n");
  EXPECT_EQ(info.GetSystemId(L"", nullptr), L"bbbb");
}

TEST(SystemId, ReadsOnlyTheNumberedSources) {
  SystemIdFiles files({{kMachineId, "aaaa\n"}});
  ksstd::testing::CapturingLog log;
  EXPECT_EQ(ReadSystemIdFile(1, files.Root()), std::make_pair(std::string("aaaa"), true));
  EXPECT_TRUE(log.Contains(L"ReadSystemIdFile: " + std::wstring(files.Root().begin(), files.Root().end()) +
                               L"/etc/machine-id aaaa)",
                           70));
  for (int number : {-1, 0, 2, 4}) {
    EXPECT_EQ(ReadSystemIdFile(number, files.Root()), std::make_pair(std::string(), false)) << number;
  }
}

TEST(SystemId, OfThisMachineIsItsMachineId) {
  std::ifstream file(kMachineId);
  std::string token;
  if (!(file >> token)) {
    GTEST_SKIP() << "this machine has no " << kMachineId;
  }
  SystemInfo info;
  EXPECT_EQ(info.GetSystemIdVersion(), 3);
  EXPECT_EQ(info.GetSystemId(L"", nullptr), std::wstring(token.begin(), token.end()));
  EXPECT_EQ(info.GetExtraId1() + info.GetExtraId2() + info.GetExtraId3(), L"");
}

}  // namespace
}  // namespace ksmidhandling
