#pragma once

// An external application for tests: records what the daemon told it and
// lets the test raise its signals and answer its confirmation requests.

#include "sdk/remotescreen/external_app.h"

#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace ksvornick::ExternalAppInterface::testing {

class FakeExternalApp final : public IExternalApp {
 public:
  struct Confirmation {
    int sessionId;
    WhatAccess what;
    std::function<void()> onGranted;
    std::function<void()> onDenied;
    unsigned timeoutSeconds;
  };

  explicit FakeExternalApp(std::string id) : m_Id(std::move(id)) {}

  std::string GetId() override { return m_Id; }
  int RequestConfirmation(int sessionId, WhatAccess what, std::function<void()> onGranted,
                          std::function<void()> onDenied, unsigned timeoutSeconds) override {
    std::lock_guard lock(m_Mutex);
    confirmations.push_back({sessionId, what, std::move(onGranted), std::move(onDenied), timeoutSeconds});
    return requestResult;
  }
  void OnSessionEnded(int sessionId) override {
    std::lock_guard lock(m_Mutex);
    endedSessions.push_back(sessionId);
  }
  void NotifyAccessSetting(WhatAccess what, std::int32_t value) override {
    std::lock_guard lock(m_Mutex);
    settingNotices.emplace_back(what, value);
  }
  ksstd::SignalConnection SubscribeRemoved(std::function<void()> handler) override {
    return removed.Connect(std::move(handler));
  }
  ksstd::SignalConnection SubscribeError(std::function<void(AppError)> handler) override {
    return error.Connect(std::move(handler));
  }
  ksstd::SignalConnection SubscribeAccessChange(std::function<void(WhatAccess, Access)> handler) override {
    return accessChange.Connect(std::move(handler));
  }
  ksstd::SignalConnection SubscribeAccessQuery(std::function<Access(WhatAccess)> handler) override {
    return m_Queries.Connect(
        [handler = std::move(handler)](WhatAccess what, std::optional<Access>& answer) { answer = handler(what); });
  }
  // What the subscribed query handler answers; nothing when none is held.
  std::optional<Access> Query(WhatAccess what) {
    std::optional<Access> answer;
    m_Queries(what, answer);
    return answer;
  }

  ksstd::DirectSignal<std::function<void()>> removed;
  ksstd::DirectSignal<std::function<void(AppError)>> error;
  ksstd::DirectSignal<std::function<void(WhatAccess, Access)>> accessChange;

  int requestResult = 1;
  std::vector<Confirmation> confirmations;
  std::vector<int> endedSessions;
  std::vector<std::pair<WhatAccess, std::int32_t>> settingNotices;

 private:
  std::mutex m_Mutex;
  std::string m_Id;
  ksstd::DirectSignal<std::function<void(WhatAccess, std::optional<Access>&)>> m_Queries;
};

}  // namespace ksvornick::ExternalAppInterface::testing
