#include "system/sys_user.h"

#include "base/file_descriptor.h"
#include "base/log_format.h"
#include "base/process_info.h"
#include "system/file_handles.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/kd.h>
#include <linux/vt.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

extern char** environ;

namespace kssystem {

namespace {

constexpr std::size_t kLookupBufferStep = 4096;
// The database's records are short; a lookup that still asks for more than
// this is broken and would only grow the buffer without end.
constexpr std::size_t kLookupBufferLimit = 1024 * 1024;

// Runs a reentrant passwd lookup, growing the buffer while it is too small.
// Returns the lookup's result; `found` is null when there is no entry.
template <typename Lookup>
int LookUpPasswd(std::size_t& bufferSize, std::vector<char>& buffer, passwd& record, passwd*& found,
                 Lookup lookup) {
  std::size_t size = bufferSize < kLookupBufferStep ? kLookupBufferStep : bufferSize;
  for (;;) {
    buffer.resize(size);
    found = nullptr;
    const int result = lookup(&record, buffer.data(), buffer.size(), &found);
    if (result != ERANGE || size + kLookupBufferStep > kLookupBufferLimit) {
      bufferSize = size;
      return result;
    }
    size += kLookupBufferStep;
  }
}

std::string TextOrEmpty(const char* text) { return text != nullptr ? std::string(text) : std::string(); }

}  // namespace

SysUser::SysUser(const std::string& name) : m_Name(name) {
  if (!m_Name.empty()) {
    LookUpByName();
  }
}

SysUser::SysUser(int uid, int gid) : m_Uid(uid) {
  if (m_Uid != -1) {
    LookUpByUid();
  }
  if (gid != -1) {
    m_Gid = gid;
  }
}

void SysUser::LookUpByName() {
  std::vector<char> buffer;
  passwd record{};
  passwd* found = nullptr;
  const std::string name = m_Name;
  const int result = LookUpPasswd(m_LookupBufferSize, buffer, record, found,
                                  [&name](passwd* r, char* b, std::size_t s, passwd** f) {
                                    return ::getpwnam_r(name.c_str(), r, b, s, f);
                                  });
  if (found == nullptr) {
    kslogging::Log(kslogging::Critical, L"SysUser::GetPasswdFromName: getpwnam_r failed for '%1%' (error=%2%)",
                   m_Name, result);
    m_Uid = -1;
    m_Gid = -1;
    return;
  }
  Assign(record);
}

void SysUser::LookUpByUid() {
  std::vector<char> buffer;
  passwd record{};
  passwd* found = nullptr;
  const uid_t uid = static_cast<uid_t>(m_Uid);
  const int result = LookUpPasswd(m_LookupBufferSize, buffer, record, found,
                                  [uid](passwd* r, char* b, std::size_t s, passwd** f) {
                                    return ::getpwuid_r(uid, r, b, s, f);
                                  });
  if (found == nullptr) {
    kslogging::Log(kslogging::Critical, L"SysUser::GetPasswdFromName: getpwuid_r failed for '%1%' (error=%2%)",
                   m_Uid, result);
    AssignFromEnvironment();
    return;
  }
  Assign(record);
}

void SysUser::Assign(const passwd& record) {
  m_Name = TextOrEmpty(record.pw_name);
  m_Uid = static_cast<int>(record.pw_uid);
  m_Gid = static_cast<int>(record.pw_gid);
  m_Home = TextOrEmpty(record.pw_dir);
  m_Gecos = TextOrEmpty(record.pw_gecos);
  m_Shell = TextOrEmpty(record.pw_shell);
}

void SysUser::AssignFromEnvironment() {
  m_Name.clear();
  const int realUid = static_cast<int>(::getuid());
  if (m_Uid == realUid) {
    m_Name = TextOrEmpty(std::getenv("USER"));
    if (const char* userName = std::getenv("USERNAME")) {
      if (m_Name.empty()) {
        m_Name = userName;
      } else if (m_Name != userName) {
        // The two disagree: neither can be trusted.
        m_Name.clear();
      }
    }
  }
  if (!m_Name.empty()) {
    m_Home = TextOrEmpty(std::getenv("HOME"));
    m_Shell = TextOrEmpty(std::getenv("SHELL"));
    return;
  }
  kslogging::Log(kslogging::Critical, L"SysUser::AssignFromEnvironment failed '%1%', '%2%')'", m_Uid, realUid);
  MakeInvalid();
}

void SysUser::MakeInvalid() {
  m_Name = "INVALID_USER";
  m_Uid = -1;
  m_Gid = -1;
  m_Home.clear();
  m_Gecos.clear();
  m_Shell.clear();
}

bool SysUser::operator==(const SysUser& other) const {
  return m_Name == other.m_Name && m_Home == other.m_Home && m_Uid == other.m_Uid && m_Gid == other.m_Gid &&
         m_Gecos == other.m_Gecos && m_Shell == other.m_Shell;
}

std::wstring SysUser::ToString() const {
  return ksstd::Format(L"SysUser: %1% [uid=%2%, gid=%3% home=%4% gecos=%5% shell=%6%]", m_Name, m_Uid, m_Gid,
                       m_Home, m_Gecos, m_Shell);
}

ProcessEnvironment GetLoginEnvironment(const SysUser& user) {
  if (user.HasUid() && user.GetUid() == static_cast<int>(::geteuid())) {
    return ProcessEnvironment::FromCurrentProcess();
  }
  if (!IsRunningAsRoot() || user.GetName().empty()) {
    return ProcessEnvironment();
  }
  // "--" ends su's options, so no name can be taken for one.
  return detail::ReadEnvironmentFromCommand({"su", "-l", "-c", "env", "--", user.GetName()});
}

namespace detail {

ProcessEnvironment ReadEnvironmentFromCommand(const std::vector<std::string>& argv) {
  ProcessEnvironment environment;
  if (argv.empty()) {
    return environment;
  }
  int pipeEnds[2];
  if (::pipe2(pipeEnds, O_CLOEXEC) != 0) {
    return environment;
  }
  ksstd::FileDescriptor readEnd(pipeEnds[0]);
  ksstd::FileDescriptor writeEnd(pipeEnds[1]);

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawnattr_init(&attributes);
  ::posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  ::posix_spawn_file_actions_adddup2(&actions, writeEnd.Get(), STDOUT_FILENO);
  // The daemon ignores SIGPIPE and its threads block signals; the child
  // starts with the defaults.
  sigset_t defaults;
  sigset_t mask;
  ::sigemptyset(&defaults);
  ::sigaddset(&defaults, SIGPIPE);
  ::sigemptyset(&mask);
  ::posix_spawnattr_setsigdefault(&attributes, &defaults);
  ::posix_spawnattr_setsigmask(&attributes, &mask);
  ::posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  std::vector<char*> arguments;
  arguments.reserve(argv.size() + 1);
  for (const std::string& argument : argv) {
    arguments.push_back(const_cast<char*>(argument.c_str()));
  }
  arguments.push_back(nullptr);

  pid_t pid = -1;
  const int spawned = ::posix_spawnp(&pid, arguments[0], &actions, &attributes, arguments.data(), environ);
  ::posix_spawn_file_actions_destroy(&actions);
  ::posix_spawnattr_destroy(&attributes);
  writeEnd.Close();
  if (spawned != 0) {
    return environment;
  }

  std::FILE* stream = ::fdopen(readEnd.Get(), "r");
  if (stream != nullptr) {
    readEnd.Release();
    environment.ReadFromFile(stream, '\n', true);
    std::fclose(stream);
  } else {
    // Without a stream nothing is read; closing our end lets the command
    // end on a broken pipe instead of blocking on a full one.
    readEnd.Close();
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return environment;
}

int GetActiveVT(const std::string& sysfsActivePath, const std::string& consolePath, bool effectiveRoot) {
  int sysError = 0;
  {
    StdioFile active(sysfsActivePath, StdioFile::kRead);
    if (active.IsOpen()) {
      int terminal = 0;
      if (std::fscanf(active.GetStream(), "tty%d", &terminal) == 1) {
        return terminal;
      }
    } else {
      sysError = active.GetLastError();
    }
  }

  int consoleError = 0;
  int consoleFd = -3;
  if (effectiveRoot) {
    // O_NOCTTY: a daemon (a session leader before its second fork, or any
    // caller without a terminal) must not acquire the console as its
    // controlling terminal by asking it a question.
    ksstd::FileDescriptor console(::open(consolePath.c_str(), O_RDONLY | O_NOCTTY | O_CLOEXEC));
    if (!console.IsValid()) {
      console.Reset(::open(consolePath.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC));
    }
    char keyboardType = 0;
    if (!console.IsValid()) {
      consoleError = errno;
      consoleFd = -1;
    } else if (::isatty(console.Get()) == 0) {
      consoleError = errno;
      consoleFd = -1;
    } else if (::ioctl(console.Get(), KDGKBTYPE, &keyboardType) != 0) {
      consoleError = errno;
      consoleFd = -2;
    } else {
      consoleFd = console.Get();
      vt_stat state{};
      if (::ioctl(console.Get(), VT_GETSTATE, &state) == 0) {
        return state.v_active;
      }
      consoleError = errno;
    }
  }
  kslogging::Log(kslogging::Error, L"UnixVT::GetActiveVT: ioctl: error=%1% consoleFD=%2%, sys: error=%3%",
                 consoleError, consoleFd, sysError);
  return 0;
}

}  // namespace detail

int UnixVT::GetActiveVT() {
  return detail::GetActiveVT("/sys/devices/virtual/tty/tty0/active", "/dev/console", ::geteuid() == 0);
}

}  // namespace kssystem
