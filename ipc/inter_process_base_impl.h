#pragma once

// The inside of InterProcessBase, for its own sources (inter_process_base.cc
// life cycle and connection events, ipc_handshake.cc, ipc_send_queue.cc,
// command_routing.cc) and for tests only; nothing else includes it.
//
// All of it runs on the threads the public header names: connector events
// on the connector's event strand, received commands on the object's two
// strands, timer handlers on the timer factory's threads under the
// process-wide lifetime lock, and sends on whatever thread calls. Every
// member below is therefore atomic or guarded by the mutex next to it; the
// lock order is in ipc/inter_process_base.h.

#include "base/log_format.h"
#include "base/string_conversion.h"
#include "base/timed_wait_event.h"
#include "base/timers.h"
#include "system/clientbase/command_callback_registry.h"
#include "ipc/inter_process_base.h"

#include <atomic>
#include <deque>
#include <exception>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

namespace ksinterprocessbase {

class IpcRouterClockRoute;

namespace ipcimpl {

// The registry kind of the IPC object's own requests.
inline constexpr uint8_t kCallbackKind = 2;

// Process-wide: timer handlers run under the shared side, ShutDown takes the
// exclusive side so that no handler runs during a shut-down.
extern std::shared_mutex g_LifetimeLock;
// Set while this thread runs a timer handler under the lifetime lock: a
// shutdown started from inside one (an endpoint giving up after the last
// retry) must not wait for the handler it is part of.
extern thread_local bool t_InTimerHandler;

inline bool IsControl(const ksbcommand::BCommand& command, std::initializer_list<uint8_t> types) {
  if (command.GetCommandClass() != kControlCommandClass) {
    return false;
  }
  for (uint8_t type : types) {
    if (command.GetCommandType() == type) {
      return true;
    }
  }
  return false;
}

inline ksbcommand::BCommand MakeControlCommand(uint8_t type) {
  return ksbcommand::BCommand(type, kControlCommandClass);
}

template <typename T>
T ParamOr(const std::tuple<uint64_t, T>& value, T fallback) {
  return std::get<0>(value) != 0 ? std::get<1>(value) : fallback;
}

inline int32_t StateNumber(ConnectionState state) { return static_cast<int32_t>(state); }

}  // namespace ipcimpl

class InterProcessBase::Impl {
 public:
  using IProcessConnectorPtr = ksprocessconnector::IProcessConnectorPtr;

  Impl(InterProcessBase& owner, uint32_t ownProcessType, const ksversion::BuildVersion& version,
       const InterProcessConfiguration& configuration, InterProcessDependencies dependencies);
  ~Impl();
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;

  std::weak_ptr<InterProcessBase> WeakOwner() { return m_Owner.weak_from_this(); }
  ConnectionState State() const { return m_State.load(); }
  bool IsFinalized() const { return State() == ConnectionState::kFinalized; }

  // The weak reference keeps a pending timer from extending the object's
  // life; the lifetime lock keeps timer handlers out of a shutdown.
  template <typename Function>
  static ksasyncwrapper::TimerHandler GuardedTimerHandler(std::weak_ptr<InterProcessBase> weak, Function function) {
    return [weak = std::move(weak), function = std::move(function)](const boost::system::error_code& error) {
      if (error) {
        return;
      }
      std::shared_lock lifetime(ipcimpl::g_LifetimeLock, std::try_to_lock);
      if (!lifetime.owns_lock()) {
        return;
      }
      std::shared_ptr<InterProcessBase> self = weak.lock();
      if (!self) {
        return;
      }
      ipcimpl::t_InTimerHandler = true;
      try {
        function(*self->m_Impl);
      } catch (const std::exception& exception) {
        kslogging::Log(kslogging::Error, L"InterProcessBase: timer handler failed: %1%",
                       ksstd::Utf8ToWide(exception.what()));
      }
      ipcimpl::t_InTimerHandler = false;
    };
  }

