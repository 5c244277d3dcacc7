#include "net/transport/carrier_reconnect_logic.h"

#include <algorithm>

#include "base/dispatcher.h"
#include "base/log_format.h"
#include "net/transport/asio_statistics.h"
#include "net/transport/carrier.h"
#include "net/transport/carrier_interface.h"
#include "net/transport/connection_manager.h"
#include "net/transport/remote_session.h"

namespace ksasiolib {

namespace {

uint64_t SessionId(const std::shared_ptr<IRemoteSession>& session) {
  return session ? session->GetRemoteSessionID() : 0;
}

}  // namespace

struct CarrierReconnectLogic::Attempt {
  std::shared_ptr<ICarrier> carrier;
  std::string host;
  uint16_t port = 0;
  ConnectionPortKind portIndex = PortNone;
  ConnectionProtocol protocol = ConnectionProtocol::Unknown;
  std::function<void()> ready;
  std::optional<ksnetworkutils::ProxyOptions> proxy;
};

std::chrono::seconds CarrierReconnectLogic::BackOff(uint64_t attempts) {
  return std::chrono::seconds(std::min<uint64_t>(attempts * attempts, 5));
}

std::wstring CarrierReconnectLogic::ProxyText(const std::optional<ksnetworkutils::ProxyOptions>& proxy) {
  if (!proxy || proxy->host.empty()) {
    return {};
  }
  // The password never goes into the text.
  return L", proxy: " + proxy->host + L":" + std::to_wstring(proxy->port) + L" user=" + proxy->user.value_or(L"");
}

CarrierReconnectLogic::CarrierReconnectLogic(std::unique_ptr<ksasyncwrapper::ISteadyTimerFactory> timerFactory,
                                             std::shared_ptr<ICarrierConnectionFactory> connectionFactory,
                                             IConnectionManager* connectionManager, IAsioStatistics* statistics)
    : m_TimerFactory(std::move(timerFactory)),
      m_Timer(m_TimerFactory->Create()),
      m_ConnectionFactory(std::move(connectionFactory)),
      m_ConnectionManager(connectionManager),
      m_Statistics(statistics),
      m_Self(std::make_shared<CarrierReconnectLogic*>(this)) {}

CarrierReconnectLogic::~CarrierReconnectLogic() {
  m_Self.reset();
  m_Timer->Cancel();
}

bool CarrierReconnectLogic::StartReconnectAsClient(const std::shared_ptr<ICarrier>& carrier, const std::string& host,
                                                   uint16_t port, ConnectionPortKind portIndex,
                                                   ConnectionProtocol protocol, std::function<void()> ready,
                                                   const std::optional<ksnetworkutils::ProxyOptions>& proxy,
                                                   bool immediate) {
  if (m_ReconnectCount >= kMaxAttempts || !carrier || !carrier->SupportsEndSession()) {
    return false;
  }
  m_Reconnecting = true;
  auto attempt = std::make_shared<Attempt>(Attempt{carrier, host, port, portIndex, protocol, std::move(ready), proxy});
  if (m_ReconnectCount == 0 || immediate) {
    StartReconnectAsClientInternal(attempt, {});
    return true;
  }
  m_Timer->ExpiresAfter(BackOff(m_ReconnectCount));
  std::weak_ptr<CarrierReconnectLogic*> alive = m_Self;
  std::shared_ptr<IRemoteSession> session = carrier->GetRemoteSession();
  std::shared_ptr<ksstd::IDispatcher> strand = session ? session->GetStrand() : nullptr;
  m_Timer->AsyncWait([alive, attempt, session, strand](const boost::system::error_code& error) {
    auto run = [alive, attempt, error] {
      if (auto self = alive.lock()) {
        (*self)->StartReconnectAsClientInternal(attempt, error);
      }
    };
    // The attempt touches the carrier: back onto its strand.
    if (strand) {
      strand->Dispatch(ksstd::MakeDispatcherFunction(run));
    } else {
      run();
    }
  });
  return true;
}

void CarrierReconnectLogic::StartReconnectAsClientInternal(const std::shared_ptr<Attempt>& attempt,
                                                           const boost::system::error_code& error) {
  if (error) {
    return;
  }
  ++m_ReconnectCount;
  const std::shared_ptr<ICarrier>& carrier = attempt->carrier;
  std::shared_ptr<IRemoteSession> session = carrier->GetRemoteSession();
  std::shared_ptr<IConnection> connection =
      m_ConnectionFactory ? m_ConnectionFactory->CreateConnectionForCarrier(attempt->protocol, attempt->portIndex, carrier)
                          : nullptr;
  if (!connection) {
    kslogging::Log(kslogging::Critical,
                   L"CarrierReconnectLogic[%1%]::StartReconnectAsClientInternal: Not Supported ConnectionType '%2%'",
                   SessionId(session), TransportTypeToString(carrier->GetTransportType()));
    return;
  }
  kslogging::Log(kslogging::Verbose, L"CarrierReconnectLogic[%1%]::StartReconnectAsClientInternal: %2%:%3%, connection %4%%5%",
                 SessionId(session), attempt->host, attempt->port, connection->GetConnectionId(),
                 ProxyText(attempt->proxy));
  carrier->AddConnection(connection, session ? session->GetReadSize() : 0);
  if (m_ConnectionManager) {
    m_ConnectionManager->AddConnection(connection);
  }
  const uint64_t sessionId = SessionId(session);
  m_ConnectionFactory->Connect(connection, attempt->host, attempt->port, attempt->proxy, kConnectTimeout,
                               [sessionId, ready = attempt->ready](int result) {
                                 // Any other result is the connection's own failure handling.
                                 if (result != ICarrierConnectionFactory::kConnected) {
                                   return;
                                 }
                                 kslogging::Log(kslogging::Info,
                                                L"CarrierReconnectLogic[%1%]::StartReconnectAsClientInternal: TCP "
                                                L"connect successful",
                                                sessionId);
                                 if (ready) {
                                   ready();
                                 }
                               });
}

void CarrierReconnectLogic::ReconnectSucceeded() {
  m_Reconnecting = false;
  ++m_TotalReconnectCount;
  m_ReconnectCount = 0;
}

void CarrierReconnectLogic::FinishReconnectAsServer(uint32_t ackNumber, const std::shared_ptr<IRemoteSession>& session) {
  ++m_TotalReconnectCount;
  m_Reconnecting = false;
  kslogging::Log(kslogging::Info, L"CarrierReconnectLogic[%1%]::FinishReconnectAsServer: AckNumber: %2%, TotalReconnectCount %3%",
                 SessionId(session), ackNumber, m_TotalReconnectCount);
  if (m_Statistics) {
    m_Statistics->AddToCounter(kServerReconnectCounter, 1);
  }
}

void CarrierReconnectLogic::CancelReconnect() { m_Timer->Cancel(); }

}  // namespace ksasiolib
