#include "agent/framework/permanent_password_module.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/logging.h"
#include "base/string_conversion.h"
#include "base/testing/capturing_log.h"
#include "base/testing/temp_dir.h"
#include "crypto/encrypt/srp.h"
#include "settings/agent/settings_registrations.h"
#include "settings/agent/standalone_settings.h"
#include "settings/clientbase/permanent_password.h"
#include "settings/clientbase/srp_verifier_record.h"

namespace ksvornick::PermanentPassword {
namespace {

using ksclientbase::CPermanentPasswordHandler;
using ksclientbase::CSRPPasswordHelper;

std::vector<std::wstring> ErrorLines(const ksstd::testing::CapturingLog& log) {
  std::vector<std::wstring> lines;
  for (const auto& line : log.Lines()) {
    if (line.level == kslogging::Error) {
      lines.push_back(line.message);
    }
  }
  return lines;
}

std::string Printable(const std::string& text) {
  std::string shown;
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte >= 32 && byte <= 126) {
      shown += c;
    } else {
      shown += "\\x" + ksstd::WideToUtf8(ksstd::ToHexString(&byte, 1, false)).substr(2);
    }
  }
  return shown;
}

TEST(PermanentPasswordRulesTest, FirstBrokenRuleDecidesAndIsLogged) {
  const std::wstring kEmpty = L"[VOR:PermanentPassword] Password is empty";
  const std::wstring kShort = L"[VOR:PermanentPassword] Password is too short";
  const std::wstring kLong = L"[VOR:PermanentPassword] Password is too long";
  const std::wstring kInvalid = L"[VOR:PermanentPassword] Password contains invalid Characters";
  const std::wstring kWeak =
      L"[VOR:PermanentPassword] Password does not meet the security requirements";
  const struct {
    std::string password;
    std::wstring error;  // empty: the rules pass
  } cases[] = {
      {"", kEmpty},
      {"aB1!xyz", kShort},
      {"aB1!xyzw", L""},
      {"aB1!xyzwvuts", L""},
      {"aB1!xyzwvutsr", kLong},
      {"aB1 xyzw", L""},  // a space is a special character
      {"ab1!xyzw", kWeak},
      {"AB1!XYZW", kWeak},
      {"aBc!xyzw", kWeak},
      {"aB1cxyzw", kWeak},
      {"        ", kWeak},
      // Lengths are in bytes: two two-byte letters make 8 bytes, which are
      // then refused byte by byte.
      {"aB1!\u00e9\u00e9", kInvalid},
      {"aB1!xyzw\u00e9", kInvalid},
      {"aB1!\u00e9", kShort},
      {"aB1!xyzw\u00e9\u00e9\u00e9", kLong},
      {"aB1!xyz\x7f", kInvalid},
      {"aB1!xyz\t", kInvalid},
      {std::string("aB1!\0xyz", 8), kInvalid},
  };
  ksstd::testing::CapturingLog log;
  for (const auto& c : cases) {
    SCOPED_TRACE(Printable(c.password));
    log.Clear();
    EXPECT_EQ(CheckPasswordRules(c.password), c.error.empty() ? kPasswordStored : kPasswordRejected);
    const std::vector<std::wstring> expected =
        c.error.empty() ? std::vector<std::wstring>{} : std::vector<std::wstring>{c.error};
    EXPECT_EQ(ErrorLines(log), expected);
  }
}

// Every printable character that is neither a letter nor a digit, so that a
// symbol added to or missing from the set shows up.
TEST(PermanentPasswordRulesTest, ExactlyTheListedSymbolsCountAsSpecial) {
  const std::string special = "<>\\?()%&+_ -$!~";
  for (char c = 32; c < 127; ++c) {
    if (std::isalnum(static_cast<unsigned char>(c))) {
      continue;
    }
    SCOPED_TRACE(std::string("character '") + c + "'");
    const bool listed = special.find(c) != std::string::npos;
    EXPECT_EQ(CheckPasswordRules(std::string("aB1wxyz") + c), listed ? kPasswordStored : kPasswordRejected);
  }
}

