#include "agent/modules/iotmonitoringv2/iot_monitoring_v2.h"

#include "agent/framework/jumpgate/testing/fake_secure_network.h"
#include "agent/framework/module_makers.h"
#include "base/logging.h"
#include "base/testing/capturing_log.h"
#include "devicemanagement/mdv2/testing/fake_iot_managed_device_interface.h"
#include "iot/monitoringv2/testing/fake_monitoring_v2.h"
#include "wire/bcommand.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace ksvornick::IoTMonitoringV2 {
namespace {

using ksiotmonitoring::testing::FakeDeviceVaultRequests;
using ksiotmonitoring::testing::FakeIoTMonitoringIpcCommandHandler;
using ksiotmonitoring::testing::FakeMonitoringStrategyFactory;
using MDv2::testing::FakeIoTManagedDeviceInterface;
using Generations = std::vector<int>;

const MDv2::Identifier kVault = {
    {0x3f, 0x2a, 0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd}};
const MDv2::Identifier kOtherVault = {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}};
const MDv2::Identifier kNil{};

constexpr std::uint16_t kEnable = 1;
constexpr std::uint16_t kDisable = 2;

class ControlMonitoringConsumer final : public IOutOfSessionModuleConsumer,
                                        public ksiotmonitoring::testing::FakeControlMonitoringInterface {};
class ProviderCommunicationConsumer final : public IOutOfSessionModuleConsumer,
                                            public ksiotmonitoring::testing::FakeProviderCommunication {};
class CommunicationModuleConsumer final : public IOutOfSessionModuleConsumer,
                                          public ksiotmonitoring::testing::FakeCommunicationModule {};

class Provider final : public IOutOfSessionModuleProvider {
 public:
  std::shared_ptr<IOutOfSessionModuleConsumer> GetModule(OutOfSessionModuleType type) override {
    const auto found = modules.find(type);
    return found == modules.end() ? nullptr : found->second;
  }
  std::map<OutOfSessionModuleType, std::shared_ptr<IOutOfSessionModuleConsumer>> modules;
};

ksbcommand::BCommand Request(std::optional<std::vector<unsigned char>> parameter) {
  ksbcommand::BCommand request(176, 1);
  request.SetParamUInt(ksbcommand::kParamRequestId, 4711);
  if (parameter) {
    request.SetParamBuffer(1, parameter->data(), parameter->size());
  }
  return request;
}

ksbcommand::BCommand Request(std::uint16_t operation) {
  return Request(std::vector<unsigned char>{static_cast<unsigned char>(operation & 0xff),
                                            static_cast<unsigned char>(operation >> 8)});
}

class IoTMonitoringV2Test : public ::testing::Test {
 protected:
  IoTMonitoringV2Test() {
    m_Provider->modules[OutOfSessionModuleType::IotApi] = m_Control;
    m_Provider->modules[OutOfSessionModuleType::PlatformProviderCommunication] = m_ProviderCommunication;
    m_Provider->modules[OutOfSessionModuleType::CommunicationModule] = m_CommunicationModule;
  }

  IoTMonitoringV2Links Links() {
    IoTMonitoringV2Links links;
    links.ipcCommandHandler = m_Ipc;
    links.secureNetwork = m_Network;
    links.iotDevice = m_Device;
    links.strategies = m_Factory;
    links.vaultRequests = m_Requests;
    return links;
  }

  // A started module over the device state given.
  void StartWith(bool managed, std::optional<MDv2::Identifier> vault, bool enabled) {
    m_Device->Set(managed, vault, enabled);
    m_Module = IoTMonitoringV2::Create(m_Provider, Links());
    ASSERT_TRUE(m_Module);
    ASSERT_TRUE(m_Module->Start());
  }

  // The answers' results so far; checks the answer's frame on the way.
  std::vector<int> Results() {
    std::vector<int> results;
    for (const ksbcommand::BCommand& answer : m_Ipc->Answers()) {
      EXPECT_EQ(answer.GetCommandType(), 177);
      EXPECT_EQ(answer.GetCommandClass(), 1);
      EXPECT_EQ(std::get<1>(answer.GetParamUInt(ksbcommand::kParamAnsweredRequestId)), 4711u);
      const auto [length, value] = answer.GetParamUInt16(1);
      EXPECT_EQ(length, 2u);
      results.push_back(value);
    }
    return results;
  }

