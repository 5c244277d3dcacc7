#pragma once

// An operating-system user (name, user ID, group ID, home, GECOS text,
// shell) looked up in the user database, the login environment of a user,
// and the active virtual terminal of the console.

#include "system/process_environment.h"

#include <cstddef>
#include <string>
#include <vector>

struct passwd;

namespace kssystem {

// A value: copyable, compared by its texts and IDs. IDs are -1 when not set;
// a user is valid when both IDs are set. Lookups that fail are logged at
// Critical and leave a usable (possibly invalid) object.
class SysUser {
 public:
  // No name, both IDs -1.
  SysUser() = default;
  // Looks a non-empty name up. An unknown name keeps the name with both IDs
  // -1.
  explicit SysUser(const std::string& name);
  // Looks a user ID other than -1 up; a group ID other than -1 then
  // replaces the database's. A user ID that the database does not know is
  // taken from the environment (USER, USERNAME, HOME, SHELL) when it is the
  // calling process's real user ID and those variables agree; otherwise the
  // user becomes the invalid "INVALID_USER".
  explicit SysUser(int uid, int gid = -1);
  virtual ~SysUser() = default;

  SysUser(const SysUser&) = default;
  SysUser& operator=(const SysUser&) = default;
  SysUser(SysUser&&) = default;
  SysUser& operator=(SysUser&&) = default;

  bool HasUid() const { return m_Uid != -1; }
  bool HasGid() const { return m_Gid != -1; }
  bool IsValid() const { return HasUid() && HasGid(); }
  bool HasHome() const { return IsValid() && !m_Home.empty(); }

  const std::string& GetName() const { return m_Name; }
  int GetUid() const { return m_Uid; }
  int GetGid() const { return m_Gid; }
  const std::string& GetHome() const { return m_Home; }
  const std::string& GetGecos() const { return m_Gecos; }
  const std::string& GetShell() const { return m_Shell; }
  void SetGid(int gid) { m_Gid = gid; }

  // Name, home, both IDs, GECOS text and shell.
  bool operator==(const SysUser& other) const;
  bool operator!=(const SysUser& other) const { return !(*this == other); }

  // "SysUser: <name> [uid=<uid>, gid=<gid> home=<home> gecos=<gecos>
  // shell=<shell>]".
  virtual std::wstring ToString() const;

 private:
  void LookUpByName();
  void LookUpByUid();
  void Assign(const ::passwd& record);
  void AssignFromEnvironment();
  void MakeInvalid();

  // What the last lookup needed, so a copy looks up with a buffer that
  // already fits; 0 until a lookup ran.
  std::size_t m_LookupBufferSize = 0;
  int m_Uid = -1;
  int m_Gid = -1;
  std::string m_Name;
  std::string m_Home;
  std::string m_Gecos;
  std::string m_Shell;
};

// The environment a process started as `user` begins with:
//  - the user is the calling process's effective user: its own environment;
//  - the calling process is not root: empty;
//  - otherwise what `env` prints in a login shell of the user, run through
//    `su` with the name as one argument (never seen by a shell of ours);
//    empty when that cannot be started or the user has no name.
// Blocks until `su` ends.
ProcessEnvironment GetLoginEnvironment(const SysUser& user);

class UnixVT {
 public:
  // The number of the virtual terminal in front, from
  // /sys/devices/virtual/tty/tty0/active, else (as root) from the console's
  // VT_GETSTATE; 0, with one Error line, when neither tells.
  static int GetActiveVT();
};

namespace detail {

// GetActiveVT with the files and the root test given.
int GetActiveVT(const std::string& sysfsActivePath, const std::string& consolePath, bool effectiveRoot);

// The environment printed by `argv` (one "name=value" a line) on its
// standard output; empty when it cannot be started. Standard input is
// /dev/null.
ProcessEnvironment ReadEnvironmentFromCommand(const std::vector<std::string>& argv);

}  // namespace detail

}  // namespace kssystem
