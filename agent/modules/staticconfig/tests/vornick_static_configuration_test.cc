#include "agent/modules/staticconfig/vornick_static_configuration.h"

#include "base/logging.h"
#include "base/string_conversion.h"
#include "base/testing/capturing_log.h"
#include "base/testing/temp_dir.h"
#include "settings/core/settings_object.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <ostream>
#include <memory>
#include <string>
#include <vector>

namespace kssettings {
// Readable failure output for value comparisons.
void PrintTo(const PropertyValue& value, std::ostream* os) {
  *os << ksstd::WideToUtf8(PropertyValueKindName(value.Index())) << ' ' << ksstd::WideToUtf8(PropertyValueToDumpText(value));
}
}  // namespace kssettings

namespace ksvornick::VornickConfiguration {
namespace {

using kssettings::PropertyValue;
namespace flags = kssettings::flags;

constexpr kssettings::PropertyFlags kBool = flags::kMachineSettings | flags::kKindBool;
constexpr kssettings::PropertyFlags kInt = flags::kMachineSettings | flags::kKindInt;
constexpr kssettings::PropertyFlags kString = flags::kMachineSettings | flags::kKindString;
constexpr kssettings::PropertyFlags kDouble = flags::kMachineSettings | flags::kKindDouble;
constexpr kssettings::PropertyFlags kIntList = kInt | flags::kVector;
constexpr kssettings::PropertyFlags kStringList = kString | flags::kVector;

const wchar_t kAccessControlType[] = L"AccessControl\\AC_Server_AccessControlType";

// A machine settings object with the properties the files below aim at.
std::shared_ptr<kssettings::Settings> MakeSettings() {
  auto settings = std::make_shared<kssettings::Settings>(
      L"MachineSettings", kssettings::kMachineSettingsKind,
      std::vector<kssettings::ISettingsConverterPtr>{}, false, kssettings::SettingsEdition::Default,
      nullptr);
  settings->RegisterProperty(L"EnableRemoteShell", PropertyValue(false), kBool);
  settings->RegisterProperty(L"EnableAppControl", PropertyValue(true), kBool);
  settings->RegisterProperty(L"RemoteShellLoginShell", PropertyValue(L""), kString);
  settings->RegisterProperty(kAccessControlType, PropertyValue(std::int32_t{0}), kInt);
  settings->RegisterProperty(L"Limit", PropertyValue(std::int32_t{0}), kInt);
  settings->RegisterProperty(L"Nested\\Deep\\Value", PropertyValue(std::int32_t{0}), kInt);
  settings->RegisterProperty(L"Ratio", PropertyValue(0.0), kDouble);
  settings->RegisterProperty(L"AllowedPorts", PropertyValue(TIntVector{}), kIntList);
  settings->RegisterProperty(L"TrustedHosts", PropertyValue(kssettings::TStringVector{}), kStringList);
  settings->RegisterProperty(L"SecretToken", PropertyValue(L""), kString | flags::kEncryptedPadded);
  return settings;
}

class StaticConfigurationTest : public ::testing::Test {
 protected:
  std::int32_t LoadText(const std::string& text) {
    dir_.WriteText("agent.conf", text);
    return Load();
  }
  std::int32_t Load() { return VornickStaticConfiguration(settings_, Path()).Load(); }
  std::string Path() const { return dir_.PathOf("agent.conf"); }

  // Keys the file pinned, with their values.
  std::map<std::wstring, PropertyValue> Pinned() {
    std::map<std::wstring, PropertyValue> pinned;
    settings_->EnumerateProperties(
        [this, &pinned](const std::wstring& key, kssettings::PropertyFlags, const PropertyValue& value) {
          if (settings_->IsPropertyEnforced(key)) {
            pinned.emplace(key, value);
          }
        },
        false);
    return pinned;
  }

  bool LoggedFromHere() const {
    for (const auto& line : log_.Lines()) {
      if (line.message.find(L"[VornickStaticConfiguration]") != std::wstring::npos ||
          line.message.find(L"[ConfigurationFileParser]") != std::wstring::npos) {
        return true;
      }
    }
    return false;
  }

