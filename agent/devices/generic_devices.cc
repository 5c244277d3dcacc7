#include "agent/devices/generic_devices.h"

#include "agent/startup/branding.h"
#include "base/log_format.h"
#include "base/string_conversion.h"
#include "settings/agent/client_settings_keys.h"
#include "settings/core/settings_interfaces.h"

namespace ksvornick {

namespace {

using F = DeviceFunctionality;

}  // namespace

UnknownDevice::UnknownDevice(const DeviceHost& host)
    : DeviceBaseUnix({F::AppControl, F::RemoteShell, F::PortForwarding, F::RemoteScreen, F::IoTMonitoring,
                      F::FileTransfer, F::AugmentRCSession},
                     host.adapter) {}

std::string UnknownDevice::GetDeviceTypeName() { return kDeviceType; }

std::string UnknownDevice::GetIdentityText() { return ksbranding::GetApplicationNameUtf8(); }

RaspberryPiDevice::RaspberryPiDevice(const DeviceHost& host)
    : DeviceBaseUnix({F::AppControl, F::RemoteShell, F::PortForwarding, F::RemoteScreen, F::IoTMonitoring,
                      F::FileTransfer, F::AugmentRCSession},
                     host.adapter) {}

std::string RaspberryPiDevice::GetDeviceTypeName() { return kDeviceType; }

std::string RaspberryPiDevice::GetIdentityText() { return ksbranding::GetApplicationNameUtf8(); }

DockerContainer::DockerContainer(const DeviceHost& host)
    : DeviceBaseUnix({F::AppControl, F::RemoteShell, F::PortForwarding, F::RemoteScreen, F::IoTMonitoring,
                      F::FileTransfer, F::AugmentRCSession},
                     host.adapter),
      m_Environment(host.environment ? host.environment : EnvironmentLookup(&LookUpProcessEnvironment)) {}

std::string DockerContainer::GetDeviceTypeName() { return kDeviceType; }

std::string DockerContainer::GetIdentityText() { return "kestrune-dockercontainer"; }

std::wstring DockerContainer::GetMachineIdentifier() {
  const std::string serialNumber = GetSerialNumber();
  return DeviceUtils::HashIdentifier(serialNumber, serialNumber);
}

bool DockerContainer::ReadSerialNumber() {
  if (const std::optional<std::string> variable = m_Environment(kSerialNumberVariable);
      variable && !variable->empty()) {
    SetSerialNumber(*variable);
    return true;
  }
  const std::shared_ptr<kssettings::ISettings> settings = LockSettings();
  if (!settings) {
    kslogging::Log(kslogging::Error, L"[DockerContainer]: Could not read device serial number of the device.");
    return false;
  }
  const std::wstring serialNumber = settings->GetString(ksclientsettings::kDeviceSerialNumber);
  if (serialNumber.empty()) {
    kslogging::Log(kslogging::Error,
                   L"[DockerContainer]: Serial number is empty. Please set property DeviceSerialNumber.");
    return false;
  }
  SetSerialNumber(ksstd::WideToUtf8Checked(serialNumber, false));
  return true;
}

JumpTarget::JumpTarget(const DeviceHost& host)
    : DeviceBaseUnix({F::AppControl, F::RemoteShell, F::PortForwarding, F::RemoteScreen, F::IoTMonitoring,
                      F::FileTransfer, F::AugmentRCSession},
                     host.adapter) {}

bool JumpTarget::Initialize(const std::shared_ptr<kssettings::ISettings>& settings) {
  StoreSettings(settings);
  return true;
}

std::string JumpTarget::GetDeviceTypeName() { return kDeviceType; }

bool JumpTarget::IsFeatureEnabled(std::int32_t position) {
  switch (position) {
    case static_cast<std::int32_t>(F::RemoteShell):
    case static_cast<std::int32_t>(F::PortForwarding):
    case static_cast<std::int32_t>(F::RemoteScreen):
      return DeviceUtils::IsFunctionalityEnabledInSettings(Settings(), static_cast<std::uint32_t>(position));
    default:
      return false;
  }
}

}  // namespace ksvornick
