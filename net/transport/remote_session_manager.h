#pragma once

// The process-wide registry of remote sessions. It hands out session IDs,
// finds registered sessions by session ID, client ID and session number,
// keeps the remote-session gauges of the statistics, and ends every
// registered session at shutdown with a bounded wait.
//
// Threads: any thread may call it. Lookups take the registry's reader lock
// and return shared pointers, so callers use sessions without the lock;
// add, remove and re-index take the writer lock. Lookups may ask sessions
// for plain values under the reader lock; no session is called while the
// writer lock is held, and none is destroyed under either: ending runs on a
// snapshot, and removed entries are released after unlocking.
//
// Clearing: ClearAllRemoteSessions sets the clearing flag, ends every
// session except outgoing main keep-alive connections, and waits (at most
// kClearWait on the injected clock) until the live session count has come
// down to the number it left alone; every session destructor reports the
// live count through NotifyRemoteSessionCount while the flag is set. On
// timeout the rest is ended forcibly and the registry emptied. The flag
// stays set until ResetClearingAllRemoteSessions.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "net/transport/connection.h"
#include "net/transport/remote_session.h"

namespace kstimeutils {
class ITickCount64;
}

namespace ksasiolib {

class IAsioStatistics;

// Where the transport library's session-level log lines may also go; the
// network layer implements it.
class ILogger {
 public:
  virtual ~ILogger() = default;
  virtual void Log(const std::wstring& message) = 0;
};

class DummyLogger final : public ILogger {
 public:
  void Log(const std::wstring&) override {}
};

class IRemoteSessionManager {
 public:
  using SessionPtr = std::shared_ptr<IRemoteSession>;

  virtual ~IRemoteSessionManager() = default;

  // Among the sessions with that client ID the first incoming one of that
  // type that is not `session`; null when none.
  virtual SessionPtr FindOtherIncomingSession(int64_t clientId, SessionType type, const IRemoteSession* session) = 0;
  // Null for number 0.
  virtual SessionPtr FindBySessionNumber(uint32_t sessionNumber) = 0;
  // Sessions whose router transport type equals `transportType` and whose
  // router carrier's peer address equals `address`.
  virtual uint64_t CountSessionsWithAddress(const IpAddress& address, uint32_t transportType) = 0;
  virtual void ClearAllRemoteSessions() = 0;
  virtual void UpdateRemoteSessionMap(const IRemoteSession& session, int64_t clientId) = 0;
  virtual void UpdateRemoteSessionMap(const IRemoteSession& session, uint32_t sessionNumber) = 0;
  // A second registration of the same session ID adds nothing.
  virtual void AddRemoteSession(const SessionPtr& session) = 0;
  virtual void RemoveRemoteSession(const IRemoteSession& session) = 0;
  virtual uint64_t GetRemoteSessionCount() = 0;
  // The live session objects ("RemoteSession Count").
  virtual uint64_t GetLiveRemoteSessionCount() = 0;
  virtual uint64_t IncrementRemoteSessionCount() = 0;
  virtual uint64_t DecrementRemoteSessionCount() = 0;
  virtual uint64_t GetSessionTypeCount(SessionType type) = 0;
  virtual uint64_t GetConnectionKindCount(uint32_t kind) = 0;
  virtual uint64_t GetDirectionCount(SessionDirection direction) = 0;
  virtual void IncrementSessionTypeCount(SessionType type) = 0;
  virtual void DecrementSessionTypeCount(SessionType type) = 0;
  // Kinds: 0 unknown, 1 TCP, 2 HTTP, 3 UDP.
  virtual void IncrementConnectionKindCount(uint32_t kind) = 0;
  virtual void DecrementConnectionKindCount(uint32_t kind) = 0;
  virtual void IncrementDirectionCount(SessionDirection direction) = 0;
  virtual void DecrementDirectionCount(SessionDirection direction) = 0;
  // In session-ID order.
  virtual std::vector<SessionPtr> GetAllRemoteSessions() = 0;
  // Called by every session destructor with the new live count.
  virtual void NotifyRemoteSessionCount(uint64_t count) = 0;
  virtual bool IsClearingAllRemoteSessions() = 0;
  virtual void ResetClearingAllRemoteSessions() = 0;
  virtual SessionPtr FindRemoteSession(uint64_t sessionId) = 0;
  // Graceful: DisconnectAndEndSession(PlannedDisconnect); else EndRemoteSession(true).
  virtual void EndRemoteSessionByID(uint64_t sessionId, bool graceful) = 0;
  // 1, 2, 3, ... without duplicates from any number of threads.
  virtual uint64_t GetNextRemoteSessionID() = 0;
  virtual void SetLogger(std::unique_ptr<ILogger> logger) = 0;
  // Never null.
  virtual ILogger& GetLogger() = 0;
};

class RemoteSessionManager final : public IRemoteSessionManager {
 public:
  static constexpr std::chrono::milliseconds kClearWait{2000};