  Generations Installed() {
    const Generations control = m_Control->Installed();
    EXPECT_EQ(m_ProviderCommunication->Installed(), control);
    EXPECT_EQ(m_CommunicationModule->Installed(), control);
    return control;
  }

  ksstd::testing::CapturingLog m_Log;
  const std::shared_ptr<Provider> m_Provider = std::make_shared<Provider>();
  const std::shared_ptr<ControlMonitoringConsumer> m_Control = std::make_shared<ControlMonitoringConsumer>();
  const std::shared_ptr<ProviderCommunicationConsumer> m_ProviderCommunication =
      std::make_shared<ProviderCommunicationConsumer>();
  const std::shared_ptr<CommunicationModuleConsumer> m_CommunicationModule =
      std::make_shared<CommunicationModuleConsumer>();
  const std::shared_ptr<FakeIoTMonitoringIpcCommandHandler> m_Ipc =
      std::make_shared<FakeIoTMonitoringIpcCommandHandler>();
  std::shared_ptr<ksvornick::testing::FakeSecureNetwork> m_Network =
      std::make_shared<ksvornick::testing::FakeSecureNetwork>();
  std::shared_ptr<FakeIoTManagedDeviceInterface> m_Device = std::make_shared<FakeIoTManagedDeviceInterface>();
  const std::shared_ptr<FakeMonitoringStrategyFactory> m_Factory = std::make_shared<FakeMonitoringStrategyFactory>();
  const std::shared_ptr<FakeDeviceVaultRequests> m_Requests = std::make_shared<FakeDeviceVaultRequests>();
  std::shared_ptr<IoTMonitoringV2> m_Module;
};

TEST_F(IoTMonitoringV2Test, CreationNeedsTheThreeMonitoringModulesAndTheBackEnd) {
  struct Case {
    OutOfSessionModuleType missing;
    const wchar_t* error;
  };
  const std::vector<Case> cases = {
      {OutOfSessionModuleType::PlatformProviderCommunication,
       L"[Vornick] IoTMonitoringV2::Create: ProviderCommunication Module is not available"},
      {OutOfSessionModuleType::IotApi, L"[Vornick] IoTMonitoringV2::Create: CMI Module is not available"},
      {OutOfSessionModuleType::CommunicationModule,
       L"[Vornick] IoTMonitoringV2::Create: CommunicationModule is not available"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.missing));
    const auto saved = m_Provider->modules;
    for (const bool offersOtherInterface : {false, true}) {
      m_Log.Clear();
      if (offersOtherInterface) {
        m_Provider->modules[c.missing] = std::make_shared<IOutOfSessionModuleConsumer>();
      } else {
        m_Provider->modules.erase(c.missing);
      }
      EXPECT_FALSE(IoTMonitoringV2::Create(m_Provider, Links()));
      EXPECT_TRUE(m_Log.Contains(c.error, kslogging::Error));
    }
    m_Provider->modules = saved;
  }

  IoTMonitoringV2Links noFactory = Links();
  noFactory.strategies = nullptr;
  EXPECT_FALSE(IoTMonitoringV2::Create(m_Provider, noFactory));
  IoTMonitoringV2Links noRequests = Links();
  noRequests.vaultRequests = nullptr;
  EXPECT_FALSE(IoTMonitoringV2::Create(m_Provider, noRequests));

  const auto module = IoTMonitoringV2::Create(m_Provider, Links());
  ASSERT_TRUE(module);
  EXPECT_EQ(module->GetModuleType(), OutOfSessionModuleType::IoTMonitoringV2);
  EXPECT_EQ(module->GetShutdownGraceSeconds(), 0);
  const auto consumer = std::dynamic_pointer_cast<IIoTMonitoringV2Consumer>(module->GetConsumer());
  ASSERT_TRUE(consumer);
  EXPECT_EQ(consumer->GetModuleType(), OutOfSessionModuleType::IoTMonitoringV2);
}

