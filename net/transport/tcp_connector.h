#pragma once

// Opens one outgoing TCP connection to the first endpoint of a list that
// accepts it: the endpoints are tried one after another under one overall
// time-out, and the connected socket is handed to the owner.
//
// The owner learns the outcome from exactly one callback: the connected
// callback with the socket, or the error callback with the last connect
// error (operation_aborted after the time-out, after Stop, or when a
// connect could not be started). Each callback is removed before it runs,
// so later completions (the aborted connect after a time-out) find nothing.
//
// Threads: Start and Stop are called on the executor; every completion of
// the socket and the timer is posted back to it, so no lock is needed.
// Every pending completion holds a strong reference: the connector must be
// owned by a std::shared_ptr and lives until its last completion has run.

#include <boost/system/error_code.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/dispatcher.h"
#include "base/timers.h"
#include "net/transport/connection.h"

namespace boost::asio {
class io_context;
}

namespace ksasyncwrapper {
class ITcpSocket;
}

namespace ksasiolib {

struct TcpConnectEndpoint {
  IpAddress address;
  uint16_t port = 0;
};

class TcpConnector : public std::enable_shared_from_this<TcpConnector> {
 public:
  using ConnectedCallback = std::function<void(std::unique_ptr<ksasyncwrapper::ITcpSocket> socket)>;
  using ErrorCallback = std::function<void(const boost::system::error_code& error)>;

  // The socket is made on `ioContext`, the time-out timer by `timerFactory`
  // (neither owned; both must outlive the connector's pending work).
  TcpConnector(uint64_t id, std::shared_ptr<ksstd::IDispatcher> executor, boost::asio::io_context& ioContext,
               ksasyncwrapper::ISteadyTimerFactory& timerFactory, ConnectedCallback connected, ErrorCallback failed);
  ~TcpConnector();
  TcpConnector(const TcpConnector&) = delete;
  TcpConnector& operator=(const TcpConnector&) = delete;

  // `endpoints` must not be empty; `timeoutSeconds` bounds the whole attempt.
  void Start(std::vector<TcpConnectEndpoint> endpoints, int timeoutSeconds);
  // Ends a running attempt; the error callback, when still set, gets
  // operation_aborted.
  void Stop();

  // "v4" or "v6" once started, from the first endpoint.
  const std::wstring& GetName() const { return m_Name; }

 private:
  void ConnectEndpoint(std::size_t index);
  void HandleConnect(const boost::system::error_code& error, std::size_t nextIndex);
  bool CheckForNextEndpoint(const boost::system::error_code& error, std::size_t nextIndex);
  void HandleConnectTimeout(const boost::system::error_code& error);
  void Finish();

  const uint64_t m_Id;
  std::wstring m_Name = L"v4";
  std::shared_ptr<ksstd::IDispatcher> m_Executor;
  boost::asio::io_context& m_IoContext;
  std::unique_ptr<ksasyncwrapper::ISteadyTimer> m_Timer;
  std::unique_ptr<ksasyncwrapper::ITcpSocket> m_Socket;
  std::vector<TcpConnectEndpoint> m_Endpoints;
  ConnectedCallback m_Connected;
  ErrorCallback m_Failed;
};

}  // namespace ksasiolib
