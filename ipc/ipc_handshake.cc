// The IPC handshake: proving the shared secret to the service, the InitIPC
// exchange with every running process, the optional administrator proof of
// an eager endpoint, and finalising the connection.

#include "ipc/inter_process_base_impl.h"

#include "base/process_info.h"
#include "ipc/ipc_secret.h"

#define CRYPTOPP_ENABLE_NAMESPACE_WEAK 1
#include <cryptopp/md5.h>
#include <cryptopp/misc.h>
#include <cryptopp/osrng.h>

#include <array>
#include <span>
#include <string>

namespace ksinterprocessbase {

namespace {

using ksbcommand::BCommand;
using ksbcommand::BCommandPtr;
using ksprocessconnector::IProcessConnectorPtr;

std::string HandshakeVersionText(uint32_t number) { return std::to_string(number); }

std::array<uint8_t, CryptoPP::Weak1::MD5::DIGESTSIZE> HandshakeMd5(const ksstd::ByteArrayTuple& first,
                                                                   const ksstd::ByteArrayTuple& second) {
  CryptoPP::Weak1::MD5 hash;
  hash.Update(ksstd::ByteArrayTupleData(first), ksstd::ByteArrayTupleSize(first));
  hash.Update(ksstd::ByteArrayTupleData(second), ksstd::ByteArrayTupleSize(second));
  std::array<uint8_t, CryptoPP::Weak1::MD5::DIGESTSIZE> digest{};
  hash.Final(digest.data());
  return digest;
}

}  // namespace

// ---------------------------------------------------------------------------
// IPC authentication

void InterProcessBase::Impl::StartIPCAuthentication() {
  m_State = ConnectionState::kHandshaking;
  BCommand auth = ipcimpl::MakeControlCommand(kControlIPCAuth);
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

void InterProcessBase::Impl::Received_IPCAuth(const BCommandPtr& command) {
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

  BCommand answer = ipcimpl::MakeControlCommand(kControlIPCAuth);
  const auto digest = HandshakeMd5(challenge, secret->clientKey);
  answer.SetParamBuffer(10, std::span<const uint8_t>(digest));
  connector->SendAuthCommand(answer);
  connector->SetIPCAuthStatus(ksprocessconnector::kIPCAuthAuthorized);

  BCommand init = ipcimpl::MakeControlCommand(kControlInitIPC);
  m_Owner.FillInitIpc(init);
  m_Owner.SendCommand(init, m_ServiceType | (kAllProcessTypes & ~(m_OwnProcessType | m_ServiceType)), nullptr, 0,
                      false, kNoAdminVerification);
}

// ---------------------------------------------------------------------------
// InitIPC exchange

void InterProcessBase::FillInitIpc(BCommand& command) { m_Impl->FillInitIpc(command); }

void InterProcessBase::Impl::FillInitIpc(BCommand& command) {
  command.SetParamUInt(1, kssystem::GetProcessId());
  command.SetParamInt(2, static_cast<int32_t>(m_OwnProcessType));
  command.SetParamBool(3, kssystem::IsRunningAsRoot());
  command.SetParamBool(13, false);
  command.SetParamString(9, ksstd::Utf8ToWide(HandshakeVersionText(m_Version.GetMajor())));
  command.SetParamString(10, ksstd::Utf8ToWide(HandshakeVersionText(m_Version.GetMinor())));
  command.SetParamString(11, ksstd::Utf8ToWide(HandshakeVersionText(m_Version.GetBuild())));
  // No OS session is known at this level.
  command.SetParamInt(17, -1);
}

void InterProcessBase::ReceivedInitIpc(const BCommandPtr& command) { m_Impl->ReceivedInitIpc(command); }

void InterProcessBase::Impl::ReceivedInitIpc(const BCommandPtr& command) {
  const uint32_t type = static_cast<uint32_t>(ipcimpl::ParamOr(command->GetParamInt(2), 0));
  m_ConnectedTypes |= type;
  kslogging::Log(kslogging::Info, L"Received Control_InitIPC processtype=%1%", type);
  const uint32_t processId = ipcimpl::ParamOr(command->GetParamUInt(1), 0u);
  {
    std::lock_guard lock(m_MapMutex);
    ConnectedProcessRecord& record = m_ConnectedProcesses[type];
    record.processId = processId;
    record.runsAsRoot = ipcimpl::ParamOr(command->GetParamBool(3), false);
    record.flag = ipcimpl::ParamOr(command->GetParamBool(13), false);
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
    m_Owner.OnFrameworkProcessAnnounced();
  }
  BCommand answer = ipcimpl::MakeControlCommand(kControlInitIPCResponse);
  answer.SetParamInt(1, static_cast<int32_t>(m_OwnProcessType));
  answer.SetParamUInt(4, kssystem::GetProcessId());
  answer.SetParamBool(5, kssystem::IsRunningAsRoot());
  answer.SetParamString(8, ksstd::Utf8ToWide(HandshakeVersionText(m_Version.GetMajor())));
  answer.SetParamString(9, ksstd::Utf8ToWide(HandshakeVersionText(m_Version.GetMinor())));
  answer.SetParamString(10, ksstd::Utf8ToWide(HandshakeVersionText(m_Version.GetBuild())));
  m_Owner.ExtendInitIpcResponse(answer);
  m_Owner.SendCommand(answer, type, nullptr, 0, false, kNoAdminVerification);
  m_ProcessTypeChanged(type);
}

void InterProcessBase::ReceivedInitIpcResponse(const BCommandPtr& command) {
  m_Impl->ReceivedInitIpcResponse(command);
}

void InterProcessBase::Impl::ReceivedInitIpcResponse(const BCommandPtr& command) {
  bool runProof = false;
  bool check = false;
  {
    std::lock_guard lock(m_StateMutex);
    IProcessConnectorPtr connector = GetNetworkConnector();
    if (!connector) {
      kslogging::Log(kslogging::Critical,
                     L"InterProcessBase::ReceivedInitIpcResponse(): networkConnector is no longer available! "
                     L"state: %1%",
                     ipcimpl::StateNumber(State()));
      return;
    }
    const uint32_t type = static_cast<uint32_t>(ipcimpl::ParamOr(command->GetParamInt(1), 0));
    m_ConnectedTypes |= type;
    const uint32_t processId = ipcimpl::ParamOr(command->GetParamUInt(4), 0u);
    {
      std::lock_guard mapLock(m_MapMutex);
      ConnectedProcessRecord& record = m_ConnectedProcesses[type];
      record.processId = processId;
      record.runsAsRoot = ipcimpl::ParamOr(command->GetParamBool(5), false);
      record.flag = ipcimpl::ParamOr(command->GetParamBool(13), false);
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
      m_Owner.OnServiceInitIpcResponse();
      m_Owner.OnInitIpcResponseFlag(ipcimpl::ParamOr(command->GetParamBool(7), false));
    }
    if (type == kProcessTypeFramework && m_Configuration.notifyFrameworkAnnounce) {
      m_Owner.OnFrameworkProcessAnnounced();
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
    StartAdminProof(&Impl::FinishHandshakeProof);
  } else if (check) {
    m_Owner.CheckAllProcessesInitialized();
  }
}

void InterProcessBase::Impl::FinishHandshakeProof(int32_t result) {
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
    m_Owner.CheckAllProcessesInitialized();
  }
}

// ---------------------------------------------------------------------------
// Finalisation

bool InterProcessBase::Impl::ShouldFinalize() const {
  const uint32_t running = m_RunningProcesses.load();
  if (running == 0 || running != (m_ConnectedTypes.load() | m_OwnProcessType)) {
    return false;
  }
  return !(m_Configuration.eagerAdminProof && m_AdminVerificationState.load() == 1);
}

void InterProcessBase::CheckAllProcessesInitialized() { m_Impl->CheckAllProcessesInitialized(); }

void InterProcessBase::Impl::CheckAllProcessesInitialized() {
  if (!ShouldFinalize()) {
    return;
  }
  kslogging::Log(kslogging::Info, L"IPCConnection: all processes %1% completely initialized",
                 m_RunningProcesses.load());
  m_Owner.FinalizeConnection();
}

void InterProcessBase::FinalizeConnection() { m_Impl->FinalizeConnection(); }

void InterProcessBase::Impl::FinalizeConnection() {
  IProcessConnectorPtr connector = GetNetworkConnector();
  if (!connector) {
    kslogging::Log(kslogging::Critical,
                   L"InterProcessBase::FinalizeConnection(): networkConnector is no longer available! state: "
                   L"%1%",
                   ipcimpl::StateNumber(State()));
    return;
  }
  {
    // Under the outgoing mutex, so that a concurrent send either lands in
    // the queue before it is emptied or sees the final state and goes after
    // it.
    std::lock_guard lock(m_OutgoingMutex);
    ConnectionState expected = ConnectionState::kHandshaking;
    if (!m_State.compare_exchange_strong(expected, ConnectionState::kFinalized)) {
      // A second answer completed the set again; the connection is final.
      return;
    }
    m_Retrying = false;
    m_RetryCount = 0;
    CancelTimers();
    FlushOutgoingLocked(connector);
  }
  m_Owner.Connected();
  bool ready = false;
  {
    std::lock_guard lock(m_IncomingMutex);
    ready = m_Ready;
  }
  if (ready) {
    ScheduleQueuedCommands(connector);
  }
  m_Owner.OnConnectionFinalized();
  BCommand connected = ipcimpl::MakeControlCommand(kControlIPCConnected);
  m_Owner.SendCommand(connected, m_ServiceType, nullptr, 0, false, kNoAdminVerification);
  m_ConnectionEstablished(std::dynamic_pointer_cast<ksprocessconnector::ProcessConnector>(connector));
  // Released last: whoever waits in ConnectToOtherProcess uses the
  // connection at once and must find it finalised, hooks included.
  m_ConnectedEvent.Set(true);
}

}  // namespace ksinterprocessbase
