#pragma once

// What a session manager builds from the session base components when an
// authenticated connection becomes a session: the dispatchers through which
// the session's commands and events travel and the session's information
// servers. The components' inner working belongs to this folder; a session
// manager only creates them through ISessionComponentsFactory and hands them
// on.

#include "session/components/connect_param.h"

#include <cstdint>
#include <memory>

namespace ksbcommand {
class BCommand;
}
namespace kssettings {
class ISettings;
}
namespace ksinterprocessbase {
class IInterProcessBase;
}
namespace ksclientstatistics {
class ISessionStatisticsSender;
}

namespace ksbasesessioncomponents {

// The first receiver of the session-bound commands that arrive over IPC.
class InSessionCommandDispatcher {
 public:
  virtual ~InSessionCommandDispatcher() = default;
  // True when a handler registered for the command took it.
  virtual bool HandleCommand(const ksbcommand::BCommand& command) = 0;
};

// The session's event distribution. Only handed on.
class SessionEventDispatcher {
 public:
  virtual ~SessionEventDispatcher() = default;
};

// An event of a session's file transfer; the file transfer's own events
// derive from it. Only handed on, from the file transfer to the audit log.
struct FileTransferEvent {
  virtual ~FileTransferEvent() = default;
};

// The session's command-info dispatcher. Only handed on.
class CmdInfoDispatcher {
 public:
  virtual ~CmdInfoDispatcher() = default;
};

// The session's information server.
class SessionInformationServer {
 public:
  virtual ~SessionInformationServer() = default;
  // A command that a session module emits for the session.
  virtual void HandleCommand(const std::shared_ptr<ksbcommand::BCommand>& command) = 0;
};

// A feature that lives for one session (the augmented remote-control session
// is one). Only handed on.
class ISessionFeature {
 public:
  virtual ~ISessionFeature() = default;
};

struct SessionBaseComponents {
  std::shared_ptr<InSessionCommandDispatcher> inSessionDispatcher;
  std::shared_ptr<SessionEventDispatcher> eventDispatcher;
  std::shared_ptr<SessionInformationServer> sessionInformation;
  std::shared_ptr<CmdInfoDispatcher> cmdInfoDispatcher;
};

class ISessionComponentsFactory {
 public:
  virtual ~ISessionComponentsFactory() = default;
  // The dispatchers, the information and send-info servers (with their info
  // command helper and send-info configuration 1) and the command-info
  // dispatcher on the default state of any OS session. Every member is set.
  virtual SessionBaseComponents CreateSessionBase(
      const std::shared_ptr<kssettings::ISettings>& settings, const std::shared_ptr<ConnectParam>& record,
      const std::shared_ptr<IGeneralSocket>& socket,
      const std::shared_ptr<ksclientstatistics::ISessionStatisticsSender>& statisticsSender,
      const std::shared_ptr<ksinterprocessbase::IInterProcessBase>& ipc) = 0;
};

}  // namespace ksbasesessioncomponents
