#include "system/facts/file_perms.h"

#include "base/file_descriptor.h"
#include "base/log_format.h"

#include <fcntl.h>
#include <sys/stat.h>

namespace kssystem {

bool FilePerms::CreateFile(const std::string& path, int kind) {
  mode_t mode = 0;
  switch (kind) {
    case kOwnerReadWrite:
      mode = 0600;
      break;
    case kOwnerReadWriteOthersRead:
      mode = 0644;
      break;
    default:
      return false;
  }
  ksstd::FileDescriptor fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode));
  bool ok = fd.IsValid();
  // open() keeps the mode of a file that already exists, so a file that was
  // readable by everyone would stay so although the caller asked for 0600.
  struct stat status {};
  if (ok && ::fstat(fd.Get(), &status) == 0 && (status.st_mode & 07777 & ~mode) != 0) {
    ok = ::fchmod(fd.Get(), status.st_mode & mode) == 0;
  }
  if (!ok) {
    kslogging::Log(kslogging::Error, L"FilePerms: Unable to set permissions on file '%1%'", path);
  }
  return ok;
}

}  // namespace kssystem
