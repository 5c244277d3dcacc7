#include "settings/configuration/configuration_country.h"

#include "base/testing/capturing_log.h"
#include "settings/core/settings_object.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace ksconfiguration {
namespace {

constexpr kssettings::PropertyFlags kMachineString = 0x800000001;

class DecisionValueRecorder final : public IConfigurationHub {
 public:
  void RegisterForFeature(uint32_t, RegisteredCallback, DataCallback) override {}
  void SetDecisionDataValue(const ValueMap& values) override { set.push_back(values); }
  void ClearDecisionDataValue(const std::vector<uint32_t>&) override {}
  void HandleIPCConnect() override {}
  void HandleIPCResponse(const ksbcommand::BCommand&) override {}
  void SendToConfigurationHandler(ksbcommand::BCommand&, const ResponseCallback&) override {}

  std::vector<ValueMap> set;
};

class ConfigurationCountryTest : public ::testing::Test {
 protected:
  ConfigurationCountryTest() {
    settings_->RegisterProperty(kPublicIPCountrySetting, kssettings::PropertyValue(L""), kMachineString);
  }

  void SetCountry(const std::wstring& code) {
    settings_->SetPropertyValueInternal(kPublicIPCountrySetting, kssettings::PropertyValue(code), false,
                                        kssettings::PropertyChangedBy::User);
  }

  static ValueMap Country(const std::string& code) { return ValueMap{{7, TypedValue::String(code)}}; }

  ksstd::testing::CapturingLog log_;
  std::shared_ptr<kssettings::Settings> settings_ = std::make_shared<kssettings::Settings>(
      L"machine", 1, std::vector<kssettings::ISettingsConverterPtr>{}, false, kssettings::SettingsEdition::Default,
      nullptr);
  std::shared_ptr<DecisionValueRecorder> hub_ = std::make_shared<DecisionValueRecorder>();
};

TEST_F(ConfigurationCountryTest, EveryChangeSetsTheLowerCasedCode) {
  auto country = ConfigurationCountry::Create(settings_, hub_);
  EXPECT_TRUE(log_.Contains(L"CountryCode empty!", kslogging::Verbose));
  EXPECT_TRUE(hub_->set.empty());

  SetCountry(L"DE");
  SetCountry(L"Fr");
  EXPECT_EQ(hub_->set, (std::vector<ValueMap>{Country("de"), Country("fr")}));
  EXPECT_TRUE(log_.Contains(L"Received country code from IPAddressProvider. Country=DE", kslogging::Verbose));
  EXPECT_TRUE(log_.Contains(L"Sent request to ConfigurationProvider with latest country code", kslogging::Verbose));

  // Gone: its observer no longer runs.
  country.reset();
  SetCountry(L"AT");
  EXPECT_EQ(hub_->set.size(), 2u);
}

TEST_F(ConfigurationCountryTest, CodeKnownAtStartIsSentAtOnce) {
  SetCountry(L"AT");
  auto country = ConfigurationCountry::Create(settings_, hub_);
  EXPECT_EQ(hub_->set, (std::vector<ValueMap>{Country("at")}));
  // A second Init replaces the observer instead of adding one.
  country->Init();
  SetCountry(L"CH");
  EXPECT_EQ(hub_->set, (std::vector<ValueMap>{Country("at"), Country("at"), Country("ch")}));
}

TEST_F(ConfigurationCountryTest, WithoutHubNothingIsSent) {
  SetCountry(L"AT");
  auto country = ConfigurationCountry::Create(settings_, nullptr);
  EXPECT_TRUE(log_.Contains(L"Locking of this instance failed!", kslogging::Verbose));
}

}  // namespace
}  // namespace ksconfiguration
