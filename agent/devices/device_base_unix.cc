#include "agent/devices/device_base_unix.h"

#include "agent/startup/storage_layout.h"
#include "base/log_format.h"
#include "base/string_conversion.h"
#include "settings/agent/client_settings_keys.h"
#include "settings/agent/machine_settings_registrations.h"
#include "settings/core/settings_interfaces.h"
#include "system/crash/process_facts.h"

namespace ksvornick {

DeviceBaseUnix::DeviceBaseUnix(std::initializer_list<DeviceFunctionality> functionalities, Environment environment)
    : m_Environment(std::move(environment)) {
  for (const DeviceFunctionality position : functionalities) {
    const auto index = static_cast<std::uint32_t>(position);
    if (index < m_Functionalities.size()) {
      m_Functionalities.set(index);
    }
  }
}

bool DeviceBaseUnix::Initialize(const std::shared_ptr<kssettings::ISettings>& settings) {
  m_Settings = settings;
  if (!ReadModel() || !ReadSerialNumber() || GetMachineIdentifierV2().empty()) {
    kslogging::Log(kslogging::Error, L"DeviceBaseUnix: Initialization of the device failed");
    return false;
  }
  return true;
}

std::string DeviceBaseUnix::GetHardwareModel() { return m_Model; }

std::string DeviceBaseUnix::GetOsName() {
  // The system helper takes "" for the real root.
  std::string root = Files().Root();
  while (!root.empty() && root.back() == '/') {
    root.pop_back();
  }
  return ksstd::WideToUtf8(kssystem::detail::GetOsNameFrom(root));
}

std::string DeviceBaseUnix::GetInfoFilePath() {
  if (!m_Environment.infoFilePath.empty()) {
    return m_Environment.infoFilePath;
  }
  return ksstorage::GetInfoFilePath();
}

std::string DeviceBaseUnix::GetApplicationUrl() {
  if (m_Environment.webUiProbe) {
    return DeviceUtils::GetWebControlUrl(m_Settings, m_Environment.webUiProbe);
  }
  return DeviceUtils::GetWebControlUrl(m_Settings);
}

bool DeviceBaseUnix::GetAppControlEnableNavigationPanel() {
  const std::shared_ptr<kssettings::ISettings> settings = LockSettings();
  return settings && settings->GetBool(ksclientsettings::kAppControlEnableNavigationPanel);
}

bool DeviceBaseUnix::IsFeatureEnabled(std::int32_t position) {
  if (position < 0 || static_cast<std::size_t>(position) >= m_Functionalities.size() ||
      !m_Functionalities.test(static_cast<std::size_t>(position))) {
    return false;
  }
  return DeviceUtils::IsFunctionalityEnabledInSettings(m_Settings, static_cast<std::uint32_t>(position));
}

bool DeviceBaseUnix::HasFeature(std::int32_t feature) {
  const std::shared_ptr<kssettings::ISettings> settings = LockSettings();
  if (!settings) {
    kslogging::Log(kslogging::Warning,
                   L"DeviceBaseUnix: Settings are not available, functionality %1%  treated as not available", feature);
    return false;
  }
  switch (static_cast<DeviceFeature>(feature)) {
    case DeviceFeature::Monitoring:
    case DeviceFeature::InstantSupport:
    case DeviceFeature::SoftwareUpdate:
    case DeviceFeature::RemoteSettings:
    case DeviceFeature::MonitoringV2:
      return true;
    case DeviceFeature::IoTMonitor:
      return settings->GetBool(ksclientsettings::kIoTMonitorEnabled);
    case DeviceFeature::RemoteScreen:
      return settings->GetBool(ksclientsettings::kEnableRemoteScreen);
    case DeviceFeature::NearbyAssignment:
      return settings->GetBool(ksclientsettings::kEnableNearbyAssignment);
    case DeviceFeature::AgentlessAccess:
      return settings->GetBool(MachineSettings::kEnableAgentlessAccess);
    default:
      return false;
  }
}

std::wstring DeviceBaseUnix::GetMachineIdentifier() {
  std::wstring identifier = DeviceUtils::GetMachineIdentifierSetting(m_Settings);
  if (!identifier.empty()) {
    return identifier;
  }
  const std::string serialNumber = GetSerialNumber();
  if (serialNumber.empty()) {
    return {};
  }
  return DeviceUtils::HashIdentifier(serialNumber, serialNumber);
}

std::string DeviceBaseUnix::GetSerialNumber() { return m_SerialNumber; }

bool DeviceBaseUnix::ReadModel() {
  const std::string cpuinfo = Files().ReadFile("/proc/cpuinfo");
  if (cpuinfo.empty()) {
    kslogging::Log(kslogging::Error, L"DeviceBaseUnix: cpuinfo data not available");
    return false;
  }
  m_Model = DeviceUtils::GetValue(cpuinfo, "Hardware", ':');
  if (m_Model.empty()) {
    kslogging::Log(kslogging::Error, L"DeviceBaseUnix: Model number not present in /proc/cpuinfo file");
  }
  return true;
}

bool DeviceBaseUnix::ReadSerialNumber() {
  if (const std::shared_ptr<kssettings::ISettings> settings = LockSettings()) {
    const std::wstring serialNumber = settings->GetString(ksclientsettings::kDeviceSerialNumber);
    if (!serialNumber.empty()) {
      m_SerialNumber = ksstd::WideToUtf8Checked(serialNumber, false);
    }
  }
  return true;
}

}  // namespace ksvornick
