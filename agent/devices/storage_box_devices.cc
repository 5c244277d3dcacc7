#include "agent/devices/storage_box_devices.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <boost/property_tree/ini_parser.hpp>
#include <boost/property_tree/ptree.hpp>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <sstream>

#include "agent/startup/branding.h"
#include "base/log_format.h"
#include "base/string_conversion.h"

namespace ksvornick {

namespace box {
namespace {

using F = DeviceFunctionality;

std::string IPv4ToText(std::uint32_t address) {
  return std::to_string(address >> 24) + "." + std::to_string((address >> 16) & 0xFF) + "." +
         std::to_string((address >> 8) & 0xFF) + "." + std::to_string(address & 0xFF);
}

std::string Trim(const std::string& text) {
  std::size_t begin = 0;
  std::size_t end = text.size();
  while (begin < end && std::isspace(static_cast<unsigned char>(text[begin]))) {
    ++begin;
  }
  while (end > begin && std::isspace(static_cast<unsigned char>(text[end - 1]))) {
    --end;
  }
  return text.substr(begin, end - begin);
}

// The whole trimmed text as a number of 0..65535.
std::optional<std::uint16_t> ParseUint16(const std::string& text) {
  const std::string trimmed = Trim(text);
  std::uint16_t value = 0;
  const auto [end, error] = std::from_chars(trimmed.data(), trimmed.data() + trimmed.size(), value);
  if (trimmed.empty() || error != std::errc() || end != trimmed.data() + trimmed.size()) {
    return std::nullopt;
  }
  return value;
}

// A tool's answer of "true" or "false"; anything else is false.
bool ReadBoolean(const std::string& output) {
  std::istringstream stream(output);
  std::string word;
  stream >> word;
  return word == "true";
}

// An INI file's sections and keys (keys may hold blanks).
class IniFile {
 public:
  explicit IniFile(boost::property_tree::ptree tree) : m_Tree(std::move(tree)) {}

  std::optional<std::string> Get(const std::string& section, const std::string& key) const {
    // Looked up by name, not by path: keys may hold the path separator.
    const auto sectionIt = m_Tree.find(section);
    if (sectionIt == m_Tree.not_found()) {
      return std::nullopt;
    }
    const auto keyIt = sectionIt->second.find(key);
    if (keyIt == sectionIt->second.not_found()) {
      return std::nullopt;
    }
    return keyIt->second.data();
  }
  std::uint16_t GetPort(const std::string& section, const std::string& key, std::uint16_t fallback) const {
    const std::optional<std::string> value = Get(section, key);
    if (!value) {
      return fallback;
    }
    return ParseUint16(*value).value_or(fallback);
  }
  bool GetBool(const std::string& section, const std::string& key, bool fallback) const {
    const std::optional<std::string> value = Get(section, key);
    if (!value) {
      return fallback;
    }
    const std::string text = Trim(*value);
    if (text == "1" || text == "true") {
      return true;
    }
    if (text == "0" || text == "false") {
      return false;
    }
    return fallback;
  }

 private:
  boost::property_tree::ptree m_Tree;
};

}  // namespace
}  // namespace box

StorageBoxDevice::StorageBoxDevice(std::initializer_list<DeviceFunctionality> functionalities, const DeviceHost& host)
    : DeviceBaseUnix(functionalities, host.adapter), m_Host(host) {}

bool StorageBoxDevice::HasFeature(std::int32_t feature) {
  switch (static_cast<DeviceFeature>(feature)) {
    case DeviceFeature::ImplicitUnassignment:
      return true;
    case DeviceFeature::NearbyAssignment:
      return DeviceBaseUnix::HasFeature(feature);
    default:
      return false;
  }
}

std::wstring StorageBoxDevice::GetMachineIdentifier() {
  const std::string serialNumber = GetSerialNumber();
  return DeviceUtils::HashIdentifier(serialNumber, serialNumber);
}

std::string StorageBoxDevice::ReadBoxFile(const std::string& devicePath) const {
  const std::string path = Files().PathOf(devicePath);
  // Non-blocking, so that a pipe or device put in a file's place cannot
  // hold up the start; only regular files are read.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) {
    return {};
  }
  std::string content;
  struct stat status {};
  if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
    ::close(fd);
    return {};
  }
  // Files under /proc and /sys report no size: the bound is kept while
  // reading.
  char buffer[8192];
  for (;;) {
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) {
      continue;
    }
    if (got <= 0) {
      break;
    }
    if (content.size() + static_cast<std::size_t>(got) > kMaxBoxFileSize) {
      kslogging::Log(kslogging::Error, L"[Vornick] %1% is larger than %2% bytes, not read", path, kMaxBoxFileSize);
      content.clear();
      break;
    }
    content.append(buffer, static_cast<std::size_t>(got));
  }
  ::close(fd);
  return content;
}

