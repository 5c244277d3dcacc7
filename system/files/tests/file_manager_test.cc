#include "system/files/file_manager.h"

#include "base/testing/capturing_log.h"
#include "base/testing/temp_dir.h"
#include "system/files/tests/files_test_helpers.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>

namespace ksfiles_testing {

using ksclientbase::FileManager;
using ksstd::testing::CapturingLog;
using ksstd::testing::TempDir;
using Path = FileManager::Path;

// A tree with a name that is not UTF-8, a link to a file, a link back up
// (a loop) and a dangling link:
//   a.txt (5)  \xff\xfe.bin (3)  link-to-a -> a.txt  dangling -> missing
//   sub/b.txt (10)  sub/deep/c.txt (7)  sub/loop -> ..
class FileManagerTest : public ::testing::Test {
 protected:
  static constexpr const char* kOddName = "\xff\xfe.bin";

  void SetUp() override {
    m_Dir.WriteText("a.txt", "hello");
    m_Dir.WriteText(kOddName, "odd");
    ASSERT_EQ(::mkdir(m_Dir.PathOf("sub").c_str(), 0755), 0);
    ASSERT_EQ(::mkdir(m_Dir.PathOf("sub/deep").c_str(), 0755), 0);
    m_Dir.WriteText("sub/b.txt", "0123456789");
    m_Dir.WriteText("sub/deep/c.txt", "seven!!");
    ASSERT_EQ(::symlink("a.txt", m_Dir.PathOf("link-to-a").c_str()), 0);
    ASSERT_EQ(::symlink("missing", m_Dir.PathOf("dangling").c_str()), 0);
    ASSERT_EQ(::symlink("..", m_Dir.PathOf("sub/loop").c_str()), 0);
  }
  Path At(const std::string& name) const { return Path(m_Dir.PathOf(name)); }
  bool Exists(const std::string& name) const {
    struct stat info {};
    return ::lstat(m_Dir.PathOf(name).c_str(), &info) == 0;
  }

  TempDir m_Dir{"ks-file-manager"};
  FileManager m_Files;
};

TEST_F(FileManagerTest, KindsAndExistence) {
  EXPECT_EQ(m_Files.FolderExists(At("sub")), 1);
  EXPECT_EQ(m_Files.FolderExists(At("sub/loop")), 1);
  EXPECT_EQ(m_Files.FolderExists(At("a.txt")), 2);
  EXPECT_EQ(m_Files.FolderExists(At("missing")), 2);
  EXPECT_TRUE(m_Files.IsDirectory(At("sub/loop")));
  EXPECT_FALSE(m_Files.IsDirectory(At("a.txt/x")));

  EXPECT_EQ(m_Files.CheckFileReadable(At(kOddName)), 1);
  EXPECT_EQ(m_Files.CheckFileReadable(At("missing")), 2);
  EXPECT_EQ(m_Files.CheckFileReadable(At("dangling")), 2);
  // A pipe without a writer answers without blocking.
  ASSERT_EQ(::mkfifo(m_Dir.PathOf("pipe").c_str(), 0600), 0);
  EXPECT_EQ(m_Files.CheckFileReadable(At("pipe")), 1);

  EXPECT_TRUE(m_Files.IsPathAccessible(At("sub")));
  EXPECT_TRUE(m_Files.IsPathAccessible(Path("//server/share")));
  EXPECT_FALSE(m_Files.IsPathAccessible(At("missing")));
  EXPECT_TRUE(m_Files.IsReadWriteAccessible(At("a.txt")));
  EXPECT_FALSE(m_Files.IsReadWriteAccessible(At("missing")));
}

TEST_F(FileManagerTest, SizesAndTimesFallBackOnErrors) {
  EXPECT_EQ(m_Files.GetFileSize(At(kOddName)), 3u);
  EXPECT_EQ(m_Files.GetFileSize(At("link-to-a")), 5u);
  struct stat info {};
  ASSERT_EQ(::stat(m_Dir.PathOf("a.txt").c_str(), &info), 0);
  EXPECT_EQ(m_Files.GetFileTime(At("a.txt")), info.st_mtime);

  CapturingLog log;
  EXPECT_EQ(m_Files.GetFileSize(At("missing")), 0u);
  const std::time_t before = std::time(nullptr);
  EXPECT_GE(m_Files.GetFileTime(At("missing")), before);
  EXPECT_TRUE(log.Contains(L"FileManager::GetFileSize exception: ", 300));
  EXPECT_TRUE(log.Contains(L"FileManager::GetFileTime exception: ", 300));
}

TEST_F(FileManagerTest, PathTexts) {
  const struct {
    const char* path;
    const char* directory;
    const char* fileName;
  } splits[] = {
      {"dir/sub/file.txt", "dir/sub/", "file.txt"},
      {"file.txt", "file.txt", "file.txt"},
      {"a/b\\c", "a/", "b\\c"},
      {"a\\b\\c", "a\\b\\", "c"},
      {"/", "/", ""},
  };
  for (const auto& c : splits) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(m_Files.GetDirectoryPart(Path(c.path)).string(), c.directory);
    EXPECT_EQ(m_Files.GetFileNamePart(Path(c.path)).string(), c.fileName);
  }

