#include "agent/modules/manageddevice/managed_device_hooks.h"

#include "agent/framework/ks_network.h"
#include "base/logging.h"
#include "base/testing/capturing_log.h"
#include "devicemanagement/mdv2/testing/fake_managed_device_client_module.h"
#include "settings/core/settings_object.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <utility>
#include <vector>

namespace ksvornick {
namespace {

using MDv2::testing::FakeManagedDeviceClientModule;

constexpr wchar_t kKey[] = L"IsManagedDevice";
constexpr wchar_t kNotInitialized[] = L"ManagedDevice::IsDeviceManagedV2: managedDeviceV2 not initialized!";

std::shared_ptr<kssettings::Settings> MakeSettings() {
  auto settings = std::make_shared<kssettings::Settings>(
      L"MachineSettings", kssettings::kMachineSettingsKind, std::vector<kssettings::ISettingsConverterPtr>{}, false,
      kssettings::SettingsEdition::Default, nullptr);
  settings->RegisterProperty(kKey, kssettings::PropertyValue(false),
                             kssettings::flags::kMachineSettings | kssettings::flags::kKindBool);
  return settings;
}

void SetManagedV1(kssettings::ISettings& settings, bool value) {
  settings.SetPropertyValueInternal(kKey, kssettings::PropertyValue(value), false,
                                    kssettings::PropertyChangedBy::Logic);
}

// Records every change a flag reports.
struct FlagChanges {
  std::vector<std::pair<bool, bool>> seen;
  ksstd::SignalConnection connection;
  void Watch(ManagedFlagProperty& flag) {
    connection = SubscribeFlag(flag, [this](bool oldValue, bool newValue) { seen.emplace_back(oldValue, newValue); },
                               false);
  }
};

class ManagedDeviceHooksTest : public ::testing::Test {
 protected:
  // The client module started, the second generation answering `managedV2`.
  void StartClient(bool managedV2) {
    m_Client->Interface().SetManaged(managedV2);
    m_Client->GetStateProperty().Set(MDv2::IManagedDeviceClientModule::kStateStarted);
  }
  // The device management reports a new managed flag.
  void ChangeV2(bool managed) {
    m_Client->Interface().SetManaged(managed);
    m_Client->Interface().RaiseDeviceStateChanged();
  }
  std::shared_ptr<ManagedDevice> MakeHooks() {
    return ManagedDevice::Create(m_Settings, ManagedDeviceV2::Create(m_Client));
  }

