#pragma once

// The daemon's manager of incoming partner sessions: the point where the
// framework takes over a connection that the network side accepted.
//
// Road of a connection:
//   session command (class 2, type 1)  -> IncomingConnection: admission
//       objects and a login server, which authenticates on its own thread
//   login succeeded                    -> ChangeToServermode (login thread):
//       the session's components are built, the session is recorded, started
//       and reported
//   session command (class 2, type 4)  -> EndSession: the session is ended
//       in the remote-support registry and forgotten here
// It also routes session-bound IPC commands (file transfer, class 4, and
// remote support, class 12) to the session that owns them.
//
// A session is "logging in" from IncomingConnection until its login server
// finishes (counted by the login manager, not here) and "in server mode"
// from the insertion into the session table until EndSession; a session ID
// is in the table at most once.
//
// Threads and locks: IncomingConnection and HandleIpcCommand run where the
// IPC object dispatches commands, ChangeToServermode and ReportSession on a
// login thread. The sessions mutex guards the session table and the IDs of
// sessions being built: ChangeToServermode reserves the ID under it before it
// builds anything, so two switches of one session ID cannot both succeed,
// and builds the components without it, since a component may call back into
// the manager. No lock of the manager is held while a signal is raised or
// another component is called. Every reference to the daemon's services is
// weak and locked per use, so the manager keeps none of them alive during
// the shutdown.
//
// The process-wide instance handle (session_manager_interface.h) refers to
// the one registered manager; the command handlers find it only there.

#include "agent/framework/session_manager_interface.h"
#include "agent/framework/sessions/module_factory_vornick.h"
#include "base/signal.h"
#include "ipc/command_dispatcher.h"
#include "session/components/shared_session_manager.h"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace ksasyncwrapper {
class IIOServiceImpl;
}
namespace kssettings {
class ISettings;
}
namespace ksinterprocessbase {
class IInterProcessBase;
}
namespace ksauditlog {
class AuditLogController;
class ISessionFeatureAuditFactory;
}  // namespace ksauditlog
namespace ksclientauthentication {
class ILoginServices;
class IIncomingConnectionCheckFactory;
class IConfirmationImpossibleChecker;
}  // namespace ksclientauthentication
namespace ksbasesessioncomponents {
class ISessionComponentsFactory;
class InSessionCommandDispatcher;
class CmdInfoDispatcher;
}  // namespace ksbasesessioncomponents
namespace ksremotesupport {
class IRemoteSupportFactory;
class ISessionIncomingRemoteSupport;
}  // namespace ksremotesupport
namespace ksclassicalfiletransfer {
class ISessionFileTransferFactory;
class IFileTransferStatusHandler;
class ISessionFeatureClassicalFileTransfer;
}  // namespace ksclassicalfiletransfer
namespace ksdatatransceiver {
class IDataTransceiverServices;
}
namespace ksbcommand {
class BCommand;
}

namespace ksvornick {

class IOutOfSessionModuleManager;
namespace AccessControl {
class AccessControl;
class IAccessControl;
}  // namespace AccessControl

// The device side's per-session file-transfer bridge
// (agent/modules/filetransfer/). Only kept, for the session's life.
class FileTransfer;

// What the device adapters give a session's file transfer.
class IDeviceFileTransferServices {
 public:
  virtual ~IDeviceFileTransferServices() = default;
  virtual std::shared_ptr<ksclassicalfiletransfer::IFileTransferStatusHandler> CreateStatusHandler() = 0;
  // May be empty (no bridge for that session).
  virtual std::shared_ptr<FileTransfer> CreateFileTransfer(
      std::int32_t sessionId, const std::shared_ptr<ksbasesessioncomponents::SessionInformationServer>& information,
      const std::shared_ptr<ksclassicalfiletransfer::IFileTransferStatusHandler>& statusHandler,
      const std::shared_ptr<ksclassicalfiletransfer::ISessionFeatureClassicalFileTransfer>& feature,
      const std::weak_ptr<ksremotesupport::ISessionIncomingRemoteSupport>& session) = 0;
};

// The subsystems a session is built from. A missing one is a subsystem that
// is not part of the build: without login services no connection is taken,
// without session components, remote support, file transfer or the device's
// file transfer no session is built; the audit feature and the data
// transceiver are optional.
struct SessionManagerServices {
  std::shared_ptr<ksclientauthentication::ILoginServices> login;
  std::shared_ptr<ksbasesessioncomponents::ISessionComponentsFactory> components;
  std::shared_ptr<ksremotesupport::IRemoteSupportFactory> remoteSupport;
  std::shared_ptr<ksclassicalfiletransfer::ISessionFileTransferFactory> fileTransfer;
  std::shared_ptr<IDeviceFileTransferServices> deviceFileTransfer;
  std::shared_ptr<ksauditlog::ISessionFeatureAuditFactory> audit;
  std::shared_ptr<ksdatatransceiver::IDataTransceiverServices> dataTransceiver;
  InSessionModuleMakers modules;

