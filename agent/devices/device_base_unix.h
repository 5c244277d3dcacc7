#pragma once

// The base of every device adapter: the answers most devices share, from
// "/proc/cpuinfo", the settings and the device utilities. A concrete adapter
// names its device type and machine-ID platform text, fixes the in-session
// functions it offers in its constructor, and overrides what its device
// knows better (ReadModel, ReadSerialNumber, the web-UI address, ...).
//
// Life: the selection constructs the adapter and calls Initialize once,
// before the adapter is shared; afterwards its own fields are only read, so
// concurrent readers need no lock. The settings are held weakly and locked
// for each answer, so every settings-backed answer follows the current
// values; once the settings are gone those answers are false or empty.
//
// The interface's operations answer, under their names here:
//   device model           GetHardwareModel
//   operating system       GetOsName
//   web-UI address         GetApplicationUrl
//   functionality check    IsFeatureEnabled (positions of DeviceFunctionality)
//   device feature check   HasFeature (numbers of DeviceFeature)
//   physical device        HasScreenChannels
//   machine-ID platform    GetIdentityText
//   MAC address in the ID  UsesAdapterAddress

#include <bitset>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>

#include "agent/devices/device_utils.h"
#include "agent/framework/vornick_device.h"

namespace ksvornick {

class DeviceBaseUnix : public IVornickDevice {
 public:
  // Where the adapter looks: tests give a fixture tree, a web-UI probe that
  // needs no network and their own info-file path.
  struct Environment {
    DeviceFileRoot files;
    // Null: DeviceUtils::FindLocalAddressWithOpenPort.
    DeviceUtils::LocalAddressProbe webUiProbe;
    // Empty: the info-file path of the storage layout.
    std::string infoFilePath;
  };

  // Stores the settings (replacing earlier ones), then needs ReadModel,
  // ReadSerialNumber and a non-empty GetMachineIdentifierV2, all three as
  // the concrete adapter overrides them.
  bool Initialize(const std::shared_ptr<kssettings::ISettings>& settings) override;

  std::string GetDeviceTypeName() override = 0;
  std::string GetIdentityText() override = 0;

  std::string GetHardwareModel() override;
  std::string GetOsName() override;
  std::string GetInfoFilePath() override;
  std::string GetApplicationUrl() override;
  bool GetAppControlEnableNavigationPanel() override;
  // False unless the adapter offers the position; then its setting decides.
  bool IsFeatureEnabled(std::int32_t position) override;
  // Without settings every feature is absent (with a warning).
  bool HasFeature(std::int32_t feature) override;
  // "SRPPasswordMachineIdentifier" when set, else the hash of the serial
  // number written twice, else empty.
  std::wstring GetMachineIdentifier() override;
  std::string GetSerialNumber() override;

  // The "Hardware" line of "/proc/cpuinfo"; false only when that file is
  // empty or unreadable (a machine without the line keeps an empty model).
  virtual bool ReadModel();
  // The "DeviceSerialNumber" setting when it is set; never fails.
  virtual bool ReadSerialNumber();

 protected:
  // Positions outside DeviceFunctionality are ignored.
  explicit DeviceBaseUnix(std::initializer_list<DeviceFunctionality> functionalities, Environment environment = {});

  std::shared_ptr<kssettings::ISettings> LockSettings() const { return m_Settings.lock(); }
  const std::weak_ptr<kssettings::ISettings>& Settings() const { return m_Settings; }
  // For adapters whose Initialize does not need the base's checks.
  void StoreSettings(const std::shared_ptr<kssettings::ISettings>& settings) { m_Settings = settings; }
  const DeviceFileRoot& Files() const { return m_Environment.files; }
  const Environment& GetEnvironment() const { return m_Environment; }
  void SetModel(std::string model) { m_Model = std::move(model); }
  void SetSerialNumber(std::string serialNumber) { m_SerialNumber = std::move(serialNumber); }

 private:
  std::string m_SerialNumber;
  std::string m_Model;
  std::bitset<7> m_Functionalities;
  std::weak_ptr<kssettings::ISettings> m_Settings;
  Environment m_Environment;
};

}  // namespace ksvornick
