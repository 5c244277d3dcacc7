#include "agent/framework/localnetwork/settings_change_broadcaster.h"

#include "settings/core/settings_object.h"
#include "settings/shared/property_change_command.h"
#include "wire/bcommand.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ksnetwork {
namespace {

namespace flags = kssettings::flags;
using ksbcommand::BCommand;
using kssettings::PropertyChangedBy;
using kssettings::PropertyValue;

std::shared_ptr<kssettings::Settings> MakeSettings() {
  auto settings = std::make_shared<kssettings::Settings>(L"Test", kssettings::kMachineSettingsKind,
                                                         std::vector<kssettings::ISettingsConverterPtr>{}, true,
                                                         kssettings::SettingsEdition::Default, nullptr);
  settings->RegisterProperty(L"Shared", PropertyValue(false), flags::kKindBool | flags::kMachineSettings);
  settings->RegisterProperty(L"Count", PropertyValue(std::int32_t{0}), flags::kKindInt | flags::kMachineSettings);
  settings->RegisterProperty(L"Token", PropertyValue(std::wstring()),
                             flags::kKindString | flags::kMachineSettings | flags::kEncryptedPadded);
  settings->RegisterProperty(L"Local", PropertyValue(false),
                             flags::kKindBool | flags::kMachineSettings | ksshared::kPropertyNotOfferedToPeersB);
  return settings;
}

void Set(kssettings::ISettings& settings, const std::wstring& key, const PropertyValue& value) {
  settings.SetPropertyValueInternal(key, value, false, PropertyChangedBy::Logic);
}

struct Sent {
  std::wstring key;
  std::optional<PropertyValue> value;
  std::optional<PropertyValue> previous;
};

class SettingsChangeBroadcasterTest : public ::testing::Test {
 protected:
  SettingsChangeBroadcaster::Send Recorder() {
    return [this](BCommand& command) {
      EXPECT_EQ(command.GetCommandClass(), 1);
      EXPECT_EQ(command.GetCommandType(), ksshared::kControlPropertyChanged);
      sent.push_back({std::get<1>(command.GetParamString(ksshared::kParamPropertyKey)),
                      ksbcommand::GetParamAny(command, ksshared::kParamPropertyValue,
                                              ksshared::kParamPropertyValueKind),
                      ksbcommand::GetParamAny(command, ksshared::kParamPropertyPrevious,
                                              ksshared::kParamPropertyPreviousKind)});
    };
  }

  std::vector<Sent> sent;
};

TEST_F(SettingsChangeBroadcasterTest, SendsChangesOfSharedPropertiesWithTheirPreviousValue) {
  const auto settings = MakeSettings();
  SettingsChangeBroadcaster broadcaster(Recorder());
  broadcaster.Follow(settings);

  Set(*settings, L"Shared", PropertyValue(true));
  Set(*settings, L"Count", PropertyValue(std::int32_t{5}));
  // Secrets and process-local keys stay in the daemon.
  Set(*settings, L"Token", PropertyValue(std::wstring(L"s3cret")));
  Set(*settings, L"Local", PropertyValue(true));

  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].key, L"Shared");
  EXPECT_EQ(sent[0].value, PropertyValue(true));
  EXPECT_EQ(sent[0].previous, PropertyValue(false));
  EXPECT_EQ(sent[1].key, L"Count");
  EXPECT_EQ(sent[1].value, PropertyValue(std::int32_t{5}));
  EXPECT_EQ(sent[1].previous, PropertyValue(std::int32_t{0}));
}

TEST_F(SettingsChangeBroadcasterTest, TheFilterNarrowsTheChangesButNotTheCurrentValues) {
  const auto settings = MakeSettings();
  SettingsChangeBroadcaster broadcaster(Recorder());
  broadcaster.Follow(settings, [](const std::wstring& key, kssettings::PropertyFlags) { return key == L"Count"; });

  Set(*settings, L"Shared", PropertyValue(true));
  Set(*settings, L"Token", PropertyValue(std::wstring(L"s3cret")));
  EXPECT_TRUE(sent.empty());

  // A command that connects gets what differs from the defaults, secrets
  // excepted; "Count" still has its default.
  broadcaster.SendCurrentValues();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].key, L"Shared");
  EXPECT_EQ(sent[0].value, PropertyValue(true));
  EXPECT_EQ(sent[0].previous, PropertyValue());
}

TEST_F(SettingsChangeBroadcasterTest, NothingIsSentOnceStoppedOrGone) {
  const auto settings = MakeSettings();
  {
    SettingsChangeBroadcaster broadcaster(Recorder());
    broadcaster.Follow(settings);
    broadcaster.Stop();
    Set(*settings, L"Shared", PropertyValue(true));
    broadcaster.SendCurrentValues();
    broadcaster.Follow(settings);
    Set(*settings, L"Count", PropertyValue(std::int32_t{1}));
    EXPECT_TRUE(sent.empty());
  }
  {
    SettingsChangeBroadcaster broadcaster(Recorder());
    broadcaster.Follow(settings);
  }
  Set(*settings, L"Shared", PropertyValue(false));
  EXPECT_TRUE(sent.empty());
}

TEST_F(SettingsChangeBroadcasterTest, ASettingsObjectThatWentAwayIsSkipped) {
  auto settings = MakeSettings();
  SettingsChangeBroadcaster broadcaster(Recorder());
  broadcaster.Follow(settings);
  Set(*settings, L"Shared", PropertyValue(true));
  settings.reset();
  broadcaster.SendCurrentValues();
  EXPECT_EQ(sent.size(), 1u);
}

}  // namespace
}  // namespace ksnetwork
