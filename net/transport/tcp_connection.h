#pragma once

// The socket half of every stream connection (CTcpConnectionBase): resolve
// and connect, or take over an accepted socket; read into the receive
// buffer; write the send queue in one gathered write; watch inactivity;
// close the socket. CTcpConnection on top of it carries transport commands
// for a TCP carrier and keeps an idle outgoing link alive with keep-alive
// beeps.
//
// Outgoing: constructed with a happy-eyeballs connector and no socket ->
// Connect -> resolving (resolve time-out 12 s) -> connecting -> connected
// (the connect handler gets kConnected) -> reading/writing -> stop or
// close (ConnectionBase). Incoming: constructed with the accepted socket
// -> HandleAccept -> reading.
//
// The connect handler runs exactly once per Connect: kConnected once the
// socket stands, or kFailed on any failure, including a close before the
// connect ended. It is posted to the I/O context, never run on the strand.
//
// Threads: everything runs on the connection's strand except the
// resolver's own work and the connect handler. Timer completions hold
// strong references; the stored time-out handler holds one too and is
// dropped at close, which ends that cycle.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "net/transport/connection_base.h"
#include "net/transport/tcp_happy_eyeballs.h"

namespace ksasiolib {

enum class ConnectResult : int { kConnected = 1, kFailed = 2 };

// What every TCP connection is built from; nothing here is owned.
struct TcpConnectionContext {
  ksasyncwrapper::ISteadyTimerFactory* timerFactory = nullptr;
  IAsioStatistics* statistics = nullptr;
  IConnectionManager* registry = nullptr;
  std::shared_ptr<ksstd::IDispatcher> strand;
  // The process-wide I/O context: resolves, and runs connect handlers.
  boost::asio::io_context* ioContext = nullptr;
  kssettings::ISettings* settings = nullptr;
  bool ipv4Only = false;
  // The "DisableNagle" setting, read by whoever builds connections.
  bool disableNagle = false;
  uint64_t sendQueueLimit = ReliableSocketSendQueue::kUnlimited;
  // Makes the millisecond clocks of the activity check and the statistics;
  // empty: the system tick.
  std::function<std::unique_ptr<kstimeutils::ITickCount64>()> clockFactory;
};

class CTcpConnectionBase : public ConnectionBase {
 public:
  using ConnectHandler = std::function<void(ConnectResult)>;
  using TimeoutHandler = std::function<void(const boost::system::error_code&, uint64_t seconds)>;

  static constexpr std::chrono::seconds kResolveTimeout{12};
  static constexpr uint64_t kDefaultReceiveSize = 1024;
  // Reads that fill their room double it up to this size.
  static constexpr uint64_t kMaxReadRoom = 256 * 1024;

  // Outgoing.
  CTcpConnectionBase(ConnectionPortKind portKind, ConnectionProtocol protocol,
                     std::unique_ptr<ITcpHappyEyeBall> connector, const TcpConnectionContext& context);
  // Incoming, with the accepted socket.
  CTcpConnectionBase(ConnectionPortKind portKind, ConnectionProtocol protocol,
                     std::unique_ptr<ksasyncwrapper::ITcpSocket> socket, const TcpConnectionContext& context);
  ~CTcpConnectionBase() override;

  // Any thread.
  void Connect(const std::string& host, uint16_t port, ConnectHandler handler, bool closeOnConnectFailure,
               int connectTimeoutSeconds);
  // Any thread.
  void HandleAccept();

  void SetReadBufferSize(uint64_t size) override { m_ReceiveSize = size; }
  uint32_t GetIpVersion() const override;
  SocketEndpoints GetSocketEndpoints() const override;

 protected:
  virtual void HandleAcceptInternal();
  virtual void CallConnectHandler(ConnectResult result);
  virtual void ResolveAsynchronous(int connectTimeoutSeconds);
  virtual bool ResetsTimeoutOnSend() const { return false; }
  // Microseconds; 0: no inactivity time-out.
  virtual uint64_t GetTimeout() const { return 0; }
  virtual TimeoutHandler GetTimeoutCallback() {
    return [](const boost::system::error_code&, uint64_t) {};
  }
  void SetSocket(std::unique_ptr<ksasyncwrapper::ITcpSocket> socket);

