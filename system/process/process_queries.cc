#include "system/process/process_queries.h"

#include "base/log_format.h"
#include "base/time_utils.h"

#include <boost/thread/thread_only.hpp>

#include <dirent.h>
#include <fcntl.h>
#include <linux/close_range.h>
#include <sys/sysmacros.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <system_error>
#include <thread>

namespace kssystem {

namespace {

std::string ProcPath(int processId, const char* entry) {
  return "/proc/" + std::to_string(processId) + "/" + entry;
}

std::string ErrorText(int errorNumber) { return std::generic_category().message(errorNumber); }

// The whole content of a /proc file; nothing when it cannot be read.
std::optional<std::string> ReadProcFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return std::nullopt;
  }
  std::string content;
  char buffer[4096];
  for (;;) {
    const ssize_t count = ::read(fd, buffer, sizeof buffer);
    if (count > 0) {
      content.append(buffer, static_cast<std::size_t>(count));
    } else if (count == 0) {
      break;
    } else if (errno != EINTR) {
      ::close(fd);
      return std::nullopt;
    }
  }
  ::close(fd);
  return content;
}

// The fields of a stat line after the command name. The name is in
// parentheses and may hold blanks and parentheses itself, so the fields
// start after the last ')'.
std::optional<std::string> StatFieldsAfterName(const std::string& statLine) {
  const std::size_t close = statLine.rfind(')');
  if (close == std::string::npos) {
    return std::nullopt;
  }
  return statLine.substr(close + 1);
}

enum class ChildState { kGone, kEnded, kRunning };

