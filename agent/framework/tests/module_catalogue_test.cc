#include "agent/framework/module_catalogue.h"
#include "devicemanagement/mdv2/testing/fake_managed_device_interface.h"

#include "agent/framework/ks_network.h"
#include "agent/framework/managed_device.h"
#include "agent/framework/module_makers.h"
#include "agent/framework/out_of_session_module_manager.h"
#include "agent/framework/remote_settings_handler.h"
#include "agent/framework/statistics_configuration.h"
#include "agent/framework/testing/fake_out_of_session_module.h"
#include "agent/framework/vornick_device.h"
#include "base/basic_io_service.h"
#include "base/logging.h"
#include "base/testing/capturing_log.h"
#include "ipc/secure_network_ipc.h"
#include "settings/agent/user_settings_accessors.h"
#include "settings/clientbase/secure_network_provider.h"
#include "settings/core/settings_object.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace ksvornick {
namespace {

namespace fake = ksvornick::testing;
namespace flags = kssettings::flags;
using T = OutOfSessionModuleType;
using S = OutOfSessionModuleState;
using TypeSet = std::set<T>;

constexpr int kFirstType = 1;
constexpr int kLastType = 25;

class FakeDevice final : public IVornickDevice {
 public:
  FakeDevice(std::string typeName, bool screenChannels)
      : m_TypeName(std::move(typeName)), m_ScreenChannels(screenChannels) {}
  bool HasFeature(std::int32_t) override { return false; }
  std::string GetDeviceTypeName() override { return m_TypeName; }
  bool HasScreenChannels() override { return m_ScreenChannels; }
  std::string GetHardwareModel() override { return {}; }
  std::string GetOsName() override { return {}; }
  std::string GetInfoFilePath() override { return {}; }

 private:
  const std::string m_TypeName;
  const bool m_ScreenChannels;
};

class FakeManagedDevice final : public IManagedDevice {
 public:
  bool IsDeviceManaged() override { return false; }
  bool IsDeviceManagedV2() override { return false; }
};

class FakeNetworkManagedDevice final : public ksconfig::NetworkManagedDevice {
 public:
  std::shared_ptr<MDv2::IManagedDeviceInterface> GetManagedDeviceInterface() override { return interface; }
  std::shared_ptr<MDv2::IManagedDeviceModule> GetManagedDeviceModule() override { return nullptr; }
  std::weak_ptr<void> GetMonitoringObject() override { return {}; }

  std::shared_ptr<MDv2::IManagedDeviceInterface> interface = std::make_shared<MDv2::testing::FakeManagedDeviceInterface>();
};

class FakeNetwork final : public ksconfig::KSNetwork {
 public:
  std::shared_ptr<ksconfig::NetworkManagedDevice> GetManagedDevice() override { return nullptr; }
  std::weak_ptr<void> GetMonitoringObject() override { return {}; }
};

class NullSecureNetwork final : public kssecurenetwork::ISecureNetwork {
 public:
  void SendBCommandToPalliskID(const kspalliskid::PalliskID&, const ksbcommand::BCommand&, SendCallback) override {}
  void SendToPalliskIDWithContext(const kspalliskid::PalliskID&, kssecurenetwork::Commands::PayloadType,
                                  const ksstd::ByteArrayTuple&, SendCallback,
                                  const kssecurenetwork::Context&) override {}
  std::shared_ptr<kssecurenetwork::CallbackRegistration> RegisterCommandClassCallback(uint8_t, DataCallback) override {
    return nullptr;
  }
  std::shared_ptr<kssecurenetwork::CallbackRegistration> RegisterSenderCallback(const kspalliskid::PalliskID&,
                                                                                DataCallback) override {
    return nullptr;
  }
};

// Records which types get a factory and calls none of them.
class RecordingManager final : public IOutOfSessionModuleManager {
 public:
  std::shared_ptr<IOutOfSessionModuleConsumer> GetModule(T) override { return nullptr; }
  void SetModuleConfiguration(OutOfSessionModuleFactories&&) override {}
  bool AddFactory(T type, const OutOfSessionModuleFactoryFunction&) override {
    registered.insert(type);
    return true;
  }
  OutOfSessionModuleStates StartModules(const std::vector<T>&) override { return {}; }
  void ShutdownModules() override {}
  std::int64_t GetShutdownGraceSeconds() override { return 0; }
  OutOfSessionModuleStates GetModuleStates() override { return {}; }

