#include "agent/framework/module_catalogue.h"

#include "agent/framework/ks_network.h"
#include "agent/framework/module_makers.h"
#include "agent/framework/out_of_session_module_manager.h"
#include "agent/framework/vornick.h"
#include "agent/framework/vornick_device.h"
#include "agent/startup/branding.h"
#include "agent/startup/storage_layout.h"
#include "base/basic_io_service.h"
#include "base/log_format.h"
#include "base/nn.h"
#include "base/string_conversion.h"
#include "settings/agent/user_settings_accessors.h"
#include "settings/clientbase/secure_network_provider.h"
#include "settings/core/settings_interfaces.h"
#include "system/named_thread.h"

#include <chrono>
#include <string>
#include <utility>

namespace ksvornick {

namespace {

using T = OutOfSessionModuleType;
using Manager = IOutOfSessionModuleManager;
using MachineSettingsSource = std::function<std::shared_ptr<kssettings::ISettings>()>;

std::shared_ptr<kssettings::ISettings> FetchMachineSettings(const MachineSettingsSource& source) {
  return source ? source() : nullptr;
}

// A setting the build does not register reads as false rather than as an
// error line on every factory run.
bool ReadBool(kssettings::ISettings& settings, const wchar_t* key) {
  return settings.IsPropertyRegistered(key) && settings.GetBool(key);
}

bool IsRunning(const ModuleProvider& provider) { return !provider.expired(); }

// The last step of every factory.
template <OutOfSessionModuleType Type>
std::shared_ptr<IOutOfSessionModule> MakeModule(const ModuleArguments<Type>& arguments) {
  const std::shared_ptr<const ModuleMaker<Type>> maker = FindModuleMaker<Type>();
  if (!maker || !*maker) {
    kslogging::Log(kslogging::Info, L"%1% is not part of this build", OutOfSessionModuleTypeToString(Type));
    return nullptr;
  }
  return (*maker)(arguments);
}

void AddFactoryFunctionForAvahiHander(Manager& manager, const ModuleCatalogueSources& sources) {
  manager.AddFactory(
      T::AvahiHandler,
      [machineSettings = sources.machineSettings, workerPool = sources.workerPool, device = sources.device,
       managedDevice = sources.managedDevice,
       centralObject = sources.centralObject](const ModuleProvider&) -> std::shared_ptr<IOutOfSessionModule> {
        ModuleArguments<T::AvahiHandler> arguments;
        arguments.machineSettings = FetchMachineSettings(machineSettings);
        if (!arguments.machineSettings || workerPool.expired() || device.expired()) {
          return nullptr;
        }
        if (!ReadBool(*arguments.machineSettings, L"EnableNearbyAssignment")) {
          return nullptr;
        }
        arguments.workerPool = workerPool;
        arguments.secureNetwork = ksclientbase::GetSecureNetwork();
        arguments.device = device;
        arguments.managedDevice = managedDevice;
        arguments.sessionPasswordText = [centralObject]() -> std::string {
          if (centralObject.expired()) {
            return {};
          }
          const std::shared_ptr<kssettings::ISettings> userSettings = ksshared::GetProcessUserSettings();
          if (!userSettings || !userSettings->IsPropertyRegistered(L"SessionPasswordText")) {
            return {};
          }
          return ksstd::WideToUtf8(userSettings->GetString(L"SessionPasswordText"));
        };
        return MakeModule<T::AvahiHandler>(arguments);
      });
}

void AddFactoryFunctionForImplicitUnassignment(Manager& manager, const ModuleCatalogueSources& sources) {
  manager.AddFactory(T::ImplicitUnassignment,
                     [network = sources.network, machineSettings = sources.machineSettings](
                         const ModuleProvider&) -> std::shared_ptr<IOutOfSessionModule> {
                       ModuleArguments<T::ImplicitUnassignment> arguments;
                       arguments.network = network.lock();
                       if (!arguments.network) {
                         return nullptr;
                       }
                       arguments.machineSettings = FetchMachineSettings(machineSettings);
                       return MakeModule<T::ImplicitUnassignment>(arguments);
                     });
}

void AddFactoryFunctionForBrokerHandler(Manager& manager) {
  manager.AddFactory(T::Broker, [](const ModuleProvider&) {
    ModuleArguments<T::Broker> arguments;
    arguments.mqttManager = GetMqttManager();
    arguments.libDirectory = ksstorage::GetLibDirectory();
    return MakeModule<T::Broker>(arguments);
  });
}

void AddFactoryFunctionForCmi(Manager& manager, const ModuleCatalogueSources& sources) {
  manager.AddFactory(
      T::IotApi,
      [machineSettings = sources.machineSettings, monitoringObject = sources.managedDeviceMonitoringObject](
          const ModuleProvider& provider) -> std::shared_ptr<IOutOfSessionModule> {
        if (!IsRunning(provider)) {
          return nullptr;
        }
        ModuleArguments<T::IotApi> arguments;
        arguments.provider = provider;
        arguments.machineSettings = FetchMachineSettings(machineSettings);
        arguments.secureNetwork = ksclientbase::GetSecureNetwork();
        arguments.monitoringObject = monitoringObject;
        // Taken before the broker exists, so that the broker made just below
        // shares this instance.
        arguments.mqttManager = GetMqttManager();
        arguments.broker = GetModuleConsumer<IOutOfSessionModuleConsumer>(provider, T::Broker);
        if (!arguments.broker) {
          kslogging::Log(kslogging::Error,
                         L"[Vornick] CmiModuleFactory::CreateCmiModule: No "
                         L"BrokerHandler Module available");
          return nullptr;
        }
        arguments.libDirectory = ksstorage::GetLibDirectory();
        return MakeModule<T::IotApi>(arguments);
      });
}

void AddFactoryFunctionForPlatformCommunication(Manager& manager, const ModuleCatalogueSources& sources) {
  manager.AddFactory(T::PlatformProviderCommunication,
                     [machineSettings = sources.machineSettings,
                      monitoringObject = sources.managedDeviceMonitoringObject](const ModuleProvider& provider) {
                       ModuleArguments<T::PlatformProviderCommunication> arguments;
                       arguments.provider = provider;
                       arguments.machineSettings = FetchMachineSettings(machineSettings);
                       arguments.secureNetwork = ksclientbase::GetSecureNetwork();
                       arguments.monitoringObject = monitoringObject;
                       return MakeModule<T::PlatformProviderCommunication>(arguments);
                     });
}

void AddFactoryFunctionForMonitoringController(Manager& manager, const ModuleCatalogueSources& sources) {
  manager.AddFactory(T::MonitoringController,
                     [machineSettings = sources.machineSettings, managedDevice = sources.managedDevice](
                         const ModuleProvider& provider) -> std::shared_ptr<IOutOfSessionModule> {
                       if (!IsRunning(provider)) {
                         return nullptr;
                       }
                       ModuleArguments<T::MonitoringController> arguments;
                       arguments.provider = provider;
                       arguments.machineSettings = FetchMachineSettings(machineSettings);
                       arguments.secureNetwork = ksclientbase::GetSecureNetwork();
                       arguments.agentVersion = ksbranding::GetAgentVersionString();
                       arguments.managedDevice = managedDevice;
                       return MakeModule<T::MonitoringController>(arguments);
                     });
}

void AddFactoryFunctionForCommunicationModule(Manager& manager, const ModuleCatalogueSources& sources) {
  manager.AddFactory(
      T::CommunicationModule,
      [machineSettings = sources.machineSettings, monitoringObject = sources.managedDeviceMonitoringObject](
          const ModuleProvider& provider) -> std::shared_ptr<IOutOfSessionModule> {
        if (!IsRunning(provider)) {
          return nullptr;
        }
        ModuleArguments<T::CommunicationModule> arguments;
        arguments.provider = provider;
        arguments.machineSettings = FetchMachineSettings(machineSettings);
        arguments.monitoringObject = monitoringObject;
        return MakeModule<T::CommunicationModule>(arguments);
      });
}

void AddFactoryFunctionForRemoteScreenDesktopManagement(
    Manager& manager, const std::weak_ptr<ksconfiguration::IConfigurationHub>& configurationHub,
    const std::shared_ptr<ksclientstatistics::StatisticsConfigurationAdapter>& statisticsConfiguration) {
  manager.AddFactory(T::RemoteScreenDesktopManagement,
                     [configurationHub,
                      statisticsConfiguration](const ModuleProvider& provider) -> std::shared_ptr<IOutOfSessionModule> {
                       if (!IsRunning(provider)) {
                         return nullptr;
                       }
                       ModuleArguments<T::RemoteScreenDesktopManagement> arguments;
                       arguments.provider = provider;
                       arguments.channelProvider =
                           GetModuleConsumer<IOutOfSessionModuleConsumer>(provider, T::ChannelProvider);
                       if (!arguments.channelProvider) {
                         return nullptr;
                       }
                       arguments.userSettings = ksshared::GetProcessUserSettings();
                       arguments.configurationHub = configurationHub;
                       arguments.statisticsConfiguration = statisticsConfiguration;
                       return MakeModule<T::RemoteScreenDesktopManagement>(arguments);
                     });
}

void AddFactoryFunctionForChannelProvider(Manager& manager, const ModuleCatalogueSources& sources) {
  manager.AddFactory(T::ChannelProvider,
                     [device = sources.device, machineSettings = sources.machineSettings](
                         const ModuleProvider& provider) -> std::shared_ptr<IOutOfSessionModule> {
                       if (!IsRunning(provider)) {
                         return nullptr;
                       }
                       ModuleArguments<T::ChannelProvider> arguments;
                       if (const std::shared_ptr<IVornickDevice> locked = device.lock()) {
                         if (locked->HasScreenChannels()) {
                           arguments.flags |= kChannelProviderScreenChannels;
                         }
                         if (locked->GetDeviceTypeName() == kDockerDeviceType) {
                           arguments.flags |= kChannelProviderContainer;
                         }
                       }
                       arguments.provider = provider;
                       arguments.machineSettings = FetchMachineSettings(machineSettings);
                       return MakeModule<T::ChannelProvider>(arguments);
                     });
}

void AddFactoryFunctionForAppCommunication(Manager& manager, const MachineSettingsSource& machineSettings) {
  manager.AddFactory(
      T::RemoteScreenAppCommunication,
      [machineSettings](const ModuleProvider& provider) -> std::shared_ptr<IOutOfSessionModule> {
        if (!IsRunning(provider)) {
          return nullptr;
        }
        ModuleArguments<T::RemoteScreenAppCommunication> arguments;
        arguments.workerPool = ksasyncwrapper::BasicIOService::Create(
            1, [](std::uint64_t) { kssystem::RunNamedThread(L"RemoteScreenAppCommunicationWorker"); }, std::string());
        arguments.machineSettings = FetchMachineSettings(machineSettings);
        // Stops the pool unless a module took it over: its thread must not
        // outlive a factory that made nothing, also when the maker throws.
        struct PoolGuard {
          std::shared_ptr<ksasyncwrapper::IIOServiceImpl> pool;
          bool keep = false;
          ~PoolGuard() {
            if (!keep && pool) {
              pool->Stop(std::chrono::nanoseconds(0));
            }
          }
        } guard{arguments.workerPool};
        std::shared_ptr<IOutOfSessionModule> module = MakeModule<T::RemoteScreenAppCommunication>(arguments);
        guard.keep = module != nullptr;
        return module;
      });
}

void AddFactoryFunctionForSoftwareUpdater(Manager& manager, const ModuleCatalogueSources& sources) {
  manager.AddFactory(
      T::SoftwareUpdater,
      [remoteSettingsHandler = sources.remoteSettingsHandler, machineSettings = sources.machineSettings,
       workerPool = sources.workerPool](const ModuleProvider& provider) -> std::shared_ptr<IOutOfSessionModule> {
        ModuleArguments<T::SoftwareUpdater> arguments;
        arguments.remoteSettingsHandler = remoteSettingsHandler.lock();
        const std::shared_ptr<kssettings::ISettings> settings = FetchMachineSettings(machineSettings);
        if (!IsRunning(provider) || !arguments.remoteSettingsHandler || !settings) {
          return nullptr;
        }
        arguments.provider = provider;
        if (settings->IsPropertyRegistered(L"EnabledProxyAuthMethods")) {
          const std::int32_t methods = settings->GetInt(L"EnabledProxyAuthMethods");
          if (methods > 0) {
            arguments.proxyAuthMethods = methods;
          }
        }
        arguments.ipv4Only = !ReadBool(*settings, L"EnableIPv6DNSResolution");
        arguments.curlVerboseLogging = ReadBool(*settings, L"CurlVerboseLogging");
        arguments.secureNetwork = ksclientbase::GetSecureNetwork();
        arguments.workerPool = workerPool;
        arguments.downloadDirectory = ksstorage::GetLogDirectory() + "update/";
        arguments.softwareReporting = GetModuleConsumer<IOutOfSessionModuleConsumer>(provider, T::SoftwareReporting);
        return MakeModule<T::SoftwareUpdater>(arguments);
      });
}

void AddFactoryFunctionForSoftwareReporting(Manager& manager, const ModuleCatalogueSources& sources) {
  manager.AddFactory(
      T::SoftwareReporting,
      [workerPool = sources.workerPool,
       machineSettings = sources.machineSettings](const ModuleProvider&) -> std::shared_ptr<IOutOfSessionModule> {
        ModuleArguments<T::SoftwareReporting> arguments;
        arguments.secureNetwork = ksclientbase::GetSecureNetwork();
        if (!arguments.secureNetwork) {
          return nullptr;
        }
        arguments.workerPool = workerPool;
        arguments.machineSettings = FetchMachineSettings(machineSettings);
        arguments.discoverSystemUpdates =
            arguments.machineSettings && ReadBool(*arguments.machineSettings, L"GenericSystemUpdateEnabled");
        return MakeModule<T::SoftwareReporting>(arguments);
      });
}

// The common shape of the modules that need only the provider and the
// machine settings.
template <OutOfSessionModuleType Type>
void AddProviderAndSettingsFactory(Manager& manager, const MachineSettingsSource& machineSettings) {
  manager.AddFactory(Type, [machineSettings](const ModuleProvider& provider) -> std::shared_ptr<IOutOfSessionModule> {
    if (!IsRunning(provider)) {
      return nullptr;
    }
    ModuleArguments<Type> arguments;
    arguments.provider = provider;
    arguments.machineSettings = FetchMachineSettings(machineSettings);
    return MakeModule<Type>(arguments);
  });
}

void AddFactoryFunctionForRemoteSensorConfiguration(Manager& manager, const MachineSettingsSource& machineSettings) {
  AddProviderAndSettingsFactory<T::RemoteSensorConfiguration>(manager, machineSettings);
}

MeetingPresetup ReadMeetingPresetup() {
  MeetingPresetup presetup;
  const std::shared_ptr<kssettings::ISettings> userSettings = ksshared::GetProcessUserSettings();
  if (userSettings) {
    presetup.showSetupScreen = ReadBool(*userSettings, L"Meeting_Presetup_Show_Setup_Screen");
    presetup.cameraOn = ReadBool(*userSettings, L"Meeting_Presetup_Turn_On_Camera");
    presetup.microphoneOn = ReadBool(*userSettings, L"Meeting_Presetup_Turn_On_Mic");
  }
  return presetup;
}

void AddFactoryFunctionForIoTChat(
    Manager& manager,
    const std::shared_ptr<ksclientstatistics::StatisticsConfigurationAdapter>& statisticsConfiguration) {
  manager.AddFactory(T::IoTChat,
                     [statisticsConfiguration](const ModuleProvider&) -> std::shared_ptr<IOutOfSessionModule> {
                       ModuleArguments<T::IoTChat> arguments;
                       arguments.userSettings = ksshared::GetProcessUserSettings();
                       if (!arguments.userSettings) {
                         return nullptr;
                       }
                       arguments.statisticsConfiguration = statisticsConfiguration;
                       arguments.productCode = "ksvo";
                       arguments.receiveInsiderBuild = ReadBool(*arguments.userSettings, L"ReceiveInsiderBuild");
                       arguments.meetingPresetup = &ReadMeetingPresetup;
                       return MakeModule<T::IoTChat>(arguments);
                     });
}

void AddFactoryFunctionForIoTMonitoringV2(Manager& manager, const ModuleCatalogueSources& sources) {
  manager.AddFactory(
      T::IoTMonitoringV2,
      [networkObject = sources.networkMonitoringObject, managedDeviceObject = sources.managedDeviceMonitoringObject](
          const ModuleProvider& provider) -> std::shared_ptr<IOutOfSessionModule> {
        if (!IsRunning(provider)) {
          return nullptr;
        }
        ModuleArguments<T::IoTMonitoringV2> arguments;
        arguments.provider = provider;
        arguments.secureNetwork = ksclientbase::GetSecureNetwork();
        arguments.networkMonitoringObject = networkObject;
        arguments.managedDeviceMonitoringObject = managedDeviceObject;
        return MakeModule<T::IoTMonitoringV2>(arguments);
      });
}

void AddFactoryFunctionForIoTRemoteSettings(Manager& manager, const ModuleCatalogueSources& sources) {
  manager.AddFactory(T::IoTRemoteSettings,
                     [remoteSettingsHandler = sources.remoteSettingsHandler,
                      workerPool = sources.workerPool](const ModuleProvider&) -> std::shared_ptr<IOutOfSessionModule> {
                       ModuleArguments<T::IoTRemoteSettings> arguments;
                       arguments.remoteSettingsHandler = remoteSettingsHandler.lock();
                       if (!arguments.remoteSettingsHandler) {
                         return nullptr;
                       }
                       arguments.workerPool = workerPool;
                       return MakeModule<T::IoTRemoteSettings>(arguments);
                     });
}

void AddFactoryFunctionForIoTInstantSupport(Manager& manager, const ModuleCatalogueSources& sources) {
  manager.AddFactory(T::IoTInstantSupport,
                     [workerPool = sources.workerPool, machineSettings = sources.machineSettings](
                         const ModuleProvider& provider) -> std::shared_ptr<IOutOfSessionModule> {
                       if (!IsRunning(provider)) {
                         return nullptr;
                       }
                       ModuleArguments<T::IoTInstantSupport> arguments;
                       arguments.machineSettings = FetchMachineSettings(machineSettings);
                       if (workerPool.expired() || !arguments.machineSettings) {
                         return nullptr;
                       }
                       arguments.provider = provider;
                       arguments.workerPool = workerPool;
                       arguments.userSettings = ksshared::GetProcessUserSettings();
                       return MakeModule<T::IoTInstantSupport>(arguments);
                     });
}

template <OutOfSessionModuleType Type>
void AddProviderOnlyFactory(Manager& manager) {
  manager.AddFactory(Type, [](const ModuleProvider& provider) -> std::shared_ptr<IOutOfSessionModule> {
    if (!IsRunning(provider)) {
      return nullptr;
    }
    ModuleArguments<Type> arguments;
    arguments.provider = provider;
    return MakeModule<Type>(arguments);
  });
}

void AddFactoryFunctionForIoTChatManager(Manager& manager) { AddProviderOnlyFactory<T::IoTChatManager>(manager); }

void AddFactoryFunctionForJumpGateModule(Manager& manager, const ModuleCatalogueSources& sources) {
  manager.AddFactory(T::JumpGateModule,
                     [networkManagedDevice = sources.networkManagedDevice, workerPool = sources.workerPool,
                      machineSettings = sources.machineSettings](
                         const ModuleProvider& provider) -> std::shared_ptr<IOutOfSessionModule> {
                       constexpr const wchar_t* kWhere = L"{anonymous}::AddFactoryFunctionForJumpGateModule::lambda";
                       if (!IsRunning(provider)) {
                         return nullptr;
                       }
                       ModuleArguments<T::JumpGateModule> arguments;
                       arguments.managedDeviceInterface =
                           networkManagedDevice ? networkManagedDevice->GetManagedDeviceInterface() : nullptr;
                       if (!arguments.managedDeviceInterface) {
                         kslogging::Log(kslogging::Error, L"%1%: mdInterface is missing", kWhere);
                         return nullptr;
                       }
                       if (workerPool.expired()) {
                         kslogging::Log(kslogging::Error, L"%1%: threadPool is missing", kWhere);
                         return nullptr;
                       }
                       arguments.machineSettings = FetchMachineSettings(machineSettings);
                       if (!arguments.machineSettings) {
                         kslogging::Log(kslogging::Error, L"%1%: g_MachineSettings is missing", kWhere);
                         return nullptr;
                       }
                       arguments.provider = provider;
                       arguments.secureNetwork = ksclientbase::GetSecureNetwork();
                       arguments.workerPool = workerPool;
                       arguments.libDirectory = ksstorage::GetLibDirectory();
                       arguments.agentVersion = ksbranding::GetAgentVersionString();
                       return MakeModule<T::JumpGateModule>(arguments);
                     });
}

void AddFactoryFunctionForManagerCommandHandler(Manager& manager, const MachineSettingsSource& machineSettings) {
  AddProviderAndSettingsFactory<T::ManagerCommandHandler>(manager, machineSettings);
}

void AddFactoryFunctionForAgentConfiguration(Manager& manager) {
  manager.AddFactory(T::AgentConfiguration, [](const ModuleProvider& provider) {
    // The module's creation cannot do without the provider.
    ksstd::nn_checked(provider.lock());
    ModuleArguments<T::AgentConfiguration> arguments;
    arguments.provider = provider;
    return MakeModule<T::AgentConfiguration>(arguments);
  });
}

void AddFactoryFunctionForAugmentRCSession(Manager& manager, const MachineSettingsSource& machineSettings) {
  AddProviderAndSettingsFactory<T::AugmentRCSession>(manager, machineSettings);
}

void AddFactoryFunctionForXDGSessionHandler(Manager& manager) {
  manager.AddFactory(T::FreeDesktopPortalModule, [](const ModuleProvider& provider) {
    ModuleArguments<T::FreeDesktopPortalModule> arguments;
    arguments.provider = provider;
    return MakeModule<T::FreeDesktopPortalModule>(arguments);
  });
}

void AddFactoryFunctionForXSessionHandler(Manager& manager, const ModuleCatalogueSources& sources) {
  manager.AddFactory(T::XSessionHandler,
                     [machineSettings = sources.machineSettings, workerPool = sources.workerPool,
                      device = sources.device](const ModuleProvider& provider) -> std::shared_ptr<IOutOfSessionModule> {
                       if (!IsRunning(provider)) {
                         return nullptr;
                       }
                       ModuleArguments<T::XSessionHandler> arguments;
                       arguments.provider = provider;
                       arguments.machineSettings = FetchMachineSettings(machineSettings);
                       arguments.workerPool = workerPool;
                       arguments.device = device;
                       return MakeModule<T::XSessionHandler>(arguments);
                     });
}

void AddFactoryFunctionForPerformanceMeasurement(Manager& manager) {
  manager.AddFactory(T::PerformanceMeasurement, [](const ModuleProvider&) {
    ModuleArguments<T::PerformanceMeasurement> arguments;
    // The layout's directories end in the separator.
    arguments.logFilePath = ksstorage::GetLogDirectory() + "performanceLog.txt";
    return MakeModule<T::PerformanceMeasurement>(arguments);
  });
}

// The network-storage appliances run only the modules registered
// regardless of the device.
bool RunsFullModuleSet(const std::weak_ptr<IVornickDevice>& device) {
  const std::shared_ptr<IVornickDevice> locked = device.lock();
  if (!locked) {
    return false;
  }
  const std::string typeName = locked->GetDeviceTypeName();
  return typeName != kTervanDeviceType && typeName != kNasvaleDeviceType;
}

}  // namespace

void RegisterModuleFactories(bool performanceMeasurement,
                             const std::shared_ptr<IOutOfSessionModuleManager>& moduleManager,
                             const ModuleCatalogueSources& sources) {
  Manager& manager = *ksstd::nn_checked(moduleManager);

  AddFactoryFunctionForAvahiHander(manager, sources);
  AddFactoryFunctionForImplicitUnassignment(manager, sources);

  if (RunsFullModuleSet(sources.device)) {
    AddFactoryFunctionForBrokerHandler(manager);
    AddFactoryFunctionForCmi(manager, sources);
    AddFactoryFunctionForPlatformCommunication(manager, sources);
    AddFactoryFunctionForMonitoringController(manager, sources);
    AddFactoryFunctionForCommunicationModule(manager, sources);
    AddFactoryFunctionForRemoteScreenDesktopManagement(manager, sources.configurationHub,
                                                       sources.statisticsConfiguration);
    AddFactoryFunctionForChannelProvider(manager, sources);
    AddFactoryFunctionForAppCommunication(manager, sources.machineSettings);
    AddFactoryFunctionForSoftwareUpdater(manager, sources);
    AddFactoryFunctionForSoftwareReporting(manager, sources);
    AddFactoryFunctionForRemoteSensorConfiguration(manager, sources.machineSettings);
    AddFactoryFunctionForIoTChat(manager, sources.statisticsConfiguration);
    AddFactoryFunctionForIoTMonitoringV2(manager, sources);
    AddFactoryFunctionForIoTRemoteSettings(manager, sources);
    AddFactoryFunctionForIoTInstantSupport(manager, sources);
    AddFactoryFunctionForIoTChatManager(manager);
    AddFactoryFunctionForJumpGateModule(manager, sources);
    AddFactoryFunctionForManagerCommandHandler(manager, sources.machineSettings);
    AddFactoryFunctionForAgentConfiguration(manager);
    AddFactoryFunctionForAugmentRCSession(manager, sources.machineSettings);
    AddFactoryFunctionForXDGSessionHandler(manager);
    if (sources.x11Available && sources.x11Available()) {
      AddFactoryFunctionForXSessionHandler(manager, sources);
    }
  }

  if (performanceMeasurement) {
    AddFactoryFunctionForPerformanceMeasurement(manager);
  }
  kslogging::Log(kslogging::Info, L"[Vornick] RegisterModuleFactories: module factories registered");
}

void RegisterModuleFactories(bool performanceMeasurement,
                             const std::shared_ptr<IOutOfSessionModuleManager>& moduleManager,
                             const std::shared_ptr<Vornick>& vornick) {
  Vornick& central = *ksstd::nn_checked(vornick);
  ModuleCatalogueSources sources;
  sources.centralObject = vornick;
  sources.machineSettings = [weak = std::weak_ptr<Vornick>(vornick)]() -> std::shared_ptr<kssettings::ISettings> {
    const std::shared_ptr<Vornick> locked = weak.lock();
    return locked ? locked->GetMachineSettings() : nullptr;
  };
  sources.workerPool = central.GetWorkerPool();
  sources.device = central.GetDevice();
  sources.managedDevice = central.GetManagedDevice();
  sources.network = central.GetNetwork();
  sources.remoteSettingsHandler = central.GetRemoteSettingsHandler();
  sources.configurationHub = central.GetConfigurationHub();
  sources.statisticsConfiguration = central.GetStatisticsConfiguration();
  sources.networkManagedDevice = central.GetNetworkManagedDevice();
  sources.managedDeviceMonitoringObject = central.GetManagedDeviceMonitoringObject();
  sources.networkMonitoringObject = central.GetNetworkMonitoringObject();
  sources.x11Available = &IsX11ClientAvailable;
  RegisterModuleFactories(performanceMeasurement, moduleManager, sources);
}

}  // namespace ksvornick

// Xlib's macros (None, Bool, Status, ...) must not reach any code above.
#include "desktop/x11client/x11_vtables.h"

namespace ksvornick {

bool IsX11ClientAvailable() { return ksx11client::XlibVTable::Instance().IsAvailable(); }

}  // namespace ksvornick
