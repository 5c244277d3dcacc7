#include "agent/devices/device_detection.h"

#include <initializer_list>
#include <string>
#include <utility>

#include "agent/devices/generic_devices.h"
#include "agent/devices/storage_box_devices.h"
#include "agent/startup/device_detection.h"

namespace ksvornick {

namespace detection {
namespace {

DetectionRow AnyPathExists(std::initializer_list<const char*> paths,
                           std::function<std::unique_ptr<IVornickDevice>(const DeviceHost&)> create) {
  std::vector<std::string> list(paths.begin(), paths.end());
  return DetectionRow{[list = std::move(list)](const DeviceHost& host) {
                        for (const std::string& path : list) {
                          if (host.Files().Exists(path)) {
                            return true;
                          }
                        }
                        return false;
                      },
                      std::move(create)};
}

DetectionRow VariableIsSet(const char* name, std::function<std::unique_ptr<IVornickDevice>(const DeviceHost&)> create) {
  return DetectionRow{[variable = std::string(name)](const DeviceHost& host) {
                        return host.GetEnvironmentVariable(variable).has_value();
                      },
                      std::move(create)};
}

template <typename Device>
std::unique_ptr<IVornickDevice> Make(const DeviceHost& host) {
  return std::make_unique<Device>(host);
}

void Append(std::vector<DetectionRow>& table, std::vector<DetectionRow>&& rows) {
  for (DetectionRow& row : rows) {
    table.push_back(std::move(row));
  }
}

class StartupDevice final : public ksstartup::IStartupDevice {
 public:
  explicit StartupDevice(std::shared_ptr<IVornickDevice> device)
      : m_Device(std::move(device)), m_DeviceType(m_Device->GetDeviceTypeName()) {}
  std::string GetDeviceTypeName() const override { return m_DeviceType; }

 private:
  const std::shared_ptr<IVornickDevice> m_Device;
  // Constant for an adapter's life, so it is asked once.
  const std::string m_DeviceType;
};

}  // namespace
}  // namespace detection

PartnerRows InstalledPartnerRows() {
  // The partner adapters' rows are added here, each group in its own order.
  return {};
}

std::vector<DetectionRow> BuildDetectionTable(PartnerRows partners) {
  using detection::AnyPathExists;
  using detection::Append;
  using detection::Make;
  using detection::VariableIsSet;
  // A system with the marks of two rows gets the earlier row's adapter.
  std::vector<DetectionRow> table;
  table.push_back(AnyPathExists({"/etc/config/nxpk.conf", "/var/tervanddns.conf"}, &Make<TervanDevice>));
  table.push_back(AnyPathExists({"/etc/nasvuser.conf", "/etc/nasvinfo.conf", "/usr/nasv/cfgen/s30_nasvcheckuser"},
                                &Make<NasvaleDevice>));
  Append(table, std::move(partners.afterStorageBoxes));
  table.push_back(VariableIsSet(DockerContainer::kSerialNumberVariable, &Make<DockerContainer>));
  Append(table, std::move(partners.afterDockerContainer));
  table.push_back(AnyPathExists({"/etc/dpkg/origins/raspbian", "/usr/bin/raspi-config", "/usr/bin/rpi-update"},
                                &Make<RaspberryPiDevice>));
  Append(table, std::move(partners.afterRaspberryPi));
  table.push_back(VariableIsSet(JumpTarget::kJumpTargetVariable, &Make<JumpTarget>));
  Append(table, std::move(partners.afterJumpTarget));
  table.push_back(DetectionRow{[](const DeviceHost&) { return true; }, &Make<UnknownDevice>});
  return table;
}

std::unique_ptr<IVornickDevice> SelectDevice(const std::vector<DetectionRow>& table, const DeviceHost& host) {
  for (const DetectionRow& row : table) {
    if (row.matches && row.create && row.matches(host)) {
      if (std::unique_ptr<IVornickDevice> device = row.create(host)) {
        return device;
      }
    }
  }
  return std::make_unique<UnknownDevice>(host);
}

std::unique_ptr<IVornickDevice> CreateDevice() { return CreateDevice(DeviceHost{}, InstalledPartnerRows()); }

std::unique_ptr<IVornickDevice> CreateDevice(const DeviceHost& host, PartnerRows partners) {
  return SelectDevice(BuildDetectionTable(std::move(partners)), host);
}

std::shared_ptr<IVornickDevice> CreateAndInitializeDevice(const std::shared_ptr<kssettings::ISettings>& settings) {
  return CreateAndInitializeDevice(settings, DeviceHost{}, InstalledPartnerRows());
}

std::shared_ptr<IVornickDevice> CreateAndInitializeDevice(const std::shared_ptr<kssettings::ISettings>& settings,
                                                          const DeviceHost& host, PartnerRows partners) {
  std::shared_ptr<IVornickDevice> device = CreateDevice(host, std::move(partners));
  if (!device->Initialize(settings)) {
    return nullptr;
  }
  return device;
}

std::shared_ptr<ksstartup::IStartupDevice> DetectStartupDevice(const std::shared_ptr<kssettings::ISettings>& settings) {
  return DetectStartupDevice(settings, DeviceHost{}, InstalledPartnerRows());
}

std::shared_ptr<ksstartup::IStartupDevice> DetectStartupDevice(const std::shared_ptr<kssettings::ISettings>& settings,
                                                               const DeviceHost& host, PartnerRows partners) {
  std::shared_ptr<IVornickDevice> device = CreateAndInitializeDevice(settings, host, std::move(partners));
  if (!device) {
    return nullptr;
  }
  return std::make_shared<detection::StartupDevice>(std::move(device));
}

}  // namespace ksvornick
