// Sending: request numbers and answer callbacks, the queue of commands sent
// before the connection is final, sends that wait for an administrator
// proof, and the timers that retry or give up a connection attempt.

#include "ipc/inter_process_base_impl.h"

#include "ipc/process_connector.h"
#include "wire/ipc_routing.h"

#include <algorithm>
#include <chrono>

namespace ksinterprocessbase {

namespace {

using ksbcommand::BCommand;
using ksprocessconnector::IProcessConnectorPtr;

constexpr int32_t kMaxAttemptTimeoutSeconds = 16;
constexpr auto kOverallTimeout = std::chrono::seconds(180);
constexpr auto kRetryDelay = std::chrono::milliseconds(250);

}  // namespace

// ---------------------------------------------------------------------------
// Sending

int32_t InterProcessBase::SendCommand(BCommand& command, uint32_t destinationTypes, int32_t sessionId) {
  if (sessionId != -1) {
    kshelper::SetIPCSessionValue(command, sessionId);
  }
  return SendCommand(command, destinationTypes, nullptr, 0, false, kNoAdminVerification);
}

int32_t InterProcessBase::SendCommand(BCommand& command, uint32_t destinationTypes,
                                      const ResponseCallback& callback, uint32_t timeoutSeconds,
                                      bool onlyIfConnected, AdminVerification adminVerification) {
  return m_Impl->SendCommand(command, destinationTypes, callback, timeoutSeconds, onlyIfConnected,
                             adminVerification);
}

bool InterProcessBase::Impl::SendNow(const IProcessConnectorPtr& connector, const BCommand& command) {
  return connector->SendNonAuthCommand(command);
}

int32_t InterProcessBase::Impl::SendCommand(BCommand& command, uint32_t destinationTypes,
                                            const ResponseCallback& callback, uint32_t timeoutSeconds,
                                            bool onlyIfConnected, AdminVerification adminVerification) {
  if (onlyIfConnected && !m_Owner.HasProcessType(destinationTypes) && (destinationTypes & m_OwnProcessType) == 0) {
    if (callback) {
      callback(BCommand(), ksclientbase::BCommandCallback::Canceled);
    }
    return 0;
  }

  int32_t requestNumber = ipcimpl::ParamOr(command.GetParamInt(ksbcommand::kParamRequestId), 0);
  if (requestNumber == 0) {
    requestNumber = static_cast<int32_t>(ksbcommand::NextRequestId());
    command.SetParamInt(ksbcommand::kParamRequestId, requestNumber);
  }

  if (adminVerification == kRequireAdminVerification && m_Owner.NeedsAdminVerification()) {
    std::weak_ptr<InterProcessBase> weak = WeakOwner();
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
    // The number travels as a signed parameter; the registry files it under
    // the same bits, as do the answer and refusal paths.
    m_CallbackRegistry->Add(ipcimpl::kCallbackKind, static_cast<uint32_t>(requestNumber),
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
    if (ipcimpl::IsControl(c, {kControlInitIPC, 97, 108})) {
      return true;
    }
    return m_Configuration.eagerAdminProof && ipcimpl::IsControl(c, {142, 144});
  };

  IProcessConnectorPtr connector = GetNetworkConnector();
  const ConnectionState state = State();
  if (connector && (state == ConnectionState::kFinalized ||
                    (state == ConnectionState::kHandshaking && sendableDuringHandshake(command)))) {
    SendNow(connector, command);
    return requestNumber;
  }
  {
    std::lock_guard lock(m_OutgoingMutex);
    connector = GetNetworkConnector();
    if (IsFinalized() && connector) {
      SendNow(connector, command);
    } else {
      m_OutgoingQueue.push_back(command);
    }
  }
  return requestNumber;
}

void InterProcessBase::Impl::FlushOutgoingLocked(const IProcessConnectorPtr& connector) {
  if (!m_OutgoingQueue.empty()) {
    kslogging::Log(kslogging::Verbose, L"InterProcess: Sending %1% queued command(s).", m_OutgoingQueue.size());
  }
  for (const BCommand& queued : m_OutgoingQueue) {
    SendNow(connector, queued);
  }
  m_OutgoingQueue.clear();
}

void InterProcessBase::Impl::CancelPendingCallbacks() {
  m_CallbackRegistry->CancelForDestinations(ipcimpl::kCallbackKind, ~0u);
}

// ---------------------------------------------------------------------------
// Sends that need administrator rights

void InterProcessBase::Impl::DoAdminVerification(std::function<void(int32_t)> parked) {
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
    StartAdminProof(&Impl::FinishAdminProof);
  }
}

void InterProcessBase::Impl::FinishAdminProof(int32_t result) {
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

void InterProcessBase::Impl::StartAdminProof(void (Impl::*finish)(int32_t)) {
  std::weak_ptr<InterProcessBase> weak = WeakOwner();
  auto done = [weak, finish](int32_t result) {
    if (std::shared_ptr<InterProcessBase> self = weak.lock()) {
      ((*self->m_Impl).*finish)(result);
    }
  };
  if (m_AdminProof) {
    m_AdminProof->PerformVerification(m_ServiceType, done);
  } else {
    done(kProofCommunicationError);
  }
}

// ---------------------------------------------------------------------------
// Timers and retries of a connection attempt

void InterProcessBase::Impl::ArmOverallTimer() {
  std::lock_guard lock(m_TimerMutex);
  if (m_OverallTimer) {
    m_OverallTimer->ExpiresAfter(kOverallTimeout);
    m_OverallTimer->AsyncWait(GuardedTimerHandler(WeakOwner(), [](Impl& impl) { impl.HandleTimer(true); }));
  }
}

void InterProcessBase::Impl::CancelTimers() {
  std::lock_guard lock(m_TimerMutex);
  for (auto* timer : {&m_AttemptTimer, &m_RetryTimer, &m_OverallTimer}) {
    if (*timer) {
      (*timer)->Cancel();
    }
  }
}

void InterProcessBase::Impl::ReleaseTimers() {
  std::lock_guard lock(m_TimerMutex);
  m_AttemptTimer.reset();
  m_RetryTimer.reset();
  m_OverallTimer.reset();
}

void InterProcessBase::Impl::StartInitTimer() {
  IProcessConnectorPtr connector = GetNetworkConnector();
  if (!connector || connector->GetConnectionType() == ksprocessconnector::kConnectionTypeIntraProcess) {
    return;
  }
  std::lock_guard lock(m_TimerMutex);
  if (!m_AttemptTimer) {
    return;
  }
  m_AttemptTimer->ExpiresAfter(std::chrono::seconds(m_AttemptTimeoutSeconds.load()));
  m_AttemptTimer->AsyncWait(GuardedTimerHandler(WeakOwner(), [](Impl& impl) { impl.HandleTimer(false); }));
}

void InterProcessBase::Impl::HandleTimer(bool overall) {
  IProcessConnectorPtr connector = GetNetworkConnector();
  if (auto* base = dynamic_cast<ksprocessconnector::ProcessConnector*>(connector.get())) {
    kslogging::Log(kslogging::Error,
                   L"InterProcessBase::HandleTimer: Init-IPC timed out (state: %1%, send: %2%, rec: %3%)",
                   ipcimpl::StateNumber(State()), base->GetBytesSent(), base->GetBytesReceived());
  } else {
    kslogging::Log(kslogging::Error, L"InterProcessBase::HandleTimer: Init-IPC timed out (state: %1%)",
                   ipcimpl::StateNumber(State()));
  }
  std::unique_lock lock(m_StateMutex, std::try_to_lock);
  if (m_ServiceKnownRunning.load() && !overall) {
    if (!lock.owns_lock()) {
      StartInitTimer();
      return;
    }
    if (!IsFinalized()) {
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
      State() == ConnectionState::kHandshaking) {
    AbortInitializingIPC();
  }
}

void InterProcessBase::Impl::AsyncWaitAndRetryCommunication() {
  int32_t mode = 1;
  if (IProcessConnectorPtr connector = GetNetworkConnector()) {
    connector->Close(0);
    mode = RetryConnectionMode();
    StoreConnector(nullptr);
  }
  m_State = ConnectionState::kNotConnected;
  std::lock_guard lock(m_TimerMutex);
  if (!m_RetryTimer) {
    return;
  }
  m_RetryTimer->ExpiresAfter(kRetryDelay);
  m_RetryTimer->AsyncWait(GuardedTimerHandler(WeakOwner(), [mode](Impl& impl) { impl.HandleRetryTimer(mode); }));
}

int32_t InterProcessBase::Impl::RetryConnectionMode() {
  if (!GetNetworkConnector() || m_RetryCount.load() <= m_MaxRetryCount || IsFinalized()) {
    return 1;
  }
  kslogging::Log(kslogging::Info,
                 L"InterProcessBase::RetryConnectionMode: Max retry count reached, aborting IPC connection.");
  m_RetryCount = 0;
  return 0;
}

void InterProcessBase::Impl::HandleRetryTimer(int32_t mode) {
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
    m_Owner.OnBeforeTcpRetry();
    StartTcpCommunicationInternal();
    return;
  }
  kslogging::Log(kslogging::Critical,
                 L"InterProcessBase::HandleRetryTimer(): Retry IPC failed. Neither SHM nor TCP worked");
  // The requests made for this connection will not be answered now.
  CancelPendingCallbacks();
  m_Owner.OnIpcTerminated();
}

}  // namespace ksinterprocessbase
