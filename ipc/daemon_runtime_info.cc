#include "ipc/daemon_runtime_info.h"

#include <errno.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <new>
#include <system_error>
#include <utility>

#include "base/logging.h"
#include "base/text_format.h"

namespace fs = std::filesystem;

namespace {

template <typename... Args>
void LogNarrow(int level, const char* format, const Args&... args) {
  if (!kslogging::ShouldLog(level)) {
    return;
  }
  kslogging::WriteLogUtf8(ksstd::FormatUtf8(format, args...), level);
}

struct flock WholeFile(short type) {
  struct flock lock {};
  lock.l_type = type;
  lock.l_whence = SEEK_SET;
  lock.l_start = 0;
  lock.l_len = 0;
  return lock;
}

bool LookUpUser(const std::string& userName, uid_t& uid, gid_t& gid) {
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  if (size == -1) {
    size = 16384;
  }
  std::unique_ptr<char[]> buffer(new (std::nothrow) char[static_cast<std::size_t>(size)]);
  if (!buffer) {
    return false;
  }
  struct passwd entry {};
  struct passwd* found = nullptr;
  if (::getpwnam_r(userName.c_str(), &entry, buffer.get(), static_cast<std::size_t>(size), &found) != 0 ||
      found == nullptr) {
    return false;
  }
  uid = entry.pw_uid;
  gid = entry.pw_gid;
  return true;
}

// The descriptor may be an O_PATH one: AT_EMPTY_PATH acts on exactly the
// object it names, never on whatever a path resolves to by then.
bool ChangeOwnerOf(int fd, const std::string& userName) {
  uid_t uid = 0;
  gid_t gid = 0;
  if (!LookUpUser(userName, uid, gid)) {
    return false;
  }
  return ::fchownat(fd, "", uid, gid, AT_EMPTY_PATH) == 0;
}

// The largest number a runtime-info file can hold ("4294967295").
constexpr std::size_t kMaxDigits = 10;

// The file holds exactly what the writer printed with "%u". Anything else
// (a sign, blanks, trailing text, a value out of range) is not a daemon's
// file, and a wrapped or truncated number must not pass for a port or PID.
bool ParseNumber(const char* text, std::size_t length, uint32_t maximum, uint32_t& value) {
  if (length == 0 || length > kMaxDigits) {
    return false;
  }
  uint64_t number = 0;
  for (std::size_t i = 0; i < length; ++i) {
    if (text[i] < '0' || text[i] > '9') {
      return false;
    }
    number = number * 10 + static_cast<uint64_t>(text[i] - '0');
  }
  if (number > maximum) {
    return false;
  }
  value = static_cast<uint32_t>(number);
  return true;
}

}  // namespace