  const struct {
    const char* base;
    const char* full;
    const char* relative;
  } relatives[] = {
      {"/home/u", "/home/u/docs/./a.txt", "docs/a.txt"},
      {"/home/u/", "/home/u/docs/a.txt", "docs/a.txt"},
      {"/home/x", "/home/u/docs/a.txt", ""},
      {"/home/u", "/home/u/\xff/a", "\xff/a"},
  };
  for (const auto& c : relatives) {
    SCOPED_TRACE(c.full);
    EXPECT_EQ(m_Files.GetRelativePath(Path(c.base), Path(c.full)).string(), c.relative);
  }

  EXPECT_TRUE(m_Files.IsNetworkPath(Path("//host/x")));
  EXPECT_TRUE(m_Files.IsNetworkPath(Path("\\\\host\\x")));
  EXPECT_FALSE(m_Files.IsNetworkPath(Path("/host")));
  EXPECT_TRUE(m_Files.IsNetworkRoot(Path("//")));
  EXPECT_FALSE(m_Files.IsNetworkRoot(Path("//host")));
  EXPECT_EQ(m_Files.ToBackslashes(Path("a/b/c")).string(), "a\\b\\c");
  EXPECT_EQ(m_Files.ToForwardSlashes(Path("a\\b\\c")).string(), "a/b/c");
  EXPECT_FALSE(m_Files.HasForwardSlash(Path("a\\b")));
  EXPECT_EQ(m_Files.GetPathDepth(Path("/a/b")), 3u);
  EXPECT_EQ(m_Files.GetPathDepth(Path("a")), 1u);

  // Characters, not bytes: 4095 two-byte characters are not too long.
  EXPECT_FALSE(m_Files.IsPathTooLong(Path(std::string(4095, 'x'))));
  EXPECT_TRUE(m_Files.IsPathTooLong(Path(std::string(4096, 'x'))));
  std::string wide;
  for (int i = 0; i < 4095; ++i) {
    wide += "\xc3\xa9";
  }
  EXPECT_FALSE(m_Files.IsPathTooLong(Path(wide)));

  std::wstring text = L"/a/\u00e9";
  m_Files.AdjustPathText(text);
  EXPECT_EQ(text, L"/a/\u00e9");
  EXPECT_EQ(m_Files.GetSpecialFolderA(), L"");
}

TEST_F(FileManagerTest, TotalSizeCountsEachFileOnceAndEndsLinkLoops) {
  Path root(m_Dir.Path());
  // a.txt, the odd name, b.txt, c.txt and the linked a.txt again; the loop
  // adds nothing and the dangling link has no size.
  EXPECT_EQ(m_Files.GetTotalSize(root), 5u + 3u + 10u + 7u + 5u);
  EXPECT_EQ(root.string(), m_Dir.Path() + "/");

  Path file = At("sub/b.txt");
  EXPECT_EQ(m_Files.GetTotalSize(file), 10u);
  EXPECT_EQ(file.string(), m_Dir.PathOf("sub/b.txt"));

  // Texts shorter than the suffixes tested must not trip the test.
  for (const char* text : {"", "x", "sub/./", "sub/../"}) {
    SCOPED_TRACE(text);
    Path path(text);
    EXPECT_EQ(m_Files.GetTotalSize(path), 0u);
  }
}

