#include "agent/startup/assignment/assignment_ipc.h"

#include "agent/startup/assignment/ipc_request.h"
#include "base/log_format.h"
#include "base/string_conversion.h"
#include "ipc/inter_process_base.h"
#include "wire/bcommand.h"

namespace ksmanageddevicemassjoin {

namespace {

using ksbcommand::BCommand;

BCommand MakeLegacyRequest(AssignmentWire::LegacyFunction function) {
  BCommand request(AssignmentWire::kLegacyAssignmentType, AssignmentWire::kControlClass);
  request.SetParamUInt(AssignmentWire::kParamFunction, function);
  return request;
}

class AssignmentIpc final : public Assignment::IAssignmentIpc {
 public:
  AssignmentIpc(std::shared_ptr<ksinterprocessbase::IInterProcessBase> ipc, std::chrono::seconds answerWait)
      : m_Ipc(std::move(ipc)), m_AnswerWait(answerWait) {}

  DeviceAssignmentTaskResultCode Assign(const DeviceAssignmentStarter::AssignmentParams& params,
                                        const std::string& apiUrl) override {
    BCommand request = MakeLegacyRequest(AssignmentWire::kLegacyAssign);
    request.SetParamBuffer(2, std::string_view(params.apiToken));
    request.SetParamBool(3, params.grantAccess);
    request.SetParamBool(4, params.reassign);
    if (params.groupName) {
      request.SetParamBytesOrEmpty(5, std::string_view(ksstd::WideToUtf8(*params.groupName)));
    }
    if (params.deviceAlias) {
      request.SetParamBuffer(6, std::string_view(ksstd::WideToUtf8(*params.deviceAlias)));
    }
    if (!apiUrl.empty()) {
      request.SetParamBuffer(7, std::string_view(apiUrl));
    }
    if (params.waitTime) {
      request.SetParamUInt(8, static_cast<std::uint32_t>(params.waitTime->count()));
    }
    const ksassignmentwire::Exchange exchange = ksassignmentwire::SendAndWait(m_Ipc, request, m_AnswerWait);
    if (exchange.outcome != ksassignmentwire::Outcome::kAnswered) {
      kslogging::Log(kslogging::Error, L"AssignmentIpc: the assignment request got no answer from the agent (%1%)",
                     static_cast<int>(exchange.outcome));
      return kAssignmentIpcFailed;
    }
    if (exchange.answer.result != kAssignmentSucceeded) {
      kslogging::Log(kslogging::Error, L"AssignmentIpc: the assignment failed with result %1%",
                     exchange.answer.result);
    }
    return exchange.answer.result;
  }

  std::int32_t GetAssignedManagerName(std::string& name, std::int32_t waitLimitSeconds) override {
    BCommand request = MakeLegacyRequest(AssignmentWire::kLegacyGetManagerName);
    const ksassignmentwire::Exchange exchange =
        ksassignmentwire::SendAndWait(m_Ipc, request, std::chrono::seconds(std::max(waitLimitSeconds, 0)));
    if (exchange.outcome != ksassignmentwire::Outcome::kAnswered || exchange.answer.result != 0) {
      kslogging::Log(kslogging::Error, L"Get assigned manager name failed: %1%.",
                     exchange.outcome == ksassignmentwire::Outcome::kAnswered ? L"refused by the agent"
                                                                               : L"no answer from the agent");
      return 1;
    }
    name = exchange.answer.text;
    return 0;
  }

 private:
  const std::shared_ptr<ksinterprocessbase::IInterProcessBase> m_Ipc;
  const std::chrono::seconds m_AnswerWait;
};

}  // namespace

namespace Assignment {

std::shared_ptr<IAssignmentIpc> CreateAssignmentIpc(std::shared_ptr<ksinterprocessbase::IInterProcessBase> ipc,
                                                    std::chrono::seconds answerWait) {
  return std::make_shared<AssignmentIpc>(std::move(ipc), answerWait);
}

}  // namespace Assignment

DeviceAssignmentTaskResultCode StartDeviceAssignment(const DeviceAssignmentStarter::AssignmentParams& params,
                                                     const std::string& apiUrl,
                                                     const std::shared_ptr<Assignment::IAssignmentIpc>& ipc) {
  if (!ipc) {
    return kAssignmentIpcFailed;
  }
  return ipc->Assign(params, apiUrl);
}

}  // namespace ksmanageddevicemassjoin
