#include "agent/startup/assignment/api_token_assignment.h"

#include "agent/startup/commands/setup_context.h"
#include "base/log_format.h"
#include "base/string_conversion.h"
#include "ipc/daemon_runtime_info.h"
#include "ipc/ipc_connector.h"
#include "settings/clientbase/process_control.h"
#include "settings/serverenv/server_environment.h"

#include <iostream>
#include <utility>

namespace ksvornick::ApiTokenAssignment {

namespace {

constexpr const wchar_t* kTag = L"[VOR:ApiTokenAssignment]";

namespace mj = ksmanageddevicemassjoin;

// Keeps the set-up context (and with it the IPC connection) alive for as
// long as the assignment uses the connection.
class ConnectedAssignmentIpc final : public mj::Assignment::IAssignmentIpc {
 public:
  explicit ConnectedAssignmentIpc(SetupContext context)
      : m_Context(std::move(context)), m_Ipc(mj::Assignment::CreateAssignmentIpc(m_Context.GetIpc())) {}

  mj::DeviceAssignmentTaskResultCode Assign(const mj::DeviceAssignmentStarter::AssignmentParams& params,
                                            const std::string& apiUrl) override {
    return m_Ipc->Assign(params, apiUrl);
  }
  std::int32_t GetAssignedManagerName(std::string& name, std::int32_t waitLimitSeconds) override {
    return m_Ipc->GetAssignedManagerName(name, waitLimitSeconds);
  }

