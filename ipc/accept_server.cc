#include "ipc/accept_server.h"

#include "base/io_service.h"
#include "base/log_format.h"
#include "base/logging.h"
#include "base/string_conversion.h"
#include "base/tcp.h"
#include "base/timers.h"

#include <boost/asio/error.hpp>
#include <boost/asio/ip/address.hpp>

#include <algorithm>
#include <cstdlib>
#include <exception>
#include <sstream>
#include <utility>

namespace ksprocessconnector {

std::shared_ptr<AcceptServer> AcceptServer::Create(uint16_t port, EventFunction eventFunction,
                                                   const std::string& address, NewConnectionCallback newConnection,
                                                   AcceptServerOptions options) {
  if (!eventFunction) {
    kslogging::WriteLog(L"AcceptServer: event function empty", kslogging::Critical);
    std::abort();
  }
  auto server = std::make_shared<AcceptServer>(Private{}, std::move(eventFunction), std::move(newConnection),
                                               std::move(options));
  server->Listen(port, address);
  server->StartAccept();
  return server;
}

AcceptServer::AcceptServer(Private, EventFunction eventFunction, NewConnectionCallback newConnection,
                           AcceptServerOptions options)
    : m_Pool(options.pool != nullptr ? options.pool : &ksasyncwrapper::GetBasicIOService()),
      m_AcceptorFactory(options.acceptorFactory
                            ? std::move(options.acceptorFactory)
                            : std::make_shared<ksasyncwrapper::TcpAcceptorFactory>(*m_Pool)),
      m_TimerFactory(options.timerFactory ? std::move(options.timerFactory)
                                          : std::make_shared<ksasyncwrapper::AsioSteadyTimerFactory>(*m_Pool)),
      m_AcceptRetryDelay(options.acceptRetryDelay),
      m_EventFunction(std::move(eventFunction)),
      m_NewConnection(std::move(newConnection)) {}

AcceptServer::~AcceptServer() = default;

void AcceptServer::Listen(uint16_t port, const std::string& address) {
  auto acceptor = m_AcceptorFactory->Create();
  acceptor->OpenAndBind(ksasyncwrapper::TcpEndpoint(boost::asio::ip::make_address(address), port),
                        ksasyncwrapper::kAcceptReuseAddress);
  acceptor->Listen();
  m_Port = acceptor->LocalEndpoint().port();
  std::lock_guard lock(m_Mutex);
  m_Acceptor = std::move(acceptor);
}

void AcceptServer::StartAccept() {
  std::weak_ptr<AcceptServer> weak = weak_from_this();
  std::lock_guard lock(m_Mutex);
  if (m_Stopped || !m_Acceptor) {
    return;
  }
  m_Acceptor->AsyncAccept([weak](const boost::system::error_code& error,
                                 ksstd::nn_unique_ptr<ksasyncwrapper::ITcpSocket>&& socket) {
    if (error == boost::asio::error::operation_aborted) {
      // The acceptor was closed; the server may already be gone.
      kslogging::WriteLog(L"AcceptServer::HandleAccept: socket closed", kslogging::Info);
      return;
    }
    if (auto self = weak.lock()) {
      self->HandleAccept(error, std::move(socket));
    }
  });
}

void AcceptServer::HandleAccept(const boost::system::error_code& error,
                                ksstd::nn_unique_ptr<ksasyncwrapper::ITcpSocket>&& socket) {
  try {
    if (error) {
      kslogging::Log(kslogging::Warning, L"AcceptServer::HandleAccept failed, e=%1%", error.value());
      ScheduleAcceptRetry();
      return;
    }
    if (const auto noDelay = socket->SetNoDelay(true)) {
      kslogging::Log(kslogging::Error, L"AcceptServer::HandleAccept: SetNoDelay failed with %1%", noDelay.value());
    }
    // Asked before the socket moves into the connector; acted on after the
    // callback. A peer that is already gone is not worth a list entry.
    boost::system::error_code endpointError;
    const ksasyncwrapper::TcpEndpoint peer = socket->RemoteEndpoint(endpointError);
    auto connector = TcpProcessConnector::Create(m_EventFunction, std::move(socket), *m_Pool);
    NewConnectionCallback callback;
    {
      std::lock_guard lock(m_Mutex);
      m_LastAccepted = connector;
      callback = m_NewConnection;
    }
    if (callback) {
      callback(connector);
    }
    if (endpointError) {
      kslogging::Log(kslogging::Warning, L"AcceptServer::HandleAccept: socket unexpectedly closed, error = %1%",
                     endpointError.value());
    } else {
      {
        std::lock_guard lock(m_Mutex);
        m_Connections.push_back(connector);
      }
      std::ostringstream text;
      text << peer;
      kslogging::Log(kslogging::Info, L"AcceptServer::HandleAccept: new connection from %1%",
                     ksstd::Utf8ToWide(text.str()));
      connector->StartRead();
    }
  } catch (const std::exception& e) {
    kslogging::WriteLogException(L"AcceptServer::HandleAccept", e);
  }
  StartAccept();
}

void AcceptServer::ScheduleAcceptRetry() {
  std::weak_ptr<AcceptServer> weak = weak_from_this();
  std::lock_guard lock(m_Mutex);
  if (m_Stopped) {
    return;
  }
  if (!m_RetryTimer) {
    m_RetryTimer = m_TimerFactory->Create();
  }
  m_RetryTimer->ExpiresAfter(m_AcceptRetryDelay);
  m_RetryTimer->AsyncWait([weak](const boost::system::error_code& error) {
    if (error) {
      return;
    }
    if (auto self = weak.lock()) {
      self->StartAccept();
    }
  });
}

void AcceptServer::RemoveConnection(const std::shared_ptr<TcpProcessConnector>& connector) {
  std::lock_guard lock(m_Mutex);
  auto it = std::find(m_Connections.begin(), m_Connections.end(), connector);
  if (it != m_Connections.end()) {
    m_Connections.erase(it);
  }
}

std::vector<std::shared_ptr<TcpProcessConnector>> AcceptServer::GetConnections() const {
  std::lock_guard lock(m_Mutex);
  return m_Connections;
}

std::shared_ptr<TcpProcessConnector> AcceptServer::GetLastAccepted() const {
  std::lock_guard lock(m_Mutex);
  return m_LastAccepted;
}

void AcceptServer::Stop() {
  std::unique_ptr<ksasyncwrapper::ISteadyTimer> timer;
  NewConnectionCallback callback;
  {
    std::lock_guard lock(m_Mutex);
    m_Stopped = true;
    if (m_Acceptor) {
      m_Acceptor->Close();
    }
    if (m_RetryTimer) {
      m_RetryTimer->Cancel();
    }
    // Destroyed outside the lock: they may hold what the owner's callbacks
    // captured.
    timer = std::move(m_RetryTimer);
    callback = std::move(m_NewConnection);
    m_NewConnection = nullptr;
  }
}

}  // namespace ksprocessconnector
