#include "net/transport/connection_manager.h"

#include "base/log_format.h"

namespace ksasiolib {

using kslogging::Log;

std::optional<uint64_t> PortKindGauge(ConnectionPortKind kind) {
  switch (kind) {
    case Port80: return kGaugeConnectionPort80;
    case Port443: return kGaugeConnectionPort443;
    case Port5938: return kGaugeConnectionPort5938;
    case Port5937: return kGaugeConnectionPort5937;
    case Port5936: return kGaugeConnectionPort5936;
    case PortUdp: return kGaugeConnectionPortUdp;
    case Port8080: return kGaugeConnectionPort8080;
    case PortHealth: return kGaugeConnectionPortHealth;
    default: return std::nullopt;
  }
}

std::optional<uint64_t> PortKindIPv6Gauge(ConnectionPortKind kind) {
  switch (kind) {
    case Port80: return kGaugeIPv6Port80;
    case Port443: return kGaugeIPv6Port443;
    case Port5938: return kGaugeIPv6Port5938;
    case Port5937: return kGaugeIPv6Port5937;
    case Port5936: return kGaugeIPv6Port5936;
    case Port8080: return kGaugeIPv6Port8080;
    default: return std::nullopt;
  }
}

void ConnectionManager::AddConnection(const std::shared_ptr<IConnection>& connection) {
  const uint64_t id = connection->GetConnectionId();
  bool inserted = false;
  {
    std::lock_guard lock(m_Mutex);
    inserted = m_Connections.emplace(id, connection).second;
  }
  if (inserted) {
    m_Statistics->IncrementGauge(kGaugeConnectionListSize);
  } else {
    Log(kslogging::Error, L"ConnectionManager::AddConnection(): Inserting Connection %1% failed", id);
  }
}

void ConnectionManager::RemoveConnection(const std::shared_ptr<IConnection>& connection) {
  const uint64_t id = connection->GetConnectionId();
  std::shared_ptr<IConnection> removed;
  {
    std::lock_guard lock(m_Mutex);
    auto found = m_Connections.find(id);
    if (found != m_Connections.end()) {
      // Released after the lock: the last reference may run the destructor,
      // which calls back into this registry.
      removed = std::move(found->second);
      m_Connections.erase(found);
    }
  }
  if (removed) {
    m_Statistics->DecrementGauge(kGaugeConnectionListSize);
  } else {
    Log(kslogging::Error, L"ConnectionManager::RemoveConnection(): Erasing Connection %1% failed", id);
  }
}

uint64_t ConnectionManager::IncrementConnectionCount() {
  return m_Statistics->IncrementGauge(kGaugeConnectionCount);
}

uint64_t ConnectionManager::DecrementConnectionCount() {
  return m_Statistics->DecrementGauge(kGaugeConnectionCount);
}

uint64_t ConnectionManager::GetConnectionCountGauge() const { return m_Statistics->GetGauge(kGaugeConnectionCount); }

void ConnectionManager::ClearAllConnections(const std::shared_ptr<IConnection>& except) {
  const std::vector<std::shared_ptr<IConnection>> connections = GetConnections(except);
  Log(kslogging::Info, L"ConnectionManager::ClearAllConnections(): Connection Count: %1%, exceptConnection: %2%",
      connections.size(), except ? except->GetConnectionId() : 0);
  for (const std::shared_ptr<IConnection>& connection : connections) {
    connection->StopRead();
  }
}

uint64_t ConnectionManager::GetRegisteredCount() const {
  std::lock_guard lock(m_Mutex);
  return m_Connections.size();
}

std::vector<std::shared_ptr<IConnection>> ConnectionManager::GetConnections(
    const std::shared_ptr<IConnection>& except) const {
  const std::optional<uint64_t> skip =
      except ? std::optional<uint64_t>(except->GetConnectionId()) : std::nullopt;
  std::vector<std::shared_ptr<IConnection>> connections;
  std::lock_guard lock(m_Mutex);
  connections.reserve(m_Connections.size());
  for (const auto& [id, connection] : m_Connections) {
    if (id != skip) {
      connections.push_back(connection);
    }
  }
  return connections;
}

std::shared_ptr<IConnection> ConnectionManager::GetConnection(uint64_t id) const {
  std::lock_guard lock(m_Mutex);
  auto found = m_Connections.find(id);
  return found == m_Connections.end() ? nullptr : found->second;
}

void ConnectionManager::StopConnection(uint64_t id, bool stop) {
  std::shared_ptr<IConnection> connection = GetConnection(id);
  if (!connection) {
    return;
  }
  if (stop) {
    connection->StopRead();
  } else {
    connection->CloseConnection(false);
  }
}

void ConnectionManager::IncrementPortKindCount(ConnectionPortKind kind) {
  if (auto gauge = PortKindGauge(kind)) m_Statistics->IncrementGauge(*gauge);
}

void ConnectionManager::DecrementPortKindCount(ConnectionPortKind kind) {
  if (auto gauge = PortKindGauge(kind)) m_Statistics->DecrementGauge(*gauge);
}

uint64_t ConnectionManager::GetPortKindCount(ConnectionPortKind kind) const {
  auto gauge = PortKindGauge(kind);
  return gauge ? m_Statistics->GetGauge(*gauge) : 0;
}

void ConnectionManager::IncrementIPv6Count(ConnectionPortKind kind) {
  if (auto gauge = PortKindIPv6Gauge(kind)) m_Statistics->IncrementGauge(*gauge);
}

void ConnectionManager::DecrementIPv6Count(ConnectionPortKind kind) {
  if (auto gauge = PortKindIPv6Gauge(kind)) m_Statistics->DecrementGauge(*gauge);
}

uint64_t ConnectionManager::GetIPv6Count(ConnectionPortKind kind) const {
  auto gauge = PortKindIPv6Gauge(kind);
  return gauge ? m_Statistics->GetGauge(*gauge) : 0;
}

}  // namespace ksasiolib
