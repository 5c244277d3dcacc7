#include "settings/configuration/configuration_controller.h"

#include "base/io_service.h"
#include "base/log_format.h"
#include "ipc/acknowledgement.h"
#include "settings/configuration/decision_data.h"

#include <exception>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <utility>

namespace ksconfiguration {

namespace {

// Provider-registration service commands.
constexpr uint8_t kRegistrationClass = 19;
constexpr uint8_t kRegisterType = 1;
constexpr uint8_t kUnregisterType = 3;
// Configuration provider commands.
constexpr uint8_t kConfigurationClass = 37;
constexpr uint8_t kRequestType = 1;
constexpr uint8_t kReplyType = 2;
constexpr uint8_t kChangeNotificationType = 3;
constexpr uint8_t kInnerRegistrationType = 8;
// The provider number inside the registration commands.
constexpr int64_t kProviderNumber = 30;

constexpr uint8_t kParam1 = 1;
constexpr uint8_t kParam2 = 2;

// The provider's answer to a notification: handled.
constexpr uint32_t kNotificationHandled = 1;

enum class ControllerState : uint8_t {
  NotRegistered = 0,
  Ready = 1,
  RequestPending = 2,
};

// A feature list: unsigned 32-bit little-endian integers, ascending.
void SetFeatureList(ksbcommand::BCommand& command, uint8_t id, const std::vector<FeatureID>& features) {
  std::vector<uint8_t> bytes;
  bytes.reserve(features.size() * 4);
  for (FeatureID feature : features) {
    for (int shift = 0; shift < 32; shift += 8) {
      bytes.push_back(static_cast<uint8_t>(feature >> shift));
    }
  }
  command.SetParamBuffer(id, std::span<const uint8_t>(bytes));
}

std::wstring JoinFeatures(const std::vector<FeatureID>& features) {
  std::wostringstream out;
  for (std::size_t i = 0; i < features.size(); ++i) {
    out << (i == 0 ? L"" : L", ") << features[i];
  }
  return out.str();
}

std::wstring Prefix(const char* prettyFunction) {
  return kslogging::PrettyFunctionName(prettyFunction) + L": ";
}

}  // namespace

// ---------------------------------------------------------------------------
// RequestQueue

void RequestQueue::AddFeatureRequest(SessionID session, FeatureID feature) {
  if (m_WholeSessions.count(session) != 0) {
    return;
  }
  m_FeatureRequests[session].insert(feature);
}

void RequestQueue::AddSessionRequest(SessionID session) {
  m_WholeSessions.insert(session);
  m_FeatureRequests.erase(session);
}

void RequestQueue::AddSessionRequests(const std::vector<SessionID>& sessions) {
  for (SessionID session : sessions) {
    AddSessionRequest(session);
  }
}

std::optional<RequestData> RequestQueue::Pop() {
  if (!m_WholeSessions.empty()) {
    const SessionID session = *m_WholeSessions.begin();
    m_WholeSessions.erase(m_WholeSessions.begin());
    return RequestData(session);
  }
  if (!m_FeatureRequests.empty()) {
    auto it = m_FeatureRequests.begin();
    RequestData request(it->first, std::move(it->second));
    m_FeatureRequests.erase(it);
    return request;
  }
  return std::nullopt;
}

// ---------------------------------------------------------------------------
// ConfigurationControllerImpl

class ConfigurationControllerImpl {
 public:
  ConfigurationControllerImpl(std::shared_ptr<IConfigurationNetwork> network,
                              std::shared_ptr<ksstd::IDispatcher> dispatcher)
      : m_Network(std::move(network)), m_Dispatcher(std::move(dispatcher)) {}
  ~ConfigurationControllerImpl() = default;
  ConfigurationControllerImpl(const ConfigurationControllerImpl&) = delete;
  ConfigurationControllerImpl& operator=(const ConfigurationControllerImpl&) = delete;

  void RegisterForReceivedNotifications() {
    if (!m_Network) {
      return;
    }
    m_NotificationConnection = m_Network->RegisterForReceivedCommands(
        kConfigurationClass,
        [](const ReceivedNetworkCommand& item) { ConfigurationController::HandleChangeNotification(item); });
  }

