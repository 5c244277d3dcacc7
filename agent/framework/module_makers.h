#pragma once

// The last step of every module factory of the catalogue: turning what the
// factory gathered into a module object. The subsystem that owns a module
// type installs its maker here once at start-up; the catalogue's factory
// calls it with that type's arguments. A type without a maker is not part
// of the build: its factory says so in the log and delivers no module.
//
// The arguments hold the provider and the central object's parts weakly
// wherever the module may outlive them; shared references are only the ones
// the factory itself must keep.
//
// Process-wide objects that this build does not have yet (the keep-alive
// client and its router clock, the inter-process object's accessor, the
// session information manager, the proxy configuration) are fetched by the
// owning subsystem's maker, which also decides the "no module" cases that
// depend on them.
//
// Any thread may install or look up makers; a maker never runs under the
// registry's lock.

#include "agent/framework/out_of_session_module.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace kssettings {
class ISettings;
}
namespace kssecurenetwork {
class ISecureNetwork;
}
namespace ksasyncwrapper {
class IIOServiceImpl;
}
namespace ksconfig {
class KSNetwork;
}
namespace ksconfiguration {
class IConfigurationHub;
}
namespace ksclientstatistics {
class StatisticsConfigurationAdapter;
}
namespace ksremotesettings {
class IpcRemoteSettingsHandler;
}
namespace kssystem {
class IProcessLauncher;
}
namespace MDv2 {
class IManagedDeviceInterface;
}


namespace ksmqtt {
class MqttManager;
}

