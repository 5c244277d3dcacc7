#include "net/transport/carrier.h"

#include <arpa/inet.h>

#include <algorithm>
#include <functional>
#include <stdexcept>
#include <utility>

#include "base/io_service.h"
#include "base/log_format.h"
#include "net/transport/asio_statistics.h"
#include "net/transport/asiolib_error.h"
#include "net/transport/carrier_deactivation_state.h"
#include "net/transport/carrier_kind.h"
#include "net/transport/ccommand.h"
#include "net/transport/command_type.h"
#include "net/transport/connection_container.h"
#include "net/transport/process_command_handler.h"
#include "net/transport/remote_session.h"

namespace ksasiolib {

namespace {

using kslogging::Log;

bool IsFinalCommand(uint16_t type) {
  return type == CMD_DISCONNECT || type == CMD_TIMEOUT || type == CMD_DISCONNECT_SWITCHEDTOUDP ||
         type == CMD_ENDSESSION;
}

// Still accepted for sending after the final command was queued: the
// acknowledgements that finish the handshake and the reconnect pair.
bool PassesFinalCommand(uint16_t type) {
  return type == CMD_ACK || type == CMD_RECONNECT_TO_SESSION || type == CMD_RECONNECT_TO_SESSION_ANSWER;
}

bool IsZeroAddress(const IpAddress& address) {
  const std::size_t count = address.family == IpAddress::Family::V4 ? 4 : 16;
  return std::all_of(address.bytes.begin(), address.bytes.begin() + count, [](uint8_t b) { return b == 0; });
}

// IPv4 compares the four bytes, IPv6 the sixteen bytes and the scope.
bool SameAddress(const IpAddress& a, const IpAddress& b) {
  if (a.family != b.family) return false;
  switch (a.family) {
    case IpAddress::Family::Unspecified:
      return true;
    case IpAddress::Family::V4:
      return std::equal(a.bytes.begin(), a.bytes.begin() + 4, b.bytes.begin());
    case IpAddress::Family::V6:
      return a.bytes == b.bytes && a.scopeId == b.scopeId;
  }
  return false;
}

std::wstring IpVersionText(uint32_t version) {
  switch (version) {
    case 0:
      return L"";
    case 1:
      return L"v4";
    case 2:
      return L"v6";
    default:
      return std::to_wstring(version);
  }
}

std::shared_ptr<kstimeutils::ITickCount64> SystemTick() {
  return std::shared_ptr<kstimeutils::ITickCount64>(kstimeutils::CreateTickCount64().as_nullable().release());
}

std::shared_ptr<ksstd::IDispatcher> SharedPool() {
  return std::shared_ptr<ksstd::IDispatcher>(ksasyncwrapper::AsioIOServiceRef::GetDefault().release());
}

}  // namespace

std::wstring DisconnectReasonToString(uint16_t reason) {
  switch (reason) {
    case 0:
      return L"Invalid";
    case 1:
      return L"UserDisconnect";
    case kEndSessionReasonKeepAliveTimeout:
      return L"KeepAliveTimeout";
    case kEndSessionReasonSessionTimeout:
      return L"SessionTimeout";
    case kEndSessionReasonSwitchToUdp:
      return L"DisconnectSwitchToUDP";
    default:
      return std::to_wstring(reason);
  }
}

std::wstring TransportTypeToString(uint32_t transportType) {
  switch (transportType) {
    case 0:
      return L"Type_Unknown";
    case 1:
      return L"Type_Tcp";
    case 2:
      return L"Type_Http";
    case 3:
      return L"Type_Udp";
    case 4:
      return L"Type_WebSocket";
    case 5:
      return L"Type_WebRtcLossless";
    default:
      return L"Type_?";
  }
}

std::wstring IpAddressToString(const IpAddress& address) {
  char text[INET6_ADDRSTRLEN] = {};
  switch (address.family) {
    case IpAddress::Family::Unspecified:
      return L"";
    case IpAddress::Family::V4:
      inet_ntop(AF_INET, address.bytes.data(), text, sizeof(text));
      break;
    case IpAddress::Family::V6:
      inet_ntop(AF_INET6, address.bytes.data(), text, sizeof(text));
      break;
  }
  std::wstring result(text, text + std::char_traits<char>::length(text));
  if (address.family == IpAddress::Family::V6 && address.scopeId != 0) {
    result += L"%" + std::to_wstring(address.scopeId);
  }
  return result;
}

// ---------------------------------------------------------------------------
// Construction

Carrier::Carrier(CarrierArgs args)
    : m_CongestionControl(this, 0, 0, args.tickSource ? args.tickSource : (args.tickSource = SystemTick())),
      m_RemoteSession(std::move(args.session)),
      m_Registry(args.registry),
      m_Strand(args.strand ? std::move(args.strand) : (m_RemoteSession ? m_RemoteSession->GetStrand() : nullptr)),
      m_IoService(args.ioService ? std::move(args.ioService) : SharedPool()),
      m_Statistics(args.statistics),
      m_TickSource(std::move(args.tickSource)) {
  if (args.timerFactory == nullptr || !m_Strand) {
    throw std::invalid_argument("Carrier needs a timer factory and a strand");
  }
  m_AckTimer = args.timerFactory->Create();
  m_BandwidthTimer = args.timerFactory->Create();
  m_ShutdownTimer = args.timerFactory->Create();
  m_LastRateUpdate = m_TickSource->GetMilliseconds();
}

Carrier::~Carrier() {
  if (m_DiscardedUnsent != 0 || m_DiscardedReceived != 0) {
    Log(kslogging::Warning,
        L"Carrier[%1%]::~Carrier(): Discarded %2%/%3% commands, ClientID %4%, ShutdownGracefully %5%, %6%",
        GetSessionId(), m_DiscardedUnsent, m_DiscardedReceived, GetClientID(), m_ShutdownGracefully.load(),
        SessionTypeName());
  }
  if (m_Connections) {
    m_Connections->ClearConnections();
  }
}

void Carrier::SetConnectionContainer(std::shared_ptr<ConnectionContainer> container) {
  m_Connections = std::move(container);
}

// ---------------------------------------------------------------------------
// Small helpers

uint64_t Carrier::GetSessionId() const { return m_RemoteSession ? m_RemoteSession->GetRemoteSessionID() : 0; }

uint64_t Carrier::GetClientID() const {
  const int64_t id = m_RemoteSession ? m_RemoteSession->GetClientID() : 0;
  return id > 0 ? static_cast<uint64_t>(id) : 0;
}

std::wstring Carrier::SessionTypeName() const {
  return m_RemoteSession ? SessionTypeToString(m_RemoteSession->GetSessionType()) : std::wstring();
}

IProcessCommandHandler* Carrier::GetCommandHandler() const {
  return m_RemoteSession ? m_RemoteSession->GetProcessCommandHandler() : nullptr;
}

void Carrier::CallHandler(const Handler& handler, const boost::system::error_code& error) const {
  if (!handler) return;
  m_IoService->Post(ksstd::MakeDispatcherFunction([handler, error] { handler(error); }));
}

void Carrier::DispatchOnStrand(std::function<void(Carrier&)> step) {
  std::shared_ptr<Carrier> self = shared_from_this();
  m_Strand->Dispatch(ksstd::MakeDispatcherFunction(
      [self, session = m_RemoteSession, step = std::move(step)] { step(*self); }));
}

void Carrier::PostOnStrand(std::function<void(Carrier&)> step) {
  std::shared_ptr<Carrier> self = shared_from_this();
  m_Strand->Post(ksstd::MakeDispatcherFunction(
      [self, session = m_RemoteSession, step = std::move(step)] { step(*self); }));
}

Carrier::Handler Carrier::OnStrand(std::function<void(Carrier&, const boost::system::error_code&)> step) {
  std::shared_ptr<Carrier> self = shared_from_this();
  return [self, step = std::move(step)](const boost::system::error_code& error) {
    self->m_Strand->Dispatch(ksstd::MakeDispatcherFunction([self, step, error] { step(*self, error); }));
  };
}

std::wstring Carrier::ToString() const { return CarrierKindToString(GetCarrierKind()) + IpVersionText(GetIPVersion()); }

uint32_t Carrier::GetIPVersion() const {
  std::shared_ptr<IConnection> first = GetFirstConnection();
  return first ? first->GetIpVersion() : 0;
}

bool Carrier::SupportsEndSession() const {
  return m_RemoteSession && m_RemoteSession->GetModeFlag() && IsEndSessionCapable();
}

// ---------------------------------------------------------------------------
// Sending

void Carrier::SendCCommandAsync(const CCommand& command, Handler completion, Handler acknowledged) {
  auto shared = std::make_shared<CCommand>(command);
  DispatchOnStrand([shared, completion = std::move(completion), acknowledged = std::move(acknowledged)](Carrier& c) {
    c.SendCCommandInternal(shared, completion, acknowledged);
  });
}

void Carrier::SendCCommandAsync(CCommand&& command, Handler completion, Handler acknowledged) {
  auto shared = std::make_shared<CCommand>(std::move(command));
  DispatchOnStrand([shared, completion = std::move(completion), acknowledged = std::move(acknowledged)](Carrier& c) {
    c.SendCCommandInternal(shared, completion, acknowledged);
  });
}

void Carrier::SendCCommandAsync(const std::vector<CCommand>& commands, Handler completion, Handler acknowledged) {
  auto shared = std::make_shared<std::vector<CCommand>>(commands);
  DispatchOnStrand([shared, completion = std::move(completion), acknowledged = std::move(acknowledged)](Carrier& c) {
    c.SendCmdsInternal(*shared, completion, acknowledged);
  });
}

void Carrier::SendCCommandAsync(std::vector<CCommand>&& commands, Handler completion, Handler acknowledged) {
  auto shared = std::make_shared<std::vector<CCommand>>(std::move(commands));
  DispatchOnStrand([shared, completion = std::move(completion), acknowledged = std::move(acknowledged)](Carrier& c) {
    c.SendCmdsInternal(*shared, completion, acknowledged);
  });
}

void Carrier::PostCCommandAsync(CCommand&& command, Handler completion, Handler acknowledged) {
  auto shared = std::make_shared<CCommand>(std::move(command));
  PostOnStrand([shared, completion = std::move(completion), acknowledged = std::move(acknowledged)](Carrier& c) {
    c.SendCCommandInternal(shared, completion, acknowledged);
  });
}

void Carrier::PostCCommandAsync(const CCommand& command, Handler completion, Handler acknowledged) {
  auto shared = std::make_shared<CCommand>(command);
  PostOnStrand([shared, completion = std::move(completion), acknowledged = std::move(acknowledged)](Carrier& c) {
    c.SendCCommandInternal(shared, completion, acknowledged);
  });
}

void Carrier::PostCCommandAsync(std::vector<CCommand>&& commands, Handler completion, Handler acknowledged) {
  auto shared = std::make_shared<std::vector<CCommand>>(std::move(commands));
  PostOnStrand([shared, completion = std::move(completion), acknowledged = std::move(acknowledged)](Carrier& c) {
    c.SendCmdsInternal(*shared, completion, acknowledged);
  });
}

void Carrier::PostCCommandAsync(const std::vector<CCommand>& commands, Handler completion, Handler acknowledged) {
  auto shared = std::make_shared<std::vector<CCommand>>(commands);
  PostOnStrand([shared, completion = std::move(completion), acknowledged = std::move(acknowledged)](Carrier& c) {
    c.SendCmdsInternal(*shared, completion, acknowledged);
  });
}

void Carrier::SendCCommandInternal(const std::shared_ptr<CCommand>& command, const Handler& completion,
                                   const Handler& acknowledged) {
  const uint16_t type = command->GetType();
  const bool front = type == CMD_RECONNECT_TO_SESSION;
  const boost::system::error_code error = SendCmdHelper(*command, completion, acknowledged, front);
  if (error) {
    CallHandler(completion, error);
    CallHandler(acknowledged, error);
    return;
  }
  TriggerSend(type == CMD_RECONNECT_TO_SESSION || type == CMD_RECONNECT_TO_SESSION_ANSWER);
}

void Carrier::SendCmdsInternal(const std::vector<CCommand>& commands, const Handler& completion,
                               const Handler& acknowledged) {
  // Nothing to send is done at once; a caller waiting for the list's
  // completion must not wait forever.
  if (commands.empty()) {
    CallHandler(completion, {});
    CallHandler(acknowledged, {});
    return;
  }
  std::size_t lossTolerant = 0;
  boost::system::error_code result;
  for (std::size_t i = 0; i < commands.size(); ++i) {
    result = SendCmdHelper(commands[i], nullptr, nullptr, false);
    if (result) {
      break;
    }
    if (commands[i].IsLossTolerant()) {
      ++lossTolerant;
    }
  }
  if (result) {
    // The handlers stand for the whole list: a refusal anywhere in it is the
    // list's result. What was queued before the refusal still goes out.
    CallHandler(completion, result);
    CallHandler(acknowledged, result);
    TriggerSend(false);
    return;
  }
  if (lossTolerant > 0 && GetCarrierType() != ksnetworkprotocol::CarrierType::Router) {
    // Loss-tolerant commands are never acknowledged on these paths: both
    // handlers complete now.
    CallHandler(completion, result);
    CallHandler(acknowledged, result);
    TriggerSend(false);
    return;
  }
  if (IsSendQueueEmpty()) {
    Log(kslogging::Warning, L"Carrier[%1%]::SendCmdsInternal(): SendQueue is empty, Ending %2%", GetSessionId(),
        m_Ending.load());
    // No queued command carries the handlers; they must not be reported as
    // delivered.
    CallHandler(completion, error::WrongState);
    CallHandler(acknowledged, error::WrongState);
    return;
  }
  AddSendHandlers(completion, acknowledged, lossTolerant > 0);
  TriggerSend(false);
}

boost::system::error_code Carrier::SendCmdHelper(const CCommand& command, Handler completion, Handler acknowledged,
                                                 bool front) {
  const uint16_t type = command.GetType();
  if (m_Ending) {
    Log(kslogging::Verbose,
        L"Carrier[%1%]::SendCmdHelper(): Command %2% was not sent because RemoteSession is already ending.",
        GetSessionId(), CommandTypeToString(type));
    ++m_DiscardedUnsent;
    return error::RemoteSessionEnding;
  }
  if (m_FinalCommandQueued && !PassesFinalCommand(type)) {
    Log(kslogging::Verbose,
        L"Carrier[%1%]::SendCmdHelper(): Command %2% was not sent because final command (%3%) was already sent. "
        L"Reason: %4%, SupportsEndSession: %5%, EndSessionReceived: %6%, Ending: %7%, LastCmdSent: %8%, "
        L"FinalCmdWasAcknowledged: %9%, FinalAckWasSent: %10%, ShutdownGracefully: %11%",
        GetSessionId(), CommandTypeToString(type), CommandTypeToString(m_FinalCommandType),
        DisconnectReasonToString(m_EndSessionReason), SupportsEndSession(), m_EndSessionReceived.load(),
        m_Ending.load(), m_LastCmdSent, m_FinalCmdWasAcknowledged, m_FinalAckWasSent, m_ShutdownGracefully.load());
    ++m_DiscardedAfterFinal;
    return error::FinalCommandQueued;
  }
  if (IsFinalCommand(type)) {
    m_FinalCommandQueued = true;
    m_FinalCommandType = type;
  }
  return SendCmdHelperInternal(command, std::move(completion), std::move(acknowledged), front);
}

void Carrier::TriggerSend(bool urgent) {
  if (IsSendQueueEmpty() || m_Sending || (GetSendMode() == 1 && !urgent) || m_Ending) {
    return;
  }
  m_Sending = true;
  SendCompleteQueue(urgent);
}

void Carrier::ResendSendCache() { Log(kslogging::Critical, L"Carrier::ResendSendCache: not implemented!"); }

// ---------------------------------------------------------------------------
// Connections

void Carrier::AddConnection(const std::shared_ptr<IConnection>& connection, uint64_t readSize) {
  if (!m_Connections || !connection) return;
  m_Connections->AddConnection(connection, readSize);
  setIP(connection->GetEndpointInfo());
}

void Carrier::RemoveConnection(const std::shared_ptr<IConnection>& connection) {
  PostOnStrand([connection](Carrier& c) {
    if (c.m_Connections && c.m_Connections->RemoveConnection(connection)) {
      c.PostOnStrand([connection](Carrier& carrier) { carrier.LastConnectionRemoved(connection); });
    }
  });
}

void Carrier::LastConnectionRemoved(const std::shared_ptr<IConnection>& connection) {
  if (m_Connections && m_Connections->HasConnections()) {
    Log(kslogging::Critical, L"Carrier[%1%]::LastConnectionRemoved: %2% connections remaining", GetSessionId(),
        m_Connections->GetConnectionCount());
  }
  // Once the end-of-session handshake runs, a closed link ends the carrier
  // rather than being waited out or reconnected: the partner's final
  // acknowledgement and its close arrive together, and the close may be seen
  // first.
  const bool handshakeRunning = m_Stopping.load() || m_EndSessionSent.load() || m_EndSessionReceived.load();
  if (!m_ShutdownGracefully && !m_Ending && !handshakeRunning &&
      (SupportsEndSession() || GetTransportType() == 2)) {
    if (m_RemoteSession && m_RemoteSession->GetDirection() != SessionDirection::Outgoing) {
      OnLastConnectionRemoved();
      if (m_Connections) {
        const std::chrono::microseconds wait = IsReconnectEnabled() ? kReconnectWait : kNoReconnectWait;
        m_Connections->StartTimer(wait, OnStrand([](Carrier& c, const boost::system::error_code& error) {
                                    c.LastConnectionRemovedTimerHandler(error);
                                  }));
        return;
      }
    } else if (StartReconnectOutgoing(connection)) {
      if (IProcessCommandHandler* handler = GetCommandHandler()) {
        handler->OnOutgoingReconnectStarted();
      }
      return;
    }
  }
  EndCarrier(true, connection);
}

void Carrier::LastConnectionRemovedTimerHandler(const boost::system::error_code& error) {
  if (error) return;
  Log(kslogging::Info,
      L"Carrier[%1%]::LastConnectionRemovedTimerHandler(): RemoteSession was terminated forcibly. SessionID: %2% "
      L"ClientID: %3%",
      GetSessionId(), m_RemoteSession ? m_RemoteSession->GetReconnectInfo().sessionNumber : 0, GetClientID());
  if (IProcessCommandHandler* handler = GetCommandHandler()) {
    handler->OnReconnectWaitExpired();
  }
  EndCarrier(true, nullptr);
}

std::vector<std::shared_ptr<IConnection>> Carrier::GetConnections() const {
  return m_Connections ? m_Connections->GetConnections() : std::vector<std::shared_ptr<IConnection>>{};
}

uint64_t Carrier::GetConnectionCount() const { return m_Connections ? m_Connections->GetConnectionCount() : 0; }

std::shared_ptr<IConnection> Carrier::GetFirstConnection() const {
  return m_Connections ? m_Connections->GetFirstConnection() : nullptr;
}

void Carrier::SetReadSize(uint64_t size) {
  if (m_Connections) m_Connections->SetReadBufferSize(size);
}

void Carrier::CloseAllConnections() {
  for (const std::shared_ptr<IConnection>& connection : GetConnections()) {
    m_Connections->RemoveConnection(connection);
    connection->SetCarrier(nullptr);
  }
}

void Carrier::ForwardToConnection(const std::function<void(IConnection&)>& request) {
  if (std::shared_ptr<IConnection> first = GetFirstConnection()) {
    request(*first);
  }
}

ConnectionStatisticsSum Carrier::GetConnectionStatistics() const {
  return m_Connections ? m_Connections->GetStatistics() : ConnectionStatisticsSum{};
}

ConnectionSnapshot Carrier::GetConnectionSnapshot() const {
  ConnectionSnapshot snapshot;
  snapshot.receivedBytes = m_ReceivedBytes.load();
  snapshot.sentBytes = m_SentBytes.load();
  std::lock_guard lock(m_AddressMutex);
  snapshot.hasIPv4 = m_HasIPv4Address;
  snapshot.hasIPv6 = m_HasIPv6Address;
  return snapshot;
}

// ---------------------------------------------------------------------------
// Receiving

void Carrier::ReceiveCCommand(std::shared_ptr<ICmdBuffer> bytes) {
  if (!bytes) return;
  PostOnStrand([bytes](Carrier& c) {
    const uint64_t size = bytes->GetSize();
    c.m_ReceivedBytes.fetch_add(size);
    if (c.m_Statistics != nullptr) {
      c.m_Statistics->AddToCounter(kCounterTransferRateInCCmd, size);
    }
    c.ProcessReceivedBuffer(bytes);
  });
}

void Carrier::ProcessCommand(const CCommand& command) {
  const uint16_t type = command.GetType();
  if (m_Ending && type != CMD_ENDSESSION && type != CMD_DISCONNECT) {
    ++m_DiscardedReceived;
    Log(kslogging::Verbose,
        L"Carrier[%1%]::ProcessCommand(): RemoteSession is already ending. ClientID %2%, IP %3%, %4%, CCommand %5% "
        L"(%6% Bytes)",
        GetSessionId(), GetClientID(), GetIP(), SessionTypeName(), CommandTypeToString(type), command.GetLength());
    return;
  }
  if (!AcceptReceivedCommand(command)) {
    Log(kslogging::Warning, L"Carrier[%1%]::ProcessCommand(): Discarding Command %2%, Length %3%", GetSessionId(),
        CommandTypeToString(type), command.GetLength());
    return;
  }
  if (type == CMD_BANDWIDTH_TEST && m_BandwidthEstimator) {
    ReceiveBandwidthTestCommand(command);
    return;
  }
  if (m_RemoteSession) {
    m_RemoteSession->ProcessCommand(command, GetCarrierType());
  }
}

void Carrier::ReceiveKeepAliveBeep() {}

void Carrier::ProcessReconnectToSession(const CCommand&) {
  Log(kslogging::Critical, L"Carrier::ProcessReconnectToSession unexpected type=%1%", GetTransportType());
}

void Carrier::ProcessReconnectToSessionAnswer(const std::vector<unsigned char>&) {
  Log(kslogging::Critical, L"Carrier::ProcessReconnectToSessionAnswer unexpected type=%1%", GetTransportType());
}

// ---------------------------------------------------------------------------
// Statistics

void Carrier::UpdateRates() {
  const uint64_t now = m_TickSource->GetMilliseconds();
  uint64_t last = m_LastRateUpdate.load();
  // Also refuses a clock that went backwards: the interval is never zero or
  // negative.
  if (now < last || now - last < 1000) {
    return;
  }
  const uint64_t elapsed = now - last;
  if (!m_LastRateUpdate.compare_exchange_strong(last, now)) {
    return;
  }
  const uint64_t received = m_ReceivedBytes.load();
  const uint64_t sent = m_SentBytes.load();
  const uint64_t previousReceived = m_PreviousReceived.exchange(received);
  const uint64_t previousSent = m_PreviousSent.exchange(sent);
  m_ReceiveRate = (received - previousReceived) * 1000 / elapsed;
  m_SendRate = (sent - previousSent) * 1000 / elapsed;
}

bool Carrier::Activate() {
  m_ActiveSince = m_TickSource->GetMilliseconds();
  m_ActiveClockRunning = true;
  return ActivateCarrierInternal();
}

void Carrier::StopActiveTime() {
  if (!m_ActiveClockRunning) return;
  const uint64_t now = m_TickSource->GetMilliseconds();
  if (now > m_ActiveSince) {
    m_ActiveSeconds.fetch_add(static_cast<uint32_t>((now - m_ActiveSince) / 1000));
  }
  m_ActiveClockRunning = false;
}

// ---------------------------------------------------------------------------
// Peer address

std::wstring Carrier::GetIP() const { return IpAddressToString(GetIPAddress()); }

IpAddress Carrier::GetIPAddress() const {
  std::lock_guard lock(m_AddressMutex);
  return m_PeerAddress;
}

void Carrier::setIP(const IpAddress& address) {
  DispatchOnStrand([address](Carrier& c) { c.SetIPInternal(address); });
}

void Carrier::SetIPInternal(const IpAddress& address) {
  if (SameAddress(address, GetIPAddress()) || m_Ending) {
    return;
  }
  // Asked without the address mutex held: the handler is outside code.
  if (IProcessCommandHandler* handler = GetCommandHandler()) {
    if (!handler->AcceptPeerAddress(IpAddressToString(address), GetCarrierType())) {
      return;
    }
  }
  std::lock_guard lock(m_AddressMutex);
  m_PeerAddress = address;
  if (!IsZeroAddress(address)) {
    if (address.family == IpAddress::Family::V6) m_HasIPv6Address = true;
    if (address.family == IpAddress::Family::V4) m_HasIPv4Address = true;
  }
}

// ---------------------------------------------------------------------------
// Bandwidth tests

void Carrier::ReceiveBandwidthTestCommand(const CCommand& command) {
  if (m_BandwidthEstimator && m_BandwidthEstimator->ProcessTestPacket(command) &&
      m_BandwidthEstimator->TakeRescheduledFlag()) {
    SetNextBandwidthTimer();
  }
}

void Carrier::StartBandwidthTests(BandwidthEstimatorFactory factory) {
  PostOnStrand([factory = std::move(factory)](Carrier& c) {
    if (c.m_BandwidthEstimator || !factory) return;
    c.m_BandwidthEstimator =
        factory(c.shared_from_this(), c.GetBandwidthTestPacketSize(), c.GetCommandFramingOverhead());
    if (c.m_BandwidthEstimator && !c.m_BandwidthEstimator->IsRunning()) {
      c.m_BandwidthEstimator->StartTests();
      c.SetNextBandwidthTimer();
    }
  });
}

void Carrier::SetNextBandwidthTimer() {
  if (!m_BandwidthEstimator) return;
  const int64_t delay = m_BandwidthEstimator->GetMillisecondsToNextTest();
  if (delay < 0) return;
  m_BandwidthTimer->ExpiresAfter(std::chrono::milliseconds(delay));
  m_BandwidthTimer->AsyncWait(OnStrand([](Carrier& c, const boost::system::error_code& error) {
    if (error || c.m_Ending || !c.m_BandwidthEstimator) return;
    if (c.m_BandwidthEstimator->IsRunning()) {
      c.m_BandwidthEstimator->RunNextDueTest();
      c.SetNextBandwidthTimer();
    }
  }));
}

void Carrier::StopBandwidthTests() {
  DispatchOnStrand([](Carrier& c) {
    c.m_BandwidthTimer->Cancel();
    if (c.m_BandwidthEstimator) c.m_BandwidthEstimator->StopTests();
  });
}

// ---------------------------------------------------------------------------
// Switching

void Carrier::SetCongestionControlReceiver(std::weak_ptr<ICongestionNoticeReceiver> receiver) {
  m_CongestionControl.SetReceiver(std::move(receiver));
}

void Carrier::ResetCongestionControlReceiver() { m_CongestionControl.SetReceiver({}); }

void Carrier::Deactivate(DeactivationCallback callback, const std::shared_ptr<IConnection>& connection) {
  FillCarrierDeactivationState(CreateDeactivationState(), callback, connection);
}

std::shared_ptr<CarrierDeactivationState> Carrier::CreateDeactivationState() {
  return std::make_shared<CarrierDeactivationState>(GetCarrierType());
}

void Carrier::FillCarrierDeactivationState(const std::shared_ptr<CarrierDeactivationState>& state,
                                           const DeactivationCallback& callback,
                                           const std::shared_ptr<IConnection>&) {
  if (!callback) {
    throw std::bad_function_call();
  }
  state->SetPeerAddress(GetIPAddress());
  state->SetEndSessionReason(m_EndSessionReason);
  state->SetSupportsEndSession(SupportsEndSession());
  state->SetShutdownGracefully(m_ShutdownGracefully);
  state->SetCarrierKind(GetCarrierKind());
  state->SetQueueStatisticsValue(GetQueueStatistics().extra);
  callback(state);
}

// ---------------------------------------------------------------------------
// End of session

void Carrier::StopCarrier(EndSessionReason reason, int64_t partnerId) {
  const auto value = static_cast<uint16_t>(reason);
  DispatchOnStrand([value, partnerId](Carrier& c) { c.StopCarrierInternal(value, partnerId); });
}

void Carrier::StopCarrierInternal(uint16_t reason, int64_t partnerId) {
  if (m_Stopping || m_Ending) {
    Log(kslogging::Verbose, L"Carrier[%1%]::StopCarrier: doing nothing, stopping=%2%, ending=%3%, reason=%4%",
        GetSessionId(), m_Stopping.load(), m_Ending.load(), DisconnectReasonToString(reason));
    return;
  }
  m_Stopping = true;

  if (GetTransportType() == 1 && m_RemoteSession && m_RemoteSession->GetDirection() == SessionDirection::Incoming) {
    std::shared_ptr<IConnection> first = GetFirstConnection();
    if (first && first->IsClosing()) {
      Log(kslogging::Verbose, L"Carrier[%1%]::StopCarrier(): CloseConnection, ConnectionID %2%, reason=%3%",
          GetSessionId(), first->GetConnectionId(), DisconnectReasonToString(reason));
      first->CloseConnection(false);
      return;
    }
  }

  // The partner ID of CMD_DISCONNECT: 8 bytes for partners with 64-bit IDs,
  // otherwise 4 bytes (0 when it does not fit).
  auto disconnect = [&] {
    std::vector<unsigned char> payload;
    if (m_RemoteSession && m_RemoteSession->HasFlags(kSessionFlagLongPartnerIds)) {
      const auto id = static_cast<uint64_t>(partnerId);
      for (int i = 0; i < 8; ++i) payload.push_back(static_cast<unsigned char>(id >> (8 * i)));
    } else {
      const uint32_t id = (partnerId >= 0 && partnerId <= 0xFFFFFFFFll) ? static_cast<uint32_t>(partnerId) : 0;
      for (int i = 0; i < 4; ++i) payload.push_back(static_cast<unsigned char>(id >> (8 * i)));
    }
    return CCommand(CMD_DISCONNECT, payload.data(), payload.size());
  };
  auto finalAckSent = OnStrand([](Carrier& c, const boost::system::error_code& e) { c.OnFinalAckSent(e); });
  auto finalAcknowledged =
      OnStrand([](Carrier& c, const boost::system::error_code& e) { c.OnFinalCmdAcknowledged(e); });
  auto finalResult = [this](bool flag) {
    return OnStrand([flag](Carrier& c, const boost::system::error_code& e) { c.OnFinalCmdResult(e, flag); });
  };

  const bool supportsEndSession = SupportsEndSession();
  CCommand command;
  Handler completion;
  Handler acknowledged;
  bool timerFlag = true;
  if (reason == kEndSessionReasonSwitchToUdp && !m_EndSessionReceived) {
    m_EndSessionReason = kEndSessionReasonSwitchToUdp;
    command = CCommand(CMD_DISCONNECT_SWITCHEDTOUDP, nullptr, 0);
    completion = finalAckSent;
    acknowledged = finalAcknowledged;
    timerFlag = false;
  } else if (!supportsEndSession &&
             (reason == kEndSessionReasonKeepAliveTimeout || reason == kEndSessionReasonSessionTimeout)) {
    command = CCommand(CMD_TIMEOUT, nullptr, 0);
    completion = finalResult(false);
    timerFlag = false;
  } else if (supportsEndSession && m_EndSessionReceived) {
    command = disconnect();
    completion = finalAckSent;
    acknowledged = finalAcknowledged;
    timerFlag = m_EndSessionReason != kEndSessionReasonSwitchToUdp;
  } else if (supportsEndSession) {
    if (reason == kEndSessionReasonInvalid) {
      Log(kslogging::Error, L"Carrier[%1%]::StopCarrier: sending CMD_ENDSESSION with invalid reason", GetSessionId());
    }
    const unsigned char payload[4] = {4, 0, static_cast<unsigned char>(reason & 0xFF),
                                      static_cast<unsigned char>(reason >> 8)};
    command = CCommand(CMD_ENDSESSION, payload, sizeof(payload));
    m_EndSessionSent = true;
    acknowledged = finalAcknowledged;
  } else {
    command = disconnect();
    completion = finalResult(true);
  }

  SendCCommandAsync(std::move(command), std::move(completion), std::move(acknowledged));
  if (m_EndSessionReason == 0) {
    m_EndSessionReason = reason;
  }
  m_ShutdownTimer->ExpiresAfter(kShutdownTimeout);
  m_ShutdownTimer->AsyncWait(OnStrand([timerFlag, reason](Carrier& c, const boost::system::error_code& error) {
    c.HandleShutdownTimer(error, timerFlag, reason);
  }));
}

void Carrier::OnFinalCmdResult(const boost::system::error_code& error, bool flag) {
  if (!error) {
    m_LastCmdSent = true;
    if (m_EndSessionReceived || m_EndSessionReason == kEndSessionReasonSwitchToUdp) {
      m_ShutdownGracefully = true;
    }
  }
  EndCarrier(flag, nullptr);
}

void Carrier::OnFinalAckSent(const boost::system::error_code& error) {
  if (!error) m_FinalAckWasSent = true;
  CheckHandshake();
}

void Carrier::OnFinalCmdAcknowledged(const boost::system::error_code& error) {
  if (!error) m_FinalCmdWasAcknowledged = true;
  CheckHandshake();
}

void Carrier::CheckHandshake() {
  if (m_FinalCmdWasAcknowledged && m_FinalAckWasSent) {
    m_ShutdownGracefully = true;
    EndCarrier(m_EndSessionReason != kEndSessionReasonSwitchToUdp, nullptr);
  }
}

void Carrier::CmdEndSession(const CCommand& command, int64_t partnerId) {
  const auto [length, data] = command.GetData();
  if (length < 4 || data == nullptr) {
    Log(kslogging::Error, L"Carrier::CmdEndSession(). sData is too short");
    return;
  }
  const auto reason = static_cast<uint16_t>(data[2] | (data[3] << 8));
  Log(kslogging::Info, L"Carrier[%1%]::CmdEndSession(): Received CMD_ENDSESSION with reason: %2%", GetSessionId(),
      DisconnectReasonToString(reason));
  if (m_EndSessionReceived) {
    Log(kslogging::Warning, L"Carrier[%1%]::CmdEndSession(): EndRemoteSession was received again! ClientID: %2%",
        GetSessionId(), GetClientID());
    return;
  }
  m_EndSessionReceived = true;
  m_EndSessionReason = reason;
  if (m_EndSessionSent) {
    m_ShutdownGracefully = true;
    SendCCommandAsync(CCommand(CMD_ACK, nullptr, 0),
                      OnStrand([](Carrier& c, const boost::system::error_code& e) { c.OnFinalAckSent(e); }), nullptr);
    return;
  }
  if (IProcessCommandHandler* handler = GetCommandHandler()) {
    handler->OnEndSessionReceived(GetCarrierType(), static_cast<EndSessionReason>(reason));
  }
  StopCarrierInternal(m_EndSessionReason, partnerId);
}

void Carrier::ReceiveCmdDisconnect(const CCommand&) {
  if (SupportsEndSession()) {
    if (m_EndSessionSent) {
      m_ShutdownGracefully = true;
      SendCCommandAsync(CCommand(CMD_ACK, nullptr, 0),
                        OnStrand([](Carrier& c, const boost::system::error_code& e) { c.OnFinalAckSent(e); }),
                        nullptr);
      return;
    }
    const IdentifyRecord ident = m_RemoteSession->GetIdent();
    Log(kslogging::Info,
        L"Carrier[%1%]::ReceiveCmdDisconnect(): CMD_DISCONNECT received without previous CMD_ENDSESSION sent! "
        L"ClientID %2%, MajorVersion: %3%, MinorVersion %4%, Carrier %5%",
        GetSessionId(), GetClientID(), ident.fixedTwo, ident.protocolLevel,
        ksnetworkprotocol::CarrierTypeToString(GetCarrierType()));
  }
  EndCarrier(true, nullptr);
}

void Carrier::HandleShutdownTimer(const boost::system::error_code& error, bool flag, uint16_t reason) {
  if (error) return;
  std::shared_ptr<IConnection> first = GetFirstConnection();
  Log(kslogging::Info,
      L"Carrier[%1%]::HandleShutdownTimer(): Timeout (%2% s) reached, ID: %3%, IP: %4%:%5%, %6%, %7%, Reason: "
      L"%8%/%9%, SupportsEndSession: %10%, EndSessionWasRecv: %11%, FinalCmdWasAck: %12%, FinalAckWasSent: %13%",
      GetSessionId(), kShutdownTimeout.count(), GetClientID(), GetIP(), first ? first->GetDefaultPort() : 0,
      TransportTypeToString(GetTransportType()), SessionTypeName(), DisconnectReasonToString(m_EndSessionReason),
      DisconnectReasonToString(reason), SupportsEndSession(), m_EndSessionReceived.load(), m_FinalCmdWasAcknowledged,
      m_FinalAckWasSent);
  EndCarrier(flag, nullptr);
}

void Carrier::EndCarrier(bool flag, const std::shared_ptr<IConnection>& connection) {
  DispatchOnStrand([flag, connection](Carrier& c) { c.EndCarrierInternal(flag, connection); });
}

void Carrier::EndCarrierInternal(bool flag, const std::shared_ptr<IConnection>& connection) {
  if (m_Ending) return;
  m_Ending = true;
  if (m_DiscardedAfterFinal > 0) {
    Log(kslogging::Warning,
        L"Carrier[%1%]::EndCarrierInternal: Discarded %2% commands, ClientID %3%, ShutdownGracefully %4%, %5%",
        GetSessionId(), m_DiscardedAfterFinal, GetClientID(), m_ShutdownGracefully.load(), SessionTypeName());
  }
  if (m_Connections) {
    m_Connections->StopAllConnections();
  }
  m_AckTimerArmed = false;
  m_AckTimer->Cancel();
  m_BandwidthTimer->Cancel();
  if (m_BandwidthEstimator) m_BandwidthEstimator->StopTests();
  OnEndCarrier();

  const QueueStatistics queues = GetQueueStatistics();
  if (queues.sendQueueCount != 0 || queues.currentSendQueueCount != 0 || queues.sendCacheCount != 0) {
    Log(m_ShutdownGracefully ? kslogging::Error : kslogging::Info,
        L"Carrier[%1%]::EndCarrierInternal(): ClientID: %2% SupportsEndSession: %3%, SessionType: %4%, SendQueue: %5% "
        L"(%6% Bytes), CurrentSendQueue: %7% (%8% Bytes), SendCache: %9% (%10% Bytes)",
        GetSessionId(), GetClientID(), SupportsEndSession(), SessionTypeName(), queues.sendQueueCount,
        queues.sendQueueBytes, queues.currentSendQueueCount, queues.currentSendQueueBytes, queues.sendCacheCount,
        queues.sendCacheBytes);
  }

  std::shared_ptr<Carrier> self = shared_from_this();
  Deactivate(
      [self, flag](const std::shared_ptr<CarrierDeactivationState>& state) {
        if (self->m_RemoteSession) {
          self->m_RemoteSession->CarrierEnded(self->GetCarrierType(), state, flag);
        }
        self->AbortPendingSends();
        self->m_ShutdownTimer->Cancel();
        self->ClearSendCacheDrainedCallback();
      },
      connection);
}

}  // namespace ksasiolib
