#pragma once

// What every connection does the same way, whatever moves its bytes:
// identity and bookkeeping, the binding to one carrier and its remote
// session, handing sends to the send queue, the stop and close protocol,
// and per-connection statistics. Concrete connections supply the socket
// steps (the write step, shutdown, close, reading).
//
// Threads: every internal step runs on the connection's strand, so the
// flags, the send queue and the socket need no lock. The carrier and the
// remote session are read from other threads and are stored atomically;
// the endpoint fields are guarded by a small mutex of their own (never held
// while calling out). Every step queued on the strand holds a strong
// reference, so a connection must be owned by a std::shared_ptr; waits of
// its own timers and markers in its own send queue hold weak ones, so that
// they never keep an abandoned connection alive.
//
// Every handler given to a send runs exactly once: after its bytes were
// written, or with an AsioLib error (2 stopping, 3 closing, 4 queue limit).
//
// Stop (StopRead): once the queue drained, half-close the sending side,
// keep reading until the peer closes, and close hard when the peer has not
// closed within kShutdownTimeout. Close (CloseConnection): hard at once, or
// graceful once everything queued before the request has been written.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/dispatcher.h"
#include "base/time_utils.h"
#include "base/timers.h"
#include "net/transport/asio_statistics.h"
#include "net/transport/connection.h"
#include "net/transport/connection_manager.h"
#include "net/transport/connection_statistics.h"
#include "net/transport/remote_session.h"
#include "net/transport/send_queue.h"

namespace ksasiolib {

class ConnectionBase : public IConnection, public std::enable_shared_from_this<ConnectionBase> {
 public:
  static constexpr std::chrono::seconds kShutdownTimeout{12};

  // `statistics` and `registry` are not owned and must outlive the
  // connection. `clock` drives the rate computation; empty: the system tick.
  ConnectionBase(ConnectionPortKind portKind, ConnectionProtocol protocol, std::unique_ptr<ISendQueue> sendQueue,
                 ksasyncwrapper::ISteadyTimerFactory& timerFactory, IAsioStatistics& statistics,
                 IConnectionManager& registry, std::shared_ptr<ksstd::IDispatcher> strand,
                 std::unique_ptr<kstimeutils::ITickCount64> clock = nullptr);
  ~ConnectionBase() override;
  ConnectionBase(const ConnectionBase&) = delete;
  ConnectionBase& operator=(const ConnectionBase&) = delete;

  void StartRead() override;
  void StopRead() override;
  void SendRawData(std::shared_ptr<ICmdBuffer> buffer, Handler handler) override;
  void SendRawData(std::shared_ptr<ICmdBuffer> buffer, HandlerList handlers) override;
  void SendRawData(std::vector<std::shared_ptr<ICmdBuffer>> buffers, Handler handler) override;
  // Not for stream connections: log and throw std::logic_error.
  void SendCCommand(const CCommand& command) override;
  void SendCCommands(const std::vector<CCommand>& commands) override;
  void CloseConnection(bool graceful) override;
  bool IsClosing() const override { return m_Closing.load(); }
  uint64_t GetConnectionId() const override { return m_ConnectionId; }
  IpAddress GetEndpointInfo() const override;
  std::string GetRemoteHost() const override;
  uint16_t GetDefaultPort() const override { return GetPortKindDefaultPort(m_PortKind); }
  IConnectionStatistics* GetStatistics() override { return &m_Statistics; }
  ConnectionInfo GetConnectionInfo() override;
  void SetCarrier(std::shared_ptr<ICarrier> carrier) override;
  void RecordPackets(const std::vector<uint32_t>& packetNumbers, bool sent) override;

  std::shared_ptr<IRemoteSession> GetRemoteSession() const { return m_RemoteSession.load(); }
  std::shared_ptr<ICarrier> GetCarrier() const { return m_Carrier.load(); }
  // Stores the remote address and tells a bound carrier.
  void SetEndpointInfo(const IpAddress& address);
  // After connect or accept. Unreadable endpoints are logged and leave the
  // previous values in place.
  void SetIPsAndPorts(const SocketEndpoint& local, const SocketEndpoint& remote);
  void SetRemoteHost(const std::string& host);
  void AddBytesSent(uint64_t count) { m_Statistics.AddBytesSent(count); }
  void AddBytesReceived(uint64_t count) { m_Statistics.AddBytesReceived(count); }
  void RecordPacket(uint32_t packetNumber, bool sent);
  void HandleShutdownTimer(const boost::system::error_code& error);