// Never reaps: an ended child stays waitable for its owner.
ChildState ProbeChild(int processId) {
  if (processId <= 0) {
    return ChildState::kGone;
  }
  siginfo_t info{};
  if (::waitid(P_PID, static_cast<id_t>(processId), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
    return errno == ECHILD ? ChildState::kGone : ChildState::kRunning;
  }
  return info.si_pid != 0 ? ChildState::kEnded : ChildState::kRunning;
}

void SignalChildAndWait(int processId, int signalNumber, int timeoutMilliseconds) {
  if (ProbeChild(processId) != ChildState::kRunning) {
    return;
  }
  const kstimeutils::SteadyStopwatch stopwatch;
  Process::Signal(processId, signalNumber);
  while (ProbeChild(processId) == ChildState::kRunning) {
    if (stopwatch.ElapsedMilliseconds() >= timeoutMilliseconds) {
      return;
    }
    // Checked rather than taken: the request stays pending, so the thread's
    // own loop still sees it and ends.
    if (boost::this_thread::interruption_requested()) {
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

bool ParseWholeDecimal(const char* text, int& value) {
  const char* end = text + std::char_traits<char>::length(text);
  const auto [ptr, error] = std::from_chars(text, end, value);
  return error == std::errc() && ptr == end && ptr != text;
}

}  // namespace

std::vector<std::uint32_t> GetProcessList() {
  std::vector<std::uint32_t> result;
  DIR* directory = ::opendir("/proc");
  if (directory == nullptr) {
    const int error = errno;
    kslogging::Log(kslogging::Error, L"GetProcessList: Could not open '%1%'. errno: %2%\t (%3%)", "/proc", error,
                   ErrorText(error));
    return result;
  }
  while (const dirent* entry = ::readdir(directory)) {
    const char* name = entry->d_name;
    std::uint32_t value = 0;
    const auto [ptr, error] = std::from_chars(name, name + std::char_traits<char>::length(name), value);
    if (error == std::errc() && ptr != name) {
      result.push_back(value);
    }
  }
  ::closedir(directory);
  return result;
}

namespace {

// The state letter of /proc/<pid>/stat; nothing when it cannot be read.
std::optional<char> ReadProcessState(int processId) {
  const std::optional<std::string> stat = ReadProcFile(ProcPath(processId, "stat"));
  if (!stat) {
    return std::nullopt;
  }
  const std::optional<std::string> fields = StatFieldsAfterName(*stat);
  if (!fields) {
    return std::nullopt;
  }
  const std::size_t state = fields->find_first_not_of(' ');
  if (state == std::string::npos) {
    return std::nullopt;
  }
  return (*fields)[state];
}

bool ProcessExists(int processId) { return ::kill(processId, 0) == 0 || errno != ESRCH; }

}  // namespace

bool IsZombieProcess(int processId) {
  if (processId <= 0) {
    return false;
  }
  return ReadProcessState(processId) == 'Z';
}

bool IsProcessAlive(int processId) {
  if (processId <= 0 || !ProcessExists(processId)) {
    return false;
  }
  const std::optional<char> state = ReadProcessState(processId);
  if (!state) {
    // Reaped between the two looks, or /proc hides it from us: only the
    // second look at the process itself can tell.
    return ProcessExists(processId);
  }
  return *state != 'Z';
}

bool GetProcessDirectoryStatus(int processId, struct stat& status) {
  if (processId == 0 || !IsProcessAlive(processId)) {
    return false;
  }
  return ::stat(("/proc/" + std::to_string(processId)).c_str(), &status) == 0;
}

namespace Process {

void Signal(int processId, int signalNumber) {
  if (processId <= 0) {
    return;
  }
  if (::kill(processId, 0) != 0) {
    if (errno == EPERM) {
      kslogging::Log(kslogging::Error,
                     L"Process::Signal: unable to send signal %1% to process %2%, permission denied",
                     signalNumber, processId);
    }
    return;
  }
  ::kill(processId, signalNumber);
}

}  // namespace Process

bool IsChildKnown(int processId) { return ProbeChild(processId) != ChildState::kGone; }

void TerminateChild(int processId, int timeoutMilliseconds) {
  SignalChildAndWait(processId, SIGTERM, timeoutMilliseconds);
}

void KillChild(int processId, int timeoutMilliseconds) {
  SignalChildAndWait(processId, SIGKILL, timeoutMilliseconds);
}

void StopChildProcess(int processId, int terminateTimeoutMilliseconds, int killTimeoutMilliseconds) {
  TerminateChild(processId, terminateTimeoutMilliseconds);
  if (IsProcessAlive(processId)) {
    KillChild(processId, killTimeoutMilliseconds);
  }
}

std::string GetProcessExecutablePath(int processId, int* errorNumber, bool* deleted) {
  char buffer[4096];
  const ssize_t length = ::readlink(ProcPath(processId, "exe").c_str(), buffer, sizeof buffer);
  if (length < 0) {
    if (errorNumber != nullptr) {
      *errorNumber = errno;
    }
    return std::string();
  }
  std::string path(buffer, static_cast<std::size_t>(length));
  static constexpr std::string_view kDeletedSuffix = " (deleted)";
  const bool wasDeleted = path.size() >= kDeletedSuffix.size() && path.ends_with(kDeletedSuffix);
  if (wasDeleted) {
    path.resize(path.size() - kDeletedSuffix.size());
  }
  if (deleted != nullptr) {
    *deleted = wasDeleted;
  }
  return path;
}

std::vector<std::string> GetProcessCommandLine(int processId) {
  std::vector<std::string> result;
  if (processId == 0 || !IsProcessAlive(processId)) {
    return result;
  }
  const std::optional<std::string> content = ReadProcFile(ProcPath(processId, "cmdline"));
  if (!content || content->empty()) {
    return result;
  }
  std::size_t start = 0;
  while (start < content->size()) {
    const std::size_t end = content->find('\0', start);
    std::string argument = content->substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (argument.empty()) {
      break;
    }
    result.push_back(std::move(argument));
    if (end == std::string::npos) {
      break;
    }
    start = end + 1;
  }
  return result;
}

bool IsProcessRunning(const std::string& programName) {
  const std::filesystem::path wanted(programName);
  for (std::uint32_t processId : GetProcessList()) {
    const std::vector<std::string> commandLine = GetProcessCommandLine(static_cast<int>(processId));
    if (!commandLine.empty() && std::filesystem::path(commandLine.front()).filename() == wanted) {
      return true;
    }
  }
  return false;
}

bool HasFileOpen(int processId, const std::string& path) {
  if (processId == 0 || !IsProcessAlive(processId)) {
    return false;
  }
  struct stat status {};
  if (::stat(path.c_str(), &status) != 0 || S_ISFIFO(status.st_mode)) {
    return false;
  }
  std::string target = path;
  if (S_ISSOCK(status.st_mode)) {
    // A socket's descriptor names the socket's inode, not its path.
    const unsigned long inode = detail::UnixSocketInode(path, "/proc/net/unix");
    if (inode == 0) {
      return false;
    }
    target = "socket:[" + std::to_string(inode) + "]";
  }
  try {
    for (const auto& entry : std::filesystem::directory_iterator(ProcPath(processId, "fd"))) {
      std::error_code ignored;
      // A descriptor closed meanwhile has no target; the others still count.
      if (std::filesystem::read_symlink(entry.path(), ignored).native() == target) {
        return true;
      }
    }
  } catch (const std::filesystem::filesystem_error& error) {
    if (error.code() != std::errc::no_such_file_or_directory && error.code() != std::errc::permission_denied) {
      kslogging::Log(kslogging::Error, L"HasFileOpen Error %1% %2% %3%",
                     std::string(error.code().category().name()) + ":" + std::to_string(error.code().value()),
                     error.path1().native(), error.path2().native());
    }
  }
  return false;
}

int GetProcessVirtualTerminal(int processId) {
  std::ifstream stat(ProcPath(processId, "stat"));
  std::string line;
  if (!std::getline(stat, line)) {
    return -1;
  }
  return detail::VirtualTerminalFromStat(line, "/proc/tty/drivers");
}

void MarkDescriptorsCloseOnExec() {
  if (::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) == 0) {
    return;
  }
  // Kernels before 5.11: walk the descriptor list with raw calls only.
  const int directory = ::open("/proc/self/fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (directory < 0) {
    return;
  }
  alignas(dirent64) char buffer[4096];
  ssize_t count;
  while ((count = ::getdents64(directory, buffer, sizeof buffer)) > 0) {
    for (ssize_t offset = 0; offset < count;) {
      const auto* entry = reinterpret_cast<const dirent64*>(buffer + offset);
      offset += entry->d_reclen;
      int fd = -1;
      if (ParseWholeDecimal(entry->d_name, fd) && fd > 2) {
        const int flags = ::fcntl(fd, F_GETFD);
        if (flags >= 0) {
          ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
        }
      }
    }
  }
  ::close(directory);
}

namespace detail {

int VirtualTerminalFromStat(const std::string& statLine, const std::string& driversPath) {
  const std::optional<std::string> fields = StatFieldsAfterName(statLine);
  int terminal = 0;
  if (!fields || std::sscanf(fields->c_str(), " %*c %*d %*d %*d %d", &terminal) != 1) {
    return -1;
  }
  const unsigned int major = ::major(static_cast<dev_t>(static_cast<unsigned int>(terminal)));
  const unsigned int minor = ::minor(static_cast<dev_t>(static_cast<unsigned int>(terminal)));

  std::ifstream drivers(driversPath);
  std::string line;
  while (std::getline(drivers, line)) {
    char* devicePath = nullptr;
    unsigned int driverMajor = 0;
    unsigned int firstMinor = 0;
    unsigned int lastMinor = 0;
    const int scanned = std::sscanf(line.c_str(), "%*s %ms %u %u-%u %*s", &devicePath, &driverMajor, &firstMinor,
                                    &lastMinor);
    const bool matches = scanned == 4 && std::string_view(devicePath) == "/dev/tty" && driverMajor == major &&
                         firstMinor <= minor && minor <= lastMinor;
    std::free(devicePath);
    if (matches) {
      return static_cast<int>(minor);
    }
  }
  return -1;
}

unsigned long UnixSocketInode(const std::string& socketPath, const std::string& netUnixPath) {
  std::ifstream table(netUnixPath);
  std::string line;
  while (std::getline(table, line)) {
    // Num RefCount Protocol Flags Type St Inode Path; the five numbers before
    // the inode are hexadecimal.
    unsigned long inode = 0;
    char* boundPath = nullptr;
    const int scanned = std::sscanf(line.c_str(), "%*s %*x %*x %*x %*x %*x %lu %ms", &inode, &boundPath);
    const bool matches = scanned == 2 && socketPath == boundPath;
    std::free(boundPath);
    if (matches) {
      return inode;
    }
  }
  return 0;
}

}  // namespace detail

}  // namespace kssystem
