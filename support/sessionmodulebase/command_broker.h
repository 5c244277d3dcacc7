#pragma once

// The command path of a session module: a sender per stream, a receiver the
// session feeds, and the remote-procedure-call layer on top of them.
//
// A call is a command of type 7 in class 59 with the function number in
// parameter 1 and "reply wanted" in parameter 2; a reply is a command of type
// 8 in class 59 that answers the call's request number.
//
// RemoteProcedureCallHandler: the table from function number to handler is
// guarded by a mutex that is never held while a handler runs, so handlers may
// register and unregister functions (their own included).

#include "wire/bcommand.h"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

namespace ksasyncwrapper {
class IStrand;
}

namespace kscommandbroker {

inline constexpr std::uint8_t kCallCommandType = 7;
inline constexpr std::uint8_t kReplyCommandType = 8;
inline constexpr std::uint8_t kRpcCommandClass = 59;
inline constexpr std::uint8_t kParamFunction = 1;
inline constexpr std::uint8_t kParamReplyWanted = 2;

using ReplyHandler = std::function<void(const std::shared_ptr<ksbcommand::BCommand>& reply)>;

class IBCommandSender {
 public:
  virtual ~IBCommandSender() = default;
  // An empty handler means that no reply is awaited.
  virtual void Send(const std::shared_ptr<ksbcommand::BCommand>& command, ReplyHandler replyHandler) = 0;
};

class IBCommandReceiver {
 public:
  virtual ~IBCommandReceiver() = default;
  virtual void OnCommandReceived(const std::shared_ptr<ksbcommand::BCommand>& command) = 0;
};

// A call of `function` with parameter 2 false, ready for its arguments.
std::shared_ptr<ksbcommand::BCommand> MakeCall(std::int32_t function);

class RemoteProcedureCallHandler {
 public:
  // The handler returns the reply to send, if any.
  using CallHandler = std::function<std::optional<ksbcommand::BCommand>(const ksbcommand::BCommand& call)>;
  using SenderGetter = std::function<std::shared_ptr<IBCommandSender>()>;

  explicit RemoteProcedureCallHandler(SenderGetter sender);

  // Replaces an earlier handler of the number.
  void Register(std::int32_t function, CallHandler handler);
  void Unregister(std::int32_t function);
  bool IsRegistered(std::int32_t function) const;
  // Runs on the caller's thread (the module's strand).
  void Dispatch(const std::shared_ptr<ksbcommand::BCommand>& command);

 private:
  const SenderGetter m_Sender;
  mutable std::mutex m_Mutex;
  std::map<std::int32_t, CallHandler> m_Handlers;
};

// Feeds received commands, one at a time, to a call handler on a strand.
class DispatchingCommandReceiver final : public IBCommandReceiver {
 public:
  DispatchingCommandReceiver(std::shared_ptr<ksasyncwrapper::IStrand> strand,
                             std::weak_ptr<RemoteProcedureCallHandler> handler);
  void OnCommandReceived(const std::shared_ptr<ksbcommand::BCommand>& command) override;

 private:
  const std::shared_ptr<ksasyncwrapper::IStrand> m_Strand;
  const std::weak_ptr<RemoteProcedureCallHandler> m_Handler;
};

}  // namespace kscommandbroker

namespace kssessionmodulebase {

// The reply to a call: type 8, class 59, the call's request number and its
// function number in parameter 1. Empty for anything but a call.
std::optional<ksbcommand::BCommand> MakeReplyCommand(const ksbcommand::BCommand& call);

}  // namespace kssessionmodulebase
