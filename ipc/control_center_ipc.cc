#include "ipc/control_center_ipc.h"

#include "base/exception.h"
#include "base/log_format.h"
#include "base/result.h"
#include "base/string_conversion.h"
#include "base/uuid_text.h"
#include "ipc/acknowledgement.h"
#include "ipc/devicemanagement_errors.h"
#include "ipc/rcommand_errors.h"
#include "ipc/inter_process_base.h"

#include <map>
#include <mutex>
#include <tuple>
#include <utility>
#include <vector>

namespace ksclientbase::DeviceManagement {

ksresult::Error ToManagedDeviceError(bool success, uint32_t errorCode) {
  namespace md = ksproviderapi::ManagedDeviceV1;
  if (success && errorCode == 0) {
    return ksresult::Error();
  }
  const int value = errorCode != 0 ? static_cast<int>(errorCode) : static_cast<int>(md::InvalidResponse);
  const boost::system::error_code code = md::make_error_code(value);
  return ksresult::Error(code, code.message());
}

}  // namespace ksclientbase::DeviceManagement

namespace ksinterprocessbase::DeviceManagement {

namespace {

using ksbcommand::BCommand;
using ksclientbase::DeviceManagement::ControlCenterCallbackData;
using ksclientbase::DeviceManagement::DeviceManagerAccountInfo;
using CallbackResult = ksclientbase::BCommandCallback::CallbackResult;
namespace md = ksproviderapi::ManagedDeviceV1;

enum Function : uint32_t {
  kAddOwner = 2,
  kSendToProvider = 3,
  kSendToPalliskID = 4,
  kSendCallbackAnswer = 5,
  kForwardedCommand = 6,
  kChangeRights = 7,
  kDeleteAllManagers = 8,
  kSendManagerCommand = 9,
  kAccountInfoResult = 10,
  kSendEncryptedManagerCommand = 11,
  kGetKey = 12,
  kGetManagerRights = 13,
  kChangeMoveRestrictions = 15,
  kQueryFlag = 16,
  kSetMobileWake = 17,
};

constexpr uint8_t kEncryptedPacketType = 31;
constexpr uint8_t kEncryptedPacketClass = 14;

BCommand MakeRequest(Function function) {
  BCommand command(kControlCenterCommandType, kControlCommandClass);
  command.SetParamUInt(1, function);
  return command;
}

template <typename T>
T ValueOf(const std::tuple<uint64_t, T>& read) {
  return std::get<1>(read);
}

void SetAccountInfo(BCommand& request, uint8_t id, const std::shared_ptr<const DeviceManagerAccountInfo>& info) {
  if (info) {
    request.SetParamByteArray(id, info->Serialize());
  }
}

boost::system::error_code IpcNotAvailable() { return md::make_error_code(md::IpcNotAvailable); }

// The daemon's answer to DeleteAllManagers and SetMobileWake carries only a
// flag: success is code 0, a refusal has no reason of its own.
uint32_t FlagResultCode(bool success) { return success ? 0 : static_cast<uint32_t>(md::InvalidResponse); }

// Callbacks waiting for the daemon's answer to one kind of request, by the
// random UUID that the request carried.
template <typename Callback>
class PendingResults {
 public:
  boost::uuids::uuid Add(Callback callback) {
    const boost::uuids::uuid id = ksstd::CreateRandomUuid();
    std::lock_guard lock(m_Mutex);
    m_Callbacks.emplace(id, std::move(callback));
    return id;
  }
  // Empty when the UUID was never stored or is already answered.
  Callback Take(const boost::uuids::uuid& id) {
    std::lock_guard lock(m_Mutex);
    auto it = m_Callbacks.find(id);
    if (it == m_Callbacks.end()) {
      return {};
    }
    Callback callback = std::move(it->second);
    m_Callbacks.erase(it);
    return callback;
  }
  std::vector<Callback> TakeAll() {
    std::map<boost::uuids::uuid, Callback> taken;
    {
      std::lock_guard lock(m_Mutex);
      taken.swap(m_Callbacks);
    }
    std::vector<Callback> callbacks;
    for (auto& entry : taken) {
      callbacks.push_back(std::move(entry.second));
    }
    return callbacks;
  }

