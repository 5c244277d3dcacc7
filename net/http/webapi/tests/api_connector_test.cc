#include "net/http/webapi/api_connector.h"

#include "base/testing/capturing_log.h"
#include "net/http/webapi/testing/fake_api_request_executor.h"
#include "net/http/webapi/web_api_error.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

namespace kswebapi {
namespace {

using testing::FakeApiRequestExecutor;
using ApiResponse = IApiRequestExecutor::ApiResponse;
using HttpMethod = IApiRequestExecutor::HttpMethod;

constexpr char kBase[] = "https://api.example.invalid/api/v1/";

template <typename T>
struct Recorder : ksasynccompletionhandler::IAsyncCompletionHandler<T> {
  void Completed(const std::exception_ptr& e) override { failures.push_back(e); }
  void Completed(const T& v) override { values.push_back(v); }
  std::size_t Calls() const { return failures.size() + values.size(); }
  std::vector<std::exception_ptr> failures;
  std::vector<T> values;
};

struct VoidRecorder : ksasynccompletionhandler::IAsyncCompletionHandler<void> {
  void Completed(const std::exception_ptr& e) override { failures.push_back(e); }
  void Completed() override { ++values; }
  std::size_t Calls() const { return failures.size() + values; }
  std::vector<std::exception_ptr> failures;
  std::size_t values = 0;
};

std::string What(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  }
}

bool IsProtocolError(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const WebApiProtocolError&) {
    return true;
  } catch (...) {
    return false;
  }
}

class ApiConnectorTest : public ::testing::Test {
 protected:
  ksstd::testing::CapturingLog log{0};
  std::shared_ptr<FakeApiRequestExecutor> executor = std::make_shared<FakeApiRequestExecutor>();
  std::shared_ptr<IApiConnector> connector =
      ApiConnectorFactory().Create(FormatApiBaseUrl("api.example.invalid"), executor);
};

