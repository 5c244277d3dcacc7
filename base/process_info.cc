#include "base/process_info.h"

#include "base/log_format.h"
#include "base/logging.h"
#include "base/string_conversion.h"
#include "base/file_utils.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace kssystem {

namespace {

constexpr const char* kSelfExe = "/proc/self/exe";

void LogCannotGetAppDir() {
  if (kslogging::ShouldLog(kslogging::Error)) {
    kslogging::WriteLog(L"GetExecutablePath: cannot get app dir", kslogging::Error);
  }
}

}  // namespace

std::uint32_t GetProcessId() { return static_cast<std::uint32_t>(getpid()); }

bool IsRunningAsRoot() { return getuid() == 0; }

std::uint32_t GetThreadId() { return static_cast<std::uint32_t>(syscall(SYS_gettid)); }

namespace detail {

std::string GetExecutablePathFrom(const std::string& link) {
  // readlink does not say how long the target is: grow until it fits.
  std::vector<char> buffer(256);
  for (;;) {
    const ssize_t length = readlink(link.c_str(), buffer.data(), buffer.size());
    if (length < 0) {
      LogCannotGetAppDir();
      return std::string();
    }
    if (static_cast<std::size_t>(length) < buffer.size()) {
      return std::string(buffer.data(), static_cast<std::size_t>(length));
    }
    if (buffer.size() >= 1u << 20) {
      LogCannotGetAppDir();
      return std::string();
    }
    buffer.resize(buffer.size() * 2);
  }
}

std::string GetExecutableDirectoryFrom(const std::string& link) {
  std::string path = GetExecutablePathFrom(link);
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) {
    return std::string();
  }
  path.resize(slash + 1);
  return path;
}

}  // namespace detail

std::string GetExecutablePath() { return detail::GetExecutablePathFrom(kSelfExe); }

std::wstring GetExecutablePathW() { return ksstd::Utf8ToWide(GetExecutablePath()); }

std::string GetExecutableDirectory() { return detail::GetExecutableDirectoryFrom(kSelfExe); }

}  // namespace kssystem

namespace ksfileutils {

bool FileUtils::ReadFileToString(const std::string& path, std::string& out) {
  out.clear();
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    const int error = errno;
    if (error == ENOENT) {
      kslogging::Log(kslogging::Error, L"File %1% does not exist.", ksstd::Utf8ToWide(path));
    } else {
      kslogging::Log(kslogging::Error, L"File %1% cannot be opened: %2%", ksstd::Utf8ToWide(path),
                     ksstd::Utf8ToWide(std::strerror(error)));
    }
    return false;
  }
  struct stat info {};
  if (fstat(fd, &info) != 0 || S_ISDIR(info.st_mode)) {
    const int error = S_ISDIR(info.st_mode) ? EISDIR : errno;
    kslogging::Log(kslogging::Error, L"File %1% size cannot be read: %2%", ksstd::Utf8ToWide(path),
                   ksstd::Utf8ToWide(std::strerror(error)));
    close(fd);
    return false;
  }
  // Files under /proc report size 0: the size is only a hint, read to the end.
  std::string content;
  content.reserve(static_cast<std::size_t>(info.st_size > 0 ? info.st_size : 0));
  char chunk[16384];
  for (;;) {
    const ssize_t count = read(fd, chunk, sizeof(chunk));
    if (count < 0) {
      if (errno == EINTR) {
        continue;
      }
      const int error = errno;
      kslogging::Log(kslogging::Error, L"File %1% read error: %2%", ksstd::Utf8ToWide(path),
                     ksstd::Utf8ToWide(std::strerror(error)));
      close(fd);
      return false;
    }
    if (count == 0) {
      break;
    }
    content.append(chunk, static_cast<std::size_t>(count));
  }
  close(fd);
  out = std::move(content);
  return true;
}

}  // namespace ksfileutils
