#pragma once

// The daemon's view of the device it runs on: which features the device
// offers and the facts the start statistics and the info file need. The
// device adapters implement it; until they exist the daemon runs with the
// stand-in of stand_in_vornick_factory.h, which offers no feature.

#include <cstdint>
#include <memory>
#include <string>

namespace kssettings {
class ISettings;
}

namespace ksvornick {

// Feature numbers of HasFeature. Stored in adapters' tables; never renumber.
enum class DeviceFeature : std::int32_t {
  Monitoring = 0,
  IoTMonitor = 1,
  RemoteScreen = 2,
  ImplicitUnassignment = 3,
  InstantSupport = 4,
  NearbyAssignment = 5,
  SoftwareUpdate = 6,
  RemoteSettings = 7,
  MonitoringV2 = 8,
  SessionPasswordRenewal = 9,
  AgentlessAccess = 10,
};

// Positions of IsFeatureEnabled: the in-session functions a partner may use.
// Stored in adapters' tables; never renumber.
enum class DeviceFunctionality : std::uint32_t {
  AppControl = 0,
  RemoteShell = 1,
  PortForwarding = 2,
  RemoteScreen = 3,
  IoTMonitoring = 4,
  FileTransfer = 5,
  AugmentRCSession = 6,
};

class IVornickDevice {
 public:
  virtual ~IVornickDevice() = default;
  // Called once by the adapter selection right after construction; the
  // adapter keeps the settings only weakly. False: the device cannot be run.
  virtual bool Initialize(const std::shared_ptr<kssettings::ISettings>&) { return true; }
  virtual bool HasFeature(std::int32_t feature) = 0;
  virtual std::string GetDeviceTypeName() = 0;
  // Whether screens of this device can be shared over screen channels; the
  // container and jump-target adapters cannot.
  virtual bool HasScreenChannels() { return true; }
  // From the "Hardware" line of the processor information where there is one.
  virtual std::string GetHardwareModel() = 0;
  virtual std::string GetOsName() = 0;
  // Where the state exporter writes the info file of this device.
  virtual std::string GetInfoFilePath() = 0;
  // In-session features offered to a session's partner: 0 web control, 1
  // remote shell, 2 port forwarding, 3 remote screen, 5 file transfer
  // (always), 6 augmented remote-control session. Adapters read the others
  // from their settings.
  virtual bool IsFeatureEnabled(std::int32_t feature) { return feature == 5; }
  // The address of the device's own web interface; empty when it has none.
  virtual std::string GetApplicationUrl() { return {}; }
  // The device's "AppControlEnableNavigationPanel" setting.
  virtual bool GetAppControlEnableNavigationPanel() { return false; }

  // What the machine identifiers are made of. The generic adapter answers
  // the "SRPPasswordMachineIdentifier" setting (its own identifier when that
  // is empty), the same text for version 2, the application name as UTF-8
  // and true; an adapter that knows nothing of these leaves those fields to
  // the filler.
  virtual std::wstring GetMachineIdentifier() { return {}; }
  virtual std::wstring GetMachineIdentifierV2() { return GetMachineIdentifier(); }
  virtual std::string GetIdentityText() { return {}; }
  virtual bool UsesAdapterAddress() { return true; }

  // The alias the assign command gives the device when the user names none;
  // asked without Initialize.
  virtual std::string GetDefaultAlias() { return {}; }
  // How long the full local-network announcement stays up; 0 is no limit.
  virtual std::int32_t GetAnnouncementLimitMs() { return 180000; }
  // UTF-8; empty when the device has none.
  virtual std::string GetSerialNumber() { return {}; }
};

}  // namespace ksvornick
