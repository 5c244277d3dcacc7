#include "settings/storage/settings_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include "base/exception.h"
#include "base/string_conversion.h"
#include "base/testing/capturing_log.h"
#include "base/testing/temp_dir.h"

namespace kssettings {
namespace {

const std::string kGlobalHeader =
    "Kestrune Global Settings\n# It is not recommended to edit this file manually\n\n\n";
const std::string kUserHeader = "Kestrune User Settings\n# It is not recommended to edit this file manually\n\n\n";

class SettingsFileTest : public ::testing::Test {
 protected:
  std::unique_ptr<IStorage> Open(int32_t kind = kStorageMachineFormat, int32_t mode = kAccessReadWrite,
                                 const std::wstring& prefix = L"") {
    return CreateStorageTextfile(kind, path, mode, prefix);
  }
  std::string FileText() const { return dir.ReadText("global.conf"); }
  struct stat Stat() const {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0);
    return st;
  }
  std::set<std::string> DirectoryEntries() const {
    std::set<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir.Path())) {
      names.insert(entry.path().filename().string());
    }
    return names;
  }
  std::string TemporaryPath() const { return path + "." + std::to_string(::getpid()); }

  ksstd::testing::CapturingLog log;
  ksstd::testing::TempDir dir{"ks-settings-file"};
  std::string path = dir.PathOf("global.conf");
};

TEST_F(SettingsFileTest, MachineSettingsFileIsWrittenExactlyAndReadBack) {
  {
    auto storage = Open(kStorageMachineSettings);
    EXPECT_EQ(storage->GetStorageType(), kStorageMachineSettings);
    storage->SaveInt(L"Always_Online", 1);
    EXPECT_EQ(FileText(), kGlobalHeader + "[int32] Always_Online = 1\n");
    EXPECT_EQ(Stat().st_mode & 0777, 0600u);
    EXPECT_EQ(DirectoryEntries(), (std::set<std::string>{"global.conf", "global.conf.lock"}));

    storage->SaveString(L"abc", L"say \"hi\"");
    storage->SaveString(L"ab", L"x");
    storage->SaveDouble(L"Ratio", 0.5);
    storage->SaveInt64(L"Big", 1LL << 40);
    storage->SaveBoolVector(L"Flags", TBoolVector{true, false});
    storage->SaveByteArray(L"Blob", ksstd::ByteArrayTupleFromVector({0xDE, 0xAD}));
    storage->SaveIntVector(L"Empty", TIntVector{});
  }
  EXPECT_EQ(FileText(), kGlobalHeader +
                            "[int32] Always_Online = 1\n"
                            "[int64] Big = 1099511627776\n"
                            "[bin  ] Blob = dead\n"
                            "[int32] Empty = \n"
                            "[bool ] Flags = 1 0\n"
                            "[float] Ratio = 0.5\n"
                            "[strng] ab = \"x\"\n"
                            "[strng] abc = \"say \\\"hi\\\"\"\n");

  auto reread = Open(kStorageMachineSettings);
  EXPECT_EQ(reread->LoadInt(L"Always_Online"), 1);
  EXPECT_EQ(reread->LoadString(L"abc"), std::wstring(L"say \"hi\""));
  EXPECT_EQ(reread->LoadInt64(L"Big"), 1LL << 40);
  EXPECT_EQ(reread->LoadDouble(L"Ratio"), 0.5);
  EXPECT_EQ(reread->LoadBoolVector(L"Flags"), (TBoolVector{true, false}));
  EXPECT_EQ(reread->LoadIntVector(L"Empty"), TIntVector{});
  EXPECT_TRUE(log.Lines().empty());
}

TEST_F(SettingsFileTest, UserSettingsFileHasItsOwnHeader) {
  auto storage = Open(kStorageUserSettings);
  storage->SaveString(L"Language", L"de");
  EXPECT_EQ(FileText(), kUserHeader + "[strng] Language = \"de\"\n");
  EXPECT_EQ(Stat().st_mode & 0777, 0600u);
}

