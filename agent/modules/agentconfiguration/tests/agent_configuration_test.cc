#include "agent/modules/agentconfiguration/agent_configuration.h"

#include "agent/framework/module_makers.h"
#include "base/logging.h"
#include "base/testing/capturing_log.h"
#include "iot/remotesettings/testing/fake_remote_settings_subscription.h"

#include <json/reader.h>
#include <json/value.h>

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace ksvornick::AgentConfiguration {
namespace {

using Emission = std::pair<int, int>;
using FakeRemoteSettings = IoTRemoteSettings::testing::FakeRemoteSettingsSubscription;

constexpr wchar_t kWrongValue[] =
    L"[Vornick] AgentConfiguration::HandleSettings: Value is missing in json or has wrong type";
constexpr wchar_t kNotArray[] =
    L"[Vornick] AgentConfiguration::AgentConfigurationSettingsReceivedCallback: Settings is not array";
constexpr wchar_t kInvalidAccess[] = L"is not a valid access value";

std::wstring NotSupported(const std::wstring& key) {
  return L"[Vornick] AgentConfiguration::HandleSettings: Key [" + key + L"] is not supported";
}

Json::Value Parse(const std::string& text) {
  Json::Value value;
  std::istringstream stream(text);
  std::string errors;
  EXPECT_TRUE(Json::parseFromStream(Json::CharReaderBuilder(), stream, &value, &errors)) << text << errors;
  return value;
}

// The remote-settings module's consumer as the module manager hands it out.
class RemoteSettingsConsumer final : public IOutOfSessionModuleConsumer, public FakeRemoteSettings {};

class Provider final : public IOutOfSessionModuleProvider {
 public:
  std::shared_ptr<IOutOfSessionModuleConsumer> GetModule(OutOfSessionModuleType type) override {
    const auto found = modules.find(type);
    return found == modules.end() ? nullptr : found->second;
  }
  std::map<OutOfSessionModuleType, std::shared_ptr<IOutOfSessionModuleConsumer>> modules;
};

class AgentConfigurationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m_Module = AgentConfiguration::Create(m_RemoteSettings);
    ASSERT_TRUE(m_Module->Start());
    auto consumer = std::dynamic_pointer_cast<IAgentConfigurationConsumer>(m_Module->GetConsumer());
    ASSERT_TRUE(consumer);
    m_Subscription = consumer->SubscribeAccessChanged(
        [this](ksclientbase::RCAccessControl::WhatAccess what, ksclientbase::RCAccessControl::Access access) {
          m_Emitted.emplace_back(static_cast<int>(what), static_cast<int>(access));
        });
  }

  ksstd::testing::CapturingLog m_Log;
  const std::shared_ptr<RemoteSettingsConsumer> m_RemoteSettings = std::make_shared<RemoteSettingsConsumer>();
  std::shared_ptr<AgentConfiguration> m_Module;
  ksstd::SignalConnection m_Subscription;
  std::vector<Emission> m_Emitted;
};

struct DeliveryCase {
  const char* name;
  std::string json;
  std::vector<Emission> emitted;
  // Error lines expected, each once, in any order; no other Error line.
  std::vector<std::wstring> errors;
};