TEST_F(FileManagerTest, CanCreateFileProbesWithoutLeavingTraces) {
  EXPECT_FALSE(m_Files.CanCreateFile(At("a.txt")));
  EXPECT_EQ(m_Dir.ReadText("a.txt"), "hello");
  // The dangling link is an entry too: its target must not appear.
  EXPECT_FALSE(m_Files.CanCreateFile(At("dangling")));
  EXPECT_FALSE(Exists("missing"));
  EXPECT_TRUE(m_Files.CanCreateFile(At("\xfe-new")));
  EXPECT_FALSE(Exists("\xfe-new"));
  EXPECT_FALSE(m_Files.CanCreateFile(At("nowhere/new")));
}

TEST_F(FileManagerTest, CopyDirectoryFlatOrRecursive) {
  TempDir target("ks-file-manager-copy");
  ASSERT_TRUE(m_Files.CopyDirectoryWithFiles(At("."), Path(target.PathOf("flat")), false, false));
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(target.PathOf("flat"))) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"a.txt", "link-to-a", kOddName}));

  // The copy lands inside its own source and the tree holds a loop: no
  // directory is copied into itself.
  ASSERT_TRUE(m_Files.CopyDirectoryWithFiles(At("sub"), At("sub/deep/copy"), true, false));
  EXPECT_EQ(m_Dir.ReadText("sub/deep/copy/deep/c.txt"), "seven!!");
  EXPECT_EQ(m_Dir.ReadText("sub/deep/copy/loop/a.txt"), "hello");
  EXPECT_FALSE(Exists("sub/deep/copy/deep/copy"));
  EXPECT_FALSE(Exists("sub/deep/copy/loop/sub"));

  // Existing files stay without the overwrite flag, and that is a failure.
  m_Dir.WriteText("sub/deep/copy/b.txt", "changed");
  CapturingLog log;
  EXPECT_FALSE(m_Files.CopyDirectoryWithFiles(At("sub"), At("sub/deep/copy"), false, false));
  EXPECT_EQ(m_Dir.ReadText("sub/deep/copy/b.txt"), "changed");
  EXPECT_TRUE(log.Contains(L"FileManager::CopyDirectoryWithFiles(): copy of file ", 300));
  EXPECT_TRUE(m_Files.CopyDirectoryWithFiles(At("sub"), At("sub/deep/copy"), false, true));
  EXPECT_EQ(m_Dir.ReadText("sub/deep/copy/b.txt"), "0123456789");

  EXPECT_FALSE(m_Files.CopyDirectoryWithFiles(At("a.txt"), At("x"), true, true));
  EXPECT_TRUE(log.Contains(L"FileManager::CopyDirectoryWithFiles(): Source folder to copy does not exist.", 300));
}

TEST_F(FileManagerTest, CopyMoveAndRename) {
  CapturingLog log;
  EXPECT_FALSE(m_Files.CopyFile(At(kOddName), At("a.txt"), false));
  EXPECT_TRUE(log.Contains(L"FileManager::CopyFile(): copy of file ", 300));
  EXPECT_EQ(m_Dir.ReadText("a.txt"), "hello");
  EXPECT_TRUE(m_Files.CopyFile(At(kOddName), At("a.txt"), true));
  EXPECT_EQ(m_Dir.ReadText("a.txt"), "odd");

  EXPECT_TRUE(m_Files.MoveFile(At("a.txt"), At("sub/moved")));
  EXPECT_FALSE(m_Files.MoveFile(At("a.txt"), At("sub/moved")));
  EXPECT_TRUE(log.Contains(L"FileManager::MoveFile(): move of file ", 300));

  log.Clear();
  EXPECT_FALSE(m_Files.RenameFile(At("missing"), At("renamed")));
  EXPECT_FALSE(m_Files.RenameFolder(At("sub/moved"), At("renamed")));
  EXPECT_TRUE(log.Lines().empty());
  EXPECT_TRUE(m_Files.RenameFile(At(kOddName), At("\xfe")));
  EXPECT_EQ(m_Dir.ReadText("\xfe"), "odd");
  EXPECT_TRUE(m_Files.RenameFolder(At("sub"), At("renamed")));
  EXPECT_FALSE(m_Files.RenameFolder(At("renamed"), At("renamed/deep")));
  EXPECT_TRUE(log.Contains(L"FileManager::RenameFolder(): Renaming folder failed with error: ", 300));
}

