#include "net/http/webapi/json_models.h"

#include "base/logging.h"
#include "settings/serverenv/json_helper.h"

#include <boost/date_time/gregorian/gregorian_types.hpp>
#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <json/value.h>

#include <stdexcept>

namespace kswebapi {

namespace {

void LogError(const wchar_t* message) {
  if (kslogging::ShouldLog(kslogging::Error)) {
    kslogging::WriteLog(message, kslogging::Error);
  }
}

// A member test on a value of any type: arrays, strings and numbers have
// no members (jsoncpp would abort on isMember of an array).
bool HasMember(const Json::Value& value, const char* name) {
  return value.isObject() && value.isMember(name);
}

// Reads `digits` decimal digits at `pos` of `text`.
std::optional<int> Digits(const std::string& text, std::size_t pos, std::size_t digits) {
  if (text.size() < pos + digits) {
    return std::nullopt;
  }
  int value = 0;
  for (std::size_t i = pos; i < pos + digits; ++i) {
    if (text[i] < '0' || text[i] > '9') {
      return std::nullopt;
    }
    value = value * 10 + (text[i] - '0');
  }
  return value;
}

// "%Y-%m-%dT%H:%M:%SZ", every separator and the final "Z" required; what
// follows the pattern is ignored. Fields that pass the pattern but name no
// time the type can hold (February 30, hour 24) are a failure too.
std::optional<boost::posix_time::ptime> ParseUtcTime(const std::string& text) {
  static constexpr char kShape[] = "dddd-dd-ddTdd:dd:ddZ";
  constexpr std::size_t kLength = sizeof(kShape) - 1;
  if (text.size() < kLength) {
    return std::nullopt;
  }
  for (std::size_t i = 0; i < kLength; ++i) {
    if (kShape[i] != 'd' && text[i] != kShape[i]) {
      return std::nullopt;
    }
  }
  const auto year = Digits(text, 0, 4);
  const auto month = Digits(text, 5, 2);
  const auto day = Digits(text, 8, 2);
  const auto hour = Digits(text, 11, 2);
  const auto minute = Digits(text, 14, 2);
  const auto second = Digits(text, 17, 2);
  if (!year || !month || !day || !hour || !minute || !second || *hour > 23 || *minute > 59 || *second > 60) {
    return std::nullopt;
  }
  try {
    const boost::gregorian::date date(*year, *month, *day);
    return boost::posix_time::ptime(date, boost::posix_time::hours(*hour) + boost::posix_time::minutes(*minute) +
                                              boost::posix_time::seconds(*second));
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace

template <typename T>
std::optional<std::vector<T>> ElementVectorFromJSON(const Json::Value& array, const ElementReader<T>& reader) {
  if (!array.isArray()) {
    return std::nullopt;
  }
  std::vector<T> elements;
  elements.reserve(array.size());
  for (const Json::Value& entry : array) {
    std::optional<T> element = reader(entry);
    if (!element) {
      LogError(L"WebApi::ElementVectorFromJSON: can't deserialize JSON-Element");
      return std::nullopt;
    }
    elements.push_back(std::move(*element));
  }
  return elements;
}

template std::optional<std::vector<SharedUser>> ElementVectorFromJSON(const Json::Value&,
                                                                      const ElementReader<SharedUser>&);
template std::optional<std::vector<Group>> ElementVectorFromJSON(const Json::Value&, const ElementReader<Group>&);
template std::optional<std::vector<Device>> ElementVectorFromJSON(const Json::Value&,
                                                                  const ElementReader<Device>&);

std::optional<SharedUser> SharedUserFromJSON(const Json::Value& value) {
  auto userId = JsonHelper::TryGetString(value, "userid");
  auto name = JsonHelper::TryGetString(value, "name");
  if (!userId || !name) {
    return std::nullopt;
  }
  return SharedUser{std::move(*userId), std::move(*name)};
}

std::optional<Group> GroupFromJSON(const Json::Value& value) {
  auto id = JsonHelper::TryGetString(value, "id");
  if (!id) {
    LogError(L"WebApi::GroupFromJSON: missing 'id' member");
    return std::nullopt;
  }
  auto name = JsonHelper::TryGetString(value, "name");
  if (!name) {
    LogError(L"WebApi::GroupFromJSON: missing 'name' member");
    return std::nullopt;
  }
  Group group;
  group.id = std::move(*id);
  group.name = std::move(*name);
  group.ownerAbsent = !HasMember(value, "owner");
  if (HasMember(value, "shared_with") && value["shared_with"].isArray()) {
    const auto users = ElementVectorFromJSON<SharedUser>(value["shared_with"], &SharedUserFromJSON);
    group.sharedWithCount = users ? static_cast<std::int32_t>(users->size()) : 0;
  }
  return group;
}

std::optional<Device> DeviceFromJSON(const Json::Value& value) {
  auto remoteControlId = JsonHelper::TryGetString(value, "remotecontrol_id");
  auto deviceId = JsonHelper::TryGetString(value, "device_id");
  auto groupId = JsonHelper::TryGetString(value, "groupid");
  auto alias = JsonHelper::TryGetString(value, "alias");
  const auto assignedTo = JsonHelper::TryGetBool(value, "assigned_to");
  if (!remoteControlId) {
    LogError(L"WebApi::DeviceFromJSON: missing 'remotecontrol_id' member");
    return std::nullopt;
  }
  if (!deviceId) {
    LogError(L"WebApi::DeviceFromJSON: missing 'device_id' member");
    return std::nullopt;
  }
  if (!groupId) {
    LogError(L"WebApi::DeviceFromJSON: missing 'groupid' member");
    return std::nullopt;
  }
  return Device{std::move(*remoteControlId), std::move(*deviceId), std::move(*groupId), std::move(alias),
                assignedTo.value_or(false)};
}

std::optional<std::vector<Group>> GroupVectorFromJSON(const Json::Value& value) {
  if (!HasMember(value, "groups")) {
    LogError(L"WebApi::GroupVectorFromJSON: missing 'groups' member");
    return std::nullopt;
  }
  return ElementVectorFromJSON<Group>(value["groups"], &GroupFromJSON);
}

std::optional<std::vector<Device>> DeviceVectorFromJSON(const Json::Value& value) {
  if (!HasMember(value, "devices")) {
    LogError(L"WebApi::DeviceVectorFromJSON: missing 'devices' member");
    return std::nullopt;
  }
  return ElementVectorFromJSON<Device>(value["devices"], &DeviceFromJSON);
}

std::optional<SessionInfo> SessionInfoFromJSON(const Json::Value& value) {
  auto code = JsonHelper::TryGetString(value, "code");
  if (!code) {
    LogError(L"WebApi::SessionInfo: missing 'code' member");
    return std::nullopt;
  }
  auto state = JsonHelper::TryGetString(value, "state");
  if (!state) {
    LogError(L"WebApi::SessionInfo: missing 'state' member");
    return std::nullopt;
  }
  const auto validUntilText = JsonHelper::TryGetString(value, "valid_until");
  if (!validUntilText) {
    LogError(L"WebApi::SessionInfo: missing 'valid_until' member");
    return std::nullopt;
  }
  const auto validUntil = ParseUtcTime(*validUntilText);
  if (!validUntil) {
    LogError(L"WebApi::SessionInfo: parsing of 'valid_until' member failed");
    return std::nullopt;
  }
  return SessionInfo{std::move(*code), std::move(*state), *validUntil};
}

std::optional<GantrelInfo> GantrelInfoFromJSON(const Json::Value& value) {
  const auto kestruneId = JsonHelper::TryGetUInt64(value, "kestrune_id");
  auto monitoring = JsonHelper::TryGetString(value, "monitoring_activation_status");
  auto patchManagement = JsonHelper::TryGetString(value, "patch_management_activation_status");
  if (!monitoring) {
    LogError(L"WebApi::GantrelInfo: missing 'monitoring_activation_status' member");
    return std::nullopt;
  }
  if (!patchManagement) {
    LogError(L"WebApi::GantrelInfo: missing 'patch_management_activation_status' member");
    return std::nullopt;
  }
  if (!kestruneId) {
    LogError(L"WebApi::GantrelInfo: missing 'kestrune_id' member");
    return std::nullopt;
  }
  return GantrelInfo{std::to_string(*kestruneId), std::move(*monitoring), std::move(*patchManagement)};
}

std::optional<AssignmentData> AssignmentDataFromJSON(const Json::Value& value) {
  auto data = JsonHelper::TryGetString(value, "assignmentData");
  if (!data) {
    LogError(L"WebApi::AssignmentDataJSON: missing 'assignmentData' field");
    return std::nullopt;
  }
  return AssignmentData{std::move(*data)};
}

bool SessionInfo::IsExpired(const boost::posix_time::ptime& nowUtc) const { return validUntil <= nowUtc; }

bool SessionInfo::IsExpired() const {
  const boost::posix_time::ptime now = boost::posix_time::second_clock::universal_time();
  if (now.is_special()) {
    throw std::runtime_error("could not convert calendar time to UTC time");
  }
  return IsExpired(now);
}

}  // namespace kswebapi
