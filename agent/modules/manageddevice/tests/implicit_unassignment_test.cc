#include "agent/modules/manageddevice/implicit_unassignment.h"

#include "agent/framework/ks_network.h"
#include "agent/framework/module_makers.h"
#include "base/logging.h"
#include "base/testing/capturing_log.h"
#include "devicemanagement/controlcenter/testing/fake_unmanaging_control_center.h"
#include "devicemanagement/mdv2/testing/fake_managed_device_client_module.h"
#include "settings/core/settings_object.h"
#include "wire/bcommand.h"

#include <boost/uuid/uuid.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

namespace ksvornick::ImplicitUnassignment {
namespace {

using MDv2::ManagerRight;
using MDv2::testing::FakeManagerCommand;

constexpr wchar_t kKey[] = L"IsManagedDevice";
constexpr wchar_t kRegistered[] =
    L"[Vornick] ImplicitUnassignment::RegisterForManagerCommand: successfully registered for UnmanageMDv1Command.";
constexpr wchar_t kUnregistered[] =
    L"[Vornick] ImplicitUnassignment::UnregisterFromManagerCommand: successfully unregistered from "
    L"UnmanageMDv1Command.";
constexpr wchar_t kRegistrationFailed[] =
    L"[Vornick] ImplicitUnassignment::RegisterForManagerCommand: failed to register for UnmanageMDv1Command.";

const boost::uuids::uuid kManager = {{0x12, 0x34, 0x56, 0x78, 0x9a, 0xbc, 0xde, 0xf0, 0x01, 0x23, 0x45, 0x67, 0x89, 0xab,
                                      0xcd, 0xef}};

class ClientModule : public MDv2::IManagedDeviceModule, public MDv2::testing::FakeManagedDeviceClientModule {};

class NetworkManagedDevice final : public ksconfig::NetworkManagedDevice {
 public:
  std::shared_ptr<MDv2::IManagedDeviceInterface> GetManagedDeviceInterface() override { return nullptr; }
  std::shared_ptr<MDv2::IManagedDeviceModule> GetManagedDeviceModule() override { return module; }
  std::weak_ptr<void> GetMonitoringObject() override { return {}; }
  std::shared_ptr<ClientModule> module = std::make_shared<ClientModule>();
};

class Network final : public ksconfig::KSNetwork {
 public:
  std::shared_ptr<ksconfig::NetworkManagedDevice> GetManagedDevice() override { return managedDevice; }
  std::weak_ptr<void> GetMonitoringObject() override { return {}; }
  std::shared_ptr<NetworkManagedDevice> managedDevice = std::make_shared<NetworkManagedDevice>();
};

std::shared_ptr<kssettings::Settings> MakeSettings() {
  auto settings = std::make_shared<kssettings::Settings>(
      L"MachineSettings", kssettings::kMachineSettingsKind, std::vector<kssettings::ISettingsConverterPtr>{}, false,
      kssettings::SettingsEdition::Default, nullptr);
  settings->RegisterProperty(kKey, kssettings::PropertyValue(false),
                             kssettings::flags::kMachineSettings | kssettings::flags::kKindBool);
  return settings;
}

std::shared_ptr<FakeManagerCommand> MakeCommand(std::uint8_t commandClass, std::uint8_t commandType) {
  return std::make_shared<FakeManagerCommand>(std::make_shared<ksbcommand::BCommand>(commandType, commandClass),
                                              kManager);
}

class ImplicitUnassignmentTest : public ::testing::Test {
 protected:
  void SetUp() override { StartClient(); }

  void StartClient() {
    m_Network->managedDevice->module->GetStateProperty().Set(MDv2::IManagedDeviceClientModule::kStateStarted);
  }
  MDv2::testing::FakeManagedDeviceClientInterface& Client() { return m_Network->managedDevice->module->Interface(); }
  void SetManaged(bool value) {
    m_Settings->SetPropertyValueInternal(kKey, kssettings::PropertyValue(value), false,
                                         kssettings::PropertyChangedBy::Logic);
  }
  std::shared_ptr<ImplicitUnassignment> MakeModule() {
    return ImplicitUnassignment::Create(m_Network, m_Settings, [this](const ManagerCommand& command) {
      std::lock_guard lock(m_Mutex);
      m_Unmanaged.push_back(command);
    });
  }
  std::size_t UnmanageRuns() {
    std::lock_guard lock(m_Mutex);
    return m_Unmanaged.size();
  }