  TypeSet registered;
};

using Setting = std::pair<std::wstring, kssettings::PropertyValue>;

std::shared_ptr<kssettings::Settings> MakeSettings(kssettings::PropertyFlags kind, const std::vector<Setting>& values) {
  auto settings =
      std::make_shared<kssettings::Settings>(L"test", kind, std::vector<kssettings::ISettingsConverterPtr>{}, false,
                                             kssettings::SettingsEdition::Default, nullptr);
  const kssettings::PropertyFlags storage =
      kind == kssettings::kMachineSettingsKind ? flags::kMachineSettings : flags::kUserSettings;
  for (const auto& [key, value] : values) {
    const kssettings::PropertyFlags valueKind = value.GetIf<bool>()           ? flags::kKindBool
                                                : value.GetIf<std::int32_t>() ? flags::kKindInt
                                                                              : flags::kKindString;
    settings->RegisterProperty(key, value, storage | valueKind);
  }
  return settings;
}

TypeSet AllTypesExcept(const TypeSet& excluded) {
  TypeSet result;
  for (int number = kFirstType; number <= kLastType; ++number) {
    if (excluded.count(static_cast<T>(number)) == 0) {
      result.insert(static_cast<T>(number));
    }
  }
  return result;
}

// The central object's parts as a daemon would have them, plus makers that
// record who was made in which order.
class ModuleCatalogueTest : public ::testing::Test {
 protected:
  ModuleCatalogueTest() {
    ksclientbase::SetSecureNetworkProvider([network = m_SecureNetwork] { return network; });
  }
  ~ModuleCatalogueTest() override {
    ResetModuleMakers();
    ksshared::SetProcessUserSettings(nullptr);
    ksclientbase::SetSecureNetworkProvider(nullptr);
    if (m_WorkerPool) {
      m_WorkerPool->Stop(std::chrono::nanoseconds(0));
    }
  }

  ModuleCatalogueSources Sources() {
    ModuleCatalogueSources sources;
    sources.centralObject = m_CentralObject;
    sources.machineSettings = [this]() -> std::shared_ptr<kssettings::ISettings> { return m_MachineSettings; };
    sources.workerPool = m_WorkerPool;
    sources.device = m_Device;
    sources.managedDevice = m_ManagedDevice;
    sources.network = m_Network;
    sources.remoteSettingsHandler = m_RemoteSettingsHandler;
    sources.statisticsConfiguration = m_StatisticsConfiguration;
    sources.networkManagedDevice = m_NetworkManagedDevice;
    sources.x11Available = [this] { return m_X11; };
    return sources;
  }

  void Register(bool performanceMeasurement = false) {
    RegisterModuleFactories(performanceMeasurement, m_Manager, Sources());
  }

  // A maker that notes the type and makes a module handing out a consumer.
  template <T Type>
  void AddMaker() {
    SetModuleMaker<Type>([journal = m_Made](const ModuleArguments<Type>&) {
      journal->push_back(Type);
      return std::make_shared<fake::FakeOutOfSessionModule>(Type, std::make_shared<fake::ModuleJournal>());
    });
  }

  // Keeps the arguments the maker of the type received.
  template <T Type>
  std::shared_ptr<std::optional<ModuleArguments<Type>>> CaptureArguments(bool makeModule = true) {
    auto captured = std::make_shared<std::optional<ModuleArguments<Type>>>();
    SetModuleMaker<Type>(
        [captured, makeModule](const ModuleArguments<Type>& arguments) -> std::shared_ptr<IOutOfSessionModule> {
          *captured = arguments;
          if (!makeModule) {
            return nullptr;
          }
          return std::make_shared<fake::FakeOutOfSessionModule>(Type, std::make_shared<fake::ModuleJournal>());
        });
    return captured;
  }

  S StateOf(T type) {
    const OutOfSessionModuleStates states = m_Manager->GetModuleStates();
    const auto found = states.find(type);
    return found == states.end() ? S::Initializing : found->second;
  }

