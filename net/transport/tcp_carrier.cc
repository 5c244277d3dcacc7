#include "net/transport/tcp_carrier.h"

#include "base/little_endian.h"
#include "base/log_format.h"
#include "base/string_conversion.h"
#include "net/transport/carrier_reconnect_logic.h"
#include "net/transport/ccommand.h"
#include "net/transport/command_type.h"
#include "net/transport/connection_base.h"
#include "net/transport/connection_container.h"
#include "net/transport/identify_record.h"
#include "net/transport/process_command_handler.h"
#include "net/transport/remote_session_manager.h"
#include "net/transport/tcp_connection.h"

namespace ksasiolib {


namespace {

class TcpReconnectLogicAdapter final : public ITcpReconnectLogic {
 public:
  explicit TcpReconnectLogicAdapter(std::unique_ptr<CarrierReconnectLogic> logic) : m_Logic(std::move(logic)) {}
  bool StartReconnectAsClient(const std::shared_ptr<ICarrier>& carrier, const Target& target,
                              std::function<void()> ready) override {
    return m_Logic->StartReconnectAsClient(carrier, target.host, target.port, target.portKind, target.protocol,
                                           std::move(ready), std::nullopt, target.immediate);
  }
  void ReconnectSucceeded() override { m_Logic->ReconnectSucceeded(); }
  void FinishReconnectAsServer(uint32_t ackNumber, const std::shared_ptr<IRemoteSession>& session) override {
    m_Logic->FinishReconnectAsServer(ackNumber, session);
  }
  void SetReconnecting() override { m_Logic->SetReconnecting(); }
  bool IsReconnecting() const override { return m_Logic->IsReconnecting(); }
  uint64_t GetTotalReconnectCount() const override { return m_Logic->GetTotalReconnectCount(); }
  void CancelReconnect() override { m_Logic->CancelReconnect(); }

 private:
  std::unique_ptr<CarrierReconnectLogic> m_Logic;
};

}  // namespace

std::unique_ptr<ITcpReconnectLogic> MakeTcpReconnectLogic(std::unique_ptr<CarrierReconnectLogic> logic) {
  if (!logic) return nullptr;
  return std::make_unique<TcpReconnectLogicAdapter>(std::move(logic));
}

bool ConstantTimeEqual(const std::vector<unsigned char>& a, const std::vector<unsigned char>& b) {
  if (a.size() != b.size()) {
    return false;
  }
  unsigned char difference = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    difference = static_cast<unsigned char>(difference | (a[i] ^ b[i]));
  }
  return difference == 0;
}

TcpCarrier::TcpCarrier(CarrierArgs args, std::unique_ptr<ITcpReconnectLogic> reconnectLogic,
                       uint32_t ackAfterNumCmds, uint64_t maxBytesPerWrite, Clock clock)
    : TcpCarrierBase(std::move(args), ackAfterNumCmds, maxBytesPerWrite, std::move(clock)),
      m_ReconnectLogic(std::move(reconnectLogic)) {
  if (IRemoteSessionManager* registry = GetRegistry()) {
    registry->IncrementConnectionKindCount(1);
  }
}

TcpCarrier::~TcpCarrier() {
  if (IRemoteSessionManager* registry = GetRegistry()) {
    registry->DecrementConnectionKindCount(1);
  }
}

// ---- connection ------------------------------------------------------------

bool TcpCarrier::SendPackedBuffer(std::vector<std::shared_ptr<ICmdBuffer>> buffers, uint64_t count,
                                  std::vector<WriteCompletion> handlers) {
  const uint64_t connections = GetConnectionCount();
  if (connections > 1) {
    kslogging::Log(kslogging::Error, L"TcpCarrier[%1%]::SendRawData: %2% connections", GetSessionId(), connections);
  }
  std::shared_ptr<IConnection> connection = GetFirstConnection();
  if (!connection) {
    return false;
  }
  MoveSendQueueToCurrentSendQueue(count);
  if (buffers.size() == 1) {
    IConnection::HandlerList list;
    for (WriteCompletion& handler : handlers) list.push_back(std::move(handler));
    connection->SendRawData(std::move(buffers.front()), std::move(list));
    return true;
  }
  IConnection::Handler completion;
  if (handlers.size() == 1) {
    completion = std::move(handlers.front());
  } else {
    completion = [handlers = std::move(handlers)](const boost::system::error_code& error) {
      for (const WriteCompletion& handler : handlers) {
        if (handler) handler(error);
      }
    };
  }
  connection->SendRawData(std::move(buffers), std::move(completion));
  return true;
}

