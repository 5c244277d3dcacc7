#pragma once

// A discovery client that records what would be announced. Each call
// answers the next scripted result (Done when none is left) and, like the
// real client, emits that result to the subscribers before it returns;
// Emit sends a code as the Avahi loop would.

#include "agent/discovery/discovery_client.h"

#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace ksavahi::testing {

class FakeDiscoveryClient final : public IDiscoveryClient {
 public:
  struct Call {
    std::string operation;  // "publish" or "update"
    std::string name;
    std::vector<std::string> txt;
  };

  AvahiReturnCode StartAndPublish(const std::string& serviceName, const std::string& serviceType,
                                  const std::string& domain, const std::vector<std::string>& txtRecords) override {
    AvahiReturnCode result;
    {
      std::lock_guard lock(m_Mutex);
      m_Calls.push_back({"publish", serviceName, txtRecords});
      m_LastType = serviceType;
      m_LastDomain = domain;
      result = NextLocked(m_PublishResults);
      if (result == AvahiReturnCode::Done) {
        m_Announced[serviceName] = txtRecords;
      }
    }
    m_Codes(result);
    return result;
  }

  AvahiReturnCode UpdateService(const std::string& serviceName, const std::vector<std::string>& txtRecords) override {
    AvahiReturnCode result;
    {
      std::lock_guard lock(m_Mutex);
      m_Calls.push_back({"update", serviceName, txtRecords});
      result = NextLocked(m_UpdateResults);
      if (result == AvahiReturnCode::Done) {
        if (m_Announced.count(serviceName) == 0) {
          result = AvahiReturnCode::NotPossibleNow;
        } else {
          m_Announced[serviceName] = txtRecords;
        }
      }
    }
    m_Codes(result);
    return result;
  }

  void Stop() override {
    std::lock_guard lock(m_Mutex);
    ++m_Stops;
    m_Announced.clear();
    m_Calls.push_back({"stop", {}, {}});
  }

  ksstd::SignalConnection ConnectToReturnCodes(ReturnCodeHandler handler) override {
    return m_Codes.Connect(std::move(handler));
  }

  void ScriptPublishResult(AvahiReturnCode code) {
    std::lock_guard lock(m_Mutex);
    m_PublishResults.push_back(code);
  }
  void ScriptUpdateResult(AvahiReturnCode code) {
    std::lock_guard lock(m_Mutex);
    m_UpdateResults.push_back(code);
  }
  void Emit(AvahiReturnCode code) { m_Codes(code); }

  std::vector<Call> Calls() const {
    std::lock_guard lock(m_Mutex);
    return m_Calls;
  }
  void ClearCalls() {
    std::lock_guard lock(m_Mutex);
    m_Calls.clear();
  }
  // The TXT records a service name carries now; empty when not announced.
  std::vector<std::string> Announced(const std::string& name) const {
    std::lock_guard lock(m_Mutex);
    const auto found = m_Announced.find(name);
    return found == m_Announced.end() ? std::vector<std::string>() : found->second;
  }
  int Stops() const {
    std::lock_guard lock(m_Mutex);
    return m_Stops;
  }
  std::string LastType() const {
    std::lock_guard lock(m_Mutex);
    return m_LastType;
  }
  std::string LastDomain() const {
    std::lock_guard lock(m_Mutex);
    return m_LastDomain;
  }

 private:
  static AvahiReturnCode NextLocked(std::deque<AvahiReturnCode>& results) {
    if (results.empty()) {
      return AvahiReturnCode::Done;
    }
    const AvahiReturnCode next = results.front();
    results.pop_front();
    return next;
  }

  mutable std::mutex m_Mutex;
  std::vector<Call> m_Calls;
  std::deque<AvahiReturnCode> m_PublishResults;
  std::deque<AvahiReturnCode> m_UpdateResults;
  std::map<std::string, std::vector<std::string>> m_Announced;
  std::string m_LastType;
  std::string m_LastDomain;
  int m_Stops = 0;
  ksstd::DirectSignal<std::function<void(AvahiReturnCode)>> m_Codes;
};

}  // namespace ksavahi::testing
