#pragma once

// What the IPC side of a session needs of the session's participant manager.
// The participant manager lives in a higher layer and implements this; the
// command handler below only forwards commands to it.

#include "wire/bcommand.h"

#include <cstdint>
#include <memory>

namespace ksbasesessioncomponents {

class IParticipantManagerCommands {
 public:
  // The answer of Received_MeetingCommand for a command it handled.
  static constexpr int32_t kMeetingCommandHandled = 2;

  virtual ~IParticipantManagerCommands() = default;

  // Sends the session command that starts the full synchronisation for the
  // session, once per manager; later calls do nothing.
  virtual void StartFullSynchronisation(uint32_t sessionId) = 0;
  // The network side announced (session command type 17) that the full
  // synchronisation has started, so StartFullSynchronisation sends nothing
  // any more.
  virtual void MarkFullSynchronisationStarted(const ksbcommand::BCommand& command) = 0;
  // Applies the access controls of a session command of type 28 unless they
  // are older than the ones the manager holds.
  virtual void UpdateAccessControls(const ksbcommand::BCommand& command) = 0;
  // kMeetingCommandHandled when the manager handled the meeting command.
  virtual int32_t Received_MeetingCommand(const std::shared_ptr<ksbcommand::BCommand>& command) = 0;
};

}  // namespace ksbasesessioncomponents
