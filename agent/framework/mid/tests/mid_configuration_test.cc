#include "agent/framework/mid_configuration.h"

#include "agent/framework/mid/mid_handlings.h"
#include "agent/framework/vornick_device.h"
#include "base/testing/capturing_log.h"
#include "settings/core/settings_object.h"
#include "system/machineid/mid_handling_factory.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace ksvornick {
namespace {

namespace flags = kssettings::flags;

class FakeDevice : public IVornickDevice {
 public:
  explicit FakeDevice(std::string typeName) : m_TypeName(std::move(typeName)) {}
  bool HasFeature(std::int32_t) override { return false; }
  std::string GetDeviceTypeName() override { return m_TypeName; }
  std::string GetHardwareModel() override { return {}; }
  std::string GetOsName() override { return {}; }
  std::string GetInfoFilePath() override { return {}; }
  std::wstring GetMachineIdentifier() override { return L"machine-identifier"; }
  std::wstring GetMachineIdentifierV2() override { return L"second-identifier"; }
  std::string GetIdentityText() override { return "abc"; }
  bool UsesAdapterAddress() override { return false; }

 private:
  const std::string m_TypeName;
};

std::shared_ptr<kssettings::Settings> MachineSettings(const std::optional<std::wstring>& deploymentId,
                                                      const std::optional<std::wstring>& attractionGuid) {
  auto settings = std::make_shared<kssettings::Settings>(L"test", kssettings::kMachineSettingsKind,
                                                         std::vector<kssettings::ISettingsConverterPtr>{}, false,
                                                         kssettings::SettingsEdition::Default, nullptr);
  if (deploymentId) {
    settings->RegisterProperty(L"CompanyDeploymentID", kssettings::PropertyValue(*deploymentId),
                               flags::kMachineSettings | flags::kKindString);
  }
  if (attractionGuid) {
    settings->RegisterProperty(L"MIDAttractionGUID", kssettings::PropertyValue(*attractionGuid),
                               flags::kMachineSettings | flags::kKindString);
  }
  return settings;
}

// Records what the configuration registers instead of the process-wide
// registration.
struct Registered {
  std::vector<std::shared_ptr<ksnetwork::IMIDHandlingFactory>> factories;
  MIDConfiguration::Registration Recorder() {
    return [this](std::shared_ptr<ksnetwork::IMIDHandlingFactory> factory) { factories.push_back(factory); };
  }
};

TEST(MIDConfigurationTest, OrdinaryDeviceRegistersTheDeviceFactoryWithTheAdapterValues) {
  Registered registered;
  MIDConfiguration configuration({}, registered.Recorder());
  ASSERT_TRUE(configuration.Configure(std::make_shared<FakeDevice>("GenericLinuxDevice")));

  ASSERT_EQ(registered.factories.size(), 1u);
  EXPECT_EQ(registered.factories[0], configuration.GetFactory());
  const auto& factory = *registered.factories[0];
  EXPECT_EQ(factory.GetMIDFlags(), kDeviceMIDFlags);
  const std::wstring v1 = factory.CreateMIDHandling(1, nullptr, nullptr)->GetMID();
  const std::wstring v2 = factory.CreateMIDHandling(2, nullptr, nullptr)->GetMID();
  EXPECT_EQ(v1.substr(9, 32), FitMIDField(L"machine-identifier", 32));
  EXPECT_EQ(v2.substr(9, 32), FitMIDField(L"second-identifier", 32));
}

TEST(MIDConfigurationTest, JumpTargetIsIdentifiedByItsDeployment) {
  Registered registered;
  const auto settings = MachineSettings(L"Ab:C-1", L"guid");
  MIDConfiguration configuration(settings, registered.Recorder());
  FakeDevice device("JumpTarget");
  // The daemon's core calls this entry point.
  ASSERT_TRUE(configuration.Setup(device));

  ASSERT_EQ(registered.factories.size(), 1u);
  EXPECT_EQ(registered.factories[0]->GetMIDFlags(), kContainerMIDFlags);
  EXPECT_EQ(registered.factories[0]->CreateMIDHandling(0, nullptr, nullptr)->GetMID(),
            L"container00" L"ab:c~1" + std::wstring(95, L'~'));
}

TEST(MIDConfigurationTest, JumpTargetWithoutBothDeploymentValuesFails) {
  const struct {
    const char* name;
    std::shared_ptr<kssettings::Settings> settings;
  } cases[] = {
      {"attraction value empty", MachineSettings(L"deployment", L"")},
      {"deployment empty", MachineSettings(L"", L"guid")},
      {"neither registered", MachineSettings(std::nullopt, std::nullopt)},
      {"no machine settings", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ksstd::testing::CapturingLog log;
    Registered registered;
    MIDConfiguration configuration(c.settings, registered.Recorder());
    EXPECT_FALSE(configuration.Configure(std::make_shared<FakeDevice>("JumpTarget")));
    EXPECT_TRUE(log.Contains(L"[Vornick] CompanyDeploymentID and/or MIDAttractionGUID missing for JumpTarget!",
                             kslogging::Error));
    EXPECT_TRUE(registered.factories.empty());
    EXPECT_EQ(configuration.GetFactory(), nullptr);
  }
}

TEST(MIDConfigurationTest, RegistersProcessWideByDefault) {
  const auto configuration = CreateMIDConfiguration({});
  ASSERT_TRUE(configuration->Configure(std::make_shared<FakeDevice>("GenericLinuxDevice")));
  EXPECT_EQ(ksnetwork::GetMIDHandlingFactory(), configuration->GetFactory());
  EXPECT_EQ(ksnetwork::GetRegisteredMIDFlags(), kDeviceMIDFlags);
  ksnetwork::RegisterMIDHandlingFactory(nullptr);
}

TEST(MIDConfigurationTest, MissingDeviceIsAProgrammingError) {
  MIDConfiguration configuration({}, [](auto) {});
  EXPECT_THROW(configuration.Configure(std::shared_ptr<IVornickDevice>()), std::logic_error);
}

}  // namespace
}  // namespace ksvornick