TEST_F(IoTMonitoringV2Test, StartRecordsTheGenerationOfTheDeviceStateWithoutInstallingIt) {
  struct Case {
    const char* name;
    std::optional<MDv2::Identifier> vault;
    bool enabled;
    bool started;
    IoTMonitoringStrategy strategy;
    const wchar_t* error;
  };
  const std::vector<Case> cases = {
      {"disabled without vault", std::nullopt, false, true, IoTMonitoringStrategy::V1, nullptr},
      {"disabled with old vault", kVault, false, true, IoTMonitoringStrategy::V1, nullptr},
      {"enabled with vault", kVault, true, true, IoTMonitoringStrategy::V2, nullptr},
      {"enabled without vault", std::nullopt, true, false, IoTMonitoringStrategy::V1,
       L"ksvornick::IoTMonitoringV2::IoTMonitoringV2::Start: Failed to activate IoT Monitoring V2: IoT Monitoring is "
       L"enabled but Vault ID was not found in MDv2 Device State."},
      {"enabled with nil vault", kNil, true, false, IoTMonitoringStrategy::V1,
       L"ksvornick::IoTMonitoringV2::IoTMonitoringV2::Start: Failed to activate IoT Monitoring V2 because vaultId is "
       L"not valid."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    m_Log.Clear();
    m_Device->Set(true, c.vault, c.enabled);
    const auto module = IoTMonitoringV2::Create(m_Provider, Links());
    ASSERT_TRUE(module);
    EXPECT_EQ(module->Start(), c.started);
    EXPECT_EQ(module->GetStrategy(), c.strategy);
    EXPECT_EQ(m_Ipc->HasSubscribers(), c.started);
    if (c.error) {
      EXPECT_TRUE(m_Log.Contains(c.error, kslogging::Error));
    }
    module->Stop();
    EXPECT_FALSE(m_Ipc->HasSubscribers());
  }
  EXPECT_TRUE(Installed().empty());
}

TEST_F(IoTMonitoringV2Test, StartFailsWithoutDeviceStateOrIpcHandler) {
  auto links = Links();
  links.iotDevice.reset();
  auto module = IoTMonitoringV2::Create(m_Provider, links);
  EXPECT_FALSE(module->Start());
  EXPECT_TRUE(
      m_Log.Contains(L"ksvornick::IoTMonitoringV2::IoTMonitoringV2::Start: Managed Device Interface is not available.",
                     kslogging::Error));

  links = Links();
  links.ipcCommandHandler.reset();
  module = IoTMonitoringV2::Create(m_Provider, links);
  EXPECT_FALSE(module->Start());
}

struct EnableCase {
  const char* name;
  bool managed;
  std::optional<MDv2::Identifier> vault;
  bool enabled;
  // The provider's answer when it is asked: an error value, or success.
  std::optional<std::int32_t> providerError;
  bool isNew;
  MDv2::Identifier providerVault;
  bool providerAsked;
  int result;
  std::optional<MDv2::Identifier> vaultAfter;
  bool enabledAfter;
  Generations installed;
};

void PrintTo(const EnableCase& c, std::ostream* os) { *os << c.name; }

class EnableTest : public IoTMonitoringV2Test, public ::testing::WithParamInterface<EnableCase> {};

TEST_P(EnableTest, FollowsTheDeviceStateAndTheProvider) {
  const EnableCase& c = GetParam();
  StartWith(c.managed, c.vault, c.enabled);
  m_Ipc->Deliver(Request(kEnable));
  const auto creates = m_Requests->Creates();
  ASSERT_EQ(creates.size(), c.providerAsked ? 1u : 0u);
  if (c.providerAsked) {
    EXPECT_EQ(creates[0].secureNetwork, m_Network);
    EXPECT_TRUE(Results().empty()) << "answered before the provider did";
    if (c.providerError) {
      creates[0].error(*c.providerError);
    } else {
      creates[0].success(c.isNew, ksiotmonitoring::VaultID(c.providerVault));
    }
  }
  EXPECT_EQ(Results(), std::vector<int>{c.result});
  const auto state = m_Device->Get();
  EXPECT_EQ(state.vaultId, c.vaultAfter);
  EXPECT_EQ(state.monitoringEnabled, c.enabledAfter);
  EXPECT_EQ(Installed(), c.installed);
  EXPECT_EQ(m_Module->GetStrategy(),
            c.installed.empty() && !c.enabled ? IoTMonitoringStrategy::V1 : IoTMonitoringStrategy::V2);
  EXPECT_TRUE(m_Log.Contains(
      L"IoTMonitoringV2: EnableIoTMonitoring command finished with " + std::to_wstring(c.result) + L" code",
      kslogging::Info));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, EnableTest,
    ::testing::ValuesIn(std::vector<EnableCase>{
        {"not managed", false, std::nullopt, false, {}, false, {}, false, 10, std::nullopt, false, {}},
        {"already enabled", true, kVault, true, {}, false, {}, false, 11, kVault, true, {}},
        {"vault kept from before", true, kVault, false, {}, false, {}, false, 0, kVault, true, {2}},
        {"new vault", true, std::nullopt, false, {}, true, kVault, true, 0, kVault, true, {2}},
        {"existing vault after nil", true, kNil, false, {}, false, kOtherVault, true, 0, kOtherVault, true, {2}},
        {"request failed", true, std::nullopt, false, 0, false, {}, true, 7, std::nullopt, false, {}},
        {"provider database error", true, kNil, false, 1, false, {}, true, 8, kNil, false, {}},
        {"provider parsing error", true, std::nullopt, false, 2, false, {}, true, 9, std::nullopt, false, {}},
        {"unknown provider error", true, std::nullopt, false, 17, false, {}, true, 6, std::nullopt, false, {}},
        // The device state must not claim a vault it has not got.
        {"provider answers nil vault", true, std::nullopt, false, {}, true, kNil, true, 6, std::nullopt, false, {}},
    }));

struct DisableCase {
  const char* name;
  bool managed;
  bool enabled;
  std::optional<std::int32_t> providerError;
  bool providerAsked;
  int result;
  std::optional<MDv2::Identifier> vaultAfter;
  bool enabledAfter;
  Generations installed;
};

void PrintTo(const DisableCase& c, std::ostream* os) { *os << c.name; }

class DisableTest : public IoTMonitoringV2Test, public ::testing::WithParamInterface<DisableCase> {};

// The device starts enabled with its vault, so generation 2 is in force.
TEST_P(DisableTest, FollowsTheDeviceStateAndTheProvider) {
  const DisableCase& c = GetParam();
  StartWith(c.managed, kVault, c.enabled);
  m_Ipc->Deliver(Request(kDisable));
  const auto unenrolls = m_Requests->Unenrolls();
  ASSERT_EQ(unenrolls.size(), c.providerAsked ? 1u : 0u);
  if (c.providerAsked) {
    EXPECT_TRUE(Results().empty());
    if (c.providerError) {
      unenrolls[0].error(*c.providerError);
    } else {
      unenrolls[0].success();
    }
  }
  EXPECT_EQ(Results(), std::vector<int>{c.result});
  const auto state = m_Device->Get();
  EXPECT_EQ(state.vaultId, c.vaultAfter);
  EXPECT_EQ(state.monitoringEnabled, c.enabledAfter);
  EXPECT_EQ(Installed(), c.installed);
  EXPECT_TRUE(m_Log.Contains(
      L"IoTMonitoringV2: DisableIoTMonitoring command finished with " + std::to_wstring(c.result) + L" code",
      kslogging::Info));
}

INSTANTIATE_TEST_SUITE_P(Cases, DisableTest,
                         ::testing::ValuesIn(std::vector<DisableCase>{
                             {"not managed", false, true, {}, false, 10, kVault, true, {}},
                             {"already disabled", true, false, {}, false, 11, kVault, false, {}},
                             {"unenrolled", true, true, {}, true, 0, kNil, false, {1}},
                             {"request failed", true, true, 0, true, 7, kVault, true, {}},
                             {"provider internal error", true, true, 1, true, 6, kVault, true, {}},
                             {"provider parsing error", true, true, 2, true, 9, kVault, true, {}},
                             {"device unknown to the provider", true, true, 3, true, 12, kVault, true, {}},
                             {"unknown provider error", true, true, 4, true, 6, kVault, true, {}},
                         }));

TEST_F(IoTMonitoringV2Test, EnableThenDisableSwapsTheStrategiesBackAndForth) {
  StartWith(true, std::nullopt, false);
  m_Ipc->Deliver(Request(kEnable));
  m_Requests->Creates().at(0).success(true, ksiotmonitoring::VaultID(kVault));
  EXPECT_TRUE(m_Log.Contains(L"EnableIoTMonitoring: Received new VaultID: 3f2a0011-2233-4455-6677-8899aabbccdd",
                             kslogging::Verbose));
  EXPECT_TRUE(m_Log.Contains(L"EnableIoTMonitoring: VaultID saved to device state", kslogging::Verbose));
  EXPECT_TRUE(
      m_Log.Contains(L"ksvornick::IoTMonitoringV2::IoTMonitoringV2::SwitchIoTMonitoringStrategy: Switched "
                     L"to IoTMonitoringStrategy::V2.",
                     kslogging::Verbose));
  m_Ipc->Deliver(Request(kDisable));
  m_Requests->Unenrolls().at(0).success();
  EXPECT_TRUE(m_Log.Contains(L"DisableIoTMonitoring: VaultID removed from device state", kslogging::Verbose));
  m_Ipc->Deliver(Request(kEnable));
  m_Requests->Creates().at(1).success(false, ksiotmonitoring::VaultID(kOtherVault));
  EXPECT_TRUE(m_Log.Contains(L"EnableIoTMonitoring: Received existing VaultID: 00000000-0000-0000-0000-000000000001",
                             kslogging::Verbose));

  EXPECT_EQ(Results(), (std::vector<int>{0, 0, 0}));
  EXPECT_EQ(Installed(), (Generations{2, 1, 2}));
  EXPECT_EQ(m_Device->Get().vaultId, kOtherVault);

  // Generation 2 is built from what the control-monitoring interface hands
  // out, with the secure network and the device state.
  const auto seen = m_Factory->GetSeen();
  EXPECT_EQ(seen.parts, m_Control->parts);
  EXPECT_EQ(seen.secureNetwork.lock(), m_Network);
  EXPECT_EQ(seen.controlDevice.lock(), m_Device);
  EXPECT_EQ(seen.communicationDevice.lock(), m_Device);
}

TEST_F(IoTMonitoringV2Test, SwitchToTheGenerationInForceInstallsAndLogsNothing) {
  // Started disabled (generation 1); another writer marks the state enabled.
  StartWith(true, kVault, false);
  m_Device->Set(true, kVault, true);
  m_Ipc->Deliver(Request(kDisable));
  m_Requests->Unenrolls().at(0).success();
  EXPECT_EQ(Results(), std::vector<int>{0});
  EXPECT_TRUE(Installed().empty());
  EXPECT_FALSE(m_Log.Contains(L"Switched to IoTMonitoringStrategy"));
  EXPECT_EQ(m_Device->Get().vaultId, kNil);
}

TEST_F(IoTMonitoringV2Test, AGenerationThatCannotBeBuiltIsNotInstalledInPart) {
  m_Factory->failControlV2 = true;
  StartWith(true, kVault, false);
  m_Ipc->Deliver(Request(kEnable));
  EXPECT_TRUE(Installed().empty());
  EXPECT_EQ(m_Module->GetStrategy(), IoTMonitoringStrategy::V1);
  EXPECT_TRUE(m_Log.Contains(L"Could not build the strategies of IoTMonitoringStrategy::V2.", kslogging::Error));
}

TEST_F(IoTMonitoringV2Test, RequestsWithoutAValidOperationGetNoAnswer) {
  StartWith(true, std::nullopt, false);
  const std::vector<std::optional<std::vector<unsigned char>>> parameters = {std::nullopt,
                                                                             std::vector<unsigned char>{},
                                                                             std::vector<unsigned char>{1},
                                                                             std::vector<unsigned char>{1, 0, 0, 0},
                                                                             std::vector<unsigned char>{3, 0},
                                                                             std::vector<unsigned char>{0, 1}};
  for (const auto& parameter : parameters) {
    m_Ipc->Deliver(Request(parameter));
  }
  EXPECT_TRUE(m_Ipc->Answers().empty());
  EXPECT_TRUE(m_Requests->Creates().empty());
  EXPECT_TRUE(m_Requests->Unenrolls().empty());
}

TEST_F(IoTMonitoringV2Test, StoppedModuleAnswersNothing) {
  StartWith(true, kVault, false);
  m_Module->Stop();
  m_Ipc->Deliver(Request(kEnable));
  EXPECT_TRUE(m_Ipc->Answers().empty());
  EXPECT_TRUE(m_Log.Contains(L"[Vornick] IoTMonitoringV2::Stop: IoTMonitoringV2 OOS module is stopping down.",
                             kslogging::Verbose));
}

TEST_F(IoTMonitoringV2Test, MissingNeighboursDuringARequest) {
  // Without the secure network the request is an internal error.
  StartWith(true, std::nullopt, false);
  m_Network.reset();
  m_Ipc->Deliver(Request(kEnable));
  m_Device->Set(true, kVault, true);
  m_Ipc->Deliver(Request(kDisable));
  EXPECT_EQ(Results(), (std::vector<int>{6, 6}));

  // Without the device state the request is never answered.
  m_Device.reset();
  m_Ipc->Deliver(Request(kEnable));
  m_Ipc->Deliver(Request(kDisable));
  EXPECT_EQ(Results().size(), 2u);
}

TEST_F(IoTMonitoringV2Test, ProviderAnswersAfterTheModuleIsGoneAreInternalErrors) {
  StartWith(true, std::nullopt, false);
  m_Ipc->Deliver(Request(kEnable));
  m_Ipc->Deliver(Request(kEnable));
  m_Device->Set(true, kVault, true);
  m_Ipc->Deliver(Request(kDisable));
  m_Ipc->Deliver(Request(kDisable));
  m_Module.reset();

  const auto creates = m_Requests->Creates();
  const auto unenrolls = m_Requests->Unenrolls();
  ASSERT_EQ(creates.size(), 2u);
  ASSERT_EQ(unenrolls.size(), 2u);
  creates[0].success(true, ksiotmonitoring::VaultID(kOtherVault));
  creates[1].error(1);
  unenrolls[0].success();
  unenrolls[1].error(3);
  EXPECT_EQ(Results(), (std::vector<int>{6, 6, 6, 6}));
  EXPECT_EQ(m_Device->Get().vaultId, kVault);
  EXPECT_TRUE(Installed().empty());
}

// Requests from several threads: each switch is decided and made as one
// step, so the generations installed alternate and end with the state.
TEST_F(IoTMonitoringV2Test, ConcurrentRequestsNeverInstallAGenerationTwiceInARow) {
  m_Requests->answerAtOnce = ksiotmonitoring::VaultID(kVault);
  StartWith(true, std::nullopt, false);
  const auto run = [this](bool enable) {
    for (int i = 0; i < 300; ++i) {
      const auto ignore = [](ksiotmonitoring::ControlRoutineResult) {};
      enable ? m_Module->EnableIoTMonitoring(ignore) : m_Module->DisableIoTMonitoring(ignore);
    }
  };
  std::vector<std::thread> threads;
  for (const bool enable : {true, false, true, false}) {
    threads.emplace_back(run, enable);
  }
  for (std::thread& thread : threads) {
    thread.join();
  }
  const Generations installed = Installed();
  ASSERT_FALSE(installed.empty());
  for (std::size_t i = 0; i < installed.size(); ++i) {
    ASSERT_EQ(installed[i], i % 2 == 0 ? 2 : 1) << "at " << i;
  }
  EXPECT_EQ(m_Module->GetStrategy(), installed.back() == 2 ? IoTMonitoringStrategy::V2 : IoTMonitoringStrategy::V1);
}

TEST_F(IoTMonitoringV2Test, InstalledMakerResolvesTheCataloguesObjects) {
  ResetModuleMakers();
  IoTMonitoringV2Services services;
  services.strategies = m_Factory;
  services.vaultRequests = m_Requests;
  // The catalogue's opaque objects, as the network side hands them out.
  const auto networkObject = std::make_shared<int>(1);
  const auto deviceObject = std::make_shared<int>(2);
  services.ipcCommandHandler =
      [&](const std::weak_ptr<void>& object) -> std::weak_ptr<ksiotmonitoring::IIoTMonitoringIpcCommandHandler> {
    return object.lock() == networkObject ? m_Ipc : nullptr;
  };
  services.iotDevice = [&](const std::weak_ptr<void>& object) -> std::weak_ptr<MDv2::IIoTManagedDeviceInterface> {
    return object.lock() == deviceObject ? m_Device : nullptr;
  };
  InstallIoTMonitoringV2Maker(services);
  const auto maker = FindModuleMaker<OutOfSessionModuleType::IoTMonitoringV2>();
  ASSERT_TRUE(maker);

  ModuleArguments<OutOfSessionModuleType::IoTMonitoringV2> arguments;
  arguments.provider = m_Provider;
  arguments.secureNetwork = m_Network;
  arguments.networkMonitoringObject = networkObject;
  arguments.managedDeviceMonitoringObject = deviceObject;
  m_Device->Set(true, std::nullopt, false);
  const auto module = (*maker)(arguments);
  ASSERT_TRUE(module);
  ASSERT_TRUE(module->Start());
  m_Ipc->Deliver(Request(kEnable));
  ASSERT_EQ(m_Requests->Creates().size(), 1u);
  EXPECT_EQ(m_Requests->Creates()[0].secureNetwork, m_Network);

  // Objects the resolvers do not know leave the module without device state.
  arguments.managedDeviceMonitoringObject = std::make_shared<int>(3);
  EXPECT_FALSE((*maker)(arguments)->Start());
  ResetModuleMakers();
}

}  // namespace
}  // namespace ksvornick::IoTMonitoringV2
