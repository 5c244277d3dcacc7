#include "agent/startup/commands/monitoring_app.h"

#include "agent/startup/command_line_handler.h"
#include "agent/startup/commands/client_frame.h"
#include "agent/startup/commands/setup_context.h"
#include "base/applog/logging_impl.h"
#include "base/log_format.h"
#include "base/string_conversion.h"
#include "ipc/inter_process_base.h"

#include <future>
#include <iostream>
#include <utility>

namespace ksmonitoringappshared {

namespace {

using ksiotmonitoring::ControlCommandType;
using ksiotmonitoring::ControlRoutineResult;

// (success, message), handed from the IPC thread to the waiting command.
using RoutineOutcome = std::pair<bool, std::string>;

}  // namespace

std::string GetRoutineMessage(ControlCommandType type, ControlRoutineResult result) {
  const std::string state = type == ksiotmonitoring::kControlEnable ? "enabled" : "disabled";
  switch (result) {
    case 0:
      return "IoT Monitoring " + state;
    case 1:
      return "Request timeout";
    case 2:
      return "Request canceled";
    case 3:
      return "Request canceled, access denied";
    case 4:
      return "No IPC available";
    case 5:
      return "This product does not support IoT Monitoring";
    case 6:
      return "Internal error";
    case 7:
      return "Connection error";
    case 8:
      return "Provider database error";
    case 9:
      return "Command parsing error";
    case 10:
      return "Device is not managed via MDv2";
    case 11:
      return "Requested operation had no effect because IoT Monitoring is already " + state;
    case 12:
      return "Device was not found in the IoT Monitoring system";
    default:
      return {};
  }
}

bool SendIoTMonitoringControlCommand(const ksstd::nn_shared_ptr<ksinterprocessbase::IInterProcessBase>& ipc,
                                     ControlCommandType type, const MonitoringAppEnvironment& environment) {
  std::ostream& out = environment.out ? *environment.out : std::cout;
  std::ostream& err = environment.err ? *environment.err : std::cerr;
  const std::shared_ptr<ksiotmonitoring::IoTMonitoringControl> control =
      ksiotmonitoring::IoTMonitoringControl::Create(ipc);
  // The handler may come after the wait has given up; the promise lives as
  // long as the handler does.
  auto promise = std::make_shared<std::promise<RoutineOutcome>>();
  std::future<RoutineOutcome> future = promise->get_future();
  auto handler = [promise, type](ControlRoutineResult result) {
    promise->set_value({result == ksiotmonitoring::kResultSuccess, GetRoutineMessage(type, result)});
  };
  std::string verb;
  if (type == ksiotmonitoring::kControlDisable) {
    verb = "disable";
    control->Disable(std::move(handler));
  } else {
    verb = "enable";
    control->Enable(std::move(handler));
  }
  const bool ready = ksvornick::WaitWithin(
      environment.answerWait, std::chrono::duration_cast<std::chrono::milliseconds>(kAnswerWait),
      [&future](std::chrono::milliseconds limit) { return future.wait_for(limit) == std::future_status::ready; });
  if (!ready) {
    err << "ERROR: Failed to " << verb << " IoT Monitoring V2 on the device - operation timed out." << std::endl;
    return false;
  }
  const RoutineOutcome outcome = future.get();
  if (outcome.first) {
    out << "IoT Monitoring V2 " << verb << " request delivered successfully - " << outcome.second << std::endl;
  } else {
    err << "ERROR: Failed to " << verb << " IoT Monitoring V2 on the device - " << outcome.second << ". See the logs."
        << std::endl;
  }
  return outcome.first;
}

std::int32_t ExecuteMonitoringApp(bool enable, const std::shared_ptr<ksapplog::ILoggingImpl>& logger,
                                  const ksversion::BuildVersion& buildVersion,
                                  const std::shared_ptr<ksconfiguration::IConfigurationHub>& configurationHub,
                                  const ksstd::nn_shared_ptr<ksclientbase::IProcessControl>& processControl,
                                  const MonitoringAppEnvironment& environment) {
  const ksvornick::ClosingAction closing(environment.closeIoService ? ksvornick::MakeClosingAction(logger)
                                                                    : std::function<void()>());
  if (logger) {
    logger->SetState(1);
  }
  ksvornick::SetupContext context(buildVersion, configurationHub, processControl.as_nullable());
  context = environment.addRuntimeInfo ? environment.addRuntimeInfo(context) : context.AddRuntimeInfo();

  ksvornick::IpcFailureReport report;
  report.connectionLogFormat = L"MonitoringApp: Failed to establish IPC connection: %1%";
  report.unexpectedLogFormat = L"MonitoringApp: Failed to run monitoring app, could not connect to agent: %1%.";
  report.errorStream = environment.err;
  if (ksvornick::RequireIpcPortWithReport(context, report)) {
    return 1;
  }
  const std::shared_ptr<ksinterprocessbase::IInterProcessBase> ipc = context.GetIpc();
  if (!ipc) {
    return 1;
  }
  const ControlCommandType type = enable ? ksiotmonitoring::kControlEnable : ksiotmonitoring::kControlDisable;
  return SendIoTMonitoringControlCommand(ksstd::nn_shared_ptr<ksinterprocessbase::IInterProcessBase>(
                                             ksstd::i_promise_i_checked_for_null, ipc),
                                         type, environment)
             ? 0
             : 1;
}

std::int32_t ExecuteMonitoringApp(const ksvornick::CommandLineHandler& commandLine,
                                  const ksstd::nn_shared_ptr<ksapplog::ILoggingImpl>& logger,
                                  const ksversion::BuildVersion& buildVersion,
                                  const std::shared_ptr<ksconfiguration::IConfigurationHub>& configurationHub,
                                  const ksstd::nn_shared_ptr<ksclientbase::IProcessControl>& processControl) {
  return ExecuteMonitoringApp(commandLine.GetMonitoringEnabled(), logger.as_nullable(), buildVersion,
                              configurationHub, processControl, {});
}

}  // namespace ksmonitoringappshared
