// Life cycle of the IPC object: construction, the simple accessors, starting
// a connection, the connector's events, and stopping. The handshake, the
// send queue and the command routing live in their own files.

#include "ipc/inter_process_base_impl.h"

#include "base/io_service.h"
#include "base/strand.h"
#include "ipc/ipc_router_clock.h"
#include "ipc/tcp_process_connector.h"

#include <exception>
#include <shared_mutex>
#include <utility>

namespace ksinterprocessbase {

namespace ipcimpl {
std::shared_mutex g_LifetimeLock;
thread_local bool t_InTimerHandler = false;
}  // namespace ipcimpl

namespace {

using ksbcommand::BCommand;
using ksprocessconnector::IProcessConnectorPtr;

constexpr auto kDisconnectWait = std::chrono::milliseconds(500);

constexpr const char* kReasonNames[] = {
    "Invalid",          "UserEnd",           "Logoff",
    "SystemShutdown",   "TerminatedByNetwork", "ConnectionClosed",
    "ReadFailed",       "ExternalAPITooOld", "IncompatibleVersion",
    "ExternalAPITooNew", "Maintenance",      "AuthentificationFailed",
    "OtherGUIProcessRunning",
};

// Process-wide: concurrent ShutDown calls, and whether the process has shut
// its IPC down for good.
std::atomic<bool> g_ShutdownRunning{false};
std::atomic<bool> g_FinalShutdownDone{false};
std::mutex g_CurrentIpcMutex;
std::shared_ptr<IInterProcessBase> g_CurrentIpc;

}  // namespace

const char* DisconnectReasonName(int32_t reason) {
  if (reason < 0 || reason >= static_cast<int32_t>(std::size(kReasonNames))) {
    return nullptr;
  }
  return kReasonNames[reason];
}

void SetCurrentIpc(const std::shared_ptr<IInterProcessBase>& ipc) {
  std::lock_guard lock(g_CurrentIpcMutex);
  g_CurrentIpc = ipc;
}

std::shared_ptr<IInterProcessBase> GetCurrentIpc() {
  std::lock_guard lock(g_CurrentIpcMutex);
  return g_CurrentIpc;
}

namespace detail {
void ResetFinalShutdownForTesting() { g_FinalShutdownDone = false; }
}  // namespace detail

// ---------------------------------------------------------------------------
// Construction and destruction

InterProcessBase::Impl::Impl(InterProcessBase& owner, uint32_t ownProcessType, const ksversion::BuildVersion& version,
                             const InterProcessConfiguration& configuration, InterProcessDependencies dependencies)
    : m_Owner(owner),
      m_TimerFactory(std::move(dependencies.timerFactory)),
      m_OwnProcessType(ownProcessType),
      m_Version(version),
      m_Configuration(configuration),
      m_AdminProof(std::move(dependencies.adminProof)) {
  if (!m_TimerFactory) {
    m_TimerFactory =
        std::make_unique<ksasyncwrapper::AsioSteadyTimerFactory>(ksasyncwrapper::GetBasicIOService());
  }
  m_AttemptTimer = m_TimerFactory->Create();
  m_RetryTimer = m_TimerFactory->Create();
  m_OverallTimer = m_TimerFactory->Create();
  m_CallbackRegistry = std::make_shared<ksclientbase::CommandCallbackRegistry>(m_TimerFactory->Clone());
  m_GeneralStrand = std::make_shared<ksasyncwrapper::AsioStrand>(ksasyncwrapper::GetBasicIOService());
  m_DedicatedStrand = std::make_shared<ksasyncwrapper::AsioStrand>(ksasyncwrapper::GetBasicIOService());
}

InterProcessBase::Impl::~Impl() = default;

InterProcessBase::InterProcessBase(uint32_t ownProcessType, const ksversion::BuildVersion& version,
                                   const InterProcessConfiguration& configuration,
                                   InterProcessDependencies dependencies)
    : m_Impl(std::make_unique<Impl>(*this, ownProcessType, version, configuration, std::move(dependencies))) {
  m_Impl->m_OwnConnections.push_back(
      Disconnected.Connect([impl = m_Impl.get()] { impl->m_DisconnectedEvent.Set(true); }));
  // The route of the router time belongs to the clock's code; the clock
  // itself is made on the first subscription.
  m_Impl->m_RouterClock = std::make_unique<IpcRouterClockRoute>(*this);
}

InterProcessBase::~InterProcessBase() { m_Impl->KillNetworkConnector(); }

void InterProcessBase::Impl::KillNetworkConnector() {
  if (IProcessConnectorPtr connector = std::atomic_exchange(&m_NetworkConnector, IProcessConnectorPtr())) {
    kslogging::Log(kslogging::Warning,
                   L"InterProcessBase::KillNetworkConnector(): m_NetworkConnector is not NULL. "
                   L"EventFuncError_Closed not received");
    connector->Close(0);
    kslogging::Log(kslogging::Critical, L"IPC deleted without calling ShutdownIPC");
  }
  std::lock_guard lock(m_TimerMutex);
  if (m_AttemptTimer || m_RetryTimer || m_OverallTimer) {
    kslogging::Log(kslogging::Critical, L"IPC deleted but thread or timer still alive");
  }
}

IProcessConnectorPtr InterProcessBase::Impl::GetNetworkConnector() const {
  return std::atomic_load(&m_NetworkConnector);
}

void InterProcessBase::Impl::StoreConnector(IProcessConnectorPtr connector) {
  std::atomic_store(&m_NetworkConnector, std::move(connector));
}

ksprocessconnector::EventFunction InterProcessBase::MakeConnectorEventFunction() {
  std::weak_ptr<InterProcessBase> weak = weak_from_this();
  return [weak](const std::weak_ptr<ksprocessconnector::IProcessConnector>& connector, int32_t event) {
    std::shared_ptr<InterProcessBase> self = weak.lock();
    if (!self) {
      return;
    }
    try {
      self->m_Impl->EventFunctionInternal(connector.lock(), event);
    } catch (const std::exception& exception) {
      kslogging::Log(kslogging::Error, L"InterProcessBase::EventFunctionInternal(): %1%",
                     ksstd::Utf8ToWide(exception.what()));
    }
  };
}

// ---------------------------------------------------------------------------
// Simple accessors

IProcessConnectorPtr InterProcessBase::GetNetworkConnector() const { return m_Impl->GetNetworkConnector(); }

ksasyncwrapper::IStrand& InterProcessBase::GetStrand() { return *m_Impl->m_GeneralStrand; }

ConnectionState InterProcessBase::GetConnectionState() const { return m_Impl->State(); }

uint32_t InterProcessBase::GetOwnProcessType() const { return m_Impl->m_OwnProcessType; }

uint32_t InterProcessBase::GetRunningProcessesMask() const { return m_Impl->m_RunningProcesses.load(); }

uint32_t InterProcessBase::GetConnectedTypesMask() const { return m_Impl->m_ConnectedTypes.load(); }

int32_t InterProcessBase::GetDisconnectReason() const { return m_Impl->m_DisconnectReason.load(); }

void InterProcessBase::SetDisconnectReason(int32_t reason) {
  int32_t expected = 0;
  m_Impl->m_DisconnectReason.compare_exchange_strong(expected, reason);
}

void InterProcessBase::SetServicePort(uint16_t port) { m_Impl->m_ServicePort = port; }

bool InterProcessBase::NeedsAdminVerification() const {
  if (m_Impl->m_Configuration.eagerAdminProof) {
    return false;
  }
  return m_Impl->m_AdminVerificationState.load() != 2;
}

bool InterProcessBase::IsServiceRunningAsRoot() const {
  std::lock_guard lock(m_Impl->m_MapMutex);
  auto it = m_Impl->m_ConnectedProcesses.find(m_Impl->m_ServiceType);
  return it != m_Impl->m_ConnectedProcesses.end() && it->second.processId != 0 && it->second.runsAsRoot;
}

bool InterProcessBase::HasProcessType(uint32_t typeMask) const {
  return (typeMask & m_Impl->m_ConnectedTypes.load()) != 0;
}

ConnectedProcessRecord InterProcessBase::GetConnectedProcessInfo(uint32_t processType) const {
  std::lock_guard lock(m_Impl->m_MapMutex);
  auto it = m_Impl->m_ConnectedProcesses.find(processType);
  return it != m_Impl->m_ConnectedProcesses.end() ? it->second : ConnectedProcessRecord{};
}

bool InterProcessBase::IsTerminateRequested() const {
  std::lock_guard lock(m_Impl->m_TerminateMutex);
  return m_Impl->m_TerminateRequested;
}

ksstd::SignalConnection InterProcessBase::ConnectConnectionEstablished(
    std::function<void(const std::shared_ptr<ksprocessconnector::ProcessConnector>&)> slot) {
  return m_Impl->m_ConnectionEstablished.Connect(std::move(slot));
}

ksstd::SignalConnection InterProcessBase::ConnectProcessTypeChanged(std::function<void(unsigned int)> slot) {
  return m_Impl->m_ProcessTypeChanged.Connect(std::move(slot));
}

ksstd::SignalConnection InterProcessBase::ConnectConnected(std::function<void()> slot) {
  return Connected.Connect(std::move(slot));
}

ksstd::SignalConnection InterProcessBase::ConnectShutDown(std::function<void()> slot) {
  return m_Impl->m_ShutDown.Connect(std::move(slot));
}

// ---------------------------------------------------------------------------
// Connecting

void InterProcessBase::StartIntraProcessCommunication(const IProcessConnectorPtr& connector,
                                                      const ksprocessconnector::CustomIpcSecret& secret) {
  {
    std::lock_guard lock(m_Impl->m_SecretMutex);
    m_Impl->m_Secret = secret;
  }
  {
    std::lock_guard lock(m_Impl->m_IncomingMutex);
    m_Impl->m_IncomingQueue.clear();
  }
  m_Impl->m_ConnectedTypes = 0;
  m_Impl->m_AdminVerificationState = 0;
  m_Impl->StoreConnector(connector);
  m_Impl->m_State = ConnectionState::kTransportStarting;
  // An in-process half is up at once; the handshake starts as if the
  // transport had reported it, on the strand its events run on.
  std::shared_ptr<ksstd::IDispatcher> strand = connector->GetEventStrand();
  if (!strand) {
    kslogging::Log(kslogging::Critical,
                   L"InterProcessBase::StartIntraProcessCommunication(): connector is not paired");
    m_Impl->AbortInitializingIPC();
    return;
  }
  std::weak_ptr<InterProcessBase> weak = weak_from_this();
  std::weak_ptr<ksprocessconnector::IProcessConnector> weakConnector = connector;
  strand->Post(ksstd::MakeDispatcherFunction([weak, weakConnector] {
    if (std::shared_ptr<InterProcessBase> self = weak.lock()) {
      try {
        self->m_Impl->EventFunctionInternal(weakConnector.lock(), ksprocessconnector::EventFunc_Ok);
      } catch (const std::exception& exception) {
        kslogging::Log(kslogging::Error, L"InterProcessBase::EventFunctionInternal(): %1%",
                       ksstd::Utf8ToWide(exception.what()));
      }
    }
  }));
}

int32_t InterProcessBase::ConnectToOtherProcess(std::optional<uint16_t> port, uint8_t connectionMode,
                                                bool serviceKnownRunning,
                                                std::optional<ksprocessconnector::CustomIpcSecret> secret) {
  Impl& impl = *m_Impl;
  if (port) {
    impl.m_ServicePort = *port;
  }
  if (secret) {
    std::lock_guard lock(impl.m_SecretMutex);
    impl.m_Secret = std::move(secret);
  }
  impl.m_ConnectResult = kConnectResultNoConnection;
  if (connectionMode != 1 && serviceKnownRunning) {
    return kConnectResultNoConnection;
  }

  // The TCP connection blocks this caller until it is finalised or given up.
  impl.m_ServiceKnownRunning = serviceKnownRunning;
  impl.m_AttemptTimeoutSeconds = 4;
  impl.ArmOverallTimer();
  bool succeeded = false;
  if (impl.StartTcpCommunicationInternal()) {
    succeeded = impl.WaitForConnect();
  }
  impl.CancelTimers();

  if (succeeded && impl.IsFinalized()) {
    kslogging::Log(kslogging::Info,
                   L"InterProcessBase::ConnectToOtherProcess: Process connected to service.");
    impl.m_ConnectResult = kConnectResultConnected;
    return kConnectResultConnected;
  }
  kslogging::Log(kslogging::Warning, serviceKnownRunning ? L"Service is running but IPC connection failed"
                                                         : L"Service status unknown, IPC connection failed");
  return impl.m_ConnectResult.load();
}

bool InterProcessBase::Impl::StartTcpCommunicationInternal() {
  {
    std::lock_guard lock(m_IncomingMutex);
    m_IncomingQueue.clear();
  }
  m_State = ConnectionState::kTransportStarting;
  m_ConnectedTypes = 0;
  m_AdminVerificationState = 0;
  std::shared_ptr<ksprocessconnector::TcpProcessConnector> connector =
      ksprocessconnector::TcpProcessConnector::Create(m_Owner.MakeConnectorEventFunction(),
                                                      ksasyncwrapper::GetBasicIOService());
  kslogging::Log(kslogging::Info,
                 L"InterProcessBase::StartTcpCommunicationInternal(): setting m_NetworkConnector to new "
                 L"TCP connector");
  StoreConnector(connector);
  return connector->StartClient(m_ServicePort.load(), m_ServiceKnownRunning.load());
}

bool InterProcessBase::Impl::WaitForConnect() {
  const int32_t result = m_ConnectedEvent.WaitFor(boost::posix_time::pos_infin);
  if (result == ksstd::TimedWaitEvent::kSet) {
    IProcessConnectorPtr connector = GetNetworkConnector();
    if (IsFinalized() && m_OwnProcessType != 2 && connector &&
        connector->GetConnectionType() == ksprocessconnector::kConnectionTypeTcp) {
      // From now on a socket error is a read failure of an established
      // connection, not a reason to retry.
      connector->SetReportBrokenConnection(false);
    }
    return true;
  }
  kslogging::Log(kslogging::Info, L"InterProcessBase::WaitForConnect: IPC connection was aborted.");
  return false;
}

void InterProcessBase::CancelConnectedWait() { m_Impl->m_ConnectedEvent.Cancel(true); }

// ---------------------------------------------------------------------------
// Connection events

void InterProcessBase::Impl::EventFunctionInternal(const IProcessConnectorPtr& connector, int32_t event) {
  IProcessConnectorPtr current = GetNetworkConnector();
  if (!current || current != connector) {
    kslogging::Log(kslogging::Warning,
                   L"InterProcessBase::EventFunctionInternal(): processConnector no longer valid");
    // An event still on its way from a connector we already dropped or
    // replaced must not act on the state of the connection after it (abort
    // a new attempt, report a failure twice).
    return;
  }
  const ConnectionState state = State();
  const bool initializing =
      state == ConnectionState::kTransportStarting || state == ConnectionState::kHandshaking;
  switch (event) {
    case ksprocessconnector::EventFunc_Ok:
      if (state == ConnectionState::kTransportStarting) {
        StartIPCAuthentication();
      } else if ((state == ConnectionState::kHandshaking || state == ConnectionState::kFinalized) && current) {
        ReceiveCommands();
      }
      break;
    case ksprocessconnector::EventFuncError_ConnectFailed:
      m_Owner.EventConnectFailed();
      CancelPendingCallbacks();
      break;
    case ksprocessconnector::EventFuncError_ReadFailed:
      kslogging::Log(kslogging::Error,
                     L"InterProcessBase::EventFunctionInternal(): IPC-Connection EventReadFailed");
      if (initializing) {
        // The initialisation cannot go on over this connection.
        AbortInitializingIPC();
      } else {
        m_Owner.EventReadFailed();
      }
      m_Owner.Disconnected();
      CancelPendingCallbacks();
      break;
    case ksprocessconnector::EventFuncError_Closed:
      if (state == ConnectionState::kFinalized && current) {
        ReceiveCommands();
      }
      kslogging::Log(kslogging::Info, L"InterProcessBase::EventFunctionInternal(): IPC-Connection Closed");
      if (initializing) {
        // Closed before it was finalised (the service refused us): end the
        // attempt, or its caller would wait for ever.
        AbortInitializingIPC();
      }
      m_Owner.EventConnectionClosed();
      m_Owner.Disconnected();
      CancelPendingCallbacks();
      break;
    case ksprocessconnector::EventFuncError_ConnectionBroken:
      if (state != ConnectionState::kFinalized) {
        AsyncWaitAndRetryCommunication();
      } else {
        kslogging::Log(kslogging::Error,
                       L"InterProcessBase::EventFunctionInternal(): DoRetry: EventReadFailed");
        m_Owner.EventReadFailed();
        m_Owner.Disconnected();
        CancelPendingCallbacks();
      }
      break;
    default:
      break;
  }
}

void InterProcessBase::EventConnectionClosed() { m_Impl->EventConnectionClosed(); }

void InterProcessBase::Impl::EventConnectionClosed() {
  if (IProcessConnectorPtr connector = std::atomic_exchange(&m_NetworkConnector, IProcessConnectorPtr())) {
    kslogging::Log(kslogging::Info,
                   L"InterProcessBase::EventConnectionClosed: Closing and resetting networkConnector");
    connector->Close(0);
  }
  m_State = ConnectionState::kNotConnected;
}

void InterProcessBase::Impl::AbortInitializingIPC() {
  // The state goes first, so that the close event of the connector finds
  // no initialisation left to abort.
  m_State = ConnectionState::kNotConnected;
  if (IProcessConnectorPtr connector = std::atomic_exchange(&m_NetworkConnector, IProcessConnectorPtr())) {
    connector->Close(3);
    kslogging::Log(kslogging::Info, L"InterProcessBase::AbortInitializingIPC(): resetting m_NetworkConnector");
  }
  m_Owner.EventConnectFailed();
  // Nobody will answer requests made for this connection.
  CancelPendingCallbacks();
}

// ---------------------------------------------------------------------------
// Stopping

void InterProcessBase::StopCommunication(int32_t reason) { m_Impl->StopCommunication(reason); }

void InterProcessBase::Impl::StopCommunication(int32_t reason) {
  m_CallbackRegistry->CancelAll();
  ReleaseTimers();
  m_Owner.SetDisconnectReason(reason);
  IProcessConnectorPtr connector = GetNetworkConnector();
  if (!connector) {
    return;
  }
  if (IsFinalized()) {
    const int32_t stored = m_DisconnectReason.load();
    BCommand disconnect = ipcimpl::MakeControlCommand(kControlDisconnectIPC);
    disconnect.SetParamUInt(1, static_cast<uint32_t>(stored));
    if (const char* name = DisconnectReasonName(stored)) {
      disconnect.SetParamString(7, ksstd::Utf8ToWide(name));
    }
    disconnect.SetParamInt(2, static_cast<int32_t>(m_OwnProcessType));
    m_Owner.SendCommand(disconnect, m_ServiceType, nullptr, 0, false, kNoAdminVerification);
    const int32_t connectionType = connector->GetConnectionType();
    if (connectionType == 3 || connectionType == 4) {
      connector->Close(3);
    } else if (connectionType == ksprocessconnector::kConnectionTypeTcp) {
      // The service closes the connection once it has the disconnect.
      std::shared_ptr<ksstd::IDispatcher> strand = connector->GetEventStrand();
      if (!strand || !strand->RunningInThisThread()) {
        m_DisconnectedEvent.WaitFor(std::chrono::nanoseconds(kDisconnectWait));
      }
    }
    return;
  }
  m_State = ConnectionState::kNotConnected;
  connector->Close(3);
  kslogging::Log(kslogging::Info, L"InterProcessBase::StopCommunication(): resetting m_NetworkConnector");
  StoreConnector(nullptr);
}

void InterProcessBase::ShutDownInternal(int32_t reason) { m_Impl->ShutDownInternal(reason); }

void InterProcessBase::Impl::ShutDownInternal(int32_t reason) {
  m_Owner.StopCommunication(reason);
  // Components that keep requests of their own (the control center) fail
  // them now, before any waiter is released.
  m_ShutDown();
  m_ConnectedEvent.Cancel(true);
  m_Owner.OnShutDownComplete();
}

void InterProcessBase::ShutDown(int32_t reason, bool final) {
  kslogging::Log(kslogging::Info, L"InterProcessBase::ShutDown: Shutdown IPC");
  bool expected = false;
  if (!g_ShutdownRunning.compare_exchange_strong(expected, true)) {
    return;
  }
  struct Release {
    ~Release() { g_ShutdownRunning = false; }
  } release;
  std::unique_lock lifetime(ipcimpl::g_LifetimeLock, std::defer_lock);
  if (!ipcimpl::t_InTimerHandler) {
    lifetime.lock();
  }
  if (!g_FinalShutdownDone.load()) {
    ShutDownInternal(reason);
    if (final) {
      g_FinalShutdownDone = true;
    }
  } else {
    m_Impl->m_ConnectedEvent.Cancel(true);
  }
}

// ---------------------------------------------------------------------------
// Hooks left empty here

void InterProcessBase::OnInitIpcResponseFlag(bool) {}
void InterProcessBase::OnShutDownComplete() {}
void InterProcessBase::OnBeforeTcpRetry() {}
void InterProcessBase::OnServiceInitIpcResponse() {}
void InterProcessBase::OnFrameworkProcessAnnounced() {}
void InterProcessBase::ExtendInitIpcResponse(BCommand&) {}
void InterProcessBase::OnConnectionFinalized() {}

}  // namespace ksinterprocessbase