  // --- Life cycle and connection events (inter_process_base.cc) ---
  void KillNetworkConnector();
  IProcessConnectorPtr GetNetworkConnector() const;
  void StoreConnector(IProcessConnectorPtr connector);
  void EventFunctionInternal(const IProcessConnectorPtr& connector, int32_t event);
  bool StartTcpCommunicationInternal();
  bool WaitForConnect();
  void AbortInitializingIPC();
  void EventConnectionClosed();
  void StopCommunication(int32_t reason);
  void ShutDownInternal(int32_t reason);

  // --- Handshake (ipc_handshake.cc) ---
  void StartIPCAuthentication();
  void Received_IPCAuth(const ksbcommand::BCommandPtr& command);
  void FillInitIpc(ksbcommand::BCommand& command);
  void ReceivedInitIpc(const ksbcommand::BCommandPtr& command);
  void ReceivedInitIpcResponse(const ksbcommand::BCommandPtr& command);
  void FinishHandshakeProof(int32_t result);
  bool ShouldFinalize() const;
  void CheckAllProcessesInitialized();
  void FinalizeConnection();

  // --- Sending, queues, callbacks, timers and retries (ipc_send_queue.cc) ---
  int32_t SendCommand(ksbcommand::BCommand& command, uint32_t destinationTypes, const ResponseCallback& callback,
                      uint32_t timeoutSeconds, bool onlyIfConnected, AdminVerification adminVerification);
  bool SendNow(const IProcessConnectorPtr& connector, const ksbcommand::BCommand& command);
  // Sends the commands queued before the connection became final, in order.
  // The caller holds m_OutgoingMutex.
  void FlushOutgoingLocked(const IProcessConnectorPtr& connector);
  void DoAdminVerification(std::function<void(int32_t)> parked);
  void FinishAdminProof(int32_t result);
  // Runs the administrator proof (or fails it at once without a prover) and
  // hands the result to `finish` while this object still exists. Called
  // without the state mutex: the prover may call back at once.
  void StartAdminProof(void (Impl::*finish)(int32_t));
  // Finishes every pending callback with Canceled, leaving the registry open.
  void CancelPendingCallbacks();
  void ArmOverallTimer();
  void StartInitTimer();
  void HandleTimer(bool overall);
  void AsyncWaitAndRetryCommunication();
  int32_t RetryConnectionMode();
  void HandleRetryTimer(int32_t mode);
  void CancelTimers();
  void ReleaseTimers();

  // --- Receiving and dispatch (command_routing.cc) ---
  void ReceiveCommands();
  bool BypassesIncomingQueue(const ksbcommand::BCommand& command) const;
  void PostToStrand(const IProcessConnectorPtr& from, const ksbcommand::BCommandPtr& command);
  // `from` is the connector the command arrived on (null for a loop-back);
  // its authentication state, not the current connector's, decides whether
  // the command may run.
  void ProcessCommandFrom(const IProcessConnectorPtr& from, const ksbcommand::BCommandPtr& command);
  void ProcessQueuedCommands();
  // Schedules the commands that waited for the process to become ready, on
  // the connector's event strand; false when the connector has none.
  bool ScheduleQueuedCommands(const IProcessConnectorPtr& connector);
  void SetReadyToProcessCommands(bool ready);
  void WaitUntilCommandsAreHandled();
  void ProcessControlCommand(const ksbcommand::BCommandPtr& command);
  void ReceivedDisconnectIpc(const ksbcommand::BCommandPtr& command);
  void ReceivedTerminateProcess();
  std::shared_ptr<IpcCommandDispatcher> FindDispatcher(uint8_t commandClass);

  InterProcessBase& m_Owner;

  ksstd::DirectSignal<std::function<void(const std::shared_ptr<ksprocessconnector::ProcessConnector>&)>>
      m_ConnectionEstablished;
  ksstd::DirectSignal<std::function<void(unsigned int)>> m_ProcessTypeChanged;
  ksstd::DirectSignal<std::function<void()>> m_ShutDown;

