#pragma once

// Which device the agent runs on. A fixed, ordered table of detection
// tests, each paired with one adapter: the first test that passes decides,
// later tests are not run, and a device that passes none gets
// UnknownDevice. The tests only look: a path that exists (any kind of
// entry), an environment variable that is set (even to the empty text),
// and for partner devices marks of their own. A test that cannot read what
// it looks for does not pass; nothing here fails or logs.
//
// The generic rows and their order are fixed; partner adapters have four
// places between them (PartnerRows). Everything runs on the caller's
// thread and keeps no state between calls: each call builds a new adapter.

#include <functional>
#include <memory>
#include <vector>

#include "agent/devices/device_host.h"
#include "agent/framework/vornick_device.h"

namespace kssettings {
class ISettings;
}

namespace ksstartup {
class IStartupDevice;
}

namespace ksvornick {

struct DetectionRow {
  // Must not throw; a mark it cannot read means "no".
  std::function<bool(const DeviceHost& host)> matches;
  // Construction cannot fail.
  std::function<std::unique_ptr<IVornickDevice>(const DeviceHost& host)> create;
};

// The partner rows by their places among the generic rows; each group
// keeps its own order.
struct PartnerRows {
  // After the two storage boxes, before the Docker container.
  std::vector<DetectionRow> afterStorageBoxes;
  // After the Docker container, before the Raspberry Pi.
  std::vector<DetectionRow> afterDockerContainer;
  // After the Raspberry Pi, before the jump target.
  std::vector<DetectionRow> afterRaspberryPi;
  // After the jump target, before the fallback.
  std::vector<DetectionRow> afterJumpTarget;
};

// The partner rows of this build.
PartnerRows InstalledPartnerRows();

// The whole table: Tervan, Nasvale, partners, Docker container, partners,
// Raspberry Pi, partners, jump target, partners, and the fallback
// UnknownDevice that always matches.
std::vector<DetectionRow> BuildDetectionTable(PartnerRows partners);

// The adapter of the first row that matches; UnknownDevice when none does.
std::unique_ptr<IVornickDevice> SelectDevice(const std::vector<DetectionRow>& table, const DeviceHost& host);

// The adapter of this system, not initialised (the assign command asks it
// only for the default alias).
std::unique_ptr<IVornickDevice> CreateDevice();
std::unique_ptr<IVornickDevice> CreateDevice(const DeviceHost& host, PartnerRows partners);

// CreateDevice, then Initialize with the settings; empty when Initialize
// fails (the adapter has logged why).
std::shared_ptr<IVornickDevice> CreateAndInitializeDevice(const std::shared_ptr<kssettings::ISettings>& settings);
std::shared_ptr<IVornickDevice> CreateAndInitializeDevice(const std::shared_ptr<kssettings::ISettings>& settings,
                                                          const DeviceHost& host, PartnerRows partners);

// The start-up commands' view of an initialised adapter: its device type.
// Empty when no usable device was found.
std::shared_ptr<ksstartup::IStartupDevice> DetectStartupDevice(const std::shared_ptr<kssettings::ISettings>& settings);
std::shared_ptr<ksstartup::IStartupDevice> DetectStartupDevice(const std::shared_ptr<kssettings::ISettings>& settings,
                                                               const DeviceHost& host, PartnerRows partners);

}  // namespace ksvornick
