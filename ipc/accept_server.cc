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
#include <atomic>
#include <cstdlib>
#include <exception>
#include <sstream>
#include <utility>

namespace ksprocessconnector {

struct AcceptServer::Unauthenticated {
  std::weak_ptr<TcpProcessConnector> connector;
  // Set by the connection's final event; shared with its event function.
  std::shared_ptr<std::atomic<bool>> ended = std::make_shared<std::atomic<bool>>(false);
  std::unique_ptr<ksasyncwrapper::ISteadyTimer> timer;
};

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
      m_MaxUnauthenticated(options.maxUnauthenticatedConnections),
      m_AuthenticationTimeLimit(options.authenticationTimeLimit),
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
    if (!AdmitUnauthenticated()) {
      // Before a connector exists: a peer that fills the handshake slots
      // gets nothing else of ours to hold.
      std::ostringstream text;
      text << peer;
      kslogging::Log(kslogging::Warning,
                     L"AcceptServer::HandleAccept: %1% connections are still authenticating, closing the new one "
                     L"from %2%",
                     m_MaxUnauthenticated, ksstd::Utf8ToWide(text.str()));
      socket->Close();
      StartAccept();
      return;
    }
    auto entry = std::make_shared<Unauthenticated>();
    auto connector = TcpProcessConnector::Create(TrackUnauthenticated(entry), std::move(socket), *m_Pool);
    entry->connector = connector;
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
        if (!m_Stopped) {
          m_Unauthenticated.push_back(entry);
          StartAuthenticationTimer(entry);
        }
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

bool AcceptServer::AdmitUnauthenticated() {
  std::vector<std::shared_ptr<Unauthenticated>> forgotten;  // their timers go after the lock
  std::lock_guard lock(m_Mutex);
  auto still = std::stable_partition(m_Unauthenticated.begin(), m_Unauthenticated.end(), [](const auto& entry) {
    const std::shared_ptr<TcpProcessConnector> connector = entry->connector.lock();
    return connector && !*entry->ended && connector->GetIPCAuthStatus() != kIPCAuthAuthorized;
  });
  forgotten.assign(std::make_move_iterator(still), std::make_move_iterator(m_Unauthenticated.end()));
  m_Unauthenticated.erase(still, m_Unauthenticated.end());
  return m_MaxUnauthenticated == 0 || m_Unauthenticated.size() < m_MaxUnauthenticated;
}

EventFunction AcceptServer::TrackUnauthenticated(const std::shared_ptr<Unauthenticated>& entry) {
  return [ended = entry->ended, inner = m_EventFunction](const std::weak_ptr<IProcessConnector>& connector,
                                                         int32_t code) {
    if (code != EventFunc_Ok) {
      // Set before the owner hears of it: once the owner knows the
      // connection is gone, its handshake slot is free.
      *ended = true;
    }
    inner(connector, code);
  };
}

void AcceptServer::StartAuthenticationTimer(const std::shared_ptr<Unauthenticated>& entry) {
  if (m_AuthenticationTimeLimit <= std::chrono::milliseconds::zero()) {
    return;
  }
  std::weak_ptr<AcceptServer> weak = weak_from_this();
  std::weak_ptr<Unauthenticated> weakEntry = entry;
  entry->timer = m_TimerFactory->Create();
  entry->timer->ExpiresAfter(m_AuthenticationTimeLimit);
  entry->timer->AsyncWait([weak, weakEntry](const boost::system::error_code& error) {
    if (error) {
      return;
    }
    auto self = weak.lock();
    auto tracked = weakEntry.lock();
    if (!self || !tracked) {
      return;
    }
    try {
      self->AuthenticationTimeUp(tracked);
    } catch (const std::exception& e) {
      kslogging::WriteLogException(L"AcceptServer::AuthenticationTimeUp", e);
    }
  });
}

void AcceptServer::AuthenticationTimeUp(const std::shared_ptr<Unauthenticated>& entry) {
  std::shared_ptr<TcpProcessConnector> connector;
  {
    std::lock_guard lock(m_Mutex);
    auto it = std::find(m_Unauthenticated.begin(), m_Unauthenticated.end(), entry);
    if (it == m_Unauthenticated.end()) {
      return;
    }
    m_Unauthenticated.erase(it);
    connector = entry->connector.lock();
  }
  if (!connector || *entry->ended || connector->GetIPCAuthStatus() == kIPCAuthAuthorized) {
    return;
  }
  // Idle, stuck inside a frame or silent after the challenge: whatever it
  // waits for, a peer that has not proven the secret by now only holds a
  // slot another process may need.
  kslogging::Log(kslogging::Warning,
                 L"AcceptServer: closing a connection that did not authenticate within %1% ms (received %2% bytes)",
                 m_AuthenticationTimeLimit.count(), connector->GetBytesReceived());
  connector->Close(EventFuncError_Closed);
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
  std::vector<std::shared_ptr<Unauthenticated>> unauthenticated;
  NewConnectionCallback callback;
  {
    std::lock_guard lock(m_Mutex);
    m_Stopped = true;
    // The owner closes the connections it still has; their time limits end
    // with accepting.
    unauthenticated.swap(m_Unauthenticated);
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
  // Cancelled rather than left to the destructors: an accept that is just
  // finishing may still hold its entry for a moment.
  for (const auto& entry : unauthenticated) {
    if (entry->timer) {
      entry->timer->Cancel();
    }
  }
}

}  // namespace ksprocessconnector