  void SetDecisionData(const std::vector<ksstd::ByteArrayTuple>& entries) {
    bool changed = false;
    {
      std::lock_guard lock(m_DecisionMutex);
      changed = UpdateDataInContainer(m_GlobalDecisionData, entries);
    }
    if (changed) {
      RequestAll();
    }
  }

  void SetDecisionData(SessionID session, const std::vector<ksstd::ByteArrayTuple>& entries) {
    bool changed = false;
    {
      std::lock_guard lock(m_DecisionMutex);
      changed = UpdateDataInContainer(m_SessionDecisionData[session], entries);
    }
    if (changed) {
      RequestSession(session);
    }
  }

  void RemoveDecisionData(const std::vector<uint32_t>& keys) {
    bool changed = false;
    {
      std::lock_guard lock(m_DecisionMutex);
      changed = RemoveFromContainer(m_GlobalDecisionData, keys);
    }
    if (changed) {
      RequestAll();
    }
  }

  void RemoveDecisionData(SessionID session, const std::vector<uint32_t>& keys) {
    bool changed = false;
    {
      std::lock_guard lock(m_DecisionMutex);
      changed = RemoveFromContainer(m_SessionDecisionData[session], keys);
    }
    if (changed) {
      RequestSession(session);
    }
  }

  void RegisterAtProvider(std::optional<bool> enable) {
    std::lock_guard registrationLock(m_RegistrationMutex);
    if (enable) {
      m_RegistrationWish = *enable;
    }
    if (!m_RegistrationWish) {
      std::lock_guard stateLock(m_StateMutex);
      m_State = ControllerState::NotRegistered;
      return;
    }
    std::vector<FeatureID> features;
    {
      std::lock_guard countLock(m_CountMutex);
      for (const auto& [feature, count] : m_FeatureCounts) {
        if (count != 0) {
          features.push_back(feature);
        }
      }
    }
    ksbcommand::BCommand inner(kInnerRegistrationType, kConfigurationClass);
    if (!features.empty()) {
      SetFeatureList(inner, kParam1, features);
    }
    ksbcommand::BCommand registration(kRegisterType, kRegistrationClass);
    registration.SetParamCompactInteger(kParam1, kProviderNumber);
    registration.SetParamByteArray(kParam2, inner.Serialize());
    PostSend(kProviderRegistrationService, std::move(registration),
             [](const boost::system::error_code& error, const ksbcommand::BCommand& reply) {
               ConfigurationController::HandleProviderRegistrationResponse(error, reply);
             });
  }

  void HandleProviderRegistrationResponseInternal(const boost::system::error_code& error) {
    if (error) {
      kslogging::Log(kslogging::Warning,
                     L"ConfigurationControllerImpl::HandleProviderRegistrationResponseInternal(): register failed "
                     L"with error %1%",
                     error.value());
      return;
    }
    {
      std::lock_guard stateLock(m_StateMutex);
      m_State = ControllerState::Ready;
    }
    RequestAll();
  }

  void RemoveSession(SessionID session) {
    if (session == 0) {
      return;
    }
    {
      std::lock_guard lock(m_DecisionMutex);
      m_SessionDecisionData.erase(session);
    }
    std::map<FeatureID, std::shared_ptr<FeatureSignal>> dropped;
    {
      std::lock_guard lock(m_ListenerMutex);
      auto it = m_Listeners.find(session);
      if (it != m_Listeners.end()) {
        dropped.swap(it->second);
        m_Listeners.erase(it);
      }
    }
    // A replay already posted still holds its signal; silence it.
    for (auto& [feature, signal] : dropped) {
      signal->DisconnectAll();
    }
  }

