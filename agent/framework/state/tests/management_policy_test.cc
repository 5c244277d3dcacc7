#include "agent/framework/state/management_policy.h"

#include "agent/framework/managed_device.h"
#include "agent/framework/state_exporter.h"
#include "agent/framework/statistics_events_sender.h"
#include "base/testing/capturing_log.h"
#include "settings/clientbase/permanent_password.h"
#include "settings/clientbase/srp_verifier_record.h"
#include "settings/core/settings_object.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

namespace ksvornick {
namespace {

namespace flags = kssettings::flags;

class FakeFacade final : public IManagedDevice {
 public:
  bool IsDeviceManaged() override { return v1; }
  bool IsDeviceManagedV2() override { return v2; }
  ksstd::SignalConnection SubscribeDeviceManaged(FlagObserver observer, bool immediate) override {
    return Connect(m_V1Changed, std::move(observer), immediate, v1);
  }
  ksstd::SignalConnection SubscribeDeviceManagedV2(FlagObserver observer, bool immediate) override {
    return Connect(m_V2Changed, std::move(observer), immediate, v2);
  }
  void SetV1(bool value) {
    const bool old = v1.exchange(value);
    m_V1Changed(old, value);
  }
  void SetV2(bool value) {
    const bool old = v2.exchange(value);
    m_V2Changed(old, value);
  }

  std::atomic<bool> v1{false};
  std::atomic<bool> v2{false};

 private:
  using Signal = ksstd::DirectSignal<std::function<void(bool, bool)>>;
  static ksstd::SignalConnection Connect(Signal& signal, FlagObserver observer, bool immediate, bool value) {
    ksstd::SignalConnection connection = signal.Connect(observer);
    if (immediate) {
      observer(value, value);
    }
    return connection;
  }
  Signal m_V1Changed;
  Signal m_V2Changed;
};

class RecordingExporter final : public StateExporter::IStateExporter {
 public:
  void Start() override {}
  void SetStandardOutput(bool) override {}
  void PrintState() override {}
  void ReportOfflineAndUnassigned() override {}
  void SetRemoteAssignmentKey(const std::string& key) override { keys.push_back(key); }
  std::vector<std::string> keys;
};

class RecordingSender final : public ksvornickstatistics::IStatisticsSender {
 public:
  void SendEvent(std::int32_t kind) override { events.push_back(kind); }
  void SetDeviceTypeName(const std::string&) override {}
  void SetModelName(const std::string&) override {}
  void SetOsVersion(const std::string&) override {}
  void SetPackageName(const std::string&) override {}
  void SetProductBranding(const std::string&) override {}
  void SetPackageVersionNumber(const std::string&) override {}
  void SetIsDeviceManaged(bool value) override { managed = value; }
  void SetIsDeviceManagedV2(bool value) override { managedV2 = value; }
  void SetIsListeningForInvitations(bool value) override { listening = value; }
  void SetJumpGateAvailable(bool) override {}
  void SetJumpGateEnrolled(bool) override {}

  std::vector<std::int32_t> events;
  bool managed = false;
  bool managedV2 = false;
  bool listening = false;
};

std::shared_ptr<kssettings::Settings> MakeSettings(kssettings::PropertyFlags kind) {
  return std::make_shared<kssettings::Settings>(L"test", kind, std::vector<kssettings::ISettingsConverterPtr>{},
                                                false, kssettings::SettingsEdition::Default, nullptr);
}

void Set(kssettings::ISettings& settings, const std::wstring& key, const kssettings::PropertyValue& value) {
  settings.SetPropertyValueInternal(key, value, true, kssettings::PropertyChangedBy::Logic);
}

class ManagementPolicyTest : public ::testing::Test {
 protected:
  ManagementPolicyTest() {
    const auto machine = flags::kMachineSettings;
    m_Global->RegisterProperty(L"Security\\Security_Limit_Authentication_Level", std::int32_t{7},
                               machine | flags::kKindInt);
    m_Global->RegisterProperty(L"Is_Logged_In", false, machine | flags::kKindBool);
    const auto user = flags::kUserSettings;
    m_User->RegisterProperty(L"SessionPasswordText", std::wstring(), user | flags::kKindString);
    m_User->RegisterProperty(L"Security_PasswordStrength", std::int32_t{4}, user | flags::kKindInt);
    m_User->RegisterProperty(ksclientbase::kMIDAttractionGUIDKey, std::wstring(), user | flags::kKindString);
    m_User->RegisterProperty(ksclientbase::kSRPPasswordMachineIdentifierKey, std::wstring(), user | flags::kKindString);
    m_User->RegisterProperty(ksclientbase::kPermanentPasswordKey,
                             kssettings::PropertyValue(TByteArrayPtrTuple(0, nullptr)),
                             user | flags::kKindByteArray);
    m_User->RegisterProperty(ksclientbase::kPermanentPasswordDateKey, std::wstring(), user | flags::kKindString);
    m_User->RegisterProperty(ksclientbase::kPersonalPasswordDisableOptionKey, false, user | flags::kKindBool);
    ksclientbase::CSRPPasswordHelper::SetSystemIdProvider(
        [](const std::wstring&, const ksclientbase::CSRPPasswordHelper::HashFunction&) {
          return std::wstring(L"system-id");
        });
  }
  ~ManagementPolicyTest() override { ksclientbase::CSRPPasswordHelper::SetSystemIdProvider({}); }