std::uint32_t StorageBoxDevice::FindWebUiAddress(std::uint16_t port) const {
  if (m_Host.adapter.webUiProbe) {
    return m_Host.adapter.webUiProbe(port);
  }
  return DeviceUtils::FindLocalAddressWithOpenPort(port);
}

// ---- Tervan ----

TervanDevice::TervanDevice(const DeviceHost& host)
    : StorageBoxDevice({box::F::AppControl, box::F::RemoteShell}, host) {}

std::string TervanDevice::GetDeviceTypeName() { return kDeviceType; }

std::string TervanDevice::GetIdentityText() { return ksbranding::GetApplicationNameUtf8(); }

std::string TervanDevice::GetInfoFilePath() {
  if (!GetEnvironment().infoFilePath.empty()) {
    return GetEnvironment().infoFilePath;
  }
  return Host().GetExecutableDirectory() + "info";
}

std::string TervanDevice::GetApplicationUrl() {
  std::string scheme = "http://";
  std::uint16_t port = 80;
  if (Files().Exists("/etc/config/Pelbos.conf")) {
    boost::property_tree::ptree tree;
    std::istringstream stream(ReadBoxFile("/etc/config/Pelbos.conf"));
    try {
      boost::property_tree::ini_parser::read_ini(stream, tree);
    } catch (const boost::property_tree::ini_parser_error& error) {
      kslogging::Log(kslogging::Error, L"[Vornick] TervanDevice::GetUrl: Could not parse Pelbos.conf: %1%",
                     std::string(error.what()));
      tree.clear();
    }
    const box::IniFile configuration(std::move(tree));
    const std::uint16_t httpsPort = configuration.GetPort("Stunnel", "Port", 443);
    const bool forceSsl = configuration.GetBool("System", "Force SSL", false);
    const std::uint16_t httpPort = configuration.GetPort("System", "Web Access Port", 8080);
    if (forceSsl) {
      scheme = "https://";
      port = httpsPort;
    } else {
      port = httpPort;
    }
  } else {
    const std::string data = ReadBoxFile("/etc/avahi/services/web.service");
    if (data.empty()) {
      kslogging::Log(kslogging::Error, L"[Vornick] WebControlConfiguration: Avahi service file not available");
      kslogging::Log(kslogging::Error, L"[Vornick] TervanDevice: Neither Avahi nor Pelbos data is available");
    } else {
      const std::optional<std::uint16_t> adminPort = box::ParseUint16(DeviceUtils::GetXmlTagValue(data, "port"));
      if (!adminPort || *adminPort == 0) {
        kslogging::Log(kslogging::Error, L"[Vornick] TervanDevice: Admin port not available in avahi file");
      } else {
        port = *adminPort;
      }
    }
  }
  const std::uint32_t address = FindWebUiAddress(port);
  if (address == 0) {
    kslogging::Log(kslogging::Error, L"[Vornick] TervanDevice: Server not running on the provided port. Port: %1%",
                   port);
    return {};
  }
  return scheme + box::IPv4ToText(address) + ":" + std::to_string(port);
}

