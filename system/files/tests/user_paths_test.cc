#include "system/files/user_paths.h"

#include "base/testing/capturing_log.h"
#include "base/testing/temp_dir.h"
#include "system/files/tests/files_test_helpers.h"

#include <gtest/gtest.h>
#include <pwd.h>

#include <string>

namespace ksfiles_testing {

using ksstd::testing::CapturingLog;
using ksstd::testing::TempDir;

TEST(EnvSysUserPathsTest, FoldersFollowTheEnvironment) {
  const struct {
    const char* name;
    const char* userHome;
    const char* home;
    const char* profile;
    const char* config;
    std::string homePath, profilePath, profileSubPath, configPath, configSubPath;
  } cases[] = {
      {"home only", nullptr, "/home/a", nullptr, nullptr, "/home/a/", "/home/a/.local/share/", ".local/share/",
       "/home/a/.config/", ".config/"},
      {"own home wins", "/srv/u", "/home/a", nullptr, nullptr, "/srv/u/", "/srv/u/.local/share/", ".local/share/",
       "/srv/u/.config/", ".config/"},
      {"slash appended regardless", nullptr, "/home/a/", nullptr, nullptr, "/home/a//", "/home/a//.local/share/",
       ".local/share/", "/home/a//.config/", ".config/"},
      {"own configuration", nullptr, "/home/a", nullptr, "/home/a/cfg", "/home/a/", "/home/a/.local/share/",
       ".local/share/", "/home/a/cfg/", "cfg"},
      {"own profile outside home", nullptr, "/home/a", "/var/p", nullptr, "/home/a/", "/var/p/", "../../var/p",
       "/home/a/.config/", ".config/"},
      {"nothing set", nullptr, nullptr, nullptr, nullptr, "", ".local/share/", ".local/share/", ".config/", ".config/"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedEnvironment environment;
    environment.Set("KS_USER_HOME_PATH", c.userHome);
    environment.Set("HOME", c.home);
    environment.Set("KS_USER_PROFILE_PATH", c.profile);
    environment.Set("KS_USER_CONFIG_PATH", c.config);
    const ksfileutils::EnvSysUserPaths paths;
    EXPECT_EQ(paths.GetHomePath(), c.homePath);
    EXPECT_EQ(paths.GetProfilePath(), c.profilePath);
    EXPECT_EQ(paths.GetProfileSubPath(), c.profileSubPath);
    EXPECT_EQ(paths.GetConfigPath(), c.configPath);
    EXPECT_EQ(paths.GetConfigSubPath(), c.configSubPath);
  }
}

TEST(SysUserPathsTest, FoldersComeFromTheUserDatabaseOnly) {
  ScopedEnvironment environment;
  environment.Set("KS_USER_CONFIG_PATH", "/elsewhere");
  const passwd* root = ::getpwuid(0);
  ASSERT_NE(root, nullptr);
  const std::string home = std::string(root->pw_dir) + "/";
  const ksfileutils::SysUserPaths paths(0);
  EXPECT_EQ(paths.GetHomePath(), home);
  EXPECT_EQ(paths.GetProfilePath(), home + ".local/share/");
  EXPECT_EQ(paths.GetConfigPath(), home + ".config/");
  EXPECT_EQ(paths.GetConfigSubPath(), ".config/");
}

class XdgUserDirsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m_Environment.Set("HOME", "/home/a");
    m_Environment.Set("KS_USER_HOME_PATH", nullptr);
    m_Environment.Set("KS_USER_PROFILE_PATH", nullptr);
    m_Environment.Set("KS_USER_CONFIG_PATH", nullptr);
    m_Environment.Set("XDG_CONFIG_HOME", m_Dir.Path().c_str());
  }
  TempDir m_Dir{"ks-xdg"};
  ScopedEnvironment m_Environment;
};

TEST_F(XdgUserDirsTest, ReadsTheFirstMatchingLine) {
  m_Dir.WriteText("user-dirs.dirs",
                  "# comment\n"
                  " XDG_DESKTOP_DIR=\"$HOME/Indented\"\n"
                  "XDG_DOWNLOAD_DIR=\"$HOME/Downloads\"\n"
                  "XDG_DOWNLOAD_DIR=\"$HOME/Second\"\n"
                  "XDG_MUSIC_DIR=\"$HOME\"\n"
                  "XDG_VIDEOS_DIR=\"/media/v\"\n"
                  "XDG_PUBLICSHARE_DIR=\"$HOME/\xff\xfe\"\n");
  using Kind = ksfileutils::XdgUserDirKind;
  EXPECT_EQ(ksfileutils::XdgUserDirs(Kind::Download).string(), "/home/a/Downloads");
  EXPECT_EQ(ksfileutils::XdgUserDirs(Kind::Music).string(), "$HOME");
  EXPECT_EQ(ksfileutils::XdgUserDirs(Kind::Videos).string(), "/media/v");
  EXPECT_EQ(ksfileutils::XdgUserDirs(Kind::PublicShare).string(), "/home/a/\xff\xfe");

  CapturingLog log;
  EXPECT_TRUE(ksfileutils::XdgUserDirs(Kind::Desktop).empty());
  EXPECT_TRUE(log.Contains(L"XdgUserDirs: Could not determine value for XDG_DESKTOP_DIR", 300));
  EXPECT_EQ(ksfileutils::XdgUserDirName(static_cast<Kind>(8)), "");
}

TEST_F(XdgUserDirsTest, RelativeConfigHomeFallsBackToTheConfigurationPath) {
  TempDir config("ks-xdg-config");
  config.WriteText("user-dirs.dirs", "XDG_DOCUMENTS_DIR=\"$HOME/Docs\"\n");
  m_Environment.Set("XDG_CONFIG_HOME", "cfg");
  m_Environment.Set("KS_USER_CONFIG_PATH", config.Path().c_str());
  EXPECT_EQ(ksfileutils::XdgUserDirs(ksfileutils::XdgUserDirKind::Documents).string(), "/home/a/Docs");

  m_Environment.Set("KS_USER_CONFIG_PATH", m_Dir.PathOf("missing").c_str());
  CapturingLog log;
  EXPECT_TRUE(ksfileutils::XdgUserDirs(ksfileutils::XdgUserDirKind::Documents).empty());
  EXPECT_TRUE(log.Contains(L"XdgUserDirs: Could not open XDG user dirs file", 300));
}

}  // namespace ksfiles_testing
