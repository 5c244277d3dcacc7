#pragma once

// A partner device's world for tests: a fixture tree as its file root, an
// environment, a network-interface listing and a process check fixed by the
// test, a defaults file and a library directory of its own.

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "agent/devices/partner_system.h"
#include "base/testing/temp_dir.h"
#include "net/network/testing/fake_network_interface_list.h"

namespace ksvornick::testing {

class PartnerFixture {
 public:
  PartnerFixture() { std::filesystem::create_directories(root.PathOf("lib")); }

  // Creates the parent folders too.
  void Write(const std::string& path, const std::string& content) const {
    std::filesystem::create_directories(std::filesystem::path(root.PathOf(path)).parent_path());
    root.WriteText(path, content);
  }
  void MakeDirectory(const std::string& path) const { std::filesystem::create_directories(root.PathOf(path)); }
  void Remove(const std::string& path) const { std::filesystem::remove_all(root.PathOf(path)); }

  PartnerSystem System() const {
    PartnerSystem system;
    system.device.files = DeviceFileRoot(root.Path());
    system.device.webUiProbe = [](std::uint16_t) -> std::uint32_t { return 0; };
    system.device.infoFilePath = root.PathOf("info.json");
    const auto variables = environment;
    system.environment = [variables](const std::string& name) -> std::optional<std::string> {
      const auto it = variables.find(name);
      return it == variables.end() ? std::nullopt : std::optional<std::string>(it->second);
    };
    system.interfaces = interfaces;
    const auto running = processes;
    system.processRunning = [running](const std::string& name) { return running.count(name) > 0; };
    system.defaultsFilePath = root.PathOf("defaults");
    system.libDirectory = root.PathOf("lib");
    system.applicationName = "TestAgent";
    return system;
  }

  ksstd::testing::TempDir root{"ks-partner"};
  std::map<std::string, std::string> environment;
  std::shared_ptr<ksnetwork::testing::FakeNetworkInterfaceList> interfaces =
      std::make_shared<ksnetwork::testing::FakeNetworkInterfaceList>();
  std::set<std::string> processes;
};

inline ksnetwork::NetworkInterface Interface(const std::string& name, const std::wstring& mac,
                                             ksnetwork::NetworkInterfaceKind kind) {
  ksnetwork::NetworkInterface entry;
  entry.name = name;
  entry.mac = ksmidhandling::ParseMacAddress(mac);
  entry.kind = kind;
  return entry;
}

}  // namespace ksvornick::testing