  ksstd::SignalConnection RegisterFeature(SessionID session, FeatureID feature, FeatureCallback callback) {
    std::shared_ptr<FeatureSignal> signal;
    bool hadNoListener = false;
    ksstd::SignalConnection connection;
    {
      std::lock_guard lock(m_ListenerMutex);
      std::shared_ptr<FeatureSignal>& entry = m_Listeners[session][feature];
      if (!entry) {
        entry = std::make_shared<FeatureSignal>();
      }
      signal = entry;
      hadNoListener = signal->IsEmpty();
      connection = signal->Connect(std::move(callback));
    }
    int32_t count = 0;
    {
      std::lock_guard lock(m_CountMutex);
      count = ++m_FeatureCounts[feature];
    }
    if (count == 1) {
      RegisterAtProvider(std::nullopt);
    }
    if (hadNoListener) {
      Post([feature, session] { ConfigurationController::AddRequest(feature, session); });
      return connection;
    }
    std::optional<FeatureSettings> cached;
    {
      std::lock_guard lock(m_CacheMutex);
      auto sessionIt = m_Cache.find(session);
      if (sessionIt != m_Cache.end()) {
        auto featureIt = sessionIt->second.find(feature);
        if (featureIt != sessionIt->second.end()) {
          cached = featureIt->second;
        }
      }
    }
    if (cached) {
      // Only this listener gets the replay, and not at all once it is gone
      // or a newer reply has reached it first.
      std::weak_ptr<ksstd::detail::SignalSlotBase> slot = connection.GetSlot();
      Post([signal, slot, settings = std::move(*cached)] {
        if (auto target = slot.lock()) {
          signal->EmitTo(ksstd::SignalConnection(std::move(target)), settings);
        }
      });
    }
    return connection;
  }

  void DecrementRegisteredFeateurCount(FeatureID feature) {
    bool reregister = false;
    {
      std::lock_guard lock(m_CountMutex);
      auto it = m_FeatureCounts.find(feature);
      if (it == m_FeatureCounts.end() || it->second == 0) {
        kslogging::Log(kslogging::Warning,
                       L"ConfigurationControllerImpl::DecrementRegisteredFeateurCount(): count for featureID %1% "
                       L"does not exist or is zero",
                       feature);
        return;
      }
      reregister = --it->second == 0;
    }
    if (reregister) {
      RegisterAtProvider(std::nullopt);
    }
  }

  void AddRequest(FeatureID feature, SessionID session) {
    {
      std::lock_guard lock(m_StateMutex);
      if (m_State != ControllerState::NotRegistered) {
        m_Queue.AddFeatureRequest(session, feature);
      }
    }
    TriggerRequest();
  }

  void RequestSession(SessionID session) {
    {
      std::lock_guard lock(m_StateMutex);
      if (m_State != ControllerState::NotRegistered) {
        m_Queue.AddSessionRequest(session);
      }
    }
    TriggerRequest();
  }

  void RequestAll() {
    {
      std::lock_guard lock(m_StateMutex);
      if (m_State != ControllerState::NotRegistered) {
        std::vector<SessionID> sessions;
        {
          std::lock_guard listenerLock(m_ListenerMutex);
          for (const auto& entry : m_Listeners) {
            sessions.push_back(entry.first);
          }
        }
        m_Queue.AddSessionRequests(sessions);
      }
    }
    TriggerRequest();
  }

  void HandleConfiguration(const boost::system::error_code& error, const ksbcommand::BCommand& reply,
                           SessionID session, bool wholeSession) {
    if (error) {
      kslogging::Log(kslogging::Error,
                     L"ConfigurationControllerImpl::HandleConfiguration(): error %1% on configuration request",
                     error.value());
    } else if (reply.GetCommandClass() == kConfigurationClass && reply.GetCommandType() == kReplyType &&
               reply.HasParam(kParam1)) {
      ProcessConfigurationResponse(reply, session, wholeSession);
    }
    {
      std::lock_guard lock(m_StateMutex);
      if (m_State != ControllerState::RequestPending) {
        return;
      }
      m_State = ControllerState::Ready;
    }
    kslogging::Log(kslogging::Verbose, L"ConfigurationControllerImpl::HandleConfiguration(): Ready for next request");
    TriggerRequest();
  }

  void Shutdown() {
    UnregisterFromProvider();
    m_NotificationConnection.Disconnect();
    std::map<SessionID, std::map<FeatureID, std::shared_ptr<FeatureSignal>>> listeners;
    {
      std::lock_guard lock(m_ListenerMutex);
      listeners.swap(m_Listeners);
    }
    for (auto& [session, features] : listeners) {
      for (auto& [feature, signal] : features) {
        signal->DisconnectAll();
      }
    }
    std::lock_guard lock(m_CountMutex);
    m_FeatureCounts.clear();
  }

