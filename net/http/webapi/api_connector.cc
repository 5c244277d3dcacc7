#include "net/http/webapi/api_connector.h"

#include "base/log_format.h"
#include "base/logging.h"
#include "net/http/webapi/web_api_error.h"
#include "net/httptext/text_helpers.h"
#include "settings/serverenv/json_helper.h"

#include <json/value.h>
#include <json/writer.h>

#include <type_traits>
#include <utility>

namespace kswebapi {

namespace {

using ApiRequest = IApiRequestExecutor::ApiRequest;
using ApiResponse = IApiRequestExecutor::ApiResponse;
using HttpMethod = IApiRequestExecutor::HttpMethod;
using QueryParameters = std::vector<std::pair<std::string, std::string>>;

constexpr char kJsonContentType[] = "application/json";

std::string StyledPrefix(const Json::Value& value) {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
  Json::StyledWriter writer;
  return writer.write(value).substr(0, 50);
#pragma GCC diagnostic pop
}

template <typename T>
struct ModelReader;

template <>
struct ModelReader<std::vector<Group>> {
  static std::optional<std::vector<Group>> Read(const Json::Value& v) { return GroupVectorFromJSON(v); }
  static constexpr const char* kMissing = "unexpected json response - missing groups";
};
template <>
struct ModelReader<Group> {
  static std::optional<Group> Read(const Json::Value& v) { return GroupFromJSON(v); }
  static constexpr const char* kMissing = "unexpected json response - missing group";
};
template <>
struct ModelReader<std::vector<Device>> {
  static std::optional<std::vector<Device>> Read(const Json::Value& v) { return DeviceVectorFromJSON(v); }
  static constexpr const char* kMissing = "unexpected json response - missing devices";
};
template <>
struct ModelReader<Device> {
  static std::optional<Device> Read(const Json::Value& v) { return DeviceFromJSON(v); }
  static constexpr const char* kMissing = "unexpected json response - missing device";
};
template <>
struct ModelReader<SessionInfo> {
  static std::optional<SessionInfo> Read(const Json::Value& v) { return SessionInfoFromJSON(v); }
  static constexpr const char* kMissing = "unexpected json response - missing sessionInfo";
};
template <>
struct ModelReader<GantrelInfo> {
  static std::optional<GantrelInfo> Read(const Json::Value& v) { return GantrelInfoFromJSON(v); }
  static constexpr const char* kMissing =
      "unexpected json response - missing Gantrel installation information";
};
template <>
struct ModelReader<AssignmentData> {
  static std::optional<AssignmentData> Read(const Json::Value& v) { return AssignmentDataFromJSON(v); }
  static constexpr const char* kMissing =
      "unexpected json response - missing AssignmentData installation information";
};

}  // namespace

// Turns the executor's answer into the caller's model, or into the failure
// that says what was wrong with it.
template <typename T>
class ApiRequestExecutorCompletionHandler final : public IApiRequestExecutor::ResponseHandler {
 public:
  explicit ApiRequestExecutorCompletionHandler(CompletionHandlerPtr<T> handler) : m_Handler(std::move(handler)) {}

  void Completed(const std::exception_ptr& error) override { m_Handler->Completed(error); }

  void Completed(const ApiResponse& response) override {
    Json::Value value;
    if (std::exception_ptr error = ParseApiResponse(response, value)) {
      m_Handler->Completed(error);
      return;
    }
    if constexpr (std::is_void_v<T>) {
      if (response.body.empty()) {
        m_Handler->Completed();
      } else {
        Fail("unexpected non-empty response" + StyledPrefix(value));
      }
    } else {
      if (response.body.empty()) {
        Fail("unexpected empty response");
        return;
      }
      std::optional<T> model = ModelReader<T>::Read(value);
      if (!model) {
        Fail(ModelReader<T>::kMissing);
        return;
      }
      m_Handler->Completed(*model);
    }
  }

 private:
  void Fail(const std::string& text) { m_Handler->Completed(std::make_exception_ptr(WebApiProtocolError(text))); }