  std::shared_ptr<ManagementPolicy> MakePolicy() {
    ManagementHooks hooks;
    hooks.globalSettings = [this] { return m_Global; };
    hooks.userSettings = [this] { return m_User; };
    hooks.hasDeviceFeature = [this](std::int32_t feature) { return feature == 9 && m_RenewalFeature; };
    hooks.setPasswordStrength = [this](std::int32_t strength) {
      m_Strengths.push_back(strength);
      Set(*m_User, L"Security_PasswordStrength", strength);
    };
    hooks.renewSessionPassword = [this] {
      ++m_Renewals;
      Set(*m_User, L"SessionPasswordText", std::wstring(L"Session-Pw-") + std::to_wstring(m_Renewals));
    };
    hooks.subscribeSessionEnded = [this](std::function<void()> callback) {
      return m_SessionEnded.Connect(std::move(callback));
    };
    hooks.stateExporter = [this] { return m_Exporter; };
    hooks.managedDevice = [this] { return m_Facade; };
    hooks.registerManagedDevice = [this] { ++m_Registrations; };
    hooks.networkControlState = [this] { return m_NetworkState; };
    hooks.statisticsSender = [this] { return m_Sender; };
    hooks.subscribeMigration = [this](std::function<void(bool)> callback) {
      return m_Migrated.Connect(std::move(callback));
    };
    return ManagementPolicy::Create(std::move(hooks));
  }
  // The central object's order during start-up.
  std::shared_ptr<ManagementPolicy> StartPolicy() {
    auto policy = MakePolicy();
    policy->InitPasswordPolicy();
    m_Exporter = std::make_shared<RecordingExporter>();
    policy->InitManagedDevice();
    policy->ApplyPolicyForManagementState();
    return policy;
  }
  std::int32_t AuthenticationLevel() { return m_Global->GetInt(L"Security\\Security_Limit_Authentication_Level"); }