  // The admission objects of one incoming connection; `connectionCount`
  // counts the sessions, the logins in progress and the new connection.
  std::function<std::shared_ptr<ksclientauthentication::IIncomingConnectionCheckFactory>(
      const std::weak_ptr<kssettings::ISettings>& settings, std::int32_t connectionCount)>
      makeConnectionCheckFactory;
  std::function<std::shared_ptr<ksclientauthentication::IConfirmationImpossibleChecker>(
      const std::weak_ptr<kssettings::ISettings>& settings,
      const std::weak_ptr<IOutOfSessionModuleManager>& moduleManager)>
      makeConfirmationImpossibleChecker;
  // The own device ID derived from the first usable local network address;
  // below 1 when there is none.
  std::function<std::int64_t()> addressDerivedDeviceId;
  // The device's host name; empty (logged) when it cannot be read. The
  // system's by default.
  std::function<std::string()> hostName;
};

struct SessionManagerDependencies {
  std::weak_ptr<IOutOfSessionModuleManager> moduleManager;
  std::weak_ptr<ksasyncwrapper::IIOServiceImpl> workerPool;
  // The machine settings.
  std::weak_ptr<kssettings::ISettings> settings;
  std::weak_ptr<ksinterprocessbase::IInterProcessBase> ipc;
  std::weak_ptr<ksauditlog::AuditLogController> auditLog;
  SessionManagerServices services;
};

// The default access-request timeout, for requests that name none.
inline constexpr unsigned kDefaultAccessRequestTimeoutSeconds = 30;

class SessionManagerVornick : public ksshared::ISharedSessionManager,
                              public ksinterprocessbase::IIpcCommandHandler,
                              public ISessionManager,
                              public std::enable_shared_from_this<SessionManagerVornick> {
 public:
  using SessionSignal = ksstd::DirectSignal<std::function<void(int sessionId, unsigned long sessionCount)>>;

  // Makes the manager and registers it as the process-wide instance and as
  // the IPC handler of classes 4 and 12 (priority 4), unless a live manager
  // is registered already: that one stays, and the new one is returned
  // unregistered.
  static std::shared_ptr<SessionManagerVornick> Create(SessionManagerDependencies dependencies);
  // The registered manager, if it lives.
  static std::weak_ptr<SessionManagerVornick> GetInstance();

  ~SessionManagerVornick() override;

  // Called when the central object has made the access control.
  virtual void SetAccessControl(const std::weak_ptr<AccessControl::AccessControl>& accessControl);
  void SetAccessControlHandle(const std::weak_ptr<AccessControl::IAccessControl>& accessControl);

  void IncomingConnection(const ksbcommand::BCommand& command, std::uint32_t sessionId);
  void ReportSession(const ksbasesessioncomponents::ConnectParam& record);
  void EndSession(std::int32_t sessionId);
  // Empty pointers, logged, when there is no such session.
  std::pair<std::shared_ptr<ksbasesessioncomponents::InSessionCommandDispatcher>,
            std::weak_ptr<ksremotesupport::ISessionIncomingRemoteSupport>>
  FindSession(std::int32_t sessionId);
  // Ascending.
  std::vector<std::int32_t> GetSessionIds();
  // Asks the network side to close the session.
  void RequestCloseSession(std::int32_t sessionId);

  // ksshared::ISharedSessionManager
  void AddConnectParam(const std::shared_ptr<ksbasesessioncomponents::ConnectParam>& record) override;
  std::shared_ptr<ksbasesessioncomponents::ConnectParam> GetConnectParam(std::int32_t sessionId) override;
  void OnAuthenticationStarted(std::int32_t sessionId) override;
  void OnAuthenticationFinished(bool succeeded, std::int32_t sessionId) override;
  bool IsReadyForScreenSharing() override;
  bool ChangeToServermode(const std::shared_ptr<ksbasesessioncomponents::IGeneralSocket>& socket,
                          const std::shared_ptr<ksclientstatistics::ISessionStatisticsSender>& statisticsSender,
                          const std::shared_ptr<ksbasesessioncomponents::ConnectParam>& record, bool flag) override;

  // ksinterprocessbase::IIpcCommandHandler: classes 4 and 12.
  bool HandleIpcCommand(const std::shared_ptr<ksbcommand::BCommand>& command) override;

  // ISessionManager: the record as the IPC side completes it.
  std::shared_ptr<ISessionConnectRecord> GetConnectParam(std::uint32_t sessionId) override;

  // (session ID, sessions now) after a session was added or removed; raised
  // with no lock of the manager held.
  SessionSignal sessionStarted;
  SessionSignal sessionEnded;

 protected:
  // A manager without services; the daemon's core tests derive from it.
  SessionManagerVornick();
  explicit SessionManagerVornick(SessionManagerDependencies dependencies);

 private:
  struct SessionEntry {
    std::weak_ptr<ksremotesupport::ISessionIncomingRemoteSupport> session;
    std::shared_ptr<FileTransfer> fileTransfer;
    std::shared_ptr<ksbasesessioncomponents::InSessionCommandDispatcher> dispatcher;
    std::shared_ptr<ksbasesessioncomponents::CmdInfoDispatcher> cmdInfoDispatcher;
  };
  class ConnectParamRegistry;

  void Register();
  std::size_t CountSessions();

  const SessionManagerDependencies m_Dependencies;
  const std::shared_ptr<ConnectParamRegistry> m_ConnectParams;
  std::mutex m_SessionsMutex;
  std::map<std::int32_t, SessionEntry> m_Sessions;
  // Session IDs whose session is being built.
  std::set<std::int32_t> m_Building;
  std::mutex m_AccessControlMutex;
  std::weak_ptr<AccessControl::IAccessControl> m_AccessControl;
};

}  // namespace ksvornick