  // Waits on the condition with the lock held for at most the given time
  // (spurious and early returns are allowed).
  using WaitFunction =
      std::function<void(std::condition_variable&, std::unique_lock<std::mutex>&, std::chrono::milliseconds)>;

  struct Options {
    // Measures the clearing wait; empty: the system tick.
    std::unique_ptr<kstimeutils::ITickCount64> clock;
    // Empty: std::condition_variable::wait_for.
    WaitFunction wait;
  };

  explicit RemoteSessionManager(IAsioStatistics& statistics);
  RemoteSessionManager(IAsioStatistics& statistics, Options options);
  ~RemoteSessionManager() override;
  RemoteSessionManager(const RemoteSessionManager&) = delete;
  RemoteSessionManager& operator=(const RemoteSessionManager&) = delete;

  SessionPtr FindOtherIncomingSession(int64_t clientId, SessionType type, const IRemoteSession* session) override;
  SessionPtr FindBySessionNumber(uint32_t sessionNumber) override;
  uint64_t CountSessionsWithAddress(const IpAddress& address, uint32_t transportType) override;
  void ClearAllRemoteSessions() override;
  void UpdateRemoteSessionMap(const IRemoteSession& session, int64_t clientId) override;
  void UpdateRemoteSessionMap(const IRemoteSession& session, uint32_t sessionNumber) override;
  void AddRemoteSession(const SessionPtr& session) override;
  void RemoveRemoteSession(const IRemoteSession& session) override;
  uint64_t GetRemoteSessionCount() override;
  uint64_t GetLiveRemoteSessionCount() override;
  uint64_t IncrementRemoteSessionCount() override;
  uint64_t DecrementRemoteSessionCount() override;
  uint64_t GetSessionTypeCount(SessionType type) override;
  uint64_t GetConnectionKindCount(uint32_t kind) override;
  uint64_t GetDirectionCount(SessionDirection direction) override;
  void IncrementSessionTypeCount(SessionType type) override;
  void DecrementSessionTypeCount(SessionType type) override;
  void IncrementConnectionKindCount(uint32_t kind) override;
  void DecrementConnectionKindCount(uint32_t kind) override;
  void IncrementDirectionCount(SessionDirection direction) override;
  void DecrementDirectionCount(SessionDirection direction) override;
  std::vector<SessionPtr> GetAllRemoteSessions() override;
  void NotifyRemoteSessionCount(uint64_t count) override;
  bool IsClearingAllRemoteSessions() override;
  void ResetClearingAllRemoteSessions() override;
  SessionPtr FindRemoteSession(uint64_t sessionId) override;
  void EndRemoteSessionByID(uint64_t sessionId, bool graceful) override;
  uint64_t GetNextRemoteSessionID() override;
  void SetLogger(std::unique_ptr<ILogger> logger) override;
  ILogger& GetLogger() override;

 private:
  struct Registry;

  std::unique_ptr<Registry> m_Registry;
};

}  // namespace ksasiolib
