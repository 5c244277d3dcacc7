#include "agent/framework/vornick.h"

#include "agent/framework/access_control.h"
#include "agent/framework/agent_ipc_endpoint.h"
#include "agent/framework/audit_log_controller.h"
#include "agent/framework/chat_consumer.h"
#include "agent/framework/instant_support_consumer.h"
#include "agent/framework/inter_process_vornick_endpoint.h"
#include "agent/framework/jump_gate_enrollment.h"
#include "agent/framework/jump_gate_wipe_manager.h"
#include "agent/framework/ks_network.h"
#include "agent/framework/managed_device.h"
#include "agent/framework/mid_configuration.h"
#include "agent/framework/network_control.h"
#include "agent/framework/network_layer.h"
#include "agent/framework/opt_out_manager.h"
#include "agent/framework/out_of_session_module_manager.h"
#include "agent/framework/remote_settings_handler.h"
#include "agent/framework/session_management_connector.h"
#include "agent/framework/session_manager_vornick.h"
#include "agent/framework/sessions/current_device.h"
#include "agent/framework/stand_in_vornick_factory.h"
#include "agent/framework/state/management_policy.h"
#include "agent/framework/state_exporter.h"
#include "agent/framework/statistics_configuration.h"
#include "agent/framework/statistics_events_sender.h"
#include "agent/framework/tick_watchdog_notifier.h"
#include "agent/framework/vornick_device.h"
#include "agent/startup/branding.h"
#include "agent/startup/storage_layout.h"
#include "base/applog/logging_impl.h"
#include "base/basic_io_service.h"
#include "base/log_format.h"
#include "base/string_conversion.h"
#include "ipc/daemon_runtime_info.h"
#include "settings/agent/log_settings_store.h"
#include "settings/agent/user_settings_accessors.h"
#include "settings/clientbase/process_control.h"
#include "settings/core/settings_interfaces.h"
#include "system/named_thread.h"
#include "system/process/signal_handler.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <exception>
#include <filesystem>
#include <iostream>
#include <stdexcept>
#include <string>
#include <system_error>
#include <utility>

