#pragma once

// The adapters of devices that belong to no vendor: any Linux device that
// no detection test recognises, a Docker container, a jump target (a
// container that the jump gate creates) and Raspberry Pi boards. All four
// offer every in-session function; their settings decide which are on.

#include <cstdint>
#include <memory>
#include <string>

#include "agent/devices/device_base_unix.h"
#include "agent/devices/device_host.h"

namespace ksvornick {

// The fallback. Model from "/proc/cpuinfo", serial number from
// "DeviceSerialNumber", identifier from "SRPPasswordMachineIdentifier" or
// the hashed serial number: a device without either does not start.
class UnknownDevice final : public DeviceBaseUnix {
 public:
  static constexpr char kDeviceType[] = "Unknown";

  explicit UnknownDevice(const DeviceHost& host = {});
  std::string GetDeviceTypeName() override;
  // The application name of the branding.
  std::string GetIdentityText() override;
};

class RaspberryPiDevice final : public DeviceBaseUnix {
 public:
  static constexpr char kDeviceType[] = "RaspberryPi";

  explicit RaspberryPiDevice(const DeviceHost& host = {});
  std::string GetDeviceTypeName() override;
  std::string GetIdentityText() override;
};

// The container's serial number comes from the variable its launcher sets,
// else from "DeviceSerialNumber"; the identifier is always the serial
// number's hash, so a container cannot be given another device's
// identifier through "SRPPasswordMachineIdentifier".
class DockerContainer final : public DeviceBaseUnix {
 public:
  static constexpr char kDeviceType[] = "DockerContainer";
  static constexpr char kSerialNumberVariable[] = "SERIAL_NUMBER_DOCKER_CONTAINER";

  explicit DockerContainer(const DeviceHost& host = {});
  std::string GetDeviceTypeName() override;
  std::string GetIdentityText() override;
  bool HasScreenChannels() override { return false; }
  std::wstring GetMachineIdentifier() override;
  bool ReadSerialNumber() override;

 private:
  EnvironmentLookup m_Environment;
};

// A jump target has no identity of its own: the daemon builds its machine
// ID from two settings of the jump gate, and the device answers only which
// of remote shell, port forwarding and remote screen its settings allow.
class JumpTarget final : public DeviceBaseUnix {
 public:
  static constexpr char kDeviceType[] = "JumpTarget";
  static constexpr char kJumpTargetVariable[] = "KS_IS_JUMP_TARGET";

  explicit JumpTarget(const DeviceHost& host = {});
  // Keeps the settings and never fails: model and serial number stay empty
  // and "/proc/cpuinfo" is not read.
  bool Initialize(const std::shared_ptr<kssettings::ISettings>& settings) override;
  std::string GetDeviceTypeName() override;
  std::string GetIdentityText() override { return {}; }
  bool IsFeatureEnabled(std::int32_t position) override;
  bool HasScreenChannels() override { return false; }
  std::wstring GetMachineIdentifier() override { return {}; }
  std::wstring GetMachineIdentifierV2() override { return {}; }
  bool UsesAdapterAddress() override { return false; }
  bool ReadModel() override { return true; }
  bool ReadSerialNumber() override { return true; }
};

}  // namespace ksvornick
