#include "agent/devices/partner_device.h"

#include <sys/stat.h>

#include <boost/property_tree/ini_parser.hpp>
#include <boost/property_tree/ptree.hpp>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <sstream>
#include <system_error>

#include "agent/devices/device_host.h"
#include "agent/devices/partner_identity.h"
#include "base/log_format.h"
#include "base/string_conversion.h"

namespace ksvornick {
namespace {

bool IsAllDigits(const std::string& text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

PartnerDevice::PartnerDevice(std::string logName, std::initializer_list<DeviceFunctionality> functionalities,
                             PartnerSystem system)
    : DeviceBaseUnix(functionalities, system.device), m_LogName(std::move(logName)), m_System(std::move(system)) {}

PartnerDevice::~PartnerDevice() = default;

std::string PartnerDevice::DeviceTypeWithDevelopmentMark(const std::string& type, std::string_view keyPath,
                                                         const PartnerDetection::Digest& digest) {
  std::call_once(m_DeviceTypeOnce, [&] {
    m_DeviceType = PartnerDetection::KeyFileMatchesDigest(m_System, keyPath, digest) ? type + "-Development" : type;
  });
  return m_DeviceType;
}

bool PartnerDevice::ReadSerialFromKeyValueFile(std::string_view path, MissingSerial missing) {
  const std::string content = Files().ReadFile(path);
  std::string serialNumber = content.empty() ? std::string() : DeviceUtils::GetValue(content, "serial", '=');
  if (serialNumber.empty()) {
    if (missing == MissingSerial::LogError) {
      kslogging::Log(kslogging::Error, L"%1%: Serial number not available in %2%", m_LogName, path);
    }
    return false;
  }
  SetSerialNumber(std::move(serialNumber));
  return true;
}

bool PartnerDevice::ReadSerialFromLibraryFile(const std::string& fileName) {
  const std::string directory = m_System.LibDirectory();
  std::string serialNumber;
  if (!directory.empty()) {
    const std::string content = DeviceFileRoot().ReadFile(directory + fileName);
    if (!content.empty()) {
      serialNumber = DeviceUtils::GetValue(content, "serial", '=');
    }
  }
  if (serialNumber.empty()) {
    kslogging::Log(kslogging::Error, L"%1%: Serial number not available in %2%%3%", m_LogName, directory, fileName);
    return false;
  }
  SetSerialNumber(std::move(serialNumber));
  return true;
}

bool PartnerDevice::ReadSerialFromCpuinfo() {
  const std::string cpuinfo = Files().ReadFile("/proc/cpuinfo");
  if (cpuinfo.empty()) {
    kslogging::Log(kslogging::Error, L"DeviceBaseUnix: cpuinfo data not available");
    return false;
  }
  std::string serialNumber = DeviceUtils::GetValue(cpuinfo, "Serial", ':');
  if (serialNumber.empty()) {
    kslogging::Log(kslogging::Error,
                   L"%1%: Serial number missing in /proc/cpuinfo, using DeviceSerialNumber of global.conf instead",
                   m_LogName);
    return DeviceBaseUnix::ReadSerialNumber();
  }
  kslogging::Log(kslogging::Verbose, L"%1%: Serial number %2%", m_LogName, serialNumber);
  SetSerialNumber(std::move(serialNumber));
  return true;
}

bool PartnerDevice::ReadSerialFromDmi() {
  const std::string path = Files().PathOf(kDmiSerialPath);
  std::error_code error;
  const std::filesystem::file_status status = std::filesystem::status(path, error);
  if (error || !std::filesystem::exists(status)) {
    kslogging::Log(kslogging::Info, L"%1%: Cannot access %2%: %3%", m_LogName, path,
                   error ? error.message() : std::string("not found"));
    return false;
  }
  std::FILE* file = std::fopen(path.c_str(), "re");
  if (file == nullptr) {
    kslogging::Log(kslogging::Error, L"%1%: Cannot read %2%", m_LogName, path);
    return false;
  }
  std::fclose(file);
  SetSerialNumber(PartnerDetection::ReadFirstLine(Files(), kDmiSerialPath, kDmiLineBufferSize));
  return true;
}

bool PartnerDevice::ReadSerialFromIniFile(std::string_view path, const std::string& section, const std::string& key) {
  if (!PartnerDetection::PathExists(m_System, path)) {
    kslogging::Log(kslogging::Error, L"%1%: Cannot open %2%", m_LogName, Files().PathOf(path));
    return false;
  }
  std::string serialNumber;
  try {
    std::istringstream in(Files().ReadFile(path));
    boost::property_tree::ptree tree;
    boost::property_tree::ini_parser::read_ini(in, tree);
    serialNumber = tree.get<std::string>(boost::property_tree::ptree::path_type(section + "." + key, '.'), "");
  } catch (const std::exception& e) {
    kslogging::Log(kslogging::Error, L"%1%: Cannot read %2%: %3%", m_LogName, Files().PathOf(path),
                   std::string(e.what()));
    return false;
  }
  if (serialNumber.empty()) {
    kslogging::Log(kslogging::Error, L"%1%: Serial number missing in %2%", m_LogName, Files().PathOf(path));
    return false;
  }
  kslogging::Log(kslogging::Verbose, L"%1%: Serial number %2%", m_LogName, serialNumber);
  SetSerialNumber(std::move(serialNumber));
  return true;
}

bool PartnerDevice::ReadSerialFromTool(std::string_view toolPath, std::string_view query) {
  if (const std::string known = GetSerialNumber(); !known.empty()) {
    kslogging::Log(kslogging::Verbose, L"%1%: Serial number %2%", m_LogName, known);
    return true;
  }
  const std::string tool = Files().PathOf(toolPath);
  struct stat info {};
  if (::stat(tool.c_str(), &info) != 0) {
    kslogging::Log(kslogging::Error, L"%1%: %2% not available (error %3%)", m_LogName, tool, errno);
    return false;
  }
  // Tool and query are the adapter's constants; nothing from outside goes
  // into the command line.
  const std::string command = tool + " " + std::string(query);
  ShellOutput result = RunBoundedShellCommand(command, kMaxToolOutput);
  if (!result.started) {
    kslogging::Log(kslogging::Error, L"%1%: Cannot run %2% (error %3%)", m_LogName, tool, result.error);
    return false;
  }
  // The runner has logged an answer that was too long or came too late.
  std::string output = std::move(result.output);
  while (!output.empty() && (output.back() == ' ' || output.back() == '\n')) {
    output.pop_back();
  }
  if (output.empty()) {
    kslogging::Log(kslogging::Error, L"%1%: %2% gave no serial number", m_LogName, tool);
    return false;
  }
  if (!IsAllDigits(output)) {
    kslogging::Log(kslogging::Error, L"%1%: Serial number \"%2%\" is not valid", m_LogName, output);
    SetSerialNumber({});
    return false;
  }
  kslogging::Log(kslogging::Info, L"%1%: Serial number %2%", m_LogName, output);
  SetSerialNumber(std::move(output));
  return true;
}

bool PartnerDevice::ReadSerialFromJsonIdentity(std::string_view path, const std::string& serialMember,
                                               const std::string& secondaryMember) {
  std::optional<PartnerIdentity::JsonIdentity> identity =
      PartnerIdentity::ReadJsonIdentity(Files(), path, serialMember, secondaryMember, m_LogName);
  if (!identity) {
    return false;
  }
  SetSerialNumber(std::move(identity->serialNumber));
  m_SecondaryIdentity = std::move(identity->secondaryIdentity);
  return true;
}

bool PartnerDevice::ReadSerialFromJsonTypedIdentifier(std::string_view path, const std::string& typeMember,
                                                      std::string_view expectedType,
                                                      const std::string& identifierMember) {
  std::optional<std::string> identifier =
      PartnerIdentity::ReadJsonTypedIdentifier(Files(), path, typeMember, expectedType, identifierMember);
  if (!identifier) {
    kslogging::Log(kslogging::Error, L"%1%: Identifier file %2% is empty", m_LogName, Files().PathOf(path));
    return false;
  }
  SetSerialNumber(std::move(*identifier));
  return true;
}

std::wstring PartnerDevice::MachineIdentifierOf(MachineIdentifierForm form) {
  const std::string serialNumber = GetSerialNumber();
  switch (form) {
    case MachineIdentifierForm::SerialTwice:
      return DeviceUtils::HashIdentifier(serialNumber, serialNumber);
    case MachineIdentifierForm::SerialAndSecondary:
      return DeviceUtils::HashIdentifier(serialNumber, m_SecondaryIdentity);
    case MachineIdentifierForm::SettingOnly:
      return DeviceUtils::GetMachineIdentifierSetting(Settings());
    case MachineIdentifierForm::SerialElseBase:
      return serialNumber.empty() ? DeviceBaseUnix::GetMachineIdentifier()
                                  : DeviceUtils::HashIdentifier(serialNumber, serialNumber);
    case MachineIdentifierForm::BaseElseSerial: {
      std::wstring identifier = DeviceBaseUnix::GetMachineIdentifier();
      return identifier.empty() ? DeviceUtils::HashIdentifier(serialNumber, serialNumber) : identifier;
    }
  }
  return {};
}

std::wstring PartnerDevice::IdentifierFromStateFile(std::string_view directory, const std::string& namePattern) {
  return ksstd::Utf8ToWideChecked(PartnerIdentity::FindStateFileIdentifier(Files(), directory, namePattern, m_LogName),
                                  false);
}

std::string PartnerDevice::AliasFromSerialNumber() { return ReadSerialNumber() ? GetSerialNumber() : std::string(); }

std::string PartnerDevice::AliasFromStateFile(std::string_view directory, const std::string& namePattern) {
  return PartnerIdentity::FindStateFileIdentifier(Files(), directory, namePattern, m_LogName);
}

bool PartnerDevice::InitializeWithIdentifierSetting(const std::shared_ptr<kssettings::ISettings>& settings) {
  StoreSettings(settings);
  if (MachineIdentifierOf(MachineIdentifierForm::SettingOnly).empty()) {
    kslogging::Log(kslogging::Error, L"DeviceBaseLin: Initialization of the device failed");
    return false;
  }
  return true;
}

}  // namespace ksvornick
