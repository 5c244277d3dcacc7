#include "net/transport/connection_container.h"

#include <algorithm>

#include "base/log_format.h"
#include "net/transport/connection_statistics.h"

namespace ksasiolib {

using kslogging::Log;

ConnectionContainer::ConnectionContainer(uint64_t containerId, ksasyncwrapper::ISteadyTimerFactory& timerFactory)
    : m_ContainerId(containerId), m_Timer(timerFactory.Create()) {}

ConnectionContainer::~ConnectionContainer() = default;

void ConnectionContainer::AddConnection(const std::shared_ptr<IConnection>& connection, uint64_t readBufferSize) {
  std::lock_guard lock(m_Mutex);
  m_Timer->Cancel();
  connection->SetReadBufferSize(readBufferSize);
  m_Connections.push_back(connection);
}

bool ConnectionContainer::RemoveConnection(const std::shared_ptr<IConnection>& connection) {
  std::shared_ptr<IConnection> removed;
  bool empty = false;
  {
    std::lock_guard lock(m_Mutex);
    auto found = std::find(m_Connections.begin(), m_Connections.end(), connection);
    if (found != m_Connections.end()) {
      removed = std::move(*found);
      m_Connections.erase(found);
      const auto [received, sent] = removed->GetStatistics()->Reset();
      m_RemovedBytesReceived += received;
      m_RemovedBytesSent += sent;
    }
    empty = m_Connections.empty();
  }
  if (!removed) {
    Log(kslogging::Error, L"ConnectionContainer[%1%]::RemoveConnection(): Connection %2% not found", m_ContainerId,
        connection ? connection->GetConnectionId() : 0);
  }
  return empty;
}

bool ConnectionContainer::HasConnections() const {
  std::lock_guard lock(m_Mutex);
  return !m_Connections.empty();
}

uint64_t ConnectionContainer::GetConnectionCount() const {
  std::lock_guard lock(m_Mutex);
  return m_Connections.size();
}

std::shared_ptr<IConnection> ConnectionContainer::GetFirstConnection() const {
  std::lock_guard lock(m_Mutex);
  return m_Connections.empty() ? nullptr : m_Connections.front();
}

void ConnectionContainer::SetReadBufferSize(uint64_t size) {
  std::lock_guard lock(m_Mutex);
  for (const std::shared_ptr<IConnection>& connection : m_Connections) {
    connection->SetReadBufferSize(size);
  }
}

ConnectionStatisticsSum ConnectionContainer::GetStatistics() const {
  ConnectionStatisticsSum sum;
  std::lock_guard lock(m_Mutex);
  for (const std::shared_ptr<IConnection>& connection : m_Connections) {
    IConnectionStatistics* statistics = connection->GetStatistics();
    statistics->UpdateRates();
    sum.bytesReceived += statistics->GetBytesReceived();
    sum.bytesSent += statistics->GetBytesSent();
    sum.receiveRate += statistics->GetReceiveRate();
    sum.sendRate += statistics->GetSendRate();
  }
  sum.bytesReceived += m_RemovedBytesReceived;
  sum.bytesSent += m_RemovedBytesSent;
  return sum;
}

void ConnectionContainer::StopAllConnections() {
  for (const std::shared_ptr<IConnection>& connection : GetConnections()) {
    connection->StopRead();
  }
  std::lock_guard lock(m_Mutex);
  m_Timer->Cancel();
}

void ConnectionContainer::ClearConnections() {
  std::list<std::shared_ptr<IConnection>> dropped;
  {
    std::lock_guard lock(m_Mutex);
    m_Timer->Cancel();
    // Destroyed after the lock: a connection's destructor may reach back.
    dropped.swap(m_Connections);
  }
}

std::vector<std::shared_ptr<IConnection>> ConnectionContainer::GetConnections() const {
  std::lock_guard lock(m_Mutex);
  return {m_Connections.begin(), m_Connections.end()};
}

void ConnectionContainer::StartTimer(std::chrono::microseconds duration, ksasyncwrapper::TimerHandler handler) {
  std::lock_guard lock(m_Mutex);
  m_Timer->ExpiresAfter(duration);
  m_Timer->AsyncWait(handler);
}

}  // namespace ksasiolib
