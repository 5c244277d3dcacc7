#include "support/sessionmodulebase/command_broker.h"

#include "base/log_format.h"
#include "base/strand.h"

#include <exception>
#include <utility>

namespace kscommandbroker {

std::shared_ptr<ksbcommand::BCommand> MakeCall(std::int32_t function) {
  auto call = std::make_shared<ksbcommand::BCommand>(kCallCommandType, kRpcCommandClass);
  call->SetParamInt(kParamFunction, function);
  call->SetParamBool(kParamReplyWanted, false);
  return call;
}

RemoteProcedureCallHandler::RemoteProcedureCallHandler(SenderGetter sender) : m_Sender(std::move(sender)) {}

void RemoteProcedureCallHandler::Register(std::int32_t function, CallHandler handler) {
  std::lock_guard lock(m_Mutex);
  m_Handlers[function] = std::move(handler);
}

void RemoteProcedureCallHandler::Unregister(std::int32_t function) {
  CallHandler dropped;
  std::lock_guard lock(m_Mutex);
  if (const auto it = m_Handlers.find(function); it != m_Handlers.end()) {
    // Destroyed after the lock: a handler may own the last reference to
    // something whose destructor calls back in here.
    dropped = std::move(it->second);
    m_Handlers.erase(it);
  }
}

bool RemoteProcedureCallHandler::IsRegistered(std::int32_t function) const {
  std::lock_guard lock(m_Mutex);
  return m_Handlers.count(function) != 0;
}

void RemoteProcedureCallHandler::Dispatch(const std::shared_ptr<ksbcommand::BCommand>& command) {
  if (!command) {
    return;
  }
  if (command->GetCommandType() == kReplyCommandType) {
    // This side never waits for replies of its own calls.
    return;
  }
  if (command->GetCommandType() != kCallCommandType) {
    return;
  }
  const auto [length, function] = command->GetParamInt(kParamFunction);
  if (length == 0) {
    return;
  }
  CallHandler handler;
  {
    std::lock_guard lock(m_Mutex);
    if (const auto it = m_Handlers.find(function); it != m_Handlers.end()) {
      handler = it->second;
    }
  }
  std::optional<ksbcommand::BCommand> reply;
  if (handler) {
    reply = handler(*command);
  } else if (std::get<1>(command->GetParamBool(kParamReplyWanted))) {
    reply = kssessionmodulebase::MakeReplyCommand(*command);
  }
  if (!reply) {
    return;
  }
  if (const auto sender = m_Sender ? m_Sender() : nullptr) {
    sender->Send(std::make_shared<ksbcommand::BCommand>(std::move(*reply)), nullptr);
  }
}

DispatchingCommandReceiver::DispatchingCommandReceiver(std::shared_ptr<ksasyncwrapper::IStrand> strand,
                                                       std::weak_ptr<RemoteProcedureCallHandler> handler)
    : m_Strand(std::move(strand)), m_Handler(std::move(handler)) {}

void DispatchingCommandReceiver::OnCommandReceived(const std::shared_ptr<ksbcommand::BCommand>& command) {
  m_Strand->Post(ksstd::MakeDispatcherFunction([handler = m_Handler, command] {
    try {
      if (const auto locked = handler.lock()) {
        locked->Dispatch(command);
      }
    } catch (const std::exception& e) {
      kslogging::Log(kslogging::Error, L"DispatchingCommandReceiver: handler failed: %1%", e.what());
    }
  }));
}

}  // namespace kscommandbroker

namespace kssessionmodulebase {

std::optional<ksbcommand::BCommand> MakeReplyCommand(const ksbcommand::BCommand& call) {
  if (call.GetCommandType() != kscommandbroker::kCallCommandType) {
    return std::nullopt;
  }
  ksbcommand::BCommand reply(kscommandbroker::kReplyCommandType, kscommandbroker::kRpcCommandClass, call);
  reply.SetParamInt(kscommandbroker::kParamFunction, std::get<1>(call.GetParamInt(kscommandbroker::kParamFunction)));
  return reply;
}

}  // namespace kssessionmodulebase
