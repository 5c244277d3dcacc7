#pragma once

// A fake remote-session manager for carriers, accept servers and other
// users of IRemoteSessionManager: it keeps the registered sessions in a
// plain list, counts in plain maps, and records what was asked of it.

#include <algorithm>
#include <map>
#include <memory>
#include <vector>

#include "net/transport/remote_session_manager.h"

namespace ksasiolib::testing {

class FakeRemoteSessionManager final : public IRemoteSessionManager {
 public:
  SessionPtr FindOtherIncomingSession(int64_t clientId, SessionType type, const IRemoteSession* session) override {
    for (const auto& s : sessions) {
      if (s.get() != session && s->GetClientID() == clientId && s->GetSessionType() == type &&
          s->GetDirection() == SessionDirection::Incoming) {
        return s;
      }
    }
    return nullptr;
  }
  SessionPtr FindBySessionNumber(uint32_t sessionNumber) override {
    if (sessionNumber == 0) return nullptr;
    for (const auto& s : sessions) {
      if (s->GetReconnectInfo().sessionNumber == sessionNumber) return s;
    }
    return nullptr;
  }
  uint64_t CountSessionsWithAddress(const IpAddress&, uint32_t) override { return addressCount; }
  void ClearAllRemoteSessions() override { ++clears; }
  void UpdateRemoteSessionMap(const IRemoteSession& session, int64_t clientId) override {
    clientIdUpdates.push_back({session.GetRemoteSessionID(), clientId});
  }
  void UpdateRemoteSessionMap(const IRemoteSession& session, uint32_t sessionNumber) override {
    sessionNumberUpdates.push_back({session.GetRemoteSessionID(), sessionNumber});
  }
  void AddRemoteSession(const SessionPtr& session) override {
    if (!FindRemoteSession(session->GetRemoteSessionID())) sessions.push_back(session);
  }
  void RemoveRemoteSession(const IRemoteSession& session) override {
    const uint64_t id = session.GetRemoteSessionID();
    std::erase_if(sessions, [id](const SessionPtr& s) { return s->GetRemoteSessionID() == id; });
    removed.push_back(id);
  }
  uint64_t GetRemoteSessionCount() override { return sessions.size(); }
  uint64_t GetLiveRemoteSessionCount() override { return liveCount; }
  uint64_t IncrementRemoteSessionCount() override { return ++liveCount; }
  uint64_t DecrementRemoteSessionCount() override { return --liveCount; }
  uint64_t GetSessionTypeCount(SessionType type) override { return sessionTypes[type]; }
  uint64_t GetConnectionKindCount(uint32_t kind) override { return connectionKinds[kind]; }
  uint64_t GetDirectionCount(SessionDirection direction) override { return directions[direction]; }
  void IncrementSessionTypeCount(SessionType type) override { ++sessionTypes[type]; }
  void DecrementSessionTypeCount(SessionType type) override { --sessionTypes[type]; }
  void IncrementConnectionKindCount(uint32_t kind) override { ++connectionKinds[kind]; }
  void DecrementConnectionKindCount(uint32_t kind) override { --connectionKinds[kind]; }
  void IncrementDirectionCount(SessionDirection direction) override { ++directions[direction]; }
  void DecrementDirectionCount(SessionDirection direction) override { --directions[direction]; }
  std::vector<SessionPtr> GetAllRemoteSessions() override { return sessions; }
  void NotifyRemoteSessionCount(uint64_t count) override { notifiedCounts.push_back(count); }
  bool IsClearingAllRemoteSessions() override { return clearing; }
  void ResetClearingAllRemoteSessions() override { clearing = false; }
  SessionPtr FindRemoteSession(uint64_t sessionId) override {
    for (const auto& s : sessions) {
      if (s->GetRemoteSessionID() == sessionId) return s;
    }
    return nullptr;
  }
  void EndRemoteSessionByID(uint64_t sessionId, bool graceful) override { endedById.push_back({sessionId, graceful}); }
  uint64_t GetNextRemoteSessionID() override { return ++lastSessionId; }
  void SetLogger(std::unique_ptr<ILogger> newLogger) override { logger = std::move(newLogger); }
  ILogger& GetLogger() override { return logger ? *logger : dummy; }

  std::vector<SessionPtr> sessions;
  std::vector<std::pair<uint64_t, int64_t>> clientIdUpdates;
  std::vector<std::pair<uint64_t, uint32_t>> sessionNumberUpdates;
  std::vector<uint64_t> removed;
  std::vector<uint64_t> notifiedCounts;
  std::vector<std::pair<uint64_t, bool>> endedById;
  std::map<SessionType, uint64_t> sessionTypes;
  std::map<uint32_t, uint64_t> connectionKinds;
  std::map<SessionDirection, uint64_t> directions;
  uint64_t liveCount = 0;
  uint64_t lastSessionId = 0;
  uint64_t addressCount = 0;
  int clears = 0;
  bool clearing = false;
  std::unique_ptr<ILogger> logger;
  DummyLogger dummy;
};

}  // namespace ksasiolib::testing
