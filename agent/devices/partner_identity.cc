#include "agent/devices/partner_identity.h"

#include <json/reader.h>
#include <json/value.h>

#include <filesystem>
#include <memory>
#include <regex>
#include <system_error>
#include <vector>

#include "base/log_format.h"

namespace ksvornick::PartnerIdentity {
namespace {

namespace fs = std::filesystem;

std::optional<Json::Value> ParseJsonObject(const std::string& content) {
  Json::CharReaderBuilder builder;
  const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  Json::Value root;
  std::string errors;
  if (!reader->parse(content.data(), content.data() + content.size(), &root, &errors) || !root.isObject()) {
    return std::nullopt;
  }
  return root;
}

std::string NonEmptyStringMember(const Json::Value& object, const std::string& member) {
  const Json::Value& value = object[member];
  return value.isString() ? value.asString() : std::string();
}

// Fields between runs of '_'; a leading run gives an empty first field.
std::vector<std::string> SplitAtUnderscoreRuns(const std::string& name) {
  std::vector<std::string> fields(1);
  for (std::size_t i = 0; i < name.size(); ++i) {
    if (name[i] != '_') {
      fields.back() += name[i];
    } else if (i + 1 < name.size() && name[i + 1] != '_') {
      fields.emplace_back();
    } else if (i + 1 == name.size()) {
      fields.emplace_back();
    }
  }
  return fields;
}

}  // namespace

std::optional<JsonIdentity> ReadJsonIdentity(const DeviceFileRoot& files, std::string_view path,
                                             const std::string& serialMember, const std::string& secondaryMember,
                                             std::string_view logName) {
  std::error_code error;
  const std::uintmax_t size = fs::file_size(files.PathOf(path), error);
  if (error || size == 0) {
    return std::nullopt;
  }
  const std::string content = files.ReadFile(path);
  if (content.empty()) {
    kslogging::Log(kslogging::Error, L"%1%: Identity file %2% is empty", logName, path);
    return std::nullopt;
  }
  const std::optional<Json::Value> root = ParseJsonObject(content);
  if (!root) {
    kslogging::Log(kslogging::Error, L"%1%: Identity file %2% cannot be parsed", logName, path);
    return std::nullopt;
  }
  JsonIdentity identity{NonEmptyStringMember(*root, serialMember), NonEmptyStringMember(*root, secondaryMember)};
  for (const auto& [member, value] :
       {std::pair{&serialMember, &identity.serialNumber}, std::pair{&secondaryMember, &identity.secondaryIdentity}}) {
    if (value->empty()) {
      kslogging::Log(kslogging::Error, L"%1%: %2% is missing or empty in identity file %3%", logName, *member, path);
      return std::nullopt;
    }
  }
  return identity;
}

std::optional<std::string> ReadJsonTypedIdentifier(const DeviceFileRoot& files, std::string_view path,
                                                   const std::string& typeMember, std::string_view expectedType,
                                                   const std::string& identifierMember) {
  const std::optional<Json::Value> root = ParseJsonObject(files.ReadFile(path));
  if (!root || NonEmptyStringMember(*root, typeMember) != expectedType) {
    return std::nullopt;
  }
  std::string identifier = NonEmptyStringMember(*root, identifierMember);
  if (identifier.empty()) {
    return std::nullopt;
  }
  return identifier;
}

std::string FindStateFileIdentifier(const DeviceFileRoot& files, std::string_view directory,
                                    const std::string& namePattern, std::string_view logName) {
  const std::string fullPath = files.PathOf(directory);
  std::error_code error;
  if (!fs::is_directory(fullPath, error)) {
    kslogging::Log(kslogging::Error, L"%1%: %2% is not a directory (error %3%)", logName, fullPath, error.value());
    return {};
  }
  const std::regex pattern(namePattern, std::regex::ECMAScript);
  for (fs::directory_iterator it(fullPath, error), end; !error && it != end; it.increment(error)) {
    const std::string name = it->path().filename().string();
    if (!std::regex_match(name, pattern)) {
      continue;
    }
    // The first matching name decides, whether or not it has a third field.
    const std::vector<std::string> fields = SplitAtUnderscoreRuns(name);
    if (fields.size() >= 3 && !fields[2].empty()) {
      return fields[2];
    }
    break;
  }
  kslogging::Log(kslogging::Info, L"%1%: Device identifier cannot be found in %2%", logName, fullPath);
  return {};
}

}  // namespace ksvornick::PartnerIdentity
