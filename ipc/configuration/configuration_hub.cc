#include "ipc/configuration/configuration_hub.h"

#include "base/exception.h"
#include "base/little_endian.h"
#include "base/log_format.h"
#include "base/string_conversion.h"
#include "base/uuid_text.h"
#include "ipc/inter_process_base.h"

#include <limits>
#include <stdexcept>
#include <string>
#include <utility>

namespace ksconfiguration {

namespace {

constexpr uint8_t kControlClass = 1;

// Parameters of the hub's commands.
constexpr uint8_t kParamAction = 1;
constexpr uint8_t kParamProcessType = 2;
constexpr uint8_t kParamSession = 3;
constexpr uint8_t kParam4 = 4;
constexpr uint8_t kParam5 = 5;

// Parameters of one entry record of a set.
constexpr uint8_t kEntryCommandType = 1;
constexpr uint8_t kEntryKey = 4;
constexpr uint8_t kEntryValue = 5;
constexpr uint8_t kEntryTag = 6;

ksbcommand::BCommand MakeHubCommand(ConfigurationHubAction action) {
  ksbcommand::BCommand command(kControlConfigurationHub, kControlClass);
  command.SetParamInt(kParamAction, action);
  return command;
}

// The log prefix of a member function: its shortened name and ": ".
std::wstring Prefix(const char* prettyFunction) {
  return kslogging::PrettyFunctionName(prettyFunction) + L": ";
}

// Fills in the value of one entry record and logs it. Returns false when the
// value cannot be transmitted; the record then carries key and tag only.
bool EncodeEntryValue(ksbcommand::BCommand& entry, uint32_t key, const TypedValue& value, int32_t session,
                      const std::wstring& prefix) {
  switch (value.type) {
    case kTagInt32:
      if (const auto* v = std::get_if<int32_t>(&value.value)) {
        entry.SetParamInt(kEntryValue, *v);
        kslogging::Log(kslogging::Verbose, L"%1%Setting %2% to %3% for Session %4%", prefix, key, *v, session);
        return true;
      }
      break;
    case kTagString:
      if (const auto* v = std::get_if<std::string>(&value.value)) {
        entry.SetParamBytesOrEmpty(kEntryValue, *v);
        kslogging::Log(kslogging::Verbose, L"%1%Setting %2% to \"%3%\" for Session %4%", prefix, key,
                       ksstd::Utf8ToWide(*v), session);
        return true;
      }
      break;
    case kTagUInt64:
      if (const auto* v = std::get_if<uint64_t>(&value.value)) {
        entry.SetParamUInt64(kEntryValue, *v);
        kslogging::Log(kslogging::Verbose, L"%1%Setting %2% to %3% for Session %4%", prefix, key, *v, session);
        return true;
      }
      break;
    case kTagCompactInteger:
      if (const auto* v = std::get_if<uint64_t>(&value.value)) {
        // The compact form carries non-negative signed 64-bit values; a
        // larger one would arrive as "absent", so it is left out here.
        if (*v <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
          entry.SetParamCompactInteger(kEntryValue, static_cast<int64_t>(*v));
        }
        kslogging::Log(kslogging::Verbose, L"%1%Setting %2% to %3% for Session %4%", prefix, key, *v, session);
        return true;
      }
      break;
    default:
      break;
  }
  kslogging::Log(kslogging::Error, L"%1%Cannot set %2% for Session %3% because type %4% is not supported", prefix,
                 key, session, value.type);
  return false;
}

}  // namespace

// ---------------------------------------------------------------------------
// ConfigurationHub

ConfigurationHub::~ConfigurationHub() {
  std::map<uint32_t, std::shared_ptr<FeatureSignal>> signals;
  {
    std::lock_guard lock(m_Mutex);
    signals.swap(m_FeatureSignals);
    m_FeatureRegistrations.clear();
  }
}

void ConfigurationHub::RegisterForFeature(uint32_t featureId, RegisteredCallback onRegistered, DataCallback onData) {
  bool first = false;
  boost::uuids::uuid registrationId{};
  ksstd::SignalConnection connection;
  {
    std::lock_guard lock(m_Mutex);
    std::shared_ptr<FeatureSignal>& signal = m_FeatureSignals[featureId];
    if (!signal) {
      signal = std::make_shared<FeatureSignal>();
      registrationId = ksstd::CreateRandomUuid();
      m_FeatureRegistrations[featureId] = registrationId;
      first = true;
    }
    connection = signal->Connect(std::move(onData));
  }

  std::weak_ptr<ConfigurationHub> weakHub = weak_from_this();
  auto registration = std::make_shared<FeatureRegistration>(std::move(connection), [weakHub, featureId] {
    if (auto hub = weakHub.lock()) {
      hub->Unregister(featureId);
    }
  });
  onRegistered(std::move(registration));

  if (first) {
    SendRegistration(featureId, registrationId);
  }
}

void ConfigurationHub::SendRegistration(uint32_t featureId, const boost::uuids::uuid& registrationId) {
  std::weak_ptr<ConfigurationHub> weakHub = shared_from_this();
  // Sent under the mutex, like the renewal at reconnection, and only while
  // the feature is still registered under this UUID: a registration dropped
  // by onRegistered has already been unregistered and must not reach the
  // handler after its unregistration.
  std::lock_guard lock(m_Mutex);
  const auto it = m_FeatureRegistrations.find(featureId);
  if (it == m_FeatureRegistrations.end() || it->second != registrationId) {
    return;
  }
  ksbcommand::BCommand command = MakeHubCommand(kActionRegisterFeature);
  command.SetParamInt(kParam4, static_cast<int32_t>(featureId));
  command.SetParamUUID(kParam5, registrationId);
  command.SetParamInt(ksbcommand::kParamRequestId, static_cast<int32_t>(ksbcommand::NextRequestId()));
  SendToConfigurationHandler(command, [weakHub, featureId](const ksbcommand::BCommand&,
                                                           ksclientbase::BCommandCallback::CallbackResult result) {
    if (auto hub = weakHub.lock()) {
      hub->HandleRegistrationResponse(result, featureId);
    }
  });
}

void ConfigurationHub::HandleRegistrationResponse(ksclientbase::BCommandCallback::CallbackResult result,
                                                  uint32_t featureId) {
  if (result != ksclientbase::BCommandCallback::OK) {
    kslogging::Log(kslogging::Error,
                   L"ConfigurationHub::HandleRegistrationResponse(): registering for feature %1% failed with error %2%",
                   featureId, static_cast<int32_t>(result));
  } else {
    kslogging::Log(kslogging::Verbose,
                   L"ConfigurationHub::HandleRegistrationResponse(): feature %1% registered successfully", featureId);
  }
}

void ConfigurationHub::Unregister(uint32_t featureId) {
  std::optional<boost::uuids::uuid> registrationId;
  std::shared_ptr<FeatureSignal> dropped;  // destroyed outside the mutex
  {
    std::lock_guard lock(m_Mutex);
    const auto signal = m_FeatureSignals.find(featureId);
    if (signal == m_FeatureSignals.end() || !signal->second->IsEmpty()) {
      return;
    }
    dropped = std::move(signal->second);
    m_FeatureSignals.erase(signal);
    const auto registration = m_FeatureRegistrations.find(featureId);
    if (registration != m_FeatureRegistrations.end()) {
      registrationId = registration->second;
      m_FeatureRegistrations.erase(registration);
    }
  }
  if (registrationId) {
    ksbcommand::BCommand command = MakeHubCommand(kActionUnregisterFeature);
    command.SetParamUUID(kParam4, *registrationId);
    command.SetParamInt(kParam5, static_cast<int32_t>(featureId));
    SendToConfigurationHandler(command, {});
  }
}

void ConfigurationHub::HandleIPCConnect() {
  kslogging::Log(kslogging::Verbose, L"ConfigurationHub::HandleIPCConnect(): renew feature registrations");
  std::weak_ptr<ConfigurationHub> weakHub = shared_from_this();
  // Sent under the mutex so that a concurrent unregistration cannot overtake
  // the renewal of the same feature.
  std::lock_guard lock(m_Mutex);
  for (const auto& [featureId, registrationId] : m_FeatureRegistrations) {
    ksbcommand::BCommand command = MakeHubCommand(kActionRegisterFeature);
    command.SetParamInt(kParam4, static_cast<int32_t>(featureId));
    command.SetParamUUID(kParam5, registrationId);
    command.SetParamInt(ksbcommand::kParamRequestId, static_cast<int32_t>(ksbcommand::NextRequestId()));
    const uint32_t id = featureId;
    SendToConfigurationHandler(command, [weakHub, id](const ksbcommand::BCommand&,
                                                      ksclientbase::BCommandCallback::CallbackResult result) {
      if (auto hub = weakHub.lock()) {
        hub->HandleRegistrationResponse(result, id);
      }
    });
  }
}

void ConfigurationHub::HandleIPCResponse(const ksbcommand::BCommand& command) {
  if (command.GetCommandClass() != kControlClass || command.GetCommandType() != kControlConfigurationHub ||
      std::get<1>(command.GetParamInt(kParamAction)) != kActionFeatureData) {
    kslogging::Log(kslogging::Warning, L"%1%Unexpected command %2% or action type", Prefix(__PRETTY_FUNCTION__),
                   command.ToLogString());
    return;
  }
  const auto featureId = static_cast<uint32_t>(std::get<1>(command.GetParamInt(kParam4)));
  std::shared_ptr<FeatureSignal> signal;
  {
    std::lock_guard lock(m_Mutex);
    const auto it = m_FeatureSignals.find(featureId);
    if (it != m_FeatureSignals.end()) {
      signal = it->second;
    }
  }
  if (!signal) {
    return;
  }
  auto [consumed, items] = command.GetParamVectorOfByteArray(kParam5);
  const ksbcommand::ParamValue* raw = command.FindParam(kParam5);
  if (consumed == 0 && raw != nullptr && raw->Length() != 0) {
    // A damaged list is not an empty configuration: delivering it would wipe
    // every listener's values.
    kslogging::Log(kslogging::Warning, L"%1%dropping malformed data of feature %2%", Prefix(__PRETTY_FUNCTION__),
                   featureId);
    return;
  }
  (*signal)(std::move(items));
}

void ConfigurationHub::AttachToIpc(ksinterprocessbase::IIpcCommandRoutes& ipc) {
  DetachFromIpc();
  // Held weakly: the IPC object must not keep the hub alive.
  std::weak_ptr<ConfigurationHub> weakHub = shared_from_this();
  ksinterprocessbase::IpcRegistration route = ipc.RegisterControlCommandRoute(
      kControlConfigurationHub, [weakHub](const ksbcommand::BCommandPtr& command) {
        if (auto hub = weakHub.lock()) {
          hub->HandleIPCResponse(*command);
        }
      });
  ksstd::SignalConnection connected = ipc.ConnectConnected([weakHub] {
    if (auto hub = weakHub.lock()) {
      hub->HandleIPCConnect();
    }
  });
  std::lock_guard lock(m_IpcMutex);
  m_IpcRoute = std::move(route);
  m_IpcConnected = std::move(connected);
}

void ConfigurationHub::DetachFromIpc() {
  ksinterprocessbase::IpcRegistration route;
  ksstd::SignalConnection connected;
  {
    std::lock_guard lock(m_IpcMutex);
    route = std::move(m_IpcRoute);
    connected = std::move(m_IpcConnected);
  }
}

void ConfigurationHub::SetDecisionDataValueInternal(const ValueMap& values, std::optional<int32_t> session) {
  const std::wstring prefix = Prefix(__PRETTY_FUNCTION__);
  std::vector<ksstd::ByteArrayTuple> records;
  records.reserve(values.size());
  for (const auto& [key, value] : values) {
    ksbcommand::BCommand entry(kEntryCommandType);
    entry.SetParamInt(kEntryKey, static_cast<int32_t>(key));
    entry.SetParamUInt(kEntryTag, value.type);
    EncodeEntryValue(entry, key, value, session.value_or(0), prefix);
    records.push_back(entry.Serialize());
  }
  ksbcommand::BCommand command = MakeHubCommand(kActionSetDecisionData);
  command.SetParamVectorOfByteArray(kParam4, records);
  if (session) {
    command.SetParamInt(kParam5, *session);
  }
  SendToConfigurationHandler(command, {});
}

void ConfigurationHub::ClearDecisionDataValueInternal(const std::vector<uint32_t>& keys,
                                                      std::optional<int32_t> session) {
  ksbcommand::BCommand command = MakeHubCommand(kActionClearDecisionData);
  if (!keys.empty()) {
    std::vector<uint8_t> bytes(keys.size() * 4);
    for (std::size_t i = 0; i < keys.size(); ++i) {
      ksstd::StoreLittleEndian<uint32_t>(bytes.data() + 4 * i, keys[i]);
    }
    command.SetParamBuffer(kParam4, std::span<const uint8_t>(bytes));
  }
  if (session) {
    command.SetParamInt(kParam5, *session);
  }
  SendToConfigurationHandler(command, {});
}

// ---------------------------------------------------------------------------
// InterProcessConfigurationHub

InterProcessConfigurationHub::InterProcessConfigurationHub(SessionIdSource sessionId)
    : m_SessionId(std::move(sessionId)) {
  if (!m_SessionId) {
    throw std::invalid_argument("InterProcessConfigurationHub needs a session ID source");
  }
}

void InterProcessConfigurationHub::SetDecisionDataValue(const ValueMap& values) {
  int32_t session = 0;
  try {
    session = m_SessionId();
  } catch (const ksstd::CException& e) {
    kslogging::WriteLogException(L"InterProcessConfigurationHub::SetDecisionDataValue(): Could not get own SessionID",
                                 e);
    return;
  }
  SetDecisionDataValueInternal(values, session);
}

void InterProcessConfigurationHub::ClearDecisionDataValue(const std::vector<uint32_t>& keys) {
  int32_t session = 0;
  try {
    session = m_SessionId();
  } catch (const ksstd::CException& e) {
    kslogging::WriteLogException(
        L"InterProcessConfigurationHub::ClearDecisionDataValue(): Could not get own SessionID", e);
    return;
  }
  ClearDecisionDataValueInternal(keys, session);
}

void InterProcessConfigurationHub::SendToConfigurationHandler(ksbcommand::BCommand& command,
                                                              const ResponseCallback& callback) {
  const std::shared_ptr<ksinterprocessbase::IInterProcessBase> ipc = ksinterprocessbase::GetCurrentIpc();
  if (!ipc) {
    kslogging::Log(kslogging::Info,
                   L"InterProcessConfigurationHub::SendToConfigurationHandler(): IPC not available, could not send "
                   L"command: %1%",
                   command.ToLogString());
    return;
  }
  int32_t session = 0;
  try {
    session = m_SessionId();
  } catch (const ksstd::CException& e) {
    kslogging::WriteLogException(
        L"InterProcessConfigurationHub::SendToConfigurationHandler(): Could not get own SessionID", e);
    return;
  }
  command.SetParamInt(kParamProcessType, static_cast<int32_t>(ipc->GetOwnProcessType()));
  command.SetParamInt(kParamSession, session);
  ipc->SendCommand(command, ksinterprocessbase::kProcessTypeService, callback, 0, false,
                   ksinterprocessbase::IInterProcessBase::kNoAdminVerification);
}

}  // namespace ksconfiguration
