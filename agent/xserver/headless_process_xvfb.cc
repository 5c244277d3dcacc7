#include "agent/xserver/headless_process.h"

#include "agent/xserver/xauthority_entry.h"
#include "base/log_format.h"
#include "crypto/random/random_source.h"
#include "system/process/process_unix.h"

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

namespace ksvornick::XServer {

namespace {

constexpr int kFirstDisplay = 42;
constexpr int kXvfbStopGraceMilliseconds = 0;
constexpr int kXvfbStopTerminateMilliseconds = 5000;
constexpr std::size_t kCookieSize = 16;
constexpr const char* kCookieName = "MIT-MAGIC-COOKIE-1";

bool PathExists(const std::string& path) {
  struct stat status {};
  return ::lstat(path.c_str(), &status) == 0;
}

// Whether the lock file names a process that is gone. Anything unexpected
// (unreadable, not a number, a living or foreign process) keeps the
// display taken.
bool IsStaleLock(const std::string& lockPath) {
  const int fd = ::open(lockPath.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    return false;
  }
  // The X server writes the process ID as ten characters and a newline.
  char text[32] = {};
  const ssize_t count = ::read(fd, text, sizeof text - 1);
  ::close(fd);
  if (count <= 0) {
    return false;
  }
  char* end = nullptr;
  errno = 0;
  const long pid = std::strtol(text, &end, 10);
  if (errno != 0 || end == text || pid <= 0 || pid > 0x3fffffff) {
    return false;
  }
  return ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH;
}

std::string WithSeparator(const std::string& directory) {
  return !directory.empty() && directory.back() == '/' ? directory : directory + "/";
}

std::string SystemErrorText(int error) { return std::generic_category().message(error); }

// Async-signal-safe: runs between fork and _exit.
void Report(int pipe, detail::AuthorityWriteStep step, int error) {
  const detail::AuthorityWriteResult result{step, error};
  while (::write(pipe, &result, sizeof result) < 0 && errno == EINTR) {
  }
}

bool WriteAll(int fd, const unsigned char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t count = ::write(fd, data, size);
    if (count < 0 && errno == EINTR) {
      continue;
    }
    if (count <= 0) {
      return false;
    }
    data += count;
    size -= static_cast<std::size_t>(count);
  }
  return true;
}

}  // namespace

namespace detail {

int FindFreeDisplay(const std::string& socketDirectory, const std::string& lockDirectory) {
  const std::string sockets = WithSeparator(socketDirectory);
  const std::string locks = WithSeparator(lockDirectory);
  for (int display = kFirstDisplay;; ++display) {
    const std::string number = std::to_string(display);
    if (PathExists(sockets + "X" + number)) {
      continue;
    }
    const std::string lock = locks + ".X" + number + "-lock";
    if (PathExists(lock) && !IsStaleLock(lock)) {
      continue;
    }
    return display;
  }
}

bool IsProgramOnSearchPath(const std::string& searchPath, const std::string& program) {
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = searchPath.find(':', start);
    const std::string directory = searchPath.substr(start, end == std::string::npos ? std::string::npos : end - start);
    const std::string candidate = directory + "/" + program;
    struct stat status {};
    if (::stat(candidate.c_str(), &status) == 0 && S_ISREG(status.st_mode) && ::access(candidate.c_str(), X_OK) == 0) {
      return true;
    }
    if (end == std::string::npos) {
      return false;
    }
    start = end + 1;
  }
}

