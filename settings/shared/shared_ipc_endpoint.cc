#include "settings/shared/shared_ipc_endpoint.h"

#include "base/log_format.h"
#include "base/logging.h"
#include "base/timers.h"
#include "ipc/control_center_ipc.h"
#include "ipc/intra_process_connector.h"
#include "ipc/ipc_connector.h"
#include "ipc/ipc_service_endpoint.h"
#include "ipc/secure_network_ipc.h"
#include "settings/clientbase/application_type.h"
#include "settings/shared/name_cache.h"
#include "settings/shared/property_change_command.h"

#include <system_error>
#include <utility>
#include <vector>

namespace ksshared {

namespace {

using ksbcommand::BCommand;
using ksbcommand::BCommandPtr;
using kssettings::PropertyFlags;
using kssettings::PropertyValue;
namespace flags = kssettings::flags;

template <typename T>
T ParamOr(const std::tuple<uint64_t, T>& value, T fallback) {
  return std::get<0>(value) != 0 ? std::get<1>(value) : fallback;
}

// Reads a length-prefixed vector: absent means empty (an empty vector is
// sent as no parameter), present but unreadable means malformed.
template <typename T>
std::optional<PropertyValue> VectorParam(const BCommand& command, uint8_t id,
                                         const std::tuple<uint64_t, T>& parsed) {
  const ksbcommand::ParamValue* raw = command.FindParam(id);
  if (raw == nullptr || raw->Length() == 0) {
    return PropertyValue(T{});
  }
  if (std::get<0>(parsed) == 0) {
    return std::nullopt;
  }
  return PropertyValue(std::get<1>(parsed));
}

template <typename T>
std::optional<PropertyValue> FixedParam(const std::tuple<uint64_t, T>& parsed) {
  if (std::get<0>(parsed) == 0) {
    return std::nullopt;
  }
  return PropertyValue(std::get<1>(parsed));
}

}  // namespace

// ---------------------------------------------------------------------------
// Settings changes between processes

bool IsPropertySharedOverIpc(PropertyFlags propertyFlags) {
  if (propertyFlags == 0) {
    return false;
  }
  return (propertyFlags & (kPropertyNotOfferedToPeersA | kPropertyNotOfferedToPeersB | kPropertySecretMask)) == 0;
}

PropertyFlags PropertyValueKindBits(const PropertyValue& value) {
  switch (value.Index()) {
    case kssettings::kValueInt:
      return flags::kKindInt;
    case kssettings::kValueString:
      return flags::kKindString;
    case kssettings::kValueBool:
      return flags::kKindBool;
    case kssettings::kValueByteArray:
      return flags::kKindByteArray;
    case kssettings::kValueIntVector:
      return flags::kKindInt | flags::kVector;
    case kssettings::kValueStringVector:
      return flags::kKindString | flags::kVector;
    case kssettings::kValueBoolVector:
      return flags::kKindBool | flags::kVector;
    case kssettings::kValueInt64:
      return flags::kKindInt64;
    case kssettings::kValueByteArrayVector:
      return flags::kKindByteArray | flags::kVector;
    case kssettings::kValueInt64Vector:
      return flags::kKindInt64 | flags::kVector;
    case kssettings::kValueDouble:
      return flags::kKindDouble;
    default:
      return 0;
  }
}

}  // namespace ksshared

