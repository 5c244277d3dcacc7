#include "agent/framework/sensors/remote_sensor_configuration.h"

#include "base/string_conversion.h"
#include "base/testing/capturing_log.h"
#include "base/testing/wait_until.h"
#include "iot/sensorpolicy/testing/fake_sensor_policy_consumer.h"
#include "settings/core/settings_object.h"

#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <string>
#include <vector>

namespace ksvornick::RemoteSensorConfiguration {
namespace {

namespace flags = kssettings::flags;
using T = OutOfSessionModuleType;

// The IoT API module's consumer offers the sensor-policy interface beside
// its others.
class IotApiConsumer : public IOutOfSessionModuleConsumer, public ksvornick::testing::FakeSensorPolicyConsumer {};

class Provider : public IOutOfSessionModuleProvider {
 public:
  std::shared_ptr<IOutOfSessionModuleConsumer> GetModule(T type) override {
    return type == T::IotApi ? iotApi : nullptr;
  }
  std::shared_ptr<IotApiConsumer> iotApi = std::make_shared<IotApiConsumer>();
};

std::string Policy(const std::string& value) {
  return R"({"Settings":[{"Key":"IoTSensorPolicy","Value":")" + value + R"("}]})";
}

class RemoteSensorConfigurationTest : public ::testing::Test {
 protected:
  RemoteSensorConfigurationTest() {
    m_Settings->RegisterProperty(L"IoTSensor", kssettings::PropertyValue(std::wstring()),
                                 flags::kMachineSettings | flags::kKindString);
  }

  std::shared_ptr<RemoteSensorConfiguration> Create() {
    ModuleArguments<T::RemoteSensorConfiguration> arguments;
    arguments.provider = m_Provider;
    arguments.machineSettings = m_Settings;
    return RemoteSensorConfiguration::Factory(arguments);
  }
  void SetPolicy(const std::string& text) {
    m_Settings->SetPropertyValueInternal(L"IoTSensor", kssettings::PropertyValue(ksstd::Utf8ToWide(text)), true,
                                         kssettings::PropertyChangedBy::Logic);
  }
  std::vector<std::string> Received() const { return m_Provider->iotApi->Received(); }

