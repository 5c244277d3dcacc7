// Receiving: pulling commands off the connector, holding them until the
// process is ready, running them on the strands, matching answers with their
// callbacks and dispatching the rest to the core's own control handling or
// to whoever registered for them.

#include "ipc/inter_process_base_impl.h"

#include "base/io_service.h"
#include "base/strand.h"
#include "ipc/ipc_router_clock.h"
#include "ipc/privilege_handling.h"
#include "wire/ipc_routing.h"

#include <chrono>
#include <stdexcept>
#include <string>

namespace ksinterprocessbase {

namespace {

using ksbcommand::BCommand;
using ksbcommand::BCommandPtr;
using ksprocessconnector::IProcessConnectorPtr;

constexpr auto kDrainWait = std::chrono::milliseconds(500);

// The control types the core handles itself; nobody else may route them.
bool IsCoreControlType(uint8_t type) {
  switch (type) {
    case kControlInitIPC:
    case kControlInitIPCResponse:
    case kControlTerminateProcess:
    case kControlDisconnectIPC:
    case kControlNotice:
    case PrivilegeHandling::kControlAccessDenied:
      return true;
    default:
      return false;
  }
}

}  // namespace

// ---------------------------------------------------------------------------
// Registration

IpcRegistration InterProcessBase::RegisterCommandClassHandler(uint8_t commandClass, IpcCommandRoute handler) {
  if (commandClass == kControlCommandClass) {
    throw std::logic_error("InterProcessBase: control commands are routed by type, not as a class");
  }
  return m_Impl->m_ClassRoutes->Register(commandClass, std::move(handler));
}

IpcRegistration InterProcessBase::RegisterControlCommandRoute(uint8_t commandType, IpcCommandRoute handler) {
  if (IsCoreControlType(commandType)) {
    throw std::logic_error("InterProcessBase: control command type " + std::to_string(commandType) +
                           " is handled by the IPC core");
  }
  return m_Impl->m_ControlRoutes->Register(commandType, std::move(handler));
}

std::shared_ptr<IpcCommandDispatcher> InterProcessBase::Impl::FindDispatcher(uint8_t commandClass) {
  std::lock_guard lock(m_DispatcherMutex);
  auto it = m_Dispatchers.find(commandClass);
  return it != m_Dispatchers.end() ? it->second : nullptr;
}

void InterProcessBase::SetCommandDispatcher(uint8_t commandClass, std::shared_ptr<IpcCommandDispatcher> dispatcher) {
  std::lock_guard lock(m_Impl->m_DispatcherMutex);
  m_Impl->m_Dispatchers[commandClass] = std::move(dispatcher);
}

void InterProcessBase::RegisterHandler(uint8_t commandClass, const std::set<uint8_t>& commandTypes,
                                       const PrioritizedHandler<IIpcCommandHandler>& handler) {
  if (std::shared_ptr<IpcCommandDispatcher> dispatcher = m_Impl->FindDispatcher(commandClass)) {
    dispatcher->RegisterHandlerForCommands(commandTypes, handler);
  }
}

void InterProcessBase::SetDefaultHandler(uint8_t commandClass,
                                         const PrioritizedHandler<IIpcCommandHandler>& handler) {
  if (std::shared_ptr<IpcCommandDispatcher> dispatcher = m_Impl->FindDispatcher(commandClass)) {
    dispatcher->SetDefaultHandler(handler);
  }
}

bool InterProcessBase::DispatchToRegisteredHandlers(const BCommandPtr& command) {
  std::shared_ptr<IpcCommandDispatcher> dispatcher = m_Impl->FindDispatcher(command->GetCommandClass());
  return dispatcher && dispatcher->Dispatch(command);
}

std::shared_ptr<kstimeutils::IBaseClock> InterProcessBase::SubscribeToRouterClock() {
  std::weak_ptr<InterProcessBase> weakSelf = weak_from_this();
  return m_Impl->m_RouterClock->Subscribe(
      [weakSelf](const BCommand& command) {
        if (auto self = weakSelf.lock()) {
          BCommand copy = command;
          self->SendCommand(copy, kProcessTypeService, ResponseCallback(), 0, false, kNoAdminVerification);
        }
      },
      [weakSelf] {
        auto self = weakSelf.lock();
        return self && self->GetConnectionState() == ConnectionState::kFinalized;
      });
}

// ---------------------------------------------------------------------------
// Receiving

bool InterProcessBase::IsDedicatedStrandCommand(const BCommand& command) {
  if (command.GetCommandClass() != 4) {
    return false;
  }
  switch (command.GetCommandType()) {
    case 41:
    case 42:
    case 43:
    case 44:
    case 45:
    case 50:
    case 54:
    case 73:
    case 74:
    case 84:
    case 85:
    case 86:
    case 87:
    case 113:
      return true;
    default:
      return false;
  }
}

bool InterProcessBase::Impl::BypassesIncomingQueue(const BCommand& command) const {
  if (ipcimpl::IsControl(command, {1, 2, 3, 12, 22, 45, 83, 96, 97, 103, 108})) {
    return true;
  }
  return m_Configuration.eagerAdminProof && ipcimpl::IsControl(command, {143, 145});
}

void InterProcessBase::Impl::PostToStrand(const IProcessConnectorPtr& from, const BCommandPtr& command) {
  std::weak_ptr<InterProcessBase> weak = WeakOwner();
  auto job = ksstd::MakeDispatcherFunction([weak, from, command] {
    std::shared_ptr<InterProcessBase> self = weak.lock();
    if (!self) {
      return;
    }
    try {
      self->m_Impl->ProcessCommandFrom(from, command);
    } catch (const std::exception& exception) {
      kslogging::Log(kslogging::Error, L"InterProcessBase: processing a command failed: %1%",
                     ksstd::Utf8ToWide(exception.what()));
    }
  });
  (IsDedicatedStrandCommand(*command) ? m_DedicatedStrand : m_GeneralStrand)->Post(std::move(job));
}

void InterProcessBase::Impl::ReceiveCommands() {
  std::unique_lock lock(m_IncomingMutex);
  for (;;) {
    IProcessConnectorPtr connector = GetNetworkConnector();
    if (!connector) {
      break;
    }
    BCommandPtr command = connector->GetNextCommand();
    if (!command) {
      break;
    }
    if ((IsFinalized() && m_Ready) || BypassesIncomingQueue(*command)) {
      lock.unlock();
      PostToStrand(connector, command);
      lock.lock();
      if (m_DeferredNotReady) {
        // Honoured once: left set, it would switch processing off again
        // after every later command and stall the queue for good.
        m_DeferredNotReady = false;
        m_Ready = false;
        lock.unlock();
        WaitUntilCommandsAreHandled();
        lock.lock();
      }
    } else {
      m_IncomingQueue.push_back({connector, std::move(command)});
    }
  }
}

void InterProcessBase::SetReadyToProcessCommands(bool ready) { m_Impl->SetReadyToProcessCommands(ready); }

bool InterProcessBase::Impl::ScheduleQueuedCommands(const IProcessConnectorPtr& connector) {
  std::shared_ptr<ksstd::IDispatcher> strand = connector ? connector->GetEventStrand() : nullptr;
  if (!strand) {
    return false;
  }
  std::weak_ptr<InterProcessBase> weak = WeakOwner();
  strand->Post(ksstd::MakeDispatcherFunction([weak] {
    if (std::shared_ptr<InterProcessBase> self = weak.lock()) {
      self->m_Impl->ProcessQueuedCommands();
    }
  }));
  return true;
}

void InterProcessBase::Impl::SetReadyToProcessCommands(bool ready) {
  kslogging::Log(kslogging::Info, L"InterProcessBase::SetReadyToProcessCommands(%1%)", ready);
  if (ready) {
    if (ScheduleQueuedCommands(GetNetworkConnector())) {
      return;
    }
    kslogging::Log(kslogging::Critical,
                   L"InterProcessBase::SetReadyToProcessCommands: Unsafe processing of queued commands.");
    if (ksasyncwrapper::GetBasicIOService().RunningInWorkerThread()) {
      ProcessQueuedCommands();
    } else {
      std::weak_ptr<InterProcessBase> weak = WeakOwner();
      ksasyncwrapper::AsioIOServiceRef(ksasyncwrapper::GetBasicIOService())
          .Post(ksstd::MakeDispatcherFunction([weak] {
            if (std::shared_ptr<InterProcessBase> self = weak.lock()) {
              self->m_Impl->ProcessQueuedCommands();
            }
          }));
    }
    return;
  }
  std::unique_lock lock(m_IncomingMutex, std::try_to_lock);
  if (lock.owns_lock()) {
    m_Ready = false;
    m_DeferredNotReady = false;
    lock.unlock();
    WaitUntilCommandsAreHandled();
  } else {
    m_DeferredNotReady = true;
  }
}

void InterProcessBase::Impl::ProcessQueuedCommands() {
  std::deque<Incoming> queued;
  {
    std::lock_guard lock(m_IncomingMutex);
    queued.swap(m_IncomingQueue);
  }
  if (!queued.empty()) {
    kslogging::Log(kslogging::Verbose, L"InterProcessBase: Processing %1% commands", queued.size());
  }
  for (const Incoming& incoming : queued) {
    PostToStrand(incoming.from, incoming.command);
  }
  {
    std::lock_guard lock(m_IncomingMutex);
    m_Ready = true;
  }
  m_ReadyEvent.Set(true);
}

void InterProcessBase::Impl::WaitUntilCommandsAreHandled() {
  std::weak_ptr<InterProcessBase> weak = WeakOwner();
  m_GeneralStrand->Post(ksstd::MakeDispatcherFunction([weak] {
    if (std::shared_ptr<InterProcessBase> self = weak.lock()) {
      self->m_Impl->m_DrainEvent1.Set(true);
    }
  }));
  m_DedicatedStrand->Post(ksstd::MakeDispatcherFunction([weak] {
    if (std::shared_ptr<InterProcessBase> self = weak.lock()) {
      self->m_Impl->m_DrainEvent2.Set(true);
    }
  }));
  // Running on one of the strands would wait for ourselves.
  if (!m_GeneralStrand->RunningInThisThread()) {
    m_DrainEvent1.WaitFor(std::chrono::nanoseconds(kDrainWait));
  }
  if (!m_DedicatedStrand->RunningInThisThread()) {
    m_DrainEvent2.WaitFor(std::chrono::nanoseconds(kDrainWait));
  }
}

// ---------------------------------------------------------------------------
// Dispatch

void InterProcessBase::ProcessCommand(const BCommandPtr& command) {
  m_Impl->ProcessCommandFrom(m_Impl->GetNetworkConnector(), command);
}

void InterProcessBase::Impl::ProcessCommandFrom(const IProcessConnectorPtr& from, const BCommandPtr& command) {
  if (from && from->GetIPCAuthStatus() != ksprocessconnector::kIPCAuthAuthorized) {
    if (from != GetNetworkConnector()) {
      // The connection it came on was never authorised and is gone: what
      // such a peer said is not acted upon.
      kslogging::Log(kslogging::Warning,
                     L"InterProcessBase::ProcessCommand dropped CC=%1% CT=%2% of an unauthorised connection",
                     static_cast<int>(command->GetCommandClass()), static_cast<int>(command->GetCommandType()));
      return;
    }
    if (ipcimpl::IsControl(*command, {kControlIPCAuth})) {
      if (from->GetConnectionType() == ksprocessconnector::kConnectionTypeTcp) {
        m_ServiceKnownRunning = true;
      }
      Received_IPCAuth(command);
    } else {
      kslogging::Log(kslogging::Error,
                     L"InterProcessBase::ProcessCommand expected Control_IPCAuth, received CC=%1% CT=%2%, "
                     L"state=%3%",
                     static_cast<int>(command->GetCommandClass()), static_cast<int>(command->GetCommandType()),
                     from->GetIPCAuthStatus());
      AbortInitializingIPC();
    }
    return;
  }
  kshelper::UnpackIpcRoutingValues(*command);
  command->RemoveParam(ksbcommand::kParamIPC);

  std::optional<int32_t> answered;
  if (std::get<0>(command->GetParamInt(ksbcommand::kParamAnsweredRequestId)) != 0) {
    answered = std::get<1>(command->GetParamInt(ksbcommand::kParamAnsweredRequestId));
  } else if (command->GetCommandClass() == 3 &&
             std::get<0>(command->GetParamInt(ksbcommand::kParamRequestId)) != 0) {
    answered = std::get<1>(command->GetParamInt(ksbcommand::kParamRequestId));
  }
  if (answered && m_CallbackRegistry->Complete(ipcimpl::kCallbackKind, static_cast<uint32_t>(*answered), *command) &&
      !ipcimpl::ParamOr(command->GetParamBool(kParamRedispatchAnswer), false)) {
    return;
  }

  if (command->GetCommandClass() == kControlCommandClass) {
    m_Owner.ProcessControlCommand(command);
    return;
  }
  // Classes nobody registered for are dropped.
  if (IpcCommandRoute handler = m_ClassRoutes->Find(command->GetCommandClass())) {
    handler(command);
  }
}

void InterProcessBase::ProcessControlCommand(const BCommandPtr& command) { m_Impl->ProcessControlCommand(command); }

void InterProcessBase::Impl::ProcessControlCommand(const BCommandPtr& command) {
  const uint8_t type = command->GetCommandType();
  switch (type) {
    case kControlInitIPC:
      m_Owner.ReceivedInitIpc(command);
      return;
    case kControlInitIPCResponse:
      kslogging::Log(kslogging::Error,
                     L"InterProcessBase::ProcessControlCommand(): InitIPC_Response must be handled by child "
                     L"classes");
      return;
    case kControlTerminateProcess:
      m_Owner.ReceivedTerminateProcess(command);
      return;
    case kControlDisconnectIPC:
      m_Owner.ReceivedDisconnectIpc(command);
      return;
    case kControlNotice:
      if (ipcimpl::ParamOr(command->GetParamBool(1), false)) {
        m_NoticeEvent.Set(true);
      }
      return;
    case PrivilegeHandling::kControlAccessDenied:
      // The refused request's sender is told now rather than at its time-out.
      PrivilegeHandling::AccessDeniedHandler(m_CallbackRegistry, ipcimpl::kCallbackKind).HandleIpcCommand(command);
      return;
    default:
      break;
  }
  if (IpcCommandRoute route = m_ControlRoutes->Find(type)) {
    route(command);
    return;
  }
  switch (type) {
    case 19:
    case 39:
    case 40:
    case 47:
    case 57:
    case 83:
    case 92:
    case 111:
    case 113:
      kslogging::Log(kslogging::Info, L"InterProcessBase::ProcessControlCommand Command %1% not handled",
                     static_cast<int>(type));
      return;
    default:
      kslogging::Log(kslogging::Error, L"InterProcessBase::ProcessControlCommand Command %1% not handled",
                     static_cast<int>(type));
      return;
  }
}

void InterProcessBase::ReceivedDisconnectIpc(const BCommandPtr& command) { m_Impl->ReceivedDisconnectIpc(command); }

void InterProcessBase::Impl::ReceivedDisconnectIpc(const BCommandPtr& command) {
  const uint32_t type = static_cast<uint32_t>(ipcimpl::ParamOr(command->GetParamInt(2), 0));
  const uint32_t reason = ipcimpl::ParamOr(command->GetParamUInt(1), 0u);
  const std::wstring name = std::get<1>(command->GetParamString(7));
  kslogging::Log(kslogging::Info, L"Received Control_DisconnectIPC processtype=%1%, reason=%2% %3%", type, reason,
                 name);
  m_ConnectedTypes &= ~type;
  {
    std::lock_guard lock(m_MapMutex);
    auto it = m_ConnectedProcesses.find(type);
    if (it != m_ConnectedProcesses.end()) {
      it->second.processId = 0;
    }
  }
  // The cancelled callbacks already see the process gone.
  if (type != 0) {
    m_CallbackRegistry->CancelForDestinations(ipcimpl::kCallbackKind, type);
  }
}

void InterProcessBase::ReceivedTerminateProcess(const BCommandPtr&) { m_Impl->ReceivedTerminateProcess(); }

void InterProcessBase::Impl::ReceivedTerminateProcess() {
  {
    std::lock_guard lock(m_TerminateMutex);
    m_TerminateRequested = true;
    kslogging::Log(kslogging::Info, L"Received Control_TerminateProcess");
    m_Owner.SetDisconnectReason(kReasonTerminatedByNetwork);
  }
  m_Owner.OnIpcTerminated();
}

}  // namespace ksinterprocessbase
