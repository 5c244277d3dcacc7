#include "net/transport/remote_session_manager.h"

#include <algorithm>
#include <atomic>
#include <map>
#include <shared_mutex>
#include <unordered_map>

#include "base/log_format.h"
#include "base/time_utils.h"
#include "net/transport/asio_statistics.h"

namespace ksasiolib {

namespace {

constexpr uint64_t kSessionTypeGauges = 8;
constexpr uint64_t kDirectionGauges = 3;
constexpr uint64_t kConnectionKindGauges = 4;

bool IsOutgoingMainKeepAlive(const IRemoteSession& session) {
  return session.GetDirection() == SessionDirection::Outgoing &&
         session.GetSessionType() == SessionType::MainKeepAliveConnection;
}

}  // namespace

struct RemoteSessionManager::Registry {
  struct Entry {
    std::shared_ptr<IRemoteSession> session;
    int64_t clientId = 0;
    uint32_t sessionNumber = 0;
  };

  Registry(IAsioStatistics& stats, Options options)
      : statistics(stats), clock(std::move(options.clock)), wait(std::move(options.wait)) {
    if (!clock) {
      clock = std::move(kstimeutils::CreateTickCount64()).as_nullable();
    }
    if (!wait) {
      wait = [](std::condition_variable& condition, std::unique_lock<std::mutex>& lock,
                std::chrono::milliseconds duration) { condition.wait_for(lock, duration); };
    }
  }

  // Unlinks the entry of that ID from the secondary indices; the caller
  // erases it from `byId`. Writer lock held.
  void UnlinkSecondary(uint64_t sessionId, const Entry& entry) {
    Erase(byClientId, entry.clientId, sessionId);
    Erase(bySessionNumber, entry.sessionNumber, sessionId);
  }

  template <typename Key>
  static void Erase(std::multimap<Key, uint64_t>& index, Key key, uint64_t sessionId) {
    auto [first, last] = index.equal_range(key);
    for (auto it = first; it != last; ++it) {
      if (it->second == sessionId) {
        index.erase(it);
        return;
      }
    }
  }

  // Moves a registered session to a new key of one secondary index; false
  // when the session is not registered. Takes the writer lock.
  template <typename Key>
  bool Rekey(uint64_t sessionId, Key Entry::*field, std::multimap<Key, uint64_t>& index, Key key) {
    std::unique_lock guard(lock);
    auto found = byId.find(sessionId);
    if (found == byId.end()) {
      return false;
    }
    Erase(index, found->second.*field, sessionId);
    found->second.*field = key;
    index.emplace(key, sessionId);
    return true;
  }

  void GaugeIncrement(uint64_t first, uint64_t rows, uint64_t value) {
    if (value < rows) statistics.IncrementGauge(first + value);
  }
  void GaugeDecrement(uint64_t first, uint64_t rows, uint64_t value) {
    if (value < rows) statistics.DecrementGauge(first + value);
  }
  uint64_t GaugeRead(uint64_t first, uint64_t rows, uint64_t value) const {
    return value < rows ? statistics.GetGauge(first + value) : 0;
  }

  mutable std::shared_mutex lock;
  // Session-ID order is the order GetAllRemoteSessions reports.
  std::map<uint64_t, Entry> byId;
  std::multimap<int64_t, uint64_t> byClientId;
  std::multimap<uint32_t, uint64_t> bySessionNumber;

  std::atomic<bool> clearing{false};
  std::mutex clearingMutex;
  std::condition_variable wakeUp;
  uint64_t ignoredCount = 0;  // guarded by clearingMutex

  std::atomic<uint64_t> nextSessionId{0};
  IAsioStatistics& statistics;
  std::unique_ptr<kstimeutils::ITickCount64> clock;
  WaitFunction wait;