  ksstd::testing::CapturingLog m_Log;
  std::shared_ptr<kssecurenetwork::ISecureNetwork> m_SecureNetwork = std::make_shared<NullSecureNetwork>();
  std::shared_ptr<OutOfSessionModuleManager> m_Manager = OutOfSessionModuleManager::Create();
  std::shared_ptr<int> m_CentralObject = std::make_shared<int>(0);
  std::shared_ptr<kssettings::ISettings> m_MachineSettings =
      MakeSettings(kssettings::kMachineSettingsKind, {{L"EnableNearbyAssignment", true}});
  std::shared_ptr<ksasyncwrapper::IIOServiceImpl> m_WorkerPool = ksasyncwrapper::BasicIOService::Create(
      0, [](std::uint64_t) {}, std::string());
  std::shared_ptr<IVornickDevice> m_Device = std::make_shared<FakeDevice>("LinuxGeneric", true);
  std::shared_ptr<IManagedDevice> m_ManagedDevice = std::make_shared<FakeManagedDevice>();
  std::shared_ptr<ksconfig::KSNetwork> m_Network = std::make_shared<FakeNetwork>();
  std::shared_ptr<ksremotesettings::IpcRemoteSettingsHandler> m_RemoteSettingsHandler =
      std::make_shared<ksremotesettings::IpcRemoteSettingsHandler>();
  std::shared_ptr<ksclientstatistics::StatisticsConfigurationAdapter> m_StatisticsConfiguration =
      std::make_shared<ksclientstatistics::StatisticsConfigurationAdapter>();
  std::shared_ptr<FakeNetworkManagedDevice> m_NetworkManagedDevice = std::make_shared<FakeNetworkManagedDevice>();
  bool m_X11 = false;
  std::shared_ptr<std::vector<T>> m_Made = std::make_shared<std::vector<T>>();
};

struct RegistrationCase {
  const char* name;
  std::optional<std::string> deviceType;  // nothing: no device adapter
  bool x11;
  bool performanceMeasurement;
  TypeSet expected;
};
void PrintTo(const RegistrationCase& c, std::ostream* os) { *os << c.name; }


class ModuleCatalogueRegistrationTest : public ModuleCatalogueTest,
                                        public ::testing::WithParamInterface<RegistrationCase> {};

TEST_P(ModuleCatalogueRegistrationTest, RegistersTheTypesTheDeviceCanRun) {
  const RegistrationCase& c = GetParam();
  if (c.deviceType) {
    m_Device = std::make_shared<FakeDevice>(*c.deviceType, true);
  } else {
    m_Device.reset();
  }
  m_X11 = c.x11;
  auto recorder = std::make_shared<RecordingManager>();
  RegisterModuleFactories(c.performanceMeasurement, recorder, Sources());
  EXPECT_EQ(recorder->registered, c.expected);
}

const TypeSet kApplianceTypes{T::AvahiHandler, T::ImplicitUnassignment};

INSTANTIATE_TEST_SUITE_P(
    Devices, ModuleCatalogueRegistrationTest,
    ::testing::Values(RegistrationCase{"GenericWithoutX11", "LinuxGeneric", false, false,
                                       AllTypesExcept({T::XSessionHandler, T::PerformanceMeasurement})},
                      RegistrationCase{"GenericWithX11AndMeasurement", "LinuxGeneric", true, true, AllTypesExcept({})},
                      RegistrationCase{"ContainerRunsTheFullSet", kDockerDeviceType, true, false,
                                       AllTypesExcept({T::PerformanceMeasurement})},
                      RegistrationCase{"TervanIgnoresX11", kTervanDeviceType, true, false, kApplianceTypes},
                      RegistrationCase{"NasvaleWithMeasurement",
                                       kNasvaleDeviceType,
                                       true,
                                       true,
                                       {T::AvahiHandler, T::ImplicitUnassignment, T::PerformanceMeasurement}},
                      RegistrationCase{"NoDeviceAdapter", std::nullopt, true, false, kApplianceTypes}),
    [](const ::testing::TestParamInfo<RegistrationCase>& info) { return info.param.name; });

TEST_F(ModuleCatalogueTest, RegistrationCreatesNothing) {
  m_X11 = true;
  AddMaker<T::AvahiHandler>();
  AddMaker<T::Broker>();
  AddMaker<T::IotApi>();
  AddMaker<T::PerformanceMeasurement>();
  Register(true);
  EXPECT_TRUE(m_Made->empty());
  EXPECT_TRUE(m_Manager->GetModuleStates().empty());
}

struct DependencyCase {
  const char* name;
  T requested;
  std::vector<T> makers;
  std::vector<T> expectedMade;
  S expectedState;
};
void PrintTo(const DependencyCase& c, std::ostream* os) { *os << c.name; }


class ModuleCatalogueDependencyTest : public ModuleCatalogueTest, public ::testing::WithParamInterface<DependencyCase> {
 protected:
  void AddMakerFor(T type) {
    switch (type) {
      case T::Broker: return AddMaker<T::Broker>();
      case T::IotApi: return AddMaker<T::IotApi>();
      case T::ChannelProvider: return AddMaker<T::ChannelProvider>();
      case T::RemoteScreenDesktopManagement: return AddMaker<T::RemoteScreenDesktopManagement>();
      case T::SoftwareReporting: return AddMaker<T::SoftwareReporting>();
      case T::SoftwareUpdater: return AddMaker<T::SoftwareUpdater>();
      default: FAIL() << "no maker helper for " << OutOfSessionModuleTypeToString(type);
    }
  }
};

TEST_P(ModuleCatalogueDependencyTest, CreatesWhatTheFactoryAsksForFirst) {
  const DependencyCase& c = GetParam();
  for (const T type : c.makers) {
    AddMakerFor(type);
  }
  Register();
  const OutOfSessionModuleStates states = m_Manager->StartModules({c.requested});
  EXPECT_EQ(*m_Made, c.expectedMade);
  EXPECT_EQ(states.at(c.requested), c.expectedState);
}

INSTANTIATE_TEST_SUITE_P(
    Dependencies, ModuleCatalogueDependencyTest,
    ::testing::Values(
        DependencyCase{
            "IotApiMakesTheBrokerFirst", T::IotApi, {T::Broker, T::IotApi}, {T::Broker, T::IotApi}, S::Started},
        DependencyCase{"IotApiWithoutBroker", T::IotApi, {T::IotApi}, {}, S::FailedToInitialise},
        DependencyCase{"DesktopManagementMakesTheChannelProviderFirst",
                       T::RemoteScreenDesktopManagement,
                       {T::ChannelProvider, T::RemoteScreenDesktopManagement},
                       {T::ChannelProvider, T::RemoteScreenDesktopManagement},
                       S::Started},
        DependencyCase{"DesktopManagementWithoutChannelProvider",
                       T::RemoteScreenDesktopManagement,
                       {T::RemoteScreenDesktopManagement},
                       {},
                       S::FailedToInitialise},
        DependencyCase{"UpdaterMakesReportingFirst",
                       T::SoftwareUpdater,
                       {T::SoftwareReporting, T::SoftwareUpdater},
                       {T::SoftwareReporting, T::SoftwareUpdater},
                       S::Started},
        // The reporting is optional for the updater: whether it can run
        // without is the updater's own decision.
        DependencyCase{"UpdaterGoesOnWithoutReporting",
                       T::SoftwareUpdater,
                       {T::SoftwareUpdater},
                       {T::SoftwareUpdater},
                       S::Started}),
    [](const ::testing::TestParamInfo<DependencyCase>& info) { return info.param.name; });

TEST_F(ModuleCatalogueTest, IotApiWithoutBrokerSaysSo) {
  AddMaker<T::IotApi>();
  Register();
  m_Manager->StartModules({T::IotApi});
  EXPECT_TRUE(
      m_Log.Contains(L"[Vornick] CmiModuleFactory::CreateCmiModule: No "
                     L"BrokerHandler Module available",
                     kslogging::Error));
  EXPECT_EQ(StateOf(T::Broker), S::FailedToInitialise);
}

TEST_F(ModuleCatalogueTest, BrokerAndIotApiShareOneMqttManagerInEitherOrder) {
  for (const bool brokerFirst : {true, false}) {
    SCOPED_TRACE(brokerFirst ? "broker first" : "IoT API first");
    m_Manager = OutOfSessionModuleManager::Create();
    auto broker = CaptureArguments<T::Broker>();
    auto iotApi = CaptureArguments<T::IotApi>();
    Register();
    if (brokerFirst) {
      m_Manager->StartModules({T::Broker, T::IotApi});
    } else {
      m_Manager->StartModules({T::IotApi, T::Broker});
    }
    ASSERT_TRUE(broker->has_value());
    ASSERT_TRUE(iotApi->has_value());
    EXPECT_NE((*broker)->mqttManager, nullptr);
    EXPECT_EQ((*broker)->mqttManager, (*iotApi)->mqttManager);
    broker->reset();
    iotApi->reset();
    m_Manager->ShutdownModules();
  }
}

TEST_F(ModuleCatalogueTest, TypesWithoutMakerFailAloneAndTheRestRuns) {
  AddMaker<T::ImplicitUnassignment>();
  SetModuleMaker<T::Broker>([](const ModuleArguments<T::Broker>&) -> std::shared_ptr<IOutOfSessionModule> {
    throw std::runtime_error("broker maker broke");
  });
  Register();
  const OutOfSessionModuleStates states =
      m_Manager->StartModules({T::AvahiHandler, T::Broker, T::ImplicitUnassignment});

  EXPECT_EQ(states.at(T::AvahiHandler), S::FailedToInitialise);
  EXPECT_EQ(states.at(T::Broker), S::FailedToInitialise);
  EXPECT_EQ(states.at(T::ImplicitUnassignment), S::Started);
  EXPECT_EQ(m_Log.Count(L"AvahiHandler is not part of this build"), 1u);
  EXPECT_TRUE(m_Log.Contains(L"broker maker broke", kslogging::Error));
}

struct ChannelFlagsCase {
  const char* name;
  std::string deviceType;
  bool screenChannels;
  bool deviceGoneBeforeCreation;
  std::uint64_t expectedFlags;
};
void PrintTo(const ChannelFlagsCase& c, std::ostream* os) { *os << c.name; }


class ModuleCatalogueChannelFlagsTest : public ModuleCatalogueTest,
                                        public ::testing::WithParamInterface<ChannelFlagsCase> {};

TEST_P(ModuleCatalogueChannelFlagsTest, FlagsFollowTheDevice) {
  const ChannelFlagsCase& c = GetParam();
  m_Device = std::make_shared<FakeDevice>(c.deviceType, c.screenChannels);
  auto captured = CaptureArguments<T::ChannelProvider>();
  Register();
  if (c.deviceGoneBeforeCreation) {
    m_Device.reset();
  }
  m_Manager->StartModules({T::ChannelProvider});
  ASSERT_TRUE(captured->has_value());
  EXPECT_EQ((*captured)->flags, c.expectedFlags);
}

INSTANTIATE_TEST_SUITE_P(
    Devices, ModuleCatalogueChannelFlagsTest,
    ::testing::Values(ChannelFlagsCase{"ScreenDevice", "LinuxGeneric", true, false, kChannelProviderScreenChannels},
                      ChannelFlagsCase{"Container", kDockerDeviceType, false, false, kChannelProviderContainer},
                      ChannelFlagsCase{"JumpTarget", "JumpTarget", false, false, 0},
                      ChannelFlagsCase{"DeviceGone", "LinuxGeneric", true, true, 0}),
    [](const ::testing::TestParamInfo<ChannelFlagsCase>& info) { return info.param.name; });

TEST_F(ModuleCatalogueTest, NearbyAssignmentSwitchedOffGivesNoAvahiModule) {
  m_MachineSettings = MakeSettings(kssettings::kMachineSettingsKind, {{L"EnableNearbyAssignment", false}});
  auto captured = CaptureArguments<T::AvahiHandler>();
  Register();
  EXPECT_EQ(m_Manager->StartModules({T::AvahiHandler}).at(T::AvahiHandler), S::FailedToInitialise);
  EXPECT_FALSE(captured->has_value());
}

TEST_F(ModuleCatalogueTest, AvahiSessionPasswordFollowsTheCentralObject) {
  ksshared::SetProcessUserSettings(
      MakeSettings(kssettings::kUserSettingsKind, {{L"SessionPasswordText", std::wstring(L"p\u00e4ss")}}));
  auto captured = CaptureArguments<T::AvahiHandler>();
  Register();
  m_Manager->StartModules({T::AvahiHandler});
  ASSERT_TRUE(captured->has_value());
  ASSERT_TRUE((*captured)->sessionPasswordText);
  EXPECT_EQ((*captured)->sessionPasswordText(), "p\xc3\xa4ss");
  m_CentralObject.reset();
  EXPECT_EQ((*captured)->sessionPasswordText(), "");
}

TEST_F(ModuleCatalogueTest, MeetingPresetupReadsEachSettingIntoItsOwnFlag) {
  ksshared::SetProcessUserSettings(
      MakeSettings(kssettings::kUserSettingsKind, {{L"Meeting_Presetup_Show_Setup_Screen", false},
                                                   {L"Meeting_Presetup_Turn_On_Camera", true},
                                                   {L"Meeting_Presetup_Turn_On_Mic", false}}));
  auto captured = CaptureArguments<T::IoTChat>();
  Register();
  m_Manager->StartModules({T::IoTChat});
  ASSERT_TRUE(captured->has_value());
  const MeetingPresetup presetup = (*captured)->meetingPresetup();
  EXPECT_FALSE(presetup.showSetupScreen);
  EXPECT_TRUE(presetup.cameraOn);
  EXPECT_FALSE(presetup.microphoneOn);
}

struct JumpGateCase {
  const char* name;
  bool interface;
  bool pool;
  bool settings;
  const wchar_t* expectedLine;  // null: the module is made
};
void PrintTo(const JumpGateCase& c, std::ostream* os) { *os << c.name; }


class ModuleCatalogueJumpGateTest : public ModuleCatalogueTest, public ::testing::WithParamInterface<JumpGateCase> {};

TEST_P(ModuleCatalogueJumpGateTest, NamesTheFirstMissingObject) {
  const JumpGateCase& c = GetParam();
  if (!c.interface) {
    m_NetworkManagedDevice->interface.reset();
  }
  if (!c.settings) {
    m_MachineSettings.reset();
  }
  auto captured = CaptureArguments<T::JumpGateModule>();
  Register();
  if (!c.pool) {
    m_WorkerPool->Stop(std::chrono::nanoseconds(0));
    m_WorkerPool.reset();
  }
  const S state = m_Manager->StartModules({T::JumpGateModule}).at(T::JumpGateModule);
  if (c.expectedLine == nullptr) {
    EXPECT_EQ(state, S::Started);
    ASSERT_TRUE(captured->has_value());
    EXPECT_EQ((*captured)->managedDeviceInterface, m_NetworkManagedDevice->interface);
    return;
  }
  EXPECT_EQ(state, S::FailedToInitialise);
  EXPECT_FALSE(captured->has_value());
  const std::wstring line =
      std::wstring(L"{anonymous}::AddFactoryFunctionForJumpGateModule::lambda: ") + c.expectedLine;
  EXPECT_TRUE(m_Log.Contains(line, kslogging::Error));
  EXPECT_EQ(m_Log.Count(L"is missing"), 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Missing, ModuleCatalogueJumpGateTest,
    ::testing::Values(JumpGateCase{"AllPresent", true, true, true, nullptr},
                      JumpGateCase{"NothingPresent", false, false, false, L"mdInterface is missing"},
                      JumpGateCase{"NoPool", true, false, false, L"threadPool is missing"},
                      JumpGateCase{"NoSettings", true, true, false, L"g_MachineSettings is missing"}),
    [](const ::testing::TestParamInfo<JumpGateCase>& info) { return info.param.name; });

struct UpdaterSettingsCase {
  const char* name;
  std::int32_t proxyAuthMethods;
  bool ipv6;
  std::optional<std::int32_t> expectedProxyAuthMethods;
};
void PrintTo(const UpdaterSettingsCase& c, std::ostream* os) { *os << c.name; }


class ModuleCatalogueUpdaterTest : public ModuleCatalogueTest,
                                   public ::testing::WithParamInterface<UpdaterSettingsCase> {};

TEST_P(ModuleCatalogueUpdaterTest, PassesTheMachineSettingsOn) {
  const UpdaterSettingsCase& c = GetParam();
  m_MachineSettings = MakeSettings(kssettings::kMachineSettingsKind, {{L"EnabledProxyAuthMethods", c.proxyAuthMethods},
                                                                      {L"EnableIPv6DNSResolution", c.ipv6},
                                                                      {L"CurlVerboseLogging", true}});
  auto captured = CaptureArguments<T::SoftwareUpdater>();
  Register();
  m_Manager->StartModules({T::SoftwareUpdater});
  ASSERT_TRUE(captured->has_value());
  EXPECT_EQ((*captured)->proxyAuthMethods, c.expectedProxyAuthMethods);
  EXPECT_EQ((*captured)->ipv4Only, !c.ipv6);
  EXPECT_TRUE((*captured)->curlVerboseLogging);
}

INSTANTIATE_TEST_SUITE_P(Settings, ModuleCatalogueUpdaterTest,
                         ::testing::Values(UpdaterSettingsCase{"ProxyAuthAndIPv6", 3, true, 3},
                                           UpdaterSettingsCase{"NoProxyAuthIPv4Only", 0, false, std::nullopt},
                                           UpdaterSettingsCase{"NegativeProxyAuth", -1, true, std::nullopt}),
                         [](const ::testing::TestParamInfo<UpdaterSettingsCase>& info) { return info.param.name; });

TEST_F(ModuleCatalogueTest, ReportingWithoutSecureNetworkGivesNoModule) {
  ksclientbase::SetSecureNetworkProvider([] { return std::shared_ptr<kssecurenetwork::ISecureNetwork>(); });
  auto captured = CaptureArguments<T::SoftwareReporting>();
  Register();
  EXPECT_EQ(m_Manager->StartModules({T::SoftwareReporting}).at(T::SoftwareReporting), S::FailedToInitialise);
  EXPECT_FALSE(captured->has_value());
}

TEST_F(ModuleCatalogueTest, AppCommunicationPoolIsStoppedWhenNoModuleTakesIt) {
  for (const bool makeModule : {false, true}) {
    SCOPED_TRACE(makeModule ? "module made" : "no module");
    m_Manager = OutOfSessionModuleManager::Create();
    auto captured = CaptureArguments<T::RemoteScreenAppCommunication>(makeModule);
    Register();
    m_Manager->StartModules({T::RemoteScreenAppCommunication});
    ASSERT_TRUE(captured->has_value());
    const std::shared_ptr<ksasyncwrapper::IIOServiceImpl> pool = (*captured)->workerPool;
    ASSERT_NE(pool, nullptr);
    EXPECT_EQ(pool->GetThreadCount(), 1u);
    EXPECT_EQ(pool->IsStopped(), !makeModule);
    captured->reset();
    m_Manager->ShutdownModules();
    // The fake module does not own the pool; the test stops it.
    pool->Stop(std::chrono::nanoseconds(0));
  }
}

TEST_F(ModuleCatalogueTest, RegisteredFactoriesKeepNoPartOfTheCentralObjectAlive) {
  m_X11 = true;
  Register(true);
  const std::weak_ptr<IVornickDevice> device = m_Device;
  const std::weak_ptr<IManagedDevice> managedDevice = m_ManagedDevice;
  const std::weak_ptr<ksconfig::KSNetwork> network = m_Network;
  const std::weak_ptr<ksremotesettings::IpcRemoteSettingsHandler> handler = m_RemoteSettingsHandler;
  const std::weak_ptr<ksasyncwrapper::IIOServiceImpl> pool = m_WorkerPool;
  const std::weak_ptr<kssettings::ISettings> settings = m_MachineSettings;
  const std::weak_ptr<int> central = m_CentralObject;
  m_Device.reset();
  m_ManagedDevice.reset();
  m_Network.reset();
  m_RemoteSettingsHandler.reset();
  m_WorkerPool->Stop(std::chrono::nanoseconds(0));
  m_WorkerPool.reset();
  m_MachineSettings.reset();
  m_CentralObject.reset();
  EXPECT_TRUE(device.expired());
  EXPECT_TRUE(managedDevice.expired());
  EXPECT_TRUE(network.expired());
  EXPECT_TRUE(handler.expired());
  EXPECT_TRUE(pool.expired());
  EXPECT_TRUE(settings.expired());
  EXPECT_TRUE(central.expired());

  // What is gone gives no module, without pretending otherwise.
  auto avahi = CaptureArguments<T::AvahiHandler>();
  auto unassignment = CaptureArguments<T::ImplicitUnassignment>();
  const OutOfSessionModuleStates states = m_Manager->StartModules({T::AvahiHandler, T::ImplicitUnassignment});
  EXPECT_EQ(states.at(T::AvahiHandler), S::FailedToInitialise);
  EXPECT_EQ(states.at(T::ImplicitUnassignment), S::FailedToInitialise);
  EXPECT_FALSE(avahi->has_value());
  EXPECT_FALSE(unassignment->has_value());
}

TEST(MqttManagerTest, SharedWhileHeldAndMadeAgainAfterTheLastHolderLetGo) {
  std::shared_ptr<ksmqtt::MqttManager> first = GetMqttManager();
  std::shared_ptr<ksmqtt::MqttManager> second = GetMqttManager();
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first, second);

  const std::weak_ptr<ksmqtt::MqttManager> old = first;
  first.reset();
  EXPECT_EQ(GetMqttManager(), second) << "one holder is left";
  second.reset();
  EXPECT_TRUE(old.expired()) << "the process-wide reference must not keep the manager alive";
  EXPECT_NE(GetMqttManager(), nullptr);
}

}  // namespace
}  // namespace ksvornick