TEST_F(AgentConfigurationTest, DeliveriesAreValidatedElementByElement) {
  const std::vector<DeliveryCase> cases = {
      {"allowed", R"([{"Key":"FileTransferAccessControl","Value":0}])", {{0, 0}}, {}},
      {"after confirmation", R"([{"Key":"FileTransferAccessControl","Value":1}])", {{0, 1}}, {}},
      {"denied", R"([{"Key":"FileTransferAccessControl","Value":2}])", {{0, 2}}, {}},
      {"integral floating point", R"([{"Key":"FileTransferAccessControl","Value":2.0}])", {{0, 2}}, {}},
      {"empty array", "[]", {}, {}},
      {"value as text", R"([{"Key":"FileTransferAccessControl","Value":"2"}])", {}, {kWrongValue}},
      {"value missing", R"([{"Key":"FileTransferAccessControl"}])", {}, {kWrongValue}},
      {"value beyond 32 bits", R"([{"Key":"FileTransferAccessControl","Value":4294967295}])", {}, {kWrongValue}},
      {"fractional value", R"([{"Key":"FileTransferAccessControl","Value":1.5}])", {}, {kWrongValue}},
      {"boolean value", R"([{"Key":"FileTransferAccessControl","Value":true}])", {}, {kWrongValue}},
      {"null value", R"([{"Key":"FileTransferAccessControl","Value":null}])", {}, {kWrongValue}},
      {"object value", R"([{"Key":"FileTransferAccessControl","Value":{"v":1}}])", {}, {kWrongValue}},
      {"access value out of range", R"([{"Key":"FileTransferAccessControl","Value":3}])", {}, {kInvalidAccess}},
      {"negative access value", R"([{"Key":"FileTransferAccessControl","Value":-1}])", {}, {kInvalidAccess}},
      {"unknown key", R"([{"Key":"RemoteControlAccess","Value":1}])", {}, {NotSupported(L"RemoteControlAccess")}},
      {"key in other case",
       R"([{"Key":"filetransferaccesscontrol","Value":1}])",
       {},
       {NotSupported(L"filetransferaccesscontrol")}},
      {"element without key before a good one",
       R"([{"Value":1},{"Key":"FileTransferAccessControl","Value":1}])",
       {{0, 1}},
       {NotSupported(L"")}},
      {"key that is no text", R"([{"Key":7,"Value":1}])", {}, {NotSupported(L"")}},
      {"elements that are no objects",
       R"([5,"FileTransferAccessControl",null,[1]])",
       {},
       {NotSupported(L""), NotSupported(L""), NotSupported(L""), NotSupported(L"")}},
      {"bad element does not stop later ones",
       R"([{"Key":"FileTransferAccessControl","Value":"x"},{"Key":"FileTransferAccessControl","Value":2},)"
       R"({"Key":"FileTransferAccessControl","Value":0}])",
       {{0, 2}, {0, 0}},
       {kWrongValue}},
      {"single object", R"({"Key":"FileTransferAccessControl","Value":2})", {}, {kNotArray}},
      {"number", "2", {}, {kNotArray}},
      {"null", "null", {}, {kNotArray}},
  };
  for (const DeliveryCase& c : cases) {
    SCOPED_TRACE(c.name);
    m_Emitted.clear();
    m_Log.Clear();
    m_RemoteSettings->Deliver(Parse(c.json));
    EXPECT_EQ(m_Emitted, c.emitted);
    std::vector<std::wstring> errorLines;
    for (const auto& line : m_Log.Lines()) {
      if (line.level == kslogging::Error) {
        errorLines.push_back(line.message);
      }
    }
    ASSERT_EQ(errorLines.size(), c.errors.size());
    for (const std::wstring& expected : c.errors) {
      EXPECT_TRUE(m_Log.Contains(expected, kslogging::Error)) << std::string(expected.begin(), expected.end());
    }
  }
}

TEST_F(AgentConfigurationTest, SameValueDeliveredTwiceIsPublishedTwice) {
  const Json::Value value = Parse(R"([{"Key":"FileTransferAccessControl","Value":1}])");
  m_RemoteSettings->Deliver(value);
  m_RemoteSettings->Deliver(value);
  EXPECT_EQ(m_Emitted, (std::vector<Emission>{{0, 1}, {0, 1}}));
}

TEST_F(AgentConfigurationTest, DeliveryIsLoggedCompactAndLongSettingsAreCut) {
  m_RemoteSettings->Deliver(Parse(R"([ {"Key" : "FileTransferAccessControl", "Value" : 1} ])"));
  EXPECT_TRUE(
      m_Log.Contains(L"[Vornick] AgentConfiguration::HandleSettings: Agent configuration received remote "
                     L"settings with value [{\"Key\":\"FileTransferAccessControl\",\"Value\":1}].",
                     kslogging::Verbose));

  m_Log.Clear();
  const std::string longKey(100000, 'k');
  m_RemoteSettings->Deliver(Parse("[{\"Key\":\"" + longKey + "\",\"Value\":1}]"));
  for (const auto& line : m_Log.Lines()) {
    EXPECT_LT(line.message.size(), 5000u);
  }
  EXPECT_TRUE(m_Log.Contains(L"...] is not supported", kslogging::Error));

  // A cut never splits a character: the key of two-byte characters is cut
  // after a whole one.
  m_Log.Clear();
  std::string wideKey = "k";
  for (int i = 0; i < 200; ++i) {
    wideKey += "\xc3\xa9";  // é
  }
  m_RemoteSettings->Deliver(Parse("[{\"Key\":\"" + wideKey + "\",\"Value\":1}]"));
  EXPECT_TRUE(m_Log.Contains(L"Key [k" + std::wstring(127, L'\u00e9') + L"...] is not supported", kslogging::Error));
}

