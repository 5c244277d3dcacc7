#include "net/transport/tcp_happy_eyeballs.h"

#include <utility>

#include "base/tcp.h"

namespace ksasiolib {

TcpHappyEyeBall::TcpHappyEyeBall(std::shared_ptr<ksstd::IDispatcher> strand, boost::asio::io_context& ioContext,
                                 ksasyncwrapper::ISteadyTimerFactory& timerFactory)
    : m_Strand(std::move(strand)), m_IoContext(ioContext), m_TimerFactory(timerFactory) {}

TcpHappyEyeBall::~TcpHappyEyeBall() {
  // The connectors' aborts must not reach an object that is going away.
  m_Alive.reset();
  for (const std::shared_ptr<TcpConnector>& connector : m_Connectors) {
    connector->Stop();
  }
}

void TcpHappyEyeBall::Connect(uint64_t connectionId, int connectTimeoutSeconds, kssettings::ISettings* /*settings*/,
                              const std::vector<TcpConnectEndpoint>& resolved, SuccessHandler success,
                              FailureHandler failure) {
  m_Success = std::move(success);
  m_Failure = std::move(failure);
  std::vector<TcpConnectEndpoint> v4;
  std::vector<TcpConnectEndpoint> v6;
  for (const TcpConnectEndpoint& endpoint : resolved) {
    if (endpoint.address.family == IpAddress::Family::V6) {
      v6.push_back(endpoint);
    } else if (endpoint.address.family == IpAddress::Family::V4) {
      v4.push_back(endpoint);
    }
  }
  StartConnecting(std::move(v6), connectionId, connectTimeoutSeconds);
  StartConnecting(std::move(v4), connectionId, connectTimeoutSeconds);
}

void TcpHappyEyeBall::StartConnecting(std::vector<TcpConnectEndpoint> endpoints, uint64_t connectionId,
                                      int connectTimeoutSeconds) {
  if (endpoints.empty()) {
    return;
  }
  std::weak_ptr<bool> alive = m_Alive;
  auto connector = std::make_shared<TcpConnector>(
      connectionId, m_Strand, m_IoContext, m_TimerFactory,
      [this, alive](std::unique_ptr<ksasyncwrapper::ITcpSocket> socket) {
        if (alive.lock()) HandleConnectorSuccess(std::move(socket));
      },
      [this, alive](const boost::system::error_code& error) {
        if (alive.lock()) HandleConnectorFailure(error);
      });
  m_Connectors.push_back(connector);
  connector->Start(std::move(endpoints), connectTimeoutSeconds);
}

void TcpHappyEyeBall::HandleConnectorSuccess(std::unique_ptr<ksasyncwrapper::ITcpSocket> socket) {
  if (m_State != kConnected) {
    m_State = kConnected;
    if (SuccessHandler success = std::exchange(m_Success, nullptr)) {
      std::weak_ptr<bool> alive = m_Alive;
      success(std::move(socket));
      if (alive.expired()) {
        return;  // the owner dropped this object from inside its handler
      }
    }
  }
  Stop();
}

void TcpHappyEyeBall::HandleConnectorFailure(const boost::system::error_code& error) {
  if (m_State == kConnected) {
    m_Failure = nullptr;
    return;
  }
  if (m_State == kRunning) {
    m_State = kOneFamilyFailed;
    if (m_Connectors.size() == 2) {
      return;  // the other family is still trying
    }
  }
  m_Success = nullptr;
  if (FailureHandler failure = std::exchange(m_Failure, nullptr)) {
    failure(error);
  }
}

void TcpHappyEyeBall::Stop() {
  // Each stopped connector reports its abort to the failure rule while the
  // list still counts both families, so the second abort is the one that
  // is reported. The loop runs on a copy: a report may re-enter.
  std::vector<std::shared_ptr<TcpConnector>> connectors = m_Connectors;
  std::weak_ptr<bool> alive = m_Alive;
  for (const std::shared_ptr<TcpConnector>& connector : connectors) {
    connector->Stop();
    if (alive.expired()) {
      return;  // the owner dropped this object from inside its failure handler
    }
  }
  m_Connectors.clear();
}

}  // namespace ksasiolib