namespace ksstd {

std::string ReadFileContents(const fs::path& path) {
  std::string contents;
  FILE* file = std::fopen(path.c_str(), "r");
  if (file == nullptr) {
    return contents;
  }
  char chunk[1024];
  std::size_t got = 0;
  while ((got = std::fread(chunk, 1, sizeof(chunk), file)) > 0) {
    contents.append(chunk, got);
  }
  std::fclose(file);
  return contents;
}

bool PathExists(const fs::path& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0;
}

bool ChangeOwner(const fs::path& path, const std::string& userName) {
  const int fd = ::open(path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    return false;
  }
  struct stat info {};
  const bool ok = ::fstat(fd, &info) == 0 && !S_ISLNK(info.st_mode) && ChangeOwnerOf(fd, userName);
  ::close(fd);
  return ok;
}

bool CreateDirectories(const fs::path& path, mode_t mode) {
  fs::path partial;
  for (const fs::path& part : path) {
    partial /= part;
    if (part.empty() || part == partial.root_path()) {
      continue;
    }
    if (::mkdir(partial.c_str(), mode) != 0) {
      if (errno != EEXIST) {
        return false;
      }
      continue;
    }
    // mkdir applied the umask; the mode is set again through a descriptor,
    // so that a link swapped in meanwhile cannot redirect it.
    const int fd = ::open(partial.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    const bool ok = fd >= 0 && ::fchmod(fd, mode) == 0;
    if (fd >= 0) {
      ::close(fd);
    }
    if (!ok) {
      return false;
    }
  }
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

bool CreateDirectoryForUser(const fs::path& path, const std::string& userName) {
  constexpr mode_t kMode = 0744;
  const bool created = ::mkdir(path.c_str(), kMode) == 0;
  if (!created && errno != EEXIST) {
    return false;
  }
  // Everything below goes through this descriptor: a link swapped in after
  // the check cannot redirect the change of owner or mode.
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    return false;
  }
  bool ok = ChangeOwnerOf(fd, userName);
  if (ok && created) {
    // mkdir applied the umask.
    ok = ::fchmod(fd, kMode) == 0;
  }
  struct stat info {};
  if (ok && ::fstat(fd, &info) == 0 && (info.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    ok = ::fchmod(fd, info.st_mode & 07777 & ~(S_IWGRP | S_IWOTH)) == 0;
  }
  ::close(fd);
  if (!ok && created) {
    ::rmdir(path.c_str());
  }
  return ok;
}

}  // namespace ksstd

namespace kshelper::DaemonRuntimeInfo {

namespace {
std::mutex g_ProviderMutex;
std::weak_ptr<Provider> g_Provider;
}  // namespace

void SetProvider(const std::shared_ptr<Provider>& provider) {
  std::lock_guard lock(g_ProviderMutex);
  g_Provider = provider;
}

std::shared_ptr<Provider> GetProvider() {
  std::lock_guard lock(g_ProviderMutex);
  return g_Provider.lock();
}

}  // namespace kshelper::DaemonRuntimeInfo

namespace ksdaemonruntime {

pid_t GetLockHolder(int fd) {
  struct flock lock = WholeFile(F_WRLCK);
  if (::fcntl(fd, F_GETLK, &lock) != 0) {
    return -1;
  }
  return lock.l_type == F_UNLCK ? 0 : lock.l_pid;
}

// ---- LockedFile ----

DaemonRuntimeInfo::LockedFile::LockedFile(fs::path requestedPath) : m_RequestedPath(std::move(requestedPath)) {}

DaemonRuntimeInfo::LockedFile::~LockedFile() { Release(); }

void DaemonRuntimeInfo::LockedFile::Clear() {
  m_LockedPath.clear();
  m_Fd = -1;
  m_LockHolder = 0;
  m_LockError = 0;
  m_Created = false;
  m_DirectoryFd = -1;
  m_Stream = nullptr;
}

bool DaemonRuntimeInfo::LockedFile::Release() {
  if (m_Fd < 0) {
    Clear();
    return true;
  }
  int error = 0;
  if (m_Created) {
    // Unlinked while still locked: no reader can find the name and the old
    // value together once the lock is gone.
    if (::unlinkat(m_DirectoryFd, m_RequestedPath.filename().c_str(), 0) != 0) {
      error = errno;
    }
  } else {
    struct flock lock = WholeFile(F_UNLCK);
    if (::fcntl(m_Fd, F_SETLK, &lock) != 0) {
      error = errno;
    }
  }
  const int closed = m_Stream != nullptr ? std::fclose(m_Stream) : ::close(m_Fd);
  if (closed != 0 && error == 0) {
    error = errno;
  }
  ::close(m_DirectoryFd);
  Clear();
  errno = error;
  return error == 0;
}

bool DaemonRuntimeInfo::LockedFile::TryLock(int directoryFd) {
  const fs::path name = m_RequestedPath.filename();
  // A few rounds at most: each retry means a previous holder removed the
  // file between our open and our lock.
  for (int attempt = 0; attempt < 3; ++attempt) {
    Release();
    // O_NOFOLLOW: a link planted at the path must not make the daemon
    // create, lock or truncate a file elsewhere. O_NONBLOCK: a FIFO planted
    // there must not hang the start-up.
    const int fd = ::openat(directoryFd, name.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK,
                            0644);
    if (fd < 0) {
      return false;
    }
    struct stat opened {};
    if (::fstat(fd, &opened) != 0 || !S_ISREG(opened.st_mode)) {
      ::close(fd);
      return false;
    }
    m_LockedPath = m_RequestedPath.string();
    struct flock lock = WholeFile(F_WRLCK);
    if (::fcntl(fd, F_SETLK, &lock) != 0) {
      m_LockError = errno;
      const pid_t holder = ksdaemonruntime::GetLockHolder(fd);
      m_LockHolder = holder > 0 ? holder : 0;
      ::close(fd);
      return false;
    }
    // The previous daemon unlinks its file while still holding the lock; if
    // that happened after our open, we now lock a file nobody can find.
    struct stat named {};
    if (::fstatat(directoryFd, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0 || named.st_dev != opened.st_dev ||
        named.st_ino != opened.st_ino) {
      ::close(fd);
      continue;
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    m_Fd = fd;
    m_Created = true;
    m_DirectoryFd = directoryFd;
    return true;
  }
  return false;
}

bool DaemonRuntimeInfo::LockedFile::EnsureLocked() {
  if (m_Fd >= 0) {
    return true;
  }
  const fs::path parent = m_RequestedPath.parent_path();
  // Readers of any account must reach the files; nobody else may write.
  const bool haveParent = parent.empty() || ksstd::CreateDirectories(parent, 0755);
  // The run directory itself must not be a link either: whoever can plant it
  // could point the daemon at any directory.
  const int directoryFd =
      !haveParent ? -1
                  : ::open(parent.empty() ? "." : parent.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (directoryFd < 0) {
    LogNarrow(kslogging::Critical, "DaemonRuntimeInfo::Writer: failed to create directories for file \"%1%\"",
              m_RequestedPath.string());
    return false;
  }
  if (TryLock(directoryFd)) {
    return true;
  }
  ::close(directoryFd);
  std::string reason;
  if (m_LockHolder != 0) {
    reason = ksstd::FormatUtf8("locked by other process (%1%)", m_LockHolder);
  } else if (m_LockError != 0) {
    reason = ksstd::FormatUtf8("setting lock failed - %1%", m_LockError);
  }
  LogNarrow(kslogging::Critical, "DaemonRuntimeInfo::Writer: failed to lock the file \"%1%\" - %2%",
            m_RequestedPath.string(), reason);
  return false;
}

bool DaemonRuntimeInfo::LockedFile::WriteNumber(uint32_t number) {
  if (!EnsureLocked()) {
    return false;
  }
  const char* reason = nullptr;
  if (m_Stream == nullptr) {
    m_Stream = ::fdopen(m_Fd, "w");
    if (m_Stream == nullptr) {
      reason = "failed to get FILE descriptor";
    }
  }
  if (reason == nullptr) {
    std::rewind(m_Stream);
    // Truncated first: "6039" over "59390" must not leave "60390".
    if (::ftruncate(m_Fd, 0) != 0) {
      reason = "truncate failed";
    } else if (std::fprintf(m_Stream, "%u", number) < 0) {
      reason = "print failed";
    } else if (std::fflush(m_Stream) != 0) {
      reason = "flush failed";
    }
  }
  if (reason != nullptr) {
    const int error = errno;
    LogNarrow(kslogging::Critical, "DaemonRuntimeInfo::Writer: %1%, file \"%2%\" - err %3%", reason,
              m_RequestedPath.string(), error);
    // A reader must see "not running" rather than a half-written value.
    Unlink();
    return false;
  }
  return true;
}

bool DaemonRuntimeInfo::LockedFile::Unlink() {
  if (m_Fd < 0) {
    LogNarrow(kslogging::Critical, "DaemonRuntimeInfo::Writer: unlink file \"%1%\" failed - err not holding file lock",
              m_RequestedPath.string());
    return false;
  }
  if (!Release()) {
    const int error = errno;
    LogNarrow(kslogging::Critical, "DaemonRuntimeInfo::Writer: unlink file \"%1%\" failed - err %2%",
              m_RequestedPath.string(), error);
    return false;
  }
  return true;
}

// ---- Writer ----

DaemonRuntimeInfo::Writer::Writer(fs::path pidFile, fs::path ipcFile, uint16_t defaultIpcPort)
    : m_PidFile(std::move(pidFile)),
      m_IpcFile(std::move(ipcFile)),
      m_IpcPort(defaultIpcPort),
      m_DefaultIpcPort(defaultIpcPort) {}

bool DaemonRuntimeInfo::Writer::WritePid(uint32_t pid) {
  if (!m_PidFile.WriteNumber(pid)) {
    return false;
  }
  m_Pid = pid;
  return true;
}

bool DaemonRuntimeInfo::Writer::WriteIpcPort(uint16_t port) {
  if (!m_IpcFile.WriteNumber(port)) {
    return false;
  }
  m_IpcPort = port;
  return true;
}

bool DaemonRuntimeInfo::Writer::RemoveIpcFile() {
  if (!m_IpcFile.Unlink()) {
    return false;
  }
  m_IpcPort = m_DefaultIpcPort;
  return true;
}

// ---- Reader ----

DaemonRuntimeInfo::Reader::Reader(fs::path pidFile, fs::path ipcFile, uint16_t defaultIpcPort)
    : m_PidFile{std::move(pidFile), 0, UINT32_MAX}, m_IpcFile{std::move(ipcFile), defaultIpcPort, UINT16_MAX} {}

uint32_t DaemonRuntimeInfo::Reader::ReadPid() const { return Read(m_PidFile); }

uint32_t DaemonRuntimeInfo::Reader::ReadIpcPort() const { return Read(m_IpcFile); }

uint32_t DaemonRuntimeInfo::Reader::Read(const FileRecord& file) {
  const std::string path = file.path.string();
  // The daemon never makes these files links; following one would let
  // anyone who can plant it choose what a client trusts.
  const int fd = ::open(file.path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) {
    LogNarrow(kslogging::Error, "DaemonRuntimeInfo::Reader: error opening \"%1%\"", path);
    return file.defaultValue;
  }
  pid_t holder = GetLockHolder(fd);
  if (holder < 0) {
    LogNarrow(kslogging::Critical, "DaemonRuntimeInfo::Reader: unable to check lock (%1%) - %2%", errno, path);
    holder = 0;
  }
  if (holder == 0) {
    ::close(fd);
    LogNarrow(kslogging::Error, "DaemonRuntimeInfo::Reader: no lock for \"%1%\" set, assuming daemon is not running",
              path);
    return file.defaultValue;
  }
  // One byte more than any valid content, so an over-long file is seen as such.
  char text[kMaxDigits + 1];
  std::size_t length = 0;
  while (length < sizeof(text)) {
    const ssize_t got = ::read(fd, text + length, sizeof(text) - length);
    if (got < 0 && errno == EINTR) {
      continue;
    }
    if (got <= 0) {
      break;
    }
    length += static_cast<std::size_t>(got);
  }
  ::close(fd);
  uint32_t value = 0;
  if (!ParseNumber(text, length, file.maximum, value)) {
    LogNarrow(kslogging::Error,
              "DaemonRuntimeInfo::Reader: error reading from \"%1%\", assuming daemon is not running", path);
    return file.defaultValue;
  }
  return value;
}

// ---- factories ----

std::shared_ptr<kshelper::DaemonRuntimeInfo::IWriter> CreateRuntimeInfoWriter(const RuntimeInfoPaths& paths,
                                                                               [[maybe_unused]] bool selector,
                                                                               uint16_t defaultIpcPort) {
  return std::make_shared<DaemonRuntimeInfo::WriterSynchronizer<DaemonRuntimeInfo::Writer>>(
      paths.pidFile, paths.ipcFile, defaultIpcPort);
}

std::shared_ptr<kshelper::DaemonRuntimeInfo::IReader> CreateRuntimeInfoReader(const RuntimeInfoPaths& paths,
                                                                               [[maybe_unused]] bool selector,
                                                                               uint16_t defaultIpcPort) {
  return std::make_shared<DaemonRuntimeInfo::Reader>(paths.pidFile, paths.ipcFile, defaultIpcPort);
}

}  // namespace ksdaemonruntime
