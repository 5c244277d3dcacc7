#include "agent/devices/partner_detection.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cctype>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>

#include "agent/devices/tests/partner_test_fixture.h"
#include "base/logging.h"
#include "base/string_conversion.h"
#include "base/testing/capturing_log.h"

namespace ksvornick::PartnerDetection {
namespace {

using ksnetwork::NetworkInterfaceKind;
using ksvornick::testing::Interface;
using ksvornick::testing::PartnerFixture;

struct DetectionCase {
  const char* name;
  std::function<bool(const PartnerSystem&)> test;
  bool expected;
};

void ExpectCases(const PartnerFixture& fixture, std::initializer_list<DetectionCase> cases) {
  const PartnerSystem system = fixture.System();
  for (const DetectionCase& c : cases) {
    EXPECT_EQ(c.test(system), c.expected) << c.name;
  }
}

TEST(PartnerPathTest, ExistenceEmptinessAndKinds) {
  PartnerFixture fixture;
  fixture.Write("etc/marker", "x");
  fixture.Write("etc/empty", "");
  fixture.MakeDirectory("opt/app");
  fixture.MakeDirectory("opt/emptydir");
  fixture.Write("opt/full/file", "x");
  std::filesystem::create_symlink(fixture.root.PathOf("etc/nowhere"), fixture.root.PathOf("etc/dangling"));
  ExpectCases(
      fixture,
      {
          {"FileExists", [](auto& s) { return PathExists(s, "/etc/marker"); }, true},
          {"DirectoryExists", [](auto& s) { return PathExists(s, "/opt/app"); }, true},
          {"EmptyFileExists", [](auto& s) { return PathExists(s, "/etc/empty"); }, true},
          {"MissingIsAbsent", [](auto& s) { return PathExists(s, "/etc/missing"); }, false},
          {"DanglingLinkIsAbsent", [](auto& s) { return PathExists(s, "/etc/dangling"); }, false},
          {"AllPresent",
           [](auto& s) {
             return AllPathsExist(s, {"/etc/marker", "/opt/app"});
           },
           true},
          {"AllOneMissing",
           [](auto& s) {
             return AllPathsExist(s, {"/etc/marker", "/etc/missing"});
           },
           false},
          {"AnyLastPresent",
           [](auto& s) {
             return AnyPathExists(s, {"/etc/missing", "/etc/dangling", "/opt/app"});
           },
           true},
          {"AnyNonePresent",
           [](auto& s) {
             return AnyPathExists(s, {"/etc/missing", "/etc/dangling"});
           },
           false},
          {"NonEmptyFiles",
           [](auto& s) {
             return AllFilesNonEmpty(s, {"/etc/marker", "/opt/full/file"});
           },
           true},
          {"NonEmptyWithEmptyFile",
           [](auto& s) {
             return AllFilesNonEmpty(s, {"/etc/marker", "/etc/empty"});
           },
           false},
          {"NonEmptyWithDirectory",
           [](auto& s) {
             return AllFilesNonEmpty(s, {"/etc/marker", "/opt/full"});
           },
           false},
          {"NonEmptyWithMissing", [](auto& s) { return AllFilesNonEmpty(s, {"/etc/missing"}); }, false},
          {"DirectoryAndFileCompanion", [](auto& s) { return DirectoryWithCompanion(s, "/opt/app", "/etc/marker"); },
           true},
          {"DirectoryAndFullDirectory", [](auto& s) { return DirectoryWithCompanion(s, "/opt/app", "/opt/full"); },
           true},
          {"FileIsNoDirectory", [](auto& s) { return DirectoryWithCompanion(s, "/etc/marker", "/etc/marker"); }, false},
          {"EmptyCompanionFile", [](auto& s) { return DirectoryWithCompanion(s, "/opt/app", "/etc/empty"); }, false},
          {"EmptyCompanionDirectory", [](auto& s) { return DirectoryWithCompanion(s, "/opt/app", "/opt/emptydir"); },
           false},
          {"MissingCompanion", [](auto& s) { return DirectoryWithCompanion(s, "/opt/app", "/etc/missing"); }, false},
      });
}

TEST(PartnerOsReleaseTest, QuotesAndKeySearchAsInTheFile) {
  struct Case {
    const char* name;
    const char* release;  // null: no file
    const char* key;
    const char* expected;
    TextMatch match;
    bool result;
  };
  const Case cases[] = {
      {"QuotedWhole", "NAME=\"Partner OS\"\nVERSION=2\n", "NAME", "\"Partner OS\"", TextMatch::Whole, true},
      {"QuotesBelongToValue", "NAME=\"Partner OS\"\n", "NAME", "Partner OS", TextMatch::Whole, false},
      {"Unquoted", "NAME=PartnerOS\n", "NAME", "PartnerOS", TextMatch::Whole, true},
      {"PrefixOfFixedLength", "NAME=\"Partner OS Pro\"\n", "NAME", "\"Partner OS", TextMatch::Prefix, true},
      {"PrefixIsNotWhole", "NAME=\"Partner OS Pro\"\n", "NAME", "\"Partner OS", TextMatch::Whole, false},
      {"ValueShorterThanPrefix", "NAME=Part\n", "NAME", "Partner", TextMatch::Prefix, false},
      // The key is found as plain text: NAME inside PRETTY_NAME comes first.
      {"PrettyNameFirst", "PRETTY_NAME=\"Partner OS 2\"\nNAME=\"Other\"\n", "NAME", "\"Partner OS 2\"",
       TextMatch::Whole, true},
      {"PrettyNameFirstHidesName", "PRETTY_NAME=\"Partner OS 2\"\nNAME=\"Other\"\n", "NAME", "\"Other\"",
       TextMatch::Whole, false},
      {"PrettyNameKey", "NAME=\"Other\"\nPRETTY_NAME=\"Partner OS 2\"\n", "PRETTY_NAME", "\"Partner OS 2\"",
       TextMatch::Whole, true},
      {"MissingKey", "VERSION=2\n", "NAME", "", TextMatch::Prefix, false},
      {"LastLineWithoutLineFeed", "NAME=PartnerOS", "NAME", "PartnerOS", TextMatch::Whole, false},
      {"NoFile", nullptr, "NAME", "PartnerOS", TextMatch::Whole, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PartnerFixture fixture;
    if (c.release != nullptr) {
      fixture.Write("etc/os-release", c.release);
    }
    EXPECT_EQ(OsReleaseValueMatches(fixture.System(), c.key, c.expected, c.match), c.result);
  }
}

TEST(PartnerEditionTest, PackageNameAndAnyPath) {
  struct Case {
    const char* name;
    const char* defaults;  // null: no file
    bool pathPresent;
    bool result;
  };
  const Case cases[] = {
      {"NamedAndInstalled", "PACKAGE_FORMAT=deb\nPACKAGE_NAME=partner-edition\n", true, true},
      {"NamedNotInstalled", "PACKAGE_NAME=partner-edition\n", false, false},
      {"OtherPackage", "PACKAGE_NAME=partner-edition-lite\n", true, false},
      {"NoDefaultsFile", nullptr, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PartnerFixture fixture;
    if (c.defaults != nullptr) {
      fixture.root.WriteText("defaults", c.defaults);
    }
    if (c.pathPresent) {
      fixture.MakeDirectory("opt/partner");
    }
    ksstd::testing::CapturingLog log;
    EXPECT_EQ(EditionPackageInstalled(fixture.System(), "partner-edition", {"/etc/partner", "/opt/partner"}), c.result);
    // A build without the file is not a partner edition, and says nothing.
    if (c.defaults == nullptr) {
      EXPECT_TRUE(log.Lines().empty());
    }
  }
}

// SHA-256 of "partner key material".
constexpr Digest kKeyDigest = {0xb5, 0x5a, 0xa4, 0x6c, 0xde, 0x92, 0xab, 0xea, 0x11, 0x2c, 0x17,
                               0x7f, 0x0d, 0xa5, 0xcc, 0x75, 0x6a, 0x62, 0x0a, 0xac, 0x69, 0x07,
                               0x12, 0xf4, 0x3f, 0xf0, 0x69, 0x0d, 0x16, 0x62, 0xbf, 0xd6};

TEST(PartnerKeyFileTest, WholeContentMustHashToTheDigest) {
  struct Case {
    const char* name;
    const char* content;  // null: no file
    bool result;
  };
  const Case cases[] = {
      {"Exact", "partner key material", true},
      {"TrailingLineFeed", "partner key material\n", false},
      {"Empty", "", false},
      {"Missing", nullptr, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PartnerFixture fixture;
    if (c.content != nullptr) {
      fixture.Write("etc/partner.key", c.content);
    }
    EXPECT_EQ(KeyFileMatchesDigest(fixture.System(), "/etc/partner.key", kKeyDigest), c.result);
  }
}

TEST(PartnerFileContentTest, PrefixesFirstLineAndDeviceTreeModel) {
  PartnerFixture fixture;
  fixture.Write("etc/release", "PARTNER-2 build 7\n");
  fixture.Write("etc/board", "PARTNER-BOARD\nrevision 3\n");
  fixture.Write("etc/board-crlf", "PARTNER-BOARD\r\n");
  // 30 characters: the line buffer keeps 23 of them.
  fixture.Write("etc/long", "ABCDEFGHIJKLMNOPQRSTUVWXYZABCD\n");
  fixture.Write("sys/firmware/devicetree/base/model", std::string("Partner Board v2\0", 17));
  ExpectCases(
      fixture,
      {
          {"StartsWithFirst", [](auto& s) { return FileStartsWith(s, "/etc/release", {"PARTNER-2"}); }, true},
          {"StartsWithEither",
           [](auto& s) {
             return FileStartsWith(s, "/etc/release", {"PARTNER-1", "PARTNER-2 b"});
           },
           true},
          {"StartsWithNeither",
           [](auto& s) {
             return FileStartsWith(s, "/etc/release", {"PARTNER-1", "partner-2"});
           },
           false},
          {"FileShorterThanText",
           [](auto& s) { return FileStartsWith(s, "/etc/release", {"PARTNER-2 build 7\n and more"}); }, false},
          {"StartsWithMissingFile", [](auto& s) { return FileStartsWith(s, "/etc/missing", {"P"}); }, false},
          {"FirstLine", [](auto& s) { return FirstLineEquals(s, "/etc/board", "PARTNER-BOARD"); }, true},
          {"FirstLineIsWholeLine", [](auto& s) { return FirstLineEquals(s, "/etc/board", "PARTNER"); }, false},
          {"CarriageReturnStays", [](auto& s) { return FirstLineEquals(s, "/etc/board-crlf", "PARTNER-BOARD"); },
           false},
          {"LongLineCutToBuffer", [](auto& s) { return FirstLineEquals(s, "/etc/long", "ABCDEFGHIJKLMNOPQRSTUVW"); },
           true},
          {"FirstLineMissingFile", [](auto& s) { return FirstLineEquals(s, "/etc/missing", ""); }, false},
          {"ModelCutToLength", [](auto& s) { return DeviceTreeModelIs(s, "Partner Board"); }, true},
          {"ModelWithTerminator",
           [](auto& s) { return DeviceTreeModelIs(s, std::string_view("Partner Board v2\0", 17)); }, true},
          {"OtherModel", [](auto& s) { return DeviceTreeModelIs(s, "Partner Box"); }, false},
          {"ModelLongerThanFile", [](auto& s) { return DeviceTreeModelIs(s, "Partner Board v2 with extras"); }, false},
      });
}

TEST(PartnerMappedFileTest, MarkerInTheCStringPart) {
  PartnerFixture fixture;
  fixture.Write("etc/firmware", std::string("header PARTNER-MARK trailer"));
  fixture.Write("etc/after-nul", std::string("header\0PARTNER-MARK", 19));
  fixture.Write("etc/empty", "");
  fixture.MakeDirectory("etc/dir");
  ExpectCases(
      fixture,
      {
          {"Contains", [](auto& s) { return MappedFileContains(s, "/etc/firmware", "PARTNER-MARK", "T"); }, true},
          {"MarkerAfterNul", [](auto& s) { return MappedFileContains(s, "/etc/after-nul", "PARTNER-MARK", "T"); },
           false},
          {"Absent", [](auto& s) { return MappedFileContains(s, "/etc/firmware", "OTHER", "T"); }, false},
          {"EmptyFile", [](auto& s) { return MappedFileContains(s, "/etc/empty", "P", "T"); }, false},
          {"Directory", [](auto& s) { return MappedFileContains(s, "/etc/dir", "P", "T"); }, false},
          {"Missing", [](auto& s) { return MappedFileContains(s, "/etc/missing", "P", "T"); }, false},
      });
}

TEST(PartnerMappedFileTest, NamesFileAndMarkerAtVerbose) {
  ksstd::testing::CapturingLog log;
  PartnerFixture fixture;
  fixture.Write("etc/firmware", "PARTNER-MARK");
  EXPECT_TRUE(MappedFileContains(fixture.System(), "/etc/firmware", "PARTNER-MARK", "TestPartnerDevice"));
  const std::wstring expected = L"TestPartnerDevice: Searching " +
                                ksstd::Utf8ToWide(fixture.root.PathOf("etc/firmware")) + L" for \"PARTNER-MARK\"";
  EXPECT_TRUE(log.Contains(expected, kslogging::Verbose));
  log.Clear();
  EXPECT_FALSE(MappedFileContains(fixture.System(), "/etc/missing", "PARTNER-MARK", "TestPartnerDevice"));
  EXPECT_TRUE(log.Lines().empty());
}

TEST(PartnerEnvironmentTest, BothVariablesMustBeSet) {
  PartnerFixture fixture;
  fixture.environment = {{"PARTNER_A", "1"}, {"PARTNER_B", ""}};
  ExpectCases(
      fixture,
      {
          {"BothSetOneEmpty", [](auto& s) { return EnvironmentVariablesSet(s, "PARTNER_A", "PARTNER_B"); }, true},
          {"SecondUnset", [](auto& s) { return EnvironmentVariablesSet(s, "PARTNER_A", "PARTNER_C"); }, false},
          {"FirstUnset", [](auto& s) { return EnvironmentVariablesSet(s, "PARTNER_C", "PARTNER_B"); }, false},
      });
}

std::string MacFile(const std::string& text) { return std::string(kMacAddressFileOffset, 'x') + text; }

TEST(PartnerMacAddressTest, FileMatchesOnlyWiredInterfacesIgnoringCase) {
  struct Case {
    const char* name;
    std::string fileContent;
    NetworkInterfaceKind kind;
    bool result;
  };
  const Case cases[] = {
      {"UpperCaseInFile", MacFile(std::string("00:1A:2B:3C:4D:5E\n\0", 19)), NetworkInterfaceKind::Wired, true},
      {"LowerCaseWithoutNul", MacFile("00:1a:2b:3c:4d:5e\n\n"), NetworkInterfaceKind::Wired, true},
      {"TextEndsAtNul", MacFile(std::string("00:1a:2b:3c:4d:5e\0zz", 19)), NetworkInterfaceKind::Wired, true},
      {"BytesAfterTheNineteenIgnored", MacFile("00:1a:2b:3c:4d:5e\n\nrest"), NetworkInterfaceKind::Wired, true},
      {"WirelessNeverMatches", MacFile("00:1a:2b:3c:4d:5e\n"), NetworkInterfaceKind::Wireless, false},
      {"VirtualNeverMatches", MacFile("00:1a:2b:3c:4d:5e\n"), NetworkInterfaceKind::Virtual, false},
      {"OtherAddress", MacFile("00:1a:2b:3c:4d:5f\n"), NetworkInterfaceKind::Wired, false},
      {"CarriageReturnStays", MacFile("00:1a:2b:3c:4d:5e\r\n"), NetworkInterfaceKind::Wired, false},
      {"AddressAtWrongOffset", "00:1a:2b:3c:4d:5e\n" + std::string(kMacAddressFileOffset, 'x'),
       NetworkInterfaceKind::Wired, false},
      {"FileEndsBeforeOffset", "00:1a:2b:3c:4d:5e\n", NetworkInterfaceKind::Wired, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PartnerFixture fixture;
    fixture.interfaces->Set({Interface("eth9", L"aa:bb:cc:dd:ee:ff", NetworkInterfaceKind::Wired),
                             Interface("if1", L"00:1a:2b:3c:4d:5e", c.kind)});
    fixture.Write("etc/factory.bin", c.fileContent);
    EXPECT_EQ(MacAddressFileMatchesWiredInterface(fixture.System(), "/etc/factory.bin"), c.result);
  }
}

TEST(PartnerMacAddressTest, VendorPrefixIsTheFirstThreeFieldsOfAWiredInterface) {
  PartnerFixture fixture;
  fixture.interfaces->Set({Interface("wlan0", L"11:22:33:44:55:66", NetworkInterfaceKind::Wireless),
                           Interface("eth0", L"00:1A:2B:3C:4D:5E", NetworkInterfaceKind::Wired)});
  ExpectCases(
      fixture,
      {
          {"ThreeFields",
           [](auto& s) {
             return WiredInterfaceHasVendorPrefix(s, {"fc:00:00", "00:1a:2b"});
           },
           true},
          {"TwoFieldsNeverMatch", [](auto& s) { return WiredInterfaceHasVendorPrefix(s, {"00:1a"}); }, false},
          {"FourFieldsNeverMatch", [](auto& s) { return WiredInterfaceHasVendorPrefix(s, {"00:1a:2b:3c"}); }, false},
          {"WirelessPrefixIgnored", [](auto& s) { return WiredInterfaceHasVendorPrefix(s, {"11:22:33"}); }, false},
      });
  // Without a listing nothing matches.
  PartnerSystem withoutInterfaces = fixture.System();
  withoutInterfaces.interfaces.reset();
  EXPECT_FALSE(WiredInterfaceHasVendorPrefix(withoutInterfaces, {"00:1a:2b"}));
}

// A POSIX shared-memory object of the test's own, removed at the end.
class SharedMemory {
 public:
  explicit SharedMemory(const std::string& content) : m_Name(UniqueName()) {
    const int fd = ::shm_open(m_Name.c_str(), O_CREAT | O_EXCL | O_RDWR, 0600);
    if (fd < 0) {
      throw std::runtime_error("shm_open failed");
    }
    const bool written = ::write(fd, content.data(), content.size()) == static_cast<ssize_t>(content.size());
    ::close(fd);
    if (!written) {
      throw std::runtime_error("shared memory not written");
    }
  }
  ~SharedMemory() { ::shm_unlink(m_Name.c_str()); }
  const std::string& Name() const { return m_Name; }

  static std::string UniqueName() {
    static std::atomic<int> counter{0};
    return "/ks-partner-test-" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
  }

 private:
  std::string m_Name;
};

TEST(PartnerSharedMemoryTest, ProcessAndContent) {
  PartnerFixture fixture;
  fixture.processes = {"partnerd"};
  const SharedMemory right(std::string("PARTNER-READY\0garbage", 21));
  const SharedMemory wrong("PARTNER-WAIT");
  const SharedMemory empty("");
  const std::string missing = SharedMemory::UniqueName();
  struct Case {
    const char* name;
    const char* process;
    std::string memory;
    bool result;
    const wchar_t* line;  // null: no line at all
    int level;
  };
  const Case cases[] = {
      {"Matches", "partnerd", right.Name(), true, nullptr, 0},
      {"ProcessNotRunning", "otherd", right.Name(), false, nullptr, 0},
      {"WrongContent", "partnerd", wrong.Name(), false, L"has the wrong content", kslogging::Verbose},
      {"MissingObject", "partnerd", missing, false, L"cannot be read", kslogging::Error},
      {"EmptyObject", "partnerd", empty.Name(), false, L"TestPartnerDevice: Shared memory", kslogging::Error},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ksstd::testing::CapturingLog log;
    EXPECT_EQ(SharedMemoryHolds(fixture.System(), c.process, c.memory, "PARTNER-READY", "TestPartnerDevice"), c.result);
    if (c.line == nullptr) {
      EXPECT_TRUE(log.Lines().empty());
    } else {
      EXPECT_TRUE(log.Contains(c.line, c.level));
    }
  }
}

TEST(PartnerHostNameTest, ShapeAndApplicationDirectory) {
  struct Case {
    const char* name;
    const char* hostName;
    bool directoryPresent;
    bool result;
  };
  // Two letters, a dash, three digits; the application lives in
  // "/opt/app-<letters><digits>".
  const Case cases[] = {
      {"Matches", "ab-123", true, true},          {"TrailingBlanksRemoved", "ab-123 \t\r\n", true, true},
      {"UpperCaseLetters", "AB-123", true, true}, {"NoDirectory", "ab-123\n", false, false},
      {"DigitForLetter", "a1-123", true, false},  {"LetterForDigit", "ab-12c", true, false},
      {"MissingDash", "ab_123", true, false},     {"TooLong", "ab-1234", true, false},
      {"LeadingBlank", " ab-123", true, false},
  };
  const ApplicationDirectoryOf directoryOf = [](const std::string& host) {
    std::string name = "app-" + host.substr(0, 2) + host.substr(3);
    for (char& c : name) {
      c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return name;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PartnerFixture fixture;
    fixture.Write("etc/hostname", c.hostName);
    if (c.directoryPresent) {
      fixture.MakeDirectory("opt/app-ab123");
    }
    EXPECT_EQ(HostNameMatches(fixture.System(), "@@-###", directoryOf), c.result);
  }
}

TEST(PartnerHostNameTest, DerivedNameCannotLeaveOpt) {
  PartnerFixture fixture;
  fixture.Write("etc/hostname", "ab-123\n");
  fixture.MakeDirectory("etc");
  fixture.MakeDirectory("opt/x");
  for (const char* derived : {"..", ".", "x/../../etc", "/etc", ""}) {
    SCOPED_TRACE(derived);
    EXPECT_FALSE(HostNameMatches(fixture.System(), "@@-###", [derived](const std::string&) { return derived; }));
  }
  EXPECT_TRUE(HostNameMatches(fixture.System(), "@@-###", [](const std::string&) { return "x"; }));
}

}  // namespace
}  // namespace ksvornick::PartnerDetection