TEST_F(SettingsFileTest, ReaderAcceptsAndRejectsLines) {
  struct Case {
    const char* what;
    std::string content;
    std::map<std::wstring, std::string> entries;
    std::wstring logged;
  };
  const Case cases[] = {
      {"carriage returns and blanks trimmed", "Kestrune Global Settings \r\n\t [int32]   A =  7 \r\n", {{L"A", "7"}}, {}},
      {"name right after the tag", "Kestrune Global Settings\n[int32]A = 1\n", {{L"A", "1"}}, {}},
      {"line of a lone carriage return", "Kestrune Global Settings\n\r\n", {},
       L"ParseTextfile: 'type' error in line 1"},
      {"tag in capitals", "Kestrune Global Settings\n[INT32] A = 1\n", {}, L"ParseTextfile: 'type' error in line 1"},
      {"unknown-kind tag", "Kestrune Global Settings\n[_____] A = 1\n", {}, L"ParseTextfile: 'type' error in line 1"},
      {"equals right after the name", "Kestrune Global Settings\n[int32] A=1\n", {},
       L"ParseTextfile: 'name' error in line 1"},
      {"nothing after the tag", "Kestrune Global Settings\n[int32]\n", {}, L"ParseTextfile: 'name' error in line 1"},
      {"no equals sign", "Kestrune Global Settings\n[int32] A 1\n", {}, L"ParseTextfile: 'value' error in line 1"},
      {"name that is not UTF-8", "Kestrune Global Settings\n[int32] \xff = 1\n", {},
       L"ParseTextfile: 'name' error in line 1"},
      {"equals and hash in names, blanks in values", "Kestrune Global Settings\n[strng] a=#b = \"x = y\"\n",
       {{L"a=#b", "\"x = y\""}}, {}},
      {"empty value after the equals sign", "Kestrune Global Settings\n[bin  ] E =\n", {{L"E", ""}}, {}},
      {"last of two lines wins", "Kestrune Global Settings\n[int32] A = 1\n[strng] A = \"s\"\n", {{L"A", "\"s\""}}, {}},
      {"lines counted after the header", "Kestrune Global Settings\n# c\n\n[int32] A = 1\nbad\n[int32] B = 2",
       {{L"A", "1"}, {L"B", "2"}}, L"ParseTextfile: 'type' error in line 4"},
      {"empty file", "", {}, L"ParseTextfile: Cannot read settings file."},
      {"user file read as machine settings", kUserHeader + "[int32] A = 1\n", {},
       L"ParseTextfile: Unknown header in '"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    log.Clear();
    dir.WriteText("global.conf", c.content);
    auto storage = Open(kStorageMachineFormat, kAccessReadOnly);
    std::map<std::wstring, std::string> entries;
    for (const std::wstring& name : storage->GetValueNames()) {
      entries[name] = storage->LoadRawValue(name).text;
    }
    EXPECT_EQ(entries, c.entries);
    if (c.logged.empty()) {
      EXPECT_TRUE(log.Lines().empty());
    } else {
      EXPECT_TRUE(log.Contains(c.logged, kslogging::Error));
    }
  }
  // The header message names the file and the header found.
  EXPECT_TRUE(log.Contains(L"ParseTextfile: Unknown header in '" + std::filesystem::path(path).wstring() +
                           L"': 'Kestrune User Settings'"));
}

TEST_F(SettingsFileTest, RewriteDropsCommentsDuplicatesAndRejectedLines) {
  dir.WriteText("global.conf", "Kestrune Global Settings\n# note\n[int32] B = 1\nbad line\n[int32] B = 2\n");
  ::chmod(path.c_str(), 0600);
  auto storage = Open();
  storage->SaveInt(L"A", 5);
  EXPECT_EQ(FileText(), kGlobalHeader + "[int32] A = 5\n[int32] B = 2\n");
}

TEST_F(SettingsFileTest, MissingFileGivesEmptyStorageAndIsCreatedOnFirstSave) {
  auto storage = Open();
  EXPECT_TRUE(storage->GetValueNames().empty());
  EXPECT_TRUE(log.Lines().empty());
  EXPECT_FALSE(std::filesystem::exists(path));
  storage->SaveInt(L"X", 1);
  EXPECT_EQ(FileText(), kGlobalHeader + "[int32] X = 1\n");
  EXPECT_EQ(Stat().st_mode & 0777, 0600u);
}

TEST_F(SettingsFileTest, OnlyChangedTextsRewriteTheFile) {
  auto storage = Open();
  storage->SaveInt(L"X", 1);
  const ino_t first = Stat().st_ino;
  storage->SaveRawValue(L"X", "1", flags::kKindString);
  EXPECT_EQ(Stat().st_ino, first);
  EXPECT_EQ(storage->LoadRawValue(L"X").flags, flags::kKindInt);
  storage->SaveInt(L"X", 2);
  EXPECT_NE(Stat().st_ino, first);
  EXPECT_EQ(FileText(), kGlobalHeader + "[int32] X = 2\n");
}

// An empty text is a value (an empty vector or byte array): it is stored
// and comes back after a reload instead of turning into a missing value.
TEST_F(SettingsFileTest, EmptyValuesSurviveAReload) {
  {
    auto storage = Open();
    storage->SaveByteArray(L"NewEmpty", TByteArrayPtrTuple{0, nullptr});
    storage->SaveStringVector(L"Cleared", TStringVector{L"a"});
    storage->SaveStringVector(L"Cleared", TStringVector{});
    EXPECT_TRUE(storage->ValueExists(L"NewEmpty"));
  }
  EXPECT_EQ(FileText(), kGlobalHeader + "[strng] Cleared = \n[bin  ] NewEmpty = \n");
  auto reread = Open();
  const auto bytes = reread->LoadByteArray(L"NewEmpty");
  ASSERT_TRUE(bytes.has_value());
  EXPECT_EQ(ksstd::ByteArrayTupleSize(*bytes), 0u);
  EXPECT_EQ(reread->LoadStringVector(L"Cleared"), TStringVector{});
  EXPECT_TRUE(log.Lines().empty());
}

// An empty element at either end of a byte-array vector (an empty string in
// an encrypted string vector encrypts to nothing) would leave a blank at the
// edge of the text, which the line format cannot keep.
TEST_F(SettingsFileTest, VectorsWithEmptyElementsAtTheEdgesSurviveAReload) {
  const TByteArrayPtrTuple none{0, nullptr};
  const TByteArrayPtrTuple some = ksstd::ByteArrayTupleFromVector({0xAB});
  const std::pair<std::wstring, TByteArrayVector> binaryCases[] = {
      {L"OnlyElementEmpty", {none}},
      {L"FirstElementEmpty", {none, some}},
      {L"LastElementEmpty", {some, none}},
      {L"EmptyAtBothEnds", {none, some, none}},
  };
  const std::pair<std::wstring, TStringVector> stringCases[] = {
      {L"FirstStringEmpty", {L"", L"a"}},
      {L"LastStringEmpty", {L"a", L""}},
  };
  const PropertyFlags schemes[] = {flags::kEncryptedLegacy, flags::kEncryptedPadded};
  {
    auto storage = Open();
    for (const auto& [what, vector] : binaryCases) {
      storage->SaveBinaryVector(what, vector);
    }
    for (const PropertyFlags scheme : schemes) {
      for (const auto& [what, vector] : stringCases) {
        storage->SaveCryptedStringVector(what + std::to_wstring(scheme), vector, scheme);
      }
    }
  }
  auto reread = Open();
  for (const auto& [what, vector] : binaryCases) {
    SCOPED_TRACE(ksstd::WideToUtf8(what));
    const auto loaded = reread->LoadBinaryVector(what);
    ASSERT_TRUE(loaded.has_value());
    EXPECT_TRUE(PropertyValue(*loaded) == PropertyValue(vector));
  }
  for (const PropertyFlags scheme : schemes) {
    for (const auto& [what, vector] : stringCases) {
      SCOPED_TRACE(ksstd::WideToUtf8(what));
      EXPECT_EQ(reread->LoadCryptedStringVector(what + std::to_wstring(scheme), scheme), vector);
    }
  }
  EXPECT_FALSE(log.Contains(L"cannot hold", kslogging::Error));
}

TEST_F(SettingsFileTest, EntriesTheReaderWouldRejectAreNotWritten) {
  struct Case {
    const char* what;
    std::wstring name;
    std::string text;
    PropertyFlags flags;
  };
  const Case cases[] = {
      {"blank in the name", L"A B", "1", flags::kKindInt},
      {"tab in the name", L"A\tB", "1", flags::kKindInt},
      {"line feed in the name", L"A\nB", "1", flags::kKindInt},
      {"empty name", L"", "1", flags::kKindInt},
      {"name without UTF-8 form", std::wstring(1, wchar_t(0xDC00)), "1", flags::kKindInt},
      {"line feed in the text", L"A", "1\n[int32] B = 2", flags::kKindInt},
      {"text with trailing blank", L"A", "1 ", flags::kKindInt},
      {"no value kind", L"A", "1", 0},
      {"two value kinds", L"A", "1", flags::kKindInt | flags::kKindString},
  };
  auto storage = Open();
  storage->SaveInt(L"Keep", 1);
  const std::string before = FileText();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    log.Clear();
    storage->SaveRawValue(c.name, c.text, c.flags);
    EXPECT_FALSE(storage->ValueExists(c.name));
    EXPECT_EQ(FileText(), before);
    EXPECT_TRUE(log.Contains(L"StorageTextfileBackend: the settings file cannot hold the value of", kslogging::Error));
  }
}

