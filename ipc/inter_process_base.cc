#include "ipc/inter_process_base.h"

#include "base/io_service.h"
#include "base/log_format.h"
#include "base/strand.h"
#include "base/string_conversion.h"
#include "ipc/configuration_hub_interface.h"
#include "ipc/control_center_ipc.h"
#include "ipc/ipc_router_clock.h"
#include "ipc/intra_process_connector.h"
#include "ipc/ipc_secret.h"
#include "ipc/privilege_handling.h"
#include "ipc/tcp_process_connector.h"
#include "wire/ipc_routing.h"
#include "base/process_info.h"

#define CRYPTOPP_ENABLE_NAMESPACE_WEAK 1
#include <cryptopp/md5.h>
#include <cryptopp/misc.h>
#include <cryptopp/osrng.h>

#include <array>
#include <exception>
#include <shared_mutex>
#include <string>
#include <utility>

namespace ksinterprocessbase {

namespace {

using ksbcommand::BCommand;
using ksbcommand::BCommandPtr;
using ksprocessconnector::IProcessConnectorPtr;

constexpr uint8_t kCallbackKind = 2;
constexpr int32_t kMaxAttemptTimeoutSeconds = 16;
constexpr auto kOverallTimeout = std::chrono::seconds(180);
constexpr auto kRetryDelay = std::chrono::milliseconds(250);
constexpr auto kDrainWait = std::chrono::milliseconds(500);
constexpr auto kDisconnectWait = std::chrono::milliseconds(500);

constexpr const char* kReasonNames[] = {
    "Invalid",          "UserEnd",           "Logoff",
    "SystemShutdown",   "TerminatedByNetwork", "ConnectionClosed",
    "ReadFailed",       "ExternalAPITooOld", "IncompatibleVersion",
    "ExternalAPITooNew", "Maintenance",      "AuthentificationFailed",
    "OtherGUIProcessRunning",
};

// Process-wide: concurrent ShutDown calls, timer handlers against ShutDown,
// and whether the process has shut its IPC down for good.
std::atomic<bool> g_ShutdownRunning{false};
std::shared_mutex g_LifetimeLock;
// Set while this thread runs a timer handler under the lifetime lock: a
// shutdown started from inside one (an endpoint giving up after the last
// retry) must not wait for the handler it is part of.
thread_local bool t_InTimerHandler = false;
std::atomic<bool> g_FinalShutdownDone{false};
std::mutex g_CurrentIpcMutex;
std::shared_ptr<IInterProcessBase> g_CurrentIpc;

bool IsControl(const BCommand& command, std::initializer_list<uint8_t> types) {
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

BCommand MakeControlCommand(uint8_t type) { return BCommand(type, kControlCommandClass); }

std::string VersionText(uint32_t number) { return std::to_string(number); }

template <typename T>
T ParamOr(const std::tuple<uint64_t, T>& value, T fallback) {
  return std::get<0>(value) != 0 ? std::get<1>(value) : fallback;
}

std::array<uint8_t, CryptoPP::Weak1::MD5::DIGESTSIZE> Md5(const ksstd::ByteArrayTuple& first,
                                                          const ksstd::ByteArrayTuple& second) {
  CryptoPP::Weak1::MD5 hash;
  hash.Update(ksstd::ByteArrayTupleData(first), ksstd::ByteArrayTupleSize(first));
  hash.Update(ksstd::ByteArrayTupleData(second), ksstd::ByteArrayTupleSize(second));
  std::array<uint8_t, CryptoPP::Weak1::MD5::DIGESTSIZE> digest{};
  hash.Final(digest.data());
  return digest;
}

// The weak reference keeps a pending timer or strand job from extending the
// object's life; the lifetime lock keeps timer handlers out of a shutdown.
template <typename Function>
ksasyncwrapper::TimerHandler GuardedTimerHandler(std::weak_ptr<InterProcessBase> weak, Function function) {
  return [weak = std::move(weak), function = std::move(function)](const boost::system::error_code& error) {
    if (error) {
      return;
    }
    std::shared_lock lifetime(g_LifetimeLock, std::try_to_lock);
    if (!lifetime.owns_lock()) {
      return;
    }
    std::shared_ptr<InterProcessBase> self = weak.lock();
    if (!self) {
      return;
    }
    t_InTimerHandler = true;
    try {
      function(*self);
    } catch (const std::exception& exception) {
      kslogging::Log(kslogging::Error, L"InterProcessBase: timer handler failed: %1%",
                     ksstd::Utf8ToWide(exception.what()));
    }
    t_InTimerHandler = false;
  };
}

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

InterProcessBase::InterProcessBase(uint32_t ownProcessType, const ksversion::BuildVersion& version,
                                   const InterProcessConfiguration& configuration,
                                   InterProcessDependencies dependencies)
    : m_TimerFactory(std::move(dependencies.timerFactory)),
      m_OwnProcessType(ownProcessType),
      m_Version(version),
      m_Configuration(configuration),
      m_AdminProof(std::move(dependencies.adminProof)) {
  m_ConfigurationHub = std::move(dependencies.configurationHub);
  m_ControlCenter = std::make_shared<DeviceManagement::ControlCenterIPC>();
  if (!m_TimerFactory) {
    m_TimerFactory =
        std::make_unique<ksasyncwrapper::AsioSteadyTimerFactory>(ksasyncwrapper::GetBasicIOService());
  }
  m_AttemptTimer = m_TimerFactory->Create();
  m_RetryTimer = m_TimerFactory->Create();
  m_OverallTimer = m_TimerFactory->Create();
  m_CallbackTable = std::make_shared<ksclientbase::IPCResponseCallbackTable>(m_TimerFactory->Clone());
  m_GeneralStrand = std::make_shared<ksasyncwrapper::AsioStrand>(ksasyncwrapper::GetBasicIOService());
  m_DedicatedStrand = std::make_shared<ksasyncwrapper::AsioStrand>(ksasyncwrapper::GetBasicIOService());
  m_OwnConnections.push_back(Disconnected.Connect([this] { m_DisconnectedEvent.Set(true); }));
  if (m_ConfigurationHub) {
    // The hub must not be kept alive by the IPC object's own signal.
    std::weak_ptr<ksconfiguration::IConfigurationHub> weakHub = m_ConfigurationHub;
    m_OwnConnections.push_back(Connected.Connect([weakHub] {
      if (auto hub = weakHub.lock()) {
        hub->HandleIPCConnect();
      }
    }));
  }
}

InterProcessBase::~InterProcessBase() { KillNetworkConnector(); }

void InterProcessBase::KillNetworkConnector() {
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

IProcessConnectorPtr InterProcessBase::GetNetworkConnector() const {
  return std::atomic_load(&m_NetworkConnector);
}

void InterProcessBase::StoreConnector(IProcessConnectorPtr connector) {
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
      self->EventFunctionInternal(connector.lock(), event);
    } catch (const std::exception& exception) {
      kslogging::Log(kslogging::Error, L"InterProcessBase::EventFunctionInternal(): %1%",
                     ksstd::Utf8ToWide(exception.what()));
    }
  };
}

// ---------------------------------------------------------------------------
// Simple accessors

int32_t InterProcessBase::GetDisconnectReason() const { return m_DisconnectReason.load(); }

void InterProcessBase::SetDisconnectReason(int32_t reason) {
  int32_t expected = 0;
  m_DisconnectReason.compare_exchange_strong(expected, reason);
}

bool InterProcessBase::NeedsAdminVerification() const {
  if (m_Configuration.eagerAdminProof) {
    return false;
  }
  return m_AdminVerificationState.load() != 2;
}

bool InterProcessBase::IsServiceRunningAsRoot() const {
  std::lock_guard lock(m_MapMutex);
  auto it = m_ConnectedProcesses.find(m_ServiceType);
  return it != m_ConnectedProcesses.end() && it->second.processId != 0 && it->second.runsAsRoot;
}

bool InterProcessBase::HasProcessType(uint32_t typeMask) const {
  return (typeMask & m_ConnectedTypes.load()) != 0;
}

ConnectedProcessRecord InterProcessBase::GetConnectedProcessInfo(uint32_t processType) const {
  std::lock_guard lock(m_MapMutex);
  auto it = m_ConnectedProcesses.find(processType);
  return it != m_ConnectedProcesses.end() ? it->second : ConnectedProcessRecord{};
}

bool InterProcessBase::IsTerminateRequested() const {
  std::lock_guard lock(m_TerminateMutex);
  return m_TerminateRequested;
}

ksstd::SignalConnection InterProcessBase::ConnectConnectionEstablished(
    std::function<void(const std::shared_ptr<ksprocessconnector::ProcessConnector>&)> slot) {
  return m_ConnectionEstablished.Connect(std::move(slot));
}

ksstd::SignalConnection InterProcessBase::ConnectProcessTypeChanged(std::function<void(unsigned int)> slot) {
  return m_ProcessTypeChanged.Connect(std::move(slot));
}

void InterProcessBase::SetCommandDispatcher(uint8_t commandClass,
                                            std::shared_ptr<IpcCommandDispatcher> dispatcher) {
  std::lock_guard lock(m_DispatcherMutex);
  m_Dispatchers[commandClass] = std::move(dispatcher);
}

void InterProcessBase::RegisterHandler(uint8_t commandClass, const std::set<uint8_t>& commandTypes,
                                       const PrioritizedHandler<IIpcCommandHandler>& handler) {
  std::shared_ptr<IpcCommandDispatcher> dispatcher;
  {
    std::lock_guard lock(m_DispatcherMutex);
    auto it = m_Dispatchers.find(commandClass);
    if (it != m_Dispatchers.end()) {
      dispatcher = it->second;
    }
  }
  if (dispatcher) {
    dispatcher->RegisterHandlerForCommands(commandTypes, handler);
  }
}

void InterProcessBase::SetDefaultHandler(uint8_t commandClass,
                                         const PrioritizedHandler<IIpcCommandHandler>& handler) {
  std::shared_ptr<IpcCommandDispatcher> dispatcher;
  {
    std::lock_guard lock(m_DispatcherMutex);
    auto it = m_Dispatchers.find(commandClass);
    if (it != m_Dispatchers.end()) {
      dispatcher = it->second;
    }
  }
  if (dispatcher) {
    dispatcher->SetDefaultHandler(handler);
  }
}

bool InterProcessBase::DispatchToRegisteredHandlers(const BCommandPtr& command) {
  std::shared_ptr<IpcCommandDispatcher> dispatcher;
  {
    std::lock_guard lock(m_DispatcherMutex);
    auto it = m_Dispatchers.find(command->GetCommandClass());
    if (it != m_Dispatchers.end()) {
      dispatcher = it->second;
    }
  }
  return dispatcher && dispatcher->Dispatch(command);
}

// ---------------------------------------------------------------------------
// Connecting

void InterProcessBase::StartIntraProcessCommunication(const IProcessConnectorPtr& connector,
                                                      const ksprocessconnector::CustomIpcSecret& secret) {
  {
    std::lock_guard lock(m_SecretMutex);
    m_Secret = secret;
  }
  {
    std::lock_guard lock(m_IncomingMutex);
    m_IncomingQueue.clear();
  }
  m_ConnectedTypes = 0;
  m_AdminVerificationState = 0;
  StoreConnector(connector);
  m_State = 1;
  // An in-process half is up at once; the handshake starts as if the
  // transport had reported it, on the strand its events run on.
  std::shared_ptr<ksstd::IDispatcher> strand = connector->GetEventStrand();
  if (!strand) {
    kslogging::Log(kslogging::Critical,
                   L"InterProcessBase::StartIntraProcessCommunication(): connector is not paired");
    AbortInitializingIPC();
    return;
  }
  std::weak_ptr<InterProcessBase> weak = weak_from_this();
  std::weak_ptr<ksprocessconnector::IProcessConnector> weakConnector = connector;
  strand->Post(ksstd::MakeDispatcherFunction([weak, weakConnector] {
    if (std::shared_ptr<InterProcessBase> self = weak.lock()) {
      try {
        self->EventFunctionInternal(weakConnector.lock(), ksprocessconnector::EventFunc_Ok);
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
  if (port) {
    m_ServicePort = *port;
  }
  if (secret) {
    std::lock_guard lock(m_SecretMutex);
    m_Secret = std::move(secret);
  }
  m_ConnectResult = kConnectResultNoConnection;
  if (connectionMode != 1 && serviceKnownRunning) {
    return kConnectResultNoConnection;
  }

  // The TCP connection blocks this caller until it is finalised or given up.
  m_ServiceKnownRunning = serviceKnownRunning;
  m_AttemptTimeoutSeconds = 4;
  {
    std::lock_guard lock(m_TimerMutex);
    if (m_OverallTimer) {
      m_OverallTimer->ExpiresAfter(kOverallTimeout);
      m_OverallTimer->AsyncWait(
          GuardedTimerHandler(weak_from_this(), [](InterProcessBase& self) { self.HandleTimer(true); }));
    }
  }
  bool succeeded = false;
  if (StartTcpCommunicationInternal()) {
    succeeded = WaitForConnect();
  }
  CancelTimers();

  if (succeeded && m_State.load() == 3) {
    kslogging::Log(kslogging::Info,
                   L"InterProcessBase::ConnectToOtherProcess: Process connected to service.");
    m_ConnectResult = kConnectResultConnected;
    return kConnectResultConnected;
  }
  kslogging::Log(kslogging::Warning, serviceKnownRunning ? L"Service is running but IPC connection failed"
                                                         : L"Service status unknown, IPC connection failed");
  return m_ConnectResult.load();
}

bool InterProcessBase::StartTcpCommunicationInternal() {
  {
    std::lock_guard lock(m_IncomingMutex);
    m_IncomingQueue.clear();
  }
  m_State = 1;
  m_ConnectedTypes = 0;
  m_AdminVerificationState = 0;
  std::shared_ptr<ksprocessconnector::TcpProcessConnector> connector =
      ksprocessconnector::TcpProcessConnector::Create(MakeConnectorEventFunction(),
                                                      ksasyncwrapper::GetBasicIOService());
  kslogging::Log(kslogging::Info,
                 L"InterProcessBase::StartTcpCommunicationInternal(): setting m_NetworkConnector to new "
                 L"TCP connector");
  StoreConnector(connector);
  return connector->StartClient(m_ServicePort.load(), m_ServiceKnownRunning.load());
}

bool InterProcessBase::WaitForConnect() {
  const int32_t result = m_ConnectedEvent.WaitFor(boost::posix_time::pos_infin);
  if (result == ksstd::TimedWaitEvent::kSet) {
    IProcessConnectorPtr connector = GetNetworkConnector();
    if (m_State.load() == 3 && m_OwnProcessType != 2 && connector &&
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

void InterProcessBase::CancelConnectedWait() { m_ConnectedEvent.Cancel(true); }

void InterProcessBase::CancelTimers() {
  std::lock_guard lock(m_TimerMutex);
  for (auto* timer : {&m_AttemptTimer, &m_RetryTimer, &m_OverallTimer}) {
    if (*timer) {
      (*timer)->Cancel();
    }
  }
}

// ---------------------------------------------------------------------------
// Connection events

void InterProcessBase::EventFunctionInternal(const IProcessConnectorPtr& connector, int32_t event) {
  IProcessConnectorPtr current = GetNetworkConnector();
  if (!current || current != connector) {
    kslogging::Log(kslogging::Warning,
                   L"InterProcessBase::EventFunctionInternal(): processConnector no longer valid");
    // An event still on its way from a connector we already dropped or
    // replaced must not act on the state of the connection after it (abort
    // a new attempt, report a failure twice).
    return;
  }
  const int32_t state = m_State.load();
  switch (event) {
    case ksprocessconnector::EventFunc_Ok:
      if (state == 1) {
        StartIPCAuthentication();
      } else if ((state == 2 || state == 3) && current) {
        ReceiveCommands();
      }
      break;
    case ksprocessconnector::EventFuncError_ConnectFailed:
      EventConnectFailed();
      CancelPendingCallbacks();
      break;
    case ksprocessconnector::EventFuncError_ReadFailed:
      kslogging::Log(kslogging::Error,
                     L"InterProcessBase::EventFunctionInternal(): IPC-Connection EventReadFailed");
      if (state == 1 || state == 2) {
        // The initialisation cannot go on over this connection.
        AbortInitializingIPC();
      } else {
        EventReadFailed();
      }
      Disconnected();
      CancelPendingCallbacks();
      break;
    case ksprocessconnector::EventFuncError_Closed:
      if (state == 3 && current) {
        ReceiveCommands();
      }
      kslogging::Log(kslogging::Info, L"InterProcessBase::EventFunctionInternal(): IPC-Connection Closed");
      if (state == 1 || state == 2) {
        // Closed before it was finalised (the service refused us): end the
        // attempt, or its caller would wait for ever.
        AbortInitializingIPC();
      }
      EventConnectionClosed();
      Disconnected();
      CancelPendingCallbacks();
      break;
    case ksprocessconnector::EventFuncError_ConnectionBroken:
      if (state != 3) {
        AsyncWaitAndRetryCommunication();
      } else {
        kslogging::Log(kslogging::Error,
                       L"InterProcessBase::EventFunctionInternal(): DoRetry: EventReadFailed");
        EventReadFailed();
        Disconnected();
        CancelPendingCallbacks();
      }
      break;
    default:
      break;
  }
}

void InterProcessBase::EventConnectionClosed() {
  if (IProcessConnectorPtr connector = std::atomic_exchange(&m_NetworkConnector, IProcessConnectorPtr())) {
    kslogging::Log(kslogging::Info,
                   L"InterProcessBase::EventConnectionClosed: Closing and resetting networkConnector");
    connector->Close(0);
  }
  m_State = 0;
}

void InterProcessBase::CancelPendingCallbacks() { m_CallbackTable->CancelForProcess(kCallbackKind, ~0u); }

void InterProcessBase::AbortInitializingIPC() {
  // The state goes first, so that the close event of the connector finds
  // no initialisation left to abort.
  m_State = 0;
  if (IProcessConnectorPtr connector = std::atomic_exchange(&m_NetworkConnector, IProcessConnectorPtr())) {
    connector->Close(3);
    kslogging::Log(kslogging::Info, L"InterProcessBase::AbortInitializingIPC(): resetting m_NetworkConnector");
  }
  EventConnectFailed();
  // Nobody will answer requests made for this connection.
  CancelPendingCallbacks();
}

// ---------------------------------------------------------------------------
// IPC authentication

void InterProcessBase::StartIPCAuthentication() {
  m_State = 2;
  BCommand auth = MakeControlCommand(kControlIPCAuth);
  {
    std::lock_guard lock(m_SecretMutex);
    if (m_Secret) {
      auth.SetParamUUID(11, m_Secret->id);
    }
  }
  IProcessConnectorPtr connector = GetNetworkConnector();
  if (!connector) {
    kslogging::Log(kslogging::Critical,
                   L"InterProcessBase::StartIPCAuthentication(): networkConnector no longer available!");
    AbortInitializingIPC();
    return;
  }
  connector->SetIPCAuthStatus(ksprocessconnector::kIPCAuthChallengeSent);
  std::array<uint8_t, kIpcChallengeSize> challenge{};
  CryptoPP::OS_GenerateRandomBlock(false, challenge.data(), challenge.size());
  connector->GetAuthHash().Update(challenge.data(), challenge.size());
  auth.SetParamBuffer(9, std::span<const uint8_t>(challenge));
  connector->SendAuthCommand(auth);
  StartInitTimer();
}

void InterProcessBase::Received_IPCAuth(const BCommandPtr& command) {
  IProcessConnectorPtr connector = GetNetworkConnector();
  if (!connector) {
    kslogging::Log(kslogging::Warning,
                   L"InterProcessBase::Received_IPCAuth() m_NetworkConnector already destroyed");
    AbortInitializingIPC();
    return;
  }
  const int32_t status = connector->GetIPCAuthStatus();
  if (status != ksprocessconnector::kIPCAuthChallengeSent) {
    kslogging::Log(kslogging::Error, L"InterProcessBase::Received_IPCAuth() invalid state %1%", status);
    AbortInitializingIPC();
    return;
  }
  std::optional<ksprocessconnector::CustomIpcSecret> secret;
  {
    std::lock_guard lock(m_SecretMutex);
    secret = m_Secret;
  }
  const ksstd::ByteArrayTuple proof = command->GetParam(10);
  const ksstd::ByteArrayTuple challenge = command->GetParam(9);
  bool valid = false;
  if (secret && !ksstd::IsByteArrayTupleEmpty(secret->serviceKey)) {
    CryptoPP::Weak1::MD5 hash(connector->GetAuthHash());
    hash.Update(ksstd::ByteArrayTupleData(secret->serviceKey), ksstd::ByteArrayTupleSize(secret->serviceKey));
    std::array<uint8_t, CryptoPP::Weak1::MD5::DIGESTSIZE> expected{};
    hash.Final(expected.data());
    valid = ksstd::ByteArrayTupleSize(proof) == expected.size() &&
            CryptoPP::VerifyBufsEqual(expected.data(), ksstd::ByteArrayTupleData(proof), expected.size());
  }
  // The service's challenge must be what it always sends; anything else is
  // not our service.
  if (!valid || ksstd::ByteArrayTupleSize(challenge) != kIpcChallengeSize) {
    kslogging::Log(kslogging::Error, L"InterProcessBase::Received_IPCAuth() invalid response");
    connector->SetIPCAuthStatus(ksprocessconnector::kIPCAuthFailed);
    AbortInitializingIPC();
    return;
  }

  BCommand answer = MakeControlCommand(kControlIPCAuth);
  const auto digest = Md5(challenge, secret->clientKey);
  answer.SetParamBuffer(10, std::span<const uint8_t>(digest));
  connector->SendAuthCommand(answer);
  connector->SetIPCAuthStatus(ksprocessconnector::kIPCAuthAuthorized);

  BCommand init = MakeControlCommand(kControlInitIPC);
  FillInitIpc(init);
  SendCommand(init, m_ServiceType | (kAllProcessTypes & ~(m_OwnProcessType | m_ServiceType)), nullptr, 0, false,
              kNoAdminVerification);
}

// ---------------------------------------------------------------------------
// InitIPC exchange

void InterProcessBase::FillInitIpc(BCommand& command) {
  command.SetParamUInt(1, kssystem::GetProcessId());
  command.SetParamInt(2, static_cast<int32_t>(m_OwnProcessType));
  command.SetParamBool(3, kssystem::IsRunningAsRoot());
  command.SetParamBool(13, false);
  command.SetParamString(9, ksstd::Utf8ToWide(VersionText(m_Version.GetMajor())));
  command.SetParamString(10, ksstd::Utf8ToWide(VersionText(m_Version.GetMinor())));
  command.SetParamString(11, ksstd::Utf8ToWide(VersionText(m_Version.GetBuild())));
  // No OS session is known at this level.
  command.SetParamInt(17, -1);
}

void InterProcessBase::ReceivedInitIpc(const BCommandPtr& command) {
  const uint32_t type = static_cast<uint32_t>(ParamOr(command->GetParamInt(2), 0));
  m_ConnectedTypes |= type;
  kslogging::Log(kslogging::Info, L"Received Control_InitIPC processtype=%1%", type);
  const uint32_t processId = ParamOr(command->GetParamUInt(1), 0u);
  {
    std::lock_guard lock(m_MapMutex);
    ConnectedProcessRecord& record = m_ConnectedProcesses[type];
    record.processId = processId;
    record.runsAsRoot = ParamOr(command->GetParamBool(3), false);
    record.flag = ParamOr(command->GetParamBool(13), false);
  }
  if (type == m_ServiceType) {
    if (IProcessConnectorPtr connector = GetNetworkConnector()) {
      connector->SetProcessId(static_cast<int32_t>(processId));
      connector->SetProcessType(type);
    } else {
      kslogging::Log(kslogging::Critical,
                     L"InterProcessBase::ReceivedInitIpc(): networkConnector is no longer valid!");
    }
  }
  if (type == kProcessTypeFramework) {
    OnFrameworkProcessAnnounced();
  }
  BCommand answer = MakeControlCommand(kControlInitIPCResponse);
  answer.SetParamInt(1, static_cast<int32_t>(m_OwnProcessType));
  answer.SetParamUInt(4, kssystem::GetProcessId());
  answer.SetParamBool(5, kssystem::IsRunningAsRoot());
  answer.SetParamString(8, ksstd::Utf8ToWide(VersionText(m_Version.GetMajor())));
  answer.SetParamString(9, ksstd::Utf8ToWide(VersionText(m_Version.GetMinor())));
  answer.SetParamString(10, ksstd::Utf8ToWide(VersionText(m_Version.GetBuild())));
  ExtendInitIpcResponse(answer);
  SendCommand(answer, type, nullptr, 0, false, kNoAdminVerification);
  m_ProcessTypeChanged(type);
}

void InterProcessBase::ReceivedInitIpcResponse(const BCommandPtr& command) {
  bool runProof = false;
  bool check = false;
  {
    std::lock_guard lock(m_StateMutex);
    IProcessConnectorPtr connector = GetNetworkConnector();
    if (!connector) {
      kslogging::Log(kslogging::Critical,
                     L"InterProcessBase::ReceivedInitIpcResponse(): networkConnector is no longer available! "
                     L"state: %1%",
                     m_State.load());
      return;
    }
    const uint32_t type = static_cast<uint32_t>(ParamOr(command->GetParamInt(1), 0));
    m_ConnectedTypes |= type;
    const uint32_t processId = ParamOr(command->GetParamUInt(4), 0u);
    {
      std::lock_guard mapLock(m_MapMutex);
      ConnectedProcessRecord& record = m_ConnectedProcesses[type];
      record.processId = processId;
      record.runsAsRoot = ParamOr(command->GetParamBool(5), false);
      record.flag = ParamOr(command->GetParamBool(13), false);
    }
    kslogging::Log(kslogging::Info, L"Received Control_InitIPC_Response processtype=%1%", type);
    if (std::get<0>(command->GetParamInt(3)) != 0) {
      m_RunningProcesses = static_cast<uint32_t>(std::get<1>(command->GetParamInt(3)));
      kslogging::Log(kslogging::Info, L"Received Control_InitIPC_Response runningProcesses=%1%",
                     m_RunningProcesses.load());
    }
    if (type == m_ServiceType) {
      connector->SetProcessId(static_cast<int32_t>(processId));
      connector->SetProcessType(type);
      OnServiceInitIpcResponse();
      OnInitIpcResponseFlag(ParamOr(command->GetParamBool(7), false));
    }
    if (type == kProcessTypeFramework && m_Configuration.notifyFrameworkAnnounce) {
      OnFrameworkProcessAnnounced();
    }
    if (m_Configuration.eagerAdminProof && type == m_ServiceType) {
      m_AdminVerificationState = 1;
      runProof = true;
    } else {
      check = true;
    }
  }
  // Finalisation emits signals and the proof calls back: neither may run
  // under the state mutex.
  if (runProof) {
    StartAdminProof(&InterProcessBase::FinishHandshakeProof);
  } else if (check) {
    CheckAllProcessesInitialized();
  }
}

void InterProcessBase::FinishHandshakeProof(int32_t result) {
  bool abort = false;
  {
    std::lock_guard lock(m_StateMutex);
    if (result == kProofVerified || result == kProofNotRequired) {
      m_AdminVerificationState = 2;
    } else {
      kslogging::Log(kslogging::Error,
                     L"InterProcessBase::ReceivedInitIpcResponse: Failed to prove administrator rights to "
                     L"process: %1%, result: %2%. Abort Connection.",
                     m_ServiceType, result);
      m_AdminVerificationState = 0;
      int32_t connectResult = 1;
      switch (result) {
        case kProofTransferFailed:
        case kProofProtocolViolation:
        case kProofCommunicationError:
          connectResult = 2;
          break;
        case kProofTransferDenied:
        case kProofSecretUnreadable:
        case kProofSecretRejected:
          connectResult = 5;
          break;
        default:
          break;
      }
      m_ConnectResult = connectResult;
      abort = true;
    }
  }
  if (abort) {
    AbortInitializingIPC();
  } else {
    CheckAllProcessesInitialized();
  }
}

bool InterProcessBase::ShouldFinalize() const {
  const uint32_t running = m_RunningProcesses.load();
  if (running == 0 || running != (m_ConnectedTypes.load() | m_OwnProcessType)) {
    return false;
  }
  return !(m_Configuration.eagerAdminProof && m_AdminVerificationState.load() == 1);
}

void InterProcessBase::CheckAllProcessesInitialized() {
  if (!ShouldFinalize()) {
    return;
  }
  kslogging::Log(kslogging::Info, L"IPCConnection: all processes %1% completely initialized",
                 m_RunningProcesses.load());
  FinalizeConnection();
}

void InterProcessBase::FinalizeConnection() {
  IProcessConnectorPtr connector = GetNetworkConnector();
  if (!connector) {
    kslogging::Log(kslogging::Critical,
                   L"InterProcessBase::FinalizeConnection(): networkConnector is no longer available! state: "
                   L"%1%",
                   m_State.load());
    return;
  }
  {
    // Under the outgoing mutex, so that a concurrent send either lands in
    // the queue before it is emptied or sees state 3 and goes after it.
    std::lock_guard lock(m_OutgoingMutex);
    int32_t expected = 2;
    if (!m_State.compare_exchange_strong(expected, 3)) {
      // A second answer completed the set again; the connection is final.
      return;
    }
    m_Retrying = false;
    m_RetryCount = 0;
    CancelTimers();
    if (!m_OutgoingQueue.empty()) {
      kslogging::Log(kslogging::Verbose, L"InterProcess: Sending %1% queued command(s).", m_OutgoingQueue.size());
    }
    for (const BCommand& queued : m_OutgoingQueue) {
      SendNow(connector, queued);
    }
    m_OutgoingQueue.clear();
  }
  Connected();
  bool ready = false;
  {
    std::lock_guard lock(m_IncomingMutex);
    ready = m_Ready;
  }
  if (ready) {
    if (std::shared_ptr<ksstd::IDispatcher> strand = connector->GetEventStrand()) {
      std::weak_ptr<InterProcessBase> weak = weak_from_this();
      strand->Post(ksstd::MakeDispatcherFunction([weak] {
        if (std::shared_ptr<InterProcessBase> self = weak.lock()) {
          self->ProcessQueuedCommands();
        }
      }));
    }
  }
  OnConnectionFinalized();
  BCommand connected = MakeControlCommand(kControlIPCConnected);
  SendCommand(connected, m_ServiceType, nullptr, 0, false, kNoAdminVerification);
  m_ConnectionEstablished(std::dynamic_pointer_cast<ksprocessconnector::ProcessConnector>(connector));
  // Released last: whoever waits in ConnectToOtherProcess uses the
  // connection at once and must find it finalised, hooks included.
  m_ConnectedEvent.Set(true);
}

// ---------------------------------------------------------------------------
// Timers and retries

void InterProcessBase::StartInitTimer() {
  IProcessConnectorPtr connector = GetNetworkConnector();
  if (!connector || connector->GetConnectionType() == ksprocessconnector::kConnectionTypeIntraProcess) {
    return;
  }
  std::lock_guard lock(m_TimerMutex);
  if (!m_AttemptTimer) {
    return;
  }
  m_AttemptTimer->ExpiresAfter(std::chrono::seconds(m_AttemptTimeoutSeconds.load()));
  m_AttemptTimer->AsyncWait(
      GuardedTimerHandler(weak_from_this(), [](InterProcessBase& self) { self.HandleTimer(false); }));
}

void InterProcessBase::HandleTimer(bool overall) {
  IProcessConnectorPtr connector = GetNetworkConnector();
  if (auto* base = dynamic_cast<ksprocessconnector::ProcessConnector*>(connector.get())) {
    kslogging::Log(kslogging::Error,
                   L"InterProcessBase::HandleTimer: Init-IPC timed out (state: %1%, send: %2%, rec: %3%)",
                   m_State.load(), base->GetBytesSent(), base->GetBytesReceived());
  } else {
    kslogging::Log(kslogging::Error, L"InterProcessBase::HandleTimer: Init-IPC timed out (state: %1%)",
                   m_State.load());
  }
  std::unique_lock lock(m_StateMutex, std::try_to_lock);
  if (m_ServiceKnownRunning.load() && !overall) {
    if (!lock.owns_lock()) {
      StartInitTimer();
      return;
    }
    if (m_State.load() != 3) {
      m_AttemptTimeoutSeconds = std::min(m_AttemptTimeoutSeconds.load() + 4, kMaxAttemptTimeoutSeconds);
      lock.unlock();
      AsyncWaitAndRetryCommunication();
    }
    return;
  }
  if (lock.owns_lock()) {
    lock.unlock();
  }
  if (connector && connector->GetConnectionType() != ksprocessconnector::kConnectionTypeIntraProcess &&
      m_State.load() == 2) {
    AbortInitializingIPC();
  }
}

void InterProcessBase::AsyncWaitAndRetryCommunication() {
  int32_t mode = 1;
  if (IProcessConnectorPtr connector = GetNetworkConnector()) {
    connector->Close(0);
    mode = RetryConnectionMode();
    StoreConnector(nullptr);
  }
  m_State = 0;
  std::lock_guard lock(m_TimerMutex);
  if (!m_RetryTimer) {
    return;
  }
  m_RetryTimer->ExpiresAfter(kRetryDelay);
  m_RetryTimer->AsyncWait(
      GuardedTimerHandler(weak_from_this(), [mode](InterProcessBase& self) { self.HandleRetryTimer(mode); }));
}

int32_t InterProcessBase::RetryConnectionMode() {
  if (!GetNetworkConnector() || m_RetryCount.load() <= m_MaxRetryCount || m_State.load() == 3) {
    return 1;
  }
  kslogging::Log(kslogging::Info,
                 L"InterProcessBase::RetryConnectionMode: Max retry count reached, aborting IPC connection.");
  m_RetryCount = 0;
  return 0;
}

void InterProcessBase::HandleRetryTimer(int32_t mode) {
  ++m_RetryCount;
  m_Retrying = true;
  if (mode == 1) {
    const uint32_t running = m_RunningProcesses.load();
    const uint32_t connected = m_ConnectedTypes.load();
    if (running == 0) {
      kslogging::Log(kslogging::Warning,
                     L"InterProcessBase::HandleRetryTimer(): Retrying TCP communication (failed to connect to "
                     L"service)");
    } else if (running != connected) {
      kslogging::Log(kslogging::Warning,
                     L"InterProcessBase::HandleRetryTimer(): Retrying TCP communication (some processes failed "
                     L"to respond: %1% / %2%)",
                     connected, running);
    } else {
      kslogging::Log(kslogging::Warning,
                     L"InterProcessBase::HandleRetryTimer(): Retrying TCP communication (timeout)");
    }
    OnBeforeTcpRetry();
    StartTcpCommunicationInternal();
    return;
  }
  kslogging::Log(kslogging::Critical,
                 L"InterProcessBase::HandleRetryTimer(): Retry IPC failed. Neither SHM nor TCP worked");
  // The requests made for this connection will not be answered now.
  CancelPendingCallbacks();
  OnIpcTerminated();
}

// ---------------------------------------------------------------------------
// Control commands

void InterProcessBase::ProcessControlCommand(const BCommandPtr& command) {
  const uint8_t type = command->GetCommandType();
  switch (type) {
    case kControlInitIPC:
      ReceivedInitIpc(command);
      return;
    case kControlInitIPCResponse:
      kslogging::Log(kslogging::Error,
                     L"InterProcessBase::ProcessControlCommand(): InitIPC_Response must be handled by child "
                     L"classes");
      return;
    case kControlTerminateProcess:
      ReceivedTerminateProcess(command);
      return;
    case kControlDisconnectIPC:
      ReceivedDisconnectIpc(command);
      return;
    case kControlNotice:
      if (ParamOr(command->GetParamBool(1), false)) {
        m_NoticeEvent.Set(true);
      }
      return;
    case DeviceManagement::kControlCenterCommandType:
      m_ControlCenter->HandleCommand(command);
      return;
    case 107:
      Receive_RouterTime(*command);
      return;
    case ksconfiguration::kControlConfigurationHub:
      if (m_ConfigurationHub) {
        m_ConfigurationHub->HandleIPCResponse(*command);
      }
      return;
    case PrivilegeHandling::kControlAccessDenied:
      // The refused request's sender is told now rather than at its time-out.
      PrivilegeHandling::AccessDeniedHandler(m_CallbackTable, kCallbackKind).HandleIpcCommand(command);
      return;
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

void InterProcessBase::ReceivedDisconnectIpc(const BCommandPtr& command) {
  const uint32_t type = static_cast<uint32_t>(ParamOr(command->GetParamInt(2), 0));
  const uint32_t reason = ParamOr(command->GetParamUInt(1), 0u);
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
    m_CallbackTable->CancelForProcess(kCallbackKind, type);
  }
}

void InterProcessBase::ReceivedTerminateProcess(const BCommandPtr&) {
  {
    std::lock_guard lock(m_TerminateMutex);
    m_TerminateRequested = true;
    kslogging::Log(kslogging::Info, L"Received Control_TerminateProcess");
    SetDisconnectReason(kReasonTerminatedByNetwork);
  }
  OnIpcTerminated();
}

// ---------------------------------------------------------------------------
// Stopping

void InterProcessBase::StopCommunication(int32_t reason) {
  m_CallbackTable->Close();
  {
    std::lock_guard lock(m_TimerMutex);
    m_AttemptTimer.reset();
    m_RetryTimer.reset();
    m_OverallTimer.reset();
  }
  SetDisconnectReason(reason);
  IProcessConnectorPtr connector = GetNetworkConnector();
  if (!connector) {
    return;
  }
  if (m_State.load() == 3) {
    const int32_t stored = m_DisconnectReason.load();
    BCommand disconnect = MakeControlCommand(kControlDisconnectIPC);
    disconnect.SetParamUInt(1, static_cast<uint32_t>(stored));
    if (const char* name = DisconnectReasonName(stored)) {
      disconnect.SetParamString(7, ksstd::Utf8ToWide(name));
    }
    disconnect.SetParamInt(2, static_cast<int32_t>(m_OwnProcessType));
    SendCommand(disconnect, m_ServiceType, nullptr, 0, false, kNoAdminVerification);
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
  m_State = 0;
  connector->Close(3);
  kslogging::Log(kslogging::Info, L"InterProcessBase::StopCommunication(): resetting m_NetworkConnector");
  StoreConnector(nullptr);
}

void InterProcessBase::ShutDownInternal(int32_t reason) {
  StopCommunication(reason);
  m_ControlCenter->Reset();
  m_ConnectedEvent.Cancel(true);
  OnShutDownComplete();
}

void InterProcessBase::Receive_RouterTime(const ksbcommand::BCommand& command) {
  std::shared_ptr<IpcRouterClock> clock;
  {
    std::lock_guard lock(m_RouterClockMutex);
    clock = m_RouterClock.lock();
  }
  if (!clock) {
    kslogging::Log(kslogging::Warning, L"InterProcessBase::Receive_RouterTime() No clock.");
    return;
  }
  clock->ReceviedRouterTime(command);
}

std::shared_ptr<kstimeutils::IBaseClock> InterProcessBase::SubscribeToRouterClock() {
  std::shared_ptr<IpcRouterClock> clock;
  bool created = false;
  {
    std::lock_guard lock(m_RouterClockMutex);
    clock = m_RouterClock.lock();
    if (!clock) {
      std::weak_ptr<InterProcessBase> weakSelf = weak_from_this();
      clock = std::make_shared<IpcRouterClock>(
          [weakSelf](const ksbcommand::BCommand& command) {
            if (auto self = weakSelf.lock()) {
              ksbcommand::BCommand copy = command;
              self->SendCommand(copy, kProcessTypeService, ResponseCallback(), 0, false, kNoAdminVerification);
            }
          },
          [weakSelf] {
            auto self = weakSelf.lock();
            return self && self->GetState() == 3;
          });
      m_RouterClock = clock;
      created = true;
    }
  }
  if (created) {
    clock->Subscribe();
    std::weak_ptr<IpcRouterClock> weakClock = clock;
    ksstd::SignalConnection connection = Connected.Connect([weakClock] {
      if (auto c = weakClock.lock()) {
        c->Subscribe();
      }
    });
    std::lock_guard lock(m_RouterClockMutex);
    m_RouterClockConnection = std::move(connection);
  }
  return clock;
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
  std::unique_lock lifetime(g_LifetimeLock, std::defer_lock);
  if (!t_InTimerHandler) {
    lifetime.lock();
  }
  if (!g_FinalShutdownDone.load()) {
    ShutDownInternal(reason);
    if (final) {
      g_FinalShutdownDone = true;
    }
  } else {
    m_ConnectedEvent.Cancel(true);
  }
}

// ---------------------------------------------------------------------------
// Hooks left empty here

void InterProcessBase::OnInitIpcResponseFlag(bool) {}
void InterProcessBase::OnShutDownComplete() {}
void InterProcessBase::ProcessCommandClass6(const BCommandPtr&) {}
void InterProcessBase::ProcessCommandClass3(const BCommandPtr&) {}
void InterProcessBase::ProcessCommandClass26(const BCommandPtr&) {}
void InterProcessBase::ProcessCommandClass2(const BCommandPtr&) {}
void InterProcessBase::ProcessCommandClass4(const BCommandPtr&) {}
void InterProcessBase::ProcessCommandClass12(const BCommandPtr&) {}
void InterProcessBase::ProcessCommandClass119(const BCommandPtr&) {}
void InterProcessBase::ProcessCommandClass13(const BCommandPtr&) {}
void InterProcessBase::ProcessCommandClass128(const BCommandPtr&) {}
void InterProcessBase::OnBeforeTcpRetry() {}
void InterProcessBase::OnServiceInitIpcResponse() {}
void InterProcessBase::OnFrameworkProcessAnnounced() {}
void InterProcessBase::ExtendInitIpcResponse(BCommand&) {}
void InterProcessBase::OnConnectionFinalized() {}

// ---------------------------------------------------------------------------
// Sending

int32_t InterProcessBase::SendCommand(BCommand& command, uint32_t destinationTypes, int32_t sessionId) {
  if (sessionId != -1) {
    kshelper::SetIPCSessionValue(command, sessionId);
  }
  return SendCommand(command, destinationTypes, nullptr, 0, false, kNoAdminVerification);
}

bool InterProcessBase::SendNow(const IProcessConnectorPtr& connector, const BCommand& command) {
  return connector->SendNonAuthCommand(command);
}

int32_t InterProcessBase::SendCommand(BCommand& command, uint32_t destinationTypes,
                                      const ResponseCallback& callback, uint32_t timeoutSeconds,
                                      bool onlyIfConnected, AdminVerification adminVerification) {
  if (onlyIfConnected && !HasProcessType(destinationTypes) && (destinationTypes & m_OwnProcessType) == 0) {
    if (callback) {
      callback(BCommand(), ksclientbase::BCommandCallback::Canceled);
    }
    return 0;
  }

  int32_t requestNumber = ParamOr(command.GetParamInt(ksbcommand::kParamRequestId), 0);
  if (requestNumber == 0) {
    requestNumber = static_cast<int32_t>(ksbcommand::NextRequestId());
    command.SetParamInt(ksbcommand::kParamRequestId, requestNumber);
  }

  if (adminVerification == kRequireAdminVerification && NeedsAdminVerification()) {
    std::weak_ptr<InterProcessBase> weak = weak_from_this();
    auto parkedCommand = std::make_shared<BCommand>(command);
    DoAdminVerification([weak, parkedCommand, destinationTypes, callback, timeoutSeconds,
                         onlyIfConnected](int32_t result) {
      std::shared_ptr<InterProcessBase> self = weak.lock();
      if (!self) {
        return;
      }
      if (result == ksclientbase::BCommandCallback::OK) {
        self->SendCommand(*parkedCommand, destinationTypes, callback, timeoutSeconds, onlyIfConnected,
                          kRequireAdminVerification);
      } else if (callback) {
        callback(BCommand(), static_cast<ksclientbase::BCommandCallback::CallbackResult>(result));
      }
    });
    return requestNumber;
  }

  command.SetParamInt(kParamSenderType, static_cast<int32_t>(m_OwnProcessType));

  if (callback) {
    m_CallbackTable->Register(kCallbackKind, requestNumber,
                              std::make_shared<ksclientbase::BCommandCallback>(callback, destinationTypes),
                              timeoutSeconds);
  }

  if ((destinationTypes & m_OwnProcessType) != 0) {
    // Our own command: no connection's authentication applies to it.
    ProcessCommandFrom(nullptr, std::make_shared<BCommand>(command));
    destinationTypes &= ~m_OwnProcessType;
  }
  if (destinationTypes == 0) {
    return requestNumber;
  }

  kshelper::PackIpcRoutingValues(command);
  command.SetParamUInt(kParamDestination, destinationTypes);

  auto sendableDuringHandshake = [this](const BCommand& c) {
    if (IsControl(c, {kControlInitIPC, 97, 108})) {
      return true;
    }
    return m_Configuration.eagerAdminProof && IsControl(c, {142, 144});
  };

  IProcessConnectorPtr connector = GetNetworkConnector();
  const int32_t state = m_State.load();
  if (connector && (state == 3 || (state == 2 && sendableDuringHandshake(command)))) {
    SendNow(connector, command);
    return requestNumber;
  }
  {
    std::lock_guard lock(m_OutgoingMutex);
    connector = GetNetworkConnector();
    if (m_State.load() == 3 && connector) {
      SendNow(connector, command);
    } else {
      m_OutgoingQueue.push_back(command);
    }
  }
  return requestNumber;
}

void InterProcessBase::DoAdminVerification(std::function<void(int32_t)> parked) {
  bool runNow = false;
  bool startProof = false;
  {
    std::lock_guard lock(m_ParkedMutex);
    if (m_AdminVerificationState.load() == 2) {
      runNow = true;
    } else {
      m_Parked.push_back(std::move(parked));
      if (m_AdminVerificationState.load() != 1) {
        m_AdminVerificationState = 1;
        startProof = true;
      }
    }
  }
  if (runNow) {
    parked(ksclientbase::BCommandCallback::OK);
    return;
  }
  if (startProof) {
    StartAdminProof(&InterProcessBase::FinishAdminProof);
  }
}

void InterProcessBase::FinishAdminProof(int32_t result) {
  std::vector<std::function<void(int32_t)>> parked;
  {
    std::lock_guard lock(m_ParkedMutex);
    if (result == kProofVerified || result == kProofNotRequired) {
      m_AdminVerificationState = 2;
    } else {
      kslogging::Log(kslogging::Error, L"Failed to prove administrator rights to process: %1%.", m_ServiceType);
      m_AdminVerificationState = 0;
    }
    parked.swap(m_Parked);
  }
  int32_t callbackResult = ksclientbase::BCommandCallback::Canceled;
  switch (result) {
    case kProofVerified:
    case kProofNotRequired:
      callbackResult = ksclientbase::BCommandCallback::OK;
      break;
    case kProofTransferDenied:
    case kProofSecretUnreadable:
    case kProofSecretRejected:
      callbackResult = ksclientbase::BCommandCallback::AccessDenied;
      break;
    default:
      break;
  }
  for (auto& send : parked) {
    send(callbackResult);
  }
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

bool InterProcessBase::BypassesIncomingQueue(const BCommand& command) const {
  if (IsControl(command, {1, 2, 3, 12, 22, 45, 83, 96, 97, 103, 108})) {
    return true;
  }
  return m_Configuration.eagerAdminProof && IsControl(command, {143, 145});
}

void InterProcessBase::PostToStrand(const IProcessConnectorPtr& from, const BCommandPtr& command) {
  std::weak_ptr<InterProcessBase> weak = weak_from_this();
  auto job = ksstd::MakeDispatcherFunction([weak, from, command] {
    std::shared_ptr<InterProcessBase> self = weak.lock();
    if (!self) {
      return;
    }
    try {
      self->ProcessCommandFrom(from, command);
    } catch (const std::exception& exception) {
      kslogging::Log(kslogging::Error, L"InterProcessBase: processing a command failed: %1%",
                     ksstd::Utf8ToWide(exception.what()));
    }
  });
  (IsDedicatedStrandCommand(*command) ? m_DedicatedStrand : m_GeneralStrand)->Post(std::move(job));
}

void InterProcessBase::ReceiveCommands() {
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
    if ((m_State.load() == 3 && m_Ready) || BypassesIncomingQueue(*command)) {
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

void InterProcessBase::SetReadyToProcessCommands(bool ready) {
  kslogging::Log(kslogging::Info, L"InterProcessBase::SetReadyToProcessCommands(%1%)", ready);
  if (ready) {
    IProcessConnectorPtr connector = GetNetworkConnector();
    std::shared_ptr<ksstd::IDispatcher> strand = connector ? connector->GetEventStrand() : nullptr;
    std::weak_ptr<InterProcessBase> weak = weak_from_this();
    auto job = ksstd::MakeDispatcherFunction([weak] {
      if (std::shared_ptr<InterProcessBase> self = weak.lock()) {
        self->ProcessQueuedCommands();
      }
    });
    if (strand) {
      strand->Post(std::move(job));
      return;
    }
    kslogging::Log(kslogging::Critical,
                   L"InterProcessBase::SetReadyToProcessCommands: Unsafe processing of queued commands.");
    if (ksasyncwrapper::GetBasicIOService().RunningInWorkerThread()) {
      ProcessQueuedCommands();
    } else {
      ksasyncwrapper::AsioIOServiceRef(ksasyncwrapper::GetBasicIOService()).Post(std::move(job));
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

void InterProcessBase::ProcessQueuedCommands() {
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

void InterProcessBase::WaitUntilCommandsAreHandled() {
  std::weak_ptr<InterProcessBase> weak = weak_from_this();
  m_GeneralStrand->Post(ksstd::MakeDispatcherFunction([weak] {
    if (std::shared_ptr<InterProcessBase> self = weak.lock()) {
      self->m_DrainEvent1.Set(true);
    }
  }));
  m_DedicatedStrand->Post(ksstd::MakeDispatcherFunction([weak] {
    if (std::shared_ptr<InterProcessBase> self = weak.lock()) {
      self->m_DrainEvent2.Set(true);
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

void InterProcessBase::ProcessCommand(const BCommandPtr& command) {
  ProcessCommandFrom(GetNetworkConnector(), command);
}

void InterProcessBase::ProcessCommandFrom(const IProcessConnectorPtr& from, const BCommandPtr& command) {
  if (from && from->GetIPCAuthStatus() != ksprocessconnector::kIPCAuthAuthorized) {
    if (from != GetNetworkConnector()) {
      // The connection it came on was never authorised and is gone: what
      // such a peer said is not acted upon.
      kslogging::Log(kslogging::Warning,
                     L"InterProcessBase::ProcessCommand dropped CC=%1% CT=%2% of an unauthorised connection",
                     static_cast<int>(command->GetCommandClass()), static_cast<int>(command->GetCommandType()));
      return;
    }
    if (IsControl(*command, {kControlIPCAuth})) {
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
  if (answered && m_CallbackTable->TakeOutAndDeliver(kCallbackKind, *answered, *command) &&
      !ParamOr(command->GetParamBool(kParamRedispatchAnswer), false)) {
    return;
  }

  switch (command->GetCommandClass()) {
    case kControlCommandClass:
      ProcessControlCommand(command);
      break;
    case 6:
      ProcessCommandClass6(command);
      break;
    case 3:
      ProcessCommandClass3(command);
      break;
    case 26:
      ProcessCommandClass26(command);
      break;
    case 2:
      ProcessCommandClass2(command);
      break;
    case 4:
      ProcessCommandClass4(command);
      break;
    case 12:
      ProcessCommandClass12(command);
      break;
    case 119:
      ProcessCommandClass119(command);
      break;
    case 13:
      ProcessCommandClass13(command);
      break;
    case 128:
      ProcessCommandClass128(command);
      break;
    default:
      break;
  }
}

void InterProcessBase::StartAdminProof(void (InterProcessBase::*finish)(int32_t)) {
  std::weak_ptr<InterProcessBase> weak = weak_from_this();
  auto done = [weak, finish](int32_t result) {
    if (std::shared_ptr<InterProcessBase> self = weak.lock()) {
      ((*self).*finish)(result);
    }
  };
  if (m_AdminProof) {
    m_AdminProof->PerformVerification(m_ServiceType, done);
  } else {
    done(kProofCommunicationError);
  }
}

}  // namespace ksinterprocessbase
