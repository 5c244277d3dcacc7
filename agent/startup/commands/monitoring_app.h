#pragma once

// The monitoring command: asks the running daemon to switch IoT Monitoring
// V2 on ("--enable") or off ("--disable", or no switch) and prints the
// outcome. Returns the exit code: 0 only when the daemon reported success.

#include "agent/startup/commands/command_waits.h"
#include "base/build_version.h"
#include "base/nn.h"
#include "iot/monitoringcontrol/iot_monitoring_control.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <memory>
#include <string>

namespace ksapplog {
class ILoggingImpl;
}
namespace ksclientbase {
class IProcessControl;
}
namespace ksconfiguration {
class IConfigurationHub;
}
namespace ksinterprocessbase {
class IInterProcessBase;
}
namespace ksvornick {
class CommandLineHandler;
class SetupContext;
}  // namespace ksvornick

namespace ksmonitoringappshared {

// How long the command waits for the daemon's answer.
inline constexpr std::chrono::seconds kAnswerWait{30};

struct MonitoringAppEnvironment {
  std::ostream* out = nullptr;  // null: std::cout
  std::ostream* err = nullptr;  // null: std::cerr
  // Adds the runtime-info reader (and whatever else a test needs in the
  // context); empty: SetupContext::AddRuntimeInfo.
  std::function<ksvornick::SetupContext(const ksvornick::SetupContext&)> addRuntimeInfo;
  // The wait for the daemon's answer (kAnswerWait).
  ksvornick::TimedWait answerWait;
  // Tests that keep using the process-wide I/O service switch this off.
  bool closeIoService = true;
};

// The text for a routine result; "enabled"/"disabled" follows the command
// type.
std::string GetRoutineMessage(ksiotmonitoring::ControlCommandType type, ksiotmonitoring::ControlRoutineResult result);

// Sends the request, waits for the outcome, prints it and returns whether
// the daemon reported success (false on time-out).
bool SendIoTMonitoringControlCommand(const ksstd::nn_shared_ptr<ksinterprocessbase::IInterProcessBase>& ipc,
                                     ksiotmonitoring::ControlCommandType type,
                                     const MonitoringAppEnvironment& environment = {});

std::int32_t ExecuteMonitoringApp(const ksvornick::CommandLineHandler& commandLine,
                                  const ksstd::nn_shared_ptr<ksapplog::ILoggingImpl>& logger,
                                  const ksversion::BuildVersion& buildVersion,
                                  const std::shared_ptr<ksconfiguration::IConfigurationHub>& configurationHub,
                                  const ksstd::nn_shared_ptr<ksclientbase::IProcessControl>& processControl);
// The same with the switch given and the environment replaced.
std::int32_t ExecuteMonitoringApp(bool enable, const std::shared_ptr<ksapplog::ILoggingImpl>& logger,
                                  const ksversion::BuildVersion& buildVersion,
                                  const std::shared_ptr<ksconfiguration::IConfigurationHub>& configurationHub,
                                  const ksstd::nn_shared_ptr<ksclientbase::IProcessControl>& processControl,
                                  const MonitoringAppEnvironment& environment);

}  // namespace ksmonitoringappshared
