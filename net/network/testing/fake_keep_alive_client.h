#pragma once

// A keep-alive client whose router clock answers what the test sets.

#include "net/network/keep_alive_client.h"

#include <memory>
#include <mutex>
#include <utility>

namespace ksclientkeepalive::testing {

class FakeRouterClock : public KSRouterClock {
 public:
  boost::posix_time::ptime GetTime() override {
    std::lock_guard lock(m_Mutex);
    return m_Time;
  }
  void SetTime(boost::posix_time::ptime time) {
    std::lock_guard lock(m_Mutex);
    m_Time = time;
  }

 private:
  std::mutex m_Mutex;
  boost::posix_time::ptime m_Time{boost::posix_time::not_a_date_time};
};

class FakeKeepAliveClient : public IKeepAliveClient {
 public:
  explicit FakeKeepAliveClient(std::shared_ptr<KSRouterClock> clock) : m_Clock(std::move(clock)) {}
  std::shared_ptr<KSRouterClock> GetRouterClock() override { return m_Clock; }

 private:
  const std::shared_ptr<KSRouterClock> m_Clock;
};

// Publishes a client for the scope of a test and withdraws it afterwards.
class ScopedGlobalKeepAliveClient {
 public:
  explicit ScopedGlobalKeepAliveClient(std::shared_ptr<IKeepAliveClient> client) {
    SetGlobalKeepAliveClient(std::move(client));
  }
  ~ScopedGlobalKeepAliveClient() { SetGlobalKeepAliveClient(nullptr); }
  ScopedGlobalKeepAliveClient(const ScopedGlobalKeepAliveClient&) = delete;
  ScopedGlobalKeepAliveClient& operator=(const ScopedGlobalKeepAliveClient&) = delete;
};

}  // namespace ksclientkeepalive::testing
