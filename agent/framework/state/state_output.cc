#include "agent/framework/state/state_output.h"

#include "base/log_format.h"
#include "base/logging.h"
#include "base/string_conversion.h"
#include "system/files/admin_file.h"

#include <json/value.h>
#include <json/writer.h>

#include <filesystem>
#include <iostream>
#include <memory>
#include <sstream>
#include <system_error>
#include <utility>

namespace ksvornick::StateExporter {

namespace {

constexpr char kBanner[] = "/*******************************************/";

Json::Value StringArray(const std::vector<std::string>& texts) {
  Json::Value array(Json::arrayValue);
  for (const std::string& text : texts) {
    array.append(text);
  }
  return array;
}

std::string Join(const std::vector<std::string>& texts, const std::string& separator) {
  std::string joined;
  for (std::size_t index = 0; index < texts.size(); ++index) {
    joined += (index == 0 ? "" : separator) + texts[index];
  }
  return joined;
}

bool HasLegacyManager(const StatePicture& picture) {
  return picture.legacyManager.has_value() && !picture.legacyManager->empty();
}

}  // namespace

std::string JsonStateSerializer::Serialize(const StatePicture& picture) const {
  Json::Value root(Json::objectValue);
  root["ConnectionMode"] = picture.connectionMode;
  root["DeviceManagementID"] = picture.deviceManagementId;
  root["DeviceManagementURL"] = picture.deviceManagementUrl;
  root["KestruneID"] = StringArray(picture.ids);
  root["LegacyManagersReady"] = picture.legacyManager.has_value();
  Json::Value managers(Json::arrayValue);
  if (picture.managers) {
    for (const IManagedDeviceModel::Manager& manager : *picture.managers) {
      Json::Value entry(Json::objectValue);
      entry["Name"] = manager.name;
      entry["Type"] = manager.type;
      managers.append(entry);
    }
  }
  if (HasLegacyManager(picture)) {
    Json::Value entry(Json::objectValue);
    entry["Name"] = *picture.legacyManager;
    entry["Type"] = "Account";
    entry["Legacy"] = true;
    managers.append(entry);
  }
  root["Managers"] = managers;
  root["ManagersReady"] = picture.managers.has_value();
  root["RAK"] = picture.assignmentKey;
  root["Status"] = picture.status;

  // The object keeps its members ordered by key bytes; an empty indentation
  // writes them without any whitespace. Names and texts stay UTF-8 rather
  // than \u escapes, so that shell tools show them as they are.
  Json::StreamWriterBuilder builder;
  builder["indentation"] = "";
  builder["emitUTF8"] = true;
  return Json::writeString(builder, root);
}

std::string CommandLineStateSerializer::Serialize(const StatePicture& picture) const {
  std::string text = "\n\n";
  text += std::string(kBanner) + "\n";
  text += "Kestrune application\n";
  text += "Kestrune ID: " + Join(picture.ids, ", ") + "\n";
  text += "Remote Assignment Key: " + picture.assignmentKey + "\n";
  const bool hasManagers = picture.managers.has_value() && !picture.managers->empty();
  if (hasManagers || HasLegacyManager(picture)) {
    text += "Managers:\n";
  }
  if (picture.managers) {
    for (const IManagedDeviceModel::Manager& manager : *picture.managers) {
      text += "- Name: " + manager.name + "\n";
      text += "  Type: " + manager.type + "\n";
    }
  }
  if (HasLegacyManager(picture)) {
    text += "- Name: " + *picture.legacyManager + " [legacy] \n";
    text += "  Type: Account\n";
  }
  text += "Device Management ID: " + picture.deviceManagementId + "\n";
  text += "Device Management URL: " + picture.deviceManagementUrl + "\n";
  text += std::string(kBanner) + "\n";
  return text;
}

FileStateWriter::FileStateWriter(std::string path, std::shared_ptr<ksfileutils::IAdminFile> fileWriter)
    : m_Path(std::move(path)),
      m_FileWriter(fileWriter ? std::move(fileWriter)
                              : std::shared_ptr<ksfileutils::IAdminFile>(ksfileutils::CreateAdminFileVornick())) {}

FileStateWriter::~FileStateWriter() = default;

bool FileStateWriter::Write(const std::string& text) {
  const std::filesystem::path directory = std::filesystem::path(m_Path).parent_path();
  std::error_code error;
  if (!std::filesystem::is_directory(directory.empty() ? std::filesystem::path(".") : directory, error)) {
    kslogging::Log(kslogging::Warning, L"[StateWriter]: Could not find %1%", ksstd::Utf8ToWide(directory.string()));
    return false;
  }
  // The file writer logs why; the name here ties that to the info file.
  if (!m_FileWriter->WriteAdminFile(m_Path, text)) {
    kslogging::Log(kslogging::Warning, L"[StateWriter]: Unable to open the file %1%", ksstd::Utf8ToWide(m_Path));
    return false;
  }
  return true;
}

StdOutStateWriter::StdOutStateWriter(std::ostream* stream) : m_Stream(stream ? *stream : std::cout) {}

bool StdOutStateWriter::Write(const std::string& text) {
  m_Stream << text << '\n';
  m_Stream.flush();
  return static_cast<bool>(m_Stream);
}

}  // namespace ksvornick::StateExporter
