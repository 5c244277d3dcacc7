#pragma once

// The connections of one carrier, in the order they were added, with the
// byte totals of connections that already left and the timer the carrier
// uses for its grace period after the last connection left.
//
// Every operation may be called from any thread; each takes the
// container's mutex for the list. StopAllConnections calls into the
// connections on a snapshot, after the mutex was released; SetReadBufferSize
// and GetStatistics call them under it (those connection operations never
// call back into the container).

#include <chrono>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <vector>

#include "base/timers.h"
#include "net/transport/connection.h"

namespace ksasiolib {

struct ConnectionStatisticsSum {
  uint64_t bytesReceived = 0;
  uint64_t bytesSent = 0;
  uint64_t receiveRate = 0;
  uint64_t sendRate = 0;
};

class ConnectionContainer {
 public:
  ConnectionContainer(uint64_t containerId, ksasyncwrapper::ISteadyTimerFactory& timerFactory);
  virtual ~ConnectionContainer();
  ConnectionContainer(const ConnectionContainer&) = delete;
  ConnectionContainer& operator=(const ConnectionContainer&) = delete;

  // Cancels the grace timer: the carrier has a connection again.
  void AddConnection(const std::shared_ptr<IConnection>& connection, uint64_t readBufferSize);
  // True when the container is empty afterwards.
  bool RemoveConnection(const std::shared_ptr<IConnection>& connection);
  bool HasConnections() const;
  uint64_t GetConnectionCount() const;
  // The oldest; empty when there is none.
  std::shared_ptr<IConnection> GetFirstConnection() const;
  void SetReadBufferSize(uint64_t size);
  // Totals include removed connections; rates only the present ones.
  ConnectionStatisticsSum GetStatistics() const;
  void StopAllConnections();
  void ClearConnections();
  std::vector<std::shared_ptr<IConnection>> GetConnections() const;
  void StartTimer(std::chrono::microseconds duration, ksasyncwrapper::TimerHandler handler);

 protected:
  uint64_t GetContainerId() const { return m_ContainerId; }

 private:
  const uint64_t m_ContainerId;
  mutable std::mutex m_Mutex;
  std::list<std::shared_ptr<IConnection>> m_Connections;
  std::unique_ptr<ksasyncwrapper::ISteadyTimer> m_Timer;
  uint64_t m_RemovedBytesReceived = 0;
  uint64_t m_RemovedBytesSent = 0;
};

}  // namespace ksasiolib