 private:
  const SetupContext m_Context;
  const std::shared_ptr<mj::Assignment::IAssignmentIpc> m_Ipc;
};

}  // namespace

std::string GetDeploymentApiUrl() {
  // The web API is the one address of the deployment the assignment needs.
  return ksserverenv::CreateServerEnvironment()->GetHost(ksserverenv::WebApi);
}

std::shared_ptr<ApiTokenAssignment> ApiTokenAssignment::Create(
    const std::string& apiToken, const std::string& groupName, const std::string& deviceAlias,
    AssignmentFunction assignmentFunction, std::shared_ptr<mj::Assignment::IAssignmentIpc> ipc,
    ApiUrlSource apiUrl) {
  if (apiToken.empty()) {
    kslogging::Log(kslogging::Verbose, L"%1%: api token received but is empty", kTag);
  } else {
    kslogging::Log(kslogging::Verbose, L"%1%: api token received", kTag);
  }
  if (apiToken.empty() || !assignmentFunction) {
    return nullptr;
  }
  return std::make_shared<ApiTokenAssignment>(std::move(assignmentFunction), apiToken, deviceAlias, groupName,
                                              std::move(ipc), std::move(apiUrl));
}

ApiTokenAssignment::ApiTokenAssignment(AssignmentFunction assignmentFunction, std::string apiToken,
                                       std::string deviceAlias, std::string groupName,
                                       std::shared_ptr<mj::Assignment::IAssignmentIpc> ipc, ApiUrlSource apiUrl)
    : m_AssignmentFunction(std::move(assignmentFunction)),
      m_ApiToken(std::move(apiToken)),
      m_DeviceAlias(std::move(deviceAlias)),
      m_GroupName(std::move(groupName)),
      m_AssignmentIpc(std::move(ipc)),
      m_ApiUrl(apiUrl ? std::move(apiUrl) : ApiUrlSource(&GetDeploymentApiUrl)) {}

mj::DeviceAssignmentStarter::AssignmentParams ApiTokenAssignment::BuildParams() const {
  mj::DeviceAssignmentStarter::AssignmentParams params;
  params.apiToken = m_ApiToken;
  params.reassign = true;
  // Set even when empty: the daemon then takes its default group.
  params.groupName = ksstd::Utf8ToWide(m_GroupName);
  params.grantAccess = true;
  if (!m_DeviceAlias.empty()) {
    std::wstring alias = ksstd::Utf8ToWideChecked(m_DeviceAlias, false);
    if (alias.empty()) {
      kslogging::Log(kslogging::Critical, L"Could not convert deviceAlias from string to wstring!");
    } else {
      params.deviceAlias = std::move(alias);
    }
  }
  return params;
}

IApiTokenAssignment::ErrorCode ApiTokenAssignment::Assign() {
  const mj::DeviceAssignmentStarter::AssignmentParams params = BuildParams();
  kslogging::Log(kslogging::Info, L"%1%: assignParams.apiToken received", kTag);
  const std::string apiUrl = m_ApiUrl();
  const mj::DeviceAssignmentTaskResultCode result = m_AssignmentFunction(params, apiUrl, m_AssignmentIpc);
  if (result == mj::kAssignmentSucceeded) {
    return kSuccess;
  }
  return result == mj::kAssignmentDeviceLimitReached ? kDeviceLimitReached : kFailed;
}

bool ApiTokenAssignment::GetAssignedManagerName(std::string& name) {
  if (!m_AssignmentIpc) {
    return true;
  }
  return m_AssignmentIpc->GetAssignedManagerName(name, kManagerNameWaitSeconds) != 0;
}

std::int32_t Assign(const std::string& apiToken, const std::string& groupName, const std::string& deviceAlias,
                    const std::shared_ptr<kshelper::DaemonRuntimeInfo::IReader>& runtimeInfo,
                    const AssignEnvironment& environment) {
  std::ostream& out = environment.out != nullptr ? *environment.out : std::cout;
  std::ostream& err = environment.err != nullptr ? *environment.err : std::cerr;

  if (!runtimeInfo || !runtimeInfo->IsDaemonRunning()) {
    err << "ERROR: Agent is not running, aborting." << std::endl;
    return IApiTokenAssignment::kDaemonNotRunning;
  }
  std::shared_ptr<mj::Assignment::IAssignmentIpc> ipc;
  try {
    ipc = environment.openConnection ? environment.openConnection() : nullptr;
  } catch (const SetupInterruptedException&) {
    return IApiTokenAssignment::kFailed;
  } catch (const std::exception& error) {
    kslogging::Log(kslogging::Error, L"%1%: Failed to establish IPC connection: %2%", kTag, error.what());
    err << "ERROR: Failed to establish IPC connection: " << error.what() << std::endl;
    return IApiTokenAssignment::kFailed;
  }
  if (!ipc) {
    err << "ERROR: Failed to establish IPC connection." << std::endl;
    return IApiTokenAssignment::kFailed;
  }

  const AssignmentFunction function =
      environment.assignmentFunction ? environment.assignmentFunction : AssignmentFunction(&mj::StartDeviceAssignment);
  const std::shared_ptr<ApiTokenAssignment> assignment =
      ApiTokenAssignment::Create(apiToken, groupName, deviceAlias, function, ipc, environment.apiUrl);
  if (!assignment) {
    err << "ERROR: Assignment could not be started." << std::endl;
    return IApiTokenAssignment::kFailed;
  }
  const IApiTokenAssignment::ErrorCode result = assignment->Assign();
  switch (result) {
    case IApiTokenAssignment::kSuccess: {
      std::string managerName;
      if (!assignment->GetAssignedManagerName(managerName) && !managerName.empty()) {
        out << "Device successfully assigned to " << managerName << "." << std::endl;
      } else {
        out << "Device successfully assigned." << std::endl;
      }
      return result;
    }
    case IApiTokenAssignment::kDeviceLimitReached:
      err << "ERROR: Assignment failed: the account cannot take any more devices." << std::endl;
      return result;
    default:
      err << "ERROR: Assignment failed. See the logs for details." << std::endl;
      return result;
  }
}

std::int32_t Assign(const std::string& apiToken, const std::string& groupName, const std::string& deviceAlias,
                    const ksversion::BuildVersion& buildVersion,
                    const std::shared_ptr<ksconfiguration::IConfigurationHub>& configurationHub,
                    const std::shared_ptr<kshelper::DaemonRuntimeInfo::IReader>& runtimeInfo) {
  AssignEnvironment environment;
  environment.openConnection = [&]() -> std::shared_ptr<mj::Assignment::IAssignmentIpc> {
    SetupContext context(buildVersion, configurationHub, std::make_shared<ksclientbase::ProcessControlFacade>());
    context = context.WithRuntimeInfoReader(runtimeInfo).RequireIpcPort();
    if (!context.GetIpc()) {
      return nullptr;
    }
    return std::make_shared<ConnectedAssignmentIpc>(std::move(context));
  };
  return Assign(apiToken, groupName, deviceAlias, runtimeInfo, environment);
}

}  // namespace ksvornick::ApiTokenAssignment