 private:
  std::mutex m_Mutex;
  std::map<boost::uuids::uuid, Callback> m_Callbacks;
};

// Calls the taken callback, if any, with the arguments.
template <typename Callback, typename... Args>
void Finish(Callback callback, Args&&... args) {
  if (callback) {
    callback(std::forward<Args>(args)...);
  }
}

std::mutex g_InstanceMutex;
std::weak_ptr<ControlCenterIPCImplementation> g_Instance;

}  // namespace

struct ControlCenterIPCImplementation::State {
  using Signal = ksstd::DirectSignal<CommandCallback>;
  using RegistrationKey = std::tuple<uint8_t, uint8_t, boost::uuids::uuid>;
  using CommandKey = std::pair<uint8_t, uint8_t>;

  std::mutex handlersMutex;
  std::map<RegistrationKey, std::shared_ptr<Signal>> handlers;
  std::mutex managedHandlersMutex;
  std::map<CommandKey, std::shared_ptr<Signal>> managedHandlers;

  ksconfiguration::IPCCallbackMap sendCallbacks;

  PendingResults<ResultCallback> addOwner;
  PendingResults<ResultCallback> deleteAllManagers;
  PendingResults<AccountInfoCallback> accountInfo;
  PendingResults<RightsCallback> rights;
  PendingResults<KeyCallback> keys;
  PendingResults<FlagCallback> flags;
  PendingResults<ResultCallback> mobileWake;

  std::mutex providerMutex;
  AccountInfoProvider accountInfoProvider;