  bool IsStopping() const { return m_Stopping.load(); }
  ConnectionProtocol GetProtocol() const { return m_Protocol; }
  ConnectionPortKind GetPortKind() const { return m_PortKind; }
  uint16_t GetRemotePort() const;
  uint16_t GetLocalPort() const;

 protected:
  // The socket steps of the concrete connections.
  virtual void HandleReadError(const boost::system::error_code& error) = 0;
  virtual void ClearSendQueueWithError(const boost::system::error_code& error) = 0;
  // The write step: writes what the queue holds; clears the
  // write-in-progress flag when the queue ran dry.
  virtual void SendCompleteQueueInternal() = 0;
  virtual void CallSendCompletionHandler() = 0;
  virtual void StartReadInternal() = 0;
  virtual void HandleReadInternal() = 0;
  virtual void CancelKeepAliveBeepTimer() {}
  // Half-closes the sending side; false when that failed.
  virtual bool ShutdownHelper() = 0;
  virtual void CloseSocketHelper() = 0;
  virtual bool CheckCarrierType(const std::shared_ptr<ICarrier>& carrier) = 0;
  virtual void CleanupAfterClose() {}
  virtual void OnStop() {}
  virtual void EnqueueSend(SendQueueItem item);
  virtual void CloseConnectionInternal(bool graceful);

  virtual void SendDataAsio(std::shared_ptr<ICmdBuffer> buffer, HandlerList handlers);
  void SendDataAsio(const std::vector<std::shared_ptr<ICmdBuffer>>& buffers, HandlerList handlers);
  void StopInternal();
  void SetCarrierInternal(const std::shared_ptr<ICarrier>& carrier);

  ISendQueue& GetSendQueue() { return *m_SendQueue; }
  ksstd::IDispatcher& GetStrand() { return *m_Strand; }
  IConnectionManager& GetRegistry() { return *m_Registry; }
  IAsioStatistics& GetAsioStatistics() { return *m_AsioStatistics; }
  // Serves the resolve and read timeouts of the concrete connections.
  ksasyncwrapper::ISteadyTimer& GetTimeoutTimer() { return *m_TimeoutTimer; }
  bool IsWriteInProgress() const { return m_WriteInProgress; }
  void SetWriteInProgress(bool value) { m_WriteInProgress = value; }
  bool IsReading() const { return m_Reading; }
  void SetReading(bool value) { m_Reading = value; }
  bool IsCountedAsIPv6() const { return m_CountedIPv6; }

  // Runs `step` on the strand with a strong reference to this connection.
  void DispatchStep(void (ConnectionBase::*step)());
  template <typename Function>
  void DispatchWithSelf(Function function) {
    std::shared_ptr<ConnectionBase> self = shared_from_this();
    m_Strand->Dispatch(ksstd::MakeDispatcherFunction([self, function]() mutable { function(*self); }));
  }

 private:
  void FailHandlers(const HandlerList& handlers, const boost::system::error_code& error);
  void RefuseSend(const HandlerList& handlers, uint64_t amount, const wchar_t* unit);

  const ConnectionPortKind m_PortKind;
  const ConnectionProtocol m_Protocol;
  std::unique_ptr<ISendQueue> m_SendQueue;
  IAsioStatistics* m_AsioStatistics;
  IConnectionManager* m_Registry;
  std::shared_ptr<ksstd::IDispatcher> m_Strand;
  std::unique_ptr<ksasyncwrapper::ISteadyTimer> m_TimeoutTimer;
  std::unique_ptr<ksasyncwrapper::ISteadyTimer> m_ShutdownTimer;
  const uint64_t m_ConnectionId;
  ConnectionStatistics m_Statistics;

  std::atomic<std::shared_ptr<IRemoteSession>> m_RemoteSession;
  std::atomic<std::shared_ptr<ICarrier>> m_Carrier;

  bool m_Reading = false;
  std::atomic<bool> m_Stopping{false};
  std::atomic<bool> m_Closing{false};
  bool m_ShutdownTimerStarted = false;
  bool m_WriteInProgress = false;
  bool m_CountedIPv6 = false;

  mutable std::mutex m_EndpointMutex;
  IpAddress m_RemoteAddress;
  uint16_t m_RemotePort = 0;
  uint16_t m_LocalPort = 0;
  std::string m_RemoteHost;
};

}  // namespace ksasiolib
