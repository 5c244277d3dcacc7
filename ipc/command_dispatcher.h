#pragma once

// Routing of received commands of one command class to the handlers that
// registered for their command type.
//
// Handlers register with a priority. For each command the handlers of its
// type run in ascending priority; all handlers of one priority run, and the
// first priority at which some handler answers "handled" is the last one that
// runs. A default handler gets what nobody handled. Handlers are held weakly:
// a handler leaves when its object is destroyed, there is no unregistration.
//
// Handlers are called on a snapshot of the registrations taken under the
// read lock and with no lock of the dispatcher held, so a handler may
// register further handlers (they are called from the next dispatch on),
// destroy other handlers (they are skipped if not yet called), or dispatch
// again. Exceptions thrown by a handler propagate to the caller of Dispatch.

#include "wire/bcommand.h"
#include "ipc/connected_process_info.h"

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <utility>
#include <vector>

namespace ksinterprocessbase {

class IIpcCommandHandler {
 public:
  virtual ~IIpcCommandHandler() = default;
  // True when the command was handled.
  virtual bool HandleIpcCommand(const std::shared_ptr<ksbcommand::BCommand>& command) = 0;
};

// The network side's handlers also learn which connected process sent the
// command.
class INetworkIPCCommandHandler {
 public:
  virtual ~INetworkIPCCommandHandler() = default;
  virtual bool HandleIpcCommand(const std::shared_ptr<ksbcommand::BCommand>& command,
                                const ConnectedProcessInfo& processInfo) = 0;
};

template <typename HandlerInterface>
struct PrioritizedHandler {
  using Interface = HandlerInterface;

  PrioritizedHandler() = default;
  PrioritizedHandler(int32_t priority_, std::weak_ptr<HandlerInterface> handler_)
      : priority(priority_), handler(std::move(handler_)) {}

  bool SameHandlerObject(const PrioritizedHandler& other) const {
    return !handler.owner_before(other.handler) && !other.handler.owner_before(handler);
  }

  // Two entries of the same handler object are equivalent whatever their
  // priorities; others order by priority, then by handler identity. This is
  // only a strict weak order over entries of distinct objects, so the
  // dispatcher never lets a second entry of an object into a set.
  bool operator<(const PrioritizedHandler& other) const {
    if (SameHandlerObject(other)) {
      return false;
    }
    if (priority != other.priority) {
      return priority < other.priority;
    }
    return handler.owner_before(other.handler);
  }

  int32_t priority = 0;
  std::weak_ptr<HandlerInterface> handler;
};

// Dispatches commands to handlers of type Handler (a PrioritizedHandler);
// Args are the extra arguments passed on to every handler call.
template <typename Handler, typename... Args>
class CommandDispatcher {
 public:
  using HandlerSet = std::set<Handler>;

  CommandDispatcher() = default;
  virtual ~CommandDispatcher() = default;
  CommandDispatcher(const CommandDispatcher&) = delete;
  CommandDispatcher& operator=(const CommandDispatcher&) = delete;

  // True when at least one live handler, the default handler included, was
  // called, whatever it answered.
  virtual bool Dispatch(const std::shared_ptr<ksbcommand::BCommand>& command, Args... args);

  // Registers the handler for every type of the set. Never waits for a
  // running dispatch: when the registrations are busy the request is queued
  // and applied by the next dispatch.
  void RegisterHandlerForCommands(const std::set<uint8_t>& commandTypes, const Handler& handler);

  // Replaces the default handler.
  void SetDefaultHandler(const Handler& handler);

 protected:
  // The immediate form; the caller holds m_Lock for writing.
  void RegisterHandlerForCommand(const std::set<uint8_t>& commandTypes, const Handler& handler);

 private:
  using Deferred = std::pair<std::set<uint8_t>, Handler>;

  // With m_Lock held for writing; ApplyDeferredLocked also with
  // m_DeferredMutex.
  void ApplyDeferredLocked();
  void SweepExpiredLocked();

  std::shared_mutex m_Lock;
  std::map<uint8_t, HandlerSet> m_Handlers;
  std::optional<Handler> m_DefaultHandler;
  std::deque<Deferred> m_Deferred;
  std::mutex m_DeferredMutex;
};

using IpcCommandDispatcher = CommandDispatcher<PrioritizedHandler<IIpcCommandHandler>>;
using NetworkIpcCommandDispatcher =
    CommandDispatcher<PrioritizedHandler<INetworkIPCCommandHandler>, const ConnectedProcessInfo&>;

// What a handler needs of an IPC object to register itself: the object finds
// its dispatcher of the command class; both do nothing when it has none.
class IIpcHandlerRegistrar {
 public:
  virtual ~IIpcHandlerRegistrar() = default;
  virtual void RegisterHandler(uint8_t commandClass, const std::set<uint8_t>& commandTypes,
                               const PrioritizedHandler<IIpcCommandHandler>& handler) = 0;
  virtual void SetDefaultHandler(uint8_t commandClass,
                                 const PrioritizedHandler<IIpcCommandHandler>& handler) = 0;
};

// The common base of the command handlers of the processes.
class IpcCommandHandlerBase : public IIpcCommandHandler {
 public:
  // Command class -> priority -> command types served at that priority.
  using CommandsToRegister = std::map<uint8_t, std::map<int32_t, std::set<uint8_t>>>;

  virtual void GetCommandsToRegister(CommandsToRegister& commands) = 0;

  // Registers `self` for everything GetCommandsToRegister lists, classes and
  // priorities in ascending order. Logs an error and does nothing when the
  // IPC object is null or the handler is gone.
  static void RegisterForCommands(const std::weak_ptr<IpcCommandHandlerBase>& self,
                                  const std::shared_ptr<IIpcHandlerRegistrar>& ipc);
};

extern template class CommandDispatcher<PrioritizedHandler<IIpcCommandHandler>>;
extern template class CommandDispatcher<PrioritizedHandler<INetworkIPCCommandHandler>,
                                        const ConnectedProcessInfo&>;

}  // namespace ksinterprocessbase