TEST_F(SettingsFileTest, DeleteRemovesOnlyWhatExists) {
  auto storage = Open();
  storage->SaveInt(L"A", 1);
  storage->SaveInt(L"B", 2);
  const ino_t before = Stat().st_ino;
  EXPECT_FALSE(storage->DeleteValue(L"Nothing"));
  EXPECT_EQ(Stat().st_ino, before);
  EXPECT_TRUE(storage->DeleteValue(L"A"));
  EXPECT_EQ(FileText(), kGlobalHeader + "[int32] B = 2\n");
  EXPECT_FALSE(storage->ValueExists(L"A"));
}

TEST_F(SettingsFileTest, PrefixesSeparateTheirNames) {
  auto plain = Open(kStorageMachineSettings);
  auto prefixed = Open(kStorageMachineSettings, kAccessReadWrite, L"Sub\\");
  plain->SaveInt(L"Top", 1);
  prefixed->SaveInt(L"Inner", 2);
  EXPECT_EQ(prefixed->GetValueNames(), std::vector<std::wstring>{L"Inner"});
  EXPECT_EQ(plain->LoadInt(L"Sub\\Inner"), 2);
  EXPECT_FALSE(prefixed->ValueExists(L"Top"));
  EXPECT_FALSE(prefixed->DeleteValue(L"Top"));
  EXPECT_TRUE(prefixed->DeleteValue(L"Inner"));
  EXPECT_EQ(FileText(), kGlobalHeader + "[int32] Top = 1\n");
}