TEST_F(AgentConfigurationTest, WithoutSubscriberNothingIsPublishedOrLogged) {
  m_Subscription.Disconnect();
  m_Log.Clear();
  m_RemoteSettings->Deliver(Parse(R"([{"Key":"FileTransferAccessControl","Value":1}])"));
  EXPECT_TRUE(m_Emitted.empty());
  for (const auto& line : m_Log.Lines()) {
    EXPECT_LT(line.level, kslogging::Info) << std::string(line.message.begin(), line.message.end());
  }
}

TEST_F(AgentConfigurationTest, StopEndsDeliveriesAndStartResumesThem) {
  const Json::Value value = Parse(R"([{"Key":"FileTransferAccessControl","Value":2}])");
  m_Module->Stop();
  EXPECT_FALSE(m_RemoteSettings->HasSubscribers());
  m_RemoteSettings->Deliver(value);
  EXPECT_TRUE(m_Emitted.empty());

  ASSERT_TRUE(m_Module->Start());
  ASSERT_TRUE(m_Module->Start());  // a second start replaces, not adds, the subscription
  m_RemoteSettings->Deliver(value);
  EXPECT_EQ(m_Emitted, (std::vector<Emission>{{0, 2}}));
}

TEST_F(AgentConfigurationTest, ReleasedModuleIsNotCalledAndItsConsumerHandsOutNothing) {
  const std::shared_ptr<IOutOfSessionModuleConsumer> consumer = m_Module->GetConsumer();
  m_Module.reset();
  m_RemoteSettings->Deliver(Parse(R"([{"Key":"FileTransferAccessControl","Value":2}])"));
  EXPECT_TRUE(m_Emitted.empty());
  auto configuration = std::dynamic_pointer_cast<IAgentConfigurationConsumer>(consumer);
  ASSERT_TRUE(configuration);
  EXPECT_FALSE(configuration->SubscribeAccessChanged([](auto, auto) {}).IsConnected());
}

TEST(AgentConfigurationStartTest, FailsWhenTheRemoteSettingsModuleIsGoneOrRefuses) {
  auto remoteSettings = std::make_shared<RemoteSettingsConsumer>();
  auto module = AgentConfiguration::Create(remoteSettings);
  remoteSettings->refuse = true;
  EXPECT_FALSE(module->Start());
  remoteSettings.reset();
  EXPECT_FALSE(module->Start());
}

TEST(AgentConfigurationFactoryTest, NeedsTheRemoteSettingsModule) {
  ksstd::testing::CapturingLog log;
  const auto provider = std::make_shared<Provider>();
  const std::wstring missing = L"[Vornick] AgentConfiguration::Factory: No IoTRemoteSettings Module available";

  EXPECT_FALSE(AgentConfiguration::Factory(provider));
  EXPECT_TRUE(log.Contains(missing, kslogging::Error));

  // A module of that type without the agent configurations counts as missing.
  log.Clear();
  provider->modules[OutOfSessionModuleType::IoTRemoteSettings] = std::make_shared<IOutOfSessionModuleConsumer>();
  EXPECT_FALSE(AgentConfiguration::Factory(provider));
  EXPECT_TRUE(log.Contains(missing, kslogging::Error));

  log.Clear();
  auto remoteSettings = std::make_shared<RemoteSettingsConsumer>();
  provider->modules[OutOfSessionModuleType::IoTRemoteSettings] = remoteSettings;
  const auto module = AgentConfiguration::Factory(provider);
  ASSERT_TRUE(module);
  EXPECT_TRUE(
      log.Contains(L"[Vornick] AgentConfiguration::Create: AgentConfiguration OOS module created.", kslogging::Info));
  EXPECT_EQ(module->GetModuleType(), OutOfSessionModuleType::AgentConfiguration);
  EXPECT_TRUE(module->Start());
  EXPECT_TRUE(remoteSettings->HasSubscribers());
}

TEST(AgentConfigurationMakerTest, InstalledMakerBuildsTheModuleFromTheProvider) {
  ResetModuleMakers();
  InstallAgentConfigurationMaker();
  const auto maker = FindModuleMaker<OutOfSessionModuleType::AgentConfiguration>();
  ASSERT_TRUE(maker);
  const auto provider = std::make_shared<Provider>();
  provider->modules[OutOfSessionModuleType::IoTRemoteSettings] = std::make_shared<RemoteSettingsConsumer>();
  ModuleArguments<OutOfSessionModuleType::AgentConfiguration> arguments;
  arguments.provider = provider;
  const auto module = (*maker)(arguments);
  ASSERT_TRUE(module);
  EXPECT_EQ(module->GetModuleType(), OutOfSessionModuleType::AgentConfiguration);
  ResetModuleMakers();
}

}  // namespace
}  // namespace ksvornick::AgentConfiguration
