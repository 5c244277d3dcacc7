#pragma once

// The base of the adapters for partners' devices. A partner adapter changes
// only a few operations of DeviceBaseUnix; this class gives each of those
// operations in the forms partner devices need, as protected members that
// the adapter's overrides call:
//
//   class SomePartnerDevice final : public PartnerDevice {
//    public:
//     explicit SomePartnerDevice(PartnerSystem system = {})
//         : PartnerDevice("SomePartnerDevice", {F::AppControl, F::FileTransfer}, std::move(system)) {}
//     static bool Detect(const PartnerSystem& system) { return PartnerDetection::...; }
//     std::string GetDeviceTypeName() override { return "..."; }
//     std::string GetIdentityText() override { return ApplicationName(); }
//     bool ReadSerialNumber() override { return ReadSerialFromCpuinfo(); }
//     std::wstring GetMachineIdentifier() override { return MachineIdentifierOf(MachineIdentifierForm::...); }
//   };
//
// The other operations a partner adapter may override, with the members
// for their forms: GetMachineIdentifierV2 (IdentifierFromStateFile),
// GetDefaultAlias (AliasFromSerialNumber, AliasFromStateFile),
// GetDeviceTypeName (DeviceTypeWithDevelopmentMark), Initialize
// (InitializeWithIdentifierSetting), and UsesAdapterAddress and
// HasScreenChannels, which such an adapter answers with false.
//
// Serial sources store what they find as the serial number; every one
// reads its file (or runs its tool) again on each call, except the tool
// source, which keeps a serial number it already has. Their log lines begin
// with the adapter's class name.
//
// Life and threads as for DeviceBaseUnix: constructed and initialised on
// one thread, then only read. The device-type text with the development
// mark is worked out once, on first use, safely from any thread.

#include <cstddef>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "agent/devices/device_base_unix.h"
#include "agent/devices/partner_detection.h"
#include "agent/devices/partner_system.h"

namespace ksvornick {

class PartnerDevice : public DeviceBaseUnix {
 public:
  static constexpr char kDmiSerialPath[] = "/sys/class/dmi/id/product_serial";
  static constexpr std::size_t kDmiLineBufferSize = 12;
  // Longer output of a serial-number tool is not a serial number.
  static constexpr std::size_t kMaxToolOutput = 4096;

  ~PartnerDevice() override;

 protected:
  PartnerDevice(std::string logName, std::initializer_list<DeviceFunctionality> functionalities, PartnerSystem system);

  const PartnerSystem& System() const { return m_System; }
  const std::string& LogName() const { return m_LogName; }
  // The machine or model identifier some identity files keep next to the
  // serial number; empty unless ReadSerialFromJsonIdentity filled it.
  const std::string& SecondaryIdentity() const { return m_SecondaryIdentity; }
  // The platform text of the generic adapters; the other choice is the
  // edition's package name, a constant of the adapter.
  std::string ApplicationName() const { return m_System.ApplicationName(); }

  // "<type>-Development" when the key file matches the digest, else
  // `type`; the file is read on the first call only.
  std::string DeviceTypeWithDevelopmentMark(const std::string& type, std::string_view keyPath,
                                            const PartnerDetection::Digest& digest);

  // Serial sources; true when a serial number was found.
  enum class MissingSerial {
    LogError,
    // For the file that the detection test already looked at.
    Silent,
  };
  // The value of "serial" ("serial=...") in a file of the device.
  bool ReadSerialFromKeyValueFile(std::string_view path, MissingSerial missing);
  // The same, in a file of the agent's persistent library directory.
  bool ReadSerialFromLibraryFile(const std::string& fileName);
  // "Serial" of "/proc/cpuinfo"; without that line the "DeviceSerialNumber"
  // setting, as the base reads it.
  bool ReadSerialFromCpuinfo();
  // The first line of the DMI serial file, at most 11 characters; an empty line
  // is a success too.
  bool ReadSerialFromDmi();
  // The value at "<section>.<key>" of an INI file.
  bool ReadSerialFromIniFile(std::string_view path, const std::string& section, const std::string& key);
  // The output of "<tool> <query>", without trailing blanks and line feeds,
  // when it is all digits. A known serial number is kept without running
  // the tool; a rejected output clears it.
  bool ReadSerialFromTool(std::string_view toolPath, std::string_view query);
  // Fills the secondary identity too.
  bool ReadSerialFromJsonIdentity(std::string_view path, const std::string& serialMember,
                                  const std::string& secondaryMember);
  bool ReadSerialFromJsonTypedIdentifier(std::string_view path, const std::string& typeMember,
                                         std::string_view expectedType, const std::string& identifierMember);

  enum class MachineIdentifierForm {
    // Hash of the serial number written twice; the setting is not asked.
    SerialTwice,
    // Hash of the serial number followed by the secondary identity.
    SerialAndSecondary,
    // "SRPPasswordMachineIdentifier" alone.
    SettingOnly,
    // SerialTwice when there is a serial number, else the base form.
    SerialElseBase,
    // The base form, else SerialTwice.
    BaseElseSerial,
  };
  std::wstring MachineIdentifierOf(MachineIdentifierForm form);

  // The device's own identifier from a state file's name (see
  // PartnerIdentity::FindStateFileIdentifier), for GetMachineIdentifierV2.
  std::wstring IdentifierFromStateFile(std::string_view directory, const std::string& namePattern);

  // Default aliases: the serial number that ReadSerialNumber finds now
  // (empty when it fails), or the state file's identifier.
  std::string AliasFromSerialNumber();
  std::string AliasFromStateFile(std::string_view directory, const std::string& namePattern);

  // For a device that is known by its configured machine identifier alone:
  // keeps the settings as Initialize does, reads neither model nor serial
  // number, and succeeds when the "SRPPasswordMachineIdentifier" setting is
  // not empty.
  bool InitializeWithIdentifierSetting(const std::shared_ptr<kssettings::ISettings>& settings);

 private:
  std::string m_LogName;
  PartnerSystem m_System;
  std::string m_SecondaryIdentity;
  std::once_flag m_DeviceTypeOnce;
  std::string m_DeviceType;
};

}  // namespace ksvornick