  ksstd::testing::CapturingLog m_Log;
  std::shared_ptr<Network> m_Network = std::make_shared<Network>();
  std::shared_ptr<kssettings::Settings> m_Settings = MakeSettings();
  std::mutex m_Mutex;
  std::vector<ManagerCommand> m_Unmanaged;
};

TEST_F(ImplicitUnassignmentTest, ManagedAtStartRegistersForUnassigningManagersOnly) {
  SetManaged(true);
  const std::shared_ptr<ImplicitUnassignment> module = MakeModule();
  EXPECT_EQ(Client().LiveRegistrations(), 0);  // creation only stores
  ASSERT_TRUE(module->Start());
  EXPECT_TRUE(m_Log.Contains(kRegistered, kslogging::Info));
  EXPECT_EQ(Client().LiveRegistrations(), 1);
  EXPECT_EQ(Client().RequiredRightsOfLastRegistration(), std::vector<ManagerRight>{ManagerRight::Unassign});

  // A manager without the right never reaches the module.
  EXPECT_EQ(Client().Deliver(MakeCommand(84, 82), {}), 0);
  EXPECT_EQ(UnmanageRuns(), 0u);
  const std::shared_ptr<FakeManagerCommand> command = MakeCommand(84, 82);
  EXPECT_EQ(Client().Deliver(command, {ManagerRight::Unassign}), 1);
  ASSERT_EQ(UnmanageRuns(), 1u);
  EXPECT_EQ(m_Unmanaged[0], command);
  EXPECT_TRUE(command->Answers().empty());
  EXPECT_TRUE(command->Errors().empty());
  EXPECT_TRUE(m_Log.Contains(L"[Vornick] ImplicitUnassignment. Executing UnmanageMDv1Command.", kslogging::Info));

  const auto consumer = std::dynamic_pointer_cast<IImplicitUnassignmentConsumer>(module->GetConsumer());
  ASSERT_NE(consumer, nullptr);
  EXPECT_EQ(consumer->GetModuleType(), OutOfSessionModuleType::ImplicitUnassignment);
  module->Stop();
}

TEST_F(ImplicitUnassignmentTest, RegistrationFollowsTheSettingUntilStop) {
  const std::shared_ptr<ImplicitUnassignment> module = MakeModule();
  ASSERT_TRUE(module->Start());
  EXPECT_EQ(Client().LiveRegistrations(), 0);
  EXPECT_FALSE(m_Log.Contains(kRegistered));

  SetManaged(true);
  EXPECT_EQ(Client().LiveRegistrations(), 1);
  SetManaged(true);  // registers anew, replacing the old registration
  EXPECT_EQ(Client().LiveRegistrations(), 1);
  EXPECT_EQ(m_Log.Count(kRegistered), 2u);

  m_Log.Clear();
  SetManaged(false);
  EXPECT_EQ(Client().LiveRegistrations(), 0);
  EXPECT_TRUE(m_Log.Contains(kUnregistered, kslogging::Info));
  EXPECT_EQ(Client().Deliver(MakeCommand(84, 82), {ManagerRight::Unassign}), 0);

  m_Log.Clear();
  module->Stop();
  EXPECT_TRUE(m_Log.Contains(kUnregistered, kslogging::Info));
  EXPECT_TRUE(m_Log.Contains(
      L"[Vornick] ImplicitUnassignment::Shutdown: ImplicitUnassignment OOS module is shutting down.",
      kslogging::Verbose));
  SetManaged(true);
  EXPECT_EQ(Client().LiveRegistrations(), 0);
}

TEST_F(ImplicitUnassignmentTest, StartWithoutSettingsFails) {
  const std::shared_ptr<ImplicitUnassignment> module = ImplicitUnassignment::Create(m_Network, {}, nullptr);
  EXPECT_FALSE(module->Start());
  EXPECT_TRUE(m_Log.Contains(L"[Vornick] ImplicitUnassignment::Start: failed to register a property observer for "
                             L"changes of the ksclientbase::P_IS_MANAGED_DEVICE setting.",
                             kslogging::Error));
  module->Stop();
}

TEST_F(ImplicitUnassignmentTest, MissingDeviceManagementLeavesItUnregisteredUntilTheNextChange) {
  m_Network->managedDevice->module->GetStateProperty().Set(0);
  SetManaged(true);
  const std::shared_ptr<ImplicitUnassignment> module = MakeModule();
  ASSERT_TRUE(module->Start());
  EXPECT_TRUE(m_Log.Contains(kRegistrationFailed, kslogging::Error));
  EXPECT_EQ(Client().LiveRegistrations(), 0);

  StartClient();
  EXPECT_EQ(Client().LiveRegistrations(), 0);
  SetManaged(false);
  SetManaged(true);
  EXPECT_EQ(Client().LiveRegistrations(), 1);

  // No managed-device object in the network, then no network at all.
  m_Log.Clear();
  m_Network->managedDevice->module.reset();
  SetManaged(true);
  m_Network->managedDevice.reset();
  SetManaged(true);
  EXPECT_EQ(m_Log.Count(kRegistrationFailed), 2u);
  module->Stop();
}

TEST_F(ImplicitUnassignmentTest, CommandsOtherThanUnmanageAreAnsweredWithError3) {
  const std::wstring prefix = L"ksvornick::ImplicitUnassignment::ImplicitUnassignment::HandleManagerCommand: ";
  struct Case {
    std::uint8_t commandClass;
    std::uint8_t commandType;
    std::wstring warning;
  };
  for (const Case& c : {Case{84, 81, L"[Vornick] ImplicitUnassignment. Received unexpected command."},
                        Case{85, 82, L"[Vornick] ImplicitUnassignment. Wrong command class received: 85/82"}}) {
    SCOPED_TRACE(std::to_string(c.commandClass) + "/" + std::to_string(c.commandType));
    m_Log.Clear();
    const std::shared_ptr<ImplicitUnassignment> module = MakeModule();
    const std::shared_ptr<FakeManagerCommand> command = MakeCommand(c.commandClass, c.commandType);
    module->HandleManagerCommand(command);
    EXPECT_EQ(command->Errors(), std::vector<std::uint32_t>{3});
    EXPECT_TRUE(command->Answers().empty());
    EXPECT_EQ(UnmanageRuns(), 0u);
    EXPECT_TRUE(m_Log.Contains(prefix + c.warning, kslogging::Warning));
    EXPECT_TRUE(m_Log.Contains(prefix + L"[Vornick] ImplicitUnassignment. Received BCmd " +
                                   std::to_wstring(c.commandClass) + L"/" + std::to_wstring(c.commandType) +
                                   L" from manager 12345678-9abc-def0-0123-456789abcdef",
                               kslogging::Info));
  }
  m_Log.Clear();
  MakeModule()->HandleManagerCommand(nullptr);
  EXPECT_TRUE(m_Log.Contains(L"[Vornick] ImplicitUnassignment::HandleManagerCommand could not access managerCommand",
                             kslogging::Error));
}

TEST_F(ImplicitUnassignmentTest, UnmanageAnswersTheManagerWithTheOutcome) {
  using ErrorCode = ksserverapi::ManagedDeviceCommands::ErrorCode;
  const auto controlCenter = std::make_shared<Kestrune_ManagedDevice::testing::FakeUnmanagingControlCenter>();
  Kestrune_ManagedDevice::ControlCenterImplementation::SetInstance(controlCenter);
  struct Case {
    bool success;
    std::int32_t error;
    std::uint32_t outcome;
  };
  // A failure without an error code is still answered as a failure.
  for (const Case& c : {Case{true, 0, 0}, Case{false, 5, 6}, Case{true, 5, 6}, Case{false, 0, 6}}) {
    SCOPED_TRACE(testing::Message() << c.success << " " << c.error);
    m_Log.Clear();
    const std::shared_ptr<FakeManagerCommand> command = MakeCommand(84, 82);
    UnmanageMDv1CommandHandler(command);
    EXPECT_TRUE(command->Answers().empty());
    ASSERT_TRUE(controlCenter->Finish(c.success, static_cast<ErrorCode>(c.error)));
    const std::vector<ksbcommand::BCommand> answers = command->Answers();
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0].GetCommandClass(), 84);
    EXPECT_EQ(answers[0].GetCommandType(), 83);
    EXPECT_EQ(std::get<1>(answers[0].GetParamUInt(1)), c.outcome);
    EXPECT_TRUE(m_Log.Contains(L"ksvornick::ImplicitUnassignment::UnmanageMDv1CommandHandler::lambda: [Vornick] "
                               L"ImplicitUnassignment: ManagerCommandHandler finished with exit code " +
                                   std::to_wstring(c.error),
                               kslogging::Info));
  }

