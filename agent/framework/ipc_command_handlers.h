#pragma once

// The framework's IPC command handlers, one per command class the daemon's
// core serves:
//   ControlCommandHandler  class 1  property changes into the settings, text
//                                   messages, secure-network acknowledgements
//   MeetingCommandHandler  class 6  meeting commands to the participant
//                                   manager of the session they name
//   SessionCommandHandler  class 2  incoming connections, session closing and
//                                   participant commands
//   KSCommandHandler       class 4  the session-event command as an
//                                   in-process event
// Each registers its class at priority 4 when made (Create) and answers true
// when it took a command. The IPC object holds them weakly; the central
// object keeps them until its shutdown. The session handlers find the
// session manager only through its process-wide instance handle.
//
// Commands that change settings or sessions are taken only from the
// in-process network side or over an administrator-verified connection
// (CommandSourceCheck); a property change, in addition, only for keys whose
// changes may cross process boundaries.
//
// The handlers run where the IPC object dispatches commands and take no
// locks of their own.

#include "ipc/command_dispatcher.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace kssettings {
class ISettings;
}
namespace ksinterprocessbase {
class IInterProcessBase;
class InterProcessBase;
class SecureNetwork;
}  // namespace ksinterprocessbase
namespace ksshared {
class IPseudoSocket;
}
namespace ksbcommand {
class BCommand;
}

namespace ksvornick {

// Whether a command comes from the in-process network side itself or over
// an administrator-verified connection.
using CommandSourceCheck = std::function<bool(const ksbcommand::BCommand& command)>;
// The check over the IPC object's connection to the network side, as the
// shared endpoint applies it to settings changes. Refuses everything once
// the IPC object is gone.
CommandSourceCheck MakeNetworkSideSourceCheck(const std::weak_ptr<ksinterprocessbase::InterProcessBase>& ipc);

// The pseudo-socket of a session ID, or empty.
using PseudoSocketFinder = std::function<std::shared_ptr<ksshared::IPseudoSocket>(std::uint32_t sessionId)>;

class ControlCommandHandler : public ksinterprocessbase::IpcCommandHandlerBase {
 public:
  // The machine settings receive the mirrored keys.
  static std::shared_ptr<ControlCommandHandler> Create(std::shared_ptr<kssettings::ISettings> machineSettings,
                                                       CommandSourceCheck isTrustedSource,
                                                       const std::shared_ptr<ksinterprocessbase::IIpcHandlerRegistrar>& ipc);
  ~ControlCommandHandler() override;

  bool HandleIpcCommand(const std::shared_ptr<ksbcommand::BCommand>& command) override;
  void GetCommandsToRegister(CommandsToRegister& commands) override;

 protected:
  // Takes nothing from anyone; the daemon's core tests derive from it.
  ControlCommandHandler();

 private:
  void SetProperty(const ksbcommand::BCommand& command);

  std::shared_ptr<ksinterprocessbase::SecureNetwork> m_SecureNetwork;
  std::shared_ptr<kssettings::ISettings> m_MachineSettings;
  CommandSourceCheck m_IsTrustedSource;
};

class MeetingCommandHandler : public ksinterprocessbase::IpcCommandHandlerBase {
 public:
  static std::shared_ptr<MeetingCommandHandler> Create(
      const std::shared_ptr<ksinterprocessbase::IIpcHandlerRegistrar>& ipc);
  ~MeetingCommandHandler() override;

  bool HandleIpcCommand(const std::shared_ptr<ksbcommand::BCommand>& command) override;
  void GetCommandsToRegister(CommandsToRegister& commands) override;

 protected:
  MeetingCommandHandler();
};

class SessionCommandHandler : public ksinterprocessbase::IpcCommandHandlerBase {
 public:
  static std::shared_ptr<SessionCommandHandler> Create(
      CommandSourceCheck isTrustedSource, PseudoSocketFinder findPseudoSocket,
      const std::shared_ptr<ksinterprocessbase::IIpcHandlerRegistrar>& ipc);
  ~SessionCommandHandler() override;

  bool HandleIpcCommand(const std::shared_ptr<ksbcommand::BCommand>& command) override;
  void GetCommandsToRegister(CommandsToRegister& commands) override;

 protected:
  SessionCommandHandler();

 private:
  bool IsTrusted(const ksbcommand::BCommand& command) const;
  bool CloseSession(const ksbcommand::BCommand& command);
  bool ParticipantCommand(const ksbcommand::BCommand& command);

  CommandSourceCheck m_IsTrustedSource;
  PseudoSocketFinder m_FindPseudoSocket;
};

class KSCommandHandler : public ksinterprocessbase::IpcCommandHandlerBase {
 public:
  static std::shared_ptr<KSCommandHandler> Create(const std::shared_ptr<ksinterprocessbase::IIpcHandlerRegistrar>& ipc);
  ~KSCommandHandler() override;

  bool HandleIpcCommand(const std::shared_ptr<ksbcommand::BCommand>& command) override;
  void GetCommandsToRegister(CommandsToRegister& commands) override;

 protected:
  KSCommandHandler();
};

}  // namespace ksvornick