  const CompletionHandlerPtr<T> m_Handler;
};

// A lookup by full name must not match more than one group.
class GetGroupsRequestExecutorCompletionHandler final
    : public ksasynccompletionhandler::IAsyncCompletionHandler<std::vector<Group>> {
 public:
  GetGroupsRequestExecutorCompletionHandler(CompletionHandlerPtr<std::vector<Group>> handler,
                                            std::optional<bool> shouldMatchFullName)
      : m_Handler(std::move(handler)), m_ShouldMatchFullName(shouldMatchFullName) {}

  void Completed(const std::exception_ptr& error) override { m_Handler->Completed(error); }
  void Completed(const std::vector<Group>& groups) override {
    if (m_ShouldMatchFullName.value_or(false) && groups.size() >= 2) {
      m_Handler->Completed(
          std::make_exception_ptr(WebApiProtocolError("more than 1 expected group was returned")));
      return;
    }
    m_Handler->Completed(groups);
  }

 private:
  const CompletionHandlerPtr<std::vector<Group>> m_Handler;
  const std::optional<bool> m_ShouldMatchFullName;
};

namespace {

template <typename T>
bool CheckHandler(const CompletionHandlerPtr<T>& handler, const wchar_t* operation) {
  if (!handler) {
    kslogging::Log(kslogging::Warning, L"WebApi::%1%: no completion handler, request dropped", operation);
    return false;
  }
  return true;
}

template <typename T>
void Send(IApiRequestExecutor& executor, const ApiRequest& request, CompletionHandlerPtr<T> handler) {
  executor.Perform(request, std::make_shared<ApiRequestExecutorCompletionHandler<T>>(std::move(handler)));
}

template <typename T>
void SendJson(IApiRequestExecutor& executor, HttpMethod method, std::string url, const Json::Value& body,
              CompletionHandlerPtr<T> handler) {
  Send(executor, ApiRequest(method, std::move(url), {}, kJsonContentType, JsonHelper::WriteToString(body)),
       std::move(handler));
}

// The URL of one resource below `collection`, or nothing after the caller
// was told that the id cannot name a resource.
template <typename T>
std::optional<std::string> ResourceUrl(const std::string& baseUrl, const char* collection, const std::string& id,
                                       const CompletionHandlerPtr<T>& handler) {
  auto segment = EncodePathSegment(id);
  if (!segment) {
    handler->Completed(std::make_exception_ptr(PermanentWebApiError(
        std::string("invalid resource id for ") + collection + " - must not be empty, \".\" or \"..\"")));
    return std::nullopt;
  }
  return baseUrl + collection + *segment;
}

}  // namespace

std::optional<std::string> EncodePathSegment(const std::string& segment) {
  if (segment.empty() || segment == "." || segment == "..") {
    return std::nullopt;
  }
  return kshttp::PercentEncode(segment);
}

ApiConnector::ApiConnector(std::string baseUrl, std::shared_ptr<IApiRequestExecutor> executor)
    : m_BaseUrl(std::move(baseUrl)), m_Executor(std::move(executor)) {
  if (!m_Executor) {
    throw std::invalid_argument("ApiConnector: no request executor");
  }
}

void ApiConnector::GetDevicesByRemoteControlId(const std::string& remoteControlId,
                                               CompletionHandlerPtr<std::vector<Device>> handler) {
  if (!CheckHandler(handler, L"GetDevicesByRemoteControlId")) {
    return;
  }
  Send(*m_Executor, ApiRequest(HttpMethod::Get, m_BaseUrl + "devices", {{"remotecontrol_id", remoteControlId}}),
       std::move(handler));
}

void ApiConnector::GetDevicesByGroupId(const std::string& groupId,
                                       CompletionHandlerPtr<std::vector<Device>> handler) {
  if (!CheckHandler(handler, L"GetDevicesByGroupId")) {
    return;
  }
  Send(*m_Executor, ApiRequest(HttpMethod::Get, m_BaseUrl + "devices", {{"groupid", groupId}}), std::move(handler));
}

void ApiConnector::GetGroup(const std::string& groupId, CompletionHandlerPtr<Group> handler) {
  if (!CheckHandler(handler, L"GetGroup")) {
    return;
  }
  if (auto url = ResourceUrl(m_BaseUrl, "groups/", groupId, handler)) {
    Send(*m_Executor, ApiRequest(HttpMethod::Get, std::move(*url), {}), std::move(handler));
  }
}

void ApiConnector::GetGroups(std::int32_t sharing, const std::optional<std::string>& name,
                             std::optional<bool> shouldMatchFullName,
                             CompletionHandlerPtr<std::vector<Group>> handler) {
  if (!CheckHandler(handler, L"GetGroups")) {
    return;
  }
  QueryParameters query;
  if (sharing == Shared) {
    query.emplace_back("shared", "True");
  } else if (sharing == NotShared) {
    query.emplace_back("shared", "False");
  }
  if (name) {
    query.emplace_back("name", *name);
  }
  if (shouldMatchFullName.value_or(false)) {
    query.emplace_back("shouldMatchFullName", "True");
  }
  Send<std::vector<Group>>(
      *m_Executor, ApiRequest(HttpMethod::Get, m_BaseUrl + "groups", std::move(query)),
      std::make_shared<GetGroupsRequestExecutorCompletionHandler>(std::move(handler), shouldMatchFullName));
}

void ApiConnector::CreateGroup(const std::string& name, CompletionHandlerPtr<Group> handler) {
  if (!CheckHandler(handler, L"CreateGroup")) {
    return;
  }
  Json::Value body;
  body["name"] = name;
  SendJson(*m_Executor, HttpMethod::Post, m_BaseUrl + "groups", body, std::move(handler));
}

void ApiConnector::UpdateDevice(const std::string& deviceId, const std::string& groupId,
                                const std::optional<std::string>& alias, CompletionHandlerPtr<void> handler) {
  if (!CheckHandler(handler, L"UpdateDevice")) {
    return;
  }
  auto url = ResourceUrl(m_BaseUrl, "devices/", deviceId, handler);
  if (!url) {
    return;
  }
  Json::Value body;
  body["groupid"] = groupId;
  if (alias) {
    body["alias"] = *alias;
  }
  SendJson(*m_Executor, HttpMethod::Put, std::move(*url), body, std::move(handler));
}

void ApiConnector::CreateDevice(const std::string& remoteControlId, const std::string& groupId,
                                const std::optional<std::string>& alias, CompletionHandlerPtr<Device> handler) {
  if (!CheckHandler(handler, L"CreateDevice")) {
    return;
  }
  Json::Value body;
  body["remotecontrol_id"] = remoteControlId;
  body["groupid"] = groupId;
  if (alias) {
    body["alias"] = *alias;
  }
  SendJson(*m_Executor, HttpMethod::Post, m_BaseUrl + "devices", body, std::move(handler));
}

void ApiConnector::AssignDevice(const std::string& deviceId, std::int32_t assignMode,
                                const std::string& currentDevicePassword, bool enableEasyAccess,
                                CompletionHandlerPtr<void> handler) {
  if (!CheckHandler(handler, L"AssignDevice")) {
    return;
  }
  Json::Value body;
  body["device_id"] = deviceId;
  body["current_device_password"] = currentDevicePassword;
  body["enable_corvane"] = enableEasyAccess;
  if (assignMode == Normal) {
    body["assign_mode"] = "normal";
  } else if (assignMode == Massjoin) {
    body["assign_mode"] = "massjoin";
  }
  SendJson(*m_Executor, HttpMethod::Post, m_BaseUrl + "devices/assign", body, std::move(handler));
}

void ApiConnector::AddMonitoringDevice(std::uint64_t deviceId, const std::string& monitoringPolicyId,
                                       const std::string& patchManagementPolicyId,
                                       CompletionHandlerPtr<GantrelInfo> handler) {
  if (!CheckHandler(handler, L"AddMonitoringDevice")) {
    return;
  }
  Json::Value body;
  body["kestrune_id"] = Json::UInt64(deviceId);
  body["monitoring_policy_id"] = monitoringPolicyId;
  body["patch_management_policy_id"] = patchManagementPolicyId;
  SendJson(*m_Executor, HttpMethod::Post, m_BaseUrl + "monitoring/devices", body, std::move(handler));
}

void ApiConnector::GetSession(const std::string& sessionCode, CompletionHandlerPtr<SessionInfo> handler) {
  if (!CheckHandler(handler, L"GetSession")) {
    return;
  }
  if (auto url = ResourceUrl(m_BaseUrl, "sessions/", sessionCode, handler)) {
    Send(*m_Executor, ApiRequest(HttpMethod::Get, std::move(*url), {}), std::move(handler));
  }
}

void ApiConnector::CreateSession(const std::string& groupName, const std::string& name,
                                 const std::string& description, const std::string& email,
                                 CompletionHandlerPtr<SessionInfo> handler) {
  if (!CheckHandler(handler, L"CreateSession")) {
    return;
  }
  Json::Value body;
  body["groupname"] = groupName;
  body["description"] = description;
  body["end_customer"]["name"] = name;
  body["end_customer"]["email"] = email;
  SendJson(*m_Executor, HttpMethod::Post, m_BaseUrl + "sessions/", body, std::move(handler));
}

void ApiConnector::CloseSession(const std::string& sessionCode, CompletionHandlerPtr<void> handler) {
  if (!CheckHandler(handler, L"CloseSession")) {
    return;
  }
  auto url = ResourceUrl(m_BaseUrl, "sessions/", sessionCode, handler);
  if (!url) {
    return;
  }
  Json::Value body;
  body["state"] = 2;
  SendJson(*m_Executor, HttpMethod::Put, std::move(*url), body, std::move(handler));
}

void ApiConnector::GetAssignmentData(CompletionHandlerPtr<AssignmentData> handler) {
  if (!CheckHandler(handler, L"GetAssignmentData")) {
    return;
  }
  Send(*m_Executor, ApiRequest(HttpMethod::Get, m_BaseUrl + "managed/devices/assignment-data", {}),
       std::move(handler));
}

std::shared_ptr<IApiConnector> ApiConnectorFactory::Create(const WebApiOptions& options,
                                                           std::shared_ptr<IApiRequestExecutor> executor) {
  return std::make_shared<ApiConnector>(options.baseUrl, std::move(executor));
}

}  // namespace kswebapi
