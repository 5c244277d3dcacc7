#include "system/facts/bios_info.h"
#include "system/facts/cpu_architecture.h"
#include "system/facts/file_perms.h"
#include "system/facts/os_release.h"

#include "base/string_conversion.h"
#include "base/testing/capturing_log.h"
#include "base/testing/temp_dir.h"
#include "system/facts/tests/fixture_tree.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <boost/date_time/gregorian/gregorian.hpp>
#include <boost/date_time/posix_time/posix_time_types.hpp>

namespace kssystem {
namespace {

using testing::FixtureTree;

TEST(BiosDate, ParsesMonthDayYear) {
  constexpr wchar_t kParseError[] = L"Error parsing date from string";
  constexpr wchar_t kConversionError[] = L"BiosInfoLin: error converting date components";
  struct Case {
    const char* text;
    std::optional<boost::gregorian::date> date;
    bool parseError;
    bool conversionError;
  };
  const Case cases[] = {
      {"01/15/2020", boost::gregorian::date(2020, 1, 15), false, false},
      {"1/5/2020", boost::gregorian::date(2020, 1, 5), false, false},
      {"12/31/1999", boost::gregorian::date(1999, 12, 31), false, false},
      {"02/29/2020", boost::gregorian::date(2020, 2, 29), false, false},
      {"2020-01-15", std::nullopt, true, false},
      {"13/01/2020", std::nullopt, true, false},
      {"02/30/2020", std::nullopt, true, true},
      {"02/29/2021", std::nullopt, true, true},
      {"01/01/1399", std::nullopt, true, true},
      {"1/5/20", std::nullopt, false, false},
      {"01/15/2020 x", std::nullopt, false, false},
      {"", std::nullopt, false, false},
  };
  for (const Case& c : cases) {
    ksstd::testing::CapturingLog log;
    const auto parsed = BiosInfoLin::ParseBiosDateString(c.text);
    ASSERT_EQ(parsed.has_value(), c.date.has_value()) << c.text;
    if (c.date) {
      EXPECT_EQ(*parsed, boost::posix_time::ptime(*c.date)) << c.text;
    }
    EXPECT_EQ(log.Contains(kParseError, 300), c.parseError) << c.text;
    EXPECT_EQ(log.Contains(kConversionError, 300), c.conversionError) << c.text;
  }
}

TEST(BiosInfo, ReadsTheDmiFiles) {
  FixtureTree tree({{"/sys/class/dmi/id/bios_vendor", "SeaBIOS\nsecond line\n"},
                    {"/sys/class/dmi/id/bios_version", "1.16.2-debian-1.16.2-1\n"},
                    {"/sys/class/dmi/id/bios_date", "04/01/2014\n"}});
  BiosInfoLin bios(tree.Root());
  EXPECT_TRUE(bios.IsDataAvailable());
  EXPECT_EQ(bios.BiosVendor(), "SeaBIOS");
  EXPECT_EQ(bios.BiosVersion(), "1.16.2-debian-1.16.2-1");
  EXPECT_EQ(bios.BiosDate(), boost::posix_time::ptime(boost::gregorian::date(2014, 4, 1)));
}

TEST(BiosInfo, MissingDmiFolder) {
  FixtureTree tree({{"/sys/class/other", ""}});
  ksstd::testing::CapturingLog log;
  BiosInfoLin bios(tree.Root());
  EXPECT_FALSE(bios.IsDataAvailable());
  EXPECT_EQ(bios.BiosVendor(), "");
  EXPECT_FALSE(bios.BiosDate());
  EXPECT_TRUE(log.Contains(L"Could not read data from file " + ksstd::Utf8ToWide(tree.Root()), 300));
  EXPECT_TRUE(log.Contains(L"Could not parse data from file /sys/class/dmi/id/bios_date", 300));
}

TEST(BiosInfo, OneFileIsEnough) {
  FixtureTree tree({{"/sys/class/dmi/id/bios_version", "2.0\n"}});
  EXPECT_TRUE(BiosInfoLin(tree.Root()).IsDataAvailable());
}

TEST(OsRelease, ReadsQuotedAndUnquotedValues) {
  FixtureTree tree({{"/etc/os-release",
                     "# written by the distribution\n"
                     "PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\n"
                     "NAME='Debian GNU/Linux'\n"
                     "VERSION_ID=\"12\"\n"
                     "\n"
                     "ID=debian\n"
                     "name=lower case\n"
                     "HOME_URL=\"https://www.debian.org/\"\n"
                     "ID=debian2\n"
                     "VERSION_CODENAME=\n"}});
  ksstd::testing::CapturingLog log;
  EtcOsRelease release(tree.Root());
  EXPECT_TRUE(release.IsValid());
  EXPECT_EQ(release.GetValue(EtcOsRelease::kPrettyName), "Debian GNU/Linux 12 (bookworm)");
  EXPECT_EQ(release.GetValue(EtcOsRelease::kName), "Debian GNU/Linux");
  EXPECT_EQ(release.GetValue(EtcOsRelease::kVersionId), "12");
  EXPECT_EQ(release.GetValue(EtcOsRelease::kId), "debian2");
  EXPECT_EQ(release.GetValue(EtcOsRelease::kHomeUrl), "https://www.debian.org/");
  EXPECT_EQ(release.GetValue(EtcOsRelease::kVersionCodename), "");
  EXPECT_EQ(release.GetValue(EtcOsRelease::kBugReportUrl), "");
  EXPECT_EQ(release.GetValue(11), "");
  EXPECT_EQ(release.GetValue(-1), "");
  EXPECT_TRUE(log.Contains(L"Error parsing line: name=lower case", 300));
  EXPECT_EQ(log.Count(L"Error parsing line"), 1u);
}

TEST(OsRelease, FallsBackToUsrLib) {
  FixtureTree tree({{"/usr/lib/os-release", "ID=fallback\n"}});
  ksstd::testing::CapturingLog log;
  EtcOsRelease release(tree.Root());
  EXPECT_TRUE(release.IsValid());
  EXPECT_EQ(release.GetValue(EtcOsRelease::kId), "fallback");
  EXPECT_TRUE(log.Contains(L"EtcOsRelease: could not open file stream for " + ksstd::Utf8ToWide(tree.Root()) +
                           L"/etc/os-release"));
}

TEST(OsRelease, NothingReadableIsInvalid) {
  FixtureTree none;
  EXPECT_FALSE(EtcOsRelease(none.Root()).IsValid());
  FixtureTree comments({{"/etc/os-release", "# only\n\n"}});
  EXPECT_FALSE(EtcOsRelease(comments.Root()).IsValid());
}

TEST(OsRelease, ThisMachineHasOne) {
  EtcOsRelease release;
  EXPECT_TRUE(release.IsValid());
  EXPECT_FALSE(release.GetValue(EtcOsRelease::kId).empty());
}

TEST(CpuArchitecture, FromMachineName) {
  struct Case {
    const char* machine;
    CpuArchitecture architecture;
    const char* name;
  };
  const Case cases[] = {
      {"x86_64", CpuArchitecture::AMD64, "AMD64"},  {"i686", CpuArchitecture::Intel, "INTEL"},
      {"x86", CpuArchitecture::Intel, "INTEL"},     {"armv7l", CpuArchitecture::ARM, "ARM"},
      {"aarch64", CpuArchitecture::ARM64, "ARM64"}, {"ppc64le", CpuArchitecture::PPC64, "PPC64"},
      {"ppc", CpuArchitecture::PPC, "PPC"},         {"mips64", CpuArchitecture::MIPS64, "MIPS64"},
      {"mipsel", CpuArchitecture::MIPS, "MIPS"},    {"sparc64", CpuArchitecture::SPARC, "SPARC"},
      {"s390x", CpuArchitecture::S390, "S390"},     {"alpha", CpuArchitecture::Alpha, "ALPHA"},
      {"ia64", CpuArchitecture::IA64, "Unknown"},   {"riscv64", CpuArchitecture::RISCV64, "RISCV64"},
      {"x86_64 ", CpuArchitecture::Unknown, "Unknown"}, {"", CpuArchitecture::Unknown, "Unknown"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CpuArchitectureDetection::FromMachineName(c.machine), c.architecture) << c.machine;
    EXPECT_STREQ(CpuArchitectureDetection::Name(CpuArchitectureDetection::FromMachineName(c.machine)), c.name);
  }
  EXPECT_STREQ(CpuArchitectureDetection::Name(static_cast<CpuArchitecture>(18)), "Unknown");
}

TEST(CpuArchitecture, ThisMachine) {
  ksstd::testing::CapturingLog log;
  const CpuArchitecture detected = CpuArchitectureDetection::Detect();
  const bool arm = detected == CpuArchitecture::ARM || detected == CpuArchitecture::ARM64;
  EXPECT_EQ(CpuArchitectureDetection::GetArchitecture(), arm);
#if defined(__x86_64__)
  EXPECT_EQ(detected, CpuArchitecture::AMD64);
  EXPECT_TRUE(log.Contains(L"CpuArchitectureDetection::GetArchitecture: CPU architecture: AMD64", 70));
#endif
}

TEST(FilePerms, CreatesWithTheKindsMode) {
  ksstd::testing::TempDir dir("ks-fileperms");
  const mode_t oldMask = ::umask(022);
  struct Case {
    int kind;
    bool created;
    mode_t mode;
  };
  const Case cases[] = {{FilePerms::kNone, false, 0}, {FilePerms::kOwnerReadWrite, true, 0600},
                        {FilePerms::kOwnerReadWriteOthersRead, true, 0644}, {3, false, 0}};
  for (const Case& c : cases) {
    const std::string path = dir.PathOf("file" + std::to_string(c.kind));
    EXPECT_EQ(FilePerms::CreateFile(path, c.kind), c.created) << c.kind;
    struct stat status {};
    EXPECT_EQ(::stat(path.c_str(), &status) == 0, c.created) << c.kind;
    if (c.created) {
      EXPECT_EQ(status.st_mode & 07777, c.mode) << c.kind;
      EXPECT_EQ(status.st_size, 0);
    }
  }
  ::umask(oldMask);
}

// A file that existed already must not keep permissions wider than asked for.
TEST(FilePerms, NarrowsAnExistingFile) {
  ksstd::testing::TempDir dir("ks-fileperms");
  dir.WriteText("existing", "old contents");
  const std::string path = dir.PathOf("existing");
  ASSERT_EQ(::chmod(path.c_str(), 0666), 0);
  EXPECT_TRUE(FilePerms::CreateFile(path, FilePerms::kOwnerReadWrite));
  struct stat status {};
  ASSERT_EQ(::stat(path.c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 07777, 0600u);
  EXPECT_EQ(status.st_size, 0);
}

TEST(FilePerms, ReportsAFailedOpen) {
  ksstd::testing::CapturingLog log;
  EXPECT_FALSE(FilePerms::CreateFile("/nonexistent-folder/file", FilePerms::kOwnerReadWrite));
  EXPECT_TRUE(log.Contains(L"FilePerms: Unable to set permissions on file '/nonexistent-folder/file'", 300));
}

}  // namespace
}  // namespace kssystem