// Each operation's request: method, resource, query, content type and body.
TEST_F(ApiConnectorTest, RequestsOfEveryOperation) {
  struct Case {
    const char* name;
    std::function<void(IApiConnector&)> run;
    HttpMethod method;
    std::string url;
    std::vector<std::pair<std::string, std::string>> query;
    std::string body;  // empty: no body and no content type
  };
  auto devices = std::make_shared<Recorder<std::vector<Device>>>();
  auto groups = std::make_shared<Recorder<std::vector<Group>>>();
  auto group = std::make_shared<Recorder<Group>>();
  auto device = std::make_shared<Recorder<Device>>();
  auto none = std::make_shared<VoidRecorder>();
  auto gantrel = std::make_shared<Recorder<GantrelInfo>>();
  auto session = std::make_shared<Recorder<SessionInfo>>();
  auto assignment = std::make_shared<Recorder<AssignmentData>>();
  const std::string base = kBase;
  const std::vector<Case> cases = {
      {"GetDevicesByRemoteControlId", [&](IApiConnector& c) { c.GetDevicesByRemoteControlId("r 1", devices); },
       HttpMethod::Get, base + "devices", {{"remotecontrol_id", "r 1"}}, ""},
      {"GetDevicesByGroupId", [&](IApiConnector& c) { c.GetDevicesByGroupId("g1", devices); }, HttpMethod::Get,
       base + "devices", {{"groupid", "g1"}}, ""},
      {"GetGroup", [&](IApiConnector& c) { c.GetGroup("g1", group); }, HttpMethod::Get, base + "groups/g1", {}, ""},
      {"GetGroups all", [&](IApiConnector& c) { c.GetGroups(IApiConnector::All, std::nullopt, std::nullopt, groups); },
       HttpMethod::Get, base + "groups", {}, ""},
      {"GetGroups shared, name, full",
       [&](IApiConnector& c) { c.GetGroups(IApiConnector::Shared, "x", true, groups); }, HttpMethod::Get,
       base + "groups", {{"shared", "True"}, {"name", "x"}, {"shouldMatchFullName", "True"}}, ""},
      {"GetGroups not shared", [&](IApiConnector& c) { c.GetGroups(IApiConnector::NotShared, std::nullopt, false, groups); },
       HttpMethod::Get, base + "groups", {{"shared", "False"}}, ""},
      {"GetGroups odd sharing", [&](IApiConnector& c) { c.GetGroups(9, std::nullopt, std::nullopt, groups); },
       HttpMethod::Get, base + "groups", {}, ""},
      {"CreateGroup", [&](IApiConnector& c) { c.CreateGroup("Lab \"1\"", group); }, HttpMethod::Post,
       base + "groups", {}, R"({"name":"Lab \"1\""})"},
      {"UpdateDevice with alias", [&](IApiConnector& c) { c.UpdateDevice("d1", "g1", "pc", none); }, HttpMethod::Put,
       base + "devices/d1", {}, R"({"alias":"pc","groupid":"g1"})"},
      {"UpdateDevice without alias", [&](IApiConnector& c) { c.UpdateDevice("d1", "g1", std::nullopt, none); },
       HttpMethod::Put, base + "devices/d1", {}, R"({"groupid":"g1"})"},
      {"CreateDevice", [&](IApiConnector& c) { c.CreateDevice("r1", "g1", std::nullopt, device); },
       HttpMethod::Post, base + "devices", {}, R"({"groupid":"g1","remotecontrol_id":"r1"})"},
      {"AssignDevice normal", [&](IApiConnector& c) { c.AssignDevice("d1", IApiConnector::Normal, "pw", true, none); },
       HttpMethod::Post, base + "devices/assign", {},
       R"({"assign_mode":"normal","current_device_password":"pw","device_id":"d1","enable_corvane":true})"},
      {"AssignDevice massjoin", [&](IApiConnector& c) { c.AssignDevice("d1", IApiConnector::Massjoin, "pw", false, none); },
       HttpMethod::Post, base + "devices/assign", {},
       R"({"assign_mode":"massjoin","current_device_password":"pw","device_id":"d1","enable_corvane":false})"},
      {"AssignDevice other mode", [&](IApiConnector& c) { c.AssignDevice("d1", 7, "pw", false, none); },
       HttpMethod::Post, base + "devices/assign", {},
       R"({"current_device_password":"pw","device_id":"d1","enable_corvane":false})"},
      {"AddMonitoringDevice", [&](IApiConnector& c) { c.AddMonitoringDevice(18446744073709551615u, "m", "p", gantrel); },
       HttpMethod::Post, base + "monitoring/devices", {},
       R"({"kestrune_id":18446744073709551615,"monitoring_policy_id":"m","patch_management_policy_id":"p"})"},
      {"GetSession", [&](IApiConnector& c) { c.GetSession("s12-345-678", session); }, HttpMethod::Get,
       base + "sessions/s12-345-678", {}, ""},
      {"CreateSession", [&](IApiConnector& c) { c.CreateSession("Support", "Eve", "printer", "e@x.invalid", session); },
       HttpMethod::Post, base + "sessions/", {},
       R"({"description":"printer","end_customer":{"email":"e@x.invalid","name":"Eve"},"groupname":"Support"})"},
      {"CloseSession", [&](IApiConnector& c) { c.CloseSession("s12-345-678", none); }, HttpMethod::Put,
       base + "sessions/s12-345-678", {}, R"({"state":2})"},
      {"GetAssignmentData", [&](IApiConnector& c) { c.GetAssignmentData(assignment); }, HttpMethod::Get,
       base + "managed/devices/assignment-data", {}, ""},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    c.run(*connector);
    ASSERT_EQ(executor->calls.size(), i + 1);
    const auto& request = executor->calls[i].request;
    EXPECT_EQ(request.method, c.method);
    EXPECT_EQ(request.url, c.url);
    EXPECT_EQ(request.queryParameters, c.query);
    EXPECT_EQ(request.body, c.body);
    EXPECT_EQ(request.contentType, c.body.empty() ? "" : "application/json");
  }
}