bool TervanDevice::ReadModel() {
  const std::string data = ReadBoxFile("/etc/hal.conf");
  if (data.empty()) {
    kslogging::Log(kslogging::Error, L"TervanDevice: Hal data not available");
    return false;
  }
  SetModel(DeviceUtils::GetValue(data, "model", '='));
  return !GetHardwareModel().empty();
}

bool TervanDevice::ReadSerialNumber() {
  const std::string data = ReadBoxFile("/etc/hal.conf");
  SetSerialNumber(DeviceUtils::GetValue(data, "serial", '='));
  if (data.empty()) {
    kslogging::Log(kslogging::Error, L"TervanDevice: Hal data not available");
    return false;
  }
  return !GetSerialNumber().empty();
}

// ---- Nasvale ----

namespace box {
namespace {

constexpr char kWebApiCommand[] = "nasvwebapi --exec api=NASV.Core.Web.QMV version=2 method=get 2>/dev/null";

std::string WebApiQuery(const std::string& filter) { return std::string(kWebApiCommand) + " | jq " + filter + " 2>&1"; }

}  // namespace
}  // namespace box

NasvaleDevice::NasvaleDevice(const DeviceHost& host)
    : StorageBoxDevice({box::F::AppControl, box::F::RemoteShell, box::F::PortForwarding}, host) {}

std::string NasvaleDevice::GetDeviceTypeName() { return kDeviceType; }

std::string NasvaleDevice::GetInfoFilePath() {
  if (!GetEnvironment().infoFilePath.empty()) {
    return GetEnvironment().infoFilePath;
  }
  return kInfoFilePath;
}

std::optional<std::uint16_t> NasvaleDevice::ParsePort(const std::string& text) {
  std::size_t begin = 0;
  while (begin < text.size() && std::isspace(static_cast<unsigned char>(text[begin]))) {
    ++begin;
  }
  if (begin < text.size() && text[begin] == '+') {
    ++begin;
  }
  long long value = 0;
  const auto [end, error] = std::from_chars(text.data() + begin, text.data() + text.size(), value);
  if (error != std::errc() || value < 0 || value > 65535) {
    return std::nullopt;
  }
  return static_cast<std::uint16_t>(value);
}

std::string NasvaleDevice::ReadAvahiServiceFile() const {
  std::string data = ReadBoxFile("/etc/avahi/services/http.service");
  if (data.empty()) {
    data = ReadBoxFile("/etc/avahi/services/qmvinfo.service");
  }
  if (data.empty()) {
    kslogging::Log(kslogging::Info, L"[Vornick] NasvaleDevice: Avahi service file not available");
  }
  return data;
}

std::string NasvaleDevice::GetApplicationUrl() {
  std::string scheme = "http://";
  std::optional<std::uint16_t> port;
  if (box::ReadBoolean(Host().RunShell(box::WebApiQuery(".success")).output)) {
    const std::string redirect = Host().RunShell(box::WebApiQuery(".data.enable_https_redirect")).output;
    kslogging::Log(kslogging::Info, L"[Vornick] NasvaleDevice: Read from API - enableHttpsRedirect: %1%", redirect);
    if (box::ReadBoolean(redirect)) {
      const std::string httpsPort = Host().RunShell(box::WebApiQuery(".data.https_port")).output;
      kslogging::Log(kslogging::Info, L"[Vornick] NasvaleDevice: Read from API - HTTPS Port: %1%", httpsPort);
      port = ParsePort(httpsPort);
      if (port) {
        scheme = "https://";
      } else {
        kslogging::Log(kslogging::Error, L"[Vornick] NasvaleDevice: attempt to parse invalid port");
      }
    }
    if (!port) {
      const std::string httpPort = Host().RunShell(box::WebApiQuery(".data.http_port")).output;
      kslogging::Log(kslogging::Info, L"[Vornick] NasvaleDevice: Read from API - HTTP Port: %1%", httpPort);
      port = ParsePort(httpPort);
      if (!port) {
        kslogging::Log(kslogging::Error, L"[Vornick] NasvaleDevice: attempt to parse invalid port");
      }
    }
  }
  if (!port) {
    kslogging::Log(kslogging::Error, L"[Vornick] NasvaleDevice: Could not read from Nasv Web API");
    port = 80;
    const std::string data = ReadAvahiServiceFile();
    if (data.empty()) {
      kslogging::Log(kslogging::Error, L"[Vornick] NasvaleDevice: Avahi data not available");
    } else {
      const std::optional<std::uint16_t> adminPort =
          box::ParseUint16(DeviceUtils::GetTxtRecordValue(data, "admin_port"));
      if (!adminPort) {
        kslogging::Log(kslogging::Error, L"[Vornick] NasvaleDevice: Error converting port from admin file");
      } else if (*adminPort == 0) {
        kslogging::Log(kslogging::Error, L"[Vornick] NasvaleDevice: Admin port not available in avahi file");
      } else {
        port = *adminPort;
      }
    }
  }
  const std::uint32_t address = FindWebUiAddress(*port);
  if (address == 0) {
    kslogging::Log(kslogging::Error, L"[Vornick] NasvaleDevice: Server not running on the provided port.");
    return {};
  }
  return scheme + box::IPv4ToText(address) + ":" + std::to_string(*port);
}