TEST(PermanentPasswordSetterTest, PassesPasswordAsItsOwnConfirmationAndReportsRefusals) {
  const struct {
    int32_t setterResult;
    bool logged;
  } cases[] = {
      {kPasswordStored, false},
      {kPasswordRejected, true},
      {kSettingsUnavailable, true},
  };
  ksstd::testing::CapturingLog log;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.setterResult);
    log.Clear();
    std::vector<std::pair<std::string, std::string>> calls;
    PermanentPassword module([&](const std::string& password, const std::string& confirmation) {
      calls.emplace_back(password, confirmation);
      return c.setterResult;
    });
    EXPECT_EQ(module.SetPassword("Secret-42ab"), c.setterResult);
    EXPECT_EQ(calls, (std::vector<std::pair<std::string, std::string>>{{"Secret-42ab", "Secret-42ab"}}));
    const std::vector<std::wstring> expected =
        c.logged ? std::vector<std::wstring>{L"[VOR:PermanentPassword] Password failed validation"}
                 : std::vector<std::wstring>{};
    EXPECT_EQ(ErrorLines(log), expected);
  }
}

TEST(PermanentPasswordSetterTest, RuleFailureNeverReachesTheSetter) {
  int calls = 0;
  PermanentPassword module([&](const std::string&, const std::string&) {
    ++calls;
    return kPasswordStored;
  });
  EXPECT_EQ(module.SetPassword("weak"), kPasswordRejected);
  EXPECT_EQ(calls, 0);

  // Not even a missing setter is noticed before the rules pass.
  PermanentPassword withoutSetter{PasswordSetter{}};
  EXPECT_EQ(withoutSetter.SetPassword("weak"), kPasswordRejected);
  EXPECT_THROW(withoutSetter.SetPassword("Secret-42ab"), std::bad_function_call);
}

constexpr wchar_t kVersion[] = L"15.60.3";

// The module over the agent's machine settings on a private settings file.
class PermanentPasswordStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ClearSettingsRegistrations();
    // The device's identifier must not depend on the machine the tests run on.
    CSRPPasswordHelper::SetSystemIdProvider(
        [](const std::wstring&, const CSRPPasswordHelper::HashFunction&) {
          return std::wstring(L"test-system-id");
        });
    settings = Open();
    ASSERT_NE(settings, nullptr);
  }
  void TearDown() override {
    settings.reset();
    CSRPPasswordHelper::SetSystemIdProvider({});
    ClearSettingsRegistrations();
  }

  std::shared_ptr<StandaloneSettings> Open() {
    StandaloneSettingsOptions options;
    options.machineSettingsPath = dir.PathOf("global.conf");
    return CreateStandaloneSettings(kVersion, kssettings::SettingsEdition::Default, options);
  }

  TByteArrayPtrTuple Record(kssettings::ISettings& from) {
    return from.GetByteArrayPtrTuple(ksclientbase::kPermanentPasswordKey);
  }

  // Whether `record` is a verifier of `password` for this device.
  static bool Verifies(kssettings::ISettings& from, const TByteArrayPtrTuple& record,
                       const std::string& password) {
    const auto [verifier, salt] = CSRPPasswordHelper::ReadVerifierRecord(record);
    const std::wstring identifier = from.GetString(ksclientbase::kSRPPasswordMachineIdentifierKey);
    return ksstd::ByteArrayTupleToVector(verifier) ==
           ksstd::ByteArrayTupleToVector(ksencrypt::SRP::CreatePasswordVerifier(
               salt, identifier, ksstd::Utf8ToWide(password)));
  }

  // Every file the settings layer left in the directory, as text.
  std::string AllFiles() const {
    std::string text;
    for (const auto& entry : std::filesystem::directory_iterator(dir.Path())) {
      if (entry.is_regular_file()) {
        text += dir.ReadText(entry.path().filename().string());
      }
    }
    return text;
  }

  ksstd::testing::CapturingLog log;
  ksstd::testing::TempDir dir{"ks-permanent-password"};
  std::shared_ptr<StandaloneSettings> settings;
};

TEST_F(PermanentPasswordStoreTest, StoresOnlyTheVerifierRecordAndItSurvivesARestart) {
  const std::string password = "Unattend-42x";
  const std::string dateBefore = ksstd::WideToUtf8(settings->GetString(ksclientbase::kPermanentPasswordDateKey));

  EXPECT_EQ(Create(settings)->SetPassword(password), kPasswordStored);

  EXPECT_TRUE(Verifies(*settings, Record(*settings), password));
  EXPECT_NE(ksstd::WideToUtf8(settings->GetString(ksclientbase::kPermanentPasswordDateKey)), dateBefore);
  EXPECT_EQ(AllFiles().find(password), std::string::npos);
  for (const auto& line : log.Lines()) {
    EXPECT_EQ(line.message.find(ksstd::Utf8ToWide(password)), std::wstring::npos) << line.message;
  }

  // A fresh settings object reads the file, not the image of the first one.
  const std::vector<unsigned char> stored = ksstd::ByteArrayTupleToVector(Record(*settings));
  settings.reset();
  settings = Open();
  ASSERT_NE(settings, nullptr);
  EXPECT_EQ(ksstd::ByteArrayTupleToVector(Record(*settings)), stored);
  EXPECT_TRUE(Verifies(*settings, Record(*settings), password));
}