  ksstd::testing::CapturingLog m_Log;
  std::shared_ptr<kssettings::Settings> m_Global = MakeSettings(kssettings::kMachineSettingsKind);
  std::shared_ptr<kssettings::Settings> m_User = MakeSettings(kssettings::kUserSettingsKind);
  std::shared_ptr<FakeFacade> m_Facade = std::make_shared<FakeFacade>();
  std::shared_ptr<RecordingExporter> m_Exporter;
  std::shared_ptr<RecordingSender> m_Sender = std::make_shared<RecordingSender>();
  ksstd::DirectSignal<std::function<void()>> m_SessionEnded;
  ksstd::DirectSignal<std::function<void(bool)>> m_Migrated;
  bool m_RenewalFeature = false;
  std::vector<std::int32_t> m_Strengths;
  int m_Renewals = 0;
  int m_Registrations = 0;
  std::int32_t m_NetworkState = 1;
};

TEST_F(ManagementPolicyTest, UnmanagedDevicePassesThroughTheManagedPolicyAtStart) {
  const auto policy = StartPolicy();
  EXPECT_EQ(m_Strengths, (std::vector<std::int32_t>{3, 2}));
  EXPECT_EQ(m_Renewals, 2);
  EXPECT_EQ(AuthenticationLevel(), 0);
  // The newest session password is the permanent one and what the exporter
  // shows; the first one arrived before there was an exporter.
  EXPECT_EQ(m_Exporter->keys, (std::vector<std::string>{"Session-Pw-2"}));
  EXPECT_TRUE(ksclientbase::CPermanentPasswordHandler::HasPermanentPassword(m_User));
}

TEST_F(ManagementPolicyTest, ManagedDeviceWithTheManagedStrengthChangesNothing) {
  Set(*m_User, L"Security_PasswordStrength", std::int32_t{3});
  m_Facade->v2 = true;
  const auto policy = StartPolicy();
  EXPECT_TRUE(m_Strengths.empty());
  EXPECT_EQ(m_Renewals, 0);
  EXPECT_EQ(AuthenticationLevel(), 7);
}

TEST_F(ManagementPolicyTest, ManagedFlagChangeSelectsThePolicyOnce) {
  m_RenewalFeature = true;
  const auto policy = StartPolicy();
  EXPECT_EQ(AuthenticationLevel(), 1);
  m_SessionEnded();
  EXPECT_EQ(m_Renewals, 3) << "unmanaged with the renewal feature: a new password after each session";

  m_Strengths.clear();
  m_Facade->SetV1(true);
  EXPECT_EQ(m_Strengths, (std::vector<std::int32_t>{3}));
  EXPECT_EQ(AuthenticationLevel(), 0);
  const int renewals = m_Renewals;
  m_SessionEnded();
  EXPECT_EQ(m_Renewals, renewals) << "the session-end subscription ends with the managed policy";

  // The same value again is no change.
  m_Facade->SetV1(true);
  EXPECT_EQ(m_Strengths.size(), 1u);

  m_Facade->SetV1(false);
  EXPECT_EQ(m_Strengths.back(), 2);
  EXPECT_EQ(AuthenticationLevel(), 1);
}

TEST_F(ManagementPolicyTest, ManagementChangesAndMigrationAreReportedToStatistics) {
  const auto policy = StartPolicy();
  m_Facade->SetV2(true);
  EXPECT_EQ(m_Sender->events, (std::vector<std::int32_t>{1}));
  EXPECT_TRUE(m_Sender->managedV2);
  EXPECT_FALSE(m_Sender->managed);
  m_Facade->SetV2(true);
  EXPECT_EQ(m_Sender->events.size(), 1u);

  m_Migrated(false);
  EXPECT_EQ(m_Sender->events.size(), 1u);
  m_Sender->managedV2 = false;
  m_Migrated(true);
  EXPECT_EQ(m_Sender->events, (std::vector<std::int32_t>{1, 2}));
  EXPECT_TRUE(m_Sender->managedV2);

  policy->DropStatisticsSubscriptions();
  m_Migrated(true);
  m_Facade->SetV1(true);
  EXPECT_EQ(m_Sender->events.size(), 2u);
}

TEST_F(ManagementPolicyTest, MissingSenderOrFacadeSendsNothing) {
  m_Sender.reset();
  const auto policy = StartPolicy();
  m_Facade->SetV1(true);
  m_Migrated(true);

  m_Facade.reset();
  const auto second = StartPolicy();
  EXPECT_TRUE(m_Log.Contains(L"Sending managed device statistics not working: Managed device is empty"));
}

TEST_F(ManagementPolicyTest, LoggedInDeviceRegistersAtTheFirstGenerationManagement) {
  Set(*m_Global, L"Is_Logged_In", true);
  const auto policy = StartPolicy();
  EXPECT_EQ(m_Registrations, 1);
  Set(*m_Global, L"Is_Logged_In", false);
  EXPECT_EQ(m_Registrations, 2);
  m_NetworkState = 0;
  Set(*m_Global, L"Is_Logged_In", true);
  EXPECT_EQ(m_Registrations, 2) << "only while the network control is online";
}

TEST_F(ManagementPolicyTest, AugmentedSessionStatistics) {
  const auto policy = StartPolicy();
  ksstd::DirectSignal<std::function<void(bool, bool)>> listening;
  ksstd::DirectSignal<std::function<void(const std::string&, const std::string&)>> text;
  AugmentedSessionProperties properties;
  properties.subscribeListening = [&](std::function<void(bool, bool)> callback) {
    auto connection = listening.Connect(callback);
    callback(true, true);
    return connection;
  };
  properties.subscribeEventText = [&](std::function<void(const std::string&, const std::string&)> callback) {
    auto connection = text.Connect(callback);
    callback("", "");
    return connection;
  };
  policy->RegisterAugmentRCSessionStatistics(properties);
  EXPECT_TRUE(m_Sender->listening);
  m_Sender->events.clear();

  text("", "invitation");
  text("invitation", "invitation");
  text("invitation", "");
  EXPECT_EQ(m_Sender->events, (std::vector<std::int32_t>{3}));
  listening(true, false);
  EXPECT_FALSE(m_Sender->listening);
}

TEST_F(ManagementPolicyTest, WithoutSettingsThePoliciesDoNothing) {
  m_Global.reset();
  const auto policy = StartPolicy();
  EXPECT_TRUE(m_Strengths.empty());
  EXPECT_EQ(m_Renewals, 0);
}

TEST_F(ManagementPolicyTest, SessionPasswordIsNeverLogged) {
  const auto policy = StartPolicy();
  Set(*m_User, L"SessionPasswordText", std::wstring(L"Typed-Secret-1"));
  EXPECT_EQ(m_Exporter->keys.back(), "Typed-Secret-1");
  for (const ksstd::testing::CapturedLine& line : m_Log.Lines()) {
    EXPECT_EQ(line.message.find(L"Session-Pw"), std::wstring::npos);
    EXPECT_EQ(line.message.find(L"Typed-Secret"), std::wstring::npos);
  }
}

}  // namespace
}  // namespace ksvornick
