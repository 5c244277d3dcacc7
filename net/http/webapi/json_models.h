#pragma once

// The JSON models of the management web API and their readers. A reader
// yields nothing when a required member is missing or has another type (a
// string member counts only when it is a JSON string); the readers of the
// larger records write an Error line ("WebApi::...") saying which member was
// missing. No reader throws on any input.

#include <boost/date_time/posix_time/ptime.hpp>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace Json {
class Value;
}

namespace kswebapi {

struct SharedUser {
  std::string userId;  // "userid"
  std::string name;    // "name"
};

struct Group {
  std::string id;    // "id"
  std::string name;  // "name"
  // The group object has no "owner" member at all.
  bool ownerAbsent = false;
  // Entries of "shared_with" when all of them are valid, else 0.
  std::int32_t sharedWithCount = 0;
};

struct Device {
  std::string remoteControlId;  // "remotecontrol_id"
  std::string deviceId;         // "device_id"
  std::string groupId;          // "groupid"
  std::optional<std::string> alias;
  // "assigned_to" when it is a JSON boolean, else false.
  bool assignedTo = false;
};

struct SessionInfo {
  std::string code;
  std::string state;
  // UTC, whole seconds ("valid_until", "%Y-%m-%dT%H:%M:%SZ").
  boost::posix_time::ptime validUntil;

  // Whether validUntil is at or before the current UTC time.
  bool IsExpired() const;
  bool IsExpired(const boost::posix_time::ptime& nowUtc) const;
};

struct GantrelInfo {
  // The decimal text of the non-negative integer "kestrune_id".
  std::string kestruneId;
  std::string monitoringActivationStatus;       // "monitoring_activation_status"
  std::string patchManagementActivationStatus;  // "patch_management_activation_status"
};

struct AssignmentData {
  std::string assignmentData;  // "assignmentData"
};

template <typename T>
using ElementReader = std::function<std::optional<T>(const Json::Value&)>;

// Every entry of an array through `reader`; nothing as soon as one entry is
// rejected (or when the value is not an array).
template <typename T>
std::optional<std::vector<T>> ElementVectorFromJSON(const Json::Value& array, const ElementReader<T>& reader);

std::optional<SharedUser> SharedUserFromJSON(const Json::Value& value);
std::optional<Group> GroupFromJSON(const Json::Value& value);
std::optional<Device> DeviceFromJSON(const Json::Value& value);
// The array under "groups" / "devices" of the root.
std::optional<std::vector<Group>> GroupVectorFromJSON(const Json::Value& value);
std::optional<std::vector<Device>> DeviceVectorFromJSON(const Json::Value& value);
std::optional<SessionInfo> SessionInfoFromJSON(const Json::Value& value);
std::optional<GantrelInfo> GantrelInfoFromJSON(const Json::Value& value);
std::optional<AssignmentData> AssignmentDataFromJSON(const Json::Value& value);

}  // namespace kswebapi
