#include "settings/shared/session_aware/session_aware_ipc_command_handler.h"

#include "base/log_format.h"
#include "settings/shared/blockable_ipc.h"

#include <set>
#include <utility>

namespace ksshared {

namespace {

// The user-interface process, where the access handler's notices go.
constexpr uint32_t kUserInterfaceProcessType = 0x2;

// A session ID that is absent or not exactly four bytes counts as none (0).
uint32_t CommandSessionId(const ksbcommand::BCommand& command) {
  const auto [size, value] = command.GetParamUInt(kParamSessionValue);
  return size == sizeof(uint32_t) ? value : 0;
}

}  // namespace

SessionAwareIpcCommandHandler::SessionAwareIpcCommandHandler(const SessionAwareIpcConstruction& construction)
    : m_SessionId(construction.sessionId), m_Ipc(construction.ipc) {}

SessionAwareIpcCommandHandler::~SessionAwareIpcCommandHandler() = default;

bool SessionAwareIpcCommandHandler::HandleIpcCommand(const std::shared_ptr<ksbcommand::BCommand>& command) {
  if (!command) {
    return false;
  }
  const uint32_t sessionId = CommandSessionId(*command);
  // Another session's command is not an error: the dispatcher offers it to
  // that session's components next.
  if (sessionId == 0 || sessionId != m_SessionId) {
    return false;
  }
  const uint8_t commandClass = command->GetCommandClass();
  switch (commandClass) {
    case kKSCommandClass:
      return HandleKSCommand(command, KSCommandTag{});
    case kSessionCommandClass:
      return HandleKSCommand(command, SessionCommandTag{});
    case kMeetingCommandClass:
      return HandleKSCommand(command, MeetingCommandTag{});
    case kFeatureCommandClass:
      return HandleFeatureCommand(command);
    default:
      kslogging::Log(kslogging::Warning,
                     L"SessionAwareIpcCommandHandler::HandleIpcCommand: unhandled command class %1% with "
                     L"kssessionprotocol::KSSessionID",
                     static_cast<int>(commandClass));
      return false;
  }
}

bool SessionAwareIpcCommandHandler::HandleKSCommand(const std::shared_ptr<ksbcommand::BCommand>&, KSCommandTag) {
  kslogging::Log(kslogging::Warning, L"SessionAwareIpcCommandHandler::HandleKSCommand: KSCommand class not handled!");
  return false;
}

bool SessionAwareIpcCommandHandler::HandleKSCommand(const std::shared_ptr<ksbcommand::BCommand>&,
                                                    SessionCommandTag) {
  kslogging::Log(kslogging::Warning,
                 L"SessionAwareIpcCommandHandler::HandleKSCommand: SessionCommand class not handled!");
  return false;
}

bool SessionAwareIpcCommandHandler::HandleKSCommand(const std::shared_ptr<ksbcommand::BCommand>&,
                                                    MeetingCommandTag) {
  kslogging::Log(kslogging::Warning,
                 L"SessionAwareIpcCommandHandler::HandleKSCommand: MeetingCommand class not handled!");
  return false;
}

bool SessionAwareIpcCommandHandler::HandleFeatureCommand(const std::shared_ptr<ksbcommand::BCommand>&) {
  kslogging::Log(kslogging::Warning,
                 L"SessionAwareIpcCommandHandler::HandleFeatureCommand: FeatureCommand class not handled!");
  return false;
}

int32_t SessionAwareIpcCommandHandler::SendBCommand(ksbcommand::BCommand& command, uint32_t destinationTypes,
                                                    const ResponseCallback& callback, uint32_t timeoutSeconds,
                                                    bool onlyIfConnected) {
  command.SetParamUInt(kParamSessionValue, m_SessionId);
  return m_Ipc->SendCommand(command, destinationTypes, callback, timeoutSeconds, onlyIfConnected,
                            ksinterprocessbase::IInterProcessBase::kNoAdminVerification);
}

int32_t SessionAwareIpcCommandHandler::SendToNetwork(ksbcommand::BCommand& command) {
  command.SetParamUInt(kParamSessionValue, m_SessionId);
  return m_Ipc->SendCommand(command, kUserInterfaceProcessType, ResponseCallback{}, 0, true,
                            ksinterprocessbase::IInterProcessBase::kNoAdminVerification);
}

ParticipantManagerCommandHandlerShared::ParticipantManagerCommandHandlerShared(
    const SessionAwareIpcConstruction& construction,
    std::shared_ptr<ksbasesessioncomponents::IParticipantManagerCommands> participantManager)
    : SessionAwareIpcCommandHandler(construction), m_ParticipantManager(std::move(participantManager)) {}

ksinterprocessbase::PrioritizedHandler<ksinterprocessbase::IIpcCommandHandler>
ParticipantManagerCommandHandlerShared::AsHandler() {
  // shared_from_this throws std::bad_weak_ptr when nobody owns us shared.
  std::shared_ptr<ksinterprocessbase::IIpcCommandHandler> self = shared_from_this();
  return {kHandlerPriority, self};
}

void ParticipantManagerCommandHandlerShared::RegisterSessionCommands() {
  GetIpc()->RegisterHandler(kSessionCommandClass, {17, 28}, AsHandler());
}

void ParticipantManagerCommandHandlerShared::StartMeetingCommands() {
  GetIpc()->RegisterHandler(kMeetingCommandClass,
                            {1, 2, 3, 4, 5, 6, 8, 10, 11, 13, 14, 21, 22, 23, 24, 25, 31}, AsHandler());
  m_ParticipantManager->StartFullSynchronisation(GetSessionId());
}

bool ParticipantManagerCommandHandlerShared::HandleKSCommand(const std::shared_ptr<ksbcommand::BCommand>& command,
                                                             SessionCommandTag) {
  switch (command->GetCommandType()) {
    case 17:
      m_ParticipantManager->MarkFullSynchronisationStarted(*command);
      return true;
    case 28:
      m_ParticipantManager->UpdateAccessControls(*command);
      return true;
    default:
      return false;
  }
}

bool ParticipantManagerCommandHandlerShared::HandleKSCommand(const std::shared_ptr<ksbcommand::BCommand>& command,
                                                             MeetingCommandTag) {
  return m_ParticipantManager->Received_MeetingCommand(std::make_shared<ksbcommand::BCommand>(*command)) ==
         ksbasesessioncomponents::IParticipantManagerCommands::kMeetingCommandHandled;
}

}  // namespace ksshared