TEST_F(FileManagerTest, DeletionsReportWhatWentAndKeepLinkTargets) {
  FileManager::PathList paths{At("a.txt"), At("missing"), At("sub")};
  EXPECT_FALSE(m_Files.DeleteFiles(paths));
  EXPECT_EQ(paths, (FileManager::PathList{At("a.txt"), At("sub")}));
  EXPECT_FALSE(Exists("sub"));
  // The loop inside sub went as a link; the link target stays.
  EXPECT_TRUE(Exists(kOddName));

  EXPECT_TRUE(m_Files.DeleteFile(At("dangling")));
  EXPECT_FALSE(m_Files.DeleteFile(At("dangling")));
  EXPECT_TRUE(m_Files.DeleteFile(At("link-to-a")));

  CapturingLog log;
  EXPECT_TRUE(m_Files.DeleteDirectoryWithFiles(At("missing")));
  EXPECT_TRUE(log.Contains(L"directory successfully removed (0 files)", 100));
  ASSERT_TRUE(m_Files.CreateRecursiveDirectory(At("x/y/z")));
  EXPECT_TRUE(m_Files.CreateRecursiveDirectory(At("x/y/z")));
  EXPECT_TRUE(m_Files.DeleteDirectoryWithFiles(At("x")));
  EXPECT_TRUE(log.Contains(L"FileManager::DeleteDirectoryWithFiles(): directory successfully removed (3 files)", 100));
  EXPECT_FALSE(m_Files.CreateRecursiveDirectory(At(std::string(kOddName) + "/sub")));
  EXPECT_TRUE(log.Contains(L"FileManager::CreateRecursiveDirectory: caught exception exception: ", 300));
}

TEST_F(FileManagerTest, DirectoryItems) {
  FileManager::PathList items;
  ASSERT_TRUE(m_Files.GetDirectoryItems(At("."), items));
  std::vector<std::string> names;
  for (const Path& item : items) {
    names.push_back(item.filename().string());
  }
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"a.txt", "dangling", "link-to-a", "sub", kOddName}));
  EXPECT_EQ(items.front().parent_path().string(), m_Dir.PathOf("."));

  CapturingLog log;
  EXPECT_FALSE(m_Files.GetDirectoryItems(At("a.txt"), items));
  EXPECT_TRUE(log.Contains(L"FileManager::GetDirectoryItems(): path ", 300));
  EXPECT_TRUE(log.Contains(L" is not a directory", 300));
  ASSERT_EQ(::symlink("self", m_Dir.PathOf("self").c_str()), 0);
  EXPECT_FALSE(m_Files.GetDirectoryItems(At("self"), items));
  EXPECT_TRUE(log.Contains(L"FileManager::GetDirectoryItems(): Error reading file ", 300));
  EXPECT_EQ(items.size(), 5u);
}

TEST_F(FileManagerTest, DownloadFolderIsEmptyWhenNotUtf8) {
  ScopedEnvironment environment;
  environment.Set("HOME", "/home/a");
  environment.Set("KS_USER_HOME_PATH", nullptr);
  environment.Set("XDG_CONFIG_HOME", m_Dir.Path().c_str());
  m_Dir.WriteText("user-dirs.dirs", "XDG_DOWNLOAD_DIR=\"$HOME/T\xc3\xa9l\xc3\xa9" "chargements\"\n");
  EXPECT_EQ(m_Files.GetDownloadFolder(), L"/home/a/T\u00e9l\u00e9chargements");
  m_Dir.WriteText("user-dirs.dirs", "XDG_DOWNLOAD_DIR=\"$HOME/\xff\"\n");
  EXPECT_EQ(m_Files.GetDownloadFolder(), L"");
}

}  // namespace ksfiles_testing