TEST_F(SettingsFileTest, MachineSettingsObjectsShareOneImageWhileAlive) {
  auto first = Open(kStorageMachineSettings);
  auto second = Open(kStorageMachineSettings, kAccessReadOnly);
  first->SaveInt(L"X", 1);
  // Changed behind the image: not seen while a storage object holds it.
  dir.WriteText("global.conf", kGlobalHeader + "[int32] X = 9\n");
  EXPECT_EQ(second->LoadInt(L"X"), 1);
  first.reset();
  second.reset();
  EXPECT_EQ(Open(kStorageMachineSettings)->LoadInt(L"X"), 9);
}

TEST_F(SettingsFileTest, ReadOnlyObjectChangesNothing) {
  dir.WriteText("global.conf", kGlobalHeader + "[int32] X = 1\n");
  ::chmod(path.c_str(), 0644);
  auto storage = Open(kStorageMachineFormat, kAccessReadOnly);
  storage->SaveInt(L"X", 2);
  EXPECT_FALSE(storage->DeleteValue(L"X"));
  EXPECT_EQ(storage->LoadInt(L"X"), 1);
  EXPECT_EQ(Stat().st_mode & 0777, 0644u);
  EXPECT_EQ(FileText(), kGlobalHeader + "[int32] X = 1\n");
}

TEST_F(SettingsFileTest, ReadWriteObjectRepairsTheFileMode) {
  dir.WriteText("global.conf", "Kestrune Global Settings\n# hand-edited\n[int32] X = 1\n");
  ::chmod(path.c_str(), 0644);
  auto storage = Open();
  EXPECT_EQ(Stat().st_mode & 0777, 0600u);
  EXPECT_EQ(FileText(), kGlobalHeader + "[int32] X = 1\n");
}

