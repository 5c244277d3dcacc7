#pragma once

// The client side of the device assignment as a command-line process sees
// it: requests to the running daemon over the local IPC, which carries them
// on to the management service and answers with the outcome.
//
// Wire form (control class 1; parameter 1 the function, a 32-bit unsigned):
//
//   type 73, first-generation assignment by API token
//     function 1 assign: 2 API token, 3 access grant (bool), 4 reassign
//       (bool), 5 group name (UTF-8, when set), 6 device alias (UTF-8, when
//       set), 7 API URL (when not empty), 8 wait seconds (when set).
//     function 2 assigned manager name.
//     Answer: 1 result code (32-bit signed; a DeviceAssignmentTaskResultCode
//       for function 1, 0 or 1 for function 2), 2 manager name (function 2).
//
//   type 72, current-generation device management
//     function 1 assign with an API token: 2 API token, 3 alias (UTF-8, only
//       when given).
//     function 2 assign with an assignment ID: 2 assignment ID, 3 alias.
//     function 3 remove every current-generation manager.
//     Answer: 1 result code (32-bit signed, 0 success), 2 message (UTF-8,
//       optional: the service's explanation of a refusal).
//
// Type 71 stays the first-generation control center (ipc/control_center_ipc.h);
// both types here are plain request/answer pairs matched by the IPC layer's
// request number, so a command-line process needs no handler of its own.
// Requests go only to the service process. They change who manages the
// device, so the daemon must take them only from a command-line connection
// it knows to run with administrator rights (its local door checks the
// peer); the client sends no proof of its own.
//
// Tokens and assignment IDs are credentials: they travel in the request,
// never in a log line.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>

namespace ksinterprocessbase {
class IInterProcessBase;
}

namespace ksmanageddevicemassjoin {

// What the assignment function reports. 0 is success; 8 means the account
// takes no more devices. Other values are failures the daemon logged.
using DeviceAssignmentTaskResultCode = std::int32_t;
inline constexpr DeviceAssignmentTaskResultCode kAssignmentSucceeded = 0;
inline constexpr DeviceAssignmentTaskResultCode kAssignmentFailed = 1;
// No answer from the daemon in time, or the request could not be sent.
inline constexpr DeviceAssignmentTaskResultCode kAssignmentIpcFailed = 2;
inline constexpr DeviceAssignmentTaskResultCode kAssignmentDeviceLimitReached = 8;

namespace AssignmentWire {
inline constexpr std::uint8_t kControlClass = 1;
inline constexpr std::uint8_t kLegacyAssignmentType = 73;
inline constexpr std::uint8_t kDeviceManagementV2Type = 72;

enum LegacyFunction : std::uint32_t { kLegacyAssign = 1, kLegacyGetManagerName = 2 };
enum V2Function : std::uint32_t { kV2AssignWithApiToken = 1, kV2AssignWithAssignmentId = 2, kV2Unassign = 3 };

inline constexpr std::uint8_t kParamFunction = 1;
inline constexpr std::uint8_t kParamResult = 1;
inline constexpr std::uint8_t kParamMessage = 2;
}  // namespace AssignmentWire

namespace DeviceAssignmentStarter {

struct ProxyAddress {
  std::string host;
  std::uint16_t port = 0;
};

struct AssignmentParams {
  std::string apiToken;
  bool grantAccess = false;
  bool reassign = false;
  std::optional<std::chrono::seconds> waitTime;
  std::optional<std::string> apiUrl;
  std::optional<std::string> groupId;
  std::optional<std::wstring> groupName;
  std::optional<ProxyAddress> proxy;
  std::optional<std::string> proxyUser;
  std::optional<std::string> proxyPassword;
  std::optional<std::wstring> deviceAlias;
  std::optional<std::string> monitoringPolicyId;
  std::optional<std::string> patchManagementPolicyId;
};

}  // namespace DeviceAssignmentStarter

namespace Assignment {

// The connection to the running agent that the first-generation assignment
// runs over. Calls block the calling thread until the answer or the wait
// limit; any thread may call.
class IAssignmentIpc {
 public:
  virtual ~IAssignmentIpc() = default;
  // Asks the daemon to assign the device; the daemon's result code, or
  // kAssignmentIpcFailed when no answer came within the wait limit.
  virtual DeviceAssignmentTaskResultCode Assign(const DeviceAssignmentStarter::AssignmentParams& params,
                                                const std::string& apiUrl) = 0;
  // 0 when `name` was written (it may be empty), 1 on failure.
  virtual std::int32_t GetAssignedManagerName(std::string& name, std::int32_t waitLimitSeconds) = 0;
};

// Over a connected IPC object. `answerWait` bounds Assign (the service's
// round trip is in it); GetAssignedManagerName takes its limit per call.
std::shared_ptr<IAssignmentIpc> CreateAssignmentIpc(std::shared_ptr<ksinterprocessbase::IInterProcessBase> ipc,
                                                    std::chrono::seconds answerWait = std::chrono::seconds(120));

}  // namespace Assignment

// The assignment function the command line passes to the API-token
// assignment: hands the parameters to the daemon over `ipc`.
DeviceAssignmentTaskResultCode StartDeviceAssignment(const DeviceAssignmentStarter::AssignmentParams& params,
                                                     const std::string& apiUrl,
                                                     const std::shared_ptr<Assignment::IAssignmentIpc>& ipc);

}  // namespace ksmanageddevicemassjoin
