#include "net/transport/connection_base.h"

#include <algorithm>
#include <numeric>
#include <stdexcept>
#include <utility>

#include "base/log_format.h"
#include "net/transport/asiolib_error.h"

namespace ksasiolib {

using kslogging::Log;

ConnectionBase::ConnectionBase(ConnectionPortKind portKind, ConnectionProtocol protocol,
                               std::unique_ptr<ISendQueue> sendQueue,
                               ksasyncwrapper::ISteadyTimerFactory& timerFactory, IAsioStatistics& statistics,
                               IConnectionManager& registry, std::shared_ptr<ksstd::IDispatcher> strand,
                               std::unique_ptr<kstimeutils::ITickCount64> clock)
    : m_PortKind(portKind),
      m_Protocol(protocol),
      m_SendQueue(std::move(sendQueue)),
      m_AsioStatistics(&statistics),
      m_Registry(&registry),
      m_Strand(std::move(strand)),
      m_TimeoutTimer(timerFactory.Create()),
      m_ShutdownTimer(timerFactory.Create()),
      m_ConnectionId(registry.NextConnectionId()),
      m_Statistics(clock ? std::move(clock) : std::make_unique<kstimeutils::TickCount64>()) {
  if (!m_SendQueue) {
    m_SendQueue = std::make_unique<ReliableSocketSendQueue>();
  }
  m_Registry->IncrementConnectionCount();
  m_Registry->IncrementPortKindCount(m_PortKind);
}

ConnectionBase::~ConnectionBase() {
  const uint64_t count = m_Registry->DecrementConnectionCount();
  Log(kslogging::Info, L"IConnection[%1%]::~IConnection(): Count: %2%", m_ConnectionId, count);
  m_Registry->DecrementPortKindCount(m_PortKind);
  if (m_CountedIPv6) {
    m_Registry->DecrementIPv6Count(m_PortKind);
  }
}

void ConnectionBase::DispatchStep(void (ConnectionBase::*step)()) {
  DispatchWithSelf([step](ConnectionBase& self) { (self.*step)(); });
}

void ConnectionBase::StartRead() { DispatchStep(&ConnectionBase::StartReadInternal); }

void ConnectionBase::StopRead() { DispatchStep(&ConnectionBase::StopInternal); }

void ConnectionBase::SendRawData(std::shared_ptr<ICmdBuffer> buffer, Handler handler) {
  HandlerList handlers;
  handlers.push_back(std::move(handler));
  SendRawData(std::move(buffer), std::move(handlers));
}

void ConnectionBase::SendRawData(std::shared_ptr<ICmdBuffer> buffer, HandlerList handlers) {
  DispatchWithSelf([buffer = std::move(buffer), handlers = std::move(handlers)](ConnectionBase& self) mutable {
    std::vector<uint32_t> packets = buffer ? buffer->GetValues() : std::vector<uint32_t>();
    self.SendDataAsio(std::move(buffer), std::move(handlers));
    self.RecordPackets(packets, true);
  });
}

void ConnectionBase::SendRawData(std::vector<std::shared_ptr<ICmdBuffer>> buffers, Handler handler) {
  HandlerList handlers;
  handlers.push_back(std::move(handler));
  DispatchWithSelf([buffers = std::move(buffers), handlers = std::move(handlers)](ConnectionBase& self) mutable {
    std::vector<uint32_t> packets;
    for (const std::shared_ptr<ICmdBuffer>& buffer : buffers) {
      if (buffer) packets.insert(packets.end(), buffer->GetValues().begin(), buffer->GetValues().end());
    }
    self.SendDataAsio(buffers, std::move(handlers));
    if (!packets.empty()) self.RecordPackets(packets, true);
  });
}

void ConnectionBase::SendCCommand(const CCommand& /*command*/) {
  Log(kslogging::Critical, L"ConnectionBase[%1%]::SendCCommand(): NOT implemented", m_ConnectionId);
  throw std::logic_error("ConnectionBase::SendCCommand NOT implemented");
}

void ConnectionBase::SendCCommands(const std::vector<CCommand>& /*commands*/) {
  Log(kslogging::Critical, L"ConnectionBase[%1%]::SendCCommand(): NOT implemented", m_ConnectionId);
  throw std::logic_error("ConnectionBase::SendCCommands NOT implemented");
}

void ConnectionBase::CloseConnection(bool graceful) {
  DispatchWithSelf([graceful](ConnectionBase& self) { self.CloseConnectionInternal(graceful); });
}

void ConnectionBase::SetCarrier(std::shared_ptr<ICarrier> carrier) {
  DispatchWithSelf([carrier = std::move(carrier)](ConnectionBase& self) { self.SetCarrierInternal(carrier); });
}

IpAddress ConnectionBase::GetEndpointInfo() const {
  std::lock_guard lock(m_EndpointMutex);
  return m_RemoteAddress;
}

std::string ConnectionBase::GetRemoteHost() const {
  std::lock_guard lock(m_EndpointMutex);
  return m_RemoteHost;
}

void ConnectionBase::SetRemoteHost(const std::string& host) {
  std::lock_guard lock(m_EndpointMutex);
  m_RemoteHost = host;
}

uint16_t ConnectionBase::GetRemotePort() const {
  std::lock_guard lock(m_EndpointMutex);
  return m_RemotePort;
}

uint16_t ConnectionBase::GetLocalPort() const {
  std::lock_guard lock(m_EndpointMutex);
  return m_LocalPort;
}

void ConnectionBase::RecordPackets(const std::vector<uint32_t>& /*packetNumbers*/, bool /*sent*/) {
  // No packet statistics recorder is attached to stream connections yet.
}

void ConnectionBase::RecordPacket(uint32_t /*packetNumber*/, bool /*sent*/) {}

void ConnectionBase::FailHandlers(const HandlerList& handlers, const boost::system::error_code& error) {
  for (const Handler& handler : handlers) {
    if (handler) {
      handler(error);
    }
  }
}

void ConnectionBase::RefuseSend(const HandlerList& handlers, uint64_t amount, const wchar_t* unit) {
  const bool closing = m_Closing.load();
  Log(kslogging::Verbose, std::wstring(L"IConnection[%1%]::SendDataAsio(): Connection is already %2%. Discarding %3% ")
                              .append(unit)
                              .c_str(),
      m_ConnectionId, closing ? L"closing" : L"stopping", amount);
  FailHandlers(handlers, closing ? error::ConnectionClosing : error::ConnectionStopping);
}

void ConnectionBase::EnqueueSend(SendQueueItem item) { m_SendQueue->Push(std::move(item)); }

void ConnectionBase::SendDataAsio(std::shared_ptr<ICmdBuffer> buffer, HandlerList handlers) {
  const uint64_t size = buffer ? buffer->GetSize() : 0;
  if (m_Stopping.load() || m_Closing.load()) {
    RefuseSend(handlers, size, L"Bytes");
    return;
  }
  if (m_SendQueue->WouldExceedLimit(size)) {
    Log(kslogging::Warning, L"IConnection[%1%]::SendDataAsio(): SendQueue limit reached. Discarding %2% Bytes",
        m_ConnectionId, size);
    FailHandlers(handlers, error::SendQueueLimitReached);
    return;
  }
  EnqueueSend(MakeSendQueueItem(std::move(buffer), std::move(handlers)));
  if (!m_WriteInProgress) {
    m_WriteInProgress = true;
    SendCompleteQueueInternal();
  }
}

void ConnectionBase::SendDataAsio(const std::vector<std::shared_ptr<ICmdBuffer>>& buffers, HandlerList handlers) {
  if (m_Stopping.load() || m_Closing.load()) {
    RefuseSend(handlers, buffers.size(), L"bufs");
    return;
  }
  const uint64_t size = std::accumulate(buffers.begin(), buffers.end(), uint64_t{0},
                                        [](uint64_t sum, const auto& b) { return sum + (b ? b->GetSize() : 0); });
  if (m_SendQueue->WouldExceedLimit(size)) {
    Log(kslogging::Warning, L"IConnection[%1%]::SendDataAsio(): SendQueue limit reached. Discarding %2% bufs",
        m_ConnectionId, buffers.size());
    FailHandlers(handlers, error::SendQueueLimitReached);
    return;
  }
  for (std::size_t i = 0; i < buffers.size(); ++i) {
    const bool last = i + 1 == buffers.size();
    EnqueueSend(MakeSendQueueItem(buffers[i], last ? std::move(handlers) : HandlerList()));
  }
  if (buffers.empty() && !handlers.empty()) {
    // Nothing to write: the handlers still learn when what came before is out.
    EnqueueSend(MakeSendQueueItem(nullptr, std::move(handlers)));
  }
  if (!m_WriteInProgress) {
    m_WriteInProgress = true;
    SendCompleteQueueInternal();
  }
}

void ConnectionBase::SetCarrierInternal(const std::shared_ptr<ICarrier>& carrier) {
  if (carrier && m_Closing.load()) {
    std::shared_ptr<IRemoteSession> session = carrier->GetRemoteSession();
    Log(kslogging::Warning, L"IConnection[%1%]::SetCarrierInternal(): Connection is already closing, RemoteSession %2%",
        m_ConnectionId, session ? session->GetRemoteSessionID() : 0);
    carrier->EndCarrier(true, nullptr);
    return;
  }
  if (carrier && !CheckCarrierType(carrier)) {
    return;
  }
  m_Carrier.store(carrier);
  m_RemoteSession.store(carrier ? carrier->GetRemoteSession() : nullptr);
}

void ConnectionBase::StopInternal() {
  if (m_Closing.load()) {
    Log(kslogging::Verbose, L"IConnection[%1%]::StopInternal(): Connection is already closing", m_ConnectionId);
    return;
  }
  OnStop();
  if (m_SendQueue->IsEmpty()) {
    m_Stopping.store(true);
    if (ShutdownHelper()) {
      if (!m_ShutdownTimerStarted) {
        m_ShutdownTimerStarted = true;
        m_ShutdownTimer->ExpiresAfter(kShutdownTimeout);
        // Weak: the timer belongs to this connection, a strong reference in
        // its wait would keep the connection alive until the wait ends.
        std::weak_ptr<ConnectionBase> weak = weak_from_this();
        m_ShutdownTimer->AsyncWait([weak](const boost::system::error_code& error) {
          if (std::shared_ptr<ConnectionBase> self = weak.lock()) {
            self->m_Strand->Dispatch(
                ksstd::MakeDispatcherFunction([self, error] { self->HandleShutdownTimer(error); }));
          }
        });
      }
      StartRead();
    } else if (!m_Closing.load()) {
      std::shared_ptr<ConnectionBase> self = shared_from_this();
      m_Strand->Post(ksstd::MakeDispatcherFunction([self] { self->CloseConnectionInternal(false); }));
    }
    return;
  }
  if (!m_Stopping.load()) {
    m_Stopping.store(true);
    // Weak for the same reason: the queue belongs to this connection.
    std::weak_ptr<ConnectionBase> weak = weak_from_this();
    m_SendQueue->Push(MakeSendQueueItem(nullptr, {[weak](const boost::system::error_code&) {
                                          if (auto self = weak.lock()) self->StopInternal();
                                        }}));
  }
}

void ConnectionBase::HandleShutdownTimer(const boost::system::error_code& error) {
  if (error) {
    return;
  }
  Log(kslogging::Info,
      L"IConnection[%1%]::HandleShutdownTimer(): Shutdown of connection took longer than %2% seconds. Closing "
      L"Connection. (ConnectionType %3%)",
      m_ConnectionId, kShutdownTimeout.count(), ConnectionTypeToString(GetConnectionType()));
  CloseConnectionInternal(false);
}

void ConnectionBase::CloseConnectionInternal(bool graceful) {
  if (m_Closing.load()) {
    return;
  }
  if (graceful && !m_SendQueue->IsEmpty()) {
    std::weak_ptr<ConnectionBase> weak = weak_from_this();
    m_SendQueue->Push(MakeSendQueueItem(nullptr, {[weak](const boost::system::error_code&) {
                                          if (auto self = weak.lock()) self->CloseConnectionInternal(false);
                                        }}));
    return;
  }
  m_Closing.store(true);
  std::shared_ptr<ConnectionBase> self = shared_from_this();
  if (!graceful && !m_SendQueue->IsEmpty()) {
    ClearSendQueueWithError(error::ConnectionClosing);
  }
  CloseSocketHelper();
  m_TimeoutTimer->Cancel();
  m_ShutdownTimer->Cancel();
  CancelKeepAliveBeepTimer();
  if (std::shared_ptr<ICarrier> carrier = m_Carrier.load()) {
    carrier->RemoveConnection(self);
    SetCarrierInternal(nullptr);
  }
  m_Registry->RemoveConnection(self);
  CleanupAfterClose();
}

void ConnectionBase::SetEndpointInfo(const IpAddress& address) {
  {
    std::lock_guard lock(m_EndpointMutex);
    m_RemoteAddress = address;
  }
  if (std::shared_ptr<ICarrier> carrier = m_Carrier.load()) {
    carrier->setIP(address);
  }
}

void ConnectionBase::SetIPsAndPorts(const SocketEndpoint& local, const SocketEndpoint& remote) {
  if (!local.error) {
    std::lock_guard lock(m_EndpointMutex);
    m_LocalPort = local.port;
  } else {
    Log(kslogging::Error, L"IConnection[%1%]::SetIPsAndPorts(): local_endpoint() failed: %2%", m_ConnectionId,
        local.error.message());
  }
  if (remote.error) {
    const bool notConnected = remote.error == boost::system::errc::not_connected;
    Log(notConnected ? kslogging::Verbose : kslogging::Error,
        L"IConnection[%1%]::SetIPsAndPorts(): remote_endpoint() failed: %2%", m_ConnectionId, remote.error.message());
    return;
  }
  SetEndpointInfo(remote.address);
  {
    std::lock_guard lock(m_EndpointMutex);
    m_RemotePort = remote.port;
  }
  if (!m_CountedIPv6 && remote.address.IsV6()) {
    m_CountedIPv6 = true;
    m_Registry->IncrementIPv6Count(m_PortKind);
  }
}

ConnectionInfo ConnectionBase::GetConnectionInfo() {
  m_Statistics.UpdateRates();
  ConnectionInfo info;
  info.connectionId = m_ConnectionId;
  info.connectionType = static_cast<uint8_t>(GetConnectionType());
  if (std::shared_ptr<ICarrier> carrier = m_Carrier.load()) {
    if (std::shared_ptr<IRemoteSession> session = carrier->GetRemoteSession()) {
      info.sessionId = session->GetRemoteSessionID();
    }
  }
  info.queuedCommands = static_cast<uint32_t>(m_SendQueue->GetCount());
  info.queuedBytes = static_cast<uint32_t>(std::min<uint64_t>(m_SendQueue->GetTotalBytes(), UINT32_MAX));
  info.bytesReceived = m_Statistics.GetBytesReceived();
  info.bytesSent = m_Statistics.GetBytesSent();
  info.receiveRate = static_cast<uint32_t>(std::min<uint64_t>(m_Statistics.GetReceiveRate(), UINT32_MAX));
  info.sendRate = static_cast<uint32_t>(std::min<uint64_t>(m_Statistics.GetSendRate(), UINT32_MAX));
  {
    std::lock_guard lock(m_EndpointMutex);
    if (m_RemoteAddress.family == IpAddress::Family::V6) {
      info.remoteAddress[0] = 23;
      std::copy(m_RemoteAddress.bytes.begin(), m_RemoteAddress.bytes.end(), info.remoteAddress.begin() + 1);
    } else {
      // An unspecified address is the IPv4 any-address.
      info.remoteAddress[0] = 2;
      std::copy_n(m_RemoteAddress.bytes.begin(), 4, info.remoteAddress.begin() + 1);
    }
    info.localPort = m_LocalPort;
    info.remotePort = m_RemotePort;
  }
  info.defaultPort = GetDefaultPort();
  return info;
}

}  // namespace ksasiolib