bool TcpCarrier::SendRawData(std::shared_ptr<ICmdBuffer> buffer, uint32_t commandCount,
                             CarrierCompletionHandler completion) {
  std::shared_ptr<IConnection> connection = GetFirstConnection();
  if (!connection) {
    return false;
  }
  (void)commandCount;
  connection->SendRawData(std::move(buffer), IConnection::Handler(std::move(completion)));
  return true;
}

bool TcpCarrier::isPort443() const {
  const uint64_t connections = GetConnectionCount();
  if (connections > 1) {
    kslogging::Log(kslogging::Error, L"TcpCarrier[%1%]::isPort443: %2% connections", GetSessionId(), connections);
  }
  auto connection = std::dynamic_pointer_cast<ConnectionBase>(GetFirstConnection());
  if (!connection) {
    return false;
  }
  return connection->GetPortKind() == ConnectionPortKind::Port443 ||
         connection->GetProtocol() == ConnectionProtocol::Port443 ||
         connection->GetProtocol() == ConnectionProtocol::Port443Ssl;
}

uint32_t TcpCarrier::GetCarrierKind() const { return isPort443() ? 4 : 0; }

std::wstring TcpCarrier::GetCarrierKindName() const { return isPort443() ? L"Port443" : L"Tcp"; }

bool TcpCarrier::StartRead() {
  std::shared_ptr<IRemoteSession> session = GetRemoteSession();
  if (session && session->GetDirection() != SessionDirection::Outgoing) {
    kslogging::Log(kslogging::Error, L"TcpCarrier[%1%]::StartRead: connection direction is %2%", GetSessionId(),
        static_cast<int>(session->GetDirection()));
  }
  const uint64_t connections = GetConnectionCount();
  if (connections > 1) {
    kslogging::Log(kslogging::Error, L"TcpCarrier[%1%]::StartRead: %2% connections", GetSessionId(), connections);
  }
  std::shared_ptr<IConnection> connection = GetFirstConnection();
  if (!connection) {
    return false;
  }
  connection->StartRead();
  return true;
}

bool TcpCarrier::IsReconnectEnabled() const {
  std::shared_ptr<IRemoteSession> session = GetRemoteSession();
  if (!session || !SupportsEndSession() || !session->HasFlags(tcpcarrier::kSessionFlagReconnect)) {
    return false;
  }
  IProcessCommandHandler* handler = session->GetProcessCommandHandler();
  return handler != nullptr && handler->IsReconnectAllowed();
}

void TcpCarrier::ReceiveKeepAliveBeep() {
  std::shared_ptr<IRemoteSession> session = GetRemoteSession();
  if (session && session->GetDirection() == SessionDirection::Incoming) {
    SendCCommandAsync(CCommand(CMD_KEEPALIVEBEEP, uint64_t{0}), nullptr, nullptr);
    return;
  }
  const uint64_t connections = GetConnectionCount();
  if (connections > 1) {
    kslogging::Log(kslogging::Error,
                   L"TcpCarrier[%1%]::ReceiveKeepAliveBeep: %2% connections", GetSessionId(), connections);
  }
  // Our own beep was answered: the connection need not give up on the peer.
  if (auto connection = std::dynamic_pointer_cast<CTcpConnection>(GetFirstConnection())) {
    connection->CancelKeepAliveBeepTimer();
  }
}

void TcpCarrier::CloseWithReason(const std::wstring& reason) {
  m_ReconnectAddress = ksstd::WideToUtf8(reason);
  if (std::shared_ptr<IConnection> connection = GetFirstConnection()) {
    connection->CloseConnection(false);
  }
}

void TcpCarrier::OnEndCarrier() {
  if (m_ReconnectLogic) m_ReconnectLogic->CancelReconnect();
}

