#pragma once

// The process-wide registry of live connections: hands out connection ids,
// finds, lists, stops and closes connections, and keeps the connection
// gauges of the transport statistics current.
//
// Every operation may be called from any thread. Operations that call into
// connections (ClearAllConnections, StopConnection) do so on a snapshot,
// after the registry's mutex was released.

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "net/transport/asio_statistics.h"
#include "net/transport/connection.h"

namespace ksasiolib {

class IConnectionManager {
 public:
  virtual ~IConnectionManager() = default;

  virtual void AddConnection(const std::shared_ptr<IConnection>& connection) = 0;
  virtual void RemoveConnection(const std::shared_ptr<IConnection>& connection) = 0;
  virtual uint64_t IncrementConnectionCount() = 0;
  virtual uint64_t DecrementConnectionCount() = 0;
  virtual uint64_t GetConnectionCountGauge() const = 0;
  // First id 1; never repeats.
  virtual uint64_t NextConnectionId() = 0;
  // Stops every registered connection but `except` (may be empty).
  virtual void ClearAllConnections(const std::shared_ptr<IConnection>& except) = 0;
  virtual uint64_t GetRegisteredCount() const = 0;
  // Ascending id order, without `except`.
  virtual std::vector<std::shared_ptr<IConnection>> GetConnections(
      const std::shared_ptr<IConnection>& except) const = 0;
  virtual std::shared_ptr<IConnection> GetConnection(uint64_t id) const = 0;
  // `stop` true: StopRead; false: hard close. Unknown ids do nothing.
  virtual void StopConnection(uint64_t id, bool stop) = 0;
  // Port kinds without a gauge of that sort touch nothing and read 0.
  virtual void IncrementPortKindCount(ConnectionPortKind kind) = 0;
  virtual void DecrementPortKindCount(ConnectionPortKind kind) = 0;
  virtual uint64_t GetPortKindCount(ConnectionPortKind kind) const = 0;
  virtual void IncrementIPv6Count(ConnectionPortKind kind) = 0;
  virtual void DecrementIPv6Count(ConnectionPortKind kind) = 0;
  virtual uint64_t GetIPv6Count(ConnectionPortKind kind) const = 0;
};

// The gauges of a port kind; empty where the kind has none.
std::optional<uint64_t> PortKindGauge(ConnectionPortKind kind);
std::optional<uint64_t> PortKindIPv6Gauge(ConnectionPortKind kind);

class ConnectionManager final : public IConnectionManager {
 public:
  // `statistics` is not owned and must outlive the registry.
  explicit ConnectionManager(IAsioStatistics& statistics) : m_Statistics(&statistics) {}

  void AddConnection(const std::shared_ptr<IConnection>& connection) override;
  void RemoveConnection(const std::shared_ptr<IConnection>& connection) override;
  uint64_t IncrementConnectionCount() override;
  uint64_t DecrementConnectionCount() override;
  uint64_t GetConnectionCountGauge() const override;
  uint64_t NextConnectionId() override { return ++m_NextId; }
  void ClearAllConnections(const std::shared_ptr<IConnection>& except) override;
  uint64_t GetRegisteredCount() const override;
  std::vector<std::shared_ptr<IConnection>> GetConnections(
      const std::shared_ptr<IConnection>& except) const override;
  std::shared_ptr<IConnection> GetConnection(uint64_t id) const override;
  void StopConnection(uint64_t id, bool stop) override;
  void IncrementPortKindCount(ConnectionPortKind kind) override;
  void DecrementPortKindCount(ConnectionPortKind kind) override;
  uint64_t GetPortKindCount(ConnectionPortKind kind) const override;
  void IncrementIPv6Count(ConnectionPortKind kind) override;
  void DecrementIPv6Count(ConnectionPortKind kind) override;
  uint64_t GetIPv6Count(ConnectionPortKind kind) const override;

 private:
  IAsioStatistics* m_Statistics;
  mutable std::mutex m_Mutex;
  std::map<uint64_t, std::shared_ptr<IConnection>> m_Connections;
  std::atomic<uint64_t> m_NextId{0};
};

}  // namespace ksasiolib
