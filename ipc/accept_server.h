#pragma once

// Listens on the loopback address for the command-line processes and makes
// one TcpProcessConnector per accepted connection. Accepted connectors stay
// in the server's list until the owner removes them.
//
// An accept error does not end accepting: the server logs it and listens
// again after a short delay (errors such as running out of descriptors
// repeat at once, and the daemon must stay reachable once they clear). Only
// Stop() ends accepting.
//
// A peer that has not completed the IPC authentication is not known to be
// ours: at most maxUnauthenticatedConnections such connections exist at a
// time (one more is closed as soon as it is accepted), and each is closed
// when it has not been authorised within authenticationTimeLimit. A
// connection stops counting once authorised or once its final event was
// delivered; one that was refused but lingers still counts until its time is
// up.
//
// Created through Create() and owned by a shared pointer; pending accepts
// and timers hold only weak references.

#include "ipc/tcp_process_connector.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace ksasyncwrapper {
class IIOServiceImpl;
class ITcpAcceptor;
class ITcpAcceptorFactory;
class ITcpSocket;
class ISteadyTimer;
class ISteadyTimerFactory;
}  // namespace ksasyncwrapper

namespace ksprocessconnector {

using NewConnectionCallback = std::function<void(const std::shared_ptr<TcpProcessConnector>& connector)>;

class IAcceptServer {
 public:
  virtual ~IAcceptServer() = default;
  virtual void RemoveConnection(const std::shared_ptr<TcpProcessConnector>& connector) = 0;
  virtual std::vector<std::shared_ptr<TcpProcessConnector>> GetConnections() const = 0;
  // Closes the acceptor and forgets the new-connection callback.
  virtual void Stop() = 0;
};

struct AcceptServerOptions {
  // The process-wide pool when null.
  ksasyncwrapper::IIOServiceImpl* pool = nullptr;
  // Acceptors on the pool when null.
  std::shared_ptr<ksasyncwrapper::ITcpAcceptorFactory> acceptorFactory;
  // Steady timers on the pool when null.
  std::shared_ptr<ksasyncwrapper::ISteadyTimerFactory> timerFactory;
  std::chrono::milliseconds acceptRetryDelay{std::chrono::seconds(1)};
  // Well above what the local processes ever have in their handshakes at
  // once; 0 means no limit.
  std::size_t maxUnauthenticatedConnections = 64;
  // Longer than a client's longest attempt (16 s), so a slow but genuine
  // client gives up and retries on its own before we cut it off; on the
  // timers of timerFactory. Zero or less means no limit.
  std::chrono::milliseconds authenticationTimeLimit{std::chrono::seconds(20)};
};

class AcceptServer final : public IAcceptServer, public std::enable_shared_from_this<AcceptServer> {
 public:
  // Binds (address reuse on) and listens; throws boost::system::system_error
  // when that fails, so the caller can try another port. Port 0 picks a free
  // one (see GetPort). An empty event function is a programming error and
  // ends the process.
  static std::shared_ptr<AcceptServer> Create(uint16_t port, EventFunction eventFunction,
                                              const std::string& address = "127.0.0.1",
                                              NewConnectionCallback newConnection = nullptr,
                                              AcceptServerOptions options = {});
  ~AcceptServer() override;
  AcceptServer(const AcceptServer&) = delete;
  AcceptServer& operator=(const AcceptServer&) = delete;

  void RemoveConnection(const std::shared_ptr<TcpProcessConnector>& connector) override;
  std::vector<std::shared_ptr<TcpProcessConnector>> GetConnections() const override;
  void Stop() override;

  // The port actually bound.
  uint16_t GetPort() const { return m_Port; }
  std::shared_ptr<TcpProcessConnector> GetLastAccepted() const;

 private:
  struct Private {};

 public:
  AcceptServer(Private, EventFunction eventFunction, NewConnectionCallback newConnection,
               AcceptServerOptions options);

 private:
  void Listen(uint16_t port, const std::string& address);
  void StartAccept();
  void HandleAccept(const boost::system::error_code& error, ksstd::nn_unique_ptr<ksasyncwrapper::ITcpSocket>&& socket);
  void ScheduleAcceptRetry();

  // A connection whose peer has not been authorised yet.
  struct Unauthenticated;
  // Whether one more connection may start its handshake; forgets the ones
  // that were authorised or ended meanwhile.
  bool AdmitUnauthenticated();
  // Wraps the owner's event function so that the connection's final event
  // ends its count, and starts its time limit.
  EventFunction TrackUnauthenticated(const std::shared_ptr<Unauthenticated>& entry);
  void StartAuthenticationTimer(const std::shared_ptr<Unauthenticated>& entry);
  void AuthenticationTimeUp(const std::shared_ptr<Unauthenticated>& entry);

  ksasyncwrapper::IIOServiceImpl* m_Pool;
  std::shared_ptr<ksasyncwrapper::ITcpAcceptorFactory> m_AcceptorFactory;
  std::shared_ptr<ksasyncwrapper::ISteadyTimerFactory> m_TimerFactory;
  std::chrono::milliseconds m_AcceptRetryDelay;
  const std::size_t m_MaxUnauthenticated;
  const std::chrono::milliseconds m_AuthenticationTimeLimit;
  const EventFunction m_EventFunction;
  uint16_t m_Port = 0;

  // Guards everything below. Never held while calling out.
  mutable std::mutex m_Mutex;
  std::unique_ptr<ksasyncwrapper::ITcpAcceptor> m_Acceptor;
  std::unique_ptr<ksasyncwrapper::ISteadyTimer> m_RetryTimer;
  bool m_Stopped = false;
  std::shared_ptr<TcpProcessConnector> m_LastAccepted;
  std::vector<std::shared_ptr<TcpProcessConnector>> m_Connections;
  std::vector<std::shared_ptr<Unauthenticated>> m_Unauthenticated;
  NewConnectionCallback m_NewConnection;
};

}  // namespace ksprocessconnector