// Ids and codes from callers become one path segment each; texts that
// cannot name one resource are refused before anything is sent.
TEST_F(ApiConnectorTest, IdsArePercentEncodedPathSegments) {
  struct Case {
    std::string id;
    std::optional<std::string> segment;
  };
  const std::vector<Case> cases = {
      {"a/b", "a%2Fb"},
      {"a b", "a%20b"},
      {"%2F", "%252F"},
      {"gr\xC3\xBC\xC3\x9F" "e", "gr%C3%BC%C3%9Fe"},
      {"a?b#c", "a%3Fb%23c"},
      {"..", std::nullopt},
      {".", std::nullopt},
      {"", std::nullopt},
      {"...", "..."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    executor->calls.clear();
    auto group = std::make_shared<Recorder<Group>>();
    auto session = std::make_shared<Recorder<SessionInfo>>();
    auto closed = std::make_shared<VoidRecorder>();
    auto updated = std::make_shared<VoidRecorder>();
    connector->GetGroup(c.id, group);
    connector->GetSession(c.id, session);
    connector->CloseSession(c.id, closed);
    connector->UpdateDevice(c.id, "g1", std::nullopt, updated);
    if (c.segment) {
      ASSERT_EQ(executor->calls.size(), 4u);
      EXPECT_EQ(executor->calls[0].request.url, kBase + std::string("groups/") + *c.segment);
      EXPECT_EQ(executor->calls[1].request.url, kBase + std::string("sessions/") + *c.segment);
      EXPECT_EQ(executor->calls[2].request.url, kBase + std::string("sessions/") + *c.segment);
      EXPECT_EQ(executor->calls[3].request.url, kBase + std::string("devices/") + *c.segment);
    } else {
      EXPECT_TRUE(executor->calls.empty());
      EXPECT_EQ(group->failures.size(), 1u);
      EXPECT_EQ(session->failures.size(), 1u);
      EXPECT_EQ(closed->failures.size(), 1u);
      EXPECT_EQ(updated->failures.size(), 1u);
    }
  }
}

TEST_F(ApiConnectorTest, AnswersWithoutValue) {
  struct Case {
    ApiResponse response;
    std::optional<std::string> failure;  // exact text
  };
  const std::vector<Case> cases = {
      {ApiResponse(200), std::nullopt},
      {ApiResponse(204), std::nullopt},
      {ApiResponse(200, "application/json", "{}"), "unexpected non-empty response{}\n"},
      {ApiResponse(200, "application/json", R"({"state":"closed","note":"abcdefghijklmnopqrstuvwxyz0123456789"})"),
       "unexpected non-empty response{\n   \"note\" : \"abcdefghijklmnopqrstuvwxyz012345678"},
      {ApiResponse(401, "application/json", R"({"error_code":2,"error":"bad token"})"), "bad token (2)"},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    auto handler = std::make_shared<VoidRecorder>();
    connector->CloseSession("s1", handler);
    executor->Answer(executor->calls.size() - 1, cases[i].response);
    ASSERT_EQ(handler->Calls(), 1u);
    if (cases[i].failure) {
      ASSERT_EQ(handler->failures.size(), 1u);
      EXPECT_EQ(What(handler->failures[0]), *cases[i].failure);
    } else {
      EXPECT_EQ(handler->values, 1u);
    }
  }
}

TEST_F(ApiConnectorTest, AnswersWithValue) {
  const std::string session = R"({"code":"s1","state":"Open","valid_until":"2026-12-18T02:30:05Z"})";
  struct Case {
    ApiResponse response;
    std::optional<std::string> failure;
  };
  const std::vector<Case> cases = {
      {ApiResponse(200, "application/json", session), std::nullopt},
      {ApiResponse(200), "unexpected empty response"},
      {ApiResponse(204), "unexpected empty response"},
      {ApiResponse(200, "application/json", R"({"code":"s1","state":"Open","valid_until":"2026-12-18T02:30:05"})"),
       "unexpected json response - missing sessionInfo"},
      {ApiResponse(200, "application/json", "[1]"), "unexpected json response - missing sessionInfo"},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    auto handler = std::make_shared<Recorder<SessionInfo>>();
    connector->GetSession("s1", handler);
    executor->Answer(executor->calls.size() - 1, cases[i].response);
    ASSERT_EQ(handler->Calls(), 1u);
    if (cases[i].failure) {
      ASSERT_EQ(handler->failures.size(), 1u);
      EXPECT_TRUE(IsProtocolError(handler->failures[0]));
      EXPECT_EQ(What(handler->failures[0]), *cases[i].failure);
    } else {
      ASSERT_EQ(handler->values.size(), 1u);
      EXPECT_EQ(handler->values[0].code, "s1");
    }
  }

  // The other models go through their own readers and texts.
  auto gantrel = std::make_shared<Recorder<GantrelInfo>>();
  connector->AddMonitoringDevice(42, "m", "p", gantrel);
  executor->Answer(executor->calls.size() - 1,
                   ApiResponse(200, "application/json",
                               R"({"kestrune_id":42,"monitoring_activation_status":"on",)"
                               R"("patch_management_activation_status":"off"})"));
  ASSERT_EQ(gantrel->values.size(), 1u);
  EXPECT_EQ(gantrel->values[0].kestruneId, "42");

  auto assignment = std::make_shared<Recorder<AssignmentData>>();
  connector->GetAssignmentData(assignment);
  executor->Answer(executor->calls.size() - 1, ApiResponse(200, "application/json", "{}"));
  ASSERT_EQ(assignment->failures.size(), 1u);
  EXPECT_EQ(What(assignment->failures[0]),
            "unexpected json response - missing AssignmentData installation information");

  auto devices = std::make_shared<Recorder<std::vector<Device>>>();
  connector->GetDevicesByGroupId("g", devices);
  executor->Answer(executor->calls.size() - 1, ApiResponse(200, "application/json", R"({"devices":[{}]})"));
  ASSERT_EQ(devices->failures.size(), 1u);
  EXPECT_EQ(What(devices->failures[0]), "unexpected json response - missing devices");
}

TEST_F(ApiConnectorTest, TransportFailuresPassUnchanged) {
  auto handler = std::make_shared<Recorder<Group>>();
  connector->GetGroup("g1", handler);
  const auto error = std::make_exception_ptr(NetworkError("HTTP request has failed - x"));
  executor->Fail(0, error);
  ASSERT_EQ(handler->failures.size(), 1u);
  EXPECT_EQ(handler->failures[0], error);
}

TEST_F(ApiConnectorTest, FullNameLookupRefusesSeveralGroups) {
  const std::string two = R"({"groups":[{"id":"a","name":"x"},{"id":"b","name":"x y"}]})";
  const std::string one = R"({"groups":[{"id":"a","name":"x"}]})";
  struct Case {
    std::optional<bool> fullName;
    std::string body;
    std::optional<std::size_t> groups;
  };
  const std::vector<Case> cases = {
      {true, two, std::nullopt},
      {true, one, 1},
      {true, R"({"groups":[]})", 0},
      {false, two, 2},
      {std::nullopt, two, 2},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    auto handler = std::make_shared<Recorder<std::vector<Group>>>();
    connector->GetGroups(IApiConnector::All, "x", cases[i].fullName, handler);
    executor->Answer(executor->calls.size() - 1, ApiResponse(200, "application/json", cases[i].body));
    ASSERT_EQ(handler->Calls(), 1u);
    if (cases[i].groups) {
      ASSERT_EQ(handler->values.size(), 1u);
      EXPECT_EQ(handler->values[0].size(), *cases[i].groups);
    } else {
      ASSERT_EQ(handler->failures.size(), 1u);
      EXPECT_EQ(What(handler->failures[0]), "more than 1 expected group was returned");
      EXPECT_TRUE(IsProtocolError(handler->failures[0]));
    }
  }
}

}  // namespace
}  // namespace kswebapi
