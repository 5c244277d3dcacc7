#include "system/files/user_paths.h"

#include "base/log_format.h"
#include "system/process_environment.h"

#include <boost/filesystem/path.hpp>

#include <fstream>
#include <optional>
#include <regex>

namespace ksfileutils {

namespace {

constexpr const char* kProfileSubPath = ".local/share/";
constexpr const char* kConfigSubPath = ".config/";
constexpr const char* kHomePrefix = "$HOME/";

// The value of an environment variable, or nothing when it is unset.
std::optional<std::string> EnvValue(const char* name) {
  const char* value = kssystem::GetEnv(name);
  if (value == nullptr) {
    return std::nullopt;
  }
  return std::string(value);
}

// Lexical only: the folders need not exist.
std::string RelativeToHome(const std::string& path, const std::string& home) {
  return boost::filesystem::path(path).lexically_relative(home).string();
}

}  // namespace

std::string EnvSysUserPaths::GetHomePath() const {
  if (auto home = EnvValue("KS_USER_HOME_PATH")) {
    return *home + "/";
  }
  if (auto home = EnvValue("HOME")) {
    return *home + "/";
  }
  return std::string();
}

std::string EnvSysUserPaths::GetProfilePath() const {
  if (auto profile = EnvValue("KS_USER_PROFILE_PATH")) {
    return *profile + "/";
  }
  return GetHomePath() + GetProfileSubPath();
}

std::string EnvSysUserPaths::GetProfileSubPath() const {
  if (auto profile = EnvValue("KS_USER_PROFILE_PATH")) {
    return RelativeToHome(*profile, GetHomePath());
  }
  return kProfileSubPath;
}

std::string EnvSysUserPaths::GetConfigPath() const {
  if (auto config = EnvValue("KS_USER_CONFIG_PATH")) {
    return *config + "/";
  }
  return GetHomePath() + GetConfigSubPath();
}

std::string EnvSysUserPaths::GetConfigSubPath() const {
  if (auto config = EnvValue("KS_USER_CONFIG_PATH")) {
    return RelativeToHome(*config, GetHomePath());
  }
  return kConfigSubPath;
}

SysUserPaths::SysUserPaths(int userId) : m_User(userId) {}

// An unknown user has no home; "/" in its place would send the profile and
// configuration below the root folder.
std::string SysUserPaths::GetHomePath() const { return m_User.GetHome().empty() ? std::string() : m_User.GetHome() + "/"; }

std::string SysUserPaths::GetProfilePath() const { return GetHomePath() + GetProfileSubPath(); }

std::string SysUserPaths::GetProfileSubPath() const { return kProfileSubPath; }

std::string SysUserPaths::GetConfigPath() const { return GetHomePath() + GetConfigSubPath(); }

std::string SysUserPaths::GetConfigSubPath() const { return kConfigSubPath; }

std::string XdgUserDirName(XdgUserDirKind kind) {
  switch (kind) {
    case XdgUserDirKind::Desktop:
      return "DESKTOP";
    case XdgUserDirKind::Documents:
      return "DOCUMENTS";
    case XdgUserDirKind::Download:
      return "DOWNLOAD";
    case XdgUserDirKind::Music:
      return "MUSIC";
    case XdgUserDirKind::Pictures:
      return "PICTURES";
    case XdgUserDirKind::PublicShare:
      return "PUBLICSHARE";
    case XdgUserDirKind::Templates:
      return "TEMPLATES";
    case XdgUserDirKind::Videos:
      return "VIDEOS";
  }
  return std::string();
}

boost::filesystem::path XdgUserDirs(XdgUserDirKind kind) {
  const std::string name = XdgUserDirName(kind);
  const std::regex pattern("XDG_" + name + "_DIR=\"(.+)\"", std::regex::ECMAScript);

  const EnvSysUserPaths userPaths;
  std::string configHome;
  if (auto xdgConfigHome = EnvValue("XDG_CONFIG_HOME"); xdgConfigHome && !xdgConfigHome->empty() &&
                                                         xdgConfigHome->front() == '/') {
    configHome = *xdgConfigHome;
  } else {
    configHome = userPaths.GetConfigPath();
  }
  const boost::filesystem::path file = boost::filesystem::path(configHome) / "user-dirs.dirs";

  std::ifstream in(file.string());
  if (!in.is_open()) {
    kslogging::Log(kslogging::Error, L"XdgUserDirs: Could not open XDG user dirs file %1%", file.string());
    return boost::filesystem::path();
  }
  std::string line;
  std::smatch match;
  while (std::getline(in, line)) {
    if (!std::regex_match(line, match, pattern)) {
      continue;
    }
    const std::string value = match[1].str();
    if (value.compare(0, std::char_traits<char>::length(kHomePrefix), kHomePrefix) == 0) {
      return boost::filesystem::path(userPaths.GetHomePath() + value.substr(std::char_traits<char>::length(kHomePrefix)));
    }
    return boost::filesystem::path(value);
  }
  kslogging::Log(kslogging::Error, L"XdgUserDirs: Could not determine value for XDG_%1%_DIR", name);
  return boost::filesystem::path();
}

}  // namespace ksfileutils
