#pragma once

// Reconnects a TCP carrier's broken connection, one per TCP carrier.
//
// As client: a run makes at most 23 connection attempts; the first one at
// once, the next ones after min(n^2, 5) seconds (n the attempts made so
// far: 1 s, 4 s, then 5 s). A run ends with ReconnectSucceeded, with
// FinishReconnectAsServer (the partner reconnected to this side), or with a
// refusal once the attempts are used up. States: idle (reconnecting false)
// and reconnecting.
//
// Threads: called on the carrier's strand (the session's). The back-off
// wait comes from the injected timer factory; its expiry is dispatched back
// onto the session's strand before the attempt touches the carrier. Nothing
// is locked.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/timers.h"
#include "net/transport/connection.h"
#include "system/facts/proxy_info.h"

namespace ksnetworkutils {
// As the HTTP client names it (net/http/http_client_options.h).
using ProxyOptions = ProxyInfo;
}  // namespace ksnetworkutils

namespace ksasiolib {

class IAsioStatistics;
class ICarrier;
class IConnectionManager;
class IRemoteSession;

// What a reconnect attempt needs of the TCP connection factory. The factory
// holds what every new connection is made with (connection options,
// settings, statistics, the remote-session registry, the strand and timer
// factories).
class ICarrierConnectionFactory {
 public:
  // The connect result; 1 is "connected".
  using ConnectHandler = std::function<void(int result)>;
  static constexpr int kConnected = 1;

  virtual ~ICarrierConnectionFactory() = default;
  // A new connection of that protocol and port kind for the carrier (and its
  // session), or null when that kind cannot be built.
  virtual std::shared_ptr<IConnection> CreateConnectionForCarrier(ConnectionProtocol protocol,
                                                                  ConnectionPortKind portIndex,
                                                                  const std::shared_ptr<ICarrier>& carrier) = 0;
  // Starts connecting; the connection closes itself when the connect fails.
  // The handler runs once with the result.
  virtual void Connect(const std::shared_ptr<IConnection>& connection, const std::string& host, uint16_t port,
                       const std::optional<ksnetworkutils::ProxyOptions>& proxy, std::chrono::seconds timeout,
                       ConnectHandler handler) = 0;
};

class CarrierReconnectLogic {
 public:
  static constexpr uint64_t kMaxAttempts = 23;
  static constexpr std::chrono::seconds kConnectTimeout{5};
  // Transport statistics counter of reconnects completed as server.
  static constexpr uint64_t kServerReconnectCounter = 8;

  // The wait before the next attempt after `attempts` attempts of a run.
  static std::chrono::seconds BackOff(uint64_t attempts);
  // ", proxy: host:port user=name" when a proxy is used, else empty.
  static std::wstring ProxyText(const std::optional<ksnetworkutils::ProxyOptions>& proxy);

  // `connectionManager` and `statistics` may be null (nothing registered /
  // counted) and otherwise outlive the logic.
  CarrierReconnectLogic(std::unique_ptr<ksasyncwrapper::ISteadyTimerFactory> timerFactory,
                        std::shared_ptr<ICarrierConnectionFactory> connectionFactory,
                        IConnectionManager* connectionManager, IAsioStatistics* statistics);
  ~CarrierReconnectLogic();
  CarrierReconnectLogic(const CarrierReconnectLogic&) = delete;
  CarrierReconnectLogic& operator=(const CarrierReconnectLogic&) = delete;

  // True when a run was started or continued; false once the run has made
  // its attempts or when the partner cannot take a reconnect.
  bool StartReconnectAsClient(const std::shared_ptr<ICarrier>& carrier, const std::string& host, uint16_t port,
                              ConnectionPortKind portIndex, ConnectionProtocol protocol,
                              std::function<void()> ready,
                              const std::optional<ksnetworkutils::ProxyOptions>& proxy, bool immediate);
  void ReconnectSucceeded();
  void FinishReconnectAsServer(uint32_t ackNumber, const std::shared_ptr<IRemoteSession>& session);
  void SetReconnecting() { m_Reconnecting = true; }
  bool IsReconnecting() const { return m_Reconnecting; }
  uint64_t GetTotalReconnectCount() const { return m_TotalReconnectCount; }
  uint64_t GetReconnectCount() const { return m_ReconnectCount; }
  void CancelReconnect();

 private:
  struct Attempt;
  void StartReconnectAsClientInternal(const std::shared_ptr<Attempt>& attempt,
                                      const boost::system::error_code& error);

  uint64_t m_ReconnectCount = 0;
  uint64_t m_TotalReconnectCount = 0;
  bool m_Reconnecting = false;
  std::unique_ptr<ksasyncwrapper::ISteadyTimerFactory> m_TimerFactory;
  std::unique_ptr<ksasyncwrapper::ISteadyTimer> m_Timer;
  std::shared_ptr<ICarrierConnectionFactory> m_ConnectionFactory;
  IConnectionManager* m_ConnectionManager;
  IAsioStatistics* m_Statistics;
  // Waits hold it weakly: one that completes after destruction does nothing.
  std::shared_ptr<CarrierReconnectLogic*> m_Self;
};

}  // namespace ksasiolib