  std::unique_ptr<ksasyncwrapper::ISteadyTimerFactory> m_TimerFactory;
  std::mutex m_TimerMutex;
  std::unique_ptr<ksasyncwrapper::ISteadyTimer> m_AttemptTimer;
  std::unique_ptr<ksasyncwrapper::ISteadyTimer> m_RetryTimer;
  std::unique_ptr<ksasyncwrapper::ISteadyTimer> m_OverallTimer;

  std::mutex m_StateMutex;
  IProcessConnectorPtr m_NetworkConnector;  // atomic operations only
  const uint32_t m_OwnProcessType;
  const ksversion::BuildVersion m_Version;
  std::atomic<uint32_t> m_ConnectedTypes{0};
  std::atomic<uint32_t> m_RunningProcesses{0};
  std::atomic<uint16_t> m_ServicePort{0};
  std::atomic<bool> m_ServiceKnownRunning{false};
  ksstd::TimedWaitEvent m_ConnectedEvent{1};
  std::atomic<ConnectionState> m_State{ConnectionState::kNotConnected};

  std::mutex m_OutgoingMutex;
  std::deque<ksbcommand::BCommand> m_OutgoingQueue;

  std::mutex m_IncomingMutex;
  struct Incoming {
    IProcessConnectorPtr from;
    ksbcommand::BCommandPtr command;
  };
  std::deque<Incoming> m_IncomingQueue;
  bool m_Ready = false;
  bool m_DeferredNotReady = false;

  mutable std::mutex m_MapMutex;
  std::map<uint32_t, ConnectedProcessRecord> m_ConnectedProcesses;

  std::atomic<int32_t> m_DisconnectReason{0};
  ksstd::TimedWaitEvent m_NoticeEvent{1};
  ksstd::TimedWaitEvent m_ReadyEvent{1};
  std::atomic<bool> m_Retrying{false};
  std::atomic<int32_t> m_AttemptTimeoutSeconds{4};
  mutable std::mutex m_TerminateMutex;
  bool m_TerminateRequested = false;
  std::atomic<uint32_t> m_RetryCount{0};
  const uint32_t m_MaxRetryCount = 3;

  std::shared_ptr<ksclientbase::CommandCallbackRegistry> m_CallbackRegistry;

  std::shared_ptr<ksasyncwrapper::IStrand> m_GeneralStrand;
  std::shared_ptr<ksasyncwrapper::IStrand> m_DedicatedStrand;

  const uint32_t m_ServiceType = kProcessTypeService;
  std::mutex m_SecretMutex;
  std::optional<ksprocessconnector::CustomIpcSecret> m_Secret;

  std::mutex m_DispatcherMutex;
  std::map<uint8_t, std::shared_ptr<IpcCommandDispatcher>> m_Dispatchers;

  // Who serves received commands besides the core (ipc/ipc_command_routes.h).
  const std::shared_ptr<IpcRouteTable> m_ClassRoutes = IpcRouteTable::Create("command class");
  const std::shared_ptr<IpcRouteTable> m_ControlRoutes = IpcRouteTable::Create("control command type");

  std::atomic<int32_t> m_AdminVerificationState{0};
  ksstd::TimedWaitEvent m_DisconnectedEvent{0};
  std::vector<ksstd::SignalConnection> m_OwnConnections;

  // Made after the route tables: it registers its route at construction.
  std::unique_ptr<IpcRouterClockRoute> m_RouterClock;
  const InterProcessConfiguration m_Configuration;
  std::shared_ptr<IAdminProof> m_AdminProof;

  std::mutex m_ParkedMutex;
  std::vector<std::function<void(int32_t)>> m_Parked;

  std::atomic<int32_t> m_ConnectResult{kConnectResultNoConnection};
  ksstd::TimedWaitEvent m_DrainEvent1{1};
  ksstd::TimedWaitEvent m_DrainEvent2{1};
};

}  // namespace ksinterprocessbase