void TcpCarrier::OnLastConnectionRemoved() {
  if (m_ReconnectLogic) m_ReconnectLogic->SetReconnecting();
  if (IsReconnectEnabled()) {
    if (IProcessCommandHandler* handler = GetCommandHandler()) {
      handler->OnLastConnectionLost();
    }
  }
}

int TcpCarrier::GetSendMode() const { return m_ReconnectLogic && m_ReconnectLogic->IsReconnecting() ? 1 : 0; }

uint64_t TcpCarrier::GetReconnectCount() const {
  return m_ReconnectLogic ? m_ReconnectLogic->GetTotalReconnectCount() : 0;
}

// ---- reconnect, connecting side ---------------------------------------------

bool TcpCarrier::StartReconnectOutgoing(const std::shared_ptr<IConnection>& oldConnection) {
  if (!m_ReconnectLogic) {
    return false;
  }
  ITcpReconnectLogic::Target target;
  target.immediate = !m_ReconnectAddress.empty();
  target.host = !m_ReconnectAddress.empty() ? m_ReconnectAddress
                                            : (oldConnection ? oldConnection->GetRemoteHost() : std::string());
  if (target.host.empty()) {
    kslogging::Log(kslogging::Critical,
                   L"TcpCarrier[%1%]::StartReconnectOutgoing: remote address not set", GetSessionId());
  }
  if (auto old = std::dynamic_pointer_cast<ConnectionBase>(oldConnection)) {
    target.port = old->GetRemotePort();
    target.portKind = old->GetPortKind();
    target.protocol = old->GetProtocol();
  }
  // A reconnect attempt that never connected has no remote port: the next
  // attempt goes where the last connection that stood went, not to port 0.
  if (target.port != 0) {
    m_LastReconnectPort = target.port;
  } else {
    target.port = m_LastReconnectPort;
  }
  std::weak_ptr<Carrier> weak = shared_from_this();
  std::shared_ptr<ksstd::IDispatcher> strand = GetStrand();
  auto ready = [weak, strand] {
    strand->Dispatch(ksstd::MakeDispatcherFunction([weak] {
      auto self = std::static_pointer_cast<TcpCarrier>(weak.lock());
      if (!self) return;
      self->ResetCommandReader();
      if (self->IsSending()) {
        self->m_ReconnectCommandDeferred = true;
        kslogging::Log(kslogging::Verbose,
                       L"TcpCarrier[%1%]::StartReconnectOutgoing: currently sending", self->GetSessionId());
      } else {
        self->SendReconnectToSession();
      }
      self->m_ReconnectAddress.clear();
    }));
  };
  return m_ReconnectLogic->StartReconnectAsClient(shared_from_this(), target, std::move(ready));
}

void TcpCarrier::SendDeferredReconnectCommand() {
  if (m_ReconnectCommandDeferred) {
    m_ReconnectCommandDeferred = false;
    SendReconnectToSession();
  }
}

void TcpCarrier::SendReconnectToSession() {
  std::shared_ptr<IRemoteSession> session = GetRemoteSession();
  const ReconnectInfo info = session ? session->GetReconnectInfo() : ReconnectInfo{};
  const std::vector<unsigned char> payload = BuildSessionIdRecord(info);
  const uint64_t sessionId = GetSessionId();
  CarrierCompletionHandler sent = [sessionId](const boost::system::error_code& error) {
    kslogging::Log(kslogging::Verbose, L"TcpCarrier[%1%]::SendReconnectToSession: command sent, ec=%2%", sessionId,
        error.value());
  };
  const boost::system::error_code error =
      QueueOwnCommand(CCommand(CMD_RECONNECT_TO_SESSION, payload.data(), payload.size()), std::move(sent), true);
  kslogging::Log(kslogging::Verbose,
                 L"TcpCarrier[%1%]::SendReconnectToSession: started sending CMD_RECONNECT_TO_SESSION",
                 sessionId);
  if (!error) {
    TriggerSend(true);
  }
  if (StartRead()) {
    kslogging::Log(kslogging::Verbose, L"TcpCarrier[%1%]::SendReconnectToSession: started reading", sessionId);
  } else {
    kslogging::Log(kslogging::Warning, L"TcpCarrier[%1%]::SendReconnectToSession: StartRead failed", sessionId);
  }
}