 private:
  using FeatureSignal = ksstd::DirectSignal<FeatureCallback>;

  // Posted work runs on a worker pool: it reports its own failures.
  void Post(std::function<void()> work) {
    m_Dispatcher->Post(ksstd::MakeDispatcherFunction([work = std::move(work)] {
      try {
        work();
      } catch (const std::exception& e) {
        kslogging::WriteLogException(L"ConfigurationControllerImpl: posted work failed", e);
      } catch (...) {
        kslogging::Log(kslogging::Error, L"ConfigurationControllerImpl: posted work failed");
      }
    }));
  }

  void PostSend(kspalliskid::PalliskID target, ksbcommand::BCommand command,
                IConfigurationNetwork::ReplyCallback onReply) {
    if (!m_Network) {
      return;
    }
    Post([network = m_Network, target, command = std::move(command), onReply = std::move(onReply)] {
      network->SendBCommandToPalliskID(target, command, onReply);
    });
  }

  void UnregisterFromProvider() {
    std::lock_guard lock(m_StateMutex);
    if (m_State == ControllerState::NotRegistered) {
      return;
    }
    ksbcommand::BCommand unregistration(kUnregisterType, kRegistrationClass);
    unregistration.SetParamCompactInteger(kParam1, kProviderNumber);
    PostSend(kProviderRegistrationService, std::move(unregistration),
             [](const boost::system::error_code& error, const ksbcommand::BCommand&) {
               if (error) {
                 kslogging::Log(kslogging::Warning,
                                L"ConfigurationControllerImpl::HandleProviderUnregistrationResponse(): unregister "
                                L"failed with error %1%",
                                error.value());
               }
             });
    m_State = ControllerState::NotRegistered;
  }

  std::vector<ksstd::ByteArrayTuple> MakeParameterList(SessionID session) {
    ValueMap merged;
    {
      std::lock_guard lock(m_DecisionMutex);
      auto it = m_SessionDecisionData.find(session);
      merged = MergeDecisionData(it == m_SessionDecisionData.end() ? nullptr : &it->second, m_GlobalDecisionData);
    }
    return EncodeParameterList(merged);
  }

  void TriggerRequest() {
    std::lock_guard lock(m_StateMutex);
    if (m_State != ControllerState::Ready) {
      kslogging::Log(kslogging::Verbose,
                     L"ConfigurationControllerImpl::TriggerRequest(): Not ready for requests, state is %1%",
                     static_cast<int>(m_State));
      return;
    }
    std::optional<RequestData> request = m_Queue.Pop();
    if (!request) {
      kslogging::Log(kslogging::Verbose, L"ConfigurationControllerImpl::TriggerRequest(): No more requests in queue");
      return;
    }
    const SessionID session = request->GetSessionID();
    std::vector<ksstd::ByteArrayTuple> parameters = MakeParameterList(session);
    std::vector<FeatureID> features;
    {
      std::lock_guard listenerLock(m_ListenerMutex);
      auto it = m_Listeners.find(session);
      if (it != m_Listeners.end()) {
        const std::set<FeatureID> wanted = request->GetFeatures();
        for (const auto& [feature, signal] : it->second) {
          if (!signal->IsEmpty() && (request->IsWholeSession() || wanted.count(feature) != 0)) {
            features.push_back(feature);
          }
        }
      }
    }
    if (features.empty() || parameters.empty()) {
      return;
    }
    kslogging::Log(kslogging::Verbose, L"%1%Sending out request for session %2% with features { %3% }",
                   Prefix(__PRETTY_FUNCTION__), session, JoinFeatures(features));
    ksbcommand::BCommand command(kRequestType, kConfigurationClass);
    SetFeatureList(command, kParam1, features);
    command.SetParamVectorOfByteArray(kParam2, parameters);
    const bool wholeSession = request->IsWholeSession();
    PostSend(kConfigurationProvider, std::move(command),
             [session, wholeSession](const boost::system::error_code& error, const ksbcommand::BCommand& reply) {
               ConfigurationController::HandleConfiguration(error, reply, session, wholeSession);
             });
    m_State = ControllerState::RequestPending;
  }

