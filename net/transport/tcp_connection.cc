#include "net/transport/tcp_connection.h"

#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>

#include <algorithm>
#include <atomic>
#include <utility>

#include "base/log_format.h"
#include "base/string_conversion.h"
#include "base/tcp.h"
#include "net/transport/asiolib_error.h"
#include "net/transport/ccommand.h"
#include "net/transport/command_type.h"
#include "net/transport/stream_carrier.h"

namespace ksasiolib {

using kslogging::Log;

namespace {

IpAddress TcpConnectionToIpAddress(const boost::asio::ip::address& address) {
  if (address.is_v6()) {
    const auto v6 = address.to_v6();
    const auto bytes = v6.to_bytes();
    std::array<uint8_t, 16> copy{};
    std::copy(bytes.begin(), bytes.end(), copy.begin());
    return IpAddress::V6(copy, v6.scope_id());
  }
  const auto bytes = address.to_v4().to_bytes();
  return IpAddress::V4({bytes[0], bytes[1], bytes[2], bytes[3]});
}

SocketEndpoint TcpConnectionEndpoint(const ksasyncwrapper::TcpEndpoint& endpoint,
                                     const boost::system::error_code& error) {
  SocketEndpoint result;
  result.error = error;
  if (!error) {
    result.address = TcpConnectionToIpAddress(endpoint.address());
    result.port = endpoint.port();
  }
  return result;
}

std::unique_ptr<kstimeutils::ITickCount64> MakeClock(const TcpConnectionContext& context) {
  if (context.clockFactory) return context.clockFactory();
  return std::make_unique<kstimeutils::TickCount64>();
}

std::wstring Wide(const std::string& text) { return ksstd::Utf8ToWide(text); }

}  // namespace

struct CTcpConnectionBase::Resolver {
  explicit Resolver(boost::asio::io_context& context) : resolver(context) {}
  boost::asio::ip::tcp::resolver resolver;
};

CTcpConnectionBase::CTcpConnectionBase(ConnectionPortKind portKind, ConnectionProtocol protocol,
                                       std::unique_ptr<ITcpHappyEyeBall> connector,
                                       const TcpConnectionContext& context)
    : ConnectionBase(portKind, protocol, std::make_unique<ReliableSocketSendQueue>(context.sendQueueLimit),
                     *context.timerFactory, *context.statistics, *context.registry, context.strand,
                     context.clockFactory ? context.clockFactory() : nullptr),
      m_ReceiveBuffer(std::make_shared<CmdBufferImpl>()),
      m_Ipv4Only(context.ipv4Only),
      m_Settings(context.settings),
      m_DisableNagle(context.disableNagle),
      m_Connector(std::move(connector)),
      m_Clock(MakeClock(context)),
      m_IoContext(context.ioContext),
      m_StrandHandle(context.strand) {}

CTcpConnectionBase::CTcpConnectionBase(ConnectionPortKind portKind, ConnectionProtocol protocol,
                                       std::unique_ptr<ksasyncwrapper::ITcpSocket> socket,
                                       const TcpConnectionContext& context)
    : CTcpConnectionBase(portKind, protocol, std::unique_ptr<ITcpHappyEyeBall>(), context) {
  m_Socket = std::move(socket);
}

CTcpConnectionBase::~CTcpConnectionBase() {
  CloseSocketHelper();
  // A connector still running must not call into this object any more.
  m_Connector.reset();
}

ReliableSocketSendQueue& CTcpConnectionBase::Queue() {
  return static_cast<ReliableSocketSendQueue&>(GetSendQueue());
}

void CTcpConnectionBase::Connect(const std::string& host, uint16_t port, ConnectHandler handler,
                                 bool closeOnConnectFailure, int connectTimeoutSeconds) {
  DispatchWithSelf([host, port, handler = std::move(handler), closeOnConnectFailure,
                    connectTimeoutSeconds](ConnectionBase& base) mutable {
    auto& self = static_cast<CTcpConnectionBase&>(base);
    self.m_CloseOnConnectFailure = closeOnConnectFailure;
    self.ConnectInternal(host, port, std::move(handler), connectTimeoutSeconds);
  });
}

void CTcpConnectionBase::HandleAccept() {
  DispatchWithSelf([](ConnectionBase& base) { static_cast<CTcpConnectionBase&>(base).HandleAcceptInternal(); });
}

void CTcpConnectionBase::ConnectInternal(const std::string& host, uint16_t port, ConnectHandler handler,
                                         int connectTimeoutSeconds) {
  if (IsClosing()) {
    if (handler) {
      boost::asio::post(*m_IoContext, [handler] { handler(ConnectResult::kFailed); });
    }
    return;
  }
  m_ConnectHandler = std::move(handler);
  m_Host = host;
  m_Port = port;
  SetRemoteHost(host);
  boost::system::error_code parseError;
  const auto address = boost::asio::ip::make_address(host, parseError);
  SetEndpointInfo(parseError ? IpAddress::V4({0, 0, 0, 0}) : TcpConnectionToIpAddress(address));
  ResolveAsynchronous(connectTimeoutSeconds);
}

void CTcpConnectionBase::ResolveAsynchronous(int connectTimeoutSeconds) {
  m_Resolver = std::make_shared<Resolver>(*m_IoContext);
  auto self = std::static_pointer_cast<CTcpConnectionBase>(shared_from_this());
  GetTimeoutTimer().ExpiresAfter(kResolveTimeout);
  GetTimeoutTimer().AsyncWait([self](const boost::system::error_code& error) {
    self->GetStrand().Dispatch(ksstd::MakeDispatcherFunction([self, error] { self->HandleResolveTimeout(error); }));
  });
  const auto family = m_Ipv4Only ? boost::asio::ip::tcp::v4() : boost::asio::ip::tcp::v6();
  auto completion = [self, connectTimeoutSeconds](const boost::system::error_code& error,
                                                  boost::asio::ip::tcp::resolver::results_type results) {
    std::vector<TcpConnectEndpoint> endpoints;
    for (const auto& entry : results) {
      endpoints.push_back({TcpConnectionToIpAddress(entry.endpoint().address()), entry.endpoint().port()});
    }
    self->GetStrand().Dispatch(ksstd::MakeDispatcherFunction([self, error, endpoints, connectTimeoutSeconds] {
      self->HandleResolve(error, endpoints, connectTimeoutSeconds);
    }));
  };
  if (m_Ipv4Only) {
    m_Resolver->resolver.async_resolve(family, m_Host, std::to_string(m_Port),
                                       boost::asio::ip::resolver_base::flags(), completion);
  } else {
    m_Resolver->resolver.async_resolve(m_Host, std::to_string(m_Port), boost::asio::ip::resolver_base::flags(),
                                       completion);
  }
}

void CTcpConnectionBase::HandleResolveTimeout(const boost::system::error_code& error) {
  if (error == boost::asio::error::operation_aborted || !m_Resolver) {
    return;
  }
  Log(kslogging::Error, L"CTcpConnectionBase::HandleResolveTimeout(): cancelling resolve operation for %1%",
      Wide(m_Host));
  m_Resolver->resolver.cancel();
}

void CTcpConnectionBase::HandleResolve(const boost::system::error_code& error,
                                       std::vector<TcpConnectEndpoint> results, int connectTimeoutSeconds) {
  m_Resolver.reset();
  if (!error && !results.empty() && !IsClosing()) {
    GetTimeoutTimer().Cancel();
    Log(kslogging::Info, L"CTcpConnectionBase[%1%]::HandleResolveSuccess(): Connecting to %2%", GetConnectionId(),
        Wide(m_Host));
    if (!m_Connector) {
      CallConnectHandler(ConnectResult::kFailed);
      return;
    }
    auto self = std::static_pointer_cast<CTcpConnectionBase>(shared_from_this());
    std::weak_ptr<CTcpConnectionBase> weak = self;
    // Both answers go through the strand: the connector may run elsewhere.
    std::shared_ptr<ksstd::IDispatcher> strand = m_StrandHandle;
    m_Connector->Connect(
        GetConnectionId(), connectTimeoutSeconds, m_Settings, results,
        [weak, strand](std::unique_ptr<ksasyncwrapper::ITcpSocket> socket) {
          auto held = std::make_shared<std::unique_ptr<ksasyncwrapper::ITcpSocket>>(std::move(socket));
          strand->Dispatch(ksstd::MakeDispatcherFunction([weak, held] {
            if (auto strong = weak.lock()) strong->HandleConnect(std::move(*held));
          }));
        },
        [weak, strand](const boost::system::error_code& connectError) {
          strand->Dispatch(ksstd::MakeDispatcherFunction([weak, connectError] {
            if (auto strong = weak.lock()) strong->HandleConnectError(connectError);
          }));
        });
    return;
  }
  if (error) {
    Log(kslogging::Critical, L"CTcpConnectionBase[%1%]::HandleResolve(): Resolve failed, %2%:%3%, Error: %4%",
        GetConnectionId(), Wide(m_Host), m_Port, Wide(error.message()));
  } else {
    Log(kslogging::Info, L"CTcpConnectionBase[%1%]::HandleResolve(): Connect to %2%:%3% canceled, closing connection %4%",
        GetConnectionId(), Wide(m_Host), m_Port, IsClosing());
  }
  CallConnectHandler(ConnectResult::kFailed);
}

void CTcpConnectionBase::HandleConnect(std::unique_ptr<ksasyncwrapper::ITcpSocket> socket) {
  std::shared_ptr<IRemoteSession> session = GetRemoteSession();
  if (!session && GetPortKind() != PortKind9) {
    Log(kslogging::Critical, L"CTcpConnectionBase[%1%]::HandleConnect(): remoteSession is NULL", GetConnectionId());
    // The caller still learns that this connect came to nothing.
    CallConnectHandler(ConnectResult::kFailed);
    return;
  }
  boost::system::error_code localError;
  boost::system::error_code remoteError;
  const auto local = socket->LocalEndpoint(localError);
  const auto remote = socket->RemoteEndpoint(remoteError);
  SetIPsAndPorts(TcpConnectionEndpoint(local, localError), TcpConnectionEndpoint(remote, remoteError));
  Log(kslogging::Verbose, L"CTcpConnectionBase[%1%]::HandleConnect(): Connect to %2%:%3%, IP: %4% was successful.",
      GetConnectionId(), Wide(m_Host), m_Port, Wide(remoteError ? std::string() : remote.address().to_string()));
  boost::system::error_code sizeError;
  const int32_t receiveSize = socket->GetReceiveBufferSize(sizeError);
  const int32_t sendSize = socket->GetSendBufferSize(sizeError);
  Log(kslogging::Verbose,
      L"CTcpConnectionBase[%1%]::HandleConnect: TCP receive buffer size is %2%, send buffer size is %3%, ec=%4%",
      GetConnectionId(), receiveSize, sendSize, sizeError.value());
  auto partner = std::dynamic_pointer_cast<IPartnerSessionInfo>(session);
  if (partner && partner->IsPartnerSession() && m_DisableNagle) {
    if (boost::system::error_code nagleError = socket->SetNoDelay(true)) {
      Log(kslogging::Error, L"CTcpConnectionBase::HandleConnectSuccess(): disable nagle error %1%",
          nagleError.value());
    }
  }
  SetSocket(std::move(socket));
}

void CTcpConnectionBase::SetSocket(std::unique_ptr<ksasyncwrapper::ITcpSocket> socket) {
  m_Socket = std::move(socket);
  CallConnectHandler(ConnectResult::kConnected);
}

void CTcpConnectionBase::HandleConnectError(const boost::system::error_code& error) {
  if (error == boost::asio::error::operation_aborted) {
    Log(kslogging::Warning, L"CTcpConnectionBase[%1%]::HandleConnect: Connect aborted to dest-ip %2%:%3% with error %4%.",
        GetConnectionId(), Wide(m_Host), m_Port, error.value());
  } else {
    GetTimeoutTimer().Cancel();
    const bool expected = error == boost::asio::error::timed_out || error == boost::asio::error::connection_refused;
    Log(expected ? kslogging::Info : kslogging::Error,
        L"CTcpConnectionBase[%1%]::HandleConnect(): Connect failed to dest-ip %2%:%3% with error %4% %5%",
        GetConnectionId(), Wide(m_Host), m_Port, error.value(), Wide(error.message()));
  }
  CallConnectHandler(ConnectResult::kFailed);
}

void CTcpConnectionBase::CallConnectHandler(ConnectResult result) {
  // Taken out before it is posted: one Connect, one answer, whatever
  // happens later (a close after success must not report a failure).
  if (ConnectHandler handler = std::exchange(m_ConnectHandler, nullptr)) {
    boost::asio::post(*m_IoContext, [handler, result] { handler(result); });
  }
  if (result == ConnectResult::kFailed) {
    Log(kslogging::Verbose, L"CTcpConnectionBase[%1%]::CallConnectHandler: connect failed", GetConnectionId());
    if (m_CloseOnConnectFailure && !IsClosing()) {
      Log(kslogging::Verbose, L"CTcpConnectionBase[%1%]::CallConnectHandler: closing connection", GetConnectionId());
      CloseConnectionInternal(false);
    }
  }
}

void CTcpConnectionBase::HandleAcceptInternal() {
  if (IsClosing()) {
    Log(kslogging::Error, L"CTcpConnectionBase[%1%]::HandleAcceptInternal(): Connnection is already closing",
        GetConnectionId());
    return;
  }
  if (m_Socket) {
    boost::system::error_code localError;
    boost::system::error_code remoteError;
    const auto local = m_Socket->LocalEndpoint(localError);
    const auto remote = m_Socket->RemoteEndpoint(remoteError);
    SetIPsAndPorts(TcpConnectionEndpoint(local, localError), TcpConnectionEndpoint(remote, remoteError));
  }
  StartRead();
}

void CTcpConnectionBase::StartReadInternal() {
  if (IsReading() || !m_Socket) {
    return;
  }
  SetReading(true);
  ResetTimeout();
  const uint64_t size = std::max(m_ReceiveSize, m_ReadRoom);
  m_ReadRoom = size;
  unsigned char* room = m_ReceiveBuffer->PrepareReceive(size);
  auto self = std::static_pointer_cast<CTcpConnectionBase>(shared_from_this());
  m_Socket->AsyncReadSome(boost::asio::mutable_buffer(room, size),
                          [self](const boost::system::error_code& error, std::size_t count) {
                            self->GetStrand().Dispatch(ksstd::MakeDispatcherFunction(
                                [self, error, count] { self->HandleRead(error, count); }));
                          });
}

void CTcpConnectionBase::HandleRead(const boost::system::error_code& error, std::size_t count) {
  SetReading(false);
  if (error) {
    HandleReadError(error);
    return;
  }
  AddBytesReceived(count);
  GetAsioStatistics().AddToCounter(kCounterTransferRateIn, count);
  if (count == m_ReadRoom && m_ReadRoom < kMaxReadRoom) {
    m_ReadRoom = std::min(m_ReadRoom * 2, kMaxReadRoom);
  } else if (count < m_ReceiveSize && m_ReadRoom > m_ReceiveSize) {
    // The transfer is over: an idle connection keeps no large buffers.
    m_ReadRoom = 0;
    m_ReceiveBuffers.clear();
  }
  m_ReceiveBuffer->CommitReceived(count);
  if (IsClosing()) {
    Log(kslogging::Warning, L"IConnection[%1%]::HandleRead(): Connection is already closing. Discarding %2% Bytes",
        GetConnectionId(), count);
    return;
  }
  HandleReadInternal();
}

std::shared_ptr<ICmdBuffer> CTcpConnectionBase::TakeReceivedBytes() {
  constexpr std::size_t kKeptBuffers = 3;
  std::shared_ptr<ICmdBuffer> taken = std::move(m_ReceiveBuffer);
  for (const std::shared_ptr<ICmdBuffer>& buffer : m_ReceiveBuffers) {
    if (buffer != taken && buffer.use_count() == 1) {
      // The carrier's strand dropped its reference after its last read of
      // the bytes; the fence orders that read before the next receive.
      std::atomic_thread_fence(std::memory_order_acquire);
      buffer->GetStream().Clear();
      m_ReceiveBuffer = buffer;
      return taken;
    }
  }
  m_ReceiveBuffer = std::make_shared<CmdBufferImpl>();
  if (m_ReceiveBuffers.size() < kKeptBuffers) {
    m_ReceiveBuffers.push_back(m_ReceiveBuffer);
  }
  return taken;
}

void CTcpConnectionBase::HandleReadError(const boost::system::error_code& error) {
  std::shared_ptr<IRemoteSession> session = GetRemoteSession();
  const int64_t clientId = session ? session->GetClientID() : 0;
  bool graceful = false;
  if (error == boost::asio::error::eof) {
    Log(kslogging::Verbose, L"CTcpConnectionBase[%1%]::HandleReadError(): Socket gracefully closed. ClientID: %2%",
        GetConnectionId(), clientId);
    graceful = true;
  } else if (error == boost::asio::error::operation_aborted || error == boost::asio::error::connection_reset ||
             error == boost::asio::error::connection_aborted) {
    Log(kslogging::Verbose, L"CTcpConnectionBase[%1%]::HandleReadError(): %2% occurred. ClientID: %3%",
        GetConnectionId(), error.value(), clientId);
  } else {
    Log(kslogging::Error,
        L"CTcpConnectionBase[%1%]::HandleReadError(): Error occured.  ClientID: %2% IP: %3% Category: %4%, Error: %5% "
        L"(%6%)",
        GetConnectionId(), clientId, Wide(GetRemoteHost()), Wide(error.category().name()), error.value(),
        Wide(error.message()));
  }
  CloseConnectionInternal(graceful);
}

void CTcpConnectionBase::CallSendCompletionHandler() {
  auto self = std::static_pointer_cast<CTcpConnectionBase>(shared_from_this());
  GetStrand().Post(ksstd::MakeDispatcherFunction([self] { self->HandleWrite({}, 0); }));
}

void CTcpConnectionBase::ContinueWriting() {
  if (GetSendQueue().IsEmpty()) {
    CallSendCompletionHandler();
  } else {
    SendCompleteQueueInternal();
  }
}

void CTcpConnectionBase::SendCompleteQueueInternal() {
  if (!m_Socket) {
    ClearSendQueueWithError(error::ConnectionNotConnected);
    SetWriteInProgress(false);
    return;
  }
  std::vector<boost::asio::const_buffer> buffers;
  for (const auto& [data, size] : Queue().GetBuffers()) {
    buffers.emplace_back(data, size);
  }
  auto self = std::static_pointer_cast<CTcpConnectionBase>(shared_from_this());
  m_Socket->AsyncWriteSome(buffers, [self](const boost::system::error_code& error, std::size_t count) {
    self->GetStrand().Dispatch(
        ksstd::MakeDispatcherFunction([self, error, count] { self->HandleWrite(error, count); }));
  });
}

void CTcpConnectionBase::HandleWrite(const boost::system::error_code& error, std::size_t count) {
  ISendQueue& queue = GetSendQueue();
  if (queue.IsEmpty()) {
    Log(IsClosing() ? kslogging::Verbose : kslogging::Critical,
        L"CTcpConnectionBase[%1%]::HandleWrite(): SendQueue is empty, Closing: %2%", GetConnectionId(), IsClosing());
    SetWriteInProgress(false);
    return;
  }
  if (error) {
    Log(kslogging::Info, L"IConnection[%1%]::HandleWrite(): Send failed with Error: %2% %3%, bytes_transferred=%4%",
        GetConnectionId(), error.value(), Wide(error.message()), count);
    ClearSendQueueWithError(error);
    CloseConnectionInternal(false);
  } else {
    if (queue.GetTotalBytes() < count) {
      Log(kslogging::Warning, L"CTcpConnectionBase[%1%]::HandleWrite(): Sent %2% Bytes, SendQueue: %3% (%4% Bytes)",
          GetConnectionId(), count, queue.GetCount(), queue.GetTotalBytes());
    }
    AddBytesSent(count);
    GetAsioStatistics().AddToCounter(kCounterTransferRateOut, count);
    Queue().ConsumeSentBytes(count, {});
  }
  if (queue.IsEmpty()) {
    SetWriteInProgress(false);
  } else if (!IsClosing()) {
    ContinueWriting();
  }
  if (count > 0 && GetCarrier() && ResetsTimeoutOnSend()) {
    ResetTimeout();
  }
}

void CTcpConnectionBase::ClearSendQueueWithError(const boost::system::error_code& error) {
  if (!GetSendQueue().IsEmpty()) {
    Log(kslogging::Info,
        L"CTcpConnectionBase[%1%]::ClearSendQueueWithError(): SendQueue is not empty. Throwing away %2% commands",
        GetConnectionId(), GetSendQueue().GetCount());
  }
  GetSendQueue().ClearWithError(error);
}

void CTcpConnectionBase::ResetTimeout() {
  if (IsClosing()) {
    Log(kslogging::Verbose, L"CTcpConnectionBase[%1%]::ResetTimeout(): Connnection is already closing",
        GetConnectionId());
    return;
  }
  if (!m_TimeoutHandler) {
    m_TimeoutHandler = GetTimeoutCallback();
  }
  StartResetTimer();
  m_LastActivity = m_Clock->GetMilliseconds();
}

void CTcpConnectionBase::StartResetTimer() {
  const uint64_t timeout = GetTimeout() / 1000000;
  if (timeout == 0 || (m_InactivityTimerArmed && m_InactivityTimeoutSeconds == timeout)) {
    return;
  }
  m_InactivityTimeoutSeconds = timeout;
  const uint64_t elapsed = (m_Clock->GetMilliseconds() - m_LastActivity) / 1000;
  const uint64_t wait = elapsed < timeout ? timeout - elapsed : timeout;
  auto self = std::static_pointer_cast<CTcpConnectionBase>(shared_from_this());
  GetTimeoutTimer().ExpiresAfter(std::chrono::seconds(wait));
  GetTimeoutTimer().AsyncWait([self](const boost::system::error_code& error) {
    self->GetStrand().Dispatch(ksstd::MakeDispatcherFunction([self, error] { self->HandleInactivityTimer(error); }));
  });
  m_InactivityTimerArmed = true;
}

void CTcpConnectionBase::HandleInactivityTimer(const boost::system::error_code& error) {
  if (error == boost::asio::error::operation_aborted || IsClosing() || !m_TimeoutHandler) {
    return;
  }
  m_InactivityTimerArmed = false;
  const uint64_t idle = (m_Clock->GetMilliseconds() - m_LastActivity) / 1000;
  if (idle < m_InactivityTimeoutSeconds) {
    StartResetTimer();
    return;
  }
  TimeoutHandler handler = m_TimeoutHandler;
  handler({}, m_InactivityTimeoutSeconds);
}

bool CTcpConnectionBase::ShutdownHelper() {
  if (!m_Socket || !m_Socket->IsOpen()) {
    return false;
  }
  if (boost::system::error_code error = m_Socket->Shutdown(ksasyncwrapper::kTcpShutdownSend)) {
    Log(kslogging::Info, L"CTcpConnectionBase[%1%]::ShutdownHelper(): shutdown returned error. ErrorCode=%2% ErrorText: %3%",
        GetConnectionId(), error.value(), Wide(error.message()));
    return false;
  }
  return true;
}

void CTcpConnectionBase::CloseSocketHelper() {
  if (m_Socket && m_Socket->IsOpen()) {
    if (boost::system::error_code error = m_Socket->Close()) {
      Log(kslogging::Warning, L"CTcpConnectionBase[%1%]::CloseSocketHelper(): m_Socket.close() returned error: %2%",
          GetConnectionId(), Wide(error.message()));
    }
  }
}

void CTcpConnectionBase::CleanupAfterClose() {
  CallConnectHandler(ConnectResult::kFailed);
  if (m_Resolver) {
    m_Resolver->resolver.cancel();
  }
  if (m_Connector) {
    m_Connector->Stop();
  }
  m_TimeoutHandler = nullptr;
}

uint32_t CTcpConnectionBase::GetIpVersion() const {
  if (!m_Socket) return 0;
  boost::system::error_code error;
  const auto endpoint = m_Socket->RemoteEndpoint(error);
  if (error) return 0;
  return endpoint.address().is_v6() ? 2 : 1;
}

SocketEndpoints CTcpConnectionBase::GetSocketEndpoints() const {
  SocketEndpoints result;
  if (!m_Socket) return result;
  boost::system::error_code error;
  const auto local = m_Socket->LocalEndpoint(error);
  if (!error) {
    result.localAddress = TcpConnectionToIpAddress(local.address());
    result.localPort = local.port();
  }
  const auto remote = m_Socket->RemoteEndpoint(error);
  if (!error) {
    result.remoteAddress = TcpConnectionToIpAddress(remote.address());
    result.remotePort = remote.port();
  }
  return result;
}

// --- CTcpConnection ------------------------------------------------------

CTcpConnection::CTcpConnection(ConnectionPortKind portKind, ConnectionProtocol protocol,
                               std::unique_ptr<ITcpHappyEyeBall> connector, const TcpConnectionContext& context)
    : CTcpConnectionBase(portKind, protocol, std::move(connector), context),
      m_KeepAliveBeepTimer(context.timerFactory->Create()) {}

CTcpConnection::CTcpConnection(ConnectionPortKind portKind, ConnectionProtocol protocol,
                               std::unique_ptr<ksasyncwrapper::ITcpSocket> socket, const TcpConnectionContext& context)
    : CTcpConnectionBase(portKind, protocol, std::move(socket), context),
      m_KeepAliveBeepTimer(context.timerFactory->Create()) {}

CTcpConnection::~CTcpConnection() = default;

void CTcpConnection::HandleReadInternal() {
  auto carrier = std::dynamic_pointer_cast<IStreamCarrier>(GetCarrier());
  if (!carrier) {
    if (!IsStopping()) {
      Log(kslogging::Critical, L"CTcpConnection[%1%]::HandleReadInternal: no parent carrier", GetConnectionId());
    }
    return;
  }
  carrier->ReceiveCCommand(TakeReceivedBytes());
  StartRead();
}

void CTcpConnection::CancelKeepAliveBeepTimer() { m_KeepAliveBeepTimer->Cancel(); }

bool CTcpConnection::CheckCarrierType(const std::shared_ptr<ICarrier>& carrier) {
  if (!carrier) return true;
  auto stream = std::dynamic_pointer_cast<IStreamCarrier>(carrier);
  const uint32_t type = stream ? stream->GetTransportType() : 0;
  if (type == 1 || type == 4) return true;
  Log(kslogging::Critical, L"CTcpConnection[%1%]::CheckCarrierType(): Wrong type %2%", GetConnectionId(), type);
  return false;
}

uint64_t CTcpConnection::GetTimeout() const {
  constexpr uint64_t kSecond = 1000000;
  std::shared_ptr<IRemoteSession> session = GetRemoteSession();
  auto carrier = std::dynamic_pointer_cast<IStreamCarrier>(GetCarrier());
  if (session && carrier) {
    if (session->GetDirection() == SessionDirection::Outgoing) {
      auto partner = std::dynamic_pointer_cast<IPartnerSessionInfo>(session);
      return (partner && partner->IsPartnerSession() ? 5 : 55) * kSecond;
    }
    if (carrier->IsReconnectEnabled()) {
      return 25 * kSecond;
    }
  }
  return 120 * kSecond;
}

CTcpConnectionBase::TimeoutHandler CTcpConnection::GetTimeoutCallback() {
  auto self = std::static_pointer_cast<CTcpConnection>(shared_from_this());
  return [self](const boost::system::error_code& error, uint64_t seconds) { self->HandleTimeOut(error, seconds); };
}

void CTcpConnection::HandleTimeOut(const boost::system::error_code& error, uint64_t seconds) {
  if (error == boost::asio::error::operation_aborted) {
    return;
  }
  std::shared_ptr<IRemoteSession> session = GetRemoteSession();
  auto carrier = std::dynamic_pointer_cast<IStreamCarrier>(GetCarrier());
  if (session && carrier && session->GetDirection() == SessionDirection::Outgoing && !carrier->WasEndSessionSent()) {
    StartKeepAliveBeepTimer();
    carrier->SendCCommandAsync(CCommand(CMD_KEEPALIVEBEEP, uint64_t{0}));
    return;
  }
  Log(kslogging::Info, L"CTcpConnection[%1%]::HandleTimeOut(): Connection timed out after %2% seconds",
      GetConnectionId(), seconds);
  StopRead();
}

void CTcpConnection::StartKeepAliveBeepTimer() {
  auto self = std::static_pointer_cast<CTcpConnection>(shared_from_this());
  m_KeepAliveBeepTimer->ExpiresAfter(kKeepAliveBeepTimeout);
  m_KeepAliveBeepTimer->AsyncWait([self](const boost::system::error_code& error) {
    self->GetStrand().Dispatch(
        ksstd::MakeDispatcherFunction([self, error] { self->KeepAliveBeepTimerHandler(error); }));
  });
}

void CTcpConnection::KeepAliveBeepTimerHandler(const boost::system::error_code& error) {
  if (error == boost::asio::error::operation_aborted) {
    return;
  }
  Log(kslogging::Warning,
      L"CTcpConnection[%1%]::KeepAliveBeepTimerHandler(): No KeepAliveBeepAnswer was sent. Stopping connection.",
      GetConnectionId());
  StopRead();
}

}  // namespace ksasiolib
