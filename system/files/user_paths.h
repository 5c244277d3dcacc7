#pragma once

// Per-user folders: home, profile (application data) and configuration,
// from the environment or from a system user, and the XDG user directories.
//
// Home, profile and configuration paths end with "/" (an empty home path
// aside); the sub-paths are relative to the home path.

#include "system/sys_user.h"

#include <boost/filesystem/path.hpp>

#include <string>

namespace ksfileutils {

class ISysUserPaths {
 public:
  virtual ~ISysUserPaths() = default;
  virtual std::string GetHomePath() const = 0;
  virtual std::string GetProfilePath() const = 0;
  virtual std::string GetProfileSubPath() const = 0;
  virtual std::string GetConfigPath() const = 0;
  virtual std::string GetConfigSubPath() const = 0;
};

// The running process's folders. KS_USER_HOME_PATH (else HOME),
// KS_USER_PROFILE_PATH and KS_USER_CONFIG_PATH override the defaults
// ".local/share/" and ".config/" below home; the environment is read at
// every call.
class EnvSysUserPaths : public ISysUserPaths {
 public:
  std::string GetHomePath() const override;
  std::string GetProfilePath() const override;
  std::string GetProfileSubPath() const override;
  std::string GetConfigPath() const override;
  std::string GetConfigSubPath() const override;
};

// Another user's folders, from the user database only.
class SysUserPaths : public ISysUserPaths {
 public:
  explicit SysUserPaths(int userId);
  std::string GetHomePath() const override;
  std::string GetProfilePath() const override;
  std::string GetProfileSubPath() const override;
  std::string GetConfigPath() const override;
  std::string GetConfigSubPath() const override;

 private:
  kssystem::SysUser m_User;
};

enum class XdgUserDirKind : int {
  Desktop = 0,
  Documents = 1,
  Download = 2,
  Music = 3,
  Pictures = 4,
  PublicShare = 5,
  Templates = 6,
  Videos = 7,
};

// "DESKTOP", "DOCUMENTS", ... as written in the user-dirs keys; empty for a
// value outside the list.
std::string XdgUserDirName(XdgUserDirKind kind);

// The folder of that kind from "user-dirs.dirs" in the configuration home
// (XDG_CONFIG_HOME when it is absolute, else the configuration path), with a
// leading "$HOME/" replaced by the home path. Empty, logged at Error, when
// the file or the key is missing.
boost::filesystem::path XdgUserDirs(XdgUserDirKind kind);

}  // namespace ksfileutils
