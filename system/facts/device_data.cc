#include "system/facts/device_data.h"

#include "base/log_format.h"
#include "system/facts/cpu_architecture.h"

#include <boost/algorithm/string/classification.hpp>
#include <boost/algorithm/string/split.hpp>

#include <fstream>
#include <iterator>
#include <utility>
#include <vector>

namespace ksdevicedata {

std::string ReadDeviceFileLine(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  text.erase(std::min(text.find('\n'), text.size()));
  if (!text.empty() && text.back() == '\0') {
    text.pop_back();
  }
  return text;
}

DeviceDataLinux::DeviceDataLinux()
    : DeviceDataLinux(std::string(), kssystem::CpuArchitectureDetection::GetArchitecture()) {}

DeviceDataLinux::DeviceDataLinux(std::string fileRoot, bool armMachine)
    : m_FileRoot(std::move(fileRoot)), m_ArmMachine(armMachine) {}

void DeviceDataLinux::ReadDmi() {
  m_Manufacturer = ReadDeviceFileLine(m_FileRoot + "/sys/class/dmi/id/sys_vendor");
  m_ModelName = ReadDeviceFileLine(m_FileRoot + "/sys/class/dmi/id/product_name");
  m_SystemFamily = ReadDeviceFileLine(m_FileRoot + "/sys/class/dmi/id/product_family");
}

void DeviceDataLinux::Init() {
  if (m_ArmMachine) {
    kslogging::Log(kslogging::Info, L"DeviceDataLinux::Init: Fetching DeviceInfo for ARM");
    std::vector<std::string> pieces;
    boost::algorithm::split(pieces, ReadDeviceFileLine(m_FileRoot + "/proc/device-tree/compatible"),
                            boost::algorithm::is_any_of(","), boost::algorithm::token_compress_on);
    std::erase(pieces, std::string());
    if (pieces.size() > 1) {
      // The entries are separated by zero bytes, which stay inside the
      // pieces: a piece counts up to its first one.
      m_Manufacturer = pieces[0].c_str();
      m_ModelName = pieces[1].c_str();
      m_SystemFamily = ReadDeviceFileLine(m_FileRoot + "/proc/device-tree/model");
    } else {
      ReadDmi();
    }
  } else {
    kslogging::Log(kslogging::Info, L"DeviceDataLinux::Init: Fetching DeviceInfo for X86_64");
    ReadDmi();
  }
  kslogging::Log(kslogging::Info, L"DeviceDataLinux::Init: Manufacturer: %1% SystemFamily: %2% ModelName: %3%",
                 m_Manufacturer, m_SystemFamily, m_ModelName);
}

std::shared_ptr<IDeviceData> CreateDeviceData() {
  auto data = std::make_shared<DeviceDataLinux>();
  data->Init();
  return data;
}

}  // namespace ksdevicedata