  ksstd::testing::CapturingLog log_;
  ksstd::testing::TempDir dir_{"ks-staticconfig"};
  std::shared_ptr<kssettings::Settings> settings_ = MakeSettings();
};

struct FileCase {
  const char* name;
  std::string text;
  std::int32_t code;
  std::map<std::wstring, PropertyValue> pinned;
  std::vector<std::wstring> logged;
};

TEST_F(StaticConfigurationTest, FilesPinTheSettingsTheyName) {
  const std::vector<FileCase> cases = {
      {"section RemoteTerminal maps to the remote shell switch",
       "[RemoteTerminal]\nEnableRemoteShell = true\nRemoteShellLoginShell = \"/bin/sh\"\n",
       kLoadSucceeded,
       {{L"EnableRemoteShell", true}, {L"RemoteShellLoginShell", L"/bin/sh"}},
       {L"[VornickStaticConfiguration] SetPropertyValue EnableRemoteShell",
        L"[ConfigurationFileParser] Property RemoteTerminal\\EnableRemoteShell(=>EnableRemoteShell) Value 'true'"}},
      {"a word where a bool is declared is refused",
       "[RemoteTerminal]\nEnableRemoteShell = \"yes\"\n",
       kLoadNothingWritten,
       {},
       {L"[VornickStaticConfiguration] Could not convert value from EnableRemoteShell",
        L"[VornickStaticConfiguration] Settings domain is empty."}},
      {"flat section key is renamed to its settings key",
       "[General]\nAccessControlType = 2\n",
       kLoadSucceeded,
       {{kAccessControlType, std::int32_t{2}}},
       {L"[ConfigurationFileParser] Property AccessControlType(=>AccessControl\\AC_Server_AccessControlType) Value '2'"}},
      {"the same key in another section names no property",
       "[Other]\nAccessControlType = 2\n",
       kLoadNothingWritten,
       {},
       {L"[VornickStaticConfiguration] No property with this name Other\\AccessControlType found."}},
      {"nested tables and a section named after the key's first part",
       "[Nested.Deep]\nValue = 5\n[AccessControl]\nAC_Server_AccessControlType = 1\n",
       kLoadSucceeded,
       {{L"Nested\\Deep\\Value", std::int32_t{5}}, {kAccessControlType, std::int32_t{1}}},
       {}},
      {"integer list drops the tokens that are no numbers",
       "AllowedPorts = [1, \"x\", 3]\n",
       kLoadSucceeded,
       {{L"AllowedPorts", TIntVector{1, 3}}},
       {L"VornickConfiguration -> ConvertScalar exception: "}},
      {"string list keeps blanks inside quotes",
       "TrustedHosts = [\"a b\", \"c\"]\n",
       kLoadSucceeded,
       {{L"TrustedHosts", kssettings::TStringVector{L"a b", L"c"}}},
       {}},
      {"integer beyond 32 bits is not set, the rest applies",
       "Limit = 2147483648\nEnableAppControl = false\n",
       kLoadSucceeded,
       {{L"EnableAppControl", false}},
       {L"[VornickStaticConfiguration] Could not convert value from Limit"}},
      {"smallest 32-bit integer and bool written as a digit",
       "Limit = -2147483648\nEnableAppControl = 0\n",
       kLoadSucceeded,
       {{L"Limit", std::int32_t{-2147483647 - 1}}, {L"EnableAppControl", false}},
       {}},
      {"signed integer text and a digit other than 0 or 1 for a bool",
       "Limit = \"+12\"\nEnableAppControl = 2\n",
       kLoadSucceeded,
       {{L"Limit", std::int32_t{12}}},
       {L"[VornickStaticConfiguration] Could not convert value from EnableAppControl"}},
      {"a property of an unsupported type and an unknown key are skipped",
       "Ratio = 1.5\nNoSuchKey = 1\nLimit = 3\n",
       kLoadSucceeded,
       {{L"Limit", std::int32_t{3}}},
       {L"[VornickStaticConfiguration] Could not convert value from Ratio",
        L"[VornickStaticConfiguration] No property with this name NoSuchKey found."}},
      {"of two leaves naming one key the first in the file wins",
       "General.EnableAppControl = false\nEnableAppControl = true\n",
       kLoadSucceeded,
       {{L"EnableAppControl", false}},
       {}},
      {"the first wins in the other order too",
       "EnableAppControl = false\n[General]\nEnableAppControl = true\n",
       kLoadSucceeded,
       {{L"EnableAppControl", false}},
       {}},
      {"empty file", "", kLoadSucceeded, {}, {L"[VornickStaticConfiguration] No properties recognized."}},
      {"comments and an empty section only",
       "# pinned settings\n\n[General]\n# none yet\n",
       kLoadSucceeded,
       {},
       {L"[VornickStaticConfiguration] No properties recognized."}},
  };
  for (const FileCase& c : cases) {
    SCOPED_TRACE(c.name);
    settings_ = MakeSettings();
    log_.Clear();
    EXPECT_EQ(LoadText(c.text), c.code);
    EXPECT_EQ(Pinned(), c.pinned);
    EXPECT_EQ(settings_->HasEnforcedDomains(), !c.pinned.empty());
    for (const std::wstring& line : c.logged) {
      EXPECT_TRUE(log_.Contains(line)) << ksstd::WideToUtf8(line);
    }
  }
}

TEST_F(StaticConfigurationTest, PinnedValueWinsOverStoredOneAndRefusesChanges) {
  settings_->SetPropertyValueInternal(L"EnableRemoteShell", false, false,
                                      kssettings::PropertyChangedBy::User);
  ASSERT_EQ(LoadText("[RemoteTerminal]\nEnableRemoteShell = true\n"), kLoadSucceeded);
  EXPECT_TRUE(settings_->GetBool(L"EnableRemoteShell"));
  EXPECT_TRUE(log_.Contains(L"PropertyHandler::AddDomains: MachineSettings", kslogging::Info));

  settings_->SetPropertyValueInternal(L"EnableRemoteShell", false, false,
                                      kssettings::PropertyChangedBy::User);
  EXPECT_TRUE(log_.Contains(L"PropertyHandler tried to change enforced property 'EnableRemoteShell'",
                            kslogging::Error));
  EXPECT_TRUE(settings_->GetBool(L"EnableRemoteShell"));
}

TEST_F(StaticConfigurationTest, MalformedFileNamesLineAndKeyAndChangesNothing) {
  settings_->SetPropertyValueInternal(L"Limit", std::int32_t{9}, false,
                                      kssettings::PropertyChangedBy::User);
  EXPECT_EQ(LoadText("EnableAppControl = false\nAccessControlType = = 3\n"), kLoadInternalError);
  EXPECT_FALSE(settings_->HasEnforcedDomains());
  EXPECT_EQ(settings_->GetInt(L"Limit"), 9);
  EXPECT_TRUE(settings_->GetBool(L"EnableAppControl"));

  const std::wstring prefix = L"[ConfigurationFileParser] Error parsing INI file " +
                              ksstd::Utf8ToWide(Path()) + L": ";
  bool found = false;
  for (const auto& line : log_.Lines()) {
    if (line.message.rfind(prefix, 0) == 0) {
      found = true;
      EXPECT_EQ(line.level, kslogging::Error);
      // The parser's text points at the line and shows it, key included.
      EXPECT_NE(line.message.find(L"2 | AccessControlType = = 3"), std::wstring::npos)
          << ksstd::WideToUtf8(line.message);
    }
  }
  EXPECT_TRUE(found);
}

TEST_F(StaticConfigurationTest, MissingFileIsReportedOnlyByItsCode) {
  EXPECT_EQ(Load(), kLoadFileNotFound);
  EXPECT_FALSE(LoggedFromHere());
  EXPECT_FALSE(settings_->HasEnforcedDomains());
}

TEST_F(StaticConfigurationTest, FilesThatCannotBeTrustedAreNotRead) {
  const std::string valid = "EnableAppControl = false\n";
  struct RefusedCase {
    const char* name;
    std::function<void()> prepare;
  };
  const std::vector<RefusedCase> cases = {
      {"symbolic link to a valid file",
       [&] {
         dir_.WriteText("elsewhere.conf", valid);
         ASSERT_EQ(::symlink(dir_.PathOf("elsewhere.conf").c_str(), Path().c_str()), 0);
       }},
      {"dangling symbolic link",
       [&] { ASSERT_EQ(::symlink(dir_.PathOf("nothing").c_str(), Path().c_str()), 0); }},
      {"directory", [&] { ASSERT_EQ(::mkdir(Path().c_str(), 0755), 0); }},
      // Opened without O_NONBLOCK this would hang: no writer ever comes.
      {"FIFO", [&] { ASSERT_EQ(::mkfifo(Path().c_str(), 0644), 0); }},
      {"group-writable file",
       [&] {
         dir_.WriteText("agent.conf", valid);
         ASSERT_EQ(::chmod(Path().c_str(), 0664), 0);
       }},
      {"world-writable file",
       [&] {
         dir_.WriteText("agent.conf", valid);
         ASSERT_EQ(::chmod(Path().c_str(), 0646), 0);
       }},
  };
  for (const RefusedCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(Path());
    settings_ = MakeSettings();
    log_.Clear();
    c.prepare();
    EXPECT_EQ(Load(), kLoadFileNotFound);
    EXPECT_TRUE(log_.Contains(L"[VornickStaticConfiguration] Error opening INI file " +
                                  ksstd::Utf8ToWide(Path()),
                              kslogging::Error));
    EXPECT_FALSE(settings_->HasEnforcedDomains());
  }
}

TEST_F(StaticConfigurationTest, FileSizeIsBounded) {
  const std::string entry = "EnableAppControl = false\n";
  std::string text = entry + "#";
  text.append(kMaxStaticConfigurationBytes - text.size() - 1, 'x');
  text += '\n';
  ASSERT_EQ(text.size(), kMaxStaticConfigurationBytes);
  EXPECT_EQ(LoadText(text), kLoadSucceeded);
  EXPECT_FALSE(settings_->GetBool(L"EnableAppControl"));

  settings_ = MakeSettings();
  text.insert(text.begin() + static_cast<std::ptrdiff_t>(entry.size()), ' ');
  EXPECT_EQ(LoadText(text), kLoadInternalError);
  EXPECT_FALSE(settings_->HasEnforcedDomains());
}

TEST_F(StaticConfigurationTest, GoneSettingsObjectIsAnInternalError) {
  dir_.WriteText("agent.conf", "EnableAppControl = false\n");
  std::weak_ptr<kssettings::Settings> gone;
  {
    auto shortLived = MakeSettings();
    gone = shortLived;
  }
  EXPECT_EQ(VornickStaticConfiguration(gone, Path()).Load(), kLoadInternalError);
  EXPECT_TRUE(log_.Contains(L"[VornickStaticConfiguration]: Settings not found.", kslogging::Error));
}

TEST_F(StaticConfigurationTest, DaemonEntryPointAppliesTheFile) {
  dir_.WriteText("agent.conf", "[General]\nAccessControlType = 3\n");
  const std::shared_ptr<kssettings::ISettings> settings = settings_;
  EXPECT_EQ(RunStaticConfiguration(Path(), settings), kLoadSucceeded);
  EXPECT_EQ(settings_->GetInt(kAccessControlType), 3);
  EXPECT_EQ(RunStaticConfiguration(dir_.PathOf("absent.conf"), settings), kLoadFileNotFound);
  EXPECT_EQ(RunStaticConfiguration(Path(), nullptr), kLoadInternalError);
}

TEST_F(StaticConfigurationTest, EncryptedPropertyValueStaysOutOfTheLog) {
  ASSERT_EQ(LoadText("SecretToken = \"hunter2\"\nLimit = 4\n"), kLoadSucceeded);
  EXPECT_EQ(settings_->GetString(L"SecretToken"), L"hunter2");
  EXPECT_TRUE(log_.Contains(L"[ConfigurationFileParser] Property SecretToken Value '*****'"));
  EXPECT_TRUE(log_.Contains(L"[ConfigurationFileParser] Property Limit Value '4'"));
  EXPECT_EQ(log_.Count(L"hunter2"), 0u);
}

TEST(StaticConfigurationValueTest, ValueTextsConvertByDeclaredKind) {
  ksstd::testing::CapturingLog log;
  struct ValueCase {
    std::string text;
    kssettings::PropertyFlags flags;
    std::optional<PropertyValue> expected;
  };
  const std::vector<ValueCase> cases = {
      {"-0", kInt, PropertyValue(std::int32_t{0})},
      {"007", kInt, PropertyValue(std::int32_t{7})},
      {" 5", kInt, std::nullopt},
      {"5x", kInt, std::nullopt},
      {"2.0", kInt, std::nullopt},
      {"", kString, std::nullopt},
      {"True", kBool, std::nullopt},
      {"1", kBool, PropertyValue(true)},
      {"Grüße", kString, PropertyValue(L"Grüße")},
      {"\"a\\\"b\" c", kStringList, PropertyValue(kssettings::TStringVector{L"a\"b", L"c"})},
      {"\"a\\\\b\"", kStringList, PropertyValue(kssettings::TStringVector{L"a\\b"})},
      {"\"a\\qb\"", kStringList, std::nullopt},
      {"x y", kIntList, std::nullopt},
      {"7 8", kIntList, PropertyValue(TIntVector{7, 8})},
      {"7", flags::kMachineSettings | flags::kKindInt64, std::nullopt},
  };
  for (const ValueCase& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(ConvertStaticConfigurationValue(c.text, c.flags), c.expected);
  }
  EXPECT_TRUE(log.Contains(L"VornickConfiguration -> ConvertToVector exception: ", kslogging::Error));
}

}  // namespace
}  // namespace ksvornick::VornickConfiguration