AuthorityWriteResult WriteFileAsUser(const kssystem::SysUser& user, const std::string& path,
                                     const std::vector<unsigned char>& bytes, const std::string& temporarySuffix) {
  // Everything that allocates happens before the fork.
  const std::size_t slash = path.rfind('/');
  const std::string parent = slash == std::string::npos ? std::string(".") : path.substr(0, slash);
  std::vector<std::string> ancestors;  // outermost first, the parent last
  for (std::size_t at = parent.find('/', 1); at != std::string::npos; at = parent.find('/', at + 1)) {
    ancestors.push_back(parent.substr(0, at));
  }
  if (!parent.empty()) {
    ancestors.push_back(parent);
  }
  const std::string temporary = path + temporarySuffix;
  const uid_t uid = static_cast<uid_t>(user.GetUid());
  const gid_t gid = static_cast<gid_t>(user.GetGid());
  std::vector<gid_t> groups(64);
  int groupCount = static_cast<int>(groups.size());
  if (::getgrouplist(user.GetName().c_str(), gid, groups.data(), &groupCount) < 0) {
    groups.resize(static_cast<std::size_t>(groupCount));
    if (::getgrouplist(user.GetName().c_str(), gid, groups.data(), &groupCount) < 0) {
      groups.assign(1, gid);
      groupCount = 1;
    }
  }
  groups.resize(static_cast<std::size_t>(groupCount));

  int reportPipe[2];
  if (::pipe2(reportPipe, O_CLOEXEC) != 0) {
    return {AuthorityWriteStep::kIdentity, errno};
  }
  const pid_t child = ::fork();
  if (child < 0) {
    const int error = errno;
    ::close(reportPipe[0]);
    ::close(reportPipe[1]);
    return {AuthorityWriteStep::kIdentity, error};
  }
  if (child == 0) {
    // The child takes on the user's identity for good, so the file system
    // checks every step as it would for the user; the daemon keeps its own.
    const int report = reportPipe[1];
    if (::geteuid() != uid || ::getegid() != gid) {
      if (::setgroups(groups.size(), groups.data()) != 0 || ::setresgid(gid, gid, gid) != 0 ||
          ::setresuid(uid, uid, uid) != 0) {
        Report(report, AuthorityWriteStep::kIdentity, errno);
        ::_exit(1);
      }
    }
    struct stat status {};
    if (::stat(parent.c_str(), &status) != 0 || !S_ISDIR(status.st_mode)) {
      for (const std::string& directory : ancestors) {
        if (::mkdir(directory.c_str(), 0700) != 0 && errno != EEXIST) {
          Report(report, AuthorityWriteStep::kDirectory, errno);
          ::_exit(1);
        }
      }
      if (::stat(parent.c_str(), &status) != 0 || !S_ISDIR(status.st_mode)) {
        Report(report, AuthorityWriteStep::kDirectory, ENOTDIR);
        ::_exit(1);
      }
    }
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
      Report(report, AuthorityWriteStep::kCreate, errno);
      ::_exit(1);
    }
    // The mode given to open is narrowed by the umask; the file must be
    // exactly owner-only.
    if (::fchmod(fd, 0600) != 0) {
      Report(report, AuthorityWriteStep::kCreate, errno);
      ::close(fd);
      ::unlink(temporary.c_str());
      ::_exit(1);
    }
    if (!WriteAll(fd, bytes.data(), bytes.size()) || ::fsync(fd) != 0) {
      Report(report, AuthorityWriteStep::kWrite, errno);
      ::close(fd);
      ::unlink(temporary.c_str());
      ::_exit(1);
    }
    if (::close(fd) != 0) {
      Report(report, AuthorityWriteStep::kWrite, errno);
      ::unlink(temporary.c_str());
      ::_exit(1);
    }
    if (::rename(temporary.c_str(), path.c_str()) != 0) {
      Report(report, AuthorityWriteStep::kCreate, errno);
      ::unlink(temporary.c_str());
      ::_exit(1);
    }
    ::_exit(0);
  }

  ::close(reportPipe[1]);
  AuthorityWriteResult result;
  std::size_t received = 0;
  for (;;) {
    const ssize_t count =
        ::read(reportPipe[0], reinterpret_cast<char*>(&result) + received, sizeof result - received);
    if (count < 0 && errno == EINTR) {
      continue;
    }
    if (count <= 0) {
      break;
    }
    received += static_cast<std::size_t>(count);
    if (received == sizeof result) {
      break;
    }
  }
  ::close(reportPipe[0]);
  int status = 0;
  pid_t reaped;
  while ((reaped = ::waitpid(child, &status, 0)) < 0 && errno == EINTR) {
  }
  if (received == sizeof result) {
    return result;
  }
  if (reaped != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    // Ended without a report: nothing can be said about the file.
    return {AuthorityWriteStep::kWrite, EIO};
  }
  return {};
}

}  // namespace detail

HeadlessProcessXvfb::HeadlessProcessXvfb(std::shared_ptr<kssystem::IProcessUnix> process, XvfbLocations locations)
    : m_Locations(std::move(locations)), m_Process(std::move(process)) {}

HeadlessProcessXvfb::~HeadlessProcessXvfb() {
  {
    std::lock_guard lock(m_Mutex);
    RemoveAuthorityFile();
  }
  kslogging::Log(kslogging::Verbose, L"[Headless] ~Xvfb");
}

bool HeadlessProcessXvfb::IsInstalled() {
  // The search path the agent started with, which is also the one the
  // started program is looked up in.
  const kssystem::ProcessEnvironment own(::getpid());
  const bool installed = detail::IsProgramOnSearchPath(own.Get("PATH"), "Xvfb");
  kslogging::Log(kslogging::Info, L"[Headless] Xvfb is%1% installed!", installed ? "" : " not");
  return installed;
}

bool HeadlessProcessXvfb::IsRunning() {
  std::lock_guard lock(m_Mutex);
  return m_Process->GetPid() > 0 && m_Process->IsAlive();
}