  void HandleReadError(const boost::system::error_code& error) override;
  void ClearSendQueueWithError(const boost::system::error_code& error) override;
  void SendCompleteQueueInternal() override;
  void CallSendCompletionHandler() override;
  void StartReadInternal() override;
  bool ShutdownHelper() override;
  void CloseSocketHelper() override;
  void CleanupAfterClose() override;

  void ResetTimeout();
  ICmdBuffer& GetReceiveBuffer() { return *m_ReceiveBuffer; }
  // Hands the receive buffer with what the last read brought over and puts
  // a free one in its place, so the bytes need not be copied out.
  std::shared_ptr<ICmdBuffer> TakeReceivedBytes();
  boost::asio::io_context& GetIoContext() { return *m_IoContext; }

 private:
  struct Resolver;

  void ConnectInternal(const std::string& host, uint16_t port, ConnectHandler handler, int connectTimeoutSeconds);
  void HandleResolveTimeout(const boost::system::error_code& error);
  void HandleResolve(const boost::system::error_code& error, std::vector<TcpConnectEndpoint> results,
                     int connectTimeoutSeconds);
  void HandleConnect(std::unique_ptr<ksasyncwrapper::ITcpSocket> socket);
  void HandleConnectError(const boost::system::error_code& error);
  void HandleRead(const boost::system::error_code& error, std::size_t count);
  void HandleWrite(const boost::system::error_code& error, std::size_t count);
  void ContinueWriting();
  void StartResetTimer();
  void HandleInactivityTimer(const boost::system::error_code& error);
  ReliableSocketSendQueue& Queue();

  std::unique_ptr<ksasyncwrapper::ITcpSocket> m_Socket;
  std::shared_ptr<ICmdBuffer> m_ReceiveBuffer;
  uint64_t m_ReceiveSize = kDefaultReceiveSize;
  // Room of the next read: the configured size, grown while reads come back
  // full (a bulk transfer), back to it once one does not.
  uint64_t m_ReadRoom = 0;
  // Receive buffers handed over earlier; one whose only owner is this list
  // is free again.
  std::vector<std::shared_ptr<ICmdBuffer>> m_ReceiveBuffers;
  ConnectHandler m_ConnectHandler;
  const bool m_Ipv4Only;
  kssettings::ISettings* m_Settings;
  const bool m_DisableNagle;
  bool m_CloseOnConnectFailure = true;
  uint64_t m_InactivityTimeoutSeconds = 0;
  uint64_t m_LastActivity = 0;
  bool m_InactivityTimerArmed = false;
  TimeoutHandler m_TimeoutHandler;
  std::unique_ptr<ITcpHappyEyeBall> m_Connector;
  std::shared_ptr<Resolver> m_Resolver;
  std::unique_ptr<kstimeutils::ITickCount64> m_Clock;
  boost::asio::io_context* m_IoContext;
  std::shared_ptr<ksstd::IDispatcher> m_StrandHandle;
  std::string m_Host;
  uint16_t m_Port = 0;
};

class CTcpConnection : public CTcpConnectionBase {
 public:
  static constexpr std::chrono::seconds kKeepAliveBeepTimeout{8};

  CTcpConnection(ConnectionPortKind portKind, ConnectionProtocol protocol,
                 std::unique_ptr<ITcpHappyEyeBall> connector, const TcpConnectionContext& context);
  CTcpConnection(ConnectionPortKind portKind, ConnectionProtocol protocol,
                 std::unique_ptr<ksasyncwrapper::ITcpSocket> socket, const TcpConnectionContext& context);
  ~CTcpConnection() override;

  ConnectionType GetConnectionType() const override { return ConnectionType::Tcp; }
  // The carrier calls it when the peer answered the connection's beep.
  void CancelKeepAliveBeepTimer() override;

 protected:
  void HandleReadInternal() override;
  bool CheckCarrierType(const std::shared_ptr<ICarrier>& carrier) override;
  uint64_t GetTimeout() const override;
  TimeoutHandler GetTimeoutCallback() override;

 private:
  void HandleTimeOut(const boost::system::error_code& error, uint64_t seconds);
  void StartKeepAliveBeepTimer();
  void KeepAliveBeepTimerHandler(const boost::system::error_code& error);

  std::unique_ptr<ksasyncwrapper::ISteadyTimer> m_KeepAliveBeepTimer;
};

}  // namespace ksasiolib
