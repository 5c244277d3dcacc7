#include "system/files/file_manager.h"

#include "base/file_descriptor.h"
#include "base/log_format.h"
#include "base/string_conversion.h"
#include "system/files/file_utils.h"
#include "system/files/user_paths.h"

#include <boost/filesystem/directory.hpp>
#include <boost/filesystem/operations.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <exception>

namespace ksclientbase {

namespace fs = boost::filesystem;

// A directory's identity, to notice one that a descent has met before
// (through a link, or a copy's destination inside its source).
struct FileManager::DirectoryId {
  dev_t device;
  ino_t inode;
  bool operator==(const DirectoryId&) const = default;
};

namespace {

constexpr std::size_t kMaxPathCharacters = 4096;

std::wstring WideText(const fs::path& path) { return ksstd::Utf8ToWide(path.string()); }

bool EndsWith(const std::string& text, const std::string& suffix) {
  return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

std::size_t LastSeparator(const std::string& text) {
  const std::size_t slash = text.rfind('/');
  return slash != std::string::npos ? slash : text.rfind('\\');
}

// Links followed. False when the path cannot be examined.
template <typename Id>
bool IdentifyDirectory(const fs::path& path, Id& id) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) {
    return false;
  }
  id = Id{info.st_dev, info.st_ino};
  return true;
}

}  // namespace

bool FileManager::CreateRecursiveDirectory(const Path& path) const {
  try {
    fs::create_directories(path);
    return true;
  } catch (const std::exception& error) {
    kslogging::WriteLogException(L"FileManager::CreateRecursiveDirectory: caught exception", error);
    return false;
  }
}

bool FileManager::DeleteFile(const Path& path) const {
  boost::system::error_code error;
  // The link itself counts, so a dangling link can be removed too.
  if (!fs::exists(fs::symlink_status(path, error))) {
    return false;
  }
  const std::uintmax_t removed = fs::remove_all(path, error);
  return !error && removed > 0;
}

bool FileManager::DeleteFiles(PathList& paths) const {
  const auto failed = std::remove_if(paths.begin(), paths.end(), [this](const Path& path) { return !DeleteFile(path); });
  const bool all = failed == paths.end();
  paths.erase(failed, paths.end());
  return all;
}

FileManager::Path FileManager::GetDirectoryPart(const Path& path) const {
  const std::string& text = path.string();
  const std::size_t separator = LastSeparator(text);
  return separator == std::string::npos ? path : Path(text.substr(0, separator + 1));
}

FileManager::Path FileManager::GetFileNamePart(const Path& path) const {
  const std::string& text = path.string();
  const std::size_t separator = LastSeparator(text);
  return separator == std::string::npos ? path : Path(text.substr(separator + 1));
}

FileManager::Path FileManager::GetRelativePath(const Path& basePath, const Path& fullPath) const {
  Path base = basePath;
  Path full = fullPath;
  if (HasForwardSlash(base) || HasForwardSlash(full)) {
    base = base.generic_path();
    full = full.generic_path();
  }
  // Bytes rather than wide texts, so names that are not UTF-8 compare as
  // what they are.
  if (full.string().find(base.string()) == std::string::npos) {
    return Path();
  }
  Path result;
  auto baseElement = base.begin();
  bool baseEnded = false;
  for (const Path& element : full) {
    if (!baseEnded && baseElement != base.end() && *baseElement == element) {
      ++baseElement;
      continue;
    }
    baseEnded = true;
    if (element != ".") {
      result /= element;
    }
  }
  return result;
}

