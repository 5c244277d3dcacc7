#include "ipc/secure_network_ipc.h"

#include "base/log_format.h"
#include "base/logging.h"
#include "base/uuid_text.h"
#include "ipc/devicemanagement_errors.h"
#include "ipc/rcommand_errors.h"
#include "ipc/securenetwork_errors.h"
#include "ipc/inter_process_base.h"

#include <boost/date_time/posix_time/posix_time_types.hpp>

#include <exception>
#include <string>
#include <utility>

namespace ksinterprocessbase {

using ksbcommand::BCommand;
using ksclientbase::BCommandCallback;

namespace {

std::wstring UuidText(const boost::uuids::uuid& id) { return ksstd::UuidToString(id, ksstd::kUuidBraced); }

// Commands of this object go to the network side only; the answers come back
// as commands of their own (76, 80), not as IPC answers.
void SendToNetworkSide(IInterProcessBase& ipc, BCommand& command) {
  ipc.SendCommand(command, kProcessTypeService, IInterProcessBase::ResponseCallback(), 0, false,
                  IInterProcessBase::kNoAdminVerification);
}

boost::system::error_code ErrorForUnanswered(BCommandCallback::CallbackResult result) {
  using namespace kssecurenetwork::SecureNetworkErrorCode;
  switch (result) {
    case BCommandCallback::TimeOut:
      return make_error_code(Timeout);
    case BCommandCallback::AccessDenied:
      return make_error_code(AuthenticationFailed);
    default:
      return make_error_code(ConnectionReset);
  }
}

uint32_t SendTimeLimitSeconds(const kssecurenetwork::Context& context) {
  const auto* custom = context.GetValue(kssecurenetwork::CustomTimeoutKey);
  if (custom == nullptr || custom->is_special() || custom->is_negative()) {
    return kDefaultSendTimeLimitSeconds;
  }
  const int64_t seconds = (custom->total_milliseconds() + 999) / 1000;
  return static_cast<uint32_t>(std::min<int64_t>(seconds, UINT32_MAX - kCustomTimeoutMarginSeconds)) +
         kCustomTimeoutMarginSeconds;
}

std::mutex g_InstanceMutex;
std::weak_ptr<SecureNetwork> g_Instance;

}  // namespace

ksstd::nn<std::shared_ptr<SecureNetwork>> SecureNetwork::GetInstance() {
  std::lock_guard lock(g_InstanceMutex);
  std::shared_ptr<SecureNetwork> instance = g_Instance.lock();
  if (!instance) {
    instance = std::make_shared<SecureNetwork>();
    g_Instance = instance;
  }
  return ksstd::nn<std::shared_ptr<SecureNetwork>>(ksstd::i_promise_i_checked_for_null, std::move(instance));
}

SecureNetwork::SecureNetwork() { kslogging::WriteLog(L"InterProcessBase::SecureNetwork created", kslogging::Info); }

SecureNetwork::~SecureNetwork() {
  kslogging::WriteLog(L"interprocessbase::SecureNetwork destroyed", kslogging::Info);
}

void SecureNetwork::SendBCommandToPalliskID(const kspalliskid::PalliskID& target, const BCommand& command,
                                            SendCallback callback) {
  SendToPalliskIDWithContext(target, kssecurenetwork::Commands::kPayloadBCommand, command.Serialize(),
                             std::move(callback), kssecurenetwork::Context());
}

void SecureNetwork::SendToPalliskIDWithContext(const kspalliskid::PalliskID& target,
                                               kssecurenetwork::Commands::PayloadType type,
                                               const ksstd::ByteArrayTuple& payload, SendCallback callback,
                                               const kssecurenetwork::Context& context) {
  uint32_t sendId = 0;
  {
    std::lock_guard lock(m_SendMutex);
    sendId = m_NextSendId++;
    m_PendingSends[sendId] = std::move(callback);
  }

  BCommand command(kControlSecureNetworkSend, kControlCommandClass);
  if (const auto encoded = target.ToCompactInteger()) {
    command.SetParamCompactInteger(2, *encoded);
  }
  command.SetParamInt(3, static_cast<int32_t>(sendId));
  command.SetParamByteArray(1, payload);
  command.SetParamUInt(4, type);
  if (const auto* custom = context.GetValue(kssecurenetwork::CustomTimeoutKey)) {
    if (!custom->is_special() && !custom->is_negative()) {
      command.SetParamUInt64(5, static_cast<uint64_t>(custom->total_microseconds() / 1000));
    }
  }

  std::shared_ptr<IInterProcessBase> ipc = GetCurrentIpc();
  if (!ipc) {
    // Nothing could ever answer this send.
    FinishSend(sendId, kssecurenetwork::SecureNetworkErrorCode::make_error_code(
                           kssecurenetwork::SecureNetworkErrorCode::ConnectionError),
               BCommand());
    return;
  }
  // The IPC's answer table finishes this when the connection drops or the
  // time limit passes, so the caller's callback is never left waiting. A
  // network side that marks its 76 as the answer to this request has it
  // delivered here instead of to the control handler.
  std::weak_ptr<SecureNetwork> weak = weak_from_this();
  auto onResult = [weak, sendId](const BCommand& answer, BCommandCallback::CallbackResult result) {
    std::shared_ptr<SecureNetwork> self = weak.lock();
    if (!self) {
      return;
    }
    if (result == BCommandCallback::OK) {
      if (answer.GetCommandType() == kControlSecureNetworkSendAck) {
        self->HandleAcknowledge(answer);
      }
      return;
    }
    self->FinishSend(sendId, ErrorForUnanswered(result), BCommand());
  };
  ipc->SendCommand(command, kProcessTypeService, onResult, SendTimeLimitSeconds(context), false,
                   IInterProcessBase::kNoAdminVerification);
}

std::shared_ptr<kssecurenetwork::CallbackRegistration> SecureNetwork::RegisterCommandClassCallback(uint8_t,
                                                                                                   DataCallback) {
  return nullptr;
}

std::shared_ptr<kssecurenetwork::CallbackRegistration> SecureNetwork::RegisterSenderCallback(
    const kspalliskid::PalliskID&, DataCallback) {
  return nullptr;
}

std::shared_ptr<NetworkCallbackHandleBase> SecureNetwork::RegisterBCommandCallback(uint8_t commandClass,
                                                                                   DataCallback callback) {
  const boost::uuids::uuid registrationId = ksstd::CreateRandomUuid();
  BCommand command(kControlRegisterSharedBCmdCallback, kControlCommandClass);
  command.SetParamUUID(1, registrationId);
  command.SetParamInt(2, commandClass);
  kslogging::Log(kslogging::Verbose, L"SecureNetwork::RegisterBCommandCallback(): CC: %1%, RegistrationID: %2%",
                 static_cast<int>(commandClass), UuidText(registrationId));

  std::shared_ptr<IInterProcessBase> ipc = GetCurrentIpc();
  if (!ipc || ipc->SendCommand(command, kProcessTypeService, IInterProcessBase::ResponseCallback(), 0, false,
                               IInterProcessBase::kNoAdminVerification) == 0) {
    return nullptr;
  }

  std::shared_ptr<DataSignal> signal;
  {
    std::lock_guard lock(m_RegistrationMutex);
    std::shared_ptr<DataSignal>& slot = m_Registrations[registrationId];
    if (!slot) {
      slot = std::make_shared<DataSignal>();
    }
    signal = slot;
  }
  // Connecting takes only the signal's own lock, never one of ours.
  ksstd::SignalConnection connection = signal->Connect(std::move(callback));
  return std::make_shared<NetworkCallbackHandle>(std::move(connection), registrationId);
}

void SecureNetwork::HandleAcknowledge(const BCommand& command) {
  const uint32_t sendId = static_cast<uint32_t>(std::get<1>(command.GetParamInt(2)));
  BCommand answer;
  if (command.HasParam(1) && !answer.TryDeserializeAll(command.GetParam(1))) {
    answer = BCommand();
  }
  const int value = static_cast<int>(std::get<1>(command.GetParamUInt(3)));
  const std::string categoryName = std::get<1>(command.GetParamRawString(4));
  // A category this process does not know confirms nothing: it is a failure.
  const boost::system::error_code error = kssecurenetwork::AcknowledgementErrorCode(categoryName, value);
  FinishSend(sendId, error, answer);
}

void SecureNetwork::FinishSend(uint32_t sendId, const boost::system::error_code& error, const BCommand& answer) {
  SendCallback callback;
  {
    std::lock_guard lock(m_SendMutex);
    auto it = m_PendingSends.find(sendId);
    if (it == m_PendingSends.end()) {
      return;
    }
    callback = std::move(it->second);
    m_PendingSends.erase(it);
  }
  if (callback) {
    callback(error, answer);
  }
}

std::size_t SecureNetwork::PendingSendCount() const {
  std::lock_guard lock(m_SendMutex);
  return m_PendingSends.size();
}

void SecureNetwork::HandleBCmdCallback(const BCommand& command) {
  const boost::uuids::uuid registrationId = std::get<1>(command.GetParamUUID(1));
  BCommand record;
  if (!record.TryDeserializeAll(command.GetParam(2))) {
    record = BCommand();
  }
  kssecurenetwork::SecureNetworkData data;
  data.sender = kspalliskid::PalliskID(record.GetParamCompactInteger(1).value_or(0));
  data.receiver = kspalliskid::PalliskID(record.GetParamCompactInteger(2).value_or(0));
  data.payloadType = static_cast<uint32_t>(std::get<1>(record.GetParamInt(4)));
  if (record.HasParam(3) && !data.command.TryDeserializeAll(record.GetParam(3))) {
    data.command = BCommand();
  }
  const int32_t ackId = std::get<1>(record.GetParamInt(5));
  const int commandClass = data.command.GetCommandClass();

  data.ack = ksrcmd::RCmdAck::Create([ackId, registrationId, commandClass](const ksrcmd::RCmdResult& result) {
    if (result.resultValue == ksrcmd::Result::NotHandled) {
      kslogging::Log(kslogging::Warning, L"SecureNetwork::HandleBCmdCallback(): Not handled, RegistrationID: %1%, CC: %2%",
                     UuidText(registrationId), commandClass);
    }
    BCommand ack(kControlSharedBCmdAck, kControlCommandClass);
    ack.SetParamInt(1, ackId);
    ack.SetParamInt(2, static_cast<int32_t>(result.resultValue));
    ack.SetParamByteArray(3, result.answer);
    if (std::shared_ptr<IInterProcessBase> ipc = GetCurrentIpc()) {
      SendToNetworkSide(*ipc, ack);
    } else {
      kslogging::Log(kslogging::Warning, L"SecureNetwork::HandleBCmdCallback(): no IPC, result of AckID %1% lost", ackId);
    }
  });

  std::shared_ptr<DataSignal> signal;
  {
    std::lock_guard lock(m_RegistrationMutex);
    auto it = m_Registrations.find(registrationId);
    if (it != m_Registrations.end()) {
      signal = it->second;
    }
  }
  if (signal) {
    (*signal)(data);
  }
}

NetworkCallbackHandle::NetworkCallbackHandle(ksstd::SignalConnection connection,
                                             const boost::uuids::uuid& registrationId)
    : NetworkCallbackHandleBase(std::move(connection)), m_RegistrationId(registrationId) {
  kslogging::Log(kslogging::Verbose, L"InterProcessBase::SecureNetworkCallbackHandle created (RegistrationID: %1%)",
                 UuidText(m_RegistrationId));
}

NetworkCallbackHandle::~NetworkCallbackHandle() {
  try {
    NetworkCallbackHandle::Release();
  } catch (const std::exception& e) {
    kslogging::WriteLogException(L"NetworkCallbackHandle::~NetworkCallbackHandle", e);
  }
  kslogging::Log(kslogging::Verbose, L"InterProcessBase::SecureNetworkCallbackHandle destroyed (RegistrationID: %1%)",
                 UuidText(m_RegistrationId));
}

void NetworkCallbackHandle::Release() {
  NetworkCallbackHandleBase::Release();
  BCommand command(kControlUnregisterSharedBCmdCallback, kControlCommandClass);
  command.SetParamUUID(1, m_RegistrationId);
  if (std::shared_ptr<IInterProcessBase> ipc = GetCurrentIpc()) {
    SendToNetworkSide(*ipc, command);
  }
}

}  // namespace ksinterprocessbase
