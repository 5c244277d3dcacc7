// The serial number from a command-line tool of the device. The tool runs
// as a child process, so these tests have an executable of their own.

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <utility>

#include "agent/devices/partner_device.h"
#include "agent/devices/tests/partner_test_fixture.h"
#include "base/logging.h"
#include "base/string_conversion.h"
#include "base/testing/capturing_log.h"

namespace ksvornick {
namespace {

using ksvornick::testing::PartnerFixture;

class ToolPartner final : public PartnerDevice {
 public:
  explicit ToolPartner(PartnerSystem system)
      : PartnerDevice("ToolPartner", {DeviceFunctionality::FileTransfer}, std::move(system)) {}
  std::string GetDeviceTypeName() override { return "TestToolPartner"; }
  std::string GetIdentityText() override { return ApplicationName(); }
  bool ReadSerialNumber() override { return ReadSerialFromTool("/usr/bin/partner-info", "--serial"); }

  using DeviceBaseUnix::SetSerialNumber;
};

class PartnerToolSerialTest : public ::testing::Test {
 protected:
  // A tool that checks its argument, counts its runs in a file beside it
  // and prints `output`.
  void InstallTool(const std::string& output) {
    const std::string counter = fixture_.root.PathOf("runs");
    fixture_.Write("usr/bin/partner-info", "#!/bin/sh\n[ \"$1\" = --serial ] || exit 3\necho run >> '" + counter +
                                               "'\nprintf '%s' '" + output + "'\n");
    std::filesystem::permissions(fixture_.root.PathOf("usr/bin/partner-info"), std::filesystem::perms::owner_all);
  }
  int Runs() const {
    if (!std::filesystem::exists(fixture_.root.PathOf("runs"))) {
      return 0;
    }
    const std::string text = fixture_.root.ReadText("runs");
    return static_cast<int>(std::count(text.begin(), text.end(), '\n'));
  }

  PartnerFixture fixture_;
};

TEST_F(PartnerToolSerialTest, OutputRules) {
  struct Case {
    const char* name;
    std::string output;
    bool result;
    std::string serialNumber;
    const wchar_t* line;
    int level;
  };
  const Case cases[] = {
      {"DigitsBlankLineFeed", "123456 \n", true, "123456", L"ToolPartner: Serial number 123456", kslogging::Info},
      {"SeveralTrailingLineFeeds", "987\n\n \n", true, "987", L"ToolPartner: Serial number 987", kslogging::Info},
      {"BlankBetweenDigits", "123 456\n", false, "", L"ToolPartner: Serial number \"123 456\" is not valid",
       kslogging::Error},
      {"Letters", "12AB\n", false, "", L"is not valid", kslogging::Error},
      {"LeadingBlank", " 123\n", false, "", L"is not valid", kslogging::Error},
      {"TrailingTabIsKept", "123\t\n", false, "", L"is not valid", kslogging::Error},
      {"Empty", "\n", false, "", L"gave no serial number", kslogging::Error},
      {"AtTheBound", std::string(PartnerDevice::kMaxToolOutput - 1, '7') + "\n", true,
       std::string(PartnerDevice::kMaxToolOutput - 1, '7'), nullptr, 0},
      {"LongerThanTheBound", std::string(PartnerDevice::kMaxToolOutput + 10, '7'), false, "", L"exceeded 4096 bytes",
       kslogging::Error},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    InstallTool(c.output);
    ToolPartner device(fixture_.System());
    ksstd::testing::CapturingLog log;
    EXPECT_EQ(device.ReadSerialNumber(), c.result);
    EXPECT_EQ(device.GetSerialNumber(), c.serialNumber);
    if (c.line != nullptr) {
      EXPECT_TRUE(log.Contains(c.line, c.level));
    }
  }
}

TEST_F(PartnerToolSerialTest, KnownSerialNumberRunsNothing) {
  InstallTool("4711\n");
  ToolPartner device(fixture_.System());
  ASSERT_TRUE(device.ReadSerialNumber());
  ksstd::testing::CapturingLog log;
  EXPECT_TRUE(device.ReadSerialNumber());
  EXPECT_EQ(device.GetSerialNumber(), "4711");
  EXPECT_EQ(Runs(), 1);
  EXPECT_TRUE(log.Contains(L"ToolPartner: Serial number 4711", kslogging::Verbose));
}

TEST_F(PartnerToolSerialTest, RejectedOutputClearsAndNextCallRunsAgain) {
  InstallTool("12 34\n");
  ToolPartner device(fixture_.System());
  EXPECT_FALSE(device.ReadSerialNumber());
  EXPECT_EQ(device.GetSerialNumber(), "");
  InstallTool("1234\n");
  EXPECT_TRUE(device.ReadSerialNumber());
  EXPECT_EQ(device.GetSerialNumber(), "1234");
  EXPECT_EQ(Runs(), 2);
}

TEST_F(PartnerToolSerialTest, MissingToolIsAnErrorWithItsCode) {
  ToolPartner device(fixture_.System());
  ksstd::testing::CapturingLog log;
  EXPECT_FALSE(device.ReadSerialNumber());
  EXPECT_TRUE(log.Contains(
      L"ToolPartner: " + ksstd::Utf8ToWide(fixture_.root.PathOf("usr/bin/partner-info")) + L" not available (error 2)",
      kslogging::Error));
}

}  // namespace
}  // namespace ksvornick