int FileManager::CheckFileReadable(const Path& path) const {
  boost::system::error_code error;
  // A missing path comes with an error code too; only its kind tells.
  const fs::file_status status = fs::status(path, error);
  if (status.type() == fs::file_not_found) {
    return 2;
  }
  if (error) {
    return 0;
  }
  // Non-blocking, so a named pipe without a writer answers at once.
  ksstd::FileDescriptor file(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  return file.IsValid() ? 1 : 0;
}

int FileManager::FolderExists(const Path& path) const {
  try {
    return fs::is_directory(path) ? 1 : 2;
  } catch (const std::exception& error) {
    kslogging::WriteLogException(L"FileManager::FolderExists: caught exception", error);
    return 0;
  }
}

bool FileManager::IsPathAccessible(const Path& path) const {
  if (IsNetworkPath(path)) {
    return true;
  }
  boost::system::error_code error;
  fs::is_empty(path, error);
  return !error;
}

std::uint64_t FileManager::GetFileSize(const Path& path) const {
  try {
    return fs::file_size(path);
  } catch (const std::exception& error) {
    kslogging::WriteLogException(L"FileManager::GetFileSize", error);
    return 0;
  }
}

std::time_t FileManager::GetFileTime(const Path& path) const {
  try {
    return fs::last_write_time(path);
  } catch (const std::exception& error) {
    kslogging::WriteLogException(L"FileManager::GetFileTime", error);
    return std::time(nullptr);
  }
}

FileManager::Path FileManager::GetNativePath(const Path& path) const { return path; }

bool FileManager::IsNetworkPath(const Path& path) const {
  const std::string& text = path.string();
  return text.rfind("//", 0) == 0 || text.rfind("\\\\", 0) == 0;
}

bool FileManager::IsNetworkRoot(const Path& path) const {
  const std::string& text = path.string();
  return text == "//" || text == "\\\\";
}

unsigned FileManager::GetPathDepth(const Path& path) const {
  return static_cast<unsigned>(std::distance(path.begin(), path.end()));
}

bool FileManager::HasForwardSlash(const Path& path) const { return path.string().find('/') != std::string::npos; }

FileManager::Path FileManager::ToBackslashes(const Path& path) const {
  std::string text = path.string();
  std::replace(text.begin(), text.end(), '/', '\\');
  return Path(text);
}

FileManager::Path FileManager::ToForwardSlashes(const Path& path) const {
  std::string text = path.string();
  std::replace(text.begin(), text.end(), '\\', '/');
  return Path(text);
}

bool FileManager::IsPathTooLong(const Path& path) const { return WideText(path).size() >= kMaxPathCharacters; }

std::uint64_t FileManager::GetTotalSize(Path& path) const {
  std::vector<DirectoryId> descent;
  return TotalSize(path, descent);
}

std::uint64_t FileManager::TotalSize(Path& path, std::vector<DirectoryId>& descent) const {
  const std::string text = path.string();
  if (text.empty() || EndsWith(text, "/./") || EndsWith(text, "/../")) {
    return 0;
  }
  boost::system::error_code error;
  if (fs::is_directory(path, error) && text.back() != '/') {
    path += "/";
  }
  if (IsPathTooLong(path)) {
    return 0;
  }
  if (FolderExists(path) != 1 || !IsPathAccessible(path)) {
    const std::uintmax_t size = fs::file_size(path, error);
    return error ? 0 : size;
  }

  DirectoryId id{};
  if (!IdentifyDirectory(path, id) || std::find(descent.begin(), descent.end(), id) != descent.end()) {
    return 0;
  }
  descent.push_back(id);
  std::uint64_t total = 0;
  fs::directory_iterator entry(path, error);
  for (; !error && entry != fs::directory_iterator(); entry.increment(error)) {
    boost::system::error_code entryError;
    Path entryPath = entry->path();
    if (fs::is_directory(entryPath, entryError)) {
      total += TotalSize(entryPath, descent);
    } else {
      // A dangling link, a socket or a file gone meanwhile has no size to
      // add; the rest of the directory still counts.
      const std::uintmax_t size = fs::file_size(entryPath, entryError);
      total += entryError ? 0 : size;
    }
  }
  descent.pop_back();
  return total;
}

bool FileManager::IsReadWriteAccessible(const Path& path) const { return ::access(path.c_str(), R_OK | W_OK) == 0; }

bool FileManager::CanCreateFile(const Path& path) const {
  boost::system::error_code error;
  if (fs::exists(fs::symlink_status(path, error))) {
    return false;
  }
  // Exclusive, so a file that appears meanwhile is neither truncated nor
  // removed by this probe, and a link is never followed.
  ksstd::FileDescriptor file(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (!file.IsValid()) {
    return false;
  }
  static constexpr char kProbe[] = "test";
  [[maybe_unused]] const ssize_t written = ::write(file.Get(), kProbe, sizeof kProbe - 1);
  file.Close();
  return ::unlink(path.c_str()) == 0;
}

void FileManager::OpenFile(const Path& path) const { ksfileutils::OpenWithDefaultApplication(path.string(), true); }

void FileManager::OpenFolder(const Path& path) const { OpenFile(path); }

void FileManager::AdjustPath(Path& /*path*/) const {}

std::wstring FileManager::GetSpecialFolderA() const { return std::wstring(); }

std::wstring FileManager::GetSpecialFolderB() const { return std::wstring(); }

std::wstring FileManager::GetDownloadFolder() const {
  return ksstd::Utf8ToWideChecked(ksfileutils::XdgUserDirs(ksfileutils::XdgUserDirKind::Download).string(), false);
}

void FileManager::AdjustPathText(std::wstring& text) const {
  Path path(ksstd::WideToUtf8(text));
  AdjustPath(path);
  text = WideText(path);
}

void FileManager::AdjustFolder(Path& /*path*/) const {}

bool FileManager::CopyDirectoryWithFiles(const Path& source, const Path& destination, bool recursive,
                                         bool overwrite) const {
  std::vector<DirectoryId> descent;
  return CopyDirectory(source, destination, recursive, overwrite, descent);
}

bool FileManager::CopyDirectory(const Path& source, const Path& destination, bool recursive, bool overwrite,
                                std::vector<DirectoryId>& descent) const {
  if (FolderExists(source) != 1) {
    kslogging::Log(kslogging::Error, L"FileManager::CopyDirectoryWithFiles(): Source folder to copy does not exist.");
    return false;
  }
  if (FolderExists(destination) != 1) {
    CreateRecursiveDirectory(destination);
  }
  // Both ends join the descent: a link back up the source, or a
  // destination inside the source, would otherwise be copied into itself
  // until the path grew too long.
  const std::size_t depth = descent.size();
  DirectoryId id{};
  if (IdentifyDirectory(source, id)) {
    descent.push_back(id);
  }
  if (IdentifyDirectory(destination, id)) {
    descent.push_back(id);
  }

  bool result = true;
  boost::system::error_code error;
  fs::directory_iterator entry(source, error);
  for (; !error && entry != fs::directory_iterator(); entry.increment(error)) {
    const Path& entryPath = entry->path();
    boost::system::error_code kindError;
    const fs::file_status status = fs::status(entryPath, kindError);
    if (kindError) {
      continue;
    }
    const Path target = destination / entryPath.filename();
    if (fs::is_regular_file(status)) {
      boost::system::error_code copyError;
      fs::copy_file(entryPath, target, overwrite ? fs::copy_options::overwrite_existing : fs::copy_options::none,
                    copyError);
      if (copyError) {
        kslogging::Log(kslogging::Error, L"FileManager::CopyDirectoryWithFiles(): copy of file %1% failed: %2%",
                       WideText(entryPath), copyError.message());
        result = false;
      }
    } else if (fs::is_directory(status) && recursive) {
      if (IdentifyDirectory(entryPath, id) && std::find(descent.begin(), descent.end(), id) != descent.end()) {
        continue;
      }
      if (!CopyDirectory(entryPath, target, recursive, overwrite, descent)) {
        result = false;
      }
    }
  }
  descent.resize(depth);
  return error ? false : result;
}

bool FileManager::CopyFile(const Path& source, const Path& destination, bool overwrite) const {
  boost::system::error_code error;
  fs::copy_file(source, destination, overwrite ? fs::copy_options::overwrite_existing : fs::copy_options::none,
                error);
  if (error) {
    kslogging::Log(kslogging::Error, L"FileManager::CopyFile(): copy of file %1% failed: %2%", WideText(source),
                   error.message());
    return false;
  }
  return true;
}

bool FileManager::MoveFile(const Path& source, const Path& destination) const {
  boost::system::error_code error;
  fs::rename(source, destination, error);
  if (error) {
    kslogging::Log(kslogging::Error, L"FileManager::MoveFile(): move of file %1% to %2% failed: %3%", WideText(source),
                   WideText(destination), error.message());
    return false;
  }
  return true;
}

bool FileManager::DeleteDirectoryWithFiles(const Path& path) const {
  boost::system::error_code error;
  const std::uintmax_t removed = fs::remove_all(path, error);
  if (error) {
    kslogging::Log(kslogging::Error, L"FileManager::DeleteDirectoryWithFiles(): removing directory failed: %1%",
                   error.message());
    return false;
  }
  kslogging::Log(kslogging::Info, L"FileManager::DeleteDirectoryWithFiles(): directory successfully removed (%1% files)",
                 removed);
  return true;
}

bool FileManager::RenameFile(const Path& oldPath, const Path& newPath) const {
  if (CheckFileReadable(oldPath) != 1) {
    return false;
  }
  boost::system::error_code error;
  fs::rename(oldPath, newPath, error);
  if (error) {
    kslogging::Log(kslogging::Error, L"FileManager::RenameFile(): Renaming file failed with error: %1%",
                   error.message());
    return false;
  }
  return true;
}

bool FileManager::RenameFolder(const Path& oldPath, const Path& newPath) const {
  if (FolderExists(oldPath) != 1) {
    return false;
  }
  boost::system::error_code error;
  fs::rename(oldPath, newPath, error);
  if (error) {
    kslogging::Log(kslogging::Error, L"FileManager::RenameFolder(): Renaming folder failed with error: %1%",
                   error.message());
    return false;
  }
  return true;
}

bool FileManager::GetDirectoryItems(const Path& path, PathList& items) const {
  boost::system::error_code error;
  const fs::file_status status = fs::status(path, error);
  if (!fs::is_directory(status)) {
    if (error) {
      kslogging::Log(kslogging::Error, L"FileManager::GetDirectoryItems(): Error reading file %1% failed with error %2%",
                     WideText(path), error.message());
    } else {
      kslogging::Log(kslogging::Error, L"FileManager::GetDirectoryItems(): path %1% is not a directory", WideText(path));
    }
    return false;
  }
  fs::directory_iterator entry(path, error);
  for (; !error && entry != fs::directory_iterator(); entry.increment(error)) {
    items.push_back(entry->path());
  }
  if (error) {
    kslogging::Log(kslogging::Error, L"FileManager::GetDirectoryItems(): Error getting directory items exception: %1%",
                   error.message());
  }
  return true;
}

bool FileManager::IsDirectory(const Path& path) const {
  boost::system::error_code error;
  return fs::is_directory(path, error);
}

}  // namespace ksclientbase