  void ProcessConfigurationResponse(const ksbcommand::BCommand& reply, SessionID session, bool wholeSession) {
    // A result of the wrong width is no success either.
    const auto [resultLength, result] = reply.GetParamInt(kParam1);
    if (resultLength != 4 || result != 0 || !reply.HasParam(kParam2)) {
      return;
    }
    const std::vector<ksstd::ByteArrayTuple> elements = std::get<1>(reply.GetParamVectorOfByteArray(kParam2));
    kslogging::Log(kslogging::Verbose,
                   L"ConfigurationControllerImpl::ProcessConfigurationResponse(): configuration for session %1% "
                   L"contains %2% features",
                   session, elements.size());
    if (wholeSession) {
      std::lock_guard lock(m_CacheMutex);
      m_Cache.erase(session);
    }
    ParseReceivedConfigurations(elements, session);
  }

  void ParseReceivedConfigurations(const std::vector<ksstd::ByteArrayTuple>& elements, SessionID session) {
    for (const ksstd::ByteArrayTuple& element : elements) {
      ksbcommand::BCommand configuration;
      if (!configuration.TryDeserializeAll(element)) {
        continue;
      }
      const FeatureID feature = static_cast<FeatureID>(std::get<1>(configuration.GetParamInt(kParam1)));
      FeatureSettings settings = std::get<1>(configuration.GetParamVectorOfByteArray(kParam2));
      kslogging::Log(kslogging::Verbose,
                     L"ConfigurationControllerImpl::ParseReceivedConfigurations(): configuration for session %1%, "
                     L"feature %2%, contains %3% settings",
                     session, feature, settings.size());
      {
        std::lock_guard lock(m_CacheMutex);
        m_Cache[session][feature] = settings;
      }
      std::shared_ptr<FeatureSignal> signal;
      {
        std::lock_guard lock(m_ListenerMutex);
        auto sessionIt = m_Listeners.find(session);
        if (sessionIt != m_Listeners.end()) {
          auto featureIt = sessionIt->second.find(feature);
          if (featureIt != sessionIt->second.end()) {
            signal = featureIt->second;
          }
        }
      }
      if (signal && !signal->IsEmpty()) {
        (*signal)(settings);
      }
    }
  }

  // Lock order: registration, then count or state; state, then listener or
  // decision. Cache and count are leaves.
  std::mutex m_DecisionMutex;
  ValueMap m_GlobalDecisionData;
  std::map<SessionID, ValueMap> m_SessionDecisionData;

  const std::shared_ptr<IConfigurationNetwork> m_Network;
  const std::shared_ptr<ksstd::IDispatcher> m_Dispatcher;

  std::mutex m_StateMutex;
  ControllerState m_State = ControllerState::NotRegistered;
  RequestQueue m_Queue;

  ksstd::SignalConnection m_NotificationConnection;

  std::mutex m_ListenerMutex;
  std::map<SessionID, std::map<FeatureID, std::shared_ptr<FeatureSignal>>> m_Listeners;

  std::mutex m_CacheMutex;
  std::map<SessionID, std::map<FeatureID, FeatureSettings>> m_Cache;

  std::mutex m_CountMutex;
  std::map<FeatureID, int32_t> m_FeatureCounts;

