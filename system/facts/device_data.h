#pragma once

// The device's manufacturer, model and product family: from the device tree
// on ARM boards, from the DMI files otherwise. Read once, at creation.

#include <memory>
#include <string>

namespace ksdevicedata {

class IDeviceData {
 public:
  virtual ~IDeviceData() = default;
  virtual std::string GetManufacturer() const = 0;
  virtual std::string GetModelName() const = 0;
  virtual std::string GetSystemFamily() const = 0;
};

// The text up to the first line feed, without one trailing zero byte; empty
// for a missing file.
std::string ReadDeviceFileLine(const std::string& path);

class DeviceDataLinux : public IDeviceData {
 public:
  // This machine's files and architecture.
  DeviceDataLinux();
  // Files below `fileRoot`; `armMachine` stands for the detected architecture.
  DeviceDataLinux(std::string fileRoot, bool armMachine);

  // Fills the three values; missing files leave them empty.
  void Init();

  std::string GetManufacturer() const override { return m_Manufacturer; }
  std::string GetModelName() const override { return m_ModelName; }
  std::string GetSystemFamily() const override { return m_SystemFamily; }

 private:
  void ReadDmi();

  std::string m_Manufacturer;
  std::string m_ModelName;
  std::string m_SystemFamily;
  const std::string m_FileRoot;
  const bool m_ArmMachine;
};

std::shared_ptr<IDeviceData> CreateDeviceData();

}  // namespace ksdevicedata
