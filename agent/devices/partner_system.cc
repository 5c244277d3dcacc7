#include "agent/devices/partner_system.h"

#include <cstdlib>

#include "agent/startup/branding.h"
#include "agent/startup/storage_layout.h"
#include "base/string_conversion.h"
#include "net/network/network_interface_list.h"
#include "system/process/process_queries.h"

namespace ksvornick {

PartnerSystem PartnerSystem::FromHost(const DeviceHost& host, PartnerSystem rest) {
  rest.device = host.adapter;
  rest.environment = host.environment;
  return rest;
}

std::optional<std::string> PartnerSystem::GetEnvironmentVariable(const std::string& name) const {
  if (environment) {
    return environment(name);
  }
  // Read once at start-up, before the daemon starts threads that could
  // change the environment.
  const char* value = std::getenv(name.c_str());
  if (value == nullptr) {
    return std::nullopt;
  }
  return std::string(value);
}

bool PartnerSystem::IsProcessRunning(const std::string& executableName) const {
  if (processRunning) {
    return processRunning(executableName);
  }
  return kssystem::IsProcessRunning(executableName);
}

std::vector<std::string> PartnerSystem::WiredMacAddressTexts() const {
  std::vector<std::string> texts;
  if (!interfaces) {
    return texts;
  }
  for (const ksnetwork::NetworkInterface& entry : interfaces->GetNetworkInterfaceList()) {
    if (entry.kind != ksnetwork::NetworkInterfaceKind::Wired) {
      continue;
    }
    texts.push_back(
        ksstd::WideToUtf8(ksmidhandling::MacAddressToString(entry.mac, ksmidhandling::MacSeparator::kColon, false)));
  }
  return texts;
}

std::string PartnerSystem::GetDefaultsValue(const std::string& key) const {
  using ksbranding::BrandingVornick;
  const std::string text = BrandingVornick::ReadDefaultsFile(
      defaultsFilePath.empty() ? ksstorage::GetBrandingDefaultsPath() : defaultsFilePath);
  // A build without a defaults file is no partner edition; that is not
  // worth an Error line at every start.
  if (text.empty()) {
    return {};
  }
  return BrandingVornick::ReadValue(text, key, '=');
}

std::string PartnerSystem::LibDirectory() const {
  std::string directory = libDirectory.empty() ? ksstorage::GetLibDirectory() : libDirectory;
  // Before the storage layout is fixed there is no directory; "/" would
  // send the caller to the file-system root.
  if (!directory.empty() && directory.back() != '/') {
    directory += '/';
  }
  return directory;
}

std::string PartnerSystem::ApplicationName() const {
  return applicationName.empty() ? ksbranding::GetApplicationNameUtf8() : applicationName;
}

}  // namespace ksvornick