  std::mutex m_RegistrationMutex;
  bool m_RegistrationWish = false;
};

// ---------------------------------------------------------------------------
// ConfigurationController

namespace {

struct ControllerHolder {
  std::mutex lock;
  // Still set at process exit: deleted without Shutdown, so no unregistration
  // is sent then.
  std::unique_ptr<ConfigurationControllerImpl> controller;
};

ControllerHolder& Holder() {
  static ControllerHolder holder;
  return holder;
}

template <typename Function>
void WithController(Function&& function) {
  ControllerHolder& holder = Holder();
  std::lock_guard lock(holder.lock);
  if (holder.controller) {
    function(*holder.controller);
  }
}

}  // namespace

void ConfigurationController::Create(std::shared_ptr<IConfigurationNetwork> network,
                                     std::shared_ptr<ksstd::IDispatcher> dispatcher) {
  ControllerHolder& holder = Holder();
  std::lock_guard lock(holder.lock);
  if (holder.controller) {
    return;
  }
  if (!dispatcher) {
    dispatcher = ksasyncwrapper::AsioIOServiceRef::GetDefault();
  }
  holder.controller = std::make_unique<ConfigurationControllerImpl>(std::move(network), std::move(dispatcher));
}

void ConfigurationController::Destroy() {
  ControllerHolder& holder = Holder();
  std::lock_guard lock(holder.lock);
  if (!holder.controller) {
    return;
  }
  holder.controller->Shutdown();
  holder.controller.reset();
}

bool ConfigurationController::Exists() {
  ControllerHolder& holder = Holder();
  std::lock_guard lock(holder.lock);
  return holder.controller != nullptr;
}

void ConfigurationController::RegisterForReceivedNotifications() {
  WithController([](ConfigurationControllerImpl& c) { c.RegisterForReceivedNotifications(); });
}

void ConfigurationController::SetDecisionData(const std::vector<ksstd::ByteArrayTuple>& entries) {
  WithController([&](ConfigurationControllerImpl& c) { c.SetDecisionData(entries); });
}

void ConfigurationController::SetDecisionData(SessionID session, const std::vector<ksstd::ByteArrayTuple>& entries) {
  WithController([&](ConfigurationControllerImpl& c) { c.SetDecisionData(session, entries); });
}

void ConfigurationController::RemoveDecisionData(const std::vector<uint32_t>& keys) {
  WithController([&](ConfigurationControllerImpl& c) { c.RemoveDecisionData(keys); });
}

void ConfigurationController::RemoveDecisionData(SessionID session, const std::vector<uint32_t>& keys) {
  WithController([&](ConfigurationControllerImpl& c) { c.RemoveDecisionData(session, keys); });
}

void ConfigurationController::RegisterAtProvider(bool enable) {
  WithController([&](ConfigurationControllerImpl& c) { c.RegisterAtProvider(enable); });
}

void ConfigurationController::RemoveSession(SessionID session) {
  WithController([&](ConfigurationControllerImpl& c) { c.RemoveSession(session); });
}

ksstd::SignalConnection ConfigurationController::RegisterFeature(SessionID session, FeatureID feature,
                                                                 FeatureCallback callback) {
  ksstd::SignalConnection connection;
  WithController([&](ConfigurationControllerImpl& c) {
    connection = c.RegisterFeature(session, feature, std::move(callback));
  });
  return connection;
}

void ConfigurationController::DecrementRegisteredFeateurCount(FeatureID feature) {
  WithController([&](ConfigurationControllerImpl& c) { c.DecrementRegisteredFeateurCount(feature); });
}

void ConfigurationController::HandleProviderRegistrationResponse(const boost::system::error_code& error,
                                                                 const ksbcommand::BCommand& /*reply*/) {
  WithController([&](ConfigurationControllerImpl& c) { c.HandleProviderRegistrationResponseInternal(error); });
}

void ConfigurationController::HandleConfiguration(const boost::system::error_code& error,
                                                  const ksbcommand::BCommand& reply, SessionID session,
                                                  bool wholeSession) {
  WithController([&](ConfigurationControllerImpl& c) { c.HandleConfiguration(error, reply, session, wholeSession); });
}

void ConfigurationController::AddRequest(FeatureID feature, SessionID session) {
  WithController([&](ConfigurationControllerImpl& c) { c.AddRequest(feature, session); });
}

void ConfigurationController::HandleChangeNotification(const ReceivedNetworkCommand& item) {
  try {
    if (!item.command || item.command->GetCommandType() != kChangeNotificationType) {
      return;
    }
    if (item.acknowledgement) {
      item.acknowledgement->SetResult(ksstd::ByteArrayTuple(0, nullptr), kNotificationHandled);
    }
    WithController([](ConfigurationControllerImpl& c) { c.RequestAll(); });
  } catch (const std::exception& e) {
    kslogging::WriteLogException(L"ConfigurationController::HandleChangeNotification(): failed", e);
  }
}

}  // namespace ksconfiguration
