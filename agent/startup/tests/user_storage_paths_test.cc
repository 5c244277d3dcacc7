#include "agent/startup/user_storage_paths.h"

#include "agent/startup/branding.h"
#include "base/process_info.h"
#include "system/files/user_paths.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <set>
#include <string>

namespace ksagentstartup_testing {

namespace {

class FixedUserPaths : public ksfileutils::ISysUserPaths {
 public:
  std::string GetHomePath() const override { return "/home/u/"; }
  std::string GetProfilePath() const override { return "/home/u/.local/share/"; }
  std::string GetProfileSubPath() const override { return ".local/share/"; }
  std::string GetConfigPath() const override { return "/home/u/.config/"; }
  std::string GetConfigSubPath() const override { return ".config/"; }
};

// A mixed-case name shows where the lower-case form is used; the agent's
// own values come back afterwards.
class UserStoragePathsTest : public ::testing::Test {
 protected:
  void SetUp() override { ksbranding::Initialize(L"Kestrune-IoT-Agent", 15, true); }
  void TearDown() override {
    ksbranding::Initialize(L"kestrune-iot-agent", 15, true);
    ksstorage::InitializeUserPaths(false);
  }

  void UsePerUserPaths(bool on) {
    ksstorage::InitializeUserPaths(on, [this](int userId) -> std::unique_ptr<ksfileutils::ISysUserPaths> {
      m_AskedFor = userId;
      return std::make_unique<FixedUserPaths>();
    });
  }

  int m_AskedFor = -1;
};

}  // namespace

TEST_F(UserStoragePathsTest, PerUserOnUsesTheCallersFolders) {
  UsePerUserPaths(true);
  const std::string exe = kssystem::GetExecutableDirectory();
  ASSERT_FALSE(exe.empty());

  EXPECT_EQ(ksstorage::GetUserDataDirectory(), "/home/u/.local/share/kestrune-iot-agent15/");
  EXPECT_EQ(m_AskedFor, static_cast<int>(::getuid()));
  EXPECT_EQ(ksstorage::GetUserLogDirectory(), "/home/u/.local/share/kestrune-iot-agent15/logfiles/");
  EXPECT_EQ(ksstorage::GetUserLogDirectoryWide(), L"/home/u/.local/share/kestrune-iot-agent15/logfiles/");
  EXPECT_EQ(ksstorage::GetUserClientConfigurationPath(), "/home/u/.config/kestrune-iot-agent/client.conf");
  EXPECT_EQ(ksstorage::GetDaemonBaseName(), "kestrune-iot-agentd");
  EXPECT_EQ(ksstorage::GetExecutableGlobalConfigurationPath(), exe + "config/global.conf");
}

TEST_F(UserStoragePathsTest, PerUserOffKeepsEverythingBesideTheExecutable) {
  UsePerUserPaths(false);
  const std::string exe = kssystem::GetExecutableDirectory();

  EXPECT_EQ(ksstorage::GetUserLogDirectory(), exe + "logfiles/");
  EXPECT_EQ(ksstorage::GetUserClientConfigurationPath(), exe + "config/client.conf");
  EXPECT_EQ(ksstorage::GetRuntimeIpcFilePath(false), exe + "config/kestrune-iot-agentd.ipc");
  EXPECT_EQ(ksstorage::GetRuntimePidFilePath(false), exe + "config/kestrune-iot-agentd.pid");
  EXPECT_EQ(ksstorage::GetRuntimeIpcFilePath(true), "/var/run/kestrune-iot-agentd.ipc");
  EXPECT_EQ(ksstorage::GetRuntimePidFilePath(true), "/var/run/kestrune-iot-agentd.pid");
}

TEST(WritableLogDirectoryTest, FallsBackToTmpThenToNothing) {
  const struct {
    const char* name;
    bool root;
    std::set<std::string> writable;
    std::string expected;
  } cases[] = {
      {"root beside the executable", true, {"/exe/logfiles/", "/u/logfiles/", "/tmp/"}, "/exe/logfiles/"},
      {"user below the own folders", false, {"/exe/logfiles/", "/u/logfiles/", "/tmp/"}, "/u/logfiles/"},
      {"root, executable folder read-only", true, {"/u/logfiles/", "/tmp/"}, "/tmp/"},
      {"user, own folder read-only", false, {"/exe/logfiles/", "/tmp/"}, "/tmp/"},
      {"nothing writable", false, {"/exe/logfiles/"}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ksstorage::detail::ChooseWritableLogDirectory(
                  c.root, "/exe/logfiles/", "/u/logfiles/",
                  [&](const std::string& path) { return c.writable.count(path) != 0; }),
              c.expected);
  }
}

TEST(CurrentUserPathsTest, WithoutAFactoryTheUserDatabaseAnswers) {
  ksstorage::InitializeUserPaths(true, {});
  const auto paths = ksstorage::CreateCurrentUserPaths();
  ASSERT_NE(paths, nullptr);
  EXPECT_EQ(paths->GetHomePath(), ksfileutils::SysUserPaths(static_cast<int>(::getuid())).GetHomePath());
  ksstorage::InitializeUserPaths(false);
}

}  // namespace ksagentstartup_testing
