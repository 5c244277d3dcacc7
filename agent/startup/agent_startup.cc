#include "agent/startup/agent_startup.h"

#include "agent/discovery/avahi_handler.h"
#include "agent/framework/managercommands/manager_command_handler_module.h"
#include "agent/framework/module_catalogue.h"
#include "agent/framework/out_of_session_module_manager.h"
#include "agent/framework/performance/performance_module_maker.h"
#include "agent/framework/sensors/remote_sensor_configuration.h"
#include "agent/modules/agentconfiguration/agent_configuration.h"
#include "agent/modules/iotmonitoringv2/iot_monitoring_v2.h"
#include "agent/modules/manageddevice/implicit_unassignment.h"
#include "agent/modules/monitoringcontroller/monitoring_controller.h"
#include "agent/startup/storage_layout.h"
#include "base/applog/logging_impl.h"
#include "base/log_format.h"
#include "base/string_conversion.h"
#include "ipc/daemon_runtime_info.h"
#include "ipc/ipc_connector.h"
#include "settings/agent/user_settings.h"
#include "settings/clientbase/application_type.h"
#include "settings/clientbase/process_control.h"
#include "system/crash/process_facts.h"
#include "system/daemonizer.h"
#include "system/launcher/process_launcher.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <vector>

namespace ksvornick {

namespace {

// The module types whose code lives outside the framework core; the
// catalogue's factories find them through these makers.
void InstallModuleMakers() {
  ksvornick::InstallPerformanceMeasurementMaker();
  ksvornick::InstallRemoteSensorConfigurationMaker();
  ksvornick::RegisterManagerCommandHandlerMaker();
  ksvornick::ImplicitUnassignment::InstallImplicitUnassignmentMaker();
  ksvornick::MonitoringControllerModule::InstallMonitoringControllerMaker();
  ksvornick::AgentConfiguration::InstallAgentConfigurationMaker();
  // The monitoring back end's strategies and vault requests come with the
  // IoT provider; until then the module says so when it is asked for.
  ksvornick::IoTMonitoringV2::InstallIoTMonitoringV2Maker({});
  ksvornick::avahihandler::InstallAvahiHandlerMaker();
}

// Whether the user database knows the name. A lookup error other than "no
// such user" counts as unknown as well: nothing can be handed to it then.
bool UserExists(const char* name) {
  long suggested = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::size_t size = suggested > 0 ? static_cast<std::size_t>(suggested) : 16384;
  // Entries with very long fields need more; the growth is bounded so that
  // a broken name service cannot make us allocate without end.
  constexpr std::size_t kMaxBuffer = std::size_t{1} << 20;
  for (;;) {
    std::vector<char> buffer(size);
    passwd record{};
    passwd* found = nullptr;
    const int error = ::getpwnam_r(name, &record, buffer.data(), buffer.size(), &found);
    if (error == ERANGE && size < kMaxBuffer) {
      size *= 2;
      continue;
    }
    return error == 0 && found != nullptr;
  }
}

// Creates the directory (no parents) for the running user alone: an
// existing one is taken over, a link in its place refused, and group and
// others lose write permission, as for a directory handed to the owner.
bool CreateOwnDirectory(const std::string& path) {
  const bool created = ::mkdir(path.c_str(), 0744) == 0;
  if (!created && errno != EEXIST) {
    return false;
  }
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    return false;
  }
  struct stat info {};
  bool ok = ::fstat(fd, &info) == 0;
  if (ok && (info.st_uid != ::geteuid() || info.st_gid != ::getegid())) {
    ok = ::fchown(fd, ::geteuid(), ::getegid()) == 0;
  }
  if (ok && (info.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    ok = ::fchmod(fd, info.st_mode & 07777 & ~(S_IWGRP | S_IWOTH)) == 0;
  }
  ::close(fd);
  if (!ok && created) {
    ::rmdir(path.c_str());
  }
  return ok;
}

bool CreateRunDirectory(const std::string& path) {
  if (path.empty()) {
    return false;
  }
  // The setup does not create the service user on every system; the run
  // directory is then kept by the daemon's own user rather than failing
  // the run folder altogether.
  if (!UserExists(AgentStartup::kRunDirectoryOwner)) {
    const bool created = CreateOwnDirectory(path);
    if (created) {
      kslogging::Log(kslogging::Warning,
                     L"ExecuteAgent: user \"%1%\" does not exist; the run folder %2% stays owned by user %3%",
                     AgentStartup::kRunDirectoryOwner, path, ::geteuid());
    }
    return created;
  }
  return ksstd::CreateDirectoryForUser(path, AgentStartup::kRunDirectoryOwner);
}

void RemoveRunDirectory(const std::string& path) {
  if (path.empty()) {
    return;
  }
  std::error_code ignored;
  std::filesystem::remove_all(path, ignored);
}

void PrintConsoleMessage(const AgentStartup::AgentPolicy& policy, const char* message) {
  if (!policy.background) {
    std::cout << message << std::endl;
  }
}

Vornick::UserSettingsFactory MakeUserSettingsFactory(const ksversion::BuildVersion& buildVersion) {
  return [version = buildVersion]() -> std::shared_ptr<kssettings::ISettings> {
    return CreateUserSettingsVornick(
        version.ToString(), static_cast<kssettings::SettingsEdition>(ksclientbase::ApplicationTypeCategory()));
  };
}

const wchar_t* DescribeInitializeResult(std::int32_t result) {
  switch (result) {
    case Vornick::kPidFileNotWritten:
      return L"the process-ID file could not be written (is another daemon running on this storage?)";
    case Vornick::kNoDevice:
      return L"the device type is not known";
    case Vornick::kNameCacheFailed:
      return L"the name cache could not be created";
    case Vornick::kMachineIdFailed:
      return L"the machine ID could not be configured";
    case Vornick::kNetworkSideUnavailable:
      return L"the network side could not be reached";
    case Vornick::kNetworkLayerFailed:
      return L"the network layer could not be built";
    default:
      return L"see the lines above";
  }
}

// The daemon run. `onLauncherReady` runs in the daemon (never in the
// launcher child) once the launcher child exists, which is the first moment
// at which this process may start threads of its own.
std::int32_t RunDaemon(const AgentStartup::AgentPolicy& policy, const ksversion::BuildVersion& buildVersion,
                       const std::shared_ptr<ksconfiguration::IConfigurationHub>& configurationHub,
                       const ksstd::nn_shared_ptr<ksapplog::ILoggingImpl>& logger, char** argv,
                       const std::function<void()>& onLauncherReady) {
  {
    kssystem::Daemonizer daemonizer(kssystem::GetExecutableDirectoryNarrow(),
                                    policy.forkMode == AgentStartup::kForkIntoBackground);
    daemonizer.Daemonize();
  }

  const std::string runDirectory = ksstorage::GetRunDirectory();
  if (!CreateRunDirectory(runDirectory)) {
    kslogging::Log(kslogging::Error, L"ExecuteAgent: the run folder %1% could not be created: %2%", runDirectory,
                   std::strerror(errno));
    PrintConsoleMessage(policy, "!!! An error occurred while trying to create a run folder for the branding !!!");
  }

  const pid_t daemonProcessId = ::getpid();
  std::shared_ptr<kssystem::ProcessLauncherUnix> launcher = kssystem::CreateProcessLauncher(argv);
  if (!launcher) {
    if (::getpid() != daemonProcessId) {
      // The launcher child, whose loop has ended: it has nothing of the
      // daemon to run or to clean up, and the exit handlers and static
      // objects it shares with the daemon by the fork are the daemon's.
      ::_exit(0);
    }
    // A daemon without its launcher cannot start any program; reporting
    // success here would hide that from the service manager.
    kslogging::Log(kslogging::Error, L"ExecuteAgent: the launcher process could not be started");
    std::cerr << "ERROR: the launcher process could not be started" << std::endl;
    return 1;
  }
  if (onLauncherReady) {
    onLauncherReady();
  }

  kslogging::Log(kslogging::Verbose, L"ExecuteAgent: Startup");
  std::shared_ptr<OutOfSessionModuleManager> moduleManager = OutOfSessionModuleManager::Create();
  std::shared_ptr<Vornick> vornick = Vornick::Create(moduleManager, buildVersion, configurationHub);
  const Vornick::UserSettingsFactory userSettingsFactory = MakeUserSettingsFactory(buildVersion);

  std::int32_t initializeResult = Vornick::kInitialized;
  bool failed = false;
  try {
    initializeResult = vornick->Initialize(userSettingsFactory, policy.staticConfiguration, logger);
    if (initializeResult == Vornick::kInitialized) {
      InstallModuleMakers();
      RegisterModuleFactories(policy.performanceMeasurement, moduleManager, vornick);
      kslogging::Log(kslogging::Verbose, L"ExecuteAgent: Execute");
      vornick->Execute(policy.performanceMeasurement, policy.background);
    } else if (initializeResult == Vornick::kStoppedDuringStart) {
      // The exit code is the one the shutdown request carries.
      kslogging::Log(kslogging::Info, L"ExecuteAgent: stopped during the start");
    } else {
      failed = true;
      kslogging::Log(kslogging::Error, L"ExecuteAgent: Initialize failed with result %1%: %2%", initializeResult,
                     DescribeInitializeResult(initializeResult));
    }
  } catch (const std::exception& exception) {
    // A required object that is missing throws; the shutdown below still
    // has to run so that files and the launcher child do not outlive us.
    failed = true;
    kslogging::Log(kslogging::Error, L"ExecuteAgent: the daemon stopped on an exception: %1%", exception.what());
  }
  if (failed) {
    PrintConsoleMessage(policy, "!!! An error occurred. Daemon is going to shutdown. Please check the logfile !!!");
    // Everyone who polls the shutdown state stops as well; a failed start
    // must never end with the exit code of a successful run.
    kssystem::RequestShutdown(1);
  }

  kslogging::Log(kslogging::Verbose, L"ExecuteAgent: Shutdown");
  ShutdownWatchdog watchdog(ShutdownWatchdog::GraceTime(vornick->GetShutdownGraceSeconds()));
  // The logger's timers run on pools the central object owns.
  logger->StopRotation();
  try {
    vornick->Shutdown();
  } catch (const std::exception& exception) {
    kslogging::Log(kslogging::Error, L"ExecuteAgent: shutdown stopped on an exception: %1%", exception.what());
  }
  vornick.reset();
  moduleManager.reset();

  launcher->Shutdown();
  launcher.reset();

  // A daemon that found the process-ID file held by another one leaves that
  // daemon's run directory alone.
  if (initializeResult != Vornick::kPidFileNotWritten) {
    RemoveRunDirectory(runDirectory);
  }

  watchdog.Complete();
  std::int32_t exitCode = kssystem::GetExitCode();
  if (failed && exitCode == 0) {
    exitCode = 1;
  }
  return exitCode;
}

// Ends the temporary daemon once the process that started it has gone or a
// shutdown was requested otherwise.
class ParentWatch {
 public:
  ParentWatch(pid_t parent, std::shared_ptr<IMainLoopClock> clock) : m_Parent(parent), m_Clock(std::move(clock)) {}
  ~ParentWatch() { Stop(); }
  ParentWatch(const ParentWatch&) = delete;
  ParentWatch& operator=(const ParentWatch&) = delete;