  // Sends to the service without a result callback; false when there is no
  // IPC endpoint or it refused the command.
  static bool Send(BCommand& request) {
    std::shared_ptr<IInterProcessBase> ipc = GetCurrentIpc();
    return ipc && ipc->SendCommand(request, kProcessTypeService, -1) != 0;
  }
};

std::shared_ptr<ControlCenterIPCImplementation> ControlCenterIPCImplementation::GetInstance() {
  std::lock_guard lock(g_InstanceMutex);
  std::shared_ptr<ControlCenterIPCImplementation> instance = g_Instance.lock();
  if (!instance) {
    instance = std::make_shared<ControlCenterIPCImplementation>();
    g_Instance = instance;
  }
  return instance;
}

ControlCenterIPCImplementation::ControlCenterIPCImplementation() : m_State(std::make_unique<State>()) {}

ControlCenterIPCImplementation::~ControlCenterIPCImplementation() = default;

ksstd::SignalConnection ControlCenterIPCImplementation::ConnectCallback(uint8_t, uint8_t, CommandCallback) {
  kslogging::Log(kslogging::Warning, L"This function should not be called from the GUI side");
  return {};
}

// ---------------------------------------------------------------------------
// Requests answered through a send callback

int32_t ControlCenterIPCImplementation::AttachSendCallback(BCommand& request, uint8_t paramId,
                                                          SendCallback sendCallback) {
  if (!sendCallback) {
    return 0;
  }
  const int32_t id = m_State->sendCallbacks.Add(std::move(sendCallback));
  request.SetParamInt(paramId, id);
  return id;
}

void ControlCenterIPCImplementation::SendWithSendCallback(BCommand& request, int32_t sendCallbackID,
                                                          const std::function<void()>& onRefused) {
  if (State::Send(request)) {
    return;
  }
  if (sendCallbackID != 0) {
    m_State->sendCallbacks.HandleSendCallback(sendCallbackID, IpcNotAvailable(), BCommand());
  }
  if (onRefused) {
    onRefused();
  }
}

void ControlCenterIPCImplementation::SendToProvider(uint32_t service, const BCommand& command,
                                                    SendCallback sendCallback, const AccountInfoPtr& accountInfo) {
  BCommand request = MakeRequest(kSendToProvider);
  request.SetParamUInt(2, service);
  request.SetParamByteArray(3, command.Serialize());
  SetAccountInfo(request, 5, accountInfo);
  const int32_t id = AttachSendCallback(request, 4, std::move(sendCallback));
  SendWithSendCallback(request, id, {});
}

void ControlCenterIPCImplementation::SendToPalliskID(int64_t deviceID, const BCommand& command,
                                                     SendCallback sendCallback, int32_t value,
                                                     const AccountInfoPtr& accountInfo) {
  BCommand request = MakeRequest(kSendToPalliskID);
  request.SetParamCompactInteger(2, deviceID);
  request.SetParamInt(5, value);
  request.SetParamByteArray(3, command.Serialize());
  SetAccountInfo(request, 6, accountInfo);
  const int32_t id = AttachSendCallback(request, 4, std::move(sendCallback));
  SendWithSendCallback(request, id, {});
}

void ControlCenterIPCImplementation::SendManagerCommand(int64_t deviceID, const BCommand& command,
                                                        const AccountInfoPtr& accountInfo,
                                                        AccountInfoCallback accountInfoCallback,
                                                        SendCallback sendCallback) {
  BCommand request = MakeRequest(kSendManagerCommand);
  request.SetParamCompactInteger(2, deviceID);
  request.SetParamByteArray(3, command.Serialize());
  SetAccountInfo(request, 4, accountInfo);
  const int32_t id = AttachSendCallback(request, 5, std::move(sendCallback));
  std::function<void()> onRefused;
  if (accountInfoCallback) {
    const boost::uuids::uuid resultID = m_State->accountInfo.Add(std::move(accountInfoCallback));
    request.SetParamUUID(6, resultID);
    onRefused = [this, resultID] { Finish(m_State->accountInfo.Take(resultID), nullptr, false); };
  }
  SendWithSendCallback(request, id, onRefused);
}

void ControlCenterIPCImplementation::SendEncryptedManagerCommand(int64_t deviceID, int32_t value1, int32_t value2,
                                                                 const boost::uuids::uuid& managerUUID,
                                                                 const BCommand& command, SendCallback sendCallback) {
  BCommand request = MakeRequest(kSendEncryptedManagerCommand);
  request.SetParamByteArray(2, command.Serialize());
  request.SetParamCompactInteger(3, deviceID);
  request.SetParamInt(4, value1);
  request.SetParamInt(5, value2);
  request.SetParamUUID(6, managerUUID);
  const int32_t id = AttachSendCallback(request, 7, std::move(sendCallback));
  SendWithSendCallback(request, id, {});
}

// ---------------------------------------------------------------------------
// Requests with a pending result

bool ControlCenterIPCImplementation::SendAdminRequest(BCommand& request, bool addOwner, const boost::uuids::uuid& id) {
  std::shared_ptr<IInterProcessBase> ipc = GetCurrentIpc();
  if (!ipc) {
    return false;
  }
  std::weak_ptr<ControlCenterIPCImplementation> weak = weak_from_this();
  auto onSendResult = [weak, addOwner, id](const BCommand&, CallbackResult result) {
    if (result == ksclientbase::BCommandCallback::OK) {
      return;  // the outcome arrives as the daemon's own answer
    }
    std::shared_ptr<ControlCenterIPCImplementation> self = weak.lock();
    if (!self) {
      return;
    }
    uint32_t code = md::InternalServerError;
    if (result == ksclientbase::BCommandCallback::AccessDenied) {
      kslogging::Log(kslogging::Error, addOwner
                                           ? L"ControlCenterIPCImplementation::AddOwner: admin verification failed"
                                           : L"ControlCenterIPCImplementation::DeleteAllManagers: admin verification failed");
      code = md::AdministratorVerificationRequired;
    }
    PendingResults<ResultCallback>& pending = addOwner ? self->m_State->addOwner : self->m_State->deleteAllManagers;
    Finish(pending.Take(id), false, code);
  };
  // The daemon accepts these only over an administrator-verified connection.
  return ipc->SendCommand(request, kProcessTypeService, onSendResult, 0, false,
                          IInterProcessBase::kRequireAdminVerification) != 0;
}

void ControlCenterIPCImplementation::AddOwner(int32_t accountID, uint32_t value2, uint32_t value3,
                                              const ksstd::ByteArrayTuple& ownerData, ResultCallback callback) {
  const boost::uuids::uuid id = m_State->addOwner.Add(std::move(callback));
  BCommand request = MakeRequest(kAddOwner);
  request.SetParamInt(2, accountID);
  request.SetParamUInt(3, value2);
  request.SetParamUInt(4, value3);
  if (!ksstd::IsByteArrayTupleEmpty(ownerData)) {
    request.SetParamByteArray(5, ownerData);
  }
  request.SetParamUUID(6, id);
  if (!SendAdminRequest(request, true, id)) {
    Finish(m_State->addOwner.Take(id), false, static_cast<uint32_t>(md::IpcNotAvailable));
  }
}

void ControlCenterIPCImplementation::DeleteAllManagers(ResultCallback callback) {
  const boost::uuids::uuid id = m_State->deleteAllManagers.Add(std::move(callback));
  BCommand request = MakeRequest(kDeleteAllManagers);
  request.SetParamUUID(2, id);
  if (!SendAdminRequest(request, false, id)) {
    Finish(m_State->deleteAllManagers.Take(id), false, static_cast<uint32_t>(md::IpcNotAvailable));
  }
}

void ControlCenterIPCImplementation::SetMobileWake(bool active, ResultCallback callback) {
  const boost::uuids::uuid id = m_State->mobileWake.Add(std::move(callback));
  BCommand request = MakeRequest(kSetMobileWake);
  request.SetParamBool(3, active);
  request.SetParamUUID(2, id);
  if (!State::Send(request)) {
    Finish(m_State->mobileWake.Take(id), false, static_cast<uint32_t>(md::IpcNotAvailable));
  }
}

void ControlCenterIPCImplementation::GetManagerRights(const boost::uuids::uuid& managerUUID, RightsCallback callback) {
  const boost::uuids::uuid id = m_State->rights.Add(std::move(callback));
  BCommand request = MakeRequest(kGetManagerRights);
  request.SetParamUUID(3, managerUUID);
  request.SetParamUUID(2, id);
  if (!State::Send(request)) {
    // No rights at all: the caller must not grant anything it cannot confirm.
    Finish(m_State->rights.Take(id), 0);
  }
}

void ControlCenterIPCImplementation::GetKey(const boost::uuids::uuid& managerUUID, KeyCallback callback) {
  const boost::uuids::uuid id = m_State->keys.Add(std::move(callback));
  BCommand request = MakeRequest(kGetKey);
  request.SetParamUUID(3, managerUUID);
  request.SetParamUUID(2, id);
  if (!State::Send(request)) {
    Finish(m_State->keys.Take(id), nullptr);
  }
}

void ControlCenterIPCImplementation::QueryFlag(FlagCallback callback) {
  const boost::uuids::uuid id = m_State->flags.Add(std::move(callback));
  BCommand request = MakeRequest(kQueryFlag);
  request.SetParamUUID(2, id);
  if (!State::Send(request)) {
    Finish(m_State->flags.Take(id), false);
  }
}

void ControlCenterIPCImplementation::ChangeRights(int32_t value1, int32_t value2) {
  BCommand request = MakeRequest(kChangeRights);
  request.SetParamInt(2, value1);
  request.SetParamInt(3, value2);
  if (!State::Send(request)) {
    kslogging::Log(kslogging::Error, L"ControlCenterIPCImplementation::ChangeRights: IPC not available");
  }
}

void ControlCenterIPCImplementation::ChangeMoveRestrictions(int32_t value, int32_t restrictionBits) {
  BCommand request = MakeRequest(kChangeMoveRestrictions);
  request.SetParamInt(2, restrictionBits);
  request.SetParamInt(3, value);
  if (!State::Send(request)) {
    kslogging::Log(kslogging::Error, L"ControlCenterIPCImplementation::ChangeMoveRestrictions: IPC not available");
  }
}

// ---------------------------------------------------------------------------
// Received commands

void ControlCenterIPCImplementation::HandleCommand(const BCommand& command) {
  // Runs on the IPC endpoint's strand: nothing may escape from here.
  try {
    const uint32_t function = ValueOf(command.GetParamUInt(1));
    switch (function) {
      case kAddOwner:
        Finish(m_State->addOwner.Take(ValueOf(command.GetParamUUID(6))), ValueOf(command.GetParamBool(7)),
               ValueOf(command.GetParamUInt(8)));
        break;
      case kSendCallbackAnswer:
        m_State->sendCallbacks.HandleSendCallback(command);
        break;
      case kForwardedCommand:
        HandleForwardedCommand(command);
        break;
      case kDeleteAllManagers: {
        const bool success = ValueOf(command.GetParamBool(3));
        Finish(m_State->deleteAllManagers.Take(ValueOf(command.GetParamUUID(2))), success, FlagResultCode(success));
        break;
      }
      case kAccountInfoResult: {
        AccountInfoCallback callback = m_State->accountInfo.Take(ValueOf(command.GetParamUUID(3)));
        if (callback) {
          callback(std::make_shared<DeviceManagerAccountInfo>(command.GetParam(2)), ValueOf(command.GetParamBool(4)));
        }
        break;
      }
      case kGetKey:
        HandleGetKeyCallback(command);
        break;
      case kGetManagerRights:
        Finish(m_State->rights.Take(ValueOf(command.GetParamUUID(2))), ValueOf(command.GetParamInt(4)));
        break;
      case kQueryFlag:
        Finish(m_State->flags.Take(ValueOf(command.GetParamUUID(2))), ValueOf(command.GetParamBool(3)));
        break;
      case kSetMobileWake: {
        const bool success = ValueOf(command.GetParamBool(4));
        Finish(m_State->mobileWake.Take(ValueOf(command.GetParamUUID(2))), success, FlagResultCode(success));
        break;
      }
      default:
        kslogging::Log(kslogging::Error, L"ControlCenterIPCImplementation: Received Unexpected packed with function %1%",
                       function);
        break;
    }
  } catch (const std::exception& e) {
    kslogging::Log(kslogging::Error, L"ControlCenterIPCImplementation::HandleCommand: %1%", ksstd::Utf8ToWide(e.what()));
  }
}

void ControlCenterIPCImplementation::HandleGetKeyCallback(const BCommand& command) {
  KeyCallback callback = m_State->keys.Take(ValueOf(command.GetParamUUID(2)));
  if (!callback) {
    return;
  }
  std::shared_ptr<ksencrypt::CryptoKeyRSA> key;
  if (command.HasParam(4)) {
    try {
      std::shared_ptr<ksclientbase::DeviceManagement::IControlCenterCrypto> crypto =
          ksclientbase::DeviceManagement::GetControlCenterCrypto();
      if (!crypto) {
        throw ksstd::CException("no key operations installed for the control center");
      }
      key = crypto->ImportRSAKey(command.GetParam(4));
    } catch (const std::exception& e) {
      kslogging::Log(kslogging::Error, L"ControlCenterIPCImplementation::HandleGetKeyCallback: Could not parse Key from Command %1%",
                     ksstd::Utf8ToWide(e.what()));
      key.reset();
    }
  }
  callback(key);
}

void ControlCenterIPCImplementation::HandleForwardedCommand(const BCommand& command) {
  ControlCenterCallbackData record(command.GetParam(2));

  std::shared_ptr<ksrcmd::RCmdAck> acknowledgement;
  const int32_t acknowledgementID = ValueOf(command.GetParamInt(3));
  if (acknowledgementID != 0) {
    const boost::uuids::uuid registration = ValueOf(command.GetParamUUID(4));
    std::weak_ptr<ControlCenterIPCImplementation> weak = weak_from_this();
    acknowledgement = ksrcmd::RCmdAck::Create([weak, acknowledgementID, registration](const ksrcmd::RCmdResult& result) {
      if (std::shared_ptr<ControlCenterIPCImplementation> self = weak.lock()) {
        self->HandlePacketAck(result.resultValue, result.answer, acknowledgementID, registration);
      }
    });
  }

  std::pair<uint8_t, uint8_t> key;
  if (record.innerCommand) {
    key = {record.innerCommand->GetCommandClass(), record.innerCommand->GetCommandType()};
  } else if (record.command) {
    if (record.command->GetCommandType() == kEncryptedPacketType &&
        record.command->GetCommandClass() == kEncryptedPacketClass) {
      HandleManagedDeviceCommand(record, acknowledgement);
      return;
    }
    key = {record.command->GetCommandClass(), record.command->GetCommandType()};
  } else {
    return;  // nothing a handler could be registered for
  }

  std::shared_ptr<State::Signal> signal;
  {
    std::lock_guard lock(m_State->handlersMutex);
    auto it = m_State->handlers.find({key.first, key.second, ValueOf(command.GetParamUUID(4))});
    if (it != m_State->handlers.end()) {
      signal = it->second;
    }
  }
  if (signal) {
    (*signal)(record, acknowledgement);
  }
}

void ControlCenterIPCImplementation::HandleManagedDeviceCommand(ControlCenterCallbackData& record,
                                                                const std::shared_ptr<ksrcmd::RCmdAck>& acknowledgement) {
  AccountInfoProvider provider;
  {
    std::lock_guard lock(m_State->providerMutex);
    provider = m_State->accountInfoProvider;
  }
  std::shared_ptr<DeviceManagerAccountInfo> accountInfo = provider ? provider() : nullptr;
  if (!accountInfo) {
    return;
  }
  if (record.accountID != static_cast<uint32_t>(accountInfo->GetAccountID()) ||
      record.sessionID != static_cast<uint32_t>(accountInfo->GetSessionID())) {
    return;
  }

  ksstd::ByteArrayTuple plaintext;
  try {
    std::shared_ptr<ksencrypt::CryptoKeyRSA> key = accountInfo->GetSignatureKey();
    std::shared_ptr<ksclientbase::DeviceManagement::IControlCenterCrypto> crypto =
        ksclientbase::DeviceManagement::GetControlCenterCrypto();
    if (!key || !crypto) {
      throw ksstd::CException("no account key to open the packet with");
    }
    plaintext = crypto->DecryptPacket(key, record.command->GetParam(5), record.command->GetParam(1));
  } catch (const std::exception& e) {
    kslogging::Log(kslogging::Error,
                   L"ControlCenterIPCImplementation::HandleManagedDeviceCommand: Could not decrypt packet from palliskid: %1% for account %2% %3%",
                   record.senderDeviceID, record.accountID, ksstd::Utf8ToWide(e.what()));
    return;
  }

  auto decrypted = std::make_shared<BCommand>();
  try {
    decrypted->DeserializeBuffer(plaintext);
  } catch (const std::exception& e) {
    kslogging::Log(kslogging::Error,
                   L"ControlCenterIPCImplementation::HandleManagedDeviceCommand: Could not parse packet from palliskid: %1% for account %2% %3%",
                   record.senderDeviceID, record.accountID, ksstd::Utf8ToWide(e.what()));
    return;
  }
  record.command = decrypted;

  std::shared_ptr<State::Signal> signal;
  {
    std::lock_guard lock(m_State->managedHandlersMutex);
    auto it = m_State->managedHandlers.find({decrypted->GetCommandClass(), decrypted->GetCommandType()});
    if (it != m_State->managedHandlers.end()) {
      signal = it->second;
    }
  }
  if (signal) {
    (*signal)(record, acknowledgement);
  }
}

void ControlCenterIPCImplementation::HandlePacketAck(uint32_t resultValue, const ksstd::ByteArrayTuple& payload,
                                                     int32_t acknowledgementID, const boost::uuids::uuid& registration) {
  // Runs from an acknowledgement's completion, possibly in its destructor:
  // nothing may escape.
  try {
    if (resultValue == ksrcmd::Result::NotHandled) {
      kslogging::Log(kslogging::Warning, L"ControlCenterIPCImplementation::HandlePacketAck(): Not handled, CallbackID: %1%",
                     ksstd::UuidToString(registration, ksstd::kUuidBraced));
    }
    BCommand answer =
        ksconfiguration::MakeSendCallbackAnswer(acknowledgementID, ksrcmd::ToRCommandError(resultValue), payload);
    std::shared_ptr<IInterProcessBase> ipc = GetCurrentIpc();
    if (!ipc) {
      kslogging::Log(kslogging::Error, L"ControlCenterIPCImplementation::HandlePacketAck(): IPC pointer is not initialized");
      return;
    }
    ipc->SendCommand(answer, kProcessTypeService, -1);
  } catch (const std::exception& e) {
    kslogging::Log(kslogging::Error, L"ControlCenterIPCImplementation::HandlePacketAck(): %1%", ksstd::Utf8ToWide(e.what()));
  }
}

// ---------------------------------------------------------------------------
// Registration and shut-down

ksstd::SignalConnection ControlCenterIPCImplementation::RegisterHandler(uint8_t commandClass, uint8_t commandType,
                                                                        const boost::uuids::uuid& registration,
                                                                        CommandCallback callback) {
  std::lock_guard lock(m_State->handlersMutex);
  std::shared_ptr<State::Signal>& signal = m_State->handlers[{commandClass, commandType, registration}];
  if (!signal) {
    signal = std::make_shared<State::Signal>();
  }
  return signal->Connect(std::move(callback));
}

ksstd::SignalConnection ControlCenterIPCImplementation::RegisterManagedDeviceHandler(uint8_t commandClass,
                                                                                     uint8_t commandType,
                                                                                     CommandCallback callback) {
  std::lock_guard lock(m_State->managedHandlersMutex);
  std::shared_ptr<State::Signal>& signal = m_State->managedHandlers[{commandClass, commandType}];
  if (!signal) {
    signal = std::make_shared<State::Signal>();
  }
  return signal->Connect(std::move(callback));
}

void ControlCenterIPCImplementation::SetAccountInfoProvider(AccountInfoProvider provider) {
  std::lock_guard lock(m_State->providerMutex);
  m_State->accountInfoProvider = std::move(provider);
}

void ControlCenterIPCImplementation::Reset() {
  std::map<State::RegistrationKey, std::shared_ptr<State::Signal>> handlers;
  std::map<State::CommandKey, std::shared_ptr<State::Signal>> managedHandlers;
  {
    std::lock_guard lock(m_State->handlersMutex);
    handlers.swap(m_State->handlers);
  }
  {
    std::lock_guard lock(m_State->managedHandlersMutex);
    managedHandlers.swap(m_State->managedHandlers);
  }
  m_State->sendCallbacks.CancelAll();

  // The answers to these were due on the connection that is closing; no
  // later connection delivers them, so their callers are told now.
  const auto notAvailable = static_cast<uint32_t>(md::IpcNotAvailable);
  for (auto& callback : m_State->addOwner.TakeAll()) {
    Finish(std::move(callback), false, notAvailable);
  }
  for (auto& callback : m_State->deleteAllManagers.TakeAll()) {
    Finish(std::move(callback), false, notAvailable);
  }
  for (auto& callback : m_State->mobileWake.TakeAll()) {
    Finish(std::move(callback), false, notAvailable);
  }
  for (auto& callback : m_State->accountInfo.TakeAll()) {
    Finish(std::move(callback), nullptr, false);
  }
  for (auto& callback : m_State->rights.TakeAll()) {
    Finish(std::move(callback), 0);
  }
  for (auto& callback : m_State->keys.TakeAll()) {
    Finish(std::move(callback), nullptr);
  }
  for (auto& callback : m_State->flags.TakeAll()) {
    Finish(std::move(callback), false);
  }
}

// ---------------------------------------------------------------------------
// ControlCenterIPC

void ControlCenterIPC::AttachTo(ksinterprocessbase::IIpcCommandRoutes& ipc) {
  m_Route.Unregister();
  m_ShutDown.Disconnect();
  // The route and the slot hold the instance, not this object: they may run
  // on the IPC object's threads while this object goes away.
  const std::shared_ptr<ControlCenterIPCImplementation> instance = m_Instance;
  m_Route = ipc.RegisterControlCommandRoute(kControlCenterCommandType,
                                            [instance](const std::shared_ptr<ksbcommand::BCommand>& command) {
                                              if (instance && command) {
                                                instance->HandleCommand(*command);
                                              }
                                            });
  m_ShutDown = ipc.ConnectShutDown([instance] {
    if (instance) {
      instance->Reset();
    }
  });
}

}  // namespace ksinterprocessbase::DeviceManagement
