#include "agent/modules/iotmonitoringv2/iot_monitoring_v2.h"

#include "agent/framework/module_makers.h"
#include "base/log_format.h"
#include "base/logging.h"
#include "devicemanagement/mdv2/iot_managed_device_interface.h"
#include "iot/monitoringv2/device_vault_requests.h"
#include "iot/monitoringv2/iot_monitoring_ipc_command_handler.h"
#include "iot/monitoringv2/monitoring_strategies.h"
#include "wire/bcommand.h"

#include <optional>
#include <string>
#include <utility>

namespace ksvornick::IoTMonitoringV2 {

namespace {

namespace results = ksiotmonitoring;
using ksiotmonitoring::ControlRoutineResult;
using ksiotmonitoring::VaultID;

constexpr std::uint8_t kAnswerType = 177;
constexpr wchar_t kStartPrefix[] = L"ksvornick::IoTMonitoringV2::IoTMonitoringV2::Start: ";
constexpr wchar_t kEnablePrefix[] = L"ksvornick::IoTMonitoringV2::IoTMonitoringV2::EnableIoTMonitoring: ";
constexpr wchar_t kDisablePrefix[] = L"ksvornick::IoTMonitoringV2::IoTMonitoringV2::DisableIoTMonitoring: ";
constexpr wchar_t kSwitchPrefix[] = L"ksvornick::IoTMonitoringV2::IoTMonitoringV2::SwitchIoTMonitoringStrategy: ";

void LogWithPrefix(kslogging::LogLevel level, const wchar_t* prefix, const wchar_t* text) {
  kslogging::Log(level, L"%1%%2%", prefix, text);
}

// The operation of a request: parameter 1 when it is exactly two bytes
// (little-endian), else 0.
ksiotmonitoring::ControlCommandType ReadOperation(const ksbcommand::BCommand& request) {
  const ksbcommand::ParamValue* parameter = request.FindParam(ksiotmonitoring::kControlParam);
  if (parameter == nullptr || parameter->Length() != 2) {
    return 0;
  }
  const unsigned char* data = parameter->Data();
  return static_cast<ksiotmonitoring::ControlCommandType>(data[0] | (data[1] << 8));
}

ControlRoutineResult MapCreateVaultError(std::int32_t error) {
  switch (error) {
    case ksiotmonitoring::Communication::kCreateVaultRequestFailed:
      return results::kResultConnectionError;
    case ksiotmonitoring::Communication::kCreateVaultDatabaseError:
      return results::kResultProviderDatabaseError;
    case ksiotmonitoring::Communication::kCreateVaultParsingError:
      return results::kResultCommandParsingError;
    default:
      return results::kResultInternalError;
  }
}

ControlRoutineResult MapUnenrollError(std::int32_t error) {
  switch (error) {
    case ksiotmonitoring::Communication::kUnenrollRequestFailed:
      return results::kResultConnectionError;
    case ksiotmonitoring::Communication::kUnenrollParsingError:
      return results::kResultCommandParsingError;
    case ksiotmonitoring::Communication::kUnenrollDeviceNotFound:
      return results::kResultDeviceNotFound;
    default:
      return results::kResultInternalError;
  }
}

}  // namespace

std::shared_ptr<IoTMonitoringV2> IoTMonitoringV2::Create(const std::weak_ptr<IOutOfSessionModuleProvider>& provider,
                                                         IoTMonitoringV2Links links) {
  auto providerCommunication = GetModuleConsumer<PlatformProviderCommunication::ICommunicationStrategySwitch>(
      provider, OutOfSessionModuleType::PlatformProviderCommunication);
  if (!providerCommunication) {
    kslogging::Log(kslogging::Error,
                   L"[Vornick] IoTMonitoringV2::Create: ProviderCommunication Module is not available");
    return nullptr;
  }
  auto controlMonitoring =
      GetModuleConsumer<IControlMonitoringInterfaceConsumer>(provider, OutOfSessionModuleType::IotApi);
  if (!controlMonitoring) {
    kslogging::Log(kslogging::Error, L"[Vornick] IoTMonitoringV2::Create: CMI Module is not available");
    return nullptr;
  }
  auto communicationModule = GetModuleConsumer<CommunicationModule::IProviderResponseStrategySwitch>(
      provider, OutOfSessionModuleType::CommunicationModule);
  if (!communicationModule) {
    kslogging::Log(kslogging::Error, L"[Vornick] IoTMonitoringV2::Create: CommunicationModule is not available");
    return nullptr;
  }
  if (!links.strategies || !links.vaultRequests) {
    kslogging::Log(kslogging::Error,
                   L"[Vornick] IoTMonitoringV2::Create: IoT monitoring strategies or provider requests are not "
                   L"available");
    return nullptr;
  }
  std::shared_ptr<IoTMonitoringV2> module(new IoTMonitoringV2(std::move(providerCommunication),
                                                              std::move(controlMonitoring),
                                                              std::move(communicationModule), std::move(links)));
  module->m_Consumer = std::make_shared<IoTMonitoringV2Consumer>(module);
  return module;
}

IoTMonitoringV2::IoTMonitoringV2(
    std::shared_ptr<PlatformProviderCommunication::ICommunicationStrategySwitch> providerCommunication,
    std::shared_ptr<IControlMonitoringInterfaceConsumer> controlMonitoring,
    std::shared_ptr<CommunicationModule::IProviderResponseStrategySwitch> communicationModule,
    IoTMonitoringV2Links links)
    : m_ProviderCommunication(std::move(providerCommunication)),
      m_ControlMonitoring(std::move(controlMonitoring)),
      m_CommunicationModule(std::move(communicationModule)),
      m_Links(std::move(links)) {}

IoTMonitoringV2::~IoTMonitoringV2() = default;

bool IoTMonitoringV2::Start() {
  kslogging::Log(kslogging::Verbose, L"[Vornick] IoTMonitoringV2::Start: IoTMonitoringV2 OOS module is starting up.");
  const std::shared_ptr<MDv2::IIoTManagedDeviceInterface> iotDevice = m_Links.iotDevice.lock();
  if (!iotDevice) {
    LogWithPrefix(kslogging::Error, kStartPrefix, L"Managed Device Interface is not available.");
    return false;
  }
  IoTMonitoringStrategy strategy = IoTMonitoringStrategy::V1;
  if (iotDevice->IsIoTMonitoringEnabled()) {
    const std::optional<MDv2::Identifier> stored = iotDevice->GetVaultId();
    if (!stored) {
      LogWithPrefix(kslogging::Error, kStartPrefix,
                    L"Failed to activate IoT Monitoring V2: IoT Monitoring is enabled but Vault ID was not found in "
                    L"MDv2 Device State.");
      return false;
    }
    if (!VaultID(*stored).IsValid()) {
      LogWithPrefix(kslogging::Error, kStartPrefix,
                    L"Failed to activate IoT Monitoring V2 because vaultId is not valid.");
      return false;
    }
    strategy = IoTMonitoringStrategy::V2;
  }
  {
    std::lock_guard lock(m_Mutex);
    m_Strategy = strategy;
  }

  const std::shared_ptr<ksiotmonitoring::IIoTMonitoringIpcCommandHandler> handler = m_Links.ipcCommandHandler.lock();
  if (!handler) {
    return false;
  }
  ksstd::SignalConnection registration =
      handler->Subscribe([weak = weak_from_this()](const ksbcommand::BCommand& request, const AnswerFunction& answer) {
        if (const std::shared_ptr<IoTMonitoringV2> self = weak.lock()) {
          self->HandleIoTMonitoringIpcCommand(request, answer);
        }
      });
  ksstd::SignalConnection previous;
  {
    std::lock_guard lock(m_Mutex);
    previous = std::exchange(m_IpcRegistration, std::move(registration));
  }
  return true;
}

void IoTMonitoringV2::Stop() {
  kslogging::Log(kslogging::Verbose, L"[Vornick] IoTMonitoringV2::Stop: IoTMonitoringV2 OOS module is stopping down.");
  ksstd::SignalConnection previous;
  {
    std::lock_guard lock(m_Mutex);
    previous = std::exchange(m_IpcRegistration, ksstd::SignalConnection());
  }
}

IoTMonitoringStrategy IoTMonitoringV2::GetStrategy() {
  std::lock_guard lock(m_Mutex);
  return m_Strategy;
}

void IoTMonitoringV2::HandleIoTMonitoringIpcCommand(const ksbcommand::BCommand& request, const AnswerFunction& answer) {
  auto reply = std::make_shared<ksbcommand::BCommand>(kAnswerType, ksiotmonitoring::kControlCommandClass, request);
  const auto finish = [reply, answer](const wchar_t* format) {
    return [reply, answer, format](ControlRoutineResult result) {
      reply->SetParamUInt16(ksiotmonitoring::kControlParam, result);
      kslogging::Log(kslogging::Info, format, static_cast<unsigned>(result));
      if (answer) {
        answer(*reply);
      }
    };
  };
  switch (ReadOperation(request)) {
    case ksiotmonitoring::kControlEnable:
      kslogging::Log(kslogging::Verbose, L"IoTMonitoringV2: Received Monitoring enable command");
      EnableIoTMonitoring(finish(L"IoTMonitoringV2: EnableIoTMonitoring command finished with %1% code"));
      return;
    case ksiotmonitoring::kControlDisable:
      kslogging::Log(kslogging::Verbose, L"IoTMonitoringV2: Received Monitoring disable command");
      DisableIoTMonitoring(finish(L"IoTMonitoringV2: DisableIoTMonitoring command finished with %1% code"));
      return;
    default:
      return;
  }
}

void IoTMonitoringV2::EnableIoTMonitoring(Completion completion) {
  const std::shared_ptr<MDv2::IIoTManagedDeviceInterface> iotDevice = m_Links.iotDevice.lock();
  if (!iotDevice) {
    return;
  }
  if (!iotDevice->IsManaged()) {
    LogWithPrefix(kslogging::Error, kEnablePrefix,
                  L"Failed to enable IoT Monitoring V2 because device is not MDv2 managed. Please assign the device "
                  L"to an MDv2 manager before enabling IoT Monitoring V2.");
    completion(results::kResultNotManagedViaMDv2);
    return;
  }
  if (iotDevice->IsIoTMonitoringEnabled()) {
    LogWithPrefix(kslogging::Error, kEnablePrefix,
                  L"Could not process the request to enable IoT Monitoring V2 because IoT Monitoring V2 is already "
                  L"enabled on this device. ");
    completion(results::kResultAlreadyInState);
    return;
  }
  if (const std::optional<MDv2::Identifier> stored = iotDevice->GetVaultId(); stored && VaultID(*stored).IsValid()) {
    // The device still has its vault from an earlier enable.
    iotDevice->SetIoTMonitoringEnabled(true);
    SwitchIoTMonitoringStrategy(IoTMonitoringStrategy::V2, VaultID(*stored));
    completion(results::kResultSuccess);
    return;
  }
  const std::shared_ptr<kssecurenetwork::ISecureNetwork> secureNetwork = m_Links.secureNetwork.lock();
  if (!secureNetwork) {
    completion(results::kResultInternalError);
    return;
  }
  const std::weak_ptr<IoTMonitoringV2> weak = weak_from_this();
  m_Links.vaultRequests->CreateDeviceVault(
      secureNetwork,
      [weak, completion](bool isNew, const VaultID& vaultId) {
        const std::shared_ptr<IoTMonitoringV2> self = weak.lock();
        if (!self) {
          completion(results::kResultInternalError);
          return;
        }
        self->OnVaultCreated(isNew, vaultId, completion);
      },
      [weak, completion](std::int32_t error) {
        completion(weak.expired() ? results::kResultInternalError : MapCreateVaultError(error));
      });
}

void IoTMonitoringV2::OnVaultCreated(bool isNew, const VaultID& vaultId, const Completion& completion) {
  kslogging::Log(kslogging::Verbose,
                 isNew ? L"EnableIoTMonitoring: Received new VaultID: %1%"
                       : L"EnableIoTMonitoring: Received existing VaultID: %1%",
                 vaultId.ToString());
  // Storing the all-zero ID would leave the device state "enabled" without
  // a vault: monitoring would stay on generation 1 while reported as
  // switched on, and every later start of the module would fail.
  if (!vaultId.IsValid()) {
    LogWithPrefix(kslogging::Error, kEnablePrefix,
                  L"The IoT provider answered with an invalid vaultId; IoT Monitoring V2 stays disabled.");
    completion(results::kResultInternalError);
    return;
  }
  if (const std::shared_ptr<MDv2::IIoTManagedDeviceInterface> iotDevice = m_Links.iotDevice.lock()) {
    iotDevice->SetVaultId(vaultId.Get());
    iotDevice->SetIoTMonitoringEnabled(true);
    SwitchIoTMonitoringStrategy(IoTMonitoringStrategy::V2, vaultId);
    kslogging::Log(kslogging::Verbose, L"EnableIoTMonitoring: VaultID saved to device state");
  }
  completion(results::kResultSuccess);
}

void IoTMonitoringV2::DisableIoTMonitoring(Completion completion) {
  const std::shared_ptr<MDv2::IIoTManagedDeviceInterface> iotDevice = m_Links.iotDevice.lock();
  if (!iotDevice) {
    return;
  }
  if (!iotDevice->IsManaged()) {
    LogWithPrefix(kslogging::Error, kDisablePrefix,
                  L"Failed to disable IoT Monitoring V2 because device is not MDv2 managed. You must assign the "
                  L"device to an MDv2 manager before you can use IoT Monitoring V2.");
    completion(results::kResultNotManagedViaMDv2);
    return;
  }
  if (!iotDevice->IsIoTMonitoringEnabled()) {
    LogWithPrefix(kslogging::Error, kDisablePrefix,
                  L"Could not process the request to disable IoT Monitoring V2 because IoT Monitoring V2 was not "
                  L"enabled on this device. ");
    completion(results::kResultAlreadyInState);
    return;
  }
  const std::shared_ptr<kssecurenetwork::ISecureNetwork> secureNetwork = m_Links.secureNetwork.lock();
  if (!secureNetwork) {
    completion(results::kResultInternalError);
    return;
  }
  const std::weak_ptr<IoTMonitoringV2> weak = weak_from_this();
  m_Links.vaultRequests->UnenrollDevice(
      secureNetwork,
      [weak, completion] {
        const std::shared_ptr<IoTMonitoringV2> self = weak.lock();
        if (!self) {
          completion(results::kResultInternalError);
          return;
        }
        self->OnDeviceUnenrolled(completion);
      },
      [weak, completion](std::int32_t error) {
        completion(weak.expired() ? results::kResultInternalError : MapUnenrollError(error));
      });
}

void IoTMonitoringV2::OnDeviceUnenrolled(const Completion& completion) {
  if (const std::shared_ptr<MDv2::IIoTManagedDeviceInterface> iotDevice = m_Links.iotDevice.lock()) {
    iotDevice->SetVaultId(MDv2::Identifier{});
    iotDevice->SetIoTMonitoringEnabled(false);
    SwitchIoTMonitoringStrategy(IoTMonitoringStrategy::V1, VaultID());
    kslogging::Log(kslogging::Verbose, L"DisableIoTMonitoring: VaultID removed from device state");
  }
  completion(results::kResultSuccess);
}

void IoTMonitoringV2::SwitchIoTMonitoringStrategy(IoTMonitoringStrategy strategy, const VaultID& vaultId) {
  std::lock_guard lock(m_Mutex);
  if (strategy == m_Strategy) {
    return;
  }
  const std::shared_ptr<IControlMonitoringStrategyParts> parts = m_ControlMonitoring->GetStrategyParts();
  std::shared_ptr<IControlMonitoringStrategy> control;
  std::shared_ptr<ICommunicationStrategy> communication;
  std::shared_ptr<IProviderResponseStrategy> providerResponse;
  if (strategy == IoTMonitoringStrategy::V1) {
    control = m_Links.strategies->CreateControlStrategyV1(parts);
    communication = m_Links.strategies->CreateCommunicationStrategyV1();
    providerResponse = m_Links.strategies->CreateProviderResponseStrategyV1();
  } else {
    // The generation-2 strategies read the vault ID from the device state
    // themselves; it only has to be valid here.
    if (!vaultId.IsValid()) {
      LogWithPrefix(kslogging::Error, kSwitchPrefix,
                    L"Could not switch to IoTMonitoringStrategy::V2 because vaultId is not valid.");
      return;
    }
    control = m_Links.strategies->CreateControlStrategyV2(parts, m_Links.secureNetwork, m_Links.iotDevice);
    communication = m_Links.strategies->CreateCommunicationStrategyV2(m_Links.iotDevice);
    providerResponse = m_Links.strategies->CreateProviderResponseStrategyV2();
  }
  const wchar_t* name = strategy == IoTMonitoringStrategy::V1 ? L"V1" : L"V2";
  // Installing part of a generation would mix the two back ends.
  if (!control || !communication || !providerResponse) {
    kslogging::Log(kslogging::Error, L"%1%Could not build the strategies of IoTMonitoringStrategy::%2%.", kSwitchPrefix,
                   name);
    return;
  }
  m_ControlMonitoring->SwitchStrategy(std::move(control));
  m_ProviderCommunication->SwitchCommunicationStrategy(std::move(communication));
  m_CommunicationModule->SwitchProviderResponseStrategy(std::move(providerResponse));
  m_Strategy = strategy;
  kslogging::Log(kslogging::Verbose, L"%1%Switched to IoTMonitoringStrategy::%2%.", kSwitchPrefix, name);
}

void InstallIoTMonitoringV2Maker(IoTMonitoringV2Services services) {
  SetModuleMaker<OutOfSessionModuleType::IoTMonitoringV2>(
      [services = std::move(services)](const ModuleArguments<OutOfSessionModuleType::IoTMonitoringV2>& arguments)
          -> std::shared_ptr<IOutOfSessionModule> {
        IoTMonitoringV2Links links;
        if (services.ipcCommandHandler) {
          links.ipcCommandHandler = services.ipcCommandHandler(arguments.networkMonitoringObject);
        }
        links.secureNetwork = arguments.secureNetwork;
        if (services.iotDevice) {
          links.iotDevice = services.iotDevice(arguments.managedDeviceMonitoringObject);
        }
        links.strategies = services.strategies;
        links.vaultRequests = services.vaultRequests;
        return IoTMonitoringV2::Create(arguments.provider, std::move(links));
      });
}

}  // namespace ksvornick::IoTMonitoringV2