  void Start() {
    m_Thread = std::thread([this] { Run(); });
  }

  void Stop() {
    m_Stopped.store(true);
    m_Clock->Wake();
    if (m_Thread.joinable()) {
      m_Thread.join();
    }
  }

 private:
  void Run() {
    try {
      while (!m_Stopped.load()) {
        // A parent that died makes this process a child of another one.
        if (::getppid() != m_Parent) {
          kslogging::Log(kslogging::Info, L"ExecuteAgent: process %1%, which started this daemon, is gone; stopping",
                         m_Parent);
          kssystem::RequestShutdown(0);
          return;
        }
        if (kssystem::IsShutdownRequested()) {
          return;
        }
        m_Clock->SleepUntil(m_Clock->Now() + std::chrono::seconds(1));
      }
    } catch (const std::exception& exception) {
      kslogging::Log(kslogging::Error, L"ExecuteAgent: parent watch failed: %1%", exception.what());
      kssystem::RequestShutdown(0);
    }
  }

  const pid_t m_Parent;
  const std::shared_ptr<IMainLoopClock> m_Clock;
  std::atomic<bool> m_Stopped{false};
  std::thread m_Thread;
};

}  // namespace

std::int32_t AgentStartup::ExecuteAgent(AgentPolicy policy, ksversion::BuildVersion buildVersion,
                                        const std::shared_ptr<ksconfiguration::IConfigurationHub>& configurationHub,
                                        ksstd::nn_shared_ptr<ksapplog::ILoggingImpl> logger, char** argv) {
  return RunDaemon(policy, buildVersion, configurationHub, logger, argv, {});
}

AgentStartup::SpawnResult AgentStartup::SpawnExecuteAgentAsNeeded(
    Vornick::StaticConfiguration staticConfiguration, const ksstd::nn_shared_ptr<ksapplog::ILoggingImpl>& logger,
    ksversion::BuildVersion buildVersion, const std::shared_ptr<ksconfiguration::IConfigurationHub>& configurationHub,
    char** argv) {
  return SpawnExecuteAgentAsNeeded(staticConfiguration, logger, std::move(buildVersion), configurationHub, argv,
                                   std::make_shared<SteadyMainLoopClock>());
}

AgentStartup::SpawnResult AgentStartup::SpawnExecuteAgentAsNeeded(
    Vornick::StaticConfiguration staticConfiguration, const ksstd::nn_shared_ptr<ksapplog::ILoggingImpl>& logger,
    ksversion::BuildVersion buildVersion, const std::shared_ptr<ksconfiguration::IConfigurationHub>& configurationHub,
    char** argv, const std::shared_ptr<IMainLoopClock>& clock) {
  std::shared_ptr<kshelper::DaemonRuntimeInfo::IReader> reader = ksdaemonruntime::CreateRuntimeInfoReader(
      {ksstorage::GetPidFilePath(), ksstorage::GetIpcFilePath()}, false, ksinterprocessbase::kDefaultIpcPort);
  bool running = reader->IsDaemonRunning();
  if (!running) {
    const pid_t parent = ::getpid();
    const pid_t child = ::fork();
    if (child < 0) {
      return {SpawnStatus::ForkFailed, errno};
    }
    if (child == 0) {
      reader.reset();
      const AgentPolicy policy{kStayInForeground, staticConfiguration, false, true};
      // Started only once the launcher child has been forked: a fork with a
      // second thread alive may leave the launcher child with a lock that
      // thread held.
      ParentWatch watch(parent, clock);
      const std::int32_t exitCode =
          RunDaemon(policy, buildVersion, configurationHub, logger, argv, [&watch] { watch.Start(); });
      watch.Stop();
      return {SpawnStatus::TemporaryDaemonEnded, exitCode};
    }
    for (int check = 0; check < kSpawnChecks; ++check) {
      running = reader->IsDaemonRunning();
      if (running) {
        break;
      }
      clock->SleepUntil(clock->Now() + std::chrono::seconds(1));
    }
  }
  return {running ? SpawnStatus::DaemonRunning : SpawnStatus::DaemonNotReached, 0};
}

std::chrono::seconds ShutdownWatchdog::GraceTime(std::int64_t moduleGraceSeconds) {
  const std::int64_t limit = (kMaxGraceTime - kBaseGraceTime).count();
  const std::int64_t modules = moduleGraceSeconds < 0 ? 0 : std::min(moduleGraceSeconds, limit);
  return std::chrono::seconds(modules) + kBaseGraceTime;
}

ShutdownWatchdog::ShutdownWatchdog(std::chrono::seconds graceTime)
    : ShutdownWatchdog(graceTime, std::make_shared<SteadyMainLoopClock>(), [] { ::kill(::getpid(), SIGKILL); }) {}

ShutdownWatchdog::ShutdownWatchdog(std::chrono::seconds graceTime, std::shared_ptr<IMainLoopClock> clock,
                                   ExpiryAction onExpiry)
    : m_GraceTime(std::min(graceTime, kMaxGraceTime)),
      m_Clock(std::move(clock)),
      m_OnExpiry(std::move(onExpiry)),
      m_Completed(m_Completion.get_future()) {
  m_Thread = std::thread([this] { Run(); });
}

ShutdownWatchdog::~ShutdownWatchdog() { Complete(); }

void ShutdownWatchdog::Complete() {
  if (m_CompleteCalled) {
    return;
  }
  m_CompleteCalled = true;
  m_Completion.set_value();
  m_Clock->Wake();
  if (m_Thread.joinable()) {
    m_Thread.join();
  }
}

void ShutdownWatchdog::Run() {
  try {
    kslogging::Log(kslogging::Verbose, L"ExecuteAgent: Shutdown watchdog started, grace time is %1% seconds",
                   m_GraceTime.count());
    const IMainLoopClock::TimePoint deadline = m_Clock->Now() + m_GraceTime;
    while (m_Completed.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
      if (m_Clock->Now() >= deadline) {
        kslogging::Log(kslogging::Info, L"ExecuteAgent: Shutdown watchdog expired!");
        if (m_OnExpiry) {
          m_OnExpiry();
        }
        return;
      }
      m_Clock->SleepUntil(deadline);
    }
    kslogging::Log(kslogging::Info, L"ExecuteAgent: Shutdown complete");
  } catch (const std::exception& exception) {
    kslogging::Log(kslogging::Error, L"ExecuteAgent: shutdown watchdog failed: %1%", exception.what());
  }
}

}  // namespace ksvornick
