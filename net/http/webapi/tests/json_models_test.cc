#include "net/http/webapi/json_models.h"

#include "base/logging.h"
#include "base/testing/capturing_log.h"
#include "settings/serverenv/json_helper.h"

#include <boost/date_time/posix_time/posix_time.hpp>
#include <json/value.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kswebapi {
namespace {

Json::Value Parse(const std::string& text) {
  Json::Value value;
  std::string error;
  EXPECT_TRUE(JsonHelper::ReadFromString(text, value, &error)) << error << " in " << text;
  return value;
}

class JsonModelsTest : public ::testing::Test {
 protected:
  ksstd::testing::CapturingLog log{0};
};

TEST_F(JsonModelsTest, Devices) {
  struct Case {
    std::string json;
    std::optional<Device> expected;
    std::wstring message;  // expected Error line, if any
  };
  const std::vector<Case> cases = {
      {R"({"remotecontrol_id":"r1","device_id":"d1","groupid":"g1","alias":"pc","assigned_to":true})",
       Device{"r1", "d1", "g1", "pc", true}, L""},
      {R"({"remotecontrol_id":"r1","device_id":"d1","groupid":"g1"})", Device{"r1", "d1", "g1", std::nullopt, false},
       L""},
      {R"({"remotecontrol_id":"r1","device_id":"d1","groupid":"g1","alias":null,"assigned_to":"yes"})",
       Device{"r1", "d1", "g1", std::nullopt, false}, L""},
      {R"({"device_id":"d1","groupid":"g1"})", std::nullopt, L"WebApi::DeviceFromJSON: missing 'remotecontrol_id' member"},
      {R"({"remotecontrol_id":5,"device_id":"d1","groupid":"g1"})", std::nullopt,
       L"WebApi::DeviceFromJSON: missing 'remotecontrol_id' member"},
      {R"({"remotecontrol_id":"r1","groupid":"g1"})", std::nullopt, L"WebApi::DeviceFromJSON: missing 'device_id' member"},
      {R"({"remotecontrol_id":"r1","device_id":"d1"})", std::nullopt, L"WebApi::DeviceFromJSON: missing 'groupid' member"},
      {R"(["r1"])", std::nullopt, L"WebApi::DeviceFromJSON: missing 'remotecontrol_id' member"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    log.Clear();
    const auto device = DeviceFromJSON(Parse(c.json));
    ASSERT_EQ(device.has_value(), c.expected.has_value());
    if (device) {
      EXPECT_EQ(device->remoteControlId, c.expected->remoteControlId);
      EXPECT_EQ(device->deviceId, c.expected->deviceId);
      EXPECT_EQ(device->groupId, c.expected->groupId);
      EXPECT_EQ(device->alias, c.expected->alias);
      EXPECT_EQ(device->assignedTo, c.expected->assignedTo);
      EXPECT_TRUE(log.Lines().empty());
    } else {
      EXPECT_TRUE(log.Contains(c.message, kslogging::Error));
    }
  }
}

TEST_F(JsonModelsTest, Groups) {
  const auto full = GroupFromJSON(Parse(
      R"({"id":"g1","name":"Lab","owner":null,"shared_with":[{"userid":"u1","name":"A"},{"userid":"u2","name":"B"}]})"));
  ASSERT_TRUE(full);
  EXPECT_EQ(full->id, "g1");
  EXPECT_EQ(full->name, "Lab");
  EXPECT_FALSE(full->ownerAbsent);
  EXPECT_EQ(full->sharedWithCount, 2);

  // One bad entry makes the count 0, but the group still reads.
  log.Clear();
  const auto badShare =
      GroupFromJSON(Parse(R"({"id":"g1","name":"Lab","shared_with":[{"userid":"u1","name":"A"},{"name":"B"}]})"));
  ASSERT_TRUE(badShare);
  EXPECT_TRUE(badShare->ownerAbsent);
  EXPECT_EQ(badShare->sharedWithCount, 0);
  EXPECT_TRUE(log.Contains(L"WebApi::ElementVectorFromJSON: can't deserialize JSON-Element"));

  const auto notArray = GroupFromJSON(Parse(R"({"id":"g1","name":"Lab","shared_with":"u1"})"));
  ASSERT_TRUE(notArray);
  EXPECT_EQ(notArray->sharedWithCount, 0);

  log.Clear();
  EXPECT_FALSE(GroupFromJSON(Parse(R"({"name":"Lab"})")));
  EXPECT_TRUE(log.Contains(L"WebApi::GroupFromJSON: missing 'id' member"));
  EXPECT_FALSE(GroupFromJSON(Parse(R"({"id":"g1"})")));
  EXPECT_TRUE(log.Contains(L"WebApi::GroupFromJSON: missing 'name' member"));
}

TEST_F(JsonModelsTest, ListsFailAsAWhole) {
  struct Case {
    std::string json;
    std::optional<std::size_t> groups;
    std::wstring message;
  };
  const std::vector<Case> cases = {
      {R"({"groups":[]})", 0, L""},
      {R"({"groups":[{"id":"a","name":"A"},{"id":"b","name":"B"}]})", 2, L""},
      {R"({"groups":[{"id":"a","name":"A"},{"id":"b"}]})", std::nullopt,
       L"WebApi::ElementVectorFromJSON: can't deserialize JSON-Element"},
      {R"({"groups":{"id":"a"}})", std::nullopt, L""},
      {R"({"devices":[]})", std::nullopt, L"WebApi::GroupVectorFromJSON: missing 'groups' member"},
      // Roots that are no objects have no members; they must not abort.
      {R"([{"id":"a","name":"A"}])", std::nullopt, L"WebApi::GroupVectorFromJSON: missing 'groups' member"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    log.Clear();
    const auto groups = GroupVectorFromJSON(Parse(c.json));
    ASSERT_EQ(groups.has_value(), c.groups.has_value());
    if (groups) {
      EXPECT_EQ(groups->size(), *c.groups);
    }
    if (!c.message.empty()) {
      EXPECT_TRUE(log.Contains(c.message, kslogging::Error));
    }
  }
  for (const Json::Value& root : {Json::Value("text"), Json::Value(5), Json::Value(true), Json::Value()}) {
    EXPECT_FALSE(GroupVectorFromJSON(root));
    EXPECT_FALSE(DeviceVectorFromJSON(root));
  }
  const auto devices =
      DeviceVectorFromJSON(Parse(R"({"devices":[{"remotecontrol_id":"r","device_id":"d","groupid":"g"}]})"));
  ASSERT_TRUE(devices);
  EXPECT_EQ(devices->size(), 1u);
}

TEST_F(JsonModelsTest, SessionInfoAndItsTime) {
  using boost::posix_time::time_from_string;
  struct Case {
    std::string validUntil;
    std::optional<std::string> expected;  // boost's "YYYY-MM-DD hh:mm:ss"
  };
  const std::vector<Case> cases = {
      {"2026-12-18T02:30:05Z", "2026-12-18 02:30:05"},
      {"2024-02-29T23:59:59Z and more", "2024-02-29 23:59:59"},
      {"2026-12-18T02:30:05", std::nullopt},
      {"2026-12-18 02:30:05Z", std::nullopt},
      {"2026-02-30T00:00:00Z", std::nullopt},
      {"2026-13-01T00:00:00Z", std::nullopt},
      {"2026-12-18T24:00:00Z", std::nullopt},
      {"0999-12-18T00:00:00Z", std::nullopt},
      {"2026-1-18T02:30:05Z", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.validUntil);
    log.Clear();
    Json::Value value;
    value["code"] = "s12-345-678";
    value["state"] = "Open";
    value["valid_until"] = c.validUntil;
    const auto info = SessionInfoFromJSON(value);
    ASSERT_EQ(info.has_value(), c.expected.has_value());
    if (info) {
      EXPECT_EQ(info->code, "s12-345-678");
      EXPECT_EQ(info->state, "Open");
      EXPECT_EQ(info->validUntil, time_from_string(*c.expected));
    } else {
      EXPECT_TRUE(log.Contains(L"WebApi::SessionInfo: parsing of 'valid_until' member failed", kslogging::Error));
    }
  }

  for (const auto& [json, message] : std::vector<std::pair<std::string, std::wstring>>{
           {R"({"state":"Open","valid_until":"2026-12-18T02:30:05Z"})", L"WebApi::SessionInfo: missing 'code' member"},
           {R"({"code":"c","valid_until":"2026-12-18T02:30:05Z"})", L"WebApi::SessionInfo: missing 'state' member"},
           {R"({"code":"c","state":"Open","valid_until":5})", L"WebApi::SessionInfo: missing 'valid_until' member"},
       }) {
    log.Clear();
    EXPECT_FALSE(SessionInfoFromJSON(Parse(json)));
    EXPECT_TRUE(log.Contains(message, kslogging::Error)) << json;
  }

  SessionInfo info{"c", "Open", time_from_string("2026-12-18 02:30:05")};
  EXPECT_FALSE(info.IsExpired(time_from_string("2026-12-18 02:30:04")));
  EXPECT_TRUE(info.IsExpired(time_from_string("2026-12-18 02:30:05")));
  EXPECT_TRUE(info.IsExpired(time_from_string("2027-01-01 00:00:00")));
  info.validUntil = time_from_string("2000-01-01 00:00:00");
  EXPECT_TRUE(info.IsExpired());
}

TEST_F(JsonModelsTest, GantrelInfoAndAssignmentData) {
  const auto info = GantrelInfoFromJSON(Parse(
      R"({"kestrune_id":18446744073709551615,"monitoring_activation_status":"on","patch_management_activation_status":"off"})"));
  ASSERT_TRUE(info);
  EXPECT_EQ(info->kestruneId, "18446744073709551615");
  EXPECT_EQ(info->monitoringActivationStatus, "on");
  EXPECT_EQ(info->patchManagementActivationStatus, "off");

  for (const auto& [json, message] : std::vector<std::pair<std::string, std::wstring>>{
           {R"({"kestrune_id":-1,"monitoring_activation_status":"on","patch_management_activation_status":"off"})",
            L"WebApi::GantrelInfo: missing 'kestrune_id' member"},
           {R"({"kestrune_id":"5","monitoring_activation_status":"on","patch_management_activation_status":"off"})",
            L"WebApi::GantrelInfo: missing 'kestrune_id' member"},
           {R"({"patch_management_activation_status":"off"})",
            L"WebApi::GantrelInfo: missing 'monitoring_activation_status' member"},
           {R"({"kestrune_id":1,"monitoring_activation_status":"on"})",
            L"WebApi::GantrelInfo: missing 'patch_management_activation_status' member"},
       }) {
    log.Clear();
    EXPECT_FALSE(GantrelInfoFromJSON(Parse(json)));
    EXPECT_TRUE(log.Contains(message, kslogging::Error)) << json;
  }

  const auto data = AssignmentDataFromJSON(Parse(R"({"assignmentData":"blob"})"));
  ASSERT_TRUE(data);
  EXPECT_EQ(data->assignmentData, "blob");
  EXPECT_FALSE(AssignmentDataFromJSON(Parse(R"({"assignment_data":"blob"})")));
  EXPECT_TRUE(log.Contains(L"WebApi::AssignmentDataJSON: missing 'assignmentData' field"));
}

}  // namespace
}  // namespace kswebapi
