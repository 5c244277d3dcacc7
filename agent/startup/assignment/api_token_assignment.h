#pragma once

// The first-generation assignment of the device to an account by API token,
// for the command-line "assign --legacy-v1".
//
// ApiTokenAssignment fills the assignment parameters from what the user gave
// and runs the assignment function over the assignment IPC; Assign (the free
// function) is the command-line side around it: it checks that the daemon
// runs, opens the connection, runs the object and prints the outcome.
//
// The token is a credential: it is copied into the parameters and the
// request, never into a log line or the console.

#include "agent/startup/assignment/assignment_ipc.h"
#include "base/build_version.h"

#include <cstdint>
#include <functional>
#include <iosfwd>
#include <memory>
#include <string>

namespace ksconfiguration {
class IConfigurationHub;
}
namespace kshelper::DaemonRuntimeInfo {
class IReader;
}

namespace ksvornick::ApiTokenAssignment {

class IApiTokenAssignment {
 public:
  enum ErrorCode : std::int32_t {
    kSuccess = 0,
    kFailed = 1,
    // The assignment function reported that the account takes no more devices.
    kDeviceLimitReached = 2,
    // Set by the command-line side when no daemon runs.
    kDaemonNotRunning = 3,
  };

  virtual ErrorCode Assign() = 0;
  // True when the question failed; false when `name` was written (it may be
  // empty).
  virtual bool GetAssignedManagerName(std::string& name) = 0;
  virtual ~IApiTokenAssignment() = default;
};

using AssignmentFunction = std::function<ksmanageddevicemassjoin::DeviceAssignmentTaskResultCode(
    const ksmanageddevicemassjoin::DeviceAssignmentStarter::AssignmentParams& params, const std::string& apiUrl,
    const std::shared_ptr<ksmanageddevicemassjoin::Assignment::IAssignmentIpc>& ipc)>;

// The API URL the assignment goes to: the web API host of the current
// deployment, empty when it has none.
using ApiUrlSource = std::function<std::string()>;
std::string GetDeploymentApiUrl();

class ApiTokenAssignment final : public IApiTokenAssignment {
 public:
  // The wait limit of the manager-name question, in seconds.
  static constexpr std::int32_t kManagerNameWaitSeconds = 60;

  // Empty when the token is empty or the function is missing. `ipc` may be
  // null only in tests whose function does not use it.
  static std::shared_ptr<ApiTokenAssignment> Create(
      const std::string& apiToken, const std::string& groupName, const std::string& deviceAlias,
      AssignmentFunction assignmentFunction,
      std::shared_ptr<ksmanageddevicemassjoin::Assignment::IAssignmentIpc> ipc, ApiUrlSource apiUrl = {});

  ErrorCode Assign() override;
  bool GetAssignedManagerName(std::string& name) override;

  // Use Create; public for std::make_shared.
  ApiTokenAssignment(AssignmentFunction assignmentFunction, std::string apiToken, std::string deviceAlias,
                     std::string groupName, std::shared_ptr<ksmanageddevicemassjoin::Assignment::IAssignmentIpc> ipc,
                     ApiUrlSource apiUrl);

  // The parameters Assign hands to the assignment function.
  ksmanageddevicemassjoin::DeviceAssignmentStarter::AssignmentParams BuildParams() const;

 private:
  const AssignmentFunction m_AssignmentFunction;
  const std::string m_ApiToken;
  const std::string m_DeviceAlias;
  const std::string m_GroupName;
  const std::shared_ptr<ksmanageddevicemassjoin::Assignment::IAssignmentIpc> m_AssignmentIpc;
  const ApiUrlSource m_ApiUrl;
};

// What the command-line side needs besides the user's values. Defaults: the
// daemon's IPC through the set-up steps of the command line, the standard
// streams, StartDeviceAssignment.
struct AssignEnvironment {
  // Opens the assignment IPC to the running daemon; throws std::exception
  // with a printable text when it cannot.
  std::function<std::shared_ptr<ksmanageddevicemassjoin::Assignment::IAssignmentIpc>()> openConnection;
  AssignmentFunction assignmentFunction;
  ApiUrlSource apiUrl;
  std::ostream* out = nullptr;
  std::ostream* err = nullptr;
};

// The command-line assignment: 0 success, else an ErrorCode (3 when no
// daemon runs). Prints its progress and result.
std::int32_t Assign(const std::string& apiToken, const std::string& groupName, const std::string& deviceAlias,
                    const ksversion::BuildVersion& buildVersion,
                    const std::shared_ptr<ksconfiguration::IConfigurationHub>& configurationHub,
                    const std::shared_ptr<kshelper::DaemonRuntimeInfo::IReader>& runtimeInfo);
std::int32_t Assign(const std::string& apiToken, const std::string& groupName, const std::string& deviceAlias,
                    const std::shared_ptr<kshelper::DaemonRuntimeInfo::IReader>& runtimeInfo,
                    const AssignEnvironment& environment);

}  // namespace ksvornick::ApiTokenAssignment
