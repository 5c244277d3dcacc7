#include "system/facts/device_data.h"
#include "system/facts/device_language.h"

#include "base/testing/capturing_log.h"
#include "system/facts/tests/fixture_tree.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

namespace {

using kssystem::testing::FixtureTree;
using namespace std::string_literals;

class FakeSettings : public kssystem::ISettingsTextReader {
 public:
  explicit FakeSettings(std::map<std::wstring, std::wstring> values) : m_Values(std::move(values)) {}
  std::wstring GetTextSetting(const std::wstring& key) const override {
    const auto it = m_Values.find(key);
    return it == m_Values.end() ? std::wstring() : it->second;
  }

 private:
  std::map<std::wstring, std::wstring> m_Values;
};

class FixedUserLanguage : public kslanguageutils::IUserLanguage {
 public:
  explicit FixedUserLanguage(std::wstring language) : m_Language(std::move(language)) {}
  std::wstring GetLanguageFromLocale() const override { return m_Language; }
  std::wstring GetSecondaryLanguage() const override { return std::wstring(); }

 private:
  std::wstring m_Language;
};

TEST(LanguageCodes, IndexAndValidity) {
  struct Case {
    std::wstring code;
    int index;
    bool valid;
  };
  const Case cases[] = {
      {L"KS_INTL", 0, false}, {L"", 1, false},     {L"en", 2, true},    {L"de", 3, true},  {L"tr", 15, true},
      {L"ru", 16, true},      {L"sr", 29, true},   {L"zhCN", 33, true}, {L"zhTW", 34, true}, {L"zhHK", 35, false},
      {L"EN", 35, false},     {L"en_US", 35, false}, {L"xx", 35, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(kslanguageutils::GetLanguageIndex(c.code), c.index) << c.code;
    EXPECT_EQ(kslanguageutils::IsValidLanguage(c.code), c.valid) << c.code;
  }
}

TEST(LanguageControl, ChoiceThenSettingThenLocale) {
  struct Case {
    std::wstring choice;
    std::wstring setting;
    std::wstring locale;
    std::wstring expected;
  };
  const Case cases[] = {
      {L"de", L"ja", L"fr", L"de"},
      {L"KS_INTL", L"ja", L"fr", L"ja"},
      {L"xx", L"", L"fr", L"fr"},
      {L"", L"ja", L"fr", L"ja"},
      {L"", L"Japanese", L"zhCN", L"zhCN"},
      {L"", L"", L"zhHK", L""},
      {L"", L"KS_INTL", L"", L""},
  };
  for (const Case& c : cases) {
    FakeSettings settings({{L"LastSelectedLanguage", c.setting}});
    ksstd::testing::CapturingLog log;
    kslanguageutils::LanguageControl control(settings, std::make_unique<FixedUserLanguage>(c.locale), c.choice);
    EXPECT_EQ(control.GetDeviceLanguage(), c.expected) << c.choice << "/" << c.setting << "/" << c.locale;
    EXPECT_TRUE(log.Contains(L"LanguageControl: device language is '" + c.expected + L"'", 100));
  }
}

TEST(LanguageControl, RegistersItsSetting) {
  struct Recorder : kssystem::ISettingsKeyRegistration {
    void RegisterBoolSetting(const std::wstring&, bool, std::uint64_t) override { ++others; }
    void RegisterIntSetting(const std::wstring&, std::int32_t, std::uint64_t) override { ++others; }
    void RegisterTextSetting(const std::wstring& key, const std::wstring& value, std::uint64_t flags) override {
      texts[key] = {value, flags};
    }
    std::map<std::wstring, std::pair<std::wstring, std::uint64_t>> texts;
    int others = 0;
  } recorder;
  kslanguageutils::RegisterLanguageSettings(recorder);
  EXPECT_EQ(recorder.others, 0);
  ASSERT_EQ(recorder.texts.size(), 1u);
  EXPECT_EQ(recorder.texts[L"LastSelectedLanguage"], (std::pair<std::wstring, std::uint64_t>(L"", 0x840000009)));
}

TEST(DeviceData, DeviceTreeOnArmAndDmiOtherwise) {
  const std::map<std::string, std::string> dmi = {
      {"/sys/class/dmi/id/sys_vendor", "QEMU\n"},
      {"/sys/class/dmi/id/product_name", "Standard PC (Q35 + ICH9, 2009)\n"},
      {"/sys/class/dmi/id/product_family", "Virtual\0\n"s}};
  const std::map<std::string, std::string> board = {
      {"/proc/device-tree/compatible", "raspberrypi,4-model-b\0brcm,bcm2711\0"s},
      {"/proc/device-tree/model", "Raspberry Pi 4 Model B Rev 1.4\0"s}};
  std::map<std::string, std::string> both = dmi;
  both.insert(board.begin(), board.end());
  std::map<std::string, std::string> singleEntry = dmi;
  singleEntry["/proc/device-tree/compatible"] = "dummy-virt\0"s;

  struct Case {
    const char* name;
    std::map<std::string, std::string> files;
    bool arm;
    std::string manufacturer;
    std::string model;
    std::string family;
  };
  const Case cases[] = {
      {"x86 with DMI", both, false, "QEMU", "Standard PC (Q35 + ICH9, 2009)", "Virtual"},
      {"arm board", both, true, "raspberrypi", "4-model-b", "Raspberry Pi 4 Model B Rev 1.4"},
      {"arm, one compatible piece", singleEntry, true, "QEMU", "Standard PC (Q35 + ICH9, 2009)", "Virtual"},
      {"arm, no device tree", dmi, true, "QEMU", "Standard PC (Q35 + ICH9, 2009)", "Virtual"},
      {"x86 without DMI", {}, false, "", "", ""},
  };
  for (const Case& c : cases) {
    FixtureTree tree(c.files);
    ksstd::testing::CapturingLog log;
    ksdevicedata::DeviceDataLinux data(tree.Root(), c.arm);
    data.Init();
    EXPECT_EQ(data.GetManufacturer(), c.manufacturer) << c.name;
    EXPECT_EQ(data.GetModelName(), c.model) << c.name;
    EXPECT_EQ(data.GetSystemFamily(), c.family) << c.name;
    EXPECT_TRUE(log.Contains(c.arm ? L"Fetching DeviceInfo for ARM" : L"Fetching DeviceInfo for X86_64", 100));
  }
}

TEST(DeviceData, EmptyValuesAreLoggedEmpty) {
  FixtureTree tree;
  ksstd::testing::CapturingLog log;
  ksdevicedata::DeviceDataLinux data(tree.Root(), false);
  data.Init();
  EXPECT_TRUE(log.Contains(L"DeviceDataLinux::Init: Manufacturer:  SystemFamily:  ModelName: ", 100));
}

TEST(DeviceData, ReadDeviceFileLine) {
  FixtureTree tree({{"/a", "first\nsecond\n"}, {"/b", "model\0"s}, {"/c", "two zeros\0\0"s}, {"/d", ""}});
  EXPECT_EQ(ksdevicedata::ReadDeviceFileLine(tree.Root() + "/a"), "first");
  EXPECT_EQ(ksdevicedata::ReadDeviceFileLine(tree.Root() + "/b"), "model");
  EXPECT_EQ(ksdevicedata::ReadDeviceFileLine(tree.Root() + "/c"), "two zeros\0"s);
  EXPECT_EQ(ksdevicedata::ReadDeviceFileLine(tree.Root() + "/d"), "");
  EXPECT_EQ(ksdevicedata::ReadDeviceFileLine(tree.Root() + "/missing"), "");
}

TEST(DeviceData, ThisMachine) {
  const auto data = ksdevicedata::CreateDeviceData();
  ASSERT_NE(data, nullptr);
  // Containers may have no DMI files; whatever is read is one line.
  EXPECT_EQ(data->GetManufacturer().find('\n'), std::string::npos);
  EXPECT_EQ(data->GetModelName().find('\n'), std::string::npos);
}

}  // namespace
