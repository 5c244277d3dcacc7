// The assign and unmanage commands as the agent executable runs them, with
// their waits on a faster clock: KS_TEST_SECOND_MS milliseconds stand for one
// second (default 1000). Everything else is the real path: command line,
// storage layout, set-up context, IPC connection to the running daemon.

#include "agent/startup/assignment/assignment_app.h"
#include "agent/startup/command_line_handler.h"
#include "agent/startup/commands/setup_context.h"
#include "agent/startup/startup_services.h"
#include "agent/startup/storage_layout.h"
#include "base/applog/logging_impl.h"
#include "settings/agent/standalone_settings.h"
#include "settings/clientbase/process_control.h"
#include "testing/agentd/network_state_keys.h"

#include <cstdlib>
#include <iostream>
#include <thread>

int main(int argc, char** argv) {
  const ksversion::BuildVersion buildVersion = ksstartup::CreateBuildVersion(true);
  ksvornick::CommandLineHandler commandLine;
  const auto parse = commandLine.Parse(argc, argv, true);
  if (parse.next != ksvornick::CommandLineHandler::NextStep::Run) {
    std::cerr << "ERROR: " << parse.errorMessage << std::endl;
    return 2;
  }
  // The keys the test daemon's scripted network side sets, as the daemon
  // registers them.
  kstestdaemon::RegisterNetworkStateKeys();
  ksstorage::InitializeLayout(commandLine.GetStoragePrefix());
  ksvornick::SetMachineSettingsPath(ksstorage::GetGlobalConfigurationPath());
  const std::shared_ptr<ksapplog::ILoggingImpl> logger = ksstartup::CreateLoggingImplementation();

  const char* scale = std::getenv("KS_TEST_SECOND_MS");
  const long secondMs = scale != nullptr ? std::max(1L, std::atol(scale)) : 1000L;
  const auto scaled = [secondMs](std::chrono::milliseconds duration) {
    return std::chrono::milliseconds(duration.count() * secondMs / 1000);
  };

  ksassignmentappshared::AppEnvironment environment;
  environment.addRuntimeInfo = [scaled](const ksvornick::SetupContext& constructed) {
    return constructed.AddRuntimeInfo().WithIpcPortWait(
        [scaled](std::chrono::milliseconds pause) { std::this_thread::sleep_for(scaled(pause)); });
  };
  environment.wait = [scaled](std::chrono::milliseconds limit,
                              const std::function<bool(std::chrono::milliseconds)>& ready) {
    return ready(scaled(limit));
  };
  environment.v2Options.answerWait = scaled(environment.v2Options.answerWait);
  environment.v2Options.retryPause = scaled(environment.v2Options.retryPause);

  const auto processControl = std::make_shared<ksclientbase::ProcessControlFacade>();
  std::int32_t result = 2;
  switch (commandLine.GetRunMode()) {
    case ksvornick::RunMode::Assign:
      result = ksassignmentappshared::ExecuteAssignmentApp(ksassignmentappshared::ReadAssignmentRequest(commandLine),
                                                           logger, buildVersion, nullptr, processControl, environment);
      break;
    case ksvornick::RunMode::Unmanage:
      result = ksassignmentappshared::ExecuteUnmanageApp(logger, buildVersion, nullptr, processControl, environment);
      break;
    default:
      std::cerr << "usage: assign|unmanage ... --storage-prefix P" << std::endl;
      break;
  }
  logger->Shutdown();
  return result;
}
