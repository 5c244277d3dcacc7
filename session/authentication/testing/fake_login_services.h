#pragma once

// The authentication for tests: login servers that only write down how they
// were made and started, and a login manager whose count the test sets.

#include "session/authentication/login_server.h"
#include "wire/bcommand.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

namespace ksclientauthentication::testing {

class FakeLoginServer final : public ILoginServer {
 public:
  explicit FakeLoginServer(LoginServerParameters parameters_) : parameters(std::move(parameters_)) {}

  void SetAdmissionValue(std::uint32_t value) override { admissionValue = value; }
  void ConnectionIncoming(const ksbcommand::BCommand&, std::int32_t sessionId_) override {
    started = true;
    sessionId = sessionId_;
  }

  const LoginServerParameters parameters;
  std::uint32_t admissionValue = 0xFFFFFFFF;
  bool started = false;
  std::int32_t sessionId = -1;
};

class FakeLoginServices final : public ILoginServices {
 public:
  std::shared_ptr<ILoginServer> CreateLoginServer(const LoginServerParameters& parameters) override {
    auto server = std::make_shared<FakeLoginServer>(parameters);
    std::lock_guard lock(m_Mutex);
    created.push_back(server);
    return server;
  }
  std::int32_t CountLoginsInProgress() override { return loginsInProgress; }
  void AddLoginServer(const std::shared_ptr<ILoginServer>& server) override {
    std::lock_guard lock(m_Mutex);
    added.push_back(server);
  }
  ksbasesessioncomponents::AccessControlValues ReadAccessControls(kssettings::ISettings&, std::int32_t type) override {
    ksbasesessioncomponents::AccessControlValues values{};
    values.fill(type);
    return values;
  }

  std::atomic<std::int32_t> loginsInProgress{0};
  std::mutex m_Mutex;
  std::vector<std::shared_ptr<FakeLoginServer>> created;
  std::vector<std::shared_ptr<ILoginServer>> added;
};

}  // namespace ksclientauthentication::testing