TEST_F(PermanentPasswordStoreTest, GoneSettingsAreReportedOnlyAfterTheRulesPass) {
  const struct {
    std::string password;
    int32_t result;
  } cases[] = {
      {"Unattend-42x", kSettingsUnavailable},
      {"unattended", kPasswordRejected},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.password);
    EXPECT_EQ(Create(std::weak_ptr<kssettings::ISettings>())->SetPassword(c.password), c.result);

    std::shared_ptr<kssettings::ISettings> shortLived = Open();
    ASSERT_NE(shortLived, nullptr);
    std::unique_ptr<PermanentPassword> module = Create(shortLived);
    const std::weak_ptr<kssettings::ISettings> watch = shortLived;
    shortLived.reset();
    // The fixture's object shares the file image but not the ownership.
    EXPECT_TRUE(watch.expired());
    EXPECT_EQ(module->SetPassword(c.password), c.result);
  }
  EXPECT_EQ(ksstd::ByteArrayTupleSize(Record(*settings)), 0u);
}

TEST_F(PermanentPasswordStoreTest, PolicyKeepsTheOldPasswordWhileTheStoreWasAsked) {
  ASSERT_EQ(Create(settings)->SetPassword("Old-pass-1A"), kPasswordStored);
  settings->SetPropertyValueInternal(ksclientbase::kPersonalPasswordDisableOptionKey,
                                     kssettings::PropertyValue(true), false,
                                     kssettings::PropertyChangedBy::User);
  const std::string fileBefore = dir.ReadText("global.conf");
  log.Clear();

  EXPECT_EQ(Create(settings)->SetPassword("New-pass-2B"), kPasswordStored);

  EXPECT_TRUE(Verifies(*settings, Record(*settings), "Old-pass-1A"));
  EXPECT_EQ(dir.ReadText("global.conf"), fileBefore);
  EXPECT_TRUE(log.Contains(L"Permanent password change is not possible because of policy enforcement!",
                           kslogging::Info));
}

// The file cannot be replaced while the writer's temporary name is taken by
// a directory, which neither it nor the superuser can open as a file. The
// settings keep the change and write it with their next write, at the
// latest when the settings object goes; the file is never left half written.
TEST_F(PermanentPasswordStoreTest, WriteFailureKeepsTheFileWholeUntilAWriteSucceeds) {
  const struct {
    const char* name;
    bool clearedBeforeRelease;
    const char* passwordAfterRestart;
  } cases[] = {
      {"obstacle gone before the settings are released", true, "New-pass-2B"},
      {"every write fails", false, "Old-pass-1A"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    settings.reset();
    std::filesystem::remove(dir.PathOf("global.conf"));
    settings = Open();
    ASSERT_NE(settings, nullptr);
    ASSERT_EQ(Create(settings)->SetPassword("Old-pass-1A"), kPasswordStored);
    const std::string fileBefore = dir.ReadText("global.conf");
    const std::string blocker = dir.PathOf("global.conf." + std::to_string(::getpid()));
    ASSERT_EQ(::mkdir(blocker.c_str(), 0700), 0);

    // The store gives no outcome back: having asked it is all the module
    // can report.
    EXPECT_EQ(Create(settings)->SetPassword("New-pass-2B"), kPasswordStored);
    EXPECT_EQ(dir.ReadText("global.conf"), fileBefore);

    if (c.clearedBeforeRelease) {
      ASSERT_EQ(::rmdir(blocker.c_str()), 0);
      settings.reset();
    } else {
      settings.reset();
      ASSERT_EQ(::rmdir(blocker.c_str()), 0);
    }
    EXPECT_EQ(AllFiles().find("New-pass-2B"), std::string::npos);
    settings = Open();
    ASSERT_NE(settings, nullptr);
    EXPECT_TRUE(Verifies(*settings, Record(*settings), c.passwordAfterRestart));
  }
}

}  // namespace
}  // namespace ksvornick::PermanentPassword
