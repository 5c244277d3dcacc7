#include "net/transport/remote_session_impl.h"

#include <algorithm>
#include <atomic>
#include <utility>

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid.hpp>

#include "base/io_service.h"
#include "base/log_format.h"
#include "base/string_conversion.h"
#include "base/time_utils.h"
#include "crypto/random/random_source.h"
#include "net/transport/asio_statistics.h"
#include "net/transport/asiolib_error.h"
#include "net/transport/carrier_deactivation_state.h"
#include "net/transport/carrier_producer_container.h"
#include "net/transport/ccommand.h"
#include "net/transport/command_type.h"
#include "net/transport/connection.h"
#include "net/transport/process_command_handler.h"
#include "settings/core/settings_interfaces.h"

namespace ksasiolib {

using ksnetworkprotocol::CarrierType;

std::wstring SessionTypeToString(SessionType type) {
  switch (type) {
    case SessionType::Unknown: return L"SessionType_Unknown";
    case SessionType::MainKeepAliveConnection: return L"SessionType_MainKeepAliveConnection";
    case SessionType::KeepAliveConnection: return L"SessionType_KeepAliveConnection";
    case SessionType::RoutingSession: return L"SessionType_RoutingSession";
    case SessionType::MasterConnect: return L"SessionType_MasterConnect";
    case SessionType::Ping: return L"SessionType_Ping";
    case SessionType::KeepAliveRequest: return L"SessionType_KeepAliveRequest";
    case SessionType::DirectConnection: return L"SessionType_DirectConnection";
    case SessionType::ForwardingSession: return L"SessionType_ForwardingSession";
  }
  return L"SessionType_?";
}

std::wstring DirectionToString(SessionDirection direction) {
  switch (direction) {
    case SessionDirection::Unknown: return L"Dir_Unknown";
    case SessionDirection::Incoming: return L"Dir_Incoming";
    case SessionDirection::Outgoing: return L"Dir_Outgoing";
  }
  return L"Dir_?";
}

namespace {

constexpr uint32_t kFirstSessionNumber = 10000000;
constexpr uint32_t kLastSessionNumber = 99999999;
constexpr uint32_t kSessionNumberSpan = 90000000;
constexpr uint64_t kMaxCheckValue = 65534;

std::atomic<uint32_t>& SessionNumberCounter() {
  static std::atomic<uint32_t> counter{
      static_cast<uint32_t>(kstimeutils::GetMillisecondsSinceBoot() & 0xFFFFFFFFu) % kSessionNumberSpan +
      kFirstSessionNumber};
  return counter;
}

std::mutex& BandwidthCallbackMutex() {
  static std::mutex mutex;
  return mutex;
}

BandwidthResultCallback& BandwidthCallback() {
  static BandwidthResultCallback callback;
  return callback;
}

// The key of the throttled missing-carrier warning, made once.
const boost::uuids::uuid& MissingCarrierMessageKey() {
  static const boost::uuids::uuid key = boost::uuids::random_generator()();
  return key;
}

bool IsChoice(CarrierType type) { return static_cast<uint32_t>(type) >= 1000; }

}  // namespace

uint32_t NextSessionNumber() {
  std::atomic<uint32_t>& counter = SessionNumberCounter();
  uint32_t current = counter.load();
  uint32_t next;
  do {
    next = current >= kLastSessionNumber ? kFirstSessionNumber + 1 : current + 1;
  } while (!counter.compare_exchange_weak(current, next));
  return next;
}

void SeedSessionNumberCounter(uint32_t value) { SessionNumberCounter().store(value); }

void SetBandwidthEstimatorResultCallback(BandwidthResultCallback callback) {
  std::lock_guard lock(BandwidthCallbackMutex());
  BandwidthCallback() = std::move(callback);
}

// ---------------------------------------------------------------------------
// Construction and destruction

RemoteSession::RemoteSession(SessionDirection direction, RemoteSessionArguments arguments)
    : m_Manager(*arguments.manager),
      m_Strand(std::move(arguments.strand)),
      m_IoService(arguments.ioService ? std::move(arguments.ioService)
                                      : std::shared_ptr<ksstd::IDispatcher>(ksasyncwrapper::AsioIOServiceRef::GetDefault())),
      m_SessionId(m_Manager.GetNextRemoteSessionID()),
      m_CreationTime(arguments.clock ? arguments.clock() : kstimeutils::GetMillisecondsSinceBoot()),
      m_Clock(arguments.clock ? std::move(arguments.clock) : [] { return kstimeutils::GetMillisecondsSinceBoot(); }),
      m_Carriers(*this, std::move(arguments.timerFactory),
                 arguments.settings != nullptr && arguments.settings->GetBool(L"ReestablishCarrier")),
      m_Direction(direction),
      m_Settings(arguments.settings),
      m_Statistics(*arguments.statistics),
      m_ConnectionManager(arguments.connectionManager),
      m_CarrierMaker(std::move(arguments.carrierMaker)),
      m_RandomSource(arguments.randomSource ? std::move(arguments.randomSource)
                                            : std::make_shared<ksrandom::RandomSource>()) {
  // Made once every member exists, since both may ask the session for its
  // strand or ID. An empty factory throws std::bad_function_call before
  // anything is counted.
  m_CommandHandler = arguments.factories.commandHandlerFactory(*this);
  m_CarrierProducers = arguments.factories.carrierProducerFactory(*this);

  m_Manager.IncrementRemoteSessionCount();
  m_Manager.IncrementSessionTypeCount(SessionType::Unknown);
  m_Manager.IncrementDirectionCount(m_Direction);

  std::lock_guard lock(m_ResultsMutex);
  for (uint32_t type = 0; type < kBandwidthTestTypeCount; ++type) {
    m_BandwidthResults[type] = BandwidthTestResult{type, 0, 0, 0};
  }
}

RemoteSession::~RemoteSession() {
  const SessionType type = m_SessionType.load();
  if (m_Direction == SessionDirection::Incoming && type == SessionType::KeepAliveConnection) {
    m_Statistics.KeepAliveEnded();
    kslogging::Log(kslogging::Info, L"RemoteSession[%1%]::~RemoteSession(): KeepAlive Session ended. ClientID: %2%",
                   m_SessionId, m_ClientId.load());
  }
  const uint64_t count = m_Manager.DecrementRemoteSessionCount();
  m_Manager.DecrementSessionTypeCount(type);
  m_Manager.DecrementDirectionCount(m_Direction);
  m_Manager.NotifyRemoteSessionCount(count);

  m_PeerInfo.reset();
  m_ReconnectInfo.key.clear();
  // Every cached request's handlers still get their one call.
  FailCachedSendRequests(error::make_error_code(error::RemoteSessionEnding));
  m_AttachedObject.reset();
  m_CarrierProducers.reset();
  m_CommandHandler.reset();
}

static std::shared_ptr<IRemoteSession> CreateRemoteSession(const std::shared_ptr<IConnection>& connection,
                                                    SessionDirection direction, std::optional<SessionType> type,
                                                    RemoteSessionArguments arguments) {
  IRemoteSessionManager& manager = *arguments.manager;
  auto session = std::make_shared<RemoteSession>(direction, std::move(arguments));
  session->GetCarrierProducers().Clear();
  if (connection) {
    session->CreateCarrierForConnection(connection);
  }
  if (type) {
    session->setSessionType(*type);
  }
  manager.AddRemoteSession(session);
  return session;
}

std::shared_ptr<IRemoteSession> CreateOutgoingRemoteSession(const std::shared_ptr<IConnection>& connection,
                                                            SessionType sessionType, RemoteSessionArguments arguments) {
  return CreateRemoteSession(connection, SessionDirection::Outgoing, sessionType, std::move(arguments));
}

std::shared_ptr<IRemoteSession> CreateIncomingRemoteSession(const std::shared_ptr<IConnection>& connection,
                                                            RemoteSessionArguments arguments) {
  return CreateRemoteSession(connection, SessionDirection::Incoming, std::nullopt, std::move(arguments));
}

void RemoteSession::CreateCarrierForConnection(const std::shared_ptr<IConnection>& connection) {
  const CarrierType type =
      connection->GetConnectionType() == ConnectionType::Udp ? CarrierType::UdpToPartner : CarrierType::Router;
  CarrierMakeRequest request;
  request.connection = connection;
  request.session = Self();
  request.manager = &m_Manager;
  request.readSize = GetReadSize();
  request.settings = m_Settings;
  request.statistics = &m_Statistics;
  request.connectionManager = m_ConnectionManager;
  request.ackAfterNumCmds = m_Settings != nullptr ? m_Settings->GetInt(L"AckAfterNumCmds") : 0;
  request.carrierType = type;
  std::shared_ptr<ICarrier> carrier = m_CarrierMaker(request);
  if (type == CarrierType::Router) {
    carrier->Activate();
  }
  m_Carriers.InsertCarrier(carrier);
  m_Carriers.SwitchToCarrier(type);
  carrier->setIP(connection->GetEndpointInfo());
}

std::shared_ptr<RemoteSession> RemoteSession::Self() {
  return std::static_pointer_cast<RemoteSession>(shared_from_this());
}

void RemoteSession::RunOnStrand(bool post, std::function<void()> work) {
  auto function = ksstd::MakeDispatcherFunction([self = Self(), work = std::move(work)] { work(); });
  if (post) {
    m_Strand->Post(std::move(function));
  } else {
    m_Strand->Dispatch(std::move(function));
  }
}

// ---------------------------------------------------------------------------
// Send path

void RemoteSession::SendCCommandAsync(const CCommand& command, CompletionHandler completion,
                                      CompletionHandler acknowledged, CarrierType carrier) {
  SendCCommandAsync(CCommand(command), std::move(completion), std::move(acknowledged), carrier);
}

void RemoteSession::SendCCommandAsync(CCommand&& command, CompletionHandler completion,
                                      CompletionHandler acknowledged, CarrierType carrier) {
  auto shared = std::make_shared<CCommand>(std::move(command));
  RunOnStrand(false, [this, shared, completion = std::move(completion), acknowledged = std::move(acknowledged),
                      carrier]() mutable {
    SendSingleInternal(shared, std::move(completion), std::move(acknowledged), carrier);
  });
}

void RemoteSession::PostCCommandAsync(const CCommand& command, CompletionHandler completion,
                                      CompletionHandler acknowledged, CarrierType carrier) {
  PostCCommandAsync(CCommand(command), std::move(completion), std::move(acknowledged), carrier);
}

void RemoteSession::PostCCommandAsync(CCommand&& command, CompletionHandler completion,
                                      CompletionHandler acknowledged, CarrierType carrier) {
  auto shared = std::make_shared<CCommand>(std::move(command));
  RunOnStrand(true, [this, shared, completion = std::move(completion), acknowledged = std::move(acknowledged),
                     carrier]() mutable {
    SendSingleInternal(shared, std::move(completion), std::move(acknowledged), carrier);
  });
}

void RemoteSession::SendCCommandAsync(const std::vector<CCommand>& commands, CompletionHandler completion,
                                      CompletionHandler acknowledged, CarrierType carrier) {
  SendCCommandAsync(std::vector<CCommand>(commands), std::move(completion), std::move(acknowledged), carrier);
}

void RemoteSession::SendCCommandAsync(std::vector<CCommand>&& commands, CompletionHandler completion,
                                      CompletionHandler acknowledged, CarrierType carrier) {
  auto shared = std::make_shared<CommandList>(std::move(commands));
  RunOnStrand(false, [this, shared, completion = std::move(completion), acknowledged = std::move(acknowledged),
                      carrier]() mutable {
    SendCmdsInternal(shared, std::move(completion), std::move(acknowledged), carrier);
  });
}

void RemoteSession::PostCCommandAsync(std::vector<CCommand>&& commands, CompletionHandler completion,
                                      CompletionHandler acknowledged, CarrierType carrier) {
  auto shared = std::make_shared<CommandList>(std::move(commands));
  RunOnStrand(true, [this, shared, completion = std::move(completion), acknowledged = std::move(acknowledged),
                     carrier]() mutable {
    SendCmdsInternal(shared, std::move(completion), std::move(acknowledged), carrier);
  });
}

void RemoteSession::PostCCommandAsync(const std::vector<CCommand>& commands, CompletionHandler completion,
                                      CompletionHandler acknowledged, CarrierType carrier) {
  PostCCommandAsync(std::vector<CCommand>(commands), std::move(completion), std::move(acknowledged), carrier);
}

void RemoteSession::SendSingleInternal(const std::shared_ptr<CCommand>& command, CompletionHandler completion,
                                       CompletionHandler acknowledged, CarrierType carrier) {
  const CarrierType resolved = CarrierContainer::ResolveBestCarrier(carrier, command->IsLossTolerant());
  auto list = std::make_shared<CommandList>();
  list->push_back(std::move(*command));
  SendRange(std::move(list), std::move(completion), std::move(acknowledged), resolved);
}

void RemoteSession::SendCmdsInternal(const SharedCommands& commands, CompletionHandler completion,
                                     CompletionHandler acknowledged, CarrierType carrier) {
  if (carrier != CarrierType::BestCarrier) {
    SendRange(commands, std::move(completion), std::move(acknowledged), carrier);
    return;
  }
  if (commands->empty()) {
    kslogging::Log(kslogging::Warning,
                   L"RemoteSession::SendCmdsInternal: called with empty cmd vector! handler %1% set, ackHandler %2% set",
                   completion ? L"was" : L"wasn't", acknowledged ? L"was" : L"wasn't");
    PostResult(std::move(completion), std::move(acknowledged), {});
    return;
  }

  const bool lastLossTolerant = commands->back().IsLossTolerant();
  auto lossy = std::make_shared<CommandList>();
  auto reliable = std::make_shared<CommandList>();
  for (CCommand& command : *commands) {
    (command.IsLossTolerant() ? lossy : reliable)->push_back(std::move(command));
  }
  commands->clear();

  if (!lossy->empty()) {
    CompletionHandler lossyCompletion = lastLossTolerant ? std::move(completion) : nullptr;
    if (reliable->empty() && acknowledged) {
      // The peer never acknowledges loss-tolerant commands: the caller's
      // acknowledgement is that they were sent (or failed).
      lossyCompletion = [completion = std::move(lossyCompletion),
                         acknowledged = std::move(acknowledged)](const boost::system::error_code& error) {
        if (completion) completion(error);
        acknowledged(error);
      };
    }
    SendRange(lossy, std::move(lossyCompletion), nullptr, CarrierType::PreferLossy);
  }
  if (!reliable->empty()) {
    SendRange(reliable, lastLossTolerant ? nullptr : std::move(completion), std::move(acknowledged),
              CarrierType::PrimaryCarrier);
  }
}

void RemoteSession::SendRange(SharedCommands commands, CompletionHandler completion, CompletionHandler acknowledged,
                              CarrierType carrier) {
  // Requests for a carrier choice queue behind what is cached, so that the
  // order of the caller's commands is kept. Requests for a concrete carrier
  // (the switch handshake itself) go straight to it.
  if (IsChoice(carrier) && !m_Cache.empty()) {
    Cache(std::move(commands), std::move(completion), std::move(acknowledged), carrier);
    return;
  }
  std::shared_ptr<ICarrier> target;
  try {
    target = m_Carriers.GetWithSpecialSemantics(carrier);
  } catch (const CarrierTransistioningException&) {
    Cache(std::move(commands), std::move(completion), std::move(acknowledged), carrier);
    return;
  }
  if (!target) {
    HandleMissingCarrier(std::move(completion), std::move(acknowledged), carrier);
    return;
  }
  if (target->IsEnding()) {
    Cache(std::move(commands), std::move(completion), std::move(acknowledged), carrier);
    return;
  }
  if (commands->size() == 1) {
    target->SendCCommandAsync(std::move(commands->front()), std::move(completion), std::move(acknowledged));
  } else {
    target->SendCCommandAsync(std::move(*commands), std::move(completion), std::move(acknowledged));
  }
}

void RemoteSession::Cache(SharedCommands commands, CompletionHandler completion, CompletionHandler acknowledged,
                          CarrierType carrier) {
  m_Cache.push_back(CachedSendRequest{std::move(commands), std::move(completion), std::move(acknowledged), carrier});
}

void RemoteSession::HandleMissingCarrier(CompletionHandler completion, CompletionHandler acknowledged,
                                         CarrierType carrier) {
  if (kslogging::ShouldLog(kslogging::Warning)) {
    kslogging::WriteLogThrottled(kslogging::Warning, MissingCarrierMessageKey(),
                                 ksstd::Format(L"RemoteSession[%1%]::HandleMissingCarrier(): Carrier %2% is null!",
                                               m_SessionId, ksnetworkprotocol::CarrierTypeToString(carrier)));
  }
  PostResult(std::move(completion), std::move(acknowledged), error::make_error_code(error::CarrierMissing));
}

void RemoteSession::PostResult(CompletionHandler completion, CompletionHandler acknowledged,
                               const boost::system::error_code& error) {
  if (!completion && !acknowledged) {
    return;
  }
  m_IoService->Post(ksstd::MakeDispatcherFunction(
      [completion = std::move(completion), acknowledged = std::move(acknowledged), error] {
        if (completion) completion(error);
        if (acknowledged) acknowledged(error);
      }));
}

void RemoteSession::FailCachedSendRequests(const boost::system::error_code& error) {
  std::deque<CachedSendRequest> dropped;
  dropped.swap(m_Cache);
  for (CachedSendRequest& request : dropped) {
    PostResult(std::move(request.completion), std::move(request.acknowledged), error);
  }
}

void RemoteSession::ResendCachedSendRequests() {
  RunOnStrand(true, [this] {
    std::deque<CachedSendRequest> cached;
    cached.swap(m_Cache);
    for (CachedSendRequest& request : cached) {
      // What still cannot be delivered is cached again, in order.
      SendCmdsInternal(request.commands, std::move(request.completion), std::move(request.acknowledged),
                       request.carrier);
    }
  });
}

void RemoteSession::SendDisconnectSwitchedToUdp() {
  ForwardToCarrierProducers(CCommand(CMD_DISCONNECT_SWITCHEDTOUDP, nullptr, 0));
}

// ---------------------------------------------------------------------------
// Receive path

void RemoteSession::ProcessCommand(const CCommand& command, CarrierType carrier) {
  IProcessCommandHandler& handler = *m_CommandHandler;
  const uint16_t type = command.GetType();
  if (type <= 89) {
    handler.ProcessGatewayCommand(command, carrier, nullptr);
    return;
  }
  switch (type) {
    case CMD_DATA_STREAM:
    case CMD_DATA_STREAM_DOUBLE_LAYERED:
      handler.CmdDataStream(command);
      return;
    case CMD_DATA_BUCKET_STREAM:
    case CMD_DATA_BUCKET_STREAM_DOUBLE_LAYERED:
      handler.CmdDataBucketStream(command, carrier);
      return;
    case CMD_DATA_BUCKET_STREAM_ACK:
      handler.CmdDataBucketStreamAck(command);
      return;
    case CMD_DATA_DIRECTED:
      handler.CmdDataDirected(command);
      return;
    default:
      handler.ProcessRoutedData(command);
      return;
  }
}

void RemoteSession::ForwardToCarrierProducers(const CCommand& command) {
  m_CarrierProducers->ProcessCarrierProducerCmd(command);
}

void RemoteSession::ProcessCarrierSwitch(const ksnetworkprotocol::tCarrierSwitch& carrierSwitch) {
  m_Carriers.ProcessCarrierSwitch(carrierSwitch);
}

void RemoteSession::ProcessRemoteDeactivationState(const CCommand& command, CarrierType carrier) {
  m_Carriers.ProcessRemoteDeactivationState(command, carrier);
}

void RemoteSession::StartReceiving() {
  if (std::shared_ptr<ICarrier> carrier = GetCarrierSafe(CarrierType::PrimaryCarrier)) {
    carrier->StartRead();
    return;
  }
  kslogging::Log(kslogging::Verbose, L"RemoteSession::StartReceiving[%1%]: remote session has no carrier",
                 m_SessionId);
}

void RemoteSession::StopProcessingCommands(const std::function<void()>& completion) {
  RunOnStrand(true, [this, completion] { m_CommandHandler->Shutdown(completion); });
}

// ---------------------------------------------------------------------------
// Identity

void RemoteSession::setClientID(int64_t clientId) {
  const int64_t current = m_ClientId.load();
  if (clientId > 0 && (current <= 0 || current == clientId)) {
    m_ClientId.store(clientId);
    m_Manager.UpdateRemoteSessionMap(*this, clientId);
    return;
  }
  if (kslogging::ShouldLog(kslogging::Error)) {
    kslogging::Log(kslogging::Error, L"RemoteSession[%1%]::setClientID(): trying to set ClientID from %2% to %3%, IP %4%",
                   m_SessionId, current, clientId, RouterAddressText());
  }
}

uint32_t RemoteSession::GetGatewayLevel() const { return GetIdent().gatewayLevel; }

void RemoteSession::setSessionType(SessionType type) {
  SessionType expected = SessionType::Unknown;
  if (type != SessionType::Unknown && m_SessionType.compare_exchange_strong(expected, type)) {
    m_Manager.DecrementSessionTypeCount(SessionType::Unknown);
    m_Manager.IncrementSessionTypeCount(type);
    const uint64_t readSize = GetReadSize();
    for (const auto& carrier : m_Carriers.GetCarriers()) {
      carrier->SetReadSize(readSize);
    }
    return;
  }
  kslogging::Log(kslogging::Warning,
                 L"RemoteSession[%1%]::setSessionType(): It is not allowed to set session type from %2% to %3%, ClientID %4%",
                 m_SessionId, SessionTypeToString(m_SessionType.load()), SessionTypeToString(type), m_ClientId.load());
}

bool RemoteSession::IsPartnerSession() const {
  const SessionType type = m_SessionType.load();
  return type == SessionType::RoutingSession || type == SessionType::DirectConnection;
}

IdentifyRecord RemoteSession::GetIdent() const {
  std::lock_guard lock(m_IdentMutex);
  return m_Ident;
}

void RemoteSession::setIdent(const IdentifyRecord& record) {
  {
    std::lock_guard lock(m_IdentMutex);
    m_Ident = record;
  }
  const std::optional<PeerInfo> peer = GetPeerInfo();
  if (peer && peer->kind == kPeerKindRouter && record.gatewayLevel != kRouterGatewayLevel) {
    if (kslogging::ShouldLog(kslogging::Critical)) {
      const uint64_t firstWord = static_cast<uint64_t>(record.clientId) | (static_cast<uint64_t>(record.firstValue) << 32);
      kslogging::Log(kslogging::Critical, L"RemoteSession::setIdent(): Router %1% from IP %2% sending wrong gateway level %3%",
                     firstWord, RouterAddressText(), record.gatewayLevel);
    }
    std::lock_guard lock(m_IdentMutex);
    m_Ident.gatewayLevel = kRouterGatewayLevel;
  }
}

uint32_t RemoteSession::GetIdentWord24() const { return GetIdent().supportedFeaturesBuddy; }

uint32_t RemoteSession::GetIdentWord28() const { return GetIdent().secondFeatures; }

ReconnectInfo RemoteSession::GetReconnectInfo() const {
  std::lock_guard lock(m_ReconnectMutex);
  return m_ReconnectInfo;
}

void RemoteSession::SetReconnectInfo(uint32_t sessionNumber, uint16_t checkValue,
                                     const std::vector<unsigned char>& key) {
  {
    std::lock_guard lock(m_ReconnectMutex);
    m_ReconnectInfo = ReconnectInfo{sessionNumber, checkValue, key};
  }
  m_Manager.UpdateRemoteSessionMap(*this, sessionNumber);
}

ReconnectInfo RemoteSession::GetOrCreateReconnectInfo() {
  ReconnectInfo copy;
  {
    std::lock_guard lock(m_ReconnectMutex);
    if (m_ReconnectInfo.sessionNumber == 0) {
      auto generator = m_RandomSource->CreateRandomNumberGenerator();
      m_ReconnectInfo.sessionNumber = NextSessionNumber();
      m_ReconnectInfo.checkValue = static_cast<uint16_t>(ksrandom::RandomIndex(*generator, kMaxCheckValue));
      m_ReconnectInfo.key.clear();
      if (HasFlags(kSessionFlagReconnectKey)) {
        m_ReconnectInfo.key.resize(kReconnectKeySize);
        generator->GenerateBlock(m_ReconnectInfo.key.data(), kReconnectKeySize);
      }
    }
    copy = m_ReconnectInfo;
  }
  m_Manager.UpdateRemoteSessionMap(*this, copy.sessionNumber);
  return copy;
}

std::shared_ptr<void> RemoteSession::GetAttachedObject() const {
  std::lock_guard lock(m_AttachedMutex);
  return m_AttachedObject;
}

void RemoteSession::SetAttachedObject(std::shared_ptr<void> object) {
  std::shared_ptr<void> previous;
  std::lock_guard lock(m_AttachedMutex);
  previous = std::exchange(m_AttachedObject, std::move(object));
}

void RemoteSession::SetPeerInfo(const std::optional<PeerInfo>& info) {
  std::lock_guard lock(m_PeerInfoMutex);
  m_PeerInfo = info;
}

std::optional<PeerInfo> RemoteSession::GetPeerInfo() const {
  std::lock_guard lock(m_PeerInfoMutex);
  return m_PeerInfo;
}

RemoteSessionDescriptor RemoteSession::GetRemoteSessionDescriptor() {
  return RemoteSessionDescriptor{m_SessionId, m_ClientId.load(), GetGatewayLevel(), m_Flags.load(), weak_from_this()};
}

int64_t RemoteSession::OwnDeviceId() const { return m_Settings != nullptr ? m_Settings->GetClientId() : 0; }

std::wstring RemoteSession::RouterAddressText() {
  std::shared_ptr<ICarrier> router = m_Carriers.GetCarrier(CarrierType::Router);
  return router ? router->GetIP() : std::wstring();
}

// ---------------------------------------------------------------------------
// Carriers

std::shared_ptr<ICarrier> RemoteSession::GetCarrier(CarrierType type) { return m_Carriers.GetCarrier(type); }

std::shared_ptr<ICarrier> RemoteSession::GetCarrierWithSemantics(CarrierType type) {
  return m_Carriers.GetWithSpecialSemantics(type);
}

std::shared_ptr<ICarrier> RemoteSession::GetCarrierSafe(CarrierType type) {
  try {
    return m_Carriers.GetWithSpecialSemantics(type);
  } catch (const CarrierTransistioningException&) {
    return nullptr;
  }
}

void RemoteSession::AddCarrier(CarrierType type, bool activePartner) {
  RunOnStrand(false, [this, type, activePartner] { AddCarrierInternal(type, activePartner); });
}

void RemoteSession::AddCarrierInternal(CarrierType type, bool activePartner) {
  // Weak: the open request lives in the session's own producer table, and a
  // producer that never finishes must not keep the session alive.
  m_CarrierProducers->RequestNewCarrier(
      type, activePartner,
      [weak = std::weak_ptr<RemoteSession>(Self())](CarrierType producedType, const std::shared_ptr<ICarrier>& carrier,
                                                     CarrierActivator activator) {
        std::shared_ptr<RemoteSession> self = weak.lock();
        if (!self) {
          return;
        }
        self->m_Strand->Dispatch(ksstd::MakeDispatcherFunction(
            [self, producedType, carrier, activator = std::move(activator)] {
              self->AddRequestedCarrier(producedType, carrier, activator);
            }));
      });
}

void RemoteSession::AddRequestedCarrier(CarrierType type, const std::shared_ptr<ICarrier>& carrier,
                                        const CarrierActivator& activator) {
  if (!carrier) {
    kslogging::Log(kslogging::Warning, L"RemoteSession[%1%]::AddRequestedCarrier(): request carrier %2% failed!",
                   m_SessionId, ksnetworkprotocol::CarrierTypeToString(type));
    return;
  }
  m_Carriers.InsertCarrier(carrier);
  if (activator) {
    activator(carrier, m_Carriers);
  }
  // Held-back requests may have a carrier now.
  if (!m_Cache.empty()) {
    ResendCachedSendRequests();
  }
}

void RemoteSession::CarrierEnded(CarrierType type, const std::shared_ptr<CarrierDeactivationState>& state,
                                 bool flag) {
  RunOnStrand(false, [this, type, state, flag] { CarrierEndedInternal(type, state, flag); });
}

void RemoteSession::CarrierEndedInternal(CarrierType type, const std::shared_ptr<CarrierDeactivationState>& state,
                                         bool flag) {
  m_Carriers.Remove(type, state, [self = Self(), flag](const std::shared_ptr<ICarrier>& removed) {
    self->m_Strand->Dispatch(
        ksstd::MakeDispatcherFunction([self, removed, flag] { self->CarrierRemoved(removed, flag); }));
  });
}

void RemoteSession::CarrierRemoved(const std::shared_ptr<ICarrier>& removed, bool flag) {
  if (!m_Carriers.GetCarriers().empty()) {
    // What was held back for the ended carrier goes to the carriers left,
    // or fails when none fits.
    if (!m_Cache.empty()) {
      ResendCachedSendRequests();
    }
    return;
  }
  m_Carriers.Shutdown();
  FailCachedSendRequests(error::make_error_code(error::RemoteSessionEnding));
  m_CommandHandler->OnSessionOver();
  m_CommandHandler->Stop(removed, flag);
  m_Manager.RemoveRemoteSession(*this);
  m_CarrierProducers->StopCarrierProducers();
}

void RemoteSession::SetAllowedCarrier(CarrierType type) { m_Carriers.SetAllowedCarrier(type); }

bool RemoteSession::IsCarrierAllowed(CarrierType type) { return m_Carriers.IsCarrierAllowed(type); }

bool RemoteSession::IsCarrierUsable(CarrierType type) { return m_Carriers.IsCarrierOpen(type); }

CarrierType RemoteSession::GetActiveCarrierType() { return m_Carriers.GetActiveCarrier(); }

CarrierType RemoteSession::GetPassiveCarrierType() const { return m_Carriers.GetPassiveCarrierType(); }

ksstd::SignalConnection RemoteSession::SubscribeActiveCarrierChanged(ActiveCarrierChangedCallback callback) {
  return m_Carriers.ConnectActiveCarrierChanged(std::move(callback));
}

void RemoteSession::RequestSwitchToRouterCarrier(const std::function<void(bool)>& completion) {
  m_Carriers.RequestCarrierSwitch(CarrierType::Router, completion);
}

void RemoteSession::ForceDefaultCarrier() { m_Carriers.ForceCarrierSwitch(CarrierType::Router, [](bool) {}, nullptr); }

void RemoteSession::SwitchToServer(const std::string& server) {
  RunOnStrand(true, [this, reason = ksstd::Utf8ToWide(server)] {
    for (const auto& carrier : m_Carriers.GetCarriers()) {
      carrier->CloseWithReason(reason);
    }
  });
}

bool RemoteSession::AreAllCarriersEnding() {
  const auto carriers = m_Carriers.GetCarriers();
  return std::all_of(carriers.begin(), carriers.end(),
                     [](const auto& carrier) { return carrier->IsEnding() || carrier->IsStopping(); });
}

bool RemoteSession::IsRouterCarrierEnding() {
  std::shared_ptr<ICarrier> router = m_Carriers.GetCarrier(CarrierType::Router);
  return !router || router->IsEnding();
}

bool RemoteSession::HasNoCarrierLeft() {
  if (m_Carriers.HasLiveCarrier()) {
    return false;
  }
  for (const auto& state : m_Carriers.GetDeactivationStates()) {
    if (state->GetSupportsEndSession() && !state->GetShutdownGracefully()) {
      return false;
    }
  }
  return true;
}

void RemoteSession::SetShutdownGraceful(CarrierType type) {
  if (std::shared_ptr<ICarrier> carrier = m_Carriers.GetCarrier(type)) {
    carrier->SetShutdownGraceful();
  }
}

void RemoteSession::SetRouterCarrierIP(const IpAddress& address) {
  if (std::shared_ptr<ICarrier> router = m_Carriers.GetCarrier(CarrierType::Router)) {
    router->setIP(address);
  }
}

IpAddress RemoteSession::GetRemoteAddress(CarrierType type) {
  if (std::shared_ptr<ICarrier> carrier = GetCarrierSafe(type)) {
    return carrier->GetIPAddress();
  }
  if (std::shared_ptr<CarrierDeactivationState> state = m_Carriers.GetDeactivationState(type)) {
    return state->GetPeerAddress();
  }
  return IpAddress{};
}

uint16_t RemoteSession::GetDeactivationStateWord(CarrierType type) {
  std::shared_ptr<CarrierDeactivationState> state = m_Carriers.GetDeactivationState(type);
  return state ? state->GetEndSessionReason() : 0;
}

bool RemoteSession::HasDeactivationStateWithWord(uint16_t value) {
  for (const auto& state : m_Carriers.GetDeactivationStates()) {
    if (state->GetEndSessionReason() == value) return true;
  }
  return false;
}

bool RemoteSession::IsUdpToPartnerStateOne() {
  std::shared_ptr<CarrierDeactivationState> state = m_Carriers.GetDeactivationState(CarrierType::UdpToPartner);
  return state && state->GetCloseKind() == 1;
}

std::optional<uint32_t> RemoteSession::GetCarrierKind(CarrierType type) { return m_Carriers.GetCarrierKind(type); }

uint32_t RemoteSession::GetCarrierActiveTime(CarrierType type) { return m_Carriers.GetActiveTime(type); }

int32_t RemoteSession::GetReestablishAttempts(CarrierType type) { return m_Carriers.GetReestablishAttempts(type); }

uint32_t RemoteSession::GetUdpToRouterState() { return static_cast<uint32_t>(m_Carriers.GetUdpToRouterState()); }

uint64_t RemoteSession::GetReadSize() const {
  switch (m_SessionType.load()) {
    case SessionType::Unknown:
      return 1024;
    case SessionType::MainKeepAliveConnection:
    case SessionType::KeepAliveConnection:
      return m_Direction == SessionDirection::Incoming ? 1024 : 65536;
    case SessionType::RoutingSession:
    case SessionType::DirectConnection:
      return 65536;
    default:
      return 8192;
  }
}

int RemoteSession::GetMaxPacketSize() {
  std::shared_ptr<ICarrier> primary = GetCarrierSafe(CarrierType::PrimaryCarrier);
  return primary ? primary->GetMaxPacketSize() : 0;
}

int RemoteSession::GetIPVersion() {
  std::shared_ptr<ICarrier> primary = GetCarrierSafe(CarrierType::PrimaryCarrier);
  return primary ? static_cast<int>(primary->GetIPVersion()) : 0;
}

uint32_t RemoteSession::GetRouterTransportType() {
  std::shared_ptr<ICarrier> router = m_Carriers.GetCarrier(CarrierType::Router);
  return router ? router->GetTransportType() : 0;
}

std::wstring RemoteSession::GetConnectionType() {
  std::shared_ptr<ICarrier> router = m_Carriers.GetCarrier(CarrierType::Router);
  if (!router) {
    return {};
  }
  const uint32_t transport = router->GetTransportType();
  if (transport != 1 && transport != 2 && transport != 4) {
    kslogging::Log(kslogging::Critical, L"RemoteSession[%1%]::GetConnectionType(): unknown type %2%", m_SessionId,
                   transport);
  }
  return router->GetCarrierKindName();
}

std::wstring RemoteSession::GetRouterConnectionText() {
  std::shared_ptr<ICarrier> router = m_Carriers.GetCarrier(CarrierType::Router);
  std::shared_ptr<IConnection> connection = router ? router->GetFirstConnection() : nullptr;
  return connection ? ksstd::Utf8ToWide(connection->GetRemoteHost()) : std::wstring();
}

uint32_t RemoteSession::GetRouterQueueValue() {
  if (std::shared_ptr<ICarrier> router = m_Carriers.GetCarrier(CarrierType::Router)) {
    return router->GetQueueStatistics().extra;
  }
  std::shared_ptr<CarrierDeactivationState> state = m_Carriers.GetDeactivationState(CarrierType::Router);
  return state ? state->GetQueueStatisticsValue() : 0;
}

bool RemoteSession::DidRouterCarrierEndGracefully() {
  if (std::shared_ptr<ICarrier> router = m_Carriers.GetCarrier(CarrierType::Router)) {
    return router->IsShutdownGraceful() || router->WasEndSessionReceived();
  }
  std::shared_ptr<CarrierDeactivationState> state = m_Carriers.GetDeactivationState(CarrierType::Router);
  return state && state->GetShutdownGracefully();
}

ConnectionSnapshot RemoteSession::GetConnectionSnapshot(CarrierType type) {
  return m_Carriers.GetConnectionSnapshot(type);
}

void RemoteSession::SetCongestionControlReceiver(std::weak_ptr<ICongestionNoticeReceiver> receiver) {
  for (const auto& carrier : m_Carriers.GetCarriers()) {
    carrier->SetCongestionControlReceiver(receiver);
  }
}

void RemoteSession::ResetCongestionControlReceiver() {
  for (const auto& carrier : m_Carriers.GetCarriers()) {
    carrier->ResetCongestionControlReceiver();
  }
}

// ---------------------------------------------------------------------------
// Statistics

uint64_t RemoteSession::GetConnectionCount() {
  uint64_t count = 0;
  for (const auto& carrier : m_Carriers.GetCarriers()) count += carrier->GetConnectionCount();
  return count;
}

void RemoteSession::UpdateRates() {
  for (const auto& carrier : m_Carriers.GetCarriers()) carrier->UpdateRates();
}

ConnectionStatisticsSum RemoteSession::GetConnectionStatistics() {
  ConnectionStatisticsSum sum;
  for (const auto& carrier : m_Carriers.GetCarriers()) {
    const ConnectionStatisticsSum one = carrier->GetConnectionStatistics();
    sum.bytesReceived += one.bytesReceived;
    sum.bytesSent += one.bytesSent;
    sum.receiveRate += one.receiveRate;
    sum.sendRate += one.sendRate;
  }
  return sum;
}

uint64_t RemoteSession::GetByteCountI() {
  uint64_t sum = 0;
  for (const auto& carrier : m_Carriers.GetCarriers()) sum += carrier->GetReceivedBytes();
  return sum;
}

uint64_t RemoteSession::GetByteCountO() {
  uint64_t sum = 0;
  for (const auto& carrier : m_Carriers.GetCarriers()) sum += carrier->GetSentBytes();
  return sum;
}

uint64_t RemoteSession::GetTransferRateI() {
  uint64_t sum = 0;
  for (const auto& carrier : m_Carriers.GetCarriers()) sum += carrier->GetReceiveRate();
  return sum;
}

uint64_t RemoteSession::GetTransferRateO() {
  uint64_t sum = 0;
  for (const auto& carrier : m_Carriers.GetCarriers()) sum += carrier->GetSendRate();
  return sum;
}

RemoteSessionInfo RemoteSession::GetRemoteSessionInfo() {
  RemoteSessionInfo info;
  const ConnectionStatisticsSum sum = GetConnectionStatistics();
  info.connectionBytesReceived = sum.bytesReceived;
  info.connectionBytesSent = sum.bytesSent;
  info.connectionReceiveRate = sum.receiveRate;
  info.connectionSendRate = sum.sendRate;
  if (std::shared_ptr<ICarrier> router = m_Carriers.GetCarrier(CarrierType::Router)) {
    info.routerConnectionCount = router->GetConnectionCount();
    info.routerAddress = router->GetIPAddress();
  }
  info.sessionId = m_SessionId;
  info.clientId = m_ClientId.load();
  info.sessionType = m_SessionType.load();
  info.direction = m_Direction;
  info.bytesIn = GetByteCountI();
  info.bytesOut = GetByteCountO();
  info.rateIn = GetTransferRateI();
  info.rateOut = GetTransferRateO();
  const IdentifyRecord ident = GetIdent();
  info.gatewayLevel = ident.gatewayLevel;
  info.identWord24 = ident.supportedFeaturesBuddy;
  info.identWord28 = ident.secondFeatures;
  info.millisecondsSinceCreation = m_Clock() - m_CreationTime;
  for (uint32_t type = 0; type < info.carrierValues.size(); ++type) {
    info.carrierValues[type] = m_Carriers.GetActiveTime(static_cast<CarrierType>(type));
  }
  return info;
}

void RemoteSession::SetBandwithEstimatorResult(const BandwidthTestResult& result) {
  if (result.testType >= kBandwidthTestTypeCount) {
    kslogging::Log(kslogging::Error, L"RemoteSession[%1%]::SetBandwithEstimatorResult(): unexpected test type %2%",
                   m_SessionId, result.testType);
    return;
  }
  {
    std::lock_guard lock(m_ResultsMutex);
    m_BandwidthResults[result.testType] = result;
  }
  BandwidthResultCallback callback;
  {
    std::lock_guard lock(BandwidthCallbackMutex());
    callback = BandwidthCallback();
  }
  if (callback) {
    callback(Self());
    return;
  }
  kslogging::Log(kslogging::Error, L"RemoteSession[%1%]::SetBandwithEstimatorResult(): Callback not set", m_SessionId);
}

BandwidthTestResult RemoteSession::GetBandwidthEstimatorResult(uint32_t testType) const {
  if (testType >= kBandwidthTestTypeCount) {
    return BandwidthTestResult{testType, 0, 0, 0};
  }
  std::lock_guard lock(m_ResultsMutex);
  return m_BandwidthResults[testType];
}

// ---------------------------------------------------------------------------
// Ending

void RemoteSession::DisconnectAndEndSession(EndSessionReason reason) {
  RunOnStrand(false, [this, reason] { DisconnectAndEndSessionInternal(reason); });
}

void RemoteSession::DisconnectAndEndSessionInternal(EndSessionReason reason) {
  const auto carriers = m_Carriers.GetCarriers();
  if (carriers.empty()) {
    kslogging::Log(kslogging::Verbose, L"RemoteSession[%1%]::DisconnectAndEndSessionInternal: no carriers", m_SessionId);
    FailCachedSendRequests(error::make_error_code(error::RemoteSessionEnding));
    m_Manager.RemoveRemoteSession(*this);
    m_CarrierProducers->StopCarrierProducers();
    return;
  }
  const int64_t ownId = OwnDeviceId();
  for (const auto& carrier : carriers) {
    carrier->StopCarrier(reason, ownId);
  }
}

void RemoteSession::EndRemoteSession(bool flag) {
  RunOnStrand(false, [this, flag] { EndRemoteSessionInternal(flag); });
}

void RemoteSession::EndRemoteSessionInternal(bool flag) {
  for (const auto& carrier : m_Carriers.GetCarriers()) {
    carrier->EndCarrier(flag, nullptr);
  }
}

}  // namespace ksasiolib
