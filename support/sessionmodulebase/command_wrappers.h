#pragma once

// A module's commands travel to the partner inside an outer command of a
// fixed class and type: the marker parameter (empty) names the module and
// the payload parameter holds the module's own command in wire form.

#include "support/sessionmodulebase/command_broker.h"

#include <cstdint>
#include <functional>
#include <memory>

namespace kssessionmodulebase {

struct CommandWrapping {
  std::uint8_t markerParameter = 0;
  std::uint8_t commandClass = 0;
  std::uint8_t commandType = 0;
  std::uint8_t payloadParameter = 0;
};

// An inner command larger than this is refused on both paths: it would not
// fit the session's frames anyway, and the receiving side must not allocate
// for whatever length a partner names.
inline constexpr std::uint64_t kMaxWrappedCommandBytes = 4u * 1024u * 1024u;

// The session-module base takes one function object of each kind; each
// wraps the module's own sender or receiver.
using SenderWrapperFunction = std::function<std::shared_ptr<kscommandbroker::IBCommandSender>(
    const std::shared_ptr<kscommandbroker::IBCommandSender>& inner)>;
using ReceiverWrapperFunction = std::function<std::shared_ptr<kscommandbroker::IBCommandReceiver>(
    const std::shared_ptr<kscommandbroker::IBCommandReceiver>& inner)>;

class BCommandSenderWrapper final : public kscommandbroker::IBCommandSender {
 public:
  BCommandSenderWrapper(std::shared_ptr<kscommandbroker::IBCommandSender> inner, CommandWrapping wrapping);
  // Replies come back wrapped as well; the handler sees the inner reply.
  void Send(const std::shared_ptr<ksbcommand::BCommand>& command,
            kscommandbroker::ReplyHandler replyHandler) override;

 private:
  const std::shared_ptr<kscommandbroker::IBCommandSender> m_Inner;
  const CommandWrapping m_Wrapping;
};

class BCommandReceiverWrapper final : public kscommandbroker::IBCommandReceiver {
 public:
  BCommandReceiverWrapper(std::shared_ptr<kscommandbroker::IBCommandReceiver> inner, CommandWrapping wrapping);
  // Passes on the inner command of an outer command of the wrapping's class
  // and type that carries both parameters; drops everything else.
  void OnCommandReceived(const std::shared_ptr<ksbcommand::BCommand>& command) override;

 private:
  const std::shared_ptr<kscommandbroker::IBCommandReceiver> m_Inner;
  const CommandWrapping m_Wrapping;
};

// The inner command of a wrapped one, or null.
std::shared_ptr<ksbcommand::BCommand> UnwrapCommand(const ksbcommand::BCommand& outer, const CommandWrapping& wrapping);

SenderWrapperFunction MakeSenderWrapperFunction(CommandWrapping wrapping);
ReceiverWrapperFunction MakeReceiverWrapperFunction(CommandWrapping wrapping);

}  // namespace kssessionmodulebase