bool HeadlessProcessXvfb::Start() {
  // Before the lock: Stop takes it, and it is not recursive.
  Stop();
  std::lock_guard lock(m_Mutex);
  const int display = detail::FindFreeDisplay(m_Locations.socketDirectory, m_Locations.lockDirectory);
  kslogging::Log(kslogging::Info, L"[Headless] Display: %1%", display);
  m_Display = display;
  const std::string directory =
      m_Locations.authorityDirectory.empty() ? m_User.GetHome() : m_Locations.authorityDirectory;
  const std::string authorityPath = directory + "/.Xauthority_" + std::to_string(display);
  const std::vector<std::string> arguments = {"Xvfb", ":" + std::to_string(display), "-auth", authorityPath,
                                              "-nolisten", "tcp", "-screen", "0", m_Resolution};
  if (!WriteAuthorityFile(authorityPath)) {
    kslogging::Log(kslogging::Error, L"[Headless] Unable to write XAuthority to %1%", authorityPath);
    return false;
  }
  m_Process->CreateProcessAsUser(m_User, "Xvfb", arguments);
  kslogging::Log(kslogging::Info, L"[Headless] Started Xvfb with PID %1%", m_Process->GetPid());
  return true;
}

void HeadlessProcessXvfb::Stop() {
  std::lock_guard lock(m_Mutex);
  if (m_Process->IsAlive()) {
    m_Process->Stop(kXvfbStopGraceMilliseconds, kXvfbStopTerminateMilliseconds);
  }
  RemoveAuthorityFile();
  kslogging::Log(kslogging::Info, L"[Headless] Xvfb terminated");
}

void HeadlessProcessXvfb::Configure(const HeadlessOptions& options, const kssystem::SysUser& user) {
  std::lock_guard lock(m_Mutex);
  m_User = user;
  if (const auto resolution = options.find("resolution"); resolution != options.end()) {
    m_Resolution = resolution->second;
  }
}

std::int32_t HeadlessProcessXvfb::GetDisplay() {
  std::lock_guard lock(m_Mutex);
  return m_Display;
}

void HeadlessProcessXvfb::AddEnvironment(kssystem::ProcessEnvironment& environment) {
  std::lock_guard lock(m_Mutex);
  if (m_AuthorityPath.empty()) {
    kslogging::Log(kslogging::Error, L"[Headless] No XAuthority set for display :%1%", m_Display);
  }
  environment.Set("DISPLAY") = ":" + std::to_string(m_Display);
  environment.Set("XAUTHORITY") = m_AuthorityPath;
}

bool HeadlessProcessXvfb::WriteAuthorityFile(const std::string& path) {
  if (path.empty() || !m_User.HasUid() || !m_User.HasGid()) {
    return false;
  }
  // Remembered first, so that Stop removes whatever was created.
  m_AuthorityPath = path;

  char hostName[65] = {};
  if (::gethostname(hostName, 64) != 0) {
    std::strcpy(hostName, "localhost");
  }
  ksrandom::RandomSource randomSource;
  const std::unique_ptr<ksrandom::IRandomNumberGenerator> generator = randomSource.CreateRandomNumberGenerator();
  std::vector<unsigned char> cookie(kCookieSize);
  generator->GenerateBlock(cookie.data(), cookie.size());
  const std::string temporarySuffix =
      ".tmp-" + ksrandom::RandomString(*generator, 12, std::string("abcdefghijklmnopqrstuvwxyz0123456789"));

  const ksx11client::XAuthorityEntry entry(ksx11client::XAuthorityEntry::kFamilyLocal, hostName,
                                           std::to_string(m_Display), kCookieName, std::move(cookie));
  std::optional<std::vector<unsigned char>> bytes = entry.Serialize();
  std::wstring failure;
  if (!bytes) {
    failure = L"[Headless] Unable to write authority file " + ksstd::Format(L"%1%", path);
  } else {
    const detail::AuthorityWriteResult result = detail::WriteFileAsUser(m_User, path, *bytes, temporarySuffix);
    std::fill(bytes->begin(), bytes->end(), 0);
    const std::size_t slash = path.rfind('/');
    const std::string parent = slash == std::string::npos ? std::string(".") : path.substr(0, slash);
    switch (result.step) {
      case detail::AuthorityWriteStep::kDone:
        break;
      case detail::AuthorityWriteStep::kDirectory:
        failure = ksstd::Format(L"[Headless] Unable to create authority directory %1%, error: %2%", parent,
                                SystemErrorText(result.error));
        break;
      case detail::AuthorityWriteStep::kIdentity:
      case detail::AuthorityWriteStep::kCreate:
        failure = ksstd::Format(L"[Headless] Unable to create authority file %1%", path);
        break;
      case detail::AuthorityWriteStep::kWrite:
        failure = ksstd::Format(L"[Headless] Unable to write authority file %1%", path);
        break;
    }
  }
  if (!failure.empty()) {
    kslogging::Log(kslogging::Error, L"%1%", failure);
    RemoveAuthorityFile();
    return false;
  }
  kslogging::Log(kslogging::Info, L"[Headless] Wrote XAuthority to %1%", path);
  return true;
}

void HeadlessProcessXvfb::RemoveAuthorityFile() {
  if (m_AuthorityPath.empty()) {
    return;
  }
  kslogging::Log(kslogging::Info, L"[Headless] Removing XAuthority %1%", m_AuthorityPath);
  // unlink never follows a link in the last component; errors do not matter.
  ::unlink(m_AuthorityPath.c_str());
  m_AuthorityPath.clear();
}

}  // namespace ksvornick::XServer
