#pragma once

// The typed client of the management web API: each operation sends one
// request through the executor it was given and delivers the answer, read
// into a model of json_models.h, to the caller's completion handler.
//
// Exactly one Completed call follows each operation. It normally runs on the
// executor's completion strand; an operation refused before anything is sent
// (an id that cannot be a path segment: empty, "." or "..") fails at once on
// the caller's thread. Every other id and code is percent-encoded into its
// path segment, so no caller's text can change which resource is addressed.

#include "net/http/webapi/api_request_executor.h"
#include "net/http/webapi/async_completion_handler.h"
#include "net/http/webapi/json_models.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kswebapi {

template <typename T>
using CompletionHandlerPtr = std::shared_ptr<ksasynccompletionhandler::IAsyncCompletionHandler<T>>;

class IApiConnector {
 public:
  enum GroupSharing : std::int32_t { All = 0, Shared = 1, NotShared = 2 };
  enum AssignMode : std::int32_t { Normal = 0, Massjoin = 1 };

  virtual ~IApiConnector() = default;

  virtual void GetDevicesByRemoteControlId(const std::string& remoteControlId,
                                           CompletionHandlerPtr<std::vector<Device>> handler) = 0;
  virtual void GetDevicesByGroupId(const std::string& groupId,
                                   CompletionHandlerPtr<std::vector<Device>> handler) = 0;
  virtual void GetGroup(const std::string& groupId, CompletionHandlerPtr<Group> handler) = 0;
  // With shouldMatchFullName true, more than one group is a failure.
  virtual void GetGroups(std::int32_t sharing, const std::optional<std::string>& name,
                         std::optional<bool> shouldMatchFullName,
                         CompletionHandlerPtr<std::vector<Group>> handler) = 0;
  virtual void CreateGroup(const std::string& name, CompletionHandlerPtr<Group> handler) = 0;
  virtual void UpdateDevice(const std::string& deviceId, const std::string& groupId,
                            const std::optional<std::string>& alias, CompletionHandlerPtr<void> handler) = 0;
  virtual void CreateDevice(const std::string& remoteControlId, const std::string& groupId,
                            const std::optional<std::string>& alias, CompletionHandlerPtr<Device> handler) = 0;
  virtual void AssignDevice(const std::string& deviceId, std::int32_t assignMode,
                            const std::string& currentDevicePassword, bool enableEasyAccess,
                            CompletionHandlerPtr<void> handler) = 0;
  virtual void AddMonitoringDevice(std::uint64_t deviceId, const std::string& monitoringPolicyId,
                                   const std::string& patchManagementPolicyId,
                                   CompletionHandlerPtr<GantrelInfo> handler) = 0;
  virtual void GetSession(const std::string& sessionCode, CompletionHandlerPtr<SessionInfo> handler) = 0;
  virtual void CreateSession(const std::string& groupName, const std::string& name, const std::string& description,
                             const std::string& email, CompletionHandlerPtr<SessionInfo> handler) = 0;
  virtual void CloseSession(const std::string& sessionCode, CompletionHandlerPtr<void> handler) = 0;
  virtual void GetAssignmentData(CompletionHandlerPtr<AssignmentData> handler) = 0;
};

class ApiConnector final : public IApiConnector {
 public:
  ApiConnector(std::string baseUrl, std::shared_ptr<IApiRequestExecutor> executor);

  void GetDevicesByRemoteControlId(const std::string& remoteControlId,
                                   CompletionHandlerPtr<std::vector<Device>> handler) override;
  void GetDevicesByGroupId(const std::string& groupId, CompletionHandlerPtr<std::vector<Device>> handler) override;
  void GetGroup(const std::string& groupId, CompletionHandlerPtr<Group> handler) override;
  void GetGroups(std::int32_t sharing, const std::optional<std::string>& name,
                 std::optional<bool> shouldMatchFullName,
                 CompletionHandlerPtr<std::vector<Group>> handler) override;
  void CreateGroup(const std::string& name, CompletionHandlerPtr<Group> handler) override;
  void UpdateDevice(const std::string& deviceId, const std::string& groupId, const std::optional<std::string>& alias,
                    CompletionHandlerPtr<void> handler) override;
  void CreateDevice(const std::string& remoteControlId, const std::string& groupId,
                    const std::optional<std::string>& alias, CompletionHandlerPtr<Device> handler) override;
  void AssignDevice(const std::string& deviceId, std::int32_t assignMode, const std::string& currentDevicePassword,
                    bool enableEasyAccess, CompletionHandlerPtr<void> handler) override;
  void AddMonitoringDevice(std::uint64_t deviceId, const std::string& monitoringPolicyId,
                           const std::string& patchManagementPolicyId,
                           CompletionHandlerPtr<GantrelInfo> handler) override;
  void GetSession(const std::string& sessionCode, CompletionHandlerPtr<SessionInfo> handler) override;
  void CreateSession(const std::string& groupName, const std::string& name, const std::string& description,
                     const std::string& email, CompletionHandlerPtr<SessionInfo> handler) override;
  void CloseSession(const std::string& sessionCode, CompletionHandlerPtr<void> handler) override;
  void GetAssignmentData(CompletionHandlerPtr<AssignmentData> handler) override;

 private:
  const std::string m_BaseUrl;
  const std::shared_ptr<IApiRequestExecutor> m_Executor;
};

class IApiConnectorFactory {
 public:
  virtual ~IApiConnectorFactory() = default;
  virtual std::shared_ptr<IApiConnector> Create(const WebApiOptions& options,
                                                std::shared_ptr<IApiRequestExecutor> executor) = 0;
};

class ApiConnectorFactory final : public IApiConnectorFactory {
 public:
  std::shared_ptr<IApiConnector> Create(const WebApiOptions& options,
                                        std::shared_ptr<IApiRequestExecutor> executor) override;
};

// The encoded path segment for a caller's id or code; nothing for a text
// that cannot name one resource (empty, "." or "..").
std::optional<std::string> EncodePathSegment(const std::string& segment);

}  // namespace kswebapi
