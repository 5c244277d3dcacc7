#include "agent/framework/out_of_session_module.h"

namespace ksvornick {

std::string OutOfSessionModuleTypeToString(OutOfSessionModuleType type) {
  using T = OutOfSessionModuleType;
  switch (type) {
    case T::Undefined: return "Undefined";
    case T::IotApi: return "IotApi";
    case T::PlatformProviderCommunication: return "PlatformProviderCommunication";
    case T::MonitoringController: return "MonitoringController";
    case T::PerformanceMeasurement: return "PerformanceMeasurement";
    case T::CommunicationModule: return "CommunicationModule";
    case T::IoTRemoteSettings: return "IoTRemoteSettings";
    case T::RemoteScreenDesktopManagement: return "RemoteScreenDesktopManagement";
    case T::ChannelProvider: return "ChannelProvider";
    case T::XSessionHandler: return "XSessionHandler";
    case T::AvahiHandler: return "AvahiHandler";
    case T::RemoteScreenAppCommunication: return "RemoteScreenAppCommunication";
    case T::SoftwareReporting: return "SoftwareReporting";
    case T::SoftwareUpdater: return "SoftwareUpdater";
    case T::RemoteSensorConfiguration: return "RemoteSensorConfiguration";
    case T::Broker: return "Broker";
    case T::IoTChat: return "IoTChat";
    case T::IoTChatManager: return "IoTChatManager";
    case T::IoTInstantSupport: return "IoTInstantSupport";
    case T::ManagerCommandHandler: return "ManagerCommandHandler";
    case T::AgentConfiguration: return "AgentConfiguration";
    case T::AugmentRCSession: return "AugmentRCSession";
    case T::ImplicitUnassignment: return "ImplicitUnassignment";
    case T::IoTMonitoringV2: return "IoTMonitoringV2";
    case T::JumpGateModule: return "JumpGateModule";
    case T::FreeDesktopPortalModule: return "FreeDesktopPortalModule";
  }
  return {};
}

std::string OutOfSessionModuleStateToString(OutOfSessionModuleState state) {
  using S = OutOfSessionModuleState;
  switch (state) {
    case S::Started: return "Started";
    case S::Initializing: return "Initializing";
    case S::Initialized: return "Initialized";
    case S::FailedToInitialise: return "FailedToInitialise";
    case S::FailedToStart: return "FailedToStart";
    case S::FailedToCreateNoFactory: return "FailedToCreateNoFactory";
  }
  return {};
}

}  // namespace ksvornick