  // Without a control center nothing happens and nobody is answered.
  Kestrune_ManagedDevice::ControlCenterImplementation::SetInstance(nullptr);
  const std::shared_ptr<FakeManagerCommand> command = MakeCommand(84, 82);
  UnmanageMDv1CommandHandler(command);
  EXPECT_EQ(controlCenter->Waiting(), 0u);
  EXPECT_TRUE(command->Answers().empty());
}

TEST_F(ImplicitUnassignmentTest, TheMakerBuildsAModuleThatOnlyStoresItsArguments) {
  InstallImplicitUnassignmentMaker();
  const auto maker = FindModuleMaker<OutOfSessionModuleType::ImplicitUnassignment>();
  ASSERT_NE(maker, nullptr);
  SetManaged(true);
  ModuleArguments<OutOfSessionModuleType::ImplicitUnassignment> arguments;
  arguments.network = m_Network;
  arguments.machineSettings = m_Settings;
  const std::shared_ptr<IOutOfSessionModule> module = (*maker)(arguments);
  SetModuleMaker<OutOfSessionModuleType::ImplicitUnassignment>(nullptr);
  ASSERT_NE(module, nullptr);
  EXPECT_EQ(module->GetModuleType(), OutOfSessionModuleType::ImplicitUnassignment);
  EXPECT_EQ(module->GetShutdownGraceSeconds(), 0);
  EXPECT_EQ(Client().LiveRegistrations(), 0);
  ASSERT_TRUE(module->Start());
  EXPECT_EQ(Client().LiveRegistrations(), 1);
  module->Stop();
  EXPECT_EQ(Client().LiveRegistrations(), 0);
}

// Setting changes race each other and the module's Stop: the last change
// decides while the module runs, and nothing stays registered after Stop.
TEST_F(ImplicitUnassignmentTest, ConcurrentSettingChangesAndStopLeaveAConsistentRegistration) {
  for (int round = 0; round < 20; ++round) {
    const std::shared_ptr<ImplicitUnassignment> module = MakeModule();
    ASSERT_TRUE(module->Start());
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < 3; ++t) {
      threads.emplace_back([&, t] {
        while (!go) {
        }
        for (int i = 0; i < 30; ++i) {
          SetManaged((i + t) % 2 == 0);
        }
      });
    }
    go = true;
    if (round % 2 == 1) {
      module->Stop();
    }
    for (std::thread& thread : threads) {
      thread.join();
    }
    if (round % 2 == 0) {
      SetManaged(true);
      EXPECT_EQ(Client().LiveRegistrations(), 1);
      SetManaged(false);
      EXPECT_EQ(Client().LiveRegistrations(), 0);
      module->Stop();
    }
    SetManaged(true);
    EXPECT_EQ(Client().LiveRegistrations(), 0);
  }
}

}  // namespace
}  // namespace ksvornick::ImplicitUnassignment