namespace ksvornick {

class IManagedDevice;
class IVornickDevice;

// The manager of the broker and the IoT API module: one instance while any
// holder keeps it, a new one after the last holder let it go.
std::shared_ptr<ksmqtt::MqttManager> GetMqttManager();

using ModuleProvider = std::weak_ptr<IOutOfSessionModuleProvider>;

template <OutOfSessionModuleType Type>
struct ModuleArguments;

template <>
struct ModuleArguments<OutOfSessionModuleType::IotApi> {
  ModuleProvider provider;
  std::shared_ptr<kssettings::ISettings> machineSettings;
  std::shared_ptr<kssecurenetwork::ISecureNetwork> secureNetwork;
  // What the managed-device object hands out for monitoring.
  std::weak_ptr<void> monitoringObject;
  std::shared_ptr<ksmqtt::MqttManager> mqttManager;
  // Present: the factory gives no module without the broker.
  std::shared_ptr<IOutOfSessionModuleConsumer> broker;
  std::string libDirectory;
};

template <>
struct ModuleArguments<OutOfSessionModuleType::PlatformProviderCommunication> {
  ModuleProvider provider;
  std::shared_ptr<kssettings::ISettings> machineSettings;
  std::shared_ptr<kssecurenetwork::ISecureNetwork> secureNetwork;
  std::weak_ptr<void> monitoringObject;
};

template <>
struct ModuleArguments<OutOfSessionModuleType::MonitoringController> {
  ModuleProvider provider;
  std::shared_ptr<kssettings::ISettings> machineSettings;
  std::shared_ptr<kssecurenetwork::ISecureNetwork> secureNetwork;
  std::wstring agentVersion;
  std::weak_ptr<IManagedDevice> managedDevice;
};

template <>
struct ModuleArguments<OutOfSessionModuleType::PerformanceMeasurement> {
  std::string logFilePath;
};

template <>
struct ModuleArguments<OutOfSessionModuleType::CommunicationModule> {
  ModuleProvider provider;
  std::shared_ptr<kssettings::ISettings> machineSettings;
  std::weak_ptr<void> monitoringObject;
};

template <>
struct ModuleArguments<OutOfSessionModuleType::IoTRemoteSettings> {
  std::shared_ptr<ksremotesettings::IpcRemoteSettingsHandler> remoteSettingsHandler;
  std::weak_ptr<ksasyncwrapper::IIOServiceImpl> workerPool;
};

template <>
struct ModuleArguments<OutOfSessionModuleType::RemoteScreenDesktopManagement> {
  ModuleProvider provider;
  std::shared_ptr<kssettings::ISettings> userSettings;
  // Present: the factory gives no module without it. Callbacks the module
  // hands out forward to it through a weak reference.
  std::shared_ptr<IOutOfSessionModuleConsumer> channelProvider;
  std::weak_ptr<ksconfiguration::IConfigurationHub> configurationHub;
  std::shared_ptr<ksclientstatistics::StatisticsConfigurationAdapter> statisticsConfiguration;
};

// Flags of the channel provider.
inline constexpr std::uint64_t kChannelProviderScreenChannels = 1u << 0;
inline constexpr std::uint64_t kChannelProviderContainer = 1u << 1;

template <>
struct ModuleArguments<OutOfSessionModuleType::ChannelProvider> {
  ModuleProvider provider;
  std::shared_ptr<kssettings::ISettings> machineSettings;
  std::uint64_t flags = 0;
};

template <>
struct ModuleArguments<OutOfSessionModuleType::XSessionHandler> {
  ModuleProvider provider;
  std::shared_ptr<kssettings::ISettings> machineSettings;
  std::weak_ptr<ksasyncwrapper::IIOServiceImpl> workerPool;
  std::weak_ptr<IVornickDevice> device;
};

template <>
struct ModuleArguments<OutOfSessionModuleType::AvahiHandler> {
  std::shared_ptr<kssettings::ISettings> machineSettings;
  std::weak_ptr<ksasyncwrapper::IIOServiceImpl> workerPool;
  std::shared_ptr<kssecurenetwork::ISecureNetwork> secureNetwork;
  std::weak_ptr<IVornickDevice> device;
  std::weak_ptr<IManagedDevice> managedDevice;
  // The user setting "SessionPasswordText" as UTF-8; empty once the central
  // object or the user settings are gone. Always set.
  std::function<std::string()> sessionPasswordText;
  // Draws a new session password. The announcement puts the password on the
  // local network and must be able to replace it: without this there is no
  // announcement. Empty until the session-password service exists.
  std::function<void()> renewSessionPassword;
};

template <>
struct ModuleArguments<OutOfSessionModuleType::RemoteScreenAppCommunication> {
  // The module's own one-thread pool. When the maker gives no module the
  // factory stops it; otherwise the module owns and stops it.
  std::shared_ptr<ksasyncwrapper::IIOServiceImpl> workerPool;
  std::shared_ptr<kssettings::ISettings> machineSettings;
};

template <>
struct ModuleArguments<OutOfSessionModuleType::SoftwareReporting> {
  std::shared_ptr<kssecurenetwork::ISecureNetwork> secureNetwork;
  std::weak_ptr<ksasyncwrapper::IIOServiceImpl> workerPool;
  std::shared_ptr<kssettings::ISettings> machineSettings;
  // Whether the system's own package updates are discovered.
  bool discoverSystemUpdates = false;
};

template <>
struct ModuleArguments<OutOfSessionModuleType::SoftwareUpdater> {
  ModuleProvider provider;
  std::shared_ptr<ksremotesettings::IpcRemoteSettingsHandler> remoteSettingsHandler;
  // Only when the machine setting is greater than 0.
  std::optional<std::int32_t> proxyAuthMethods;
  bool ipv4Only = false;
  bool curlVerboseLogging = false;
  std::shared_ptr<kssecurenetwork::ISecureNetwork> secureNetwork;
  // Empty when the daemon has no launcher.
  std::shared_ptr<kssystem::IProcessLauncher> processLauncher;
  std::weak_ptr<ksasyncwrapper::IIOServiceImpl> workerPool;
  std::string downloadDirectory;
  std::weak_ptr<IOutOfSessionModuleConsumer> softwareReporting;
};

template <>
struct ModuleArguments<OutOfSessionModuleType::RemoteSensorConfiguration> {
  ModuleProvider provider;
  std::shared_ptr<kssettings::ISettings> machineSettings;
};

template <>
struct ModuleArguments<OutOfSessionModuleType::Broker> {
  std::shared_ptr<ksmqtt::MqttManager> mqttManager;
  std::string libDirectory;
};

struct MeetingPresetup {
  bool showSetupScreen = false;
  bool cameraOn = false;
  bool microphoneOn = false;
};

template <>
struct ModuleArguments<OutOfSessionModuleType::IoTChat> {
  std::shared_ptr<kssettings::ISettings> userSettings;
  std::shared_ptr<ksclientstatistics::StatisticsConfigurationAdapter> statisticsConfiguration;
  std::string productCode;
  bool receiveInsiderBuild = false;
  // Reads the user settings on every call. Always set.
  std::function<MeetingPresetup()> meetingPresetup;
};

template <>
struct ModuleArguments<OutOfSessionModuleType::IoTChatManager> {
  ModuleProvider provider;
};

template <>
struct ModuleArguments<OutOfSessionModuleType::IoTInstantSupport> {
  ModuleProvider provider;
  std::weak_ptr<ksasyncwrapper::IIOServiceImpl> workerPool;
  std::shared_ptr<kssettings::ISettings> machineSettings;
  std::shared_ptr<kssettings::ISettings> userSettings;
};

template <>
struct ModuleArguments<OutOfSessionModuleType::ManagerCommandHandler> {
  ModuleProvider provider;
  std::shared_ptr<kssettings::ISettings> machineSettings;
};

template <>
struct ModuleArguments<OutOfSessionModuleType::AgentConfiguration> {
  ModuleProvider provider;
};

template <>
struct ModuleArguments<OutOfSessionModuleType::AugmentRCSession> {
  ModuleProvider provider;
  std::shared_ptr<kssettings::ISettings> machineSettings;
};

template <>
struct ModuleArguments<OutOfSessionModuleType::ImplicitUnassignment> {
  std::shared_ptr<ksconfig::KSNetwork> network;
  std::shared_ptr<kssettings::ISettings> machineSettings;
};

template <>
struct ModuleArguments<OutOfSessionModuleType::IoTMonitoringV2> {
  ModuleProvider provider;
  std::shared_ptr<kssecurenetwork::ISecureNetwork> secureNetwork;
  std::weak_ptr<void> networkMonitoringObject;
  std::weak_ptr<void> managedDeviceMonitoringObject;
};

template <>
struct ModuleArguments<OutOfSessionModuleType::JumpGateModule> {
  ModuleProvider provider;
  std::shared_ptr<kssettings::ISettings> machineSettings;
  std::shared_ptr<MDv2::IManagedDeviceInterface> managedDeviceInterface;
  std::shared_ptr<kssecurenetwork::ISecureNetwork> secureNetwork;
  std::weak_ptr<ksasyncwrapper::IIOServiceImpl> workerPool;
  std::string libDirectory;
  std::wstring agentVersion;
};

template <>
struct ModuleArguments<OutOfSessionModuleType::FreeDesktopPortalModule> {
  ModuleProvider provider;
};

template <OutOfSessionModuleType Type>
using ModuleMaker = std::function<std::shared_ptr<IOutOfSessionModule>(const ModuleArguments<Type>&)>;

namespace detail {
void StoreModuleMaker(OutOfSessionModuleType type, std::shared_ptr<const void> maker);
std::shared_ptr<const void> FindModuleMaker(OutOfSessionModuleType type);
}  // namespace detail

// Replaces the maker of the type; an empty maker removes it.
template <OutOfSessionModuleType Type>
void SetModuleMaker(ModuleMaker<Type> maker) {
  detail::StoreModuleMaker(Type, maker ? std::make_shared<const ModuleMaker<Type>>(std::move(maker)) : nullptr);
}

// Empty when the type has no maker.
template <OutOfSessionModuleType Type>
std::shared_ptr<const ModuleMaker<Type>> FindModuleMaker() {
  return std::static_pointer_cast<const ModuleMaker<Type>>(detail::FindModuleMaker(Type));
}

// Removes every maker.
void ResetModuleMakers();

}  // namespace ksvornick