void TcpCarrier::ProcessReconnectToSessionAnswer(const std::vector<unsigned char>& payload) {
  const uint16_t result = payload.size() >= 4 ? ksstd::LoadLittleEndian<uint16_t>(payload.data() + 2) : 0;
  if (result == kReconnectAccepted) {
    if (!m_ReconnectLogic || !m_ReconnectLogic->IsReconnecting()) {
      // Only the answer to our own reconnect may resend the SendCache; any
      // other would put commands on the wire twice.
      kslogging::Log(kslogging::Warning,
                     L"TcpCarrier[%1%]::ProcessReconnectToSessionAnswer(): unexpected answer, ignored",
                     GetSessionId());
      return;
    }
    kslogging::Log(kslogging::Info,
        L"TcpCarrier[%1%]::ProcessReconnectToSessionAnswer(): Reconnect was successful with client %2%. "
        L"SendQueueEmpty: %3%",
        GetSessionId(), GetClientID(), IsSendQueueEmpty());
    m_ReconnectLogic->ReconnectSucceeded();
    ResendSendCache();
    TriggerSend(false);
    if (IProcessCommandHandler* handler = GetCommandHandler()) {
      handler->OnReconnectSucceeded();
    }
    return;
  }
  kslogging::Log(kslogging::Warning,
                 L"TcpCarrier[%1%]::ProcessReconnectToSessionAnswer(): Reconnect failed with client %2%",
                 GetSessionId(), GetClientID());
  EndCarrier(true, nullptr);
}

// ---- reconnect, accepting side ----------------------------------------------

CCommand TcpCarrier::ReconnectAnswer(uint16_t result) {
  unsigned char bytes[4];
  ksstd::StoreLittleEndian<uint16_t>(bytes, sizeof(bytes));
  ksstd::StoreLittleEndian<uint16_t>(bytes + 2, result);
  return CCommand(CMD_RECONNECT_TO_SESSION_ANSWER, bytes, sizeof(bytes));
}

void TcpCarrier::Refuse() { SendCCommandAsync(ReconnectAnswer(kReconnectRefused), nullptr, nullptr); }

bool TcpCarrier::AcceptReconnect(const ReconnectInfo& presented, const ReconnectInfo& expected,
                                 TcpCarrier& oldCarrier) {
  if (oldCarrier.m_FailedReconnects.load() >= kMaxFailedReconnects) {
    kslogging::Log(kslogging::Warning, L"TcpCarrier[%1%]::ProcessReconnectToSession(): session %2% refuses reconnects",
        GetSessionId(), expected.sessionNumber);
    return false;
  }
  // Without its 16-byte key a session cannot tell its partner from anyone
  // who guessed the session number and the check value.
  const bool keyed = expected.key.size() == kReconnectKeySize && presented.key.size() == kReconnectKeySize;
  const bool keyMatches = keyed && ConstantTimeEqual(presented.key, expected.key);
  if (keyMatches && presented.checkValue == expected.checkValue) {
    return true;
  }
  const uint32_t failed = ++oldCarrier.m_FailedReconnects;
  kslogging::Log(kslogging::Warning,
                 L"TcpCarrier[%1%]::ProcessReconnectToSession(): reconnect to session %2% refused (%3%)",
                 GetSessionId(), expected.sessionNumber, failed);
  return false;
}

void TcpCarrier::ProcessReconnectToSession(const CCommand& command) {
  const auto [length, data] = command.GetData();
  const std::optional<ReconnectInfo> presented = ReadSessionIdRecord(data, static_cast<std::size_t>(length));
  IRemoteSessionManager* registry = GetRegistry();
  std::shared_ptr<IRemoteSession> oldSession =
      presented && registry ? registry->FindBySessionNumber(presented->sessionNumber) : nullptr;
  if (oldSession && oldSession != GetRemoteSession()) {
    auto oldCarrier = std::dynamic_pointer_cast<TcpCarrier>(oldSession->GetCarrier(GetCarrierType()));
    // An old carrier that already ended could not take the connection over.
    if (oldCarrier && !oldCarrier->IsEnding() &&
        (oldCarrier->GetTransportType() == 1 || oldCarrier->GetTransportType() == 4) &&
        AcceptReconnect(*presented, oldSession->GetReconnectInfo(), *oldCarrier)) {
      RedirectConnection(oldCarrier, oldSession->GetReadSize());
      return;
    }
  }
  Refuse();
}