  std::mutex loggerMutex;
  std::unique_ptr<ILogger> logger = std::make_unique<DummyLogger>();
};

RemoteSessionManager::RemoteSessionManager(IAsioStatistics& statistics)
    : RemoteSessionManager(statistics, Options{}) {}

RemoteSessionManager::RemoteSessionManager(IAsioStatistics& statistics, Options options)
    : m_Registry(std::make_unique<Registry>(statistics, std::move(options))) {}

RemoteSessionManager::~RemoteSessionManager() {
  // Sessions still registered report to this manager when they go, so they
  // are released while the registry is whole.
  std::map<uint64_t, Registry::Entry> remaining;
  {
    std::unique_lock lock(m_Registry->lock);
    remaining.swap(m_Registry->byId);
    m_Registry->byClientId.clear();
    m_Registry->bySessionNumber.clear();
  }
  remaining.clear();
}

RemoteSessionManager::SessionPtr RemoteSessionManager::FindOtherIncomingSession(int64_t clientId, SessionType type,
                                                                              const IRemoteSession* session) {
  std::shared_lock lock(m_Registry->lock);
  auto [first, last] = m_Registry->byClientId.equal_range(clientId);
  for (auto it = first; it != last; ++it) {
    const auto& entry = m_Registry->byId.at(it->second);
    const auto& candidate = entry.session;
    if (candidate.get() != session && candidate->GetSessionType() == type &&
        candidate->GetDirection() == SessionDirection::Incoming) {
      return candidate;
    }
  }
  return nullptr;
}

RemoteSessionManager::SessionPtr RemoteSessionManager::FindBySessionNumber(uint32_t sessionNumber) {
  if (sessionNumber == 0) {
    return nullptr;
  }
  std::shared_lock lock(m_Registry->lock);
  auto found = m_Registry->bySessionNumber.find(sessionNumber);
  return found == m_Registry->bySessionNumber.end() ? nullptr : m_Registry->byId.at(found->second).session;
}

uint64_t RemoteSessionManager::CountSessionsWithAddress(const IpAddress& address, uint32_t transportType) {
  std::shared_lock lock(m_Registry->lock);
  uint64_t count = 0;
  for (const auto& [id, entry] : m_Registry->byId) {
    if (entry.session->GetRouterTransportType() != transportType) continue;
    const IpAddress peer = entry.session->GetRemoteAddress(ksnetworkprotocol::CarrierType::Router);
    if (peer.family != address.family) continue;
    const bool same = address.IsV6() ? peer.bytes == address.bytes && peer.scopeId == address.scopeId
                                     : std::equal(peer.bytes.begin(), peer.bytes.begin() + 4, address.bytes.begin());
    if (same) ++count;
  }
  return count;
}

void RemoteSessionManager::ClearAllRemoteSessions() {
  Registry& r = *m_Registry;
  const uint64_t started = r.clock->GetMilliseconds();
  {
    std::lock_guard clearingLock(r.clearingMutex);
    r.clearing.store(true);
    r.ignoredCount = 0;
  }
  std::vector<SessionPtr> snapshot = GetAllRemoteSessions();
  kslogging::Log(kslogging::Info, L"RemoteSessionManager::ClearAllRemoteSessions(): RemoteSession Count: %1%",
                 snapshot.size());
  // The sessions left alone are counted before any other is ended, so that a
  // destructor reporting the live count compares it with the final figure.
  uint64_t ignored = 0;
  for (const auto& session : snapshot) {
    if (IsOutgoingMainKeepAlive(*session)) ++ignored;
  }
  {
    std::lock_guard clearingLock(r.clearingMutex);
    r.ignoredCount = ignored;
  }
  bool mustWait = false;
  for (const auto& session : snapshot) {
    if (IsOutgoingMainKeepAlive(*session)) continue;
    // Only queues work on the session's strand.
    session->DisconnectAndEndSession(kEndSessionShutdown);
    mustWait = true;
  }
  // Without any lock held: this may release the last reference of a session.
  snapshot.clear();
  kslogging::Log(kslogging::Verbose, L"RemoteSessionManager::ClearAllRemoteSessions: ignoring %1% outgoing keep-alive sessions",
                 ignored);
  if (!mustWait) {
    kslogging::Log(kslogging::Verbose, L"RemoteSessionManager::ClearAllRemoteSessions: no sessions to wait for");
    return;
  }

  const auto deadline = started + static_cast<uint64_t>(kClearWait.count());
  bool done = false;
  {
    std::unique_lock clearingLock(r.clearingMutex);
    while (true) {
      if (r.ignoredCount >= GetLiveRemoteSessionCount()) {
        done = true;
        break;
      }
      const uint64_t now = r.clock->GetMilliseconds();
      if (now >= deadline) {
        break;
      }
      r.wait(r.wakeUp, clearingLock, std::chrono::milliseconds(deadline - now));
    }
    ignored = r.ignoredCount;
  }
  const uint64_t elapsed = r.clock->GetMilliseconds() - started;
  if (done) {
    kslogging::Log(kslogging::Info, L"RemoteSessionManager::ClearAllRemoteSessions(): Waited %1%ms", elapsed);
    return;
  }

  kslogging::Log(kslogging::Verbose,
                 L"RemoteSessionManager::ClearAllRemoteSessions(): timeout after %1%ms, RemoteSessionCount=%2%, "
                 L"RemoteSessionSignalCount=%3%",
                 elapsed, GetLiveRemoteSessionCount(), ignored);
  std::vector<SessionPtr> left;
  {
    std::shared_lock lock(r.lock);
    for (const auto& [id, entry] : r.byId) {
      if (!IsOutgoingMainKeepAlive(*entry.session)) left.push_back(entry.session);
    }
  }
  kslogging::Log(kslogging::Error,
                 L"RemoteSessionManager::ClearAllRemoteSessions(): Timeout, %1% RemoteSessions left after %2% seconds",
                 left.size(), kClearWait.count() / 1000);
  for (const auto& session : left) {
    session->EndRemoteSession(true);
  }
  // Released after the lock, so no session destructor runs under it.
  std::map<uint64_t, Registry::Entry> removed;
  {
    std::unique_lock lock(r.lock);
    removed.swap(r.byId);
    r.byClientId.clear();
    r.bySessionNumber.clear();
  }
  if (!removed.empty()) {
    r.statistics.SubtractFromGauge(kGaugeRemoteSessionListSize, removed.size());
  }
}

void RemoteSessionManager::UpdateRemoteSessionMap(const IRemoteSession& session, int64_t clientId) {
  const uint64_t id = session.GetRemoteSessionID();
  if (!m_Registry->Rekey(id, &Registry::Entry::clientId, m_Registry->byClientId, clientId)) {
    kslogging::Log(kslogging::Info, L"RemoteSessionManager::UpdateRemoteSessionMap(): RemoteSession %1% not found", id);
  }
}

void RemoteSessionManager::UpdateRemoteSessionMap(const IRemoteSession& session, uint32_t sessionNumber) {
  const uint64_t id = session.GetRemoteSessionID();
  if (!m_Registry->Rekey(id, &Registry::Entry::sessionNumber, m_Registry->bySessionNumber, sessionNumber)) {
    kslogging::Log(kslogging::Info, L"RemoteSessionManager::UpdateRemoteSessionMap(): RemoteSession %1% not found", id);
  }
}

void RemoteSessionManager::AddRemoteSession(const SessionPtr& session) {
  if (!session) {
    return;
  }
  // Read before the lock: the session may take its own locks.
  const uint64_t id = session->GetRemoteSessionID();
  const uint32_t sessionNumber = session->GetReconnectInfo().sessionNumber;
  const int64_t clientId = session->GetClientID();
  {
    std::unique_lock lock(m_Registry->lock);
    auto [it, inserted] = m_Registry->byId.try_emplace(id, Registry::Entry{session, clientId, sessionNumber});
    if (!inserted) {
      return;
    }
    m_Registry->byClientId.emplace(clientId, id);
    m_Registry->bySessionNumber.emplace(sessionNumber, id);
  }
  m_Registry->statistics.IncrementGauge(kGaugeRemoteSessionListSize);
}

void RemoteSessionManager::RemoveRemoteSession(const IRemoteSession& session) {
  const uint64_t id = session.GetRemoteSessionID();
  SessionPtr released;
  {
    std::unique_lock lock(m_Registry->lock);
    auto found = m_Registry->byId.find(id);
    if (found == m_Registry->byId.end()) {
      return;
    }
    m_Registry->UnlinkSecondary(id, found->second);
    released = std::move(found->second.session);
    m_Registry->byId.erase(found);
  }
  m_Registry->statistics.DecrementGauge(kGaugeRemoteSessionListSize);
  // `released` may be the last reference: the session is destroyed here,
  // outside the registry lock.
}

uint64_t RemoteSessionManager::GetRemoteSessionCount() {
  std::shared_lock lock(m_Registry->lock);
  return m_Registry->byId.size();
}

uint64_t RemoteSessionManager::GetLiveRemoteSessionCount() {
  return m_Registry->statistics.GetGauge(kGaugeRemoteSessionCount);
}

uint64_t RemoteSessionManager::IncrementRemoteSessionCount() {
  return m_Registry->statistics.IncrementGauge(kGaugeRemoteSessionCount);
}

uint64_t RemoteSessionManager::DecrementRemoteSessionCount() {
  return m_Registry->statistics.DecrementGauge(kGaugeRemoteSessionCount);
}

uint64_t RemoteSessionManager::GetSessionTypeCount(SessionType type) {
  return m_Registry->GaugeRead(kGaugeSessionTypeFirst, kSessionTypeGauges, static_cast<uint64_t>(type));
}

uint64_t RemoteSessionManager::GetConnectionKindCount(uint32_t kind) {
  return m_Registry->GaugeRead(kGaugeConnectionTypeFirst, kConnectionKindGauges, kind);
}

uint64_t RemoteSessionManager::GetDirectionCount(SessionDirection direction) {
  return m_Registry->GaugeRead(kGaugeSessionDirectionFirst, kDirectionGauges, static_cast<uint64_t>(direction));
}

void RemoteSessionManager::IncrementSessionTypeCount(SessionType type) {
  m_Registry->GaugeIncrement(kGaugeSessionTypeFirst, kSessionTypeGauges, static_cast<uint64_t>(type));
}

void RemoteSessionManager::DecrementSessionTypeCount(SessionType type) {
  m_Registry->GaugeDecrement(kGaugeSessionTypeFirst, kSessionTypeGauges, static_cast<uint64_t>(type));
}

void RemoteSessionManager::IncrementConnectionKindCount(uint32_t kind) {
  m_Registry->GaugeIncrement(kGaugeConnectionTypeFirst, kConnectionKindGauges, kind);
}

void RemoteSessionManager::DecrementConnectionKindCount(uint32_t kind) {
  m_Registry->GaugeDecrement(kGaugeConnectionTypeFirst, kConnectionKindGauges, kind);
}

void RemoteSessionManager::IncrementDirectionCount(SessionDirection direction) {
  m_Registry->GaugeIncrement(kGaugeSessionDirectionFirst, kDirectionGauges, static_cast<uint64_t>(direction));
}

void RemoteSessionManager::DecrementDirectionCount(SessionDirection direction) {
  m_Registry->GaugeDecrement(kGaugeSessionDirectionFirst, kDirectionGauges, static_cast<uint64_t>(direction));
}

std::vector<RemoteSessionManager::SessionPtr> RemoteSessionManager::GetAllRemoteSessions() {
  std::shared_lock lock(m_Registry->lock);
  std::vector<SessionPtr> sessions;
  sessions.reserve(m_Registry->byId.size());
  for (const auto& [id, entry] : m_Registry->byId) {
    sessions.push_back(entry.session);
  }
  return sessions;
}

void RemoteSessionManager::NotifyRemoteSessionCount(uint64_t count) {
  if (!m_Registry->clearing.load()) {
    return;
  }
  std::lock_guard lock(m_Registry->clearingMutex);
  if (count == m_Registry->ignoredCount) {
    m_Registry->wakeUp.notify_all();
  }
}

bool RemoteSessionManager::IsClearingAllRemoteSessions() { return m_Registry->clearing.load(); }

void RemoteSessionManager::ResetClearingAllRemoteSessions() { m_Registry->clearing.store(false); }

RemoteSessionManager::SessionPtr RemoteSessionManager::FindRemoteSession(uint64_t sessionId) {
  std::shared_lock lock(m_Registry->lock);
  auto found = m_Registry->byId.find(sessionId);
  return found == m_Registry->byId.end() ? nullptr : found->second.session;
}

void RemoteSessionManager::EndRemoteSessionByID(uint64_t sessionId, bool graceful) {
  SessionPtr session = FindRemoteSession(sessionId);
  if (!session) {
    return;
  }
  if (graceful) {
    session->DisconnectAndEndSession(EndSessionReason::PlannedDisconnect);
  } else {
    session->EndRemoteSession(true);
  }
}

uint64_t RemoteSessionManager::GetNextRemoteSessionID() { return m_Registry->nextSessionId.fetch_add(1) + 1; }

void RemoteSessionManager::SetLogger(std::unique_ptr<ILogger> logger) {
  if (!logger) {
    logger = std::make_unique<DummyLogger>();
  }
  std::unique_ptr<ILogger> old;
  {
    std::lock_guard lock(m_Registry->loggerMutex);
    old = std::exchange(m_Registry->logger, std::move(logger));
  }
}

ILogger& RemoteSessionManager::GetLogger() {
  std::lock_guard lock(m_Registry->loggerMutex);
  return *m_Registry->logger;
}

}  // namespace ksasiolib
