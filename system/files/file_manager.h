#pragma once

// The client's file-system service: existence and kind tests, sizes and
// times, path texts, copies, moves, renames and deletions of files and
// trees, directory listings and the desktop's opener. Used by the file
// transfers and the software update.
//
// Paths are Boost.Filesystem paths holding the file system's bytes (UTF-8
// on the devices served); a name that is not valid UTF-8 is handled as the
// bytes it is and only loses the invalid sequences in log lines and in the
// operations that return wide text. No file-system error leaves an
// operation as an exception: each reports it by its result, as noted.
//
// Stateless: any number of threads may use one instance at a time; they act
// on the shared file system without locks of our own.

#include <boost/filesystem/path.hpp>

#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

namespace ksclientbase {

class IFileManager {
 public:
  using Path = boost::filesystem::path;
  using PathList = std::vector<Path>;

  virtual ~IFileManager() = default;

  // Creates the directory and its missing parents; true also when it
  // existed already.
  virtual bool CreateRecursiveDirectory(const Path& path) const = 0;
  // Removes the path (a directory with everything below it; a link, not
  // what it points to). True when at least one entry went.
  virtual bool DeleteFile(const Path& path) const = 0;
  // DeleteFile on each entry in order; entries that could not be removed
  // are taken out, so the list ends holding the removed paths. True when
  // every entry was removed.
  virtual bool DeleteFiles(PathList& paths) const = 0;
  // The text up to and including the last '/' (the last '\' when there is
  // no '/'); the path as it is when it has neither.
  virtual Path GetDirectoryPart(const Path& path) const = 0;
  // The text after that separator; the path as it is when it has none.
  virtual Path GetFileNamePart(const Path& path) const = 0;
  // The elements of fullPath after those it shares with basePath, without
  // "." elements; empty when basePath's text does not occur in fullPath's.
  virtual Path GetRelativePath(const Path& basePath, const Path& fullPath) const = 0;
  // 2 when the path does not exist, 1 when it opens for reading, 0 when it
  // does not or on a file-system error.
  virtual int CheckFileReadable(const Path& path) const = 0;
  // 1 for a directory (links followed), 2 for anything else or nothing, 0
  // on a file-system error (logged).
  virtual int FolderExists(const Path& path) const = 0;
  // True for a network path; otherwise whether the file system can tell if
  // the path is empty.
  virtual bool IsPathAccessible(const Path& path) const = 0;
  // 0 on error (logged).
  virtual std::uint64_t GetFileSize(const Path& path) const = 0;
  // The modification time; the current time on error (logged).
  virtual std::time_t GetFileTime(const Path& path) const = 0;
  virtual Path GetNativePath(const Path& path) const = 0;
  // Begins with "//" or "\\".
  virtual bool IsNetworkPath(const Path& path) const = 0;
  // Exactly "//" or "\\".
  virtual bool IsNetworkRoot(const Path& path) const = 0;
  // The number of elements iterating the path yields (a root counts).
  virtual unsigned GetPathDepth(const Path& path) const = 0;
  virtual bool HasForwardSlash(const Path& path) const = 0;
  virtual Path ToBackslashes(const Path& path) const = 0;
  virtual Path ToForwardSlashes(const Path& path) const = 0;
  // 4096 characters or more.
  virtual bool IsPathTooLong(const Path& path) const = 0;
  // The bytes of every file below the path, links to directories followed
  // (each directory counted once per descent, so link loops end). A
  // directory path gets a trailing '/' appended in place. 0 for an empty
  // path, a path ending in "/./" or "/../" and a path that is too long.
  virtual std::uint64_t GetTotalSize(Path& path) const = 0;
  // The process may read and write the path.
  virtual bool IsReadWriteAccessible(const Path& path) const = 0;
  // Whether a new file of that name can be made: false for an existing
  // entry (left untouched); otherwise a test file is made and removed.
  virtual bool CanCreateFile(const Path& path) const = 0;
  // Open with the desktop's default application, in the background; the
  // outcome is not reported.
  virtual void OpenFile(const Path& path) const = 0;
  virtual void OpenFolder(const Path& path) const = 0;
  // No effect on this platform.
  virtual void AdjustPath(Path& path) const = 0;
  // Empty on this platform.
  virtual std::wstring GetSpecialFolderA() const = 0;
  virtual std::wstring GetSpecialFolderB() const = 0;
  // The user's XDG download folder; empty when there is none or its text is
  // not valid UTF-8.
  virtual std::wstring GetDownloadFolder() const = 0;
  // AdjustPath on a wide text.
  virtual void AdjustPathText(std::wstring& text) const = 0;
  // No effect on this platform.
  virtual void AdjustFolder(Path& path) const = 0;
  // Copies the regular files directly in source (and, when recursive, the
  // directories below it, each at most once per descent) into destination,
  // which is created when missing. Existing files are replaced only with
  // overwrite. False when the source is no directory, a listing failed or
  // any copy failed (the others are still made).
  virtual bool CopyDirectoryWithFiles(const Path& source, const Path& destination, bool recursive,
                                      bool overwrite) const = 0;
  // Without overwrite an existing destination is an error.
  virtual bool CopyFile(const Path& source, const Path& destination, bool overwrite) const = 0;
  virtual bool MoveFile(const Path& source, const Path& destination) const = 0;
  // A missing path counts as removed.
  virtual bool DeleteDirectoryWithFiles(const Path& path) const = 0;
  // Only when CheckFileReadable gives 1 for the old path.
  virtual bool RenameFile(const Path& oldPath, const Path& newPath) const = 0;
  // Only when FolderExists gives 1 for the old path.
  virtual bool RenameFolder(const Path& oldPath, const Path& newPath) const = 0;
  // Appends the entries of a directory (no recursion, directory order).
  // False when the path is no directory; true with what was listed when the
  // listing broke off (logged).
  virtual bool GetDirectoryItems(const Path& path, PathList& items) const = 0;
  // Links followed; false on a file-system error.
  virtual bool IsDirectory(const Path& path) const = 0;
};

class FileManager : public IFileManager {
 public:
  bool CreateRecursiveDirectory(const Path& path) const override;
  bool DeleteFile(const Path& path) const override;
  bool DeleteFiles(PathList& paths) const override;
  Path GetDirectoryPart(const Path& path) const override;
  Path GetFileNamePart(const Path& path) const override;
  Path GetRelativePath(const Path& basePath, const Path& fullPath) const override;
  int CheckFileReadable(const Path& path) const override;
  int FolderExists(const Path& path) const override;
  bool IsPathAccessible(const Path& path) const override;
  std::uint64_t GetFileSize(const Path& path) const override;
  std::time_t GetFileTime(const Path& path) const override;
  Path GetNativePath(const Path& path) const override;
  bool IsNetworkPath(const Path& path) const override;
  bool IsNetworkRoot(const Path& path) const override;
  unsigned GetPathDepth(const Path& path) const override;
  bool HasForwardSlash(const Path& path) const override;
  Path ToBackslashes(const Path& path) const override;
  Path ToForwardSlashes(const Path& path) const override;
  bool IsPathTooLong(const Path& path) const override;
  std::uint64_t GetTotalSize(Path& path) const override;
  bool IsReadWriteAccessible(const Path& path) const override;
  bool CanCreateFile(const Path& path) const override;
  void OpenFile(const Path& path) const override;
  void OpenFolder(const Path& path) const override;
  void AdjustPath(Path& path) const override;
  std::wstring GetSpecialFolderA() const override;
  std::wstring GetSpecialFolderB() const override;
  std::wstring GetDownloadFolder() const override;
  void AdjustPathText(std::wstring& text) const override;
  void AdjustFolder(Path& path) const override;
  bool CopyDirectoryWithFiles(const Path& source, const Path& destination, bool recursive,
                              bool overwrite) const override;
  bool CopyFile(const Path& source, const Path& destination, bool overwrite) const override;
  bool MoveFile(const Path& source, const Path& destination) const override;
  bool DeleteDirectoryWithFiles(const Path& path) const override;
  bool RenameFile(const Path& oldPath, const Path& newPath) const override;
  bool RenameFolder(const Path& oldPath, const Path& newPath) const override;
  bool GetDirectoryItems(const Path& path, PathList& items) const override;
  bool IsDirectory(const Path& path) const override;

 private:
  struct DirectoryId;
  std::uint64_t TotalSize(Path& path, std::vector<DirectoryId>& descent) const;
  bool CopyDirectory(const Path& source, const Path& destination, bool recursive, bool overwrite,
                     std::vector<DirectoryId>& descent) const;
};

}  // namespace ksclientbase
