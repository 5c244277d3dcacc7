// The "eula" command as the agent executable runs it, without the daemon
// parts the executable also carries: command line, storage layout, settings
// path, language resources from the agent's resource folder. The console
// test drives it under a terminal multiplexer.

#include "agent/startup/command_line_handler.h"
#include "agent/startup/startup_services.h"
#include "agent/startup/storage_layout.h"
#include "agent/startup/wizard/eula_app.h"
#include "base/applog/logging_impl.h"
#include "base/testing/test_paths.h"
#include "settings/agent/standalone_settings.h"
#include "settings/clientbase/process_control.h"
#include "settings/shared/language_resources.h"

#include <iostream>

int main(int argc, char** argv) {
  const ksversion::BuildVersion buildVersion = ksstartup::CreateBuildVersion(true);
  ksvornick::CommandLineHandler commandLine;
  const auto parse = commandLine.Parse(argc, argv, true);
  if (parse.next != ksvornick::CommandLineHandler::NextStep::Run ||
      commandLine.GetRunMode() != ksvornick::RunMode::Eula) {
    std::cerr << "usage: eula [--assume-yes] --storage-prefix P --storage-persistent A --storage-temp B" << std::endl;
    return 2;
  }
  if (const auto roots = commandLine.GetStorageRoots()) {
    ksstorage::InitializeLayout(commandLine.GetStoragePrefix(), roots->first.string(), roots->second.string());
  } else {
    ksstorage::InitializeLayout(commandLine.GetStoragePrefix());
  }
  ksvornick::SetMachineSettingsPath(ksstorage::GetGlobalConfigurationPath());
  const std::shared_ptr<ksapplog::ILoggingImpl> logger = ksstartup::CreateLoggingImplementation();

  kseulaappshared::EulaAppEnvironment environment;
  environment.loadResources = [](const ksversion::BuildVersion& version) {
    return ksshared::LoadLanguageResources(version, ksstd::testing::BuildPath(KS_AGENT_RESOURCE_DIR));
  };
  const std::int32_t result =
      kseulaappshared::ExecuteEulaApp(commandLine.IsAssumeYes(), logger, buildVersion, nullptr,
                                      std::make_shared<ksclientbase::ProcessControlFacade>(), environment);
  logger->Shutdown();
  return result;
}