namespace ksbcommand {

using kssettings::PropertyFlags;
using kssettings::PropertyValue;
namespace flags = kssettings::flags;

void SetParamAny(BCommand& command, uint8_t valueId, const PropertyValue& value, uint8_t kindId) {
  const PropertyFlags kind = ksshared::PropertyValueKindBits(value);
  if (kind == 0) {
    return;
  }
  command.SetParamUInt64(kindId, kind);
  switch (value.Index()) {
    case kssettings::kValueInt:
      command.SetParamInt(valueId, value.Get<int32_t>());
      break;
    case kssettings::kValueString:
      command.SetParamString(valueId, value.Get<std::wstring>());
      break;
    case kssettings::kValueBool:
      command.SetParamBool(valueId, value.Get<bool>());
      break;
    case kssettings::kValueByteArray:
      command.SetParamByteArray(valueId, value.Get<TByteArrayPtrTuple>());
      break;
    case kssettings::kValueIntVector:
      command.SetParamVectorOfInt(valueId, value.Get<TIntVector>());
      break;
    case kssettings::kValueStringVector:
      command.SetParamVectorOfString(valueId, value.Get<kssettings::TStringVector>());
      break;
    case kssettings::kValueBoolVector: {
      std::vector<uint8_t> bytes;
      for (bool element : value.Get<kssettings::TBoolVector>()) {
        bytes.push_back(element ? 1 : 0);
      }
      command.SetParam(valueId, bytes.data(), bytes.size());
      break;
    }
    case kssettings::kValueInt64:
      command.SetParamInt64(valueId, value.Get<int64_t>());
      break;
    case kssettings::kValueByteArrayVector: {
      const kssettings::TByteArrayVector& arrays = value.Get<kssettings::TByteArrayVector>();
      command.SetParamVectorOfByteArray(valueId, std::vector<ksstd::ByteArrayTuple>(arrays.begin(), arrays.end()));
      break;
    }
    case kssettings::kValueInt64Vector:
      command.SetParamVectorOfInt64(valueId, value.Get<TInt64Vector>());
      break;
    case kssettings::kValueDouble:
      command.SetParamDouble(valueId, value.Get<double>());
      break;
    default:
      break;
  }
}

std::optional<PropertyValue> GetParamAny(const BCommand& command, uint8_t valueId, uint8_t kindId) {
  if (!command.HasParam(kindId)) {
    if (command.HasParam(valueId)) {
      return std::nullopt;
    }
    return PropertyValue();
  }
  const auto [kindLength, kind] = command.GetParamUInt64(kindId);
  if (kindLength == 0 || (kind & ~(flags::kKindMask | flags::kVector)) != 0) {
    return std::nullopt;
  }
  const std::optional<std::size_t> index = kssettings::ExpectedValueIndex(kind);
  if (!index) {
    return std::nullopt;
  }
  switch (*index) {
    case kssettings::kValueInt:
      return ksshared::FixedParam(command.GetParamInt(valueId));
    case kssettings::kValueString:
      if (!command.HasParam(valueId)) {
        return std::nullopt;
      }
      return PropertyValue(std::get<1>(command.GetParamString(valueId)));
    case kssettings::kValueBool:
      return ksshared::FixedParam(command.GetParamBool(valueId));
    case kssettings::kValueByteArray:
      if (!command.HasParam(valueId)) {
        return std::nullopt;
      }
      return PropertyValue(command.GetParamByteArray(valueId));
    case kssettings::kValueIntVector:
      return ksshared::VectorParam(command, valueId, command.GetParamVectorOfInt(valueId));
    case kssettings::kValueStringVector:
      return ksshared::VectorParam(command, valueId, command.GetParamVectorOfString(valueId));
    case kssettings::kValueBoolVector: {
      kssettings::TBoolVector values;
      for (unsigned char byte : ksstd::ByteArrayTupleToVector(command.GetParam(valueId))) {
        if (byte > 1) {
          return std::nullopt;
        }
        values.push_back(byte == 1);
      }
      return PropertyValue(std::move(values));
    }
    case kssettings::kValueInt64:
      return ksshared::FixedParam(command.GetParamInt64(valueId));
    case kssettings::kValueByteArrayVector: {
      const auto [consumed, arrays] = command.GetParamVectorOfByteArray(valueId);
      return ksshared::VectorParam(command, valueId,
                         std::tuple<uint64_t, kssettings::TByteArrayVector>(
                             consumed, kssettings::TByteArrayVector(arrays.begin(), arrays.end())));
    }
    case kssettings::kValueInt64Vector:
      return ksshared::VectorParam(command, valueId, command.GetParamVectorOfInt64(valueId));
    case kssettings::kValueDouble:
      return ksshared::FixedParam(command.GetParamDouble(valueId));
    default:
      return std::nullopt;
  }
}

}  // namespace ksbcommand

