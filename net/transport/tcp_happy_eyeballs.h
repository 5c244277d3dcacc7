#pragma once

// Connects an outgoing TCP connection through both address families at the
// same time: the resolved addresses are split into IPv6 and IPv4, one
// TcpConnector per family starts at once (IPv6 first, no delay before
// IPv4), and the first connected socket wins. Failure is reported once,
// when every family has failed, with the error of the family that failed
// last.
//
// States: 0 running -> 1 one family failed (while two ran) -> 2 finished
// with a socket. 0 -> 2 and 1 -> 2 on a success. After a success the
// other connector is stopped and its abort is swallowed.
//
// Threads: the connectors and this object run on the connection's strand;
// no lock. The owner (the connection) holds this object exclusively; once
// it is destroyed, late connector reports find nothing to call.

#include <boost/system/error_code.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "base/dispatcher.h"
#include "base/timers.h"
#include "net/transport/tcp_connector.h"

namespace kssettings {
class ISettings;
}

namespace ksasiolib {

class ITcpHappyEyeBall {
 public:
  using SuccessHandler = std::function<void(std::unique_ptr<ksasyncwrapper::ITcpSocket> socket)>;
  using FailureHandler = std::function<void(const boost::system::error_code& error)>;

  virtual ~ITcpHappyEyeBall() = default;

  // `settings` may be null; it is passed on to nothing that reads it yet.
  // An empty `resolved` list starts nothing and reports nothing.
  virtual void Connect(uint64_t connectionId, int connectTimeoutSeconds, kssettings::ISettings* settings,
                       const std::vector<TcpConnectEndpoint>& resolved, SuccessHandler success,
                       FailureHandler failure) = 0;
  // Stops every connector, then forgets them.
  virtual void Stop() = 0;
};

class TcpHappyEyeBall final : public ITcpHappyEyeBall {
 public:
  enum State : uint32_t { kRunning = 0, kOneFamilyFailed = 1, kConnected = 2 };

  // Neither `ioContext` nor `timerFactory` is owned; both must outlive the
  // connectors.
  TcpHappyEyeBall(std::shared_ptr<ksstd::IDispatcher> strand, boost::asio::io_context& ioContext,
                  ksasyncwrapper::ISteadyTimerFactory& timerFactory);
  ~TcpHappyEyeBall() override;
  TcpHappyEyeBall(const TcpHappyEyeBall&) = delete;
  TcpHappyEyeBall& operator=(const TcpHappyEyeBall&) = delete;

  void Connect(uint64_t connectionId, int connectTimeoutSeconds, kssettings::ISettings* settings,
               const std::vector<TcpConnectEndpoint>& resolved, SuccessHandler success,
               FailureHandler failure) override;
  void Stop() override;

  State GetState() const { return m_State; }

 private:
  void StartConnecting(std::vector<TcpConnectEndpoint> endpoints, uint64_t connectionId, int connectTimeoutSeconds);
  void HandleConnectorSuccess(std::unique_ptr<ksasyncwrapper::ITcpSocket> socket);
  void HandleConnectorFailure(const boost::system::error_code& error);

  State m_State = kRunning;
  std::vector<std::shared_ptr<TcpConnector>> m_Connectors;
  SuccessHandler m_Success;
  FailureHandler m_Failure;
  std::shared_ptr<ksstd::IDispatcher> m_Strand;
  boost::asio::io_context& m_IoContext;
  ksasyncwrapper::ISteadyTimerFactory& m_TimerFactory;
  // Connector callbacks check this before touching the object.
  std::shared_ptr<bool> m_Alive = std::make_shared<bool>(true);
};

}  // namespace ksasiolib
