#include "system/files/file_utils.h"

#include "base/log_format.h"
#include "system/process/process_unix.h"

#include <sys/stat.h>
#include <sys/wait.h>

#include <cerrno>
#include <new>
#include <stdexcept>

namespace ksfileutils {

bool ReadFileToString(const std::string& path, std::string& out) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) {
    kslogging::Log(kslogging::Info, L"ksfileutils::ReadFileToString(): File %1% does not exist.", path);
    return false;
  }
  if (!S_ISREG(info.st_mode) || info.st_size <= 0) {
    kslogging::Log(kslogging::Error, L"ksfileutils::ReadFileToString(): Could not read size of file %1%", path);
    return false;
  }
  const auto size = static_cast<std::uint64_t>(info.st_size);
  bool read = false;
  try {
    read = FileUtils::ReadFileToString(path, out);
  } catch (const std::bad_alloc&) {
  } catch (const std::length_error&) {
  }
  if (!read) {
    kslogging::Log(kslogging::Error, L"ksfileutils::ReadFileToString(): Error reading file %1%, size is %2%.", path,
                   size);
  }
  return read;
}

int OpenWithDefaultApplication(const std::string& path, bool background) {
  static constexpr const char* kOpener = "xdg-open";
  kssystem::ProcessUnix process;
  const int processId = process.CreateProcess(kOpener, {kOpener, path});
  if (processId <= 0) {
    return -1;
  }
  if (background) {
    return 0;
  }
  // Our own wait for our own child: the SIGCHLD handling then finds it gone
  // and reports -1 to nobody.
  int status = 0;
  while (::waitpid(processId, &status, 0) < 0) {
    if (errno != EINTR) {
      return -1;
    }
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace ksfileutils
