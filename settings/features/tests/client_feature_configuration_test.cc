#include "settings/features/client_feature_configuration.h"

#include "base/byte_array.h"
#include "base/testing/capturing_log.h"
#include "base/testing/manual_dispatcher.h"
#include "ipc/configuration/configuration_hub.h"
#include "ipc/testing/fake_inter_process_base.h"
#include "settings/core/settings_object.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace ksclientbase {
namespace {

using ksconfiguration::kValueBool;
using ksconfiguration::kValueBytes;
using ksconfiguration::kValueString;
using ksconfiguration::kValueUInt32;
using ksinterprocessbase::testing::FakeInterProcessBase;
namespace flags = kssettings::flags;
using Bytes = std::vector<unsigned char>;

constexpr wchar_t kBlockConditions[] = L"ConfigurationEnableSessionSecurityBlockConditions";  // 1, kept
constexpr wchar_t kOptOutDisabled[] = L"ConfigurationOneUIOptOutDisabled";                   // 20, reset
constexpr wchar_t kTryPhase[] = L"ConfigurationTryOneUIPhase";                               // 24, reset
constexpr wchar_t kPromoteData[] = L"ConfigurationPromoteOneUIData";                         // 37, kept
constexpr wchar_t kToggleFlags[] = L"SerializedFeatureToggleFlags";

class FeatureTestSettings final : public kssettings::Settings {
 public:
  FeatureTestSettings()
      : Settings(L"test", kssettings::kUserSettingsKind, {}, false, kssettings::SettingsEdition::Default, nullptr) {
    RegisterProperty(kBlockConditions, false, flags::kUserSettings | flags::kKindBool);
    RegisterProperty(kOptOutDisabled, true, flags::kUserSettings | flags::kKindBool);
    RegisterProperty(kTryPhase, int32_t{7}, flags::kUserSettings | flags::kKindInt);
    RegisterProperty(kPromoteData, L"", flags::kUserSettings | flags::kKindString);
    RegisterProperty(kToggleFlags, ksstd::ByteArrayTupleFromVector({0xAA}),
                     flags::kUserSettings | flags::kKindByteArray);
  }
};

ksstd::ByteArrayTuple BoolItem(int32_t key, bool v) {
  ksbcommand::BCommand item(ksconfiguration::kConfigurationItemType, ksconfiguration::kConfigurationItemClass);
  item.SetParamInt(1, key);
  item.SetParamBool(2, v);
  return item.Serialize();
}

ksstd::ByteArrayTuple UIntItem(int32_t key, uint32_t v) {
  ksbcommand::BCommand item(ksconfiguration::kConfigurationItemType, ksconfiguration::kConfigurationItemClass);
  item.SetParamInt(1, key);
  item.SetParamUInt(2, v);
  return item.Serialize();
}

ksstd::ByteArrayTuple StringItem(int32_t key, std::string_view v) {
  ksbcommand::BCommand item(ksconfiguration::kConfigurationItemType, ksconfiguration::kConfigurationItemClass);
  item.SetParamInt(1, key);
  item.SetParamBuffer(2, v);
  return item.Serialize();
}

class ClientFeatureConfigurationTest : public ::testing::Test {
 protected:
  void SetUp() override { ksinterprocessbase::SetCurrentIpc(m_Ipc); }
  void TearDown() override {
    m_Handler.reset();
    ksinterprocessbase::SetCurrentIpc(nullptr);
  }

  // One delivery from the hub, handled on the dispatcher.
  void Deliver(const std::vector<ksstd::ByteArrayTuple>& items) {
    ksbcommand::BCommand command(ksconfiguration::kControlConfigurationHub, 1);
    command.SetParamInt(1, ksconfiguration::kActionFeatureData);
    command.SetParamInt(4, kClientFeatureAdapterId);
    command.SetParamVectorOfByteArray(5, items);
    m_Hub->HandleIPCResponse(command);
    m_Dispatcher->RunQueued();
  }