void TcpCarrier::RedirectConnection(const std::shared_ptr<TcpCarrier>& oldCarrier, uint64_t readSize) {
  const std::vector<std::shared_ptr<IConnection>> connections = GetConnections();
  if (connections.size() != 1) {
    kslogging::Log(kslogging::Warning,
                   L"TcpCarrier[%1%]::RedirectConnection(): Carrier has %2% connections", GetSessionId(),
                   connections.size());
    return;
  }
  const std::shared_ptr<IConnection> connection = connections.front();
  // Taken out at once, not through the posted RemoveConnection: ending this
  // carrier below must not stop the connection that now belongs to the old
  // one.
  if (const std::shared_ptr<ConnectionContainer>& container = GetConnectionContainer()) {
    container->RemoveConnection(connection);
  }
  if (std::shared_ptr<IRemoteSession> session = GetRemoteSession()) {
    session->EndRemoteSession(true);
  }
  if (connection->IsClosing()) {
    kslogging::Log(kslogging::Warning, L"TcpCarrier[%1%]::RedirectConnection(): Connection %2% is already closing",
        GetSessionId(), connection->GetConnectionId());
    return;
  }
  kslogging::Log(kslogging::Verbose,
      L"TcpCarrier[%1%]::RedirectConnection(): Closing old connections and assigning new connection[%2%] to old "
      L"carrier",
      GetSessionId(), connection->GetConnectionId());
  const std::vector<std::shared_ptr<IConnection>> oldConnections = oldCarrier->GetConnections();
  oldCarrier->CloseAllConnections();
  connection->SetCarrier(oldCarrier);
  oldCarrier->AddConnection(connection, readSize);
  const uint32_t ackNumber = GetLastAckReceived();
  // Posted, never run inline: it must queue behind what the old
  // connections already handed to the carrier.
  auto handOver = [oldCarrier, ackNumber] {
    oldCarrier->GetStrand()->Post(
        ksstd::MakeDispatcherFunction([oldCarrier, ackNumber] { oldCarrier->HandleReconnectServer(ackNumber); }));
  };
  if (oldConnections.empty()) {
    handOver();
    return;
  }
  // The hand-over resets the old carrier's reader. A broken connection may
  // still be passing on bytes it read before the break (the tail of a
  // half-received frame); once those reach the reader after the reset, the
  // new connection's frames no longer parse. So each old connection is
  // unbound and closed on its own strand first, and the hand-over follows
  // once every one of them has passed that point: what they delivered
  // before is then queued ahead of the reset.
  auto remaining = std::make_shared<std::atomic<std::size_t>>(oldConnections.size());
  for (const std::shared_ptr<IConnection>& old : oldConnections) {
    old->CloseConnection(false);
    // A closed connection refuses the (empty) write at once, on its strand.
    old->SendRawData(std::vector<std::shared_ptr<ICmdBuffer>>(),
                     IConnection::Handler([remaining, handOver](const boost::system::error_code&) {
                       if (remaining->fetch_sub(1) == 1) handOver();
                     }));
  }
}

void TcpCarrier::HandleReconnectServer(uint32_t ackNumber) {
  ResetCommandReader();
  if (ackNumber != 0) {
    HandleAckNumber(ackNumber, 0, CMD_RECONNECT_TO_SESSION);
  }
  if (m_ReconnectLogic) {
    m_ReconnectLogic->FinishReconnectAsServer(GetLastAckReceived(), GetRemoteSession());
  }
  ResendSendCache();
  QueueOwnCommand(ReconnectAnswer(kReconnectAccepted), nullptr, true);
  if (!IsFinalCommandQueued()) {
    QueueOwnCommand(CCommand(CMD_KEEPALIVEBEEP, uint64_t{0}), nullptr, false);
  }
  TriggerSend(true);
  if (IProcessCommandHandler* handler = GetCommandHandler()) {
    handler->OnReconnectTakenOver(GetCarrierType());
  }
}

}  // namespace ksasiolib
