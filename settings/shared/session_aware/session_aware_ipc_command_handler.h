#pragma once

// The common base of the components that serve one desktop session over the
// process's IPC object. A component sees only the commands of its own
// session (parameter 252): every other command is declined without a word so
// that the IPC dispatcher offers it to the next handler. Accepted commands go
// to one handler per command class, which the component overrides; what the
// component sends carries its session.
//
// The handlers keep no mutable state: the session ID and the IPC reference
// are fixed at construction, so received commands (on the IPC dispatcher's
// thread) and sends (from any thread) need no lock.

#include "ipc/command_dispatcher.h"
#include "ipc/inter_process_base.h"
#include "settings/shared/session_aware/participant_manager_commands.h"

#include <cstdint>
#include <memory>

namespace ksshared {

// The command classes a session's components handle.
inline constexpr uint8_t kSessionCommandClass = 2;
inline constexpr uint8_t kKSCommandClass = 4;
inline constexpr uint8_t kMeetingCommandClass = 6;
inline constexpr uint8_t kFeatureCommandClass = 119;

// Tags that pick the HandleKSCommand overload of a command class.
struct KSCommandTag {};
struct SessionCommandTag {};
struct MeetingCommandTag {};

// What sends a command on behalf of a session.
class IBCommandSender {
 public:
  using ResponseCallback = ksinterprocessbase::IInterProcessBase::ResponseCallback;

  virtual ~IBCommandSender() = default;
  // The IPC object's answer: the request number, or 0 when refused.
  virtual int32_t SendBCommand(ksbcommand::BCommand& command, uint32_t destinationTypes,
                               const ResponseCallback& callback, uint32_t timeoutSeconds,
                               bool onlyIfConnected) = 0;
};

struct SessionAwareIpcConstruction {
  uint32_t sessionId = 0;
  // The process's blockable IPC object.
  std::shared_ptr<ksinterprocessbase::IInterProcessBase> ipc;
};

class SessionAwareIpcCommandHandler : public ksinterprocessbase::IIpcCommandHandler, public IBCommandSender {
 public:
  explicit SessionAwareIpcCommandHandler(const SessionAwareIpcConstruction& construction);
  ~SessionAwareIpcCommandHandler() override;

  // False, without logging, for a null command or one that does not carry
  // this handler's session; otherwise what the class's handler answers.
  bool HandleIpcCommand(const std::shared_ptr<ksbcommand::BCommand>& command) override;

  // The class handlers. The base ones log a warning and answer false.
  virtual bool HandleKSCommand(const std::shared_ptr<ksbcommand::BCommand>& command, KSCommandTag);
  virtual bool HandleKSCommand(const std::shared_ptr<ksbcommand::BCommand>& command, SessionCommandTag);
  virtual bool HandleKSCommand(const std::shared_ptr<ksbcommand::BCommand>& command, MeetingCommandTag);
  virtual bool HandleFeatureCommand(const std::shared_ptr<ksbcommand::BCommand>& command);

  // Stamps the session into the command (replacing any session it carried)
  // and sends it through the IPC object without admin verification.
  int32_t SendBCommand(ksbcommand::BCommand& command, uint32_t destinationTypes, const ResponseCallback& callback,
                       uint32_t timeoutSeconds, bool onlyIfConnected) override;

  // Stamps the session and sends to the user-interface process, expecting
  // no answer.
  int32_t SendToNetwork(ksbcommand::BCommand& command);

  uint32_t GetSessionId() const { return m_SessionId; }

 protected:
  const std::shared_ptr<ksinterprocessbase::IInterProcessBase>& GetIpc() const { return m_Ipc; }

 private:
  const uint32_t m_SessionId;
  const std::shared_ptr<ksinterprocessbase::IInterProcessBase> m_Ipc;
};

// Connects a session's participant manager to the IPC object. Must be owned
// by a shared pointer: it registers itself weakly, so registering an object
// that is not throws std::bad_weak_ptr, and destroying it ends the delivery.
class ParticipantManagerCommandHandlerShared
    : public SessionAwareIpcCommandHandler,
      public std::enable_shared_from_this<ParticipantManagerCommandHandlerShared> {
 public:
  // The priority at which it registers for its session and meeting commands.
  static constexpr int32_t kHandlerPriority = 4;

  ParticipantManagerCommandHandlerShared(
      const SessionAwareIpcConstruction& construction,
      std::shared_ptr<ksbasesessioncomponents::IParticipantManagerCommands> participantManager);

  // Registers for the session commands of types 17 and 28; the session
  // factory calls it right after creation.
  void RegisterSessionCommands();
  // Registers for the meeting commands the participant manager handles and
  // starts its full synchronisation for the session.
  void StartMeetingCommands();

  using SessionAwareIpcCommandHandler::HandleKSCommand;
  bool HandleKSCommand(const std::shared_ptr<ksbcommand::BCommand>& command, SessionCommandTag) override;
  bool HandleKSCommand(const std::shared_ptr<ksbcommand::BCommand>& command, MeetingCommandTag) override;

 private:
  ksinterprocessbase::PrioritizedHandler<ksinterprocessbase::IIpcCommandHandler> AsHandler();

  const std::shared_ptr<ksbasesessioncomponents::IParticipantManagerCommands> m_ParticipantManager;
};

}  // namespace ksshared
