#include "iot/monitoringcontrol/iot_monitoring_control.h"

#include "ipc/inter_process_base.h"
#include "wire/bcommand.h"

#include <atomic>
#include <utility>

namespace ksiotmonitoring {

namespace {

using ksclientbase::BCommandCallback;

// Whatever path completes a request first, the handler runs once.
std::function<void(ControlRoutineResult)> Once(IoTMonitoringControl::ResultHandler handler) {
  auto done = std::make_shared<std::atomic<bool>>(false);
  return [done, handler = std::move(handler)](ControlRoutineResult result) {
    if (!done->exchange(true) && handler) {
      handler(result);
    }
  };
}

}  // namespace

std::shared_ptr<IoTMonitoringControl> IoTMonitoringControl::Create(
    const ksstd::nn_shared_ptr<ksinterprocessbase::IInterProcessBase>& ipc, std::uint32_t answerTimeoutSeconds) {
  return std::shared_ptr<IoTMonitoringControl>(
      new IoTMonitoringControl(ipc.as_nullable(), answerTimeoutSeconds));
}

IoTMonitoringControl::IoTMonitoringControl(std::weak_ptr<ksinterprocessbase::IInterProcessBase> ipc,
                                           std::uint32_t answerTimeoutSeconds)
    : m_Ipc(std::move(ipc)), m_AnswerTimeoutSeconds(answerTimeoutSeconds) {}

void IoTMonitoringControl::Enable(ResultHandler handler) { Send(kControlEnable, std::move(handler)); }

void IoTMonitoringControl::Disable(ResultHandler handler) { Send(kControlDisable, std::move(handler)); }

void IoTMonitoringControl::Send(ControlCommandType type, ResultHandler handler) {
  const auto complete = Once(std::move(handler));
  const std::shared_ptr<ksinterprocessbase::IInterProcessBase> ipc = m_Ipc.lock();
  if (!ipc) {
    complete(kResultNoIpc);
    return;
  }
  ksbcommand::BCommand command(kControlCommandTypeIoTMonitoring, kControlCommandClass);
  command.SetParamUInt16(kControlParam, type);
  ipc->SendCommand(
      command, ksinterprocessbase::kProcessTypeService,
      [complete](const ksbcommand::BCommand& answer, BCommandCallback::CallbackResult result) {
        switch (result) {
          case BCommandCallback::OK: {
            const auto [length, code] = answer.GetParamUInt16(kControlParam);
            // An answer without a result is not one the daemon meant.
            complete(length != 0 ? code : kResultCommandParsingError);
            return;
          }
          case BCommandCallback::TimeOut:
            complete(kResultTimeout);
            return;
          case BCommandCallback::AccessDenied:
            complete(kResultAccessDenied);
            return;
          case BCommandCallback::Canceled:
          default:
            complete(kResultCanceled);
            return;
        }
      },
      m_AnswerTimeoutSeconds, false, ksinterprocessbase::IInterProcessBase::kNoAdminVerification);
}

}  // namespace ksiotmonitoring
