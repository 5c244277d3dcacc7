#pragma once

// An on-device application for tests that also takes session notices: it
// writes down the notices in order, and the test raises its removal and its
// request to close the sessions.

#include "sdk/remotescreen/external_app.h"
#include "sdk/remotescreen/external_app_sessions.h"

#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace ksvornick::ExternalAppInterface::testing {

class FakeSessionApp final : public IExternalApp, public IExternalAppSessions {
 public:
  explicit FakeSessionApp(std::string id) : m_Id(std::move(id)) {}

  std::string GetId() override { return m_Id; }
  int RequestConfirmation(int, WhatAccess, std::function<void()>, std::function<void()>, unsigned) override {
    return 0;
  }
  void OnSessionEnded(int) override {}
  void NotifyAccessSetting(WhatAccess, std::int32_t) override {}
  ksstd::SignalConnection SubscribeRemoved(std::function<void()> handler) override {
    return removed.Connect(std::move(handler));
  }
  ksstd::SignalConnection SubscribeError(std::function<void(AppError)>) override { return {}; }
  ksstd::SignalConnection SubscribeAccessChange(std::function<void(WhatAccess, Access)>) override { return {}; }
  ksstd::SignalConnection SubscribeAccessQuery(std::function<Access(WhatAccess)>) override { return {}; }

  void SetSessionIdsProvider(std::function<std::vector<int>()> provider) override {
    std::lock_guard lock(m_Mutex);
    sessionIds = std::move(provider);
  }
  // "started <id>/<count>" and "stopped <id>/<count>".
  void NotifySessionStarted(int sessionId, unsigned long count) override {
    Add("started " + std::to_string(sessionId) + "/" + std::to_string(count));
  }
  void NotifySessionStopped(int sessionId, unsigned long count) override {
    Add("stopped " + std::to_string(sessionId) + "/" + std::to_string(count));
  }
  ksstd::SignalConnection SubscribeCloseSessionsRequest(std::function<void()> handler) override {
    return closeRequest.Connect(std::move(handler));
  }

  std::vector<std::string> Notices() {
    std::lock_guard lock(m_Mutex);
    return notices;
  }
  std::vector<int> ReadSessionIds() {
    std::function<std::vector<int>()> provider;
    {
      std::lock_guard lock(m_Mutex);
      provider = sessionIds;
    }
    return provider ? provider() : std::vector<int>{};
  }

  ksstd::DirectSignal<std::function<void()>> removed;
  ksstd::DirectSignal<std::function<void()>> closeRequest;

 private:
  void Add(std::string notice) {
    std::lock_guard lock(m_Mutex);
    notices.push_back(std::move(notice));
  }
  const std::string m_Id;
  std::mutex m_Mutex;
  std::vector<std::string> notices;
  std::function<std::vector<int>()> sessionIds;
};

}  // namespace ksvornick::ExternalAppInterface::testing
