#include "agent/startup/entry_point.h"

#include "agent/startup/agent_startup.h"
#include "agent/startup/branding.h"
#include "agent/startup/command_line_commands.h"
#include "agent/startup/command_line_handler.h"
#include "agent/startup/startup_services.h"
#include "agent/startup/storage_layout.h"
#include "base/applog/log_info.h"
#include "base/applog/logging_impl.h"
#include "base/io_service.h"
#include "base/log_format.h"
#include "base/string_conversion.h"
#include "ipc/configuration/configuration_hub.h"
#include "settings/agent/standalone_settings.h"
#include "settings/clientbase/process_control.h"
#include "settings/serverenv/server_environment.h"
#include "settings/storage/settings_file.h"
#include "system/crash/crash_dump_files.h"
#include "system/crash/process_facts.h"
#include "system/process/signal_handler.h"

#include <chrono>
#include <exception>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

namespace ksvornick {

namespace {

constexpr std::chrono::seconds kSharedPoolStopTimeout{5};

void FixStorageLayout(const CommandLineHandler& commandLine) {
  if (const auto roots = commandLine.GetStorageRoots()) {
    ksstorage::InitializeLayout(commandLine.GetStoragePrefix(), roots->first.string(), roots->second.string());
  } else {
    ksstorage::InitializeLayout(commandLine.GetStoragePrefix());
  }
  // Every settings object of this process reads the machine settings of
  // this layout, not of the default one.
  SetMachineSettingsPath(ksstorage::GetGlobalConfigurationPath());
}

// Dumps hold the whole process memory: only a directory closed to everybody
// else is taken. The log directory's own crash folder is the second choice.
void SetUpCrashHandling(const ksversion::BuildVersion& buildVersion, const std::wstring& logDirectory) {
  std::vector<std::string> candidates{ksstorage::GetCrashDirectory()};
  if (!logDirectory.empty()) {
    candidates.push_back(ksstd::WideToUtf8(logDirectory) + "crash/");
  }
  for (const std::string& directory : candidates) {
    if (kssystem::PrepareDumpDirectory(directory)) {
      const std::string& executable = kssystem::GetExecutableFileName();
      kssystem::PrepareDumpPaths(directory, executable, buildVersion.ToNumberString(), "__");
      kssystem::DeleteOldDumpFiles(directory, executable);
      break;
    }
  }
  kssystem::SignalHandler::Initialize([](int, siginfo_t*, void*) { kssystem::WriteCrashDumps(); });
}

// Only the deployment is taken from the machine settings here; the file is
// left as it is (read-only) and released again at once.
void SelectServerEnvironment() {
  std::shared_ptr<kssettings::IStorage> storage;
  try {
    storage = kssettings::CreateStorageTextfile(kssettings::kStorageMachineSettings,
                                                ksstorage::GetGlobalConfigurationPath(), kssettings::kAccessReadOnly,
                                                std::wstring());
  } catch (const std::exception& error) {
    kslogging::Log(kslogging::Warning, L"The machine settings could not be read for the server environment: %1%",
                   error.what());
  }
  ksserverenv::SelectServerEnvironment(storage);
}

std::int32_t RunUnmanage(const ksstd::nn_shared_ptr<ksapplog::ILoggingImpl>& logger,
                         const ksversion::BuildVersion& buildVersion, const CommandLineHandler& commandLine,
                         const std::shared_ptr<ksconfiguration::IConfigurationHub>& hub,
                         const std::shared_ptr<ksclientbase::IProcessControl>& processControl, char** argv) {
  const Vornick::StaticConfiguration staticConfiguration = commandLine.IsStaticConfigurationEnabled()
                                                               ? Vornick::StaticConfiguration::Enabled
                                                               : Vornick::StaticConfiguration::FromMachineSettings;
  const AgentStartup::SpawnResult spawn =
      AgentStartup::SpawnExecuteAgentAsNeeded(staticConfiguration, logger, buildVersion, hub, argv);
  switch (spawn.status) {
    case AgentStartup::SpawnStatus::DaemonRunning:
      return RunUnmanageCommand(logger, buildVersion, hub, processControl);
    case AgentStartup::SpawnStatus::DaemonNotReached:
      std::cerr << "ERROR: Failed to reach IoT Agent process for network communication - unmanaging not possible. "
                   "See the logs for more details."
                << std::endl;
      return 1;
    case AgentStartup::SpawnStatus::TemporaryDaemonEnded:
      return spawn.value;
    case AgentStartup::SpawnStatus::ForkFailed:
      // A command-line process keeps its lines in memory; this one has to
      // reach the file.
      logger->SetState(1);
      kslogging::Log(kslogging::Error,
                     L"Failed to create IoT Agent process for network communication with error '%1%'", spawn.value);
      std::cerr << "ERROR: Failed to create IoT Agent process for network communication - unmanaging not possible. "
                   "See the logs for more details."
                << std::endl;
      return 1;
  }
  return 1;
}

std::int32_t Dispatch(const CommandLineHandler& commandLine, const ksstd::nn_shared_ptr<ksapplog::ILoggingImpl>& logger,
                      const ksversion::BuildVersion& buildVersion,
                      const std::shared_ptr<ksconfiguration::IConfigurationHub>& hub,
                      const std::shared_ptr<ksclientbase::IProcessControl>& processControl, char** argv) {
  const CommandContext context{commandLine, logger, buildVersion, hub, processControl};
  switch (commandLine.GetRunMode()) {
    case RunMode::None:
      std::cerr << "ERROR: Requested run mode is not supported." << std::endl;
      return 1;
    case RunMode::Daemon: {
      AgentStartup::AgentPolicy policy;
      policy.forkMode = commandLine.IsDaemonize() ? AgentStartup::kForkIntoBackground : AgentStartup::kStayInForeground;
      policy.staticConfiguration = commandLine.IsStaticConfigurationEnabled()
                                       ? Vornick::StaticConfiguration::Enabled
                                       : Vornick::StaticConfiguration::FromMachineSettings;
      policy.performanceMeasurement = commandLine.IsPerformanceMeasurement();
      policy.background = commandLine.IsDaemonize();
      return AgentStartup::ExecuteAgent(policy, buildVersion, hub, logger, argv);
    }
    case RunMode::Eula:
      return RunEulaCommand(context);
    case RunMode::Assign:
      return RunAssignCommand(context);
    case RunMode::Unmanage:
      return RunUnmanage(logger, buildVersion, commandLine, hub, processControl, argv);
    case RunMode::Migrate:
      return ksstartup::MigrateConfigurationFile() ? 0 : 1;
    case RunMode::Passwd:
      return ksstartup::RunPermanentPasswordCommand(commandLine.GetPasswd(), buildVersion);
    case RunMode::Proxy:
      return RunProxyCommand(context);
    case RunMode::Info:
      return RunInfoCommand(ksstorage::GetInfoFilePath(), ksbranding::GetAgentVersionString(), buildVersion, hub,
                            processControl);
    case RunMode::Monitoring:
      return RunMonitoringCommand(context);
  }
  return 1;
}

}  // namespace

int RunMain(int argc, char** argv) {
  const bool localeReset = ksstartup::CheckLocale() != 0;
  // Also fixes the application type, the per-user paths and the branding.
  const ksversion::BuildVersion buildVersion = ksstartup::CreateBuildVersion(true);

  CommandLineHandler commandLine;
  const CommandLineHandler::ParseResult parse = commandLine.Parse(argc, argv, true);
  if (parse.next == CommandLineHandler::NextStep::Fail) {
    std::cerr << "ERROR: " << parse.errorMessage << "\n"
              << "Provide -h or --help for a complete list of supported command line options." << std::endl;
    return 1;
  }
  if (parse.next == CommandLineHandler::NextStep::PrintUsage || commandLine.IsHelpRequested()) {
    commandLine.PrintUsage(std::cout);
    std::cout.flush();
    return 0;
  }
  if (commandLine.IsPasswordFromCommandLine()) {
    std::cerr << "WARNING: a password given on the command line can be read by other users of this machine while "
                 "the program starts; use --password-stdin instead."
              << std::endl;
  }

  FixStorageLayout(commandLine);

  const ksstd::nn_shared_ptr<ksapplog::ILoggingImpl> logger =
      ksstd::nn_checked(ksstartup::CreateLoggingImplementation());
  if (localeReset) {
    kslogging::Log(kslogging::Warning, L"Locale has been reset to C for compatibility");
  }
  SetUpCrashHandling(buildVersion, logger->GetLogDirectory());
  SelectServerEnvironment();

  if (commandLine.GetRunMode() != RunMode::Migrate) {
    ksstartup::CheckConfigurationFileMigration();
  }

  std::int32_t result = 1;
  {
    std::shared_ptr<ksclientbase::IProcessControl> processControl =
        std::make_shared<ksclientbase::ProcessControlFacade>();
    std::shared_ptr<ksconfiguration::IConfigurationHub> hub =
        std::make_shared<ksconfiguration::InterProcessConfigurationHub>(
            [] { return static_cast<std::int32_t>(ksossession::GetCurrentSessionId()); });
    result = Dispatch(commandLine, logger, buildVersion, hub, processControl, argv);
  }
  // No worker of the shared pool may still run a handler while the static
  // objects are torn down.
  if (ksasyncwrapper::HasSharedIOService()) {
    ksasyncwrapper::StopSharedIOService(kSharedPoolStopTimeout);
  }
  logger->Shutdown();
  return result;
}

}  // namespace ksvornick