  ksstd::testing::CapturingLog m_Log;
  std::shared_ptr<kssettings::Settings> m_Settings = MakeSettings();
  std::shared_ptr<FakeManagedDeviceClientModule> m_Client = std::make_shared<FakeManagedDeviceClientModule>();
};

TEST_F(ManagedDeviceHooksTest, ManagedAtAllIsEitherGeneration) {
  struct Case {
    bool v1;
    bool v2;
  };
  for (const Case& c : {Case{false, false}, Case{true, false}, Case{false, true}, Case{true, true}}) {
    SCOPED_TRACE(testing::Message() << "v1 " << c.v1 << " v2 " << c.v2);
    m_Client = std::make_shared<FakeManagedDeviceClientModule>();
    SetManagedV1(*m_Settings, c.v1);
    StartClient(c.v2);
    const std::shared_ptr<ManagedDevice> hooks = MakeHooks();
    EXPECT_EQ(hooks->IsDeviceManagedV1Property().Get(), c.v1);
    EXPECT_EQ(hooks->IsDeviceManagedV2Property().Get(), c.v2);
    EXPECT_EQ(hooks->IsDeviceManagedProperty().Get(), c.v1 || c.v2);
    // The framework's view: "managed" is the first generation's flag.
    EXPECT_EQ(hooks->IsDeviceManaged(), c.v1);
    EXPECT_EQ(hooks->IsDeviceManagedV2(), c.v2);
    EXPECT_EQ(hooks->IsDeviceManagedByAny(), c.v1 || c.v2);
  }
}

TEST_F(ManagedDeviceHooksTest, LosingOneGenerationWhileTheOtherManagesChangesNothing) {
  SetManagedV1(*m_Settings, true);
  StartClient(true);
  const std::shared_ptr<ManagedDevice> hooks = MakeHooks();
  FlagChanges any;
  any.Watch(hooks->IsDeviceManagedProperty());

  SetManagedV1(*m_Settings, false);
  EXPECT_TRUE(hooks->IsDeviceManagedByAny());
  EXPECT_FALSE(hooks->IsDeviceManaged());
  EXPECT_TRUE(any.seen.empty());

  ChangeV2(false);
  EXPECT_FALSE(hooks->IsDeviceManagedByAny());
  EXPECT_EQ(any.seen, (std::vector<std::pair<bool, bool>>{{true, false}}));

  SetManagedV1(*m_Settings, true);
  EXPECT_TRUE(hooks->IsDeviceManagedByAny());
  EXPECT_EQ(any.seen.size(), 2u);
}

TEST_F(ManagedDeviceHooksTest, FrameworkSubscriptionsReportTheirGeneration) {
  const std::shared_ptr<ManagedDevice> hooks = MakeHooks();
  StartClient(false);
  std::vector<std::pair<bool, bool>> v1;
  std::vector<std::pair<bool, bool>> v2;
  const ksstd::SignalConnection first =
      hooks->SubscribeDeviceManaged([&](bool o, bool n) { v1.emplace_back(o, n); }, true);
  const ksstd::SignalConnection second =
      hooks->SubscribeDeviceManagedV2([&](bool o, bool n) { v2.emplace_back(o, n); }, false);
  EXPECT_EQ(v1, (std::vector<std::pair<bool, bool>>{{false, false}}));
  EXPECT_TRUE(v2.empty());

  SetManagedV1(*m_Settings, true);
  ChangeV2(true);
  EXPECT_EQ(v1.back(), std::make_pair(false, true));
  EXPECT_EQ(v2, (std::vector<std::pair<bool, bool>>{{false, true}}));
}

TEST_F(ManagedDeviceHooksTest, SecondGenerationFollowsTheClientModulesStart) {
  m_Client->Interface().SetManaged(true);
  const std::shared_ptr<ManagedDevice> hooks = MakeHooks();
  // Not started: nothing asked, nothing subscribed.
  EXPECT_FALSE(hooks->IsDeviceManagedV2());
  EXPECT_EQ(m_Client->Interface().StateSubscriptions(), 0);
  EXPECT_EQ(m_Client->Interface().StateQueries(), 0);

  m_Client->GetStateProperty().Set(MDv2::IManagedDeviceClientModule::kStateStarted);
  EXPECT_TRUE(hooks->IsDeviceManagedV2());
  EXPECT_TRUE(hooks->IsDeviceManagedByAny());

  // Started a second time: subscribed again, the new subscription replaces
  // the first, so one change is asked about once.
  m_Client->GetStateProperty().Set(0);
  m_Client->GetStateProperty().Set(MDv2::IManagedDeviceClientModule::kStateStarted);
  EXPECT_EQ(m_Client->Interface().StateSubscriptions(), 2);
  const int queries = m_Client->Interface().StateQueries();
  ChangeV2(false);
  EXPECT_EQ(m_Client->Interface().StateQueries(), queries + 1);
  EXPECT_FALSE(hooks->IsDeviceManagedV2());
  EXPECT_FALSE(hooks->IsDeviceManagedByAny());
}

TEST_F(ManagedDeviceHooksTest, StateChangeWithTheSameFlagEmitsNothing) {
  StartClient(true);
  const std::shared_ptr<ManagedDevice> hooks = MakeHooks();
  FlagChanges v2;
  v2.Watch(hooks->IsDeviceManagedV2Property());
  ChangeV2(true);
  EXPECT_TRUE(v2.seen.empty());
  ChangeV2(false);
  EXPECT_EQ(v2.seen, (std::vector<std::pair<bool, bool>>{{true, false}}));
}

TEST_F(ManagedDeviceHooksTest, LateAnswerOfTheFirstQueryIsStored) {
  m_Client->Interface().SetAnswering(false);
  StartClient(true);
  const std::shared_ptr<ManagedDevice> hooks = MakeHooks();
  EXPECT_FALSE(hooks->IsDeviceManagedV2());
  m_Client->Interface().AnswerPending();
  EXPECT_TRUE(hooks->IsDeviceManagedV2());
  EXPECT_TRUE(hooks->IsDeviceManagedByAny());
}

TEST_F(ManagedDeviceHooksTest, WithoutSecondGenerationObjectEveryAskIsLoggedAndFalse) {
  SetManagedV1(*m_Settings, true);
  const std::shared_ptr<ManagedDevice> hooks = ManagedDevice::Create(m_Settings, nullptr);
  m_Log.Clear();
  ManagedFlagProperty& first = hooks->IsDeviceManagedV2Property();
  ManagedFlagProperty& second = hooks->IsDeviceManagedV2Property();
  EXPECT_EQ(&first, &second);
  EXPECT_FALSE(first.Get());
  EXPECT_FALSE(hooks->IsDeviceManagedV2());
  EXPECT_EQ(m_Log.Count(kNotInitialized), 3u);
  EXPECT_TRUE(m_Log.Contains(kNotInitialized, kslogging::Verbose));
  EXPECT_TRUE(hooks->IsDeviceManagedByAny());
}

TEST_F(ManagedDeviceHooksTest, MissingNeighboursLeaveTheirGenerationUnmanaged) {
  {
    const std::shared_ptr<ManagedDevice> hooks = ManagedDevice::Create(m_Settings, ManagedDeviceV2::Create({}));
    EXPECT_TRUE(m_Log.Contains(L"ManagedDeviceV2::Init: No Manage device client module available!", kslogging::Error));
    EXPECT_FALSE(hooks->IsDeviceManagedV2());
  }
  {
    SetManagedV1(*m_Settings, true);
    StartClient(true);
    const std::shared_ptr<ManagedDevice> hooks = ManagedDevice::Create({}, ManagedDeviceV2::Create(m_Client));
    EXPECT_FALSE(hooks->IsDeviceManaged());
    EXPECT_TRUE(hooks->IsDeviceManagedByAny());
  }
}

TEST_F(ManagedDeviceHooksTest, ClientModuleWithoutInterfaceIsLogged) {
  class StartedWithoutInterface : public MDv2::IManagedDeviceClientModule {
   public:
    StateProperty& GetStateProperty() override { return state; }
    std::shared_ptr<MDv2::IManagedDeviceClientInterface> GetManagedDeviceClientInterface() override { return nullptr; }
    StateProperty state{kStateStarted};
  };
  const auto client = std::make_shared<StartedWithoutInterface>();
  const std::shared_ptr<ManagedDeviceV2> hooks = ManagedDeviceV2::Create(client);
  EXPECT_TRUE(m_Log.Contains(L"ManagedDeviceV2::RegisterOnDeviceStateChange: No Manage device interface available!",
                             kslogging::Error));
  EXPECT_FALSE(hooks->IsDeviceManagedV2().Get());
}

class ClientModuleOfTheNetwork : public MDv2::IManagedDeviceModule, public FakeManagedDeviceClientModule {};

class NetworkManagedDevice final : public ksconfig::NetworkManagedDevice {
 public:
  explicit NetworkManagedDevice(std::shared_ptr<MDv2::IManagedDeviceModule> module) : m_Module(std::move(module)) {}
  std::shared_ptr<MDv2::IManagedDeviceInterface> GetManagedDeviceInterface() override { return nullptr; }
  std::shared_ptr<MDv2::IManagedDeviceModule> GetManagedDeviceModule() override { return m_Module; }
  std::weak_ptr<void> GetMonitoringObject() override { return {}; }