TEST_F(SettingsFileTest, ReadWriteObjectTakesOverAFileOfAnotherOwner) {
  if (::geteuid() != 0) {
    GTEST_SKIP() << "changing a file's owner needs root";
  }
  dir.WriteText("global.conf", kGlobalHeader + "[int32] X = 1\n");
  ::chmod(path.c_str(), 0600);
  ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0);
  auto storage = Open();
  EXPECT_EQ(Stat().st_uid, 0u);
  EXPECT_EQ(storage->LoadInt(L"X"), 1);
}

TEST_F(SettingsFileTest, UnwritableLocationKeepsChangesInMemory) {
  path = dir.PathOf("missing/global.conf");
  auto storage = Open();
  storage->SaveInt(L"X", 1);
  storage->SaveInt(L"X", 2);
  EXPECT_EQ(storage->LoadInt(L"X"), 2);
  EXPECT_EQ(log.Count(L"StorageTextfileBackend: file '" + std::filesystem::path(path).wstring() +
                      L"' is not accessible for writing"),
            2u);
  EXPECT_FALSE(std::filesystem::exists(path));
}

TEST_F(SettingsFileTest, FailedReplaceRemovesTheTemporaryFile) {
  std::filesystem::create_directory(path);
  dir.WriteText("global.conf/occupied", "x");
  auto storage = Open();
  log.Clear();
  storage->SaveInt(L"X", 1);
  EXPECT_TRUE(log.Contains(L"StorageTextfileBackend: could not replace " + std::filesystem::path(path).wstring() +
                               L" (ec: ",
                           kslogging::Warning));
  EXPECT_FALSE(std::filesystem::exists(TemporaryPath()));
}

// A planted link at the temporary name must not redirect the write.
TEST_F(SettingsFileTest, TemporaryFileNeverFollowsALink) {
  dir.WriteText("victim", "untouched");
  std::filesystem::create_symlink(dir.PathOf("victim"), TemporaryPath());
  auto storage = Open();
  storage->SaveInt(L"X", 1);
  EXPECT_EQ(dir.ReadText("victim"), "untouched");
  EXPECT_EQ(FileText(), kGlobalHeader + "[int32] X = 1\n");
  EXPECT_EQ(Stat().st_mode & 0777, 0600u);
}

TEST_F(SettingsFileTest, AccessibilityCheckLeavesNoFileBehind) {
  auto storage = Open();
  EXPECT_TRUE(storage->IsAccessible());
  EXPECT_FALSE(std::filesystem::exists(path));
  EXPECT_TRUE(Open(kStorageMachineFormat, kAccessReadOnly)->IsAccessible());
  path = dir.PathOf("missing/global.conf");
  EXPECT_FALSE(Open()->IsAccessible());
}

TEST_F(SettingsFileTest, MissingPathIsRefused) {
  path.clear();
  EXPECT_THROW(Open(), ksstd::CException);
}

// Two writers with their own images of one file, as the daemon and a
// command-line process are: neither loses the other's changes.
TEST_F(SettingsFileTest, IndependentImagesMergeTheirChanges) {
  auto daemon = Open();
  auto tool = Open();
  daemon->SaveInt(L"FromDaemon", 1);
  tool->SaveString(L"FromTool", L"t");
  EXPECT_EQ(FileText(), kGlobalHeader + "[int32] FromDaemon = 1\n[strng] FromTool = \"t\"\n");
  // The tool's write took over the daemon's change.
  EXPECT_EQ(tool->LoadInt(L"FromDaemon"), 1);

  EXPECT_TRUE(tool->DeleteValue(L"FromDaemon"));
  daemon->SaveInt(L"Second", 2);
  EXPECT_EQ(FileText(), kGlobalHeader + "[strng] FromTool = \"t\"\n[int32] Second = 2\n");
  EXPECT_FALSE(daemon->ValueExists(L"FromDaemon"));
}

