#pragma once

// The set-up context of a command-line command: a value that the command
// builds step by step. Every step leaves the context it was called on alone
// and returns a copy holding one more object; the command replaces its
// context by the result:
//
//   SetupContext context(buildVersion, hub, processControl);
//   context = context.AddRuntimeInfo();
//   context = context.RequireUserSettings();
//   context = context.RequireIpcPort();  // may throw, see below
//
// The copies share the objects they hold; the last copy to go releases them.
//
// Waits and the connection are injectable (WithIpcPortWait,
// WithIpcConnectorFactory, WithRuntimeInfoReader) so that tests run the
// five-second IPC-port wait in no time and without a daemon.

#include "base/build_version.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>

namespace ksclientbase {
class IProcessControl;
}
namespace ksconfiguration {
class IConfigurationHub;
}
namespace kssettings {
class ISettings;
}
namespace ksinterprocessbase {
class IIpcConnector;
class IInterProcessBase;
}  // namespace ksinterprocessbase
namespace kshelper::DaemonRuntimeInfo {
class IReader;
struct Provider;
}  // namespace kshelper::DaemonRuntimeInfo

namespace ksvornick {

class SettingsSynchronizationHandler;

// A shutdown was requested while a set-up step waited. Commands print
// nothing for it and fail.
class SetupInterruptedException : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A step's requirement could not be met, e.g. "IPC port not available.".
class SetupRequirementError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class SetupContext {
 public:
  // Pauses the IPC-port step between two looks at the port file.
  using WaitFunction = std::function<void(std::chrono::milliseconds)>;
  // Makes the connector that RequireIpcPort connects through. Gets the
  // context the step runs on (build version, hub, reader) and the port.
  using IpcConnectorFactory = std::function<std::unique_ptr<ksinterprocessbase::IIpcConnector>(
      const SetupContext& context, std::uint16_t ipcPort)>;

  // How often and how far apart RequireIpcPort looks for the port before
  // its last look.
  static constexpr int kIpcPortAttempts = 5;
  static constexpr std::chrono::milliseconds kIpcPortInterval{1000};

  // processControl must not be null (std::invalid_argument).
  SetupContext(const ksversion::BuildVersion& buildVersion,
               std::shared_ptr<ksconfiguration::IConfigurationHub> configurationHub,
               std::shared_ptr<ksclientbase::IProcessControl> processControl);
  ~SetupContext();
  SetupContext(const SetupContext& other);
  SetupContext& operator=(const SetupContext& other);

  // The runtime-info reader of the storage layout's process-ID and IPC-port
  // files, and a provider holding it that becomes the process-wide provider
  // (held weakly there: it lives as long as a context holding it).
  // `ownRuntimeLayout` is the application-type flag that selects another
  // application's layout; this agent passes false.
  SetupContext AddRuntimeInfo(bool ownRuntimeLayout = false) const;
  // The same with a given reader (tests, other layouts).
  SetupContext WithRuntimeInfoReader(std::shared_ptr<kshelper::DaemonRuntimeInfo::IReader> reader) const;

  // The settings object that follows the running daemon: created from the
  // settings files (the machine file and the per-user file, so it starts
  // with the values the daemon saved) together with its synchronisation
  // handler, which RequireIpcPort attaches to the connection; from then on
  // the daemon's changes of shared properties reach it. Changes the command
  // makes to shared properties travel to the daemon through the process's
  // IPC object. Settings and handler stay empty when creation failed
  // (logged).
  SetupContext RequireUserSettings() const;
  // The settings object read directly from the machine settings file; empty
  // when it cannot be read (logged).
  SetupContext RequireStandaloneSettings() const;

  // Up to kIpcPortAttempts times, kIpcPortInterval apart: throws
  // SetupInterruptedException when a shutdown was requested, else takes the
  // port when the reader has one. After the last pause it looks once more
  // and throws SetupRequirementError("IPC port not available.") without a
  // port. Then connects (the connector's ConnectionError / AccessDenied pass
  // through) and returns a copy holding the connector and the IPC object.
  // The settings synchronisation handler, when the context has one, is
  // attached before the connection can deliver anything.
  // Without runtime info it fails like a daemon without port, at once.
  SetupContext RequireIpcPort() const;

  SetupContext WithIpcPortWait(WaitFunction wait) const;
  SetupContext WithIpcConnectorFactory(IpcConnectorFactory factory) const;

  const ksversion::BuildVersion& GetBuildVersion() const;
  const std::shared_ptr<ksconfiguration::IConfigurationHub>& GetConfigurationHub() const;
  const std::shared_ptr<ksclientbase::IProcessControl>& GetProcessControl() const;
  // Each null until the step that adds it ran.
  std::shared_ptr<kssettings::ISettings> GetSettings() const;
  std::shared_ptr<SettingsSynchronizationHandler> GetSettingsSynchronization() const;
  std::shared_ptr<kshelper::DaemonRuntimeInfo::IReader> GetRuntimeInfoReader() const;
  std::shared_ptr<kshelper::DaemonRuntimeInfo::Provider> GetRuntimeInfoProvider() const;
  std::shared_ptr<ksinterprocessbase::IIpcConnector> GetIpcConnector() const;
  std::shared_ptr<ksinterprocessbase::IInterProcessBase> GetIpc() const;

 private:
  struct State;
  std::shared_ptr<State> m_State;
};

// The connector of the IPC layer for a command-line process: the daemon's
// secret from the storage layout's library directory.
std::unique_ptr<ksinterprocessbase::IIpcConnector> CreateCommandLineIpcConnector(const SetupContext& context,
                                                                                std::uint16_t ipcPort);

}  // namespace ksvornick
