#include "system/files/admin_file.h"

#include "base/file_descriptor.h"
#include "base/log_format.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <iomanip>
#include <sstream>

namespace ksfileutils {

namespace {

std::string ParentFolder(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) {
    return ".";
  }
  return slash == 0 ? "/" : path.substr(0, slash);
}

// The folder as a quoted path: in double quotes, '&' escaping an embedded
// quote or '&'.
std::string QuotedPath(const std::string& path) {
  std::ostringstream text;
  text << std::quoted(path, '"', '&');
  return text.str();
}

bool IsFolderPrivate(const std::string& folder) {
  struct stat info {};
  if (::stat(folder.c_str(), &info) != 0) {
    kslogging::Log(kslogging::Error, L"AdminFileVornick: Can not read folder status ErrorCode: %1%", errno);
    return false;
  }
  const uid_t user = ::geteuid();
  if (info.st_uid != user || (info.st_mode & 077) != 0) {
    kslogging::Log(kslogging::Error, L"AdminFileVornick: Only the user with UID: %1% should have access to this folder: %2%",
                   user, QuotedPath(folder));
    return false;
  }
  return true;
}

void RemoveTemporary(const std::string& temporary) {
  if (::unlink(temporary.c_str()) != 0) {
    kslogging::Log(kslogging::Error, L"AdminFileVornick: Could not remove file %1% : %2%", temporary, errno);
  }
}

}  // namespace

bool AdminFileVornick::WriteAdminFile(const std::string& path, const std::string& bytes) {
  const std::string folder = ParentFolder(path);
  if (::geteuid() != 0 && !IsFolderPrivate(folder)) {
    return false;
  }
  // rename() would replace a link rather than follow it; refusing it keeps
  // the caller from silently turning a link it set up into a plain file.
  struct stat target {};
  if (::lstat(path.c_str(), &target) == 0 && S_ISLNK(target.st_mode)) {
    kslogging::Log(kslogging::Error, L"AdminFileVornick: Could not create file %1% : %2%", path, ELOOP);
    return false;
  }

  // mkostemp creates the name exclusively with mode 0600, so nobody can
  // have prepared it as a link or opened it before us.
  std::string temporary = path + ".XXXXXX";
  ksstd::FileDescriptor file(::mkostemp(temporary.data(), O_CLOEXEC));
  if (!file.IsValid()) {
    kslogging::Log(kslogging::Error, L"AdminFileVornick: Could not create file %1% : %2%", path, errno);
    return false;
  }
  if (!ksstd::WriteAll(file.Get(), bytes.data(), bytes.size()) || ::fsync(file.Get()) != 0) {
    kslogging::Log(kslogging::Error, L"AdminFileVornick: Could not write to file: %1%", errno);
    file.Close();
    RemoveTemporary(temporary);
    return false;
  }
  if (const int error = file.Close(); error != 0) {
    kslogging::Log(kslogging::Error, L"AdminFileVornick: Could not close file: %1%", error);
    RemoveTemporary(temporary);
    return false;
  }
  if (::rename(temporary.c_str(), path.c_str()) != 0) {
    kslogging::Log(kslogging::Error, L"AdminFileVornick: Could not rename file %1% to %2% : %3%", temporary, path,
                   errno);
    RemoveTemporary(temporary);
    return false;
  }
  // The new name must survive a crash as well as the content. The file is
  // in place by now, so a failure here is reported but not turned into a
  // failed write.
  ksstd::FileDescriptor directory(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!directory.IsValid() || ::fsync(directory.Get()) != 0) {
    kslogging::Log(kslogging::Error, L"AdminFileVornick: Could not sync folder %1% : %2%", QuotedPath(folder), errno);
  }
  return true;
}

std::unique_ptr<IAdminFile> CreateAdminFileVornick() { return std::make_unique<AdminFileVornick>(); }

}  // namespace ksfileutils
