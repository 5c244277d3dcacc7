#pragma once

// The three models that feed the state exporter. Each reads the settings
// (or the device management), keeps its own copy of what it read and tells
// its subscribers. Notifications arrive on the settings notifier's and the
// device management's threads; every model releases its own lock before it
// notifies, so a subscriber may call back into it.

#include "base/signal.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace kssettings {
class ISettings;
}
namespace ksmidhandling {
class IInterfaceSource;
}
namespace MDv2 {
class IManagedDeviceInterface;
}

namespace ksvornick::StateExporter {

// Which kind of address the device publishes.
enum class IdContentState : std::int32_t {
  Offline = 0,      // none
  OnlineById = 1,   // its device ID
  OnlineInLan = 2,  // its local IP addresses
};

// The LAN-only flags of the settings.
class ILanOnlyState {
 public:
  virtual ~ILanOnlyState() = default;
  // Called after every change of the flags.
  virtual ksstd::SignalConnection Subscribe(std::function<void()> callback) = 0;
  // Whether the device is reachable in the LAN only.
  virtual bool IsLanOnly() = 0;
  // The setting "LanOnly" as last read.
  virtual bool IsOnlyLan() = 0;
};

class IIdContentModel {
 public:
  virtual ~IIdContentModel() = default;
  // Connects the callback, then re-reads the settings and notifies every
  // subscriber (the new one included) with the current state.
  virtual ksstd::SignalConnection Subscribe(std::function<void(IdContentState)> callback) = 0;
  virtual IdContentState GetState() = 0;
  // The addresses of the interfaces that are up and not loopback, in the
  // order the system lists them; IPv6 link-local ones carry "%" and the
  // interface name.
  virtual std::vector<std::string> GetLocalAddresses() = 0;
  // The device ID in decimal; empty when the settings are gone.
  virtual std::string GetDeviceIdText() = 0;
};

class IManagedDeviceModel {
 public:
  struct Manager {
    std::string name;
    // "Unknown", "Account", "Company", "UserGroup", or empty for other kinds.
    std::string type;
    friend bool operator==(const Manager&, const Manager&) = default;
  };
  virtual ~IManagedDeviceModel() = default;
  // Each connects the callback to its signal and starts the reads that
  // feed it; see the implementation for when each one fires.
  virtual ksstd::SignalConnection SubscribeLegacyManager(std::function<void(const std::string&)> callback) = 0;
  virtual ksstd::SignalConnection SubscribeManagers(
      std::function<void(const std::vector<Manager>&)> callback) = 0;
  virtual ksstd::SignalConnection SubscribeDeviceManagementId(std::function<void(const std::string&)> callback) = 0;
  virtual ksstd::SignalConnection SubscribeDeviceManagementUrl(std::function<void(const std::string&)> callback) = 0;
};

// Models made with their subscriptions to the settings in place. A null
// interface source means the machine's own interfaces.
std::shared_ptr<ILanOnlyState> CreateLanOnlyState(const std::weak_ptr<kssettings::ISettings>& settings);
std::shared_ptr<IIdContentModel> CreateIdContentModel(
    const std::weak_ptr<kssettings::ISettings>& settings, const std::shared_ptr<ILanOnlyState>& lanOnlyState,
    std::shared_ptr<ksmidhandling::IInterfaceSource> interfaces = nullptr);
// `consoleBaseUrl` gives the management console's address (ending in "/"),
// empty when it cannot be built.
std::shared_ptr<IManagedDeviceModel> CreateManagedDeviceModel(
    const std::weak_ptr<kssettings::ISettings>& settings,
    const std::shared_ptr<MDv2::IManagedDeviceInterface>& managedDeviceInterface,
    std::function<std::string()> consoleBaseUrl);

// The device ID the keep-alive client logs in with: the first of
// "ClientIdOfSession_64" and "ClientID_64" that is at least 1 (64-bit reads
// first, then their 32-bit twins); else the last value read, negatives as
// 0; 0 without settings.
std::int64_t ReadDeviceId(kssettings::ISettings* settings);

}  // namespace ksvornick::StateExporter