  ksstd::testing::CapturingLog m_Log;
  std::shared_ptr<Provider> m_Provider = std::make_shared<Provider>();
  std::shared_ptr<kssettings::Settings> m_Settings = std::make_shared<kssettings::Settings>(
      L"test", kssettings::kMachineSettingsKind, std::vector<kssettings::ISettingsConverterPtr>{}, false,
      kssettings::SettingsEdition::Default, nullptr);
};

TEST_F(RemoteSensorConfigurationTest, HandsValidPoliciesOnInArrivalOrder) {
  const auto module = Create();
  ASSERT_NE(module, nullptr);
  EXPECT_EQ(module->GetModuleType(), T::RemoteSensorConfiguration);
  EXPECT_EQ(module->GetConsumer(), nullptr);
  ASSERT_TRUE(module->Start());

  SetPolicy(Policy("first configuration"));
  SetPolicy(Policy("second configuration"));
  ASSERT_TRUE(ksstd::testing::WaitUntil([&] { return Received().size() == 2; }));
  EXPECT_EQ(Received(), (std::vector<std::string>{"first configuration", "second configuration"}));
  module->Stop();
}

TEST_F(RemoteSensorConfigurationTest, InvalidPoliciesAreDroppedWithTheirReason) {
  const struct {
    const char* name;
    std::string policy;
    std::wstring log;
    int level;
  } cases[] = {
      {"not JSON", "{\"Settings\": [", L"Got error while parsing received policies: Policy Data: {\"Settings\": [, Error is: ",
       kslogging::Error},
      {"not an object", "[1]", L"ValidatePolicyData in not an object: [[1]]", kslogging::Verbose},
      {"no Settings", R"({"Other":1})", L"ValidatePolicyData no member Settings: [{\"Other\":1}]", kslogging::Verbose},
      {"Settings not an array", R"({"Settings":{}})", L"ValidatePolicyData Settings is not an array: [{\"Settings\":{}}]",
       kslogging::Verbose},
      {"two settings",
       R"({"Settings":[{"Key":"IoTSensorPolicy","Value":"a"},{"Key":"IoTSensorPolicy","Value":"b"}]})",
       L"IoTSensor policy should have one setting: [[{\"Key\":\"IoTSensorPolicy\",\"Value\":\"a\"},"
       L"{\"Key\":\"IoTSensorPolicy\",\"Value\":\"b\"}]]",
       kslogging::Verbose},
      {"no settings", R"({"Settings":[]})", L"IoTSensor policy should have one setting: [[]]", kslogging::Verbose},
      {"no Value", R"({"Settings":[{"Key":"IoTSensorPolicy"}]})",
       L"ValidatePolicyData no member Value: [{\"Key\":\"IoTSensorPolicy\"}]", kslogging::Verbose},
      {"element not an object", R"({"Settings":["IoTSensorPolicy"]})",
       L"ValidatePolicyData no member Value: [\"IoTSensorPolicy\"]", kslogging::Verbose},
      {"no Key", R"({"Settings":[{"Value":"a"}]})", L"ValidatePolicyData no member Key: [{\"Value\":\"a\"}]",
       kslogging::Verbose},
      {"Key only begins with the policy name", R"({"Settings":[{"Key":"IoTSensorPolicyX","Value":"a"}]})",
       L"ValidatePolicyData invalid Key: [{\"Key\":\"IoTSensorPolicyX\",\"Value\":\"a\"}]", kslogging::Verbose},
      {"Key not a text", R"({"Settings":[{"Key":15,"Value":"a"}]})", L"ValidatePolicyData invalid Key: [",
       kslogging::Verbose},
      {"Value not a text", R"({"Settings":[{"Key":"IoTSensorPolicy","Value":{"a":1}}]})",
       L"ValidatePolicyData Value is not a text: [", kslogging::Verbose},
  };
  const auto module = Create();
  ASSERT_TRUE(module->Start());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    m_Log.Clear();
    SetPolicy(c.policy);
    EXPECT_TRUE(m_Log.Contains(c.log, c.level));
    EXPECT_EQ(module->GetSensorsConfigurationSetting(), "");
  }
  // An empty configuration is no configuration either.
  SetPolicy(Policy(""));
  // Only a valid policy reaches the control interface; it also proves that
  // nothing before it was queued.
  SetPolicy(Policy("valid"));
  ASSERT_TRUE(ksstd::testing::WaitUntil([&] { return !Received().empty(); }));
  module->Stop();
  EXPECT_EQ(Received(), std::vector<std::string>{"valid"});
}

TEST_F(RemoteSensorConfigurationTest, StopInterruptsTheWaitingThreadAndEndsProcessing) {
  const auto module = Create();
  ASSERT_TRUE(module->Start());
  // Returns only after the join: a thread that kept waiting would hang here.
  module->Stop();
  EXPECT_TRUE(m_Log.Contains(L"SensorsSettingsProcessor::Run: thread interrupted", kslogging::Error));

  SetPolicy(Policy("after stop"));
  EXPECT_TRUE(module->Start());
  SetPolicy(Policy("after restart"));
  module->Stop();
  EXPECT_TRUE(Received().empty());
}

TEST_F(RemoteSensorConfigurationTest, NothingArrivesBeforeStart) {
  const auto module = Create();
  SetPolicy(Policy("too early"));
  EXPECT_EQ(module->GetSensorsConfigurationSetting(), "too early");
  ASSERT_TRUE(module->Start());
  SetPolicy(Policy("in time"));
  ASSERT_TRUE(ksstd::testing::WaitUntil([&] { return !Received().empty(); }));
  module->Stop();
  EXPECT_EQ(Received(), std::vector<std::string>{"in time"});
}

TEST_F(RemoteSensorConfigurationTest, AFailingConsumerDoesNotEndProcessing) {
  m_Provider->iotApi->onPolicy = [](const std::string& text) {
    if (text == "broken") {
      throw std::runtime_error("cannot apply");
    }
  };
  const auto module = Create();
  ASSERT_TRUE(module->Start());
  SetPolicy(Policy("broken"));
  SetPolicy(Policy("good"));
  ASSERT_TRUE(ksstd::testing::WaitUntil([&] { return Received().size() == 2; }));
  module->Stop();
  EXPECT_TRUE(m_Log.Contains(L"applying the sensor configuration failed: cannot apply", kslogging::Error));
}

TEST_F(RemoteSensorConfigurationTest, ControlInterfaceGoneEndsTheThreadAndRefusesStart) {
  const auto module = Create();
  ASSERT_TRUE(module->Start());
  m_Provider->iotApi.reset();
  SetPolicy(Policy("orphan"));
  ASSERT_TRUE(ksstd::testing::WaitUntil([&] {
    return m_Log.Contains(L"SensorsSettingsProcessor::Run: ControlMonitoringInterface Module already deleted",
                          kslogging::Error);
  }));
  module->Stop();
  EXPECT_FALSE(module->Start());
  EXPECT_TRUE(m_Log.Contains(L"RemoteSensorConfiguration::Start: ControlMonitoringInterface Module already deleted",
                             kslogging::Error));
}

TEST_F(RemoteSensorConfigurationTest, FactoryNeedsTheApiModuleAndTheSettings) {
  m_Provider->iotApi.reset();
  EXPECT_EQ(Create(), nullptr);
  EXPECT_TRUE(
      m_Log.Contains(L"RemoteSensorConfiguration: No API Module available or already deleted", kslogging::Info));

  m_Provider->iotApi = std::make_shared<IotApiConsumer>();
  m_Settings.reset();
  EXPECT_EQ(Create(), nullptr);
  EXPECT_TRUE(m_Log.Contains(L"RemoteSensorConfiguration: Settings object not available", kslogging::Error));
}

TEST_F(RemoteSensorConfigurationTest, SettingsGoneBeforeStart) {
  const auto module = Create();
  m_Settings.reset();
  EXPECT_FALSE(module->Start());
  EXPECT_EQ(module->GetSensorsConfigurationSetting(), "");
  EXPECT_TRUE(m_Log.Contains(L"RemoteSensorConfiguration::GetSensorsConfigurationSetting settingsPtr not available.",
                             kslogging::Info));
}

}  // namespace
}  // namespace ksvornick::RemoteSensorConfiguration