namespace ksvornick {

namespace {

// The daemon's clock: a termination signal ends the current tick at once, so
// SIGTERM to exit does not wait for the next second.
std::shared_ptr<IMainLoopClock> MakeMainLoopClock() {
  auto clock = std::make_shared<SteadyMainLoopClock>();
  clock->WakeOnSignals();
  return clock;
}

constexpr wchar_t kWorkerThreadPrefix[] = L"VornickWorkerThread";
constexpr char kMaxLogFileSizeKey[] = "MaxLogFileSize";
constexpr wchar_t kSessionPasswordTextKey[] = L"SessionPasswordText";
constexpr wchar_t kEnableVornickConfigurationKey[] = L"EnableVornickConfiguration";
constexpr std::int32_t kStopStateFinal = 3;
constexpr auto kWorkerStopTimeout = std::chrono::nanoseconds(5000000000);

bool Has(IVornickDevice& device, DeviceFeature feature) {
  return device.HasFeature(static_cast<std::int32_t>(feature));
}

// The non-null error is how a missing required object shows itself; it must
// reach the daemon run, so the optional-object guard below lets it through.
bool IsNonNullError(const std::logic_error& error) {
  return std::strcmp(error.what(), "nn_checked nullable is null") == 0;
}

// Runs `make` for an object the daemon can run without: an exception is
// logged and the object left out.
template <typename Make>
auto MakeOptional(const wchar_t* what, Make&& make) -> decltype(make()) {
  try {
    return make();
  } catch (const std::logic_error& error) {
    if (IsNonNullError(error)) {
      throw;
    }
    kslogging::Log(kslogging::Error, L"[Vornick] Creating %1% failed, going on without it: %2%", what,
                   ksstd::Utf8ToWide(error.what()));
  } catch (const std::exception& error) {
    kslogging::Log(kslogging::Error, L"[Vornick] Creating %1% failed, going on without it: %2%", what,
                   ksstd::Utf8ToWide(error.what()));
  } catch (...) {
    kslogging::Log(kslogging::Error, L"[Vornick] Creating %1% failed, going on without it", what);
  }
  return {};
}

// For calls during the shutdown: one component that throws must not keep
// the others (above all the worker pool) from being released.
template <typename Call>
void Guarded(const wchar_t* what, Call&& call) {
  try {
    call();
  } catch (const std::exception& error) {
    kslogging::Log(kslogging::Error, L"[Vornick] Shutdown: %1% failed: %2%", what, ksstd::Utf8ToWide(error.what()));
  } catch (...) {
    kslogging::Log(kslogging::Error, L"[Vornick] Shutdown: %1% failed", what);
  }
}

std::uint64_t WorkerThreadCount() {
  const long online = ::sysconf(_SC_NPROCESSORS_ONLN);
  return std::max<std::uint64_t>(2, online > 0 ? static_cast<std::uint64_t>(online) : 0);
}

std::string ExecutableFileName() {
  std::error_code error;
  const std::filesystem::path path = std::filesystem::read_symlink("/proc/self/exe", error);
  return error ? std::string() : path.filename().string();
}

}  // namespace

std::shared_ptr<IVornickDevice> GetCurrentVornickDevice() { return GetCurrentDevice().lock(); }

std::shared_ptr<Vornick> Vornick::Create(std::shared_ptr<IOutOfSessionModuleManager> moduleManager,
                                         const ksversion::BuildVersion& buildVersion,
                                         const std::shared_ptr<ksconfiguration::IConfigurationHub>& configurationHub) {
  return Create(std::move(moduleManager), buildVersion, configurationHub, VornickOptions{});
}

std::shared_ptr<Vornick> Vornick::Create(std::shared_ptr<IOutOfSessionModuleManager> moduleManager,
                                         const ksversion::BuildVersion& buildVersion,
                                         const std::shared_ptr<ksconfiguration::IConfigurationHub>& configurationHub,
                                         VornickOptions options) {
  return std::shared_ptr<Vornick>(
      new Vornick(std::move(moduleManager), buildVersion, configurationHub, std::move(options)));
}

Vornick::Vornick(std::shared_ptr<IOutOfSessionModuleManager> moduleManager, const ksversion::BuildVersion& buildVersion,
                 const std::shared_ptr<ksconfiguration::IConfigurationHub>& configurationHub, VornickOptions options)
    : m_BuildVersion(buildVersion),
      m_ConfigurationHub(configurationHub),
      m_ModuleManager(std::move(moduleManager)),
      m_Factory(options.factory ? std::move(options.factory) : std::make_shared<StandInVornickFactory>()),
      m_Clock(options.clock ? std::move(options.clock) : MakeMainLoopClock()),
      m_ProcessControl(options.processControl ? std::move(options.processControl)
                                              : std::make_shared<ksclientbase::ProcessControlFacade>()),
      m_NetworkSideTimeout(options.networkSideTimeout) {
  m_WorkerPool = ksasyncwrapper::BasicIOService::Create(
      WorkerThreadCount(),
      [](std::uint64_t index) { kssystem::RunNamedThread(kWorkerThreadPrefix + std::to_wstring(index)); }, "");
}

Vornick::~Vornick() {
  // Destroying a pool whose workers still run ends the process; an owner
  // that never got to Shutdown (an exception out of Initialize) must not
  // turn that into a crash.
  if (!m_WorkerPool || m_WorkerPool->IsStopped()) {
    return;
  }
  if (m_WorkerPool->RunningInWorkerThread()) {
    // A worker cannot join itself, and destroying the pool under running
    // workers ends the process: the pool is left to the process end.
    static_cast<void>(new std::shared_ptr<ksasyncwrapper::IIOServiceImpl>(std::move(m_WorkerPool)));
    return;
  }
  Guarded(L"stopping the worker pool", [this] {
    m_WorkerPool->Stop(kWorkerStopTimeout);
    m_WorkerPool->DestroyIOService();
  });
}

std::int32_t Vornick::Initialize(const UserSettingsFactory& userSettingsFactory,
                                 StaticConfiguration staticConfiguration,
                                 const ksstd::nn_shared_ptr<ksapplog::ILoggingImpl>& logger) {
  m_Logger = logger.as_nullable();
  MakeOptional(L"the processor dispatch", [this] {
    m_Factory->InitializeProcessorDispatch();
    return 0;
  });
  logger->SetLogLevel(0);

  if (const std::int32_t result = WriteRuntimeInfo(*logger); result != kInitialized) {
    return result;
  }
  if (const std::int32_t result = InitNetwork(staticConfiguration); result != kInitialized) {
    return result;
  }
  ApplyLogSettings(*logger);
  if (const std::int32_t result = DetectDevice(); result != kInitialized) {
    std::cerr << "[Vornick] was started on an unknown device!" << std::endl;
    return result;
  }
  m_WatchdogNotifier = MakeOptional(L"the watchdog notifier", [this] { return m_Factory->CreateWatchdogNotifier(); });
  StartNetwork(*logger);
  ksshared::SetProcessUserSettings(userSettingsFactory());
  if (const std::int32_t result = InitIpc(); result != kInitialized) {
    return result;
  }
  InitManagementPolicy();
  InitStateExporter();
  InitManagedDevice();
  m_ManagementPolicy->InitManagedDevice();
  m_ManagementPolicy->ApplyPolicyForManagementState();
  CreateJumpGateEnrollment();

  // Only now is the daemon of any use to the service manager; a readiness
  // sent earlier would hide a start that failed after it.
  if (m_WatchdogNotifier) {
    m_WatchdogNotifier->NotifyReady();
  }
  return kInitialized;
}

std::int32_t Vornick::WriteRuntimeInfo(ksapplog::ILoggingImpl& logger) {
  std::shared_ptr<kshelper::DaemonRuntimeInfo::IWriter> writer;
  try {
    writer = m_Factory->CreateRuntimeInfoWriter();
  } catch (const std::exception& error) {
    kslogging::Log(kslogging::Error, L"[Vornick] Could not create the runtime-info writer: %1%",
                   ksstd::Utf8ToWide(error.what()));
  }
  if (writer) {
    m_RuntimeInfoProvider = std::make_shared<kshelper::DaemonRuntimeInfo::Provider>();
    m_RuntimeInfoProvider->writer = writer;
    kshelper::DaemonRuntimeInfo::SetProvider(m_RuntimeInfoProvider);
  }
  if (!writer || !writer->WritePid(static_cast<std::uint32_t>(::getpid()))) {
    const std::string path = writer ? writer->GetPidFilePath().string() : std::string();
    logger.SetState(1);
    std::cerr << "[Vornick] Could not write pid file in " << path << std::endl;
    kslogging::Log(kslogging::Error, L"[Vornick] Could not write pid file in %1%", ksstd::Utf8ToWide(path));
    return kPidFileNotWritten;
  }
  return kInitialized;
}

std::int32_t Vornick::InitNetwork(StaticConfiguration staticConfiguration) {
  const std::weak_ptr<Vornick> weakSelf = weak_from_this();
  NetworkLayerParameters parameters;
  parameters.networkMode = kFrameworkNetworkMode;
  parameters.buildVersion = m_BuildVersion;
  parameters.statisticsConfigurationFactory = [weakSelf](const std::shared_ptr<kssettings::ISettings>& settings,
                                                         const std::shared_ptr<ksconfiguration::IConfigurationHub>& hub)
      -> std::weak_ptr<ksclientstatistics::StatisticsConfigurationAdapter> {
    const std::shared_ptr<Vornick> self = weakSelf.lock();
    if (!self) {
      return {};
    }
    std::shared_ptr<ksclientstatistics::StatisticsConfigurationAdapter> configuration = MakeOptional(
        L"the statistics configuration", [&] { return self->m_Factory->CreateStatisticsConfiguration(settings, hub); });
    std::lock_guard lock(self->m_NetworkCallbackMutex);
    self->m_ConfigurationHub = hub;
    self->m_StatisticsConfiguration = configuration;
    return configuration;
  };
  parameters.machineSettingsCreated = [weakSelf, staticConfiguration] {
    if (const std::shared_ptr<Vornick> self = weakSelf.lock()) {
      self->OnMachineSettingsCreated(staticConfiguration);
    }
  };
  NetworkLayerObjects objects;
  try {
    objects = m_Factory->GetNetworkLayer().Initialize(parameters);
  } catch (const std::exception& error) {
    kslogging::Log(kslogging::Error, L"[Vornick] The network layer could not be built: %1%",
                   ksstd::Utf8ToWide(error.what()));
    return kNetworkLayerFailed;
  }
  m_Network = std::move(objects.network);
  m_NetworkControl = std::move(objects.networkControl);
  return kInitialized;
}

void Vornick::OnMachineSettingsCreated(StaticConfiguration staticConfiguration) {
  if (staticConfiguration == StaticConfiguration::Enabled) {
    ReadStaticConfiguration();
    return;
  }
  const std::optional<std::int64_t> enabled = m_Factory->ReadMachineSettingsFileInteger(kEnableVornickConfigurationKey);
  if (enabled && *enabled != 0) {
    ReadStaticConfiguration();
  }
}

void Vornick::ReadStaticConfiguration() {
  const std::string& path = ksstorage::GetStaticConfigurationPath();
  const std::wstring widePath = ksstd::Utf8ToWide(path);
  kslogging::Log(kslogging::Info, L"[VORNICK] Parsing of the configuration file %1%.", widePath);
  const std::optional<std::int32_t> result = m_Factory->RunStaticConfiguration(path, GetGlobalSettings());
  if (!result) {
    kslogging::Log(kslogging::Error, L"[VORNICK] No parser for the configuration file %1% available", widePath);
    return;
  }
  switch (*result) {
    case 1:
      kslogging::Log(kslogging::Error, L"[VORNICK] Parsing of the configuration file %1% runs into a internal error.",
                     widePath);
      break;
    case 2:
      kslogging::Log(kslogging::Error, L"[VORNICK] Configuration file %1% not found", widePath);
      break;
    case 3:
      kslogging::Log(kslogging::Error,
                     L"[VORNICK] Can not write settings form the configuration file to a settings domain.");
      break;
    default:
      break;
  }
}

void Vornick::ApplyLogSettings(ksapplog::ILoggingImpl& logger) {
  const std::shared_ptr<kssettings::ISettings> settings = GetGlobalSettings();
  if (!settings) {
    return;
  }
  m_LogSettingsStore = std::make_shared<LogSettingsStore>(settings);
  logger.SetSettings(
      std::make_shared<ksapplog::ApplicationLoggingSettingsFacade>(m_LogSettingsStore, kMaxLogFileSizeKey));
}

std::int32_t Vornick::DetectDevice() {
  kslogging::Log(kslogging::Info, L"[Vornick] Initializing Vornick device");
  try {
    m_Device = m_Factory->DetectDevice(GetGlobalSettings());
  } catch (const std::exception& error) {
    m_Device.reset();
    kslogging::Log(kslogging::Error, L"[Vornick] Device detection failed: %1%", ksstd::Utf8ToWide(error.what()));
  }
  if (m_Device) {
    SetCurrentDevice(m_Device);
  }
  if (!m_Device) {
    kslogging::Log(kslogging::Error, L"[Vornick] No device information available!");
    return kNoDevice;
  }
  kslogging::Log(kslogging::Info, L"[Vornick] Vornick device is a %1%",
                 ksstd::Utf8ToWide(m_Device->GetDeviceTypeName()));
  try {
    m_MIDConfiguration = m_Factory->CreateMIDConfiguration();
    if (m_MIDConfiguration && m_MIDConfiguration->Setup(*m_Device)) {
      return kInitialized;
    }
    kslogging::Log(kslogging::Error, L"[Vornick] The machine identifiers could not be configured");
  } catch (const std::exception& error) {
    kslogging::Log(kslogging::Error, L"[Vornick] The machine identifiers could not be configured: %1%",
                   ksstd::Utf8ToWide(error.what()));
  }
  return kMachineIdFailed;
}

void Vornick::StartNetwork(ksapplog::ILoggingImpl& logger) {
  bool started = false;
  if (m_NetworkControl) {
    started = MakeOptional(L"the network start", [this] { return m_NetworkControl->Start("en", nullptr); });
  }
  if (!started) {
    logger.SetState(1);
    kslogging::Log(kslogging::Critical, L"[Vornick] Starting Network Settings failed");
  }
}

std::int32_t Vornick::InitIpc() {
  const std::shared_ptr<ksconfiguration::IConfigurationHub> hub = LockConfigurationHub();
  try {
    m_Ipc = m_Factory->CreateAgentIpc(m_NetworkControl, m_BuildVersion, hub, *m_WorkerPool);
  } catch (const std::exception& error) {
    kslogging::Log(kslogging::Error, L"[Vornick] Could not create the IPC object: %1%",
                   ksstd::Utf8ToWide(error.what()));
  }
  if (!m_Ipc) {
    kslogging::Log(kslogging::Error, L"[Vornick] No IPC object, the daemon cannot work");
    return kNetworkSideUnavailable;
  }
  InitAuditLog();
  InitSessionHandling();
  const std::shared_ptr<kssettings::ISettings> userSettings =
      ksstd::nn_checked(ksshared::GetProcessUserSettings()).as_nullable();
  m_RemoteSettingsHandler = MakeOptional(L"the remote-settings handler",
                                         [&] { return m_Factory->CreateRemoteSettingsHandler(userSettings, m_Ipc); });

  if (const std::int32_t result = ConnectToNetworkSide(); result != kInitialized) {
    return result;
  }
  m_Ipc->SetReadyToProcessCommands(true);

  bool nameCache = false;
  try {
    nameCache = m_Factory->InitializeNameCache();
  } catch (const std::exception& error) {
    kslogging::Log(kslogging::Error, L"[Vornick] Name cache: %1%", ksstd::Utf8ToWide(error.what()));
  }
  if (!nameCache) {
    kslogging::Log(kslogging::Error, L"[Vornick] Conuld not initialize the name cache!");
    return kNameCacheFailed;
  }
  InitIpcSettingsAndClock();
  return kInitialized;
}

// kNetworkSideUnavailable when the network side did not answer in time,
// kStoppedDuringStart when a shutdown was requested meanwhile (a SIGTERM
// during the start must not wait out the whole time limit). Either way the
// attempt is released, so that no worker stays blocked in it.
std::int32_t Vornick::ConnectToNetworkSide() {
  // -1 while the answer is outstanding, else 0 or 1. Shared with the
  // callback, which may come after this function gave up.
  const auto answer = std::make_shared<std::atomic<int>>(-1);
  const std::shared_ptr<IMainLoopClock> clock = m_Clock;
  m_Ipc->ConnectToNetworkSide([answer, clock](bool connected) {
    answer->store(connected ? 1 : 0);
    clock->Wake();
  });
  const IMainLoopClock::TimePoint deadline = m_Clock->Now() + m_NetworkSideTimeout;
  bool stopped = false;
  while (answer->load() < 0 && m_Clock->Now() < deadline) {
    if (m_ProcessControl->IsShutdownRequested()) {
      stopped = true;
      break;
    }
    // Signals and RequestShutdown wake the clock; the tick only bounds the
    // wait should a request come without a wake-up.
    m_Clock->SleepUntil(std::min(deadline, m_Clock->Now() + kTick));
  }
  const int result = answer->load();
  if (result < 0) {
    if (stopped) {
      kslogging::Log(kslogging::Info, L"[Vornick] Stopped while waiting for the network side");
    } else {
      kslogging::Log(kslogging::Error, L"[Vornick] The network side did not answer within %1% ms",
                     m_NetworkSideTimeout.count());
    }
    m_Ipc->StopCommunication(kStopStateFinal);
    return stopped ? kStoppedDuringStart : kNetworkSideUnavailable;
  }
  if (result == 0) {
    kslogging::Log(kslogging::Warning, L"[Vornick] Could not connect to the network side");
  }
  return kInitialized;
}

void Vornick::InitAuditLog() {
  m_AuditLogController = MakeOptional(L"the audit-log controller", [this] {
    return m_Factory->CreateAuditLogController(ksshared::GetProcessUserSettings(), m_Ipc);
  });
}

void Vornick::InitSessionHandling() {
  SessionManagerInputs inputs;
  inputs.moduleManager = m_ModuleManager;
  inputs.workerPool = m_WorkerPool;
  inputs.settings = GetGlobalSettings();
  inputs.auditLogController = m_AuditLogController;
  inputs.ipc = m_Ipc;
  m_SessionManager = MakeOptional(L"the session manager", [&] { return m_Factory->CreateSessionManager(inputs); });
  const IpcCommandHandlers handlers = MakeOptional(
      L"the IPC command handlers", [this] { return m_Factory->CreateCommandHandlers(m_Ipc, GetGlobalSettings()); });
  m_ControlCommandHandler = handlers.control;
  m_MeetingCommandHandler = handlers.meeting;
  m_SessionCommandHandler = handlers.session;
  m_KSCommandHandler = handlers.ks;
}

void Vornick::InitIpcSettingsAndClock() {
  if (!m_Ipc) {
    kslogging::Log(kslogging::Error, L"[Vornick]: No ipc object!");
    return;
  }
  MakeOptional(L"the general statistics", [this] {
    m_Factory->SendGeneralStatistic(*m_Ipc, 33, m_BuildVersion.GetMajor());
    m_Factory->SendGeneralStatistic(*m_Ipc, 34, m_BuildVersion.GetMinor());
    m_Factory->SendGeneralStatistic(*m_Ipc, 35, m_BuildVersion.GetBuild());
    return 0;
  });
  const std::shared_ptr<kssettings::ISettings> settings = GetGlobalSettings();
  if (!settings) {
    kslogging::Log(kslogging::Error, L"[Vornick]: No settings object!");
    return;
  }
  if (!m_Ipc->HasClock()) {
    kslogging::Log(kslogging::Error, L"[Vornick]: No clock object!");
    return;
  }
  std::shared_ptr<ksclientstatistics::StatisticsConfigurationAdapter> configuration = GetStatisticsConfiguration();
  m_StatisticsEventsSender = MakeOptional(L"the statistics events sender", [&] {
    return m_Factory->CreateStatisticsEventsSender(settings, m_BuildVersion, m_Ipc, configuration);
  });
  m_OptOutManager = MakeOptional(L"the opt-out manager", [&] {
    return m_Factory->CreateOptOutManager(configuration, settings, LockConfigurationHub());
  });
}

// The policy reaches what this object holds only through these hooks, each
// holding this object weakly, so it never keeps the core alive.
void Vornick::InitManagementPolicy() {
  const std::weak_ptr<Vornick> weakSelf = weak_from_this();
  auto withSelf = [weakSelf](auto getter) {
    return [weakSelf, getter]() -> decltype(getter(std::declval<Vornick&>())) {
      if (const std::shared_ptr<Vornick> self = weakSelf.lock()) {
        return getter(*self);
      }
      return {};
    };
  };
  ManagementHooks hooks;
  hooks.globalSettings = withSelf([](Vornick& self) { return self.GetGlobalSettings(); });
  hooks.userSettings = [] { return ksshared::GetProcessUserSettings(); };
  hooks.hasDeviceFeature = [weakSelf](std::int32_t feature) {
    const std::shared_ptr<Vornick> self = weakSelf.lock();
    return self && self->m_Device && self->m_Device->HasFeature(feature);
  };
  hooks.subscribeSessionEnded = [weakSelf](std::function<void()> handler) -> ksstd::SignalConnection {
    const std::shared_ptr<Vornick> self = weakSelf.lock();
    if (!self || !self->m_SessionManager) {
      return {};
    }
    return self->m_SessionManager->sessionEnded.Connect(
        [handler = std::move(handler)](int, unsigned long) { handler(); });
  };
  hooks.stateExporter = withSelf([](Vornick& self) { return self.m_StateExporter; });
  hooks.managedDevice = withSelf([](Vornick& self) { return self.m_ManagedDevice; });
  hooks.networkControlState = [weakSelf]() -> std::int32_t {
    const std::shared_ptr<Vornick> self = weakSelf.lock();
    return self && self->m_NetworkControl ? self->m_NetworkControl->GetState()
                                          : ksnetwork::INetworkControl::kStateOffline;
  };
  hooks.statisticsSender = withSelf([](Vornick& self) -> std::shared_ptr<ksvornickstatistics::IStatisticsSender> {
    return self.m_StatisticsEventsSender;
  });
  // The password strength and session-password renewal of the
  // authentication, the first-generation registration of the network object
  // and the control center's migration signal join as those parts come.
  m_ManagementPolicy = ManagementPolicy::Create(std::move(hooks));
  m_ManagementPolicy->InitPasswordPolicy();
}

void Vornick::InitStateExporter() {
  const std::shared_ptr<ksconfig::NetworkManagedDevice> managedDevice = GetNetworkManagedDevice();
  const std::shared_ptr<MDv2::IManagedDeviceInterface> managedDeviceInterface =
      managedDevice ? managedDevice->GetManagedDeviceInterface() : nullptr;
  const std::shared_ptr<kssettings::ISettings> userSettings = ksshared::GetProcessUserSettings();
  std::string sessionPassword;
  if (userSettings && userSettings->IsPropertyRegistered(kSessionPasswordTextKey)) {
    sessionPassword = ksstd::WideToUtf8(userSettings->GetString(kSessionPasswordTextKey));
  }
  m_StateExporter = MakeOptional(L"the state exporter", [&] {
    return m_Factory->CreateStateExporter(m_Device->GetInfoFilePath(), userSettings, managedDeviceInterface,
                                          sessionPassword);
  });
  if (!m_StateExporter) {
    kslogging::Log(kslogging::Error, L"[Vornick]: Cannot create StateExporter");
    return;
  }
  const bool started = MakeOptional(L"the state exporter's start", [this] {
    m_StateExporter->Start();
    return true;
  });
  if (!started) {
    m_StateExporter.reset();
  }
}

void Vornick::InitManagedDevice() {
  m_ManagedDevice = MakeOptional(L"the managed-device facade", [this] {
    return m_Factory->CreateManagedDevice(GetGlobalSettings(), GetNetworkManagedDevice());
  });
}

void Vornick::CreateJumpGateEnrollment() {
  const std::shared_ptr<kssettings::ISettings> settings = ksstd::nn_checked(GetGlobalSettings()).as_nullable();
  m_JumpGateEnrollment =
      MakeOptional(L"the jump-gate enrollment", [&] { return m_Factory->CreateJumpGateEnrollment(m_Ipc, settings); });
}

std::int32_t Vornick::Execute(bool performanceMeasurement, bool background) {
  if (!m_Device) {
    kslogging::Log(kslogging::Error, L"[Vornick] Execute: no device class available");
    return m_ProcessControl->GetExitCode();
  }
  std::vector<OutOfSessionModuleType> modules = SelectModules(performanceMeasurement);
  SetUpJumpGate(modules);
  LogModuleStatuses(modules);
  if (Has(*m_Device, DeviceFeature::InstantSupport)) {
    InitAccessControl();
    RegisterForInstantSupportModified();
  }
  if (Has(*m_Device, DeviceFeature::RemoteScreen) || Has(*m_Device, DeviceFeature::InstantSupport)) {
    InitSessionManagementConnector();
  }
  if (!background) {
    if (m_StateExporter) {
      m_StateExporter->SetStandardOutput(true);
      m_StateExporter->PrintState();
    } else {
      kslogging::Log(kslogging::Error,
                     L"[Vornick] No StateExporter available, therefore can't write status on std out");
    }
  }
  SendStartStatistics();
  RunMainLoop();
  return m_ProcessControl->GetExitCode();
}

std::vector<OutOfSessionModuleType> Vornick::SelectModules(bool performanceMeasurement) {
  using T = OutOfSessionModuleType;
  IVornickDevice& device = *m_Device;
  std::vector<T> modules;
  const auto add = [&modules](std::initializer_list<T> types) { modules.insert(modules.end(), types); };
  if (Has(device, DeviceFeature::NearbyAssignment)) {
    add({T::AvahiHandler});
  }
  if (Has(device, DeviceFeature::RemoteSettings)) {
    add({T::IoTRemoteSettings});
  }
  if (Has(device, DeviceFeature::Monitoring)) {
    add({T::PlatformProviderCommunication, T::MonitoringController});
  }
  if (Has(device, DeviceFeature::MonitoringV2)) {
    add({T::IoTMonitoringV2});
  }
  if (Has(device, DeviceFeature::ImplicitUnassignment)) {
    add({T::ImplicitUnassignment});
  }
  const bool remoteScreen = Has(device, DeviceFeature::RemoteScreen);
  const bool instantSupport = Has(device, DeviceFeature::InstantSupport);
  if (remoteScreen) {
    add({T::RemoteScreenDesktopManagement, T::ChannelProvider, T::XSessionHandler, T::FreeDesktopPortalModule});
  }
  if (remoteScreen || instantSupport) {
    add({T::RemoteScreenAppCommunication, T::AugmentRCSession});
  }
  if (instantSupport) {
    add({T::IoTInstantSupport, T::IoTChat, T::IoTChatManager});
  }
  if (Has(device, DeviceFeature::SoftwareUpdate)) {
    add({T::SoftwareUpdater, T::SoftwareReporting});
  }
  if (Has(device, DeviceFeature::IoTMonitor)) {
    add({T::Broker, T::IotApi, T::CommunicationModule, T::RemoteSensorConfiguration, T::ManagerCommandHandler,
         T::AgentConfiguration});
  }
  if (performanceMeasurement) {
    add({T::PerformanceMeasurement});
  }
  return modules;
}

void Vornick::SetUpJumpGate(std::vector<OutOfSessionModuleType>& modules) {
  const std::shared_ptr<IOutOfSessionModuleConsumer> jumpGate =
      m_ModuleManager->GetModule(OutOfSessionModuleType::JumpGateModule);
  if (!jumpGate) {
    kslogging::Log(kslogging::Error, L"[Vornick] Could not get JumpGateModuleConsumer.");
  } else {
    m_JumpGateWipeManager =
        MakeOptional(L"the jump-gate wipe manager", [&] { return m_Factory->CreateJumpGateWipeManager(jumpGate); });
  }

  if (!Has(*m_Device, DeviceFeature::AgentlessAccess)) {
    if (m_JumpGateWipeManager) {
      m_JumpGateWipeManager->RunImmediateWipe();
    }
    if (m_JumpGateEnrollment) {
      m_JumpGateEnrollment->StartUnenrollmentWatch();
    }
    return;
  }

  modules.push_back(OutOfSessionModuleType::JumpGateModule);
  const std::shared_ptr<ksconfig::NetworkManagedDevice> managedDevice = GetNetworkManagedDevice();
  const std::shared_ptr<MDv2::IManagedDeviceModule> module =
      managedDevice ? managedDevice->GetManagedDeviceModule() : nullptr;
  if (module && m_JumpGateWipeManager) {
    m_JumpGateWipeManager->SetManagedDeviceModule(module);
  }
  if (!m_JumpGateEnrollment) {
    return;
  }
  // The sender, not this object: the subscription may fire on any thread
  // while the shutdown releases members.
  const std::weak_ptr<ksvornickstatistics::StatisticsEventsSender> sender = m_StatisticsEventsSender;
  m_StatisticsSubscriptions.push_back(m_JumpGateEnrollment->SubscribeEnrollmentState([sender](std::int32_t oldState,
                                                                                              std::int32_t newState) {
    if (oldState == newState) {
      return;
    }
    try {
      if (const auto locked = sender.lock()) {
        locked->SetJumpGateEnrolled(newState != 0);
        locked->SendEvent(ksvornickstatistics::StatisticsEventsSender::kJumpGateEvent);
      }
    } catch (const std::exception& error) {
      kslogging::Log(kslogging::Error, L"[Vornick] JumpGate statistics failed: %1%", ksstd::Utf8ToWide(error.what()));
    }
  }));
  if (!module || !GetGlobalSettings()) {
    kslogging::Log(kslogging::Error,
                   L"[Vornick] JumpGate: Not able to retrieve MDv2 module. JumpGate cannot be enrolled.");
    return;
  }
  m_JumpGateEnrollment->StartEnrollmentWatch(module);
}

void Vornick::LogModuleStatuses(const std::vector<OutOfSessionModuleType>& modules) {
  m_ModuleManager->StartModules(modules);
  const OutOfSessionModuleStates states = m_ModuleManager->GetModuleStates();
  std::wstring text;
  if (states.empty()) {
    text = L"(none)";
  }
  for (const auto& [type, state] : states) {
    text += L"\nOOS Module \"" + ksstd::Utf8ToWide(OutOfSessionModuleTypeToString(type)) + L"\": \"" +
            ksstd::Utf8ToWide(OutOfSessionModuleStateToString(state)) + L"\"";
  }
  kslogging::Log(kslogging::Verbose, L"[Vornick] Module Statuses: %1%", text);
}

void Vornick::InitAccessControl() {
  const std::shared_ptr<IOutOfSessionModuleConsumer> appCommunication =
      m_ModuleManager->GetModule(OutOfSessionModuleType::RemoteScreenAppCommunication);
  const std::shared_ptr<IOutOfSessionModuleConsumer> agentConfiguration =
      m_ModuleManager->GetModule(OutOfSessionModuleType::AgentConfiguration);
  if (!appCommunication || !agentConfiguration) {
    kslogging::Log(kslogging::Error, L"[VOR:InitAccessControl]: IOutOfSessionModuleConsumer instance is null");
    return;
  }
  m_AccessControl = MakeOptional(L"the access control", [&] {
    return m_Factory->CreateAccessControl(appCommunication, agentConfiguration, GetGlobalSettings());
  });
  if (m_AccessControl && m_SessionManager) {
    m_SessionManager->SetAccessControl(m_AccessControl);
  }
}

void Vornick::RegisterForInstantSupportModified() {
  const auto instantSupport = std::dynamic_pointer_cast<IInstantSupportConsumer>(
      m_ModuleManager->GetModule(OutOfSessionModuleType::IoTInstantSupport));
  if (!instantSupport) {
    kslogging::Log(kslogging::Error,
                   L"[VOR:RegisterForInstantSupportModified]: IOutOfSessionModuleConsumer instance is null");
    return;
  }
  // The module manager, not this object: the signal comes from the module's
  // own threads while the shutdown may be releasing members.
  const std::weak_ptr<IOutOfSessionModuleProvider> provider = m_ModuleManager;
  const std::weak_ptr<Vornick> weakSelf = weak_from_this();
  m_InstantSupportSubscription = instantSupport->ConnectInstantSupportModified(
      [weakSelf, provider](const std::shared_ptr<const InstantSupportInfo>& info) {
        if (weakSelf.expired()) {
          return;
        }
        try {
          const auto chat = GetModuleConsumer<IChatConsumer>(provider, OutOfSessionModuleType::IoTChat);
          if (!chat || !info) {
            return;
          }
          kslogging::Log(kslogging::Verbose,
                         L"[VOR::RegisterForInstantSupportModified]: InstantSupport modified: %1% %2%", info->number,
                         info->active);
          if (info->active && !info->text.empty()) {
            chat->NotifyChatSessionModified(info->text, info->active);
          }
        } catch (const std::exception& error) {
          kslogging::Log(kslogging::Error, L"[VOR::RegisterForInstantSupportModified]: %1%",
                         ksstd::Utf8ToWide(error.what()));
        }
      });
}

void Vornick::InitSessionManagementConnector() {
  const std::shared_ptr<IOutOfSessionModuleConsumer> appCommunication =
      m_ModuleManager->GetModule(OutOfSessionModuleType::RemoteScreenAppCommunication);
  if (!appCommunication || !m_SessionManager) {
    return;
  }
  m_SessionManagementConnector = MakeOptional(L"the session-management connector", [&] {
    return m_Factory->CreateSessionManagementConnector(appCommunication, m_SessionManager);
  });
}

void Vornick::SendStartStatistics() {
  if (!m_StatisticsEventsSender || !m_Device || !GetGlobalSettings()) {
    kslogging::Log(kslogging::Error, L"Cannot send Statistics Events");
    return;
  }
  MakeOptional(L"the start statistics", [this] {
    ksvornickstatistics::StartStatistics values;
    values.hardwareModel = m_Device->GetHardwareModel();
    values.osName = m_Device->GetOsName();
    values.deviceTypeName = m_Device->GetDeviceTypeName();
    values.packageName = ksbranding::BrandingVornick::GetPackageName();
    values.agentVersion = ksstd::WideToUtf8(ksbranding::GetAgentVersionString());
    values.executableName = ExecutableFileName();
    values.managed = m_ManagedDevice && m_ManagedDevice->IsDeviceManaged();
    values.managedV2 = m_ManagedDevice && m_ManagedDevice->IsDeviceManagedV2();
    values.agentlessAccess = Has(*m_Device, DeviceFeature::AgentlessAccess);
    m_StatisticsEventsSender->SetStartStatistics(values);
    m_StatisticsEventsSender->SendEvent(ksvornickstatistics::StatisticsEventsSender::kStartEvent);
    m_StatisticsEventsSender->SendEvent(ksvornickstatistics::StatisticsEventsSender::kJumpGateEvent);
    return 0;
  });
}

void Vornick::RunMainLoop() {
  while (!m_ProcessControl->IsShutdownRequested() &&
         !(m_NetworkControl && m_NetworkControl->GetState() == ksnetwork::INetworkControl::kStateShutDown)) {
    if (m_WatchdogNotifier) {
      m_WatchdogNotifier->Feed();
    }
    // Children the daemon registered (programs it started) are reaped here,
    // outside the signal context, so none stays a zombie.
    kssystem::SignalHandler::HandleSigChld();
    m_Clock->SleepUntil(m_Clock->Now() + kTick);
  }
}

void Vornick::RequestShutdown(std::int32_t exitCode) {
  m_ProcessControl->RequestShutdown(exitCode);
  m_Clock->Wake();
}

void Vornick::Shutdown() {
  if (m_ShutDown) {
    return;
  }
  m_ShutDown = true;

  if (m_ModuleManager) {
    Guarded(L"stopping the modules", [this] { m_ModuleManager->ShutdownModules(); });
    m_ModuleManager.reset();
  }
  m_StatisticsEventsSender.reset();
  if (m_ManagementPolicy) {
    m_ManagementPolicy->DropStatisticsSubscriptions();
  }
  for (ksstd::SignalConnection& connection : m_StatisticsSubscriptions) {
    connection.Disconnect();
  }
  m_StatisticsSubscriptions.clear();
  if (m_StateExporter) {
    Guarded(L"the offline report", [this] { m_StateExporter->ReportOfflineAndUnassigned(); });
    m_StateExporter.reset();
  }
  m_AuditLogController.reset();
  m_WatchdogNotifier.reset();
  m_WorkerPool->Stop(kWorkerStopTimeout);
  m_WorkerPool->DestroyIOService();
  if (m_Logger) {
    Guarded(L"stopping the log timers", [this] { m_Logger->StopRotation(); });
  }
  if (m_Ipc) {
    Guarded(L"stopping the IPC", [this] { m_Ipc->StopCommunication(kStopStateFinal); });
  }
  m_SessionManager.reset();
  m_ControlCommandHandler.reset();
  m_MeetingCommandHandler.reset();
  m_SessionCommandHandler.reset();
  m_KSCommandHandler.reset();
  m_Device.reset();
  m_JumpGateEnrollment.reset();
  m_JumpGateWipeManager.reset();
  {
    std::lock_guard lock(m_NetworkCallbackMutex);
    m_StatisticsConfiguration.reset();
  }
  ksshared::SetProcessUserSettings(nullptr);
  if (m_NetworkControl) {
    Guarded(L"stopping the network control", [this] { m_NetworkControl->Stop(); });
    m_NetworkControl.reset();
  }
  {
    std::lock_guard lock(m_NetworkCallbackMutex);
    m_ConfigurationHub.reset();
  }
  m_OptOutManager.reset();
  m_Network.reset();
  Guarded(L"releasing the network layer", [this] { m_Factory->GetNetworkLayer().Release(); });
}

std::int64_t Vornick::GetShutdownGraceSeconds() {
  return m_ModuleManager ? m_ModuleManager->GetShutdownGraceSeconds() : 0;
}

bool Vornick::HasDeviceFeature(std::int32_t feature) { return m_Device && m_Device->HasFeature(feature); }

std::weak_ptr<ksasyncwrapper::IIOServiceImpl> Vornick::GetWorkerPool() { return m_WorkerPool; }
std::weak_ptr<IVornickDevice> Vornick::GetDevice() { return m_Device; }
std::weak_ptr<IManagedDevice> Vornick::GetManagedDevice() { return m_ManagedDevice; }
std::weak_ptr<ksconfig::KSNetwork> Vornick::GetNetwork() { return m_Network; }
std::weak_ptr<ksremotesettings::IpcRemoteSettingsHandler> Vornick::GetRemoteSettingsHandler() {
  return m_RemoteSettingsHandler;
}

std::weak_ptr<ksconfiguration::IConfigurationHub> Vornick::GetConfigurationHub() {
  std::lock_guard lock(m_NetworkCallbackMutex);
  return m_ConfigurationHub;
}

std::shared_ptr<ksclientstatistics::StatisticsConfigurationAdapter> Vornick::GetStatisticsConfiguration() {
  std::lock_guard lock(m_NetworkCallbackMutex);
  return m_StatisticsConfiguration;
}

std::shared_ptr<ksconfig::NetworkManagedDevice> Vornick::GetNetworkManagedDevice() {
  return m_Network ? m_Network->GetManagedDevice() : nullptr;
}

std::weak_ptr<void> Vornick::GetManagedDeviceMonitoringObject() {
  const std::shared_ptr<ksconfig::NetworkManagedDevice> managedDevice = GetNetworkManagedDevice();
  return managedDevice ? managedDevice->GetMonitoringObject() : std::weak_ptr<void>();
}

std::weak_ptr<void> Vornick::GetNetworkMonitoringObject() {
  return m_Network ? m_Network->GetMonitoringObject() : std::weak_ptr<void>();
}

std::shared_ptr<kssettings::ISettings> Vornick::GetMachineSettings() { return GetGlobalSettings(); }

std::shared_ptr<kssettings::ISettings> Vornick::GetGlobalSettings() {
  return m_Factory->GetNetworkLayer().GetGlobalSettings();
}

std::shared_ptr<ksconfiguration::IConfigurationHub> Vornick::LockConfigurationHub() {
  std::lock_guard lock(m_NetworkCallbackMutex);
  return m_ConfigurationHub.lock();
}

}  // namespace ksvornick
