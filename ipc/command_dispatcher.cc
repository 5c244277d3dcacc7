#include "ipc/command_dispatcher.h"

#include "base/log_format.h"

#include <algorithm>

namespace ksinterprocessbase {

template <typename Handler, typename... Args>
bool CommandDispatcher<Handler, Args...>::Dispatch(const std::shared_ptr<ksbcommand::BCommand>& command,
                                                   Args... args) {
  if (!command) {
    return false;
  }
  bool deferred = false;
  {
    std::lock_guard deferredLock(m_DeferredMutex);
    deferred = !m_Deferred.empty();
  }
  if (deferred) {
    // Registrations that met a busy lock. Waiting for the write lock here is
    // safe: no lock of this dispatcher is held while handlers run. The
    // write lock is always taken before the queue's mutex.
    std::unique_lock writeLock(m_Lock);
    std::lock_guard deferredLock(m_DeferredMutex);
    ApplyDeferredLocked();
  }

  // Handlers run on copies, without the lock: they may register, destroy
  // handlers or dispatch again, and a registration made now only affects
  // the next dispatch.
  std::vector<Handler> handlers;
  std::optional<Handler> defaultHandler;
  {
    std::shared_lock readLock(m_Lock);
    auto found = m_Handlers.find(command->GetCommandType());
    if (found != m_Handlers.end()) {
      handlers.assign(found->second.begin(), found->second.end());
    }
    defaultHandler = m_DefaultHandler;
  }

  bool called = false;
  bool handled = false;
  int32_t handledPriority = 0;
  for (const Handler& entry : handlers) {
    if (handled && entry.priority != handledPriority) {
      break;
    }
    auto handler = entry.handler.lock();
    if (!handler) {
      // Removed under the write lock by the next registration; readers
      // share the set, so they must not touch it.
      continue;
    }
    called = true;
    if (handler->HandleIpcCommand(command, args...) && !handled) {
      handled = true;
      handledPriority = entry.priority;
    }
  }
  if (!handled && defaultHandler) {
    if (auto handler = defaultHandler->handler.lock()) {
      called = true;
      handler->HandleIpcCommand(command, args...);
    }
  }
  return called;
}

template <typename Handler, typename... Args>
void CommandDispatcher<Handler, Args...>::RegisterHandlerForCommands(const std::set<uint8_t>& commandTypes,
                                                                     const Handler& handler) {
  std::unique_lock writeLock(m_Lock, std::try_to_lock);
  if (!writeLock.owns_lock()) {
    std::lock_guard deferredLock(m_DeferredMutex);
    m_Deferred.emplace_back(commandTypes, handler);
    return;
  }
  // Earlier requests that were queued go first, so that registrations take
  // effect in the order they were made.
  {
    std::lock_guard deferredLock(m_DeferredMutex);
    ApplyDeferredLocked();
  }
  RegisterHandlerForCommand(commandTypes, handler);
}

template <typename Handler, typename... Args>
void CommandDispatcher<Handler, Args...>::SetDefaultHandler(const Handler& handler) {
  std::unique_lock writeLock(m_Lock);
  m_DefaultHandler = handler;
}

template <typename Handler, typename... Args>
void CommandDispatcher<Handler, Args...>::RegisterHandlerForCommand(const std::set<uint8_t>& commandTypes,
                                                                    const Handler& handler) {
  SweepExpiredLocked();
  for (uint8_t type : commandTypes) {
    HandlerSet& set = m_Handlers[type];
    // The set's order treats two entries of one object as equal only when
    // no other entry sorts between them, so look for the object itself.
    const bool present = std::any_of(set.begin(), set.end(),
                                     [&](const Handler& h) { return h.SameHandlerObject(handler); });
    if (present) {
      kslogging::Log(kslogging::Error,
                     L"IpcCommandDispatcher::RegisterHandlerForCommand: This Handler for CommandType: %1% was "
                     L"already registered",
                     static_cast<unsigned>(type));
      continue;
    }
    set.insert(handler);
  }
}

template <typename Handler, typename... Args>
void CommandDispatcher<Handler, Args...>::ApplyDeferredLocked() {
  std::deque<Deferred> pending;
  pending.swap(m_Deferred);
  for (const Deferred& request : pending) {
    RegisterHandlerForCommand(request.first, request.second);
  }
}

template <typename Handler, typename... Args>
void CommandDispatcher<Handler, Args...>::SweepExpiredLocked() {
  for (auto it = m_Handlers.begin(); it != m_Handlers.end();) {
    std::erase_if(it->second, [](const Handler& h) { return h.handler.expired(); });
    if (it->second.empty()) {
      it = m_Handlers.erase(it);
    } else {
      ++it;
    }
  }
}

template class CommandDispatcher<PrioritizedHandler<IIpcCommandHandler>>;
template class CommandDispatcher<PrioritizedHandler<INetworkIPCCommandHandler>, const ConnectedProcessInfo&>;

void IpcCommandHandlerBase::RegisterForCommands(const std::weak_ptr<IpcCommandHandlerBase>& self,
                                                const std::shared_ptr<IIpcHandlerRegistrar>& ipc) {
  auto handler = self.lock();
  if (!ipc || !handler) {
    kslogging::Log(kslogging::Error, L"IpcCommandHandlerBase::RegisterForCommands: IPC was not initalized");
    return;
  }
  CommandsToRegister commands;
  handler->GetCommandsToRegister(commands);
  const std::weak_ptr<IIpcCommandHandler> weakHandler = handler;
  for (const auto& [commandClass, byPriority] : commands) {
    for (const auto& [priority, types] : byPriority) {
      ipc->RegisterHandler(commandClass, types, PrioritizedHandler<IIpcCommandHandler>(priority, weakHandler));
    }
  }
}

}  // namespace ksinterprocessbase
