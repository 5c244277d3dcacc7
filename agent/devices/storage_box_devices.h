#pragma once

// The adapters of two vendors' network-storage boxes, on which the agent is
// a package of the box's own package system. Both read the box's identity
// from the box's files and tools and find the box's web administration,
// which a partner can open through the web-control module. On a box only
// the implicit unassignment and the local-network announcement (without
// time limit) run.
//
// The box's files and tool outputs are not ours: every read is bounded,
// only regular files are read, and what they hold is used as text, never
// as a path or a command.

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>

#include "agent/devices/device_base_unix.h"
#include "agent/devices/device_host.h"

namespace ksvornick {

// What both boxes answer alike.
class StorageBoxDevice : public DeviceBaseUnix {
 public:
  // An identity or configuration file of a box is a few lines; a larger
  // one is not read.
  static constexpr std::size_t kMaxBoxFileSize = 256 * 1024;

  bool GetAppControlEnableNavigationPanel() override { return false; }
  std::int32_t GetAnnouncementLimitMs() override { return 0; }
  // Implicit unassignment always; the announcement as its setting says.
  bool HasFeature(std::int32_t feature) override;
  // The serial number's hash; "SRPPasswordMachineIdentifier" is not asked.
  std::wstring GetMachineIdentifier() override;

 protected:
  StorageBoxDevice(std::initializer_list<DeviceFunctionality> functionalities, const DeviceHost& host);

  // The whole regular file below the file root; empty when it is missing,
  // not a regular file, unreadable or larger than kMaxBoxFileSize.
  std::string ReadBoxFile(const std::string& devicePath) const;
  // The first local address on which the port answers, in host byte
  // order; 0 for none.
  std::uint32_t FindWebUiAddress(std::uint16_t port) const;
  const DeviceHost& Host() const { return m_Host; }

 private:
  DeviceHost m_Host;
};

// Boxes of the vendor whose system is called Pelbos.
class TervanDevice final : public StorageBoxDevice {
 public:
  static constexpr char kDeviceType[] = "Tervan";

  explicit TervanDevice(const DeviceHost& host = {});
  std::string GetDeviceTypeName() override;
  std::string GetIdentityText() override;
  // "info" in the executable's directory.
  std::string GetInfoFilePath() override;
  // From "/etc/config/Pelbos.conf", else from the box's web service
  // announcement file; empty when nothing answers on that port.
  std::string GetApplicationUrl() override;
  // "model" and "serial" of "/etc/hal.conf".
  bool ReadModel() override;
  bool ReadSerialNumber() override;
};

// Boxes of the vendor whose system is called QMV.
class NasvaleDevice final : public StorageBoxDevice {
 public:
  static constexpr char kDeviceType[] = "Nasvale";
  static constexpr char kInfoFilePath[] = "/var/packages/Kestrune/info";

  explicit NasvaleDevice(const DeviceHost& host = {});
  std::string GetDeviceTypeName() override;
  std::string GetIdentityText() override { return "kestrune-nasvale"; }
  std::string GetInfoFilePath() override;
  // The box's web API first, then its service announcement files.
  std::string GetApplicationUrl() override;
  // "productversion-buildnumber.smallfixnumber" of "/etc/VERSION".
  std::string GetOsName() override;
  bool ReadModel() override;
  bool ReadSerialNumber() override;

  // The leading decimal number of the text (leading white space allowed,
  // anything after it ignored); nullopt for no number or one outside
  // 0..65535.
  static std::optional<std::uint16_t> ParsePort(const std::string& text);

 private:
  // The first non-empty one of the box's two service announcement files.
  std::string ReadAvahiServiceFile() const;
};

}  // namespace ksvornick
