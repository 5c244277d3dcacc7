#pragma once

// What the partner adapters and their detection tests look at besides the
// device's files: environment variables, the network interfaces, running
// processes, the agent's own defaults file, its library directory and its
// application name. Every member has a default that asks the real system;
// tests replace the ones they need.
//
// A partner's detection test runs before any adapter exists, so it takes
// this object by itself; the adapter built after a passing test gets the
// same object.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agent/devices/device_base_unix.h"
#include "agent/devices/device_host.h"

namespace ksnetwork {
class INetworkInterfaceList;
}

namespace ksvornick {

class PartnerSystem {
 public:
  using ProcessCheck = std::function<bool(const std::string& executableName)>;

  // The files below the device root, the web-UI probe and the info-file
  // path, as the base adapter takes them.
  DeviceBaseUnix::Environment device;
  // Null: the process environment.
  EnvironmentLookup environment;
  // Null: no interface is known, so no interface matches.
  std::shared_ptr<ksnetwork::INetworkInterfaceList> interfaces;
  // Null: a process under /proc whose first argument has this file name.
  ProcessCheck processRunning;
  // Empty: the storage layout's defaults file, library directory and the
  // branding's application name.
  std::string defaultsFilePath;
  std::string libDirectory;
  std::string applicationName;

  // The detection table's files and environment, everything else from
  // `rest`.
  static PartnerSystem FromHost(const DeviceHost& host, PartnerSystem rest = {});

  const DeviceFileRoot& Files() const { return device.files; }
  std::optional<std::string> GetEnvironmentVariable(const std::string& name) const;
  bool IsProcessRunning(const std::string& executableName) const;
  // Six lower-case two-digit hexadecimal fields separated by ":", one per
  // wired interface, in the listing's order.
  std::vector<std::string> WiredMacAddressTexts() const;
  // A value of the agent's defaults file (KEY=VALUE lines); empty when absent.
  std::string GetDefaultsValue(const std::string& key) const;
  // Ends in "/"; empty before the storage layout is fixed.
  std::string LibDirectory() const;
  std::string ApplicationName() const;
};

}  // namespace ksvornick