std::string NasvaleDevice::GetOsName() {
  const ShellOutput version = Host().RunShell("cat /etc/VERSION");
  if (!version.started) {
    kslogging::Log(kslogging::Error, L"[Vornick] NasvaleDevice: Could not get the version information %1%",
                   std::string(std::strerror(version.error)));
    return {};
  }
  auto value = [&version](const char* key) {
    std::string text = DeviceUtils::GetValue(version.output, key, '=');
    text.erase(std::remove(text.begin(), text.end(), '"'), text.end());
    return text;
  };
  const std::string productVersion = value("productversion");
  const std::string buildNumber = value("buildnumber");
  const std::string smallFixNumber = value("smallfixnumber");
  return productVersion + "-" + buildNumber + "." + smallFixNumber;
}

bool NasvaleDevice::ReadModel() {
  const std::string hardwareVersion = ReadBoxFile("/proc/sys/kernel/nasv_hw_version");
  if (!hardwareVersion.empty()) {
    // The revision follows the model after a "v".
    SetModel(hardwareVersion.substr(0, hardwareVersion.find('v')));
    return true;
  }
  kslogging::Log(kslogging::Info,
                 L"[Vornick] NasvaleDevice: No model number could be obtained from nasv_hw_version file");
  const std::string data = ReadAvahiServiceFile();
  if (data.empty()) {
    kslogging::Log(kslogging::Error, L"[Vornick] NasvaleDevice: Avahi data not available");
    return false;
  }
  SetModel(DeviceUtils::GetTxtRecordValue(data, "model"));
  return true;
}

bool NasvaleDevice::ReadSerialNumber() {
  std::string serialNumber = ReadBoxFile("/proc/sys/kernel/nasv_serial");
  serialNumber.erase(std::remove(serialNumber.begin(), serialNumber.end(), '\n'), serialNumber.end());
  if (!serialNumber.empty()) {
    SetSerialNumber(std::move(serialNumber));
    return true;
  }
  kslogging::Log(kslogging::Info, L"[Vornick] NasvaleDevice: No serial number could be obtained from nasv_serial file");
  if (const std::string data = ReadAvahiServiceFile(); !data.empty()) {
    SetSerialNumber(DeviceUtils::GetTxtRecordValue(data, "serial"));
    if (!GetSerialNumber().empty()) {
      return true;
    }
  }
  kslogging::Log(kslogging::Info,
                 L"[Vornick] NasvaleDevice: No serial number could be obtained from Avahi service file");
  // Kept as the file has it, line break included: the machine identifier
  // is derived from it and has to stay the same across versions.
  const std::string productUuid = ReadBoxFile("/sys/class/dmi/id/product_uuid");
  if (productUuid.empty()) {
    kslogging::Log(kslogging::Error, L"[Vornick] NasvaleDevice: Product UUID not available");
    return false;
  }
  SetSerialNumber(productUuid);
  return true;
}

}  // namespace ksvornick
