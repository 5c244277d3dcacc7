#include "agent/modules/monitoringcontroller/monitoring_controller.h"

#include "agent/framework/managed_device.h"
#include "agent/framework/module_makers.h"
#include "agent/framework/statistics/device_id.h"
#include "base/log_format.h"
#include "base/logging.h"
#include "base/string_conversion.h"
#include "iot/providercommunication/provider_communication_consumer.h"
#include "ipc/pallisk_id.h"
#include "ipc/secure_network_ipc.h"
#include "net/network/keep_alive_client.h"
#include "settings/core/settings_interfaces.h"
#include "system/facts/processor_info.h"
#include "wire/bcommand.h"

#include <boost/date_time/gregorian/gregorian_types.hpp>
#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/system/error_code.hpp>
#include <json/value.h>

#include <utility>

namespace ksvornick::MonitoringControllerModule {

namespace {

constexpr wchar_t kLoggedInKey[] = L"Is_Logged_In";
constexpr wchar_t kOwningManagerKey[] = L"OwningManagerAccountID";
constexpr wchar_t kDeprovisionAcknowledgedKey[] = L"CloudDeprovisionCommandSend";

constexpr wchar_t kSettingsNotAvailable[] = L"[Vornick] MonitoringController: Settings not available";

ksbcommand::BCommand MakeProviderCommand(std::uint8_t commandType) {
  ksbcommand::BCommand command(commandType, kProviderCommandClass);
  command.SetParamUInt(1, kProviderServiceValue);
  return command;
}

void SetBool(kssettings::ISettings& settings, const wchar_t* key, bool value) {
  settings.SetPropertyValueInternal(key, kssettings::PropertyValue(value), false, kssettings::PropertyChangedBy::Logic);
}

}  // namespace

std::shared_ptr<MonitoringController> MonitoringController::Create(Dependencies dependencies) {
  std::shared_ptr<MonitoringController> module(new MonitoringController(std::move(dependencies)));
  module->m_Consumer = std::make_shared<MonitoringControllerConsumer>(module);
  return module;
}

MonitoringController::MonitoringController(Dependencies dependencies)
    : m_ProviderCommunication(std::move(dependencies.providerCommunication)),
      m_Settings(std::move(dependencies.settings)),
      m_SecureNetwork(std::move(dependencies.secureNetwork)),
      m_RouterClock(std::move(dependencies.routerClock)),
      m_AgentVersion(std::move(dependencies.agentVersion)),
      m_ManagedDevice(std::move(dependencies.managedDevice)),
      m_HostName(dependencies.hostName ? std::move(dependencies.hostName) : HostNameFunction(&kssystem::GetHostName)) {}

MonitoringController::~MonitoringController() = default;

bool MonitoringController::Start() {
  const std::shared_ptr<kssettings::ISettings> settings = m_Settings.lock();
  if (!settings) {
    return false;
  }
  const std::weak_ptr<MonitoringController> weak = weak_from_this();

  // Subscriptions are made outside the mutex (a signal may be emitting on
  // another thread and call into the module) and stored afterwards.
  ksstd::SignalConnection managedV1;
  ksstd::SignalConnection managedV2;
  if (const std::shared_ptr<IManagedDevice> hooks = m_ManagedDevice.lock()) {
    managedV1 = hooks->SubscribeDeviceManaged(
        [weak](bool oldValue, bool newValue) {
          if (const std::shared_ptr<MonitoringController> self = weak.lock()) {
            self->OnManagedV1Changed(oldValue, newValue);
          }
        },
        false);
    managedV2 = hooks->SubscribeDeviceManagedV2(
        [weak](bool oldValue, bool newValue) {
          if (const std::shared_ptr<MonitoringController> self = weak.lock()) {
            self->OnManagedV2Changed(oldValue, newValue);
          }
        },
        false);
  }
  ksstd::SignalConnection owningManager = settings->RegisterIntObserverForProperty(
      kOwningManagerKey,
      [weak](const std::wstring&, std::int32_t previous) {
        if (const std::shared_ptr<MonitoringController> self = weak.lock()) {
          self->OnOwningManagerChanged(previous);
        }
      },
      kssettings::PropertyTrigger::OnChange);
  {
    std::lock_guard lock(m_Mutex);
    if (!m_Stopped) {
      m_ManagedV1Observer.Swap(managedV1);
      m_ManagedV2Observer.Swap(managedV2);
      m_OwningManagerObserver.Swap(owningManager);
    }
  }

  if (settings->GetBool(kLoggedInKey)) {
    CheckRegistration();
    return true;
  }
  ksstd::SignalConnection loggedIn = settings->RegisterBoolObserverForProperty(
      kLoggedInKey,
      [weak](const std::wstring&, bool previous) {
        if (const std::shared_ptr<MonitoringController> self = weak.lock()) {
          self->OnLoggedInChanged(previous);
        }
      },
      kssettings::PropertyTrigger::OnChange);
  std::lock_guard lock(m_Mutex);
  if (!m_Stopped) {
    m_LoggedInObserver.Swap(loggedIn);
  }
  // A module stopped meanwhile drops the subscriptions with the locals.
  return true;
}

void MonitoringController::Stop() {
  ksstd::SignalConnection loggedIn;
  ksstd::SignalConnection owningManager;
  ksstd::SignalConnection managedV2;
  ksstd::SignalConnection managedV1;
  std::function<void()> pending;
  {
    std::lock_guard lock(m_Mutex);
    m_Stopped = true;
    loggedIn.Swap(m_LoggedInObserver);
    owningManager.Swap(m_OwningManagerObserver);
    managedV2.Swap(m_ManagedV2Observer);
    managedV1.Swap(m_ManagedV1Observer);
    pending = std::exchange(m_PendingAction, nullptr);
  }
  if (m_SecureNetwork) {
    // The answer is of no interest at shutdown.
    m_SecureNetwork->SendBCommandToPalliskID(kspalliskid::PalliskID(kProviderDeviceId),
                                             MakeProviderCommand(kUnregisterCommandType),
                                             [](const boost::system::error_code&, const ksbcommand::BCommand&) {});
  }
  loggedIn.Disconnect();
  owningManager.Disconnect();
  managedV2.Disconnect();
  managedV1.Disconnect();
}

bool MonitoringController::IsStopped() {
  std::lock_guard lock(m_Mutex);
  return m_Stopped;
}

void MonitoringController::CheckRegistration() {
  const std::shared_ptr<IManagedDevice> hooks = m_ManagedDevice.lock();
  if (hooks && hooks->IsDeviceManaged()) {
    RegisterAtProvider(kRegisterAttempts);
  }
}

void MonitoringController::OnLoggedInChanged(bool previous) {
  const std::shared_ptr<kssettings::ISettings> settings = m_Settings.lock();
  if (!settings || IsStopped()) {
    return;
  }
  if (settings->GetBool(kLoggedInKey) && !previous) {
    CheckRegistration();
  }
}

void MonitoringController::OnManagedV1Changed(bool oldValue, bool newValue) {
  const std::shared_ptr<IManagedDevice> hooks = m_ManagedDevice.lock();
  if (!hooks || oldValue == newValue || IsStopped()) {
    return;
  }
  if (newValue) {
    CheckRegistration();
  } else if (!hooks->IsDeviceManagedV2()) {
    SendDeprovisionCommand();
  }
}

void MonitoringController::OnManagedV2Changed(bool oldValue, bool newValue) {
  const std::shared_ptr<IManagedDevice> hooks = m_ManagedDevice.lock();
  if (!hooks || oldValue == newValue || hooks->IsDeviceManaged()) {
    return;
  }
  if (newValue) {
    {
      std::lock_guard lock(m_Mutex);
      if (m_Stopped) {
        return;
      }
      m_PendingAction = [weak = weak_from_this()] {
        if (const std::shared_ptr<MonitoringController> self = weak.lock()) {
          self->SendProvisionCommand(std::string());
        }
      };
    }
    RegisterAtProvider(kRegisterAttempts);
  } else if (!IsStopped()) {
    SendDeprovisionCommand();
  }
}

void MonitoringController::OnOwningManagerChanged(std::int32_t previous) {
  kslogging::Log(kslogging::Verbose, L"[Vornick] MonitoringController: changed owning manager");
  const std::shared_ptr<kssettings::ISettings> settings = m_Settings.lock();
  if (!settings) {
    kslogging::Log(kslogging::Error, L"[Vornick] MonitoringController: Settings object not available");
    return;
  }
  if (IsStopped()) {
    return;
  }
  const std::int32_t current = settings->GetInt(kOwningManagerKey);
  if (current != previous && current != 0 && previous == 0) {
    SendProvisionCommand(std::to_string(current));
  }
}

void MonitoringController::RegisterAtProvider(int attempts) {
  if (!m_SecureNetwork) {
    kslogging::Log(kslogging::Error, L"[Vornick] MonitoringController: SecureNetwork not available");
    return;
  }
  m_SecureNetwork->SendBCommandToPalliskID(
      kspalliskid::PalliskID(kProviderDeviceId), MakeProviderCommand(kRegisterCommandType),
      [weak = weak_from_this(), attemptsLeft = attempts - 1](const boost::system::error_code& error,
                                                             const ksbcommand::BCommand&) {
        if (const std::shared_ptr<MonitoringController> self = weak.lock()) {
          self->OnRegisterAnswer(error, attemptsLeft);
        }
      });
}

void MonitoringController::OnRegisterAnswer(const boost::system::error_code& error, int attemptsLeft) {
  if (!error) {
    std::function<void()> pending;
    {
      std::lock_guard lock(m_Mutex);
      if (m_Stopped) {
        return;
      }
      pending = std::exchange(m_PendingAction, nullptr);
    }
    if (pending) {
      pending();
    }
    return;
  }
  if (attemptsLeft > 0) {
    // After Stop the device was unregistered: registering again would undo it.
    if (IsStopped()) {
      return;
    }
    kslogging::Log(kslogging::Info,
                   L"[Vornick] MonitoringController: Registering at provider failed. Trying again.");
    RegisterAtProvider(attemptsLeft);
    return;
  }
  kslogging::Log(kslogging::Error, L"[Vornick] MonitoringController: Unable to Register with IoT provider.");
}

Json::Value MonitoringController::MakeMessage(kssettings::ISettings& settings, int messageType) {
  Json::Value message(Json::objectValue);
  // The device ID is positive or 0, so it fits the signed member.
  message["ksId"] = static_cast<Json::Int64>(ksvornickstatistics::ReadDeviceId(settings));
  message["timestamp"] = static_cast<Json::UInt64>(GetTimestamp());
  message["messageType"] = messageType;
  return message;
}

void MonitoringController::SendProvisionCommand(const std::string& accountId) {
  kslogging::Log(kslogging::Verbose, L"[Vornick] MonitoringController: Send Provision Command - Account ID: %1%",
                 accountId);
  const std::shared_ptr<kssettings::ISettings> settings = m_Settings.lock();
  if (!settings) {
    kslogging::Log(kslogging::Info, kSettingsNotAvailable);
    return;
  }
  Json::Value message = MakeMessage(*settings, PlatformProviderCommunication::kProvisionMessage);
  message["version"] = ksstd::WideToUtf8(m_AgentVersion);
  message["name"] = ksstd::WideToUtf8(m_HostName());
  message["accountID"] = accountId;

  const std::shared_ptr<PlatformProviderCommunication::IProviderCommunicationConsumer> provider =
      m_ProviderCommunication.lock();
  if (!provider) {
    kslogging::Log(kslogging::Error, L"[Vornick] MonitoringController: ProviderCommunication not available.");
    return;
  }
  provider->SendMessage(PlatformProviderCommunication::kProvisionMessage, message,
                        [](const boost::system::error_code& error, const Json::Value&) {
                          if (error) {
                            kslogging::WriteLogErrorCode(L"[Vornick] MonitoringController: got ACK with errorcode",
                                                         error);
                          }
                        });
}

void MonitoringController::SendDeprovisionCommand() {
  const std::shared_ptr<kssettings::ISettings> settings = m_Settings.lock();
  if (!settings) {
    kslogging::Log(kslogging::Info, kSettingsNotAvailable);
    return;
  }
  const Json::Value message = MakeMessage(*settings, PlatformProviderCommunication::kDeprovisionMessage);
  const std::shared_ptr<PlatformProviderCommunication::IProviderCommunicationConsumer> provider =
      m_ProviderCommunication.lock();
  if (!provider) {
    return;
  }
  SetBool(*settings, kDeprovisionAcknowledgedKey, false);
  provider->SendMessage(
      PlatformProviderCommunication::kDeprovisionMessage, message,
      [weakSettings = m_Settings](const boost::system::error_code& error, const Json::Value&) {
        if (error) {
          kslogging::WriteLogErrorCode(
              L"[Vornick] MonitoringController: got ACK for deprovision command with errorcode", error);
          return;
        }
        if (const std::shared_ptr<kssettings::ISettings> locked = weakSettings.lock()) {
          SetBool(*locked, kDeprovisionAcknowledgedKey, true);
        }
      });
}

std::uint64_t MonitoringController::GetTimestamp() {
  const boost::posix_time::ptime now =
      m_RouterClock ? m_RouterClock->GetTime() : boost::posix_time::ptime(boost::posix_time::not_a_date_time);
  if (now.is_special()) {
    kslogging::Log(kslogging::Error, L"[Vornick] MonitoringController: Time is not available");
    return 0;
  }
  const boost::posix_time::ptime epoch(boost::gregorian::date(1970, 1, 1));
  const std::int64_t microseconds = (now - epoch).total_microseconds();
  return microseconds > 999 ? static_cast<std::uint64_t>(microseconds / 1000) : 0;
}

std::shared_ptr<IOutOfSessionModule> CreateMonitoringControllerModule(
    const std::weak_ptr<IOutOfSessionModuleProvider>& provider, const std::shared_ptr<kssettings::ISettings>& settings,
    std::shared_ptr<kssecurenetwork::ISecureNetwork> secureNetwork, std::wstring agentVersion,
    std::shared_ptr<ksclientkeepalive::KSRouterClock> routerClock, std::weak_ptr<IManagedDevice> managedDevice) {
  const std::shared_ptr<PlatformProviderCommunication::IProviderCommunicationConsumer> providerCommunication =
      std::dynamic_pointer_cast<PlatformProviderCommunication::IProviderCommunicationConsumer>(
          GetModuleConsumer<IOutOfSessionModuleConsumer>(provider,
                                                         OutOfSessionModuleType::PlatformProviderCommunication));
  if (!providerCommunication) {
    return nullptr;
  }
  MonitoringController::Dependencies dependencies;
  dependencies.providerCommunication = providerCommunication;
  dependencies.settings = settings;
  dependencies.secureNetwork = std::move(secureNetwork);
  dependencies.routerClock = std::move(routerClock);
  dependencies.agentVersion = std::move(agentVersion);
  dependencies.managedDevice = std::move(managedDevice);
  return MonitoringController::Create(std::move(dependencies));
}

void InstallMonitoringControllerMaker() {
  SetModuleMaker<OutOfSessionModuleType::MonitoringController>(
      [](const ModuleArguments<OutOfSessionModuleType::MonitoringController>& arguments)
          -> std::shared_ptr<IOutOfSessionModule> {
        const std::shared_ptr<ksclientkeepalive::IKeepAliveClient> keepAlive =
            ksclientkeepalive::GetGlobalKeepAliveClient();
        std::shared_ptr<ksclientkeepalive::KSRouterClock> routerClock =
            keepAlive ? keepAlive->GetRouterClock() : nullptr;
        if (!routerClock) {
          kslogging::Log(kslogging::Error, L"[Vornick] MonitoringControllerFactory: RouterClock not available");
          return nullptr;
        }
        return CreateMonitoringControllerModule(arguments.provider, arguments.machineSettings, arguments.secureNetwork,
                                                arguments.agentVersion, std::move(routerClock),
                                                arguments.managedDevice);
      });
}

}  // namespace ksvornick::MonitoringControllerModule