// Whether a set or a delete has anything to do is a question about the file,
// not about this image's copy, which another process's write made stale.
TEST_F(SettingsFileTest, ChangesAreDecidedAgainstTheFileNotAStaleImage) {
  auto daemon = Open();
  auto tool = Open();
  daemon->SaveInt(L"X", 1);
  tool->SaveInt(L"X", 2);
  daemon->SaveInt(L"X", 1);
  EXPECT_EQ(FileText(), kGlobalHeader + "[int32] X = 1\n");

  tool->SaveInt(L"Created", 3);
  EXPECT_TRUE(daemon->DeleteValue(L"Created"));
  EXPECT_EQ(FileText(), kGlobalHeader + "[int32] X = 1\n");

  // A name the other process deleted is not there to delete any more, and
  // the file is left alone.
  daemon->SaveInt(L"Gone", 4);
  EXPECT_TRUE(tool->DeleteValue(L"Gone"));
  const ino_t before = Stat().st_ino;
  EXPECT_FALSE(daemon->DeleteValue(L"Gone"));
  EXPECT_EQ(Stat().st_ino, before);
  EXPECT_EQ(FileText(), kGlobalHeader + "[int32] X = 1\n");
}

// "<file>.<pid>" files are what a writer killed between creating and
// renaming its temporary file leaves behind.
TEST_F(SettingsFileTest, WriteRemovesTemporaryFilesOfDeadWritersOnly) {
  // Process IDs stay below pid_max, so that one never names a process;
  // process 1 always exists.
  std::ifstream pidMaxFile("/proc/sys/kernel/pid_max");
  long pidMax = 0;
  ASSERT_TRUE(pidMaxFile >> pidMax);
  const std::string dead = std::to_string(pidMax);
  const std::set<std::string> kept = {"global.conf.1", "global.conf.12x", "global.conf.probe." + dead,
                                      "other.conf." + dead};
  dir.WriteText("global.conf." + dead, "half written");
  for (const std::string& name : kept) {
    dir.WriteText(name, "x");
  }
  auto storage = Open();
  storage->SaveInt(L"X", 1);
  std::set<std::string> expected = kept;
  expected.insert({"global.conf", "global.conf.lock"});
  EXPECT_EQ(DirectoryEntries(), expected);
  EXPECT_EQ(FileText(), kGlobalHeader + "[int32] X = 1\n");
}

// Several processes starting on a missing file must end up with the one
// value the first of them stored, not each with its own.
TEST_F(SettingsFileTest, ImagesStartingTogetherAgreeOnOneCreatedValue) {
  constexpr int kImages = 4;
  std::vector<std::unique_ptr<IStorage>> images;
  for (int i = 0; i < kImages; ++i) {
    images.push_back(Open());
  }
  auto nonZero = [](const std::string& text) { return !text.empty() && text != "0"; };
  std::vector<std::optional<std::string>> created(kImages);
  std::vector<std::thread> threads;
  for (int i = 0; i < kImages; ++i) {
    threads.emplace_back([&, i] {
      created[i] = dynamic_cast<StorageTextfile&>(*images[i])
                       .CreateRawValue(L"Installation", std::to_string(i + 1), flags::kKindInt, nonZero);
    });
  }
  for (std::thread& thread : threads) {
    thread.join();
  }
  ASSERT_TRUE(created[0].has_value());
  const std::string winner = *created[0];
  EXPECT_EQ(FileText(), kGlobalHeader + "[int32] Installation = " + winner + "\n");
  for (int i = 0; i < kImages; ++i) {
    EXPECT_EQ(created[i], winner) << i;
    EXPECT_EQ(images[i]->LoadRawValue(L"Installation").text, winner) << i;
  }

  // A stored value the caller does not accept is replaced.
  dir.WriteText("global.conf", kGlobalHeader + "[int32] Installation = 0\n");
  auto later = Open();
  EXPECT_EQ(dynamic_cast<StorageTextfile&>(*later).CreateRawValue(L"Installation", "7", flags::kKindInt, nonZero),
            "7");
  EXPECT_EQ(FileText(), kGlobalHeader + "[int32] Installation = 7\n");
}

TEST_F(SettingsFileTest, ConcurrentWritersLoseNothing) {
  constexpr int kPerWriter = 40;
  auto writer = [this](const std::wstring& prefix) {
    auto storage = Open();
    for (int i = 0; i < kPerWriter; ++i) {
      storage->SaveInt(prefix + std::to_wstring(i), i);
    }
  };
  std::thread a(writer, L"A");
  std::thread b(writer, L"B");
  a.join();
  b.join();
  auto storage = Open();
  EXPECT_EQ(storage->GetValueNames().size(), 2u * kPerWriter);
  EXPECT_EQ(storage->LoadInt(L"B39"), 39);
}

}  // namespace
}  // namespace kssettings
