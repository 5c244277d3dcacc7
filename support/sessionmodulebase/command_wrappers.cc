#include "support/sessionmodulebase/command_wrappers.h"

#include "base/log_format.h"

#include <utility>

namespace kssessionmodulebase {

BCommandSenderWrapper::BCommandSenderWrapper(std::shared_ptr<kscommandbroker::IBCommandSender> inner,
                                             CommandWrapping wrapping)
    : m_Inner(std::move(inner)), m_Wrapping(wrapping) {}

void BCommandSenderWrapper::Send(const std::shared_ptr<ksbcommand::BCommand>& command,
                                 kscommandbroker::ReplyHandler replyHandler) {
  if (!command || !m_Inner) {
    return;
  }
  if (command->GetSerializedSize() > kMaxWrappedCommandBytes) {
    kslogging::Log(kslogging::Error, L"BCommandSenderWrapper: command of %1% bytes not sent",
                   command->GetSerializedSize());
    return;
  }
  auto outer = std::make_shared<ksbcommand::BCommand>(m_Wrapping.commandType, m_Wrapping.commandClass);
  outer->SetParamEmpty(m_Wrapping.markerParameter);
  outer->SetParamByteArray(m_Wrapping.payloadParameter, command->Serialize());
  kscommandbroker::ReplyHandler unwrapping;
  if (replyHandler) {
    unwrapping = [wrapping = m_Wrapping, replyHandler](const std::shared_ptr<ksbcommand::BCommand>& reply) {
      if (reply) {
        if (auto inner = UnwrapCommand(*reply, wrapping)) {
          replyHandler(inner);
          return;
        }
      }
      replyHandler(nullptr);
    };
  }
  m_Inner->Send(outer, std::move(unwrapping));
}

BCommandReceiverWrapper::BCommandReceiverWrapper(std::shared_ptr<kscommandbroker::IBCommandReceiver> inner,
                                                 CommandWrapping wrapping)
    : m_Inner(std::move(inner)), m_Wrapping(wrapping) {}

void BCommandReceiverWrapper::OnCommandReceived(const std::shared_ptr<ksbcommand::BCommand>& command) {
  if (!command || !m_Inner) {
    return;
  }
  if (auto inner = UnwrapCommand(*command, m_Wrapping)) {
    m_Inner->OnCommandReceived(inner);
  }
}

std::shared_ptr<ksbcommand::BCommand> UnwrapCommand(const ksbcommand::BCommand& outer,
                                                    const CommandWrapping& wrapping) {
  if (outer.GetCommandType() != wrapping.commandType || outer.GetCommandClass() != wrapping.commandClass ||
      !outer.HasParam(wrapping.markerParameter)) {
    return nullptr;
  }
  const ksbcommand::ParamValue* payload = outer.FindParam(wrapping.payloadParameter);
  if (payload == nullptr || payload->Length() == 0 || payload->Length() > kMaxWrappedCommandBytes) {
    return nullptr;
  }
  return ksbcommand::BCommand::CreateShared(outer.GetParam(wrapping.payloadParameter));
}

SenderWrapperFunction MakeSenderWrapperFunction(CommandWrapping wrapping) {
  return [wrapping](const std::shared_ptr<kscommandbroker::IBCommandSender>& inner)
             -> std::shared_ptr<kscommandbroker::IBCommandSender> {
    return std::make_shared<BCommandSenderWrapper>(inner, wrapping);
  };
}

ReceiverWrapperFunction MakeReceiverWrapperFunction(CommandWrapping wrapping) {
  return [wrapping](const std::shared_ptr<kscommandbroker::IBCommandReceiver>& inner)
             -> std::shared_ptr<kscommandbroker::IBCommandReceiver> {
    return std::make_shared<BCommandReceiverWrapper>(inner, wrapping);
  };
}

}  // namespace kssessionmodulebase