  std::shared_ptr<FakeInterProcessBase> m_Ipc = std::make_shared<FakeInterProcessBase>();
  std::shared_ptr<ksconfiguration::InterProcessConfigurationHub> m_Hub =
      std::make_shared<ksconfiguration::InterProcessConfigurationHub>([] { return 1; });
  std::shared_ptr<ksstd::testing::ManualDispatcher> m_Dispatcher =
      std::make_shared<ksstd::testing::ManualDispatcher>();
  std::shared_ptr<FeatureTestSettings> m_Settings = std::make_shared<FeatureTestSettings>();
  std::unique_ptr<ClientFeatureConfigurationHandlerImpl> m_Handler;

  void MakeHandler() {
    m_Handler = std::make_unique<ClientFeatureConfigurationHandlerImpl>(
        ksstd::nn_checked(std::shared_ptr<kssettings::ISettings>(m_Settings)),
        ksstd::nn_checked(std::shared_ptr<ksstd::IDispatcher>(m_Dispatcher)),
        ksstd::nn_checked(std::shared_ptr<ksconfiguration::IConfigurationHub>(m_Hub)));
  }
};

TEST_F(ClientFeatureConfigurationTest, WritesEachKindToItsSettingAndPacksTrueFlags) {
  MakeHandler();
  Deliver({BoolItem(1, true), BoolItem(20, false), BoolItem(56, true), BoolItem(13, false), UIntItem(24, 0xFFFFFFFE),
           StringItem(37, "gr\xC3\xBC\xC3\x9F")});

  EXPECT_TRUE(m_Settings->GetBool(kBlockConditions));
  EXPECT_FALSE(m_Settings->GetBool(kOptOutDisabled));
  EXPECT_EQ(-2, m_Settings->GetInt(kTryPhase)) << "stored as a 32-bit integer";
  EXPECT_EQ(L"gr\u00FC\u00DF", m_Settings->GetString(kPromoteData));
  EXPECT_EQ((Bytes{0x02, 0, 0, 0, 0, 0, 0, 0x01}),
            ksstd::ByteArrayTupleToVector(m_Settings->GetByteArrayPtrTuple(kToggleFlags)));
}

TEST_F(ClientFeatureConfigurationTest, AbsentValuesResetOnlyKeysMarkedForReset) {
  MakeHandler();
  Deliver({BoolItem(1, true), BoolItem(20, false), UIntItem(24, 3), StringItem(37, "x"), BoolItem(6, true)});
  const Bytes flagsBefore = ksstd::ByteArrayTupleToVector(m_Settings->GetByteArrayPtrTuple(kToggleFlags));

  Deliver({BoolItem(1, false)});  // every bool present is false

  EXPECT_FALSE(m_Settings->GetBool(kBlockConditions));
  EXPECT_TRUE(m_Settings->GetBool(kOptOutDisabled)) << "reset to its default";
  EXPECT_EQ(7, m_Settings->GetInt(kTryPhase)) << "reset to its default";
  EXPECT_EQ(L"x", m_Settings->GetString(kPromoteData)) << "kept";
  EXPECT_EQ(flagsBefore, ksstd::ByteArrayTupleToVector(m_Settings->GetByteArrayPtrTuple(kToggleFlags)))
      << "no true flag: the packed flags keep their previous value";
}

TEST_F(ClientFeatureConfigurationTest, SubscribersAreToldOncePerChangeUntilTheyUnsubscribe) {
  MakeHandler();
  std::vector<uint32_t> phases;
  std::vector<std::string> texts;
  ksstd::SignalConnection phase = m_Handler->RegisterForFeatureFlag(
      24, kValueUInt32, [&](const FeatureValue& v) { phases.push_back(std::get<uint32_t>(v)); }, false);
  ksstd::SignalConnection text = m_Handler->RegisterForFeatureFlag(
      37, kValueString, [&](const FeatureValue& v) { texts.push_back(std::get<std::string>(v)); }, false);
  ASSERT_TRUE(phase.IsConnected());

  Deliver({UIntItem(24, 5), StringItem(37, "a")});
  Deliver({UIntItem(24, 5), StringItem(37, "a")});
  Deliver({UIntItem(24, 6), StringItem(37, "a")});
  Deliver({StringItem(37, "a")});  // 24 disappears: not signalled
  EXPECT_EQ((std::vector<uint32_t>{5, 6}), phases);
  EXPECT_EQ((std::vector<std::string>{"a"}), texts);

  phase.Disconnect();
  Deliver({UIntItem(24, 9), StringItem(37, "b")});
  EXPECT_EQ((std::vector<uint32_t>{5, 6}), phases);
  EXPECT_EQ((std::vector<std::string>{"a", "b"}), texts);
}

TEST_F(ClientFeatureConfigurationTest, ImmediateNotificationDoesNotCountAsSignalled) {
  MakeHandler();
  int silent = 0;
  ksstd::SignalConnection none = m_Handler->RegisterForFeatureFlag(
      40, kValueBool, [&](const FeatureValue&) { ++silent; }, true);
  EXPECT_EQ(0, silent) << "nothing present yet";

  Deliver({BoolItem(40, true), BoolItem(41, true)});
  std::vector<bool> seen;
  ksstd::SignalConnection late = m_Handler->RegisterForFeatureFlag(
      40, kValueBool, [&](const FeatureValue& v) { seen.push_back(std::get<bool>(v)); }, true);
  EXPECT_EQ((std::vector<bool>{true}), seen);
  // Feature 41 had no subscriber yet, so nothing was signalled for it.
  std::vector<bool> first;
  ksstd::SignalConnection fresh = m_Handler->RegisterForFeatureFlag(
      41, kValueBool, [&](const FeatureValue& v) { first.push_back(std::get<bool>(v)); }, true);
  EXPECT_EQ((std::vector<bool>{true}), first);

  Deliver({BoolItem(40, true), BoolItem(41, true)});
  EXPECT_EQ((std::vector<bool>{true}), seen) << "the first subscriber's signal already carried true";
  EXPECT_EQ(1, silent);
  EXPECT_EQ((std::vector<bool>{true, true}), first) << "the immediate call is not remembered as signalled";
}

TEST_F(ClientFeatureConfigurationTest, RefusesUnknownFeaturesAndWrongKinds) {
  MakeHandler();
  ksstd::testing::CapturingLog log;
  const std::wstring prefix =
      L"ksclientbase::ClientFeatureConfigurationHandlerImpl::ClientFeatureConfigurationAdapter::"
      L"RegisterForFeatureFlag: ";
  struct Case {
    ClientFeatureSetting feature;
    ksconfiguration::ConfigurationValueType kind;
    std::wstring line;
  } cases[] = {
      {2, kValueBool, L"no type found for feature setting 2"},
      {57, kValueBool, L"no type found for feature setting 57"},
      {24, kValueBool, L"type mismatch for feature setting 24, expected type 2, actual type 3"},
      {37, kValueBytes, L"type mismatch for feature setting 37, expected type 1, actual type 4"},
  };
  Deliver({BoolItem(2, true), UIntItem(24, 1), StringItem(37, "s")});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.feature);
    log.Clear();
    int calls = 0;
    const ksstd::SignalConnection connection =
        m_Handler->RegisterForFeatureFlag(c.feature, c.kind, [&](const FeatureValue&) { ++calls; }, true);
    EXPECT_FALSE(connection.IsConnected());
    EXPECT_TRUE(log.Contains(prefix + c.line, kslogging::Error));
    EXPECT_EQ(0, calls);
  }
}

TEST_F(ClientFeatureConfigurationTest, NothingArrivesAfterTheHandlerIsGone) {
  MakeHandler();
  ksbcommand::BCommand command(ksconfiguration::kControlConfigurationHub, 1);
  command.SetParamInt(1, ksconfiguration::kActionFeatureData);
  command.SetParamInt(4, kClientFeatureAdapterId);
  command.SetParamVectorOfByteArray(5, std::vector<ksstd::ByteArrayTuple>{BoolItem(1, true)});
  m_Hub->HandleIPCResponse(command);
  ASSERT_EQ(1u, m_Dispatcher->Pending());

  m_Handler.reset();
  m_Dispatcher->RunQueued();
  EXPECT_FALSE(m_Settings->GetBool(kBlockConditions)) << "a handler queued before the end does nothing";

  m_Hub->HandleIPCResponse(command);
  EXPECT_EQ(0u, m_Dispatcher->Pending());
}

}  // namespace
}  // namespace ksclientbase