namespace ksshared {

// ---------------------------------------------------------------------------
// Logging settings

void ApplyLoggingSettingsFrom(kssettings::ISettings& settings) {
  kslogging::SetLogDirectory(settings.GetString(L"Log_Directory"));
  kslogging::SetLoggingPaused(settings.GetBool(L"Logging_Is_Paused"));
  kslogging::SetLogLevel(settings.GetInt(L"Log_Level"));
  kslogging::SetLoggingEnabled(settings.GetBool(L"Logging"));
  settings.ConnectLoggingSettings();
}

// ---------------------------------------------------------------------------
// The endpoint

InterProcessShared::InterProcessShared(uint32_t ownProcessType, const ksversion::BuildVersion& version,
                                       const ksinterprocessbase::InterProcessConfiguration& configuration,
                                       ksinterprocessbase::InterProcessDependencies dependencies,
                                       SharedEndpointDependencies shared)
    : InterProcessBase(ownProcessType, version, configuration, std::move(dependencies)),
      m_Shared([&shared] {
        if (!shared.applyLoggingSettings) {
          shared.applyLoggingSettings = &ApplyLoggingSettingsFrom;
        }
        return std::move(shared);
      }()),
      m_ControlCenter(std::make_shared<ksinterprocessbase::DeviceManagement::ControlCenterIPC>()) {
  RegisterRoutes();
  m_ControlCenter->AttachTo(*this);
}

// The handlers may use `this`: they run only from the base's dispatch, which
// holds the object, and the registrations go before the members they use.
void InterProcessShared::RegisterRoutes() {
  m_Routes.push_back(RegisterCommandClassHandler(
      2, [this](const BCommandPtr& command) { ProcessSessionCommand(command); }));
  m_Routes.push_back(RegisterCommandClassHandler(
      kWakeupCommandClass, [this](const BCommandPtr& command) { HandleWakeupCommand(*command); }));
  m_Routes.push_back(RegisterControlCommandRoute(
      kControlPropertyChanged, [this](const BCommandPtr& command) { ReceivedPropertyChange(*command); }));
  m_Routes.push_back(RegisterControlCommandRoute(kControlNameCachePull, [](const BCommandPtr& command) {
    if (auto cache = ksbasesessioncomponents::NameCache::GetInstance()) {
      cache->HandleNamesRequest(*command);
    }
  }));
  m_Routes.push_back(RegisterControlCommandRoute(kControlNameCacheUpdate, [](const BCommandPtr& command) {
    if (auto cache = ksbasesessioncomponents::NameCache::GetInstance()) {
      cache->UpdateFromCommand(*command);
    }
  }));
  m_Routes.push_back(RegisterControlCommandRoute(kControlSecureNetworkCallback, [](const BCommandPtr& command) {
    ksinterprocessbase::SecureNetwork::GetInstance()->HandleBCmdCallback(*command);
  }));
}

InterProcessShared::~InterProcessShared() {
  m_Routes.clear();
  std::lock_guard lock(m_WorkerMutex);
  if (m_WorkerThread.joinable() || m_Timer) {
    kslogging::Log(kslogging::Critical, L"IPC deleted but thread or timer still alive");
  }
  if (m_WorkerThread.joinable()) {
    // Destroying a joinable thread object would end the process.
    m_WorkerThread.detach();
  }
}

kssettings::ISettingsPtr InterProcessShared::GetSettings() const {
  return m_Shared.settings ? m_Shared.settings() : nullptr;
}

void InterProcessShared::SetWorkerThread(std::thread thread) {
  std::lock_guard lock(m_WorkerMutex);
  if (m_WorkerThread.joinable()) {
    m_WorkerThread.detach();
  }
  m_WorkerThread = std::move(thread);
}

void InterProcessShared::SetTimer(std::shared_ptr<ksasyncwrapper::ISteadyTimer> timer) {
  std::lock_guard lock(m_WorkerMutex);
  m_Timer = std::move(timer);
}

bool InterProcessShared::HasWorkerThread() const {
  std::lock_guard lock(m_WorkerMutex);
  return m_WorkerThread.joinable();
}

void InterProcessShared::StopCommunication(int32_t reason) {
  std::thread worker;
  std::shared_ptr<ksasyncwrapper::ISteadyTimer> timer;
  {
    std::lock_guard lock(m_WorkerMutex);
    if (m_WorkerThread.joinable() && m_WorkerThread.get_id() == std::this_thread::get_id()) {
      throw std::system_error(std::make_error_code(std::errc::resource_deadlock_would_occur),
                              "boost thread: trying joining itself");
    }
    worker = std::move(m_WorkerThread);
    timer = std::move(m_Timer);
  }
  // Joined without the lock: the worker may still ask for the thread state.
  if (worker.joinable()) {
    worker.join();
  }
  timer.reset();
  InterProcessBase::StopCommunication(reason);
}

void InterProcessShared::ProcessControlCommand(const BCommandPtr& command) {
  switch (command->GetCommandType()) {
    case ksinterprocessbase::kControlInitIPC:
      if (!InitRequested.IsEmpty()) {
        InitRequested(ParamOr(command->GetParamUInt(2), 0u),
                      static_cast<unsigned int>(ParamOr(command->GetParamInt(17), 0)));
      }
      InterProcessBase::ProcessControlCommand(command);
      return;
    case ksinterprocessbase::kControlInitIPCResponse:
      ReceivedInitIpcResponse(command);
      return;
    default:
      // The base's own types, then the routes of RegisterRoutes().
      InterProcessBase::ProcessControlCommand(command);
      return;
  }
}

bool InterProcessShared::IsPropertyChangeSourceTrusted(const BCommand& command) const {
  const ksprocessconnector::IProcessConnectorPtr connector = GetNetworkConnector();
  if (!connector) {
    return false;
  }
  if (connector->HasAdminRights()) {
    return true;
  }
  // Over the in-process connection the network side also passes on what
  // other processes send; only its own changes count as its word.
  const uint32_t sender =
      static_cast<uint32_t>(ParamOr(command.GetParamInt(ksinterprocessbase::kParamSenderType), 0));
  return connector->GetConnectionType() == ksprocessconnector::kConnectionTypeIntraProcess &&
         sender == ksinterprocessbase::kProcessTypeService;
}

void InterProcessShared::ReceivedPropertyChange(const BCommand& command) {
  kssettings::ISettingsPtr settings = GetSettings();
  if (!settings) {
    return;
  }
  const std::wstring key = std::get<1>(command.GetParamString(kParamPropertyKey));
  if (!IsPropertyChangeSourceTrusted(command)) {
    kslogging::Log(kslogging::Warning,
                   L"InterProcessShared: settings change of %1% from sender %2% dropped: connection not verified",
                   key, ParamOr(command.GetParamInt(ksinterprocessbase::kParamSenderType), 0));
    return;
  }
  if (key.empty() || !IsPropertySharedOverIpc(settings->GetPropertyFlags(key))) {
    kslogging::Log(kslogging::Warning, L"InterProcessShared: settings change of %1% dropped: key not shared", key);
    return;
  }
  const std::optional<PropertyValue> value =
      ksbcommand::GetParamAny(command, kParamPropertyValue, kParamPropertyValueKind);
  const std::optional<PropertyValue> previous =
      ksbcommand::GetParamAny(command, kParamPropertyPrevious, kParamPropertyPreviousKind);
  if (!value || !value->IsDefined() || !previous) {
    kslogging::Log(kslogging::Warning, L"InterProcessShared: settings change of %1% dropped: malformed value", key);
    return;
  }
  settings->ApplyPropertyChange(key, *previous, *value);
}

void InterProcessShared::ReceivedTerminateProcess(const BCommandPtr& command) {
  if (!TerminateRequested.IsEmpty()) {
    TerminateRequested(ParamOr(command->GetParamUInt(1), 0u), ParamOr(command->GetParamBool(2), false));
  }
  InterProcessBase::ReceivedTerminateProcess(command);
}

void InterProcessShared::ProcessSessionCommand(const BCommandPtr& command) { HandleSessionCommand(*command); }

void InterProcessShared::HandleSessionCommand(const BCommand& command) {
  if (command.GetCommandType() != kPseudoSocketClosed) {
    return;
  }
  PseudoSocketClosed(command, ParamOr(command.GetParamUInt(252), 0u));
}

void InterProcessShared::PseudoSocketClosed(const BCommand& command, uint32_t session) {
  if (!m_Shared.findPseudoSocket) {
    return;
  }
  if (std::shared_ptr<IPseudoSocket> socket = m_Shared.findPseudoSocket(session)) {
    socket->CloseWithReason(ParamOr(command.GetParamBool(1), false));
  }
}

void InterProcessShared::HandleWakeupCommand(const BCommand& command) {
  if (ksclientbase::IsApplicationTypeIn_2_3()) {
    return;
  }
  if (command.GetCommandType() != kWakeupForward) {
    if (kslogging::ShouldLog(kslogging::Info)) {
      kslogging::Log(kslogging::Info, L"Unknown WakeupCommand received: %1%",
                     static_cast<int>(command.GetCommandType()));
    }
    return;
  }
  BCommand forward(kControlWakeupForward, ksinterprocessbase::kControlCommandClass);
  for (uint8_t id : {1, 2, 3}) {
    forward.SetParamByteArray(id, command.GetParam(id));
  }
  if (std::shared_ptr<ksinterprocessbase::IInterProcessBase> ipc = ksinterprocessbase::GetCurrentIpc()) {
    ipc->SendCommand(forward, ksinterprocessbase::kProcessTypeService, ResponseCallback(), 0, false,
                     kNoAdminVerification);
  }
}

void InterProcessShared::OnBeforeTcpRetry() { RefreshServicePort(); }

void InterProcessShared::RefreshServicePort() {
  if (m_Shared.ipcSettings) {
    SetServicePort(m_Shared.ipcSettings->GetIpcPort());
  }
}

void InterProcessShared::OnConnectionFinalized() { ApplyLoggingSettings(); }

void InterProcessShared::ApplyLoggingSettings() {
  const ksprocessconnector::IProcessConnectorPtr connector = GetNetworkConnector();
  if (!connector) {
    return;
  }
  const int32_t kind = connector->GetConnectionType();
  if (kind != ksprocessconnector::kConnectionTypeTcp && kind != 3) {
    return;
  }
  if (kssettings::ISettingsPtr settings = GetSettings()) {
    m_Shared.applyLoggingSettings(*settings);
  }
}

void InterProcessShared::SendStringPairCommand(const std::wstring& text3, const std::wstring& text2) {
  BCommand command(kControlSendStringPair, ksinterprocessbase::kControlCommandClass);
  command.SetParamString(3, text3);
  command.SetParamString(2, text2);
  SendCommand(command, 2, ResponseCallback(), 0, false, kNoAdminVerification);
}

void InterProcessShared::StartIntraProcessConnection(ksinterprocessbase::IpcServiceEndpoint& peer,
                                                     const ksprocessconnector::CustomIpcSecret& secret) {
  if (kslogging::ShouldLog(kslogging::Info)) {
    kslogging::Log(kslogging::Info, L"Starting intra process connection");
  }
  std::shared_ptr<ksprocessconnector::IntraProcessConnector> half =
      ksprocessconnector::IntraProcessConnector::Create(MakeConnectorEventFunction());
  peer.ConnectIntraProcess(half);
  StartIntraProcessCommunication(half, secret);
}

}  // namespace ksshared