 private:
  const std::shared_ptr<MDv2::IManagedDeviceModule> m_Module;
};

TEST_F(ManagedDeviceHooksTest, CreationFindsTheClientModuleOfTheNetwork) {
  const auto client = std::make_shared<ClientModuleOfTheNetwork>();
  client->Interface().SetManaged(true);
  client->GetStateProperty().Set(MDv2::IManagedDeviceClientModule::kStateStarted);
  const std::shared_ptr<ManagedDevice> hooks =
      CreateManagedDevice(m_Settings, std::make_shared<NetworkManagedDevice>(client));
  EXPECT_TRUE(hooks->IsDeviceManagedV2());

  // A network without the module, or without managed-device object at all.
  for (const auto& network :
       {std::make_shared<NetworkManagedDevice>(nullptr), std::shared_ptr<NetworkManagedDevice>()}) {
    const std::shared_ptr<ManagedDevice> unmanaged = CreateManagedDevice(m_Settings, network);
    ASSERT_NE(unmanaged, nullptr);
    EXPECT_FALSE(unmanaged->IsDeviceManagedV2());
  }
}

TEST_F(ManagedDeviceHooksTest, CallbacksAfterTheHooksAreGoneDoNothing) {
  StartClient(false);
  std::weak_ptr<ManagedDevice> weak;
  {
    const std::shared_ptr<ManagedDevice> hooks = MakeHooks();
    weak = hooks;
  }
  EXPECT_TRUE(weak.expired());
  SetManagedV1(*m_Settings, true);
  ChangeV2(true);
  m_Client->GetStateProperty().Set(MDv2::IManagedDeviceClientModule::kStateStarted);
  EXPECT_FALSE(m_Client->Interface().HasStateSubscribers());
}

TEST_F(ManagedDeviceHooksTest, ConcurrentChangesOfBothGenerationsSettle) {
  StartClient(false);
  const std::shared_ptr<ManagedDevice> hooks = MakeHooks();
  std::atomic<bool> go{false};
  std::thread first([&] {
    while (!go) {
    }
    for (int i = 0; i < 400; ++i) {
      SetManagedV1(*m_Settings, i % 2 == 0);
    }
  });
  std::thread second([&] {
    while (!go) {
    }
    for (int i = 0; i < 400; ++i) {
      ChangeV2(i % 3 == 1);
    }
  });
  go = true;
  first.join();
  second.join();
  EXPECT_EQ(hooks->IsDeviceManagedByAny(), hooks->IsDeviceManaged() || hooks->IsDeviceManagedV2());
  // 399 and 399: both end unmanaged.
  EXPECT_FALSE(hooks->IsDeviceManagedByAny());
}

}  // namespace
}  // namespace ksvornick
