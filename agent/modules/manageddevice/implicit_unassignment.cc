#include "agent/modules/manageddevice/implicit_unassignment.h"

#include "agent/framework/ks_network.h"
#include "agent/framework/module_makers.h"
#include "base/log_format.h"
#include "base/logging.h"
#include "base/string_conversion.h"
#include "devicemanagement/controlcenter/manager_command_callbacks.h"
#include "devicemanagement/controlcenter/unmanage_device.h"
#include "devicemanagement/mdv2/managed_device_client_module.h"
#include "settings/core/settings_interfaces.h"
#include "wire/bcommand.h"

#include <boost/uuid/uuid_io.hpp>

#include <string>
#include <utility>

namespace ksvornick::ImplicitUnassignment {

namespace {

constexpr wchar_t kIsManagedDeviceKey[] = L"IsManagedDevice";

std::wstring CommandText(const ksbcommand::BCommand& command) {
  return std::to_wstring(command.GetCommandClass()) + L"/" + std::to_wstring(command.GetCommandType());
}

}  // namespace

std::shared_ptr<ImplicitUnassignment> ImplicitUnassignment::Create(std::weak_ptr<ksconfig::KSNetwork> network,
                                                                   std::weak_ptr<kssettings::ISettings> settings,
                                                                   UnmanageAction unmanage) {
  std::shared_ptr<ImplicitUnassignment> module(
      new ImplicitUnassignment(std::move(network), std::move(settings), std::move(unmanage)));
  module->m_Consumer = std::make_shared<ImplicitUnassignmentConsumer>(module);
  return module;
}

ImplicitUnassignment::ImplicitUnassignment(std::weak_ptr<ksconfig::KSNetwork> network,
                                           std::weak_ptr<kssettings::ISettings> settings, UnmanageAction unmanage)
    : m_Network(std::move(network)), m_Settings(std::move(settings)), m_Unmanage(std::move(unmanage)) {}

ImplicitUnassignment::~ImplicitUnassignment() = default;

bool ImplicitUnassignment::Start() {
  kslogging::Log(kslogging::Verbose,
                 L"[Vornick] ImplicitUnassignment::Start: ImplicitUnassignment OOS module is starting up.");
  const std::shared_ptr<kssettings::ISettings> settings = m_Settings.lock();
  if (!settings) {
    kslogging::Log(kslogging::Error,
                   L"[Vornick] ImplicitUnassignment::Start: failed to register a property observer for changes of "
                   L"the ksclientbase::P_IS_MANAGED_DEVICE setting.");
    return false;
  }
  // The immediate first call takes the module's mutex itself, so the
  // subscription is made outside it and stored afterwards.
  ksstd::SignalConnection observer = settings->RegisterSimpleObserverForProperty(
      kIsManagedDeviceKey,
      [weak = weak_from_this()] {
        const std::shared_ptr<ImplicitUnassignment> self = weak.lock();
        if (!self) {
          kslogging::Log(kslogging::Error,
                         L"[Vornick] ImplicitUnassignment: property observer could not access the settings");
          return;
        }
        self->OnManagedDeviceChanged();
      },
      kssettings::PropertyTrigger::Immediately);
  std::lock_guard lock(m_Mutex);
  if (!m_Stopped) {
    m_SettingsObserver.Swap(observer);
  }
  // A module stopped meanwhile drops the subscription when `observer` goes.
  return true;
}

void ImplicitUnassignment::Stop() {
  kslogging::Log(kslogging::Verbose,
                 L"[Vornick] ImplicitUnassignment::Shutdown: ImplicitUnassignment OOS module is shutting down.");
  ksstd::SignalConnection observer;
  {
    std::lock_guard lock(m_Mutex);
    m_Stopped = true;
    UnregisterFromManagerCommandLocked();
    observer.Swap(m_SettingsObserver);
  }
  observer.Disconnect();
}

void ImplicitUnassignment::OnManagedDeviceChanged() {
  const std::shared_ptr<kssettings::ISettings> settings = m_Settings.lock();
  if (!settings) {
    kslogging::Log(kslogging::Error,
                   L"[Vornick] ImplicitUnassignment: property observer could not access the settings");
    return;
  }
  // Reading the setting and acting on it under one lock keeps the last
  // change of the setting in force when notifications overlap, and keeps a
  // late notification from registering again after Stop.
  std::lock_guard lock(m_Mutex);
  if (m_Stopped) {
    return;
  }
  if (settings->GetBool(kIsManagedDeviceKey)) {
    RegisterForManagerCommandLocked();
  } else {
    UnregisterFromManagerCommandLocked();
  }
}

void ImplicitUnassignment::RegisterForManagerCommandLocked() {
  const std::shared_ptr<ksconfig::KSNetwork> network = m_Network.lock();
  const std::shared_ptr<ksconfig::NetworkManagedDevice> managedDevice =
      network ? network->GetManagedDevice() : nullptr;
  const std::shared_ptr<MDv2::IManagedDeviceClientModule> clientModule =
      managedDevice ? std::dynamic_pointer_cast<MDv2::IManagedDeviceClientModule>(
                          managedDevice->GetManagedDeviceModule())
                    : nullptr;
  const std::shared_ptr<MDv2::IManagedDeviceClientInterface> deviceInterface =
      clientModule ? clientModule->GetManagedDeviceClientInterface() : nullptr;
  if (!deviceInterface) {
    kslogging::Log(kslogging::Error,
                   L"[Vornick] ImplicitUnassignment::RegisterForManagerCommand: failed to register for "
                   L"UnmanageMDv1Command.");
    return;
  }
  // Removing the first-generation management is an unassignment: only
  // managers with that right may ask for it.
  ksstd::SignalConnection registration = deviceInterface->RegisterForManagerCommand(
      kManagerCommandClass, kUnmanageMDv1CommandType, {MDv2::ManagerRight::Unassign},
      [weak = weak_from_this()](const ManagerCommand& managerCommand) {
        const std::shared_ptr<ImplicitUnassignment> self = weak.lock();
        if (!self) {
          kslogging::Log(kslogging::Error,
                         L"[Vornick] ImplicitUnassignment::RegisterForManagerCommand: ImplicitUnassignment module no "
                         L"longer available.");
          return;
        }
        self->HandleManagerCommand(managerCommand);
      });
  m_Registration.Swap(registration);
  registration.Disconnect();
  kslogging::Log(kslogging::Info,
                 L"[Vornick] ImplicitUnassignment::RegisterForManagerCommand: successfully registered for "
                 L"UnmanageMDv1Command.");
}

void ImplicitUnassignment::UnregisterFromManagerCommandLocked() {
  m_Registration.Disconnect();
  kslogging::Log(kslogging::Info,
                 L"[Vornick] ImplicitUnassignment::UnregisterFromManagerCommand: successfully unregistered from "
                 L"UnmanageMDv1Command.");
}

void ImplicitUnassignment::HandleManagerCommand(const ManagerCommand& managerCommand) {
  const std::shared_ptr<const ksbcommand::BCommand> command = managerCommand ? managerCommand->GetCommand() : nullptr;
  if (!command) {
    kslogging::Log(kslogging::Error, L"[Vornick] ImplicitUnassignment::HandleManagerCommand could not access managerCommand");
    return;
  }
  const std::wstring prefix = kslogging::PrettyFunctionName(__PRETTY_FUNCTION__) + L": ";
  kslogging::Log(kslogging::Info, (prefix + L"[Vornick] ImplicitUnassignment. Received BCmd %1% from manager %2%").c_str(),
                 CommandText(*command), ksstd::Utf8ToWide(boost::uuids::to_string(managerCommand->GetManagerId())));
  if (command->GetCommandClass() != kManagerCommandClass) {
    kslogging::Log(kslogging::Warning, (prefix + L"[Vornick] ImplicitUnassignment. Wrong command class received: %1%").c_str(),
                   CommandText(*command));
    managerCommand->AnswerWithError(kUnexpectedCommandError);
    return;
  }
  if (command->GetCommandType() != kUnmanageMDv1CommandType) {
    kslogging::Log(kslogging::Warning, (prefix + L"[Vornick] ImplicitUnassignment. Received unexpected command.").c_str());
    managerCommand->AnswerWithError(kUnexpectedCommandError);
    return;
  }
  kslogging::Log(kslogging::Info, L"[Vornick] ImplicitUnassignment. Executing UnmanageMDv1Command.");
  if (m_Unmanage) {
    m_Unmanage(managerCommand);
  }
}

void UnmanageMDv1CommandHandler(const ManagerCommand& managerCommand) {
  const auto unmanage = std::dynamic_pointer_cast<Kestrune_ManagedDevice::IUnmanageDevice>(
      Kestrune_ManagedDevice::ControlCenterImplementation::GetInstance());
  if (!unmanage) {
    return;
  }
  unmanage->UnmanageDevice([managerCommand](bool success, ksserverapi::ManagedDeviceCommands::ErrorCode error) {
    const auto code = static_cast<std::int32_t>(error);
    kslogging::Log(kslogging::Info,
                   L"ksvornick::ImplicitUnassignment::UnmanageMDv1CommandHandler::lambda: [Vornick] "
                   L"ImplicitUnassignment: ManagerCommandHandler finished with exit code %1%",
                   code);
    if (!managerCommand) {
      return;
    }
    // A failure the control center reports without an error code is still
    // a failure.
    const bool done = success && error == ksserverapi::ManagedDeviceCommands::ErrorCode::Success;
    ksbcommand::BCommand answer(kUnmanageMDv1AnswerType, kManagerCommandClass);
    answer.SetParamUInt(1, done ? kOutcomeSuccess : kOutcomeFailure);
    managerCommand->Answer(answer);
  });
}

std::shared_ptr<IOutOfSessionModule> CreateImplicitUnassignmentModule(std::weak_ptr<ksconfig::KSNetwork> network,
                                                                      std::weak_ptr<kssettings::ISettings> settings) {
  return ImplicitUnassignment::Create(std::move(network), std::move(settings), &UnmanageMDv1CommandHandler);
}

void InstallImplicitUnassignmentMaker() {
  SetModuleMaker<OutOfSessionModuleType::ImplicitUnassignment>(
      [](const ModuleArguments<OutOfSessionModuleType::ImplicitUnassignment>& arguments) {
        return CreateImplicitUnassignmentModule(arguments.network, arguments.machineSettings);
      });
}

}  // namespace ksvornick::ImplicitUnassignment
