#include "agent/startup/commands/setup_context.h"

#include "agent/startup/commands/settings_synchronization.h"
#include "agent/startup/storage_layout.h"
#include "base/log_format.h"
#include "base/string_conversion.h"
#include "ipc/daemon_runtime_info.h"
#include "ipc/inter_process_base.h"
#include "ipc/ipc_connector.h"
#include "ipc/privilege_handling.h"
#include "settings/agent/standalone_settings.h"
#include "settings/agent/user_settings.h"
#include "settings/clientbase/process_control.h"
#include "settings/core/settings_interfaces.h"

#include <exception>
#include <thread>
#include <utility>

namespace ksvornick {

struct SetupContext::State {
  ksversion::BuildVersion buildVersion;
  std::shared_ptr<ksconfiguration::IConfigurationHub> configurationHub;
  std::shared_ptr<ksclientbase::IProcessControl> processControl;
  std::shared_ptr<kssettings::ISettings> settings;
  std::shared_ptr<SettingsSynchronizationHandler> synchronization;
  std::shared_ptr<kshelper::DaemonRuntimeInfo::IReader> reader;
  std::shared_ptr<kshelper::DaemonRuntimeInfo::Provider> provider;
  std::shared_ptr<ksinterprocessbase::IIpcConnector> connector;
  std::shared_ptr<ksinterprocessbase::IInterProcessBase> ipc;
  WaitFunction wait;
  IpcConnectorFactory connectorFactory;
};

namespace {

void SleepFor(std::chrono::milliseconds duration) { std::this_thread::sleep_for(duration); }

}  // namespace

SetupContext::SetupContext(const ksversion::BuildVersion& buildVersion,
                           std::shared_ptr<ksconfiguration::IConfigurationHub> configurationHub,
                           std::shared_ptr<ksclientbase::IProcessControl> processControl)
    : m_State(std::make_shared<State>()) {
  if (!processControl) {
    throw std::invalid_argument("SetupContext needs a process-control object");
  }
  m_State->buildVersion = buildVersion;
  m_State->configurationHub = std::move(configurationHub);
  m_State->processControl = std::move(processControl);
  m_State->wait = SleepFor;
  m_State->connectorFactory = CreateCommandLineIpcConnector;
}

SetupContext::~SetupContext() = default;
SetupContext::SetupContext(const SetupContext& other) : m_State(std::make_shared<State>(*other.m_State)) {}
SetupContext& SetupContext::operator=(const SetupContext& other) {
  if (this != &other) {
    m_State = std::make_shared<State>(*other.m_State);
  }
  return *this;
}

SetupContext SetupContext::AddRuntimeInfo(bool ownRuntimeLayout) const {
  // Default port 0: a daemon that has not published its port yet must read
  // as "no port", not as the usual port of some other program.
  return WithRuntimeInfoReader(ksdaemonruntime::CreateRuntimeInfoReader(
      {ksstorage::GetPidFilePath(), ksstorage::GetIpcFilePath()}, ownRuntimeLayout, 0));
}

SetupContext SetupContext::WithRuntimeInfoReader(std::shared_ptr<kshelper::DaemonRuntimeInfo::IReader> reader) const {
  SetupContext result(*this);
  result.m_State->reader = std::move(reader);
  result.m_State->provider = std::make_shared<kshelper::DaemonRuntimeInfo::Provider>();
  result.m_State->provider->reader = result.m_State->reader;
  kshelper::DaemonRuntimeInfo::SetProvider(result.m_State->provider);
  return result;
}

SetupContext SetupContext::RequireUserSettings() const {
  SetupContext result(*this);
  try {
    result.m_State->settings =
        CreateUserSettingsVornick(m_State->buildVersion.GetNarrowTextWide(), kssettings::SettingsEdition::Default);
    result.m_State->synchronization = SettingsSynchronizationHandler::Create(result.m_State->settings);
    // A connection made before this step gets the handler now.
    result.m_State->synchronization->AttachTo(m_State->ipc);
  } catch (const std::exception& error) {
    kslogging::Log(kslogging::Error, L"The user settings could not be created: %1%", ksstd::Utf8ToWide(error.what()));
    result.m_State->settings.reset();
    result.m_State->synchronization.reset();
  }
  return result;
}

SetupContext SetupContext::RequireStandaloneSettings() const {
  SetupContext result(*this);
  // These settings do not follow the daemon.
  result.m_State->synchronization.reset();
  try {
    result.m_State->settings =
        CreateStandaloneSettings(m_State->buildVersion.GetNarrowTextWide(), kssettings::SettingsEdition::Default);
  } catch (const std::exception& error) {
    kslogging::Log(kslogging::Error, L"The machine settings could not be read: %1%", ksstd::Utf8ToWide(error.what()));
    result.m_State->settings.reset();
  }
  return result;
}

SetupContext SetupContext::RequireIpcPort() const {
  const auto readPort = [this]() -> std::uint32_t {
    return m_State->reader ? m_State->reader->ReadIpcPort() : 0;
  };
  std::uint32_t port = 0;
  for (int attempt = 0; attempt < kIpcPortAttempts && port == 0; ++attempt) {
    if (m_State->processControl->IsShutdownRequested()) {
      throw SetupInterruptedException("A shutdown was requested while waiting for the IPC port.");
    }
    port = readPort();
    if (port == 0) {
      m_State->wait(kIpcPortInterval);
    }
  }
  if (port == 0) {
    port = readPort();
  }
  if (port == 0 || port > 0xFFFF) {
    throw SetupRequirementError("IPC port not available.");
  }
  SetupContext result(*this);
  std::shared_ptr<ksinterprocessbase::IIpcConnector> connector =
      m_State->connectorFactory(*this, static_cast<std::uint16_t>(port));
  if (!connector) {
    throw SetupRequirementError("IPC port not available.");
  }
  // The connector makes its IPC object the process's current one before it
  // connects. Registered now, the handler sees the daemon's first changes,
  // which may arrive while the connection is being finalised.
  const std::shared_ptr<SettingsSynchronizationHandler>& synchronization = m_State->synchronization;
  if (synchronization) {
    synchronization->AttachTo(ksinterprocessbase::GetCurrentIpc());
  }
  result.m_State->ipc = connector->Connect();
  if (synchronization) {
    synchronization->AttachTo(result.m_State->ipc);
  }
  result.m_State->connector = std::move(connector);
  return result;
}

SetupContext SetupContext::WithIpcPortWait(WaitFunction wait) const {
  SetupContext result(*this);
  result.m_State->wait = wait ? std::move(wait) : WaitFunction(SleepFor);
  return result;
}

SetupContext SetupContext::WithIpcConnectorFactory(IpcConnectorFactory factory) const {
  SetupContext result(*this);
  result.m_State->connectorFactory = factory ? std::move(factory) : IpcConnectorFactory(CreateCommandLineIpcConnector);
  return result;
}

const ksversion::BuildVersion& SetupContext::GetBuildVersion() const { return m_State->buildVersion; }
const std::shared_ptr<ksconfiguration::IConfigurationHub>& SetupContext::GetConfigurationHub() const {
  return m_State->configurationHub;
}
const std::shared_ptr<ksclientbase::IProcessControl>& SetupContext::GetProcessControl() const {
  return m_State->processControl;
}
std::shared_ptr<kssettings::ISettings> SetupContext::GetSettings() const { return m_State->settings; }
std::shared_ptr<SettingsSynchronizationHandler> SetupContext::GetSettingsSynchronization() const {
  return m_State->synchronization;
}
std::shared_ptr<kshelper::DaemonRuntimeInfo::IReader> SetupContext::GetRuntimeInfoReader() const {
  return m_State->reader;
}
std::shared_ptr<kshelper::DaemonRuntimeInfo::Provider> SetupContext::GetRuntimeInfoProvider() const {
  return m_State->provider;
}
std::shared_ptr<ksinterprocessbase::IIpcConnector> SetupContext::GetIpcConnector() const {
  return m_State->connector;
}
std::shared_ptr<ksinterprocessbase::IInterProcessBase> SetupContext::GetIpc() const { return m_State->ipc; }

std::unique_ptr<ksinterprocessbase::IIpcConnector> CreateCommandLineIpcConnector(const SetupContext& context,
                                                                                std::uint16_t) {
  ksinterprocessbase::IpcConnectorEnvironment environment;
  // The secret the daemon created in its library directory; a process that
  // cannot read it is refused by the daemon.
  environment.secretDirectory = ksstorage::GetLibDirectory();
  // Requests that need administrator rights (unmanage deletes the managers)
  // are sent only after this proof.
  auto adminProof = std::make_shared<ksinterprocessbase::PrivilegeHandling::IpcAdminProof>();
  environment.dependencies.adminProof = adminProof;
  std::unique_ptr<ksinterprocessbase::IIpcConnector> connector = ksinterprocessbase::CreateIpcConnector(
      context.GetBuildVersion(), {}, {}, ksinterprocessbase::kProcessTypeCommandLine, std::move(environment));
  // The connector made its IPC object the process's current one.
  adminProof->Attach(ksinterprocessbase::GetCurrentIpc());
  return connector;
}

}  // namespace ksvornick
