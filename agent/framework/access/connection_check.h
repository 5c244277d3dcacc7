#pragma once

// The daemon's answers to the login server's admission questions for an
// incoming connection:
//  - ConnectionCheckFactory / ConnectionCheck: only remote-support
//    connections, only with supported required modules, and no more
//    concurrent sessions than "ConcurrentRSSessionLimit" allows;
//  - SessionLimiter: the configured limit, following changes of the setting;
//  - ConfirmationImpossibleChecker: whether the confirmation that the access
//    control demands could be given at all (it needs the local screen-sharing
//    application channel).
//
// None of them keeps the settings or the module manager alive; each use
// locks its weak reference first. The factory, the check and the checker hold
// no mutable state; the limiter guards its limit with its own mutex because
// the change notification may come from another thread.

#include "base/signal.h"
#include "session/authentication/incoming_connection_check.h"

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

namespace kssettings {
class ISettings;
}

namespace ksvornick {

class IOutOfSessionModuleManager;

inline constexpr const wchar_t* kConcurrentRSSessionLimitKey = L"ConcurrentRSSessionLimit";

class ISessionLimiter {
 public:
  virtual ~ISessionLimiter() = default;
  // `sessionCount` counts the sessions that would exist with the new one.
  virtual bool IsLimitExceeded(std::int32_t sessionCount) = 0;
};

class SessionLimiter final : public ISessionLimiter {
 public:
  // Empty when the settings are gone.
  static std::shared_ptr<SessionLimiter> Create(std::weak_ptr<kssettings::ISettings> settings);
  ~SessionLimiter() override;

  // Negative: no limit; 0: every connection refused; n: at most n sessions.
  bool IsLimitExceeded(std::int32_t sessionCount) override;
  // The change handler of the setting; reads the setting's current value.
  void OnLimitChanged(const std::wstring& key, std::int32_t value);

 private:
  explicit SessionLimiter(std::weak_ptr<kssettings::ISettings> settings);
  bool Init();

  std::weak_ptr<SessionLimiter> m_Self;
  const std::weak_ptr<kssettings::ISettings> m_Settings;
  std::mutex m_Mutex;
  std::int32_t m_Limit = -1;
  ksstd::SignalConnection m_Subscription;
};

class ConnectionCheck final : public ksclientauthentication::IIncomingConnectionCheck {
 public:
  // `limiter` may be empty: then no session limit applies.
  ConnectionCheck(std::shared_ptr<ISessionLimiter> limiter, std::int32_t sessionCount);

  ksclientauthentication::IncomingConnectionCheckResult CheckConnection(
      const ksclientauthentication::IncomingConnectionDetails& details) override;

 private:
  const std::shared_ptr<ISessionLimiter> m_Limiter;
  const std::int32_t m_SessionCount;
};

class ConnectionCheckFactory final : public ksclientauthentication::IIncomingConnectionCheckFactory {
 public:
  // `sessionCount`: the sessions of the session table, plus the connections
  // in authentication, plus one (the new connection).
  ConnectionCheckFactory(std::weak_ptr<kssettings::ISettings> settings, std::int32_t sessionCount);

  std::shared_ptr<ksclientauthentication::IIncomingConnectionCheck> Create() override;

 private:
  const std::weak_ptr<kssettings::ISettings> m_Settings;
  const std::int32_t m_SessionCount;
};

class ConfirmationImpossibleChecker final : public ksclientauthentication::IConfirmationImpossibleChecker {
 public:
  ConfirmationImpossibleChecker(std::weak_ptr<kssettings::ISettings> settings,
                                std::weak_ptr<IOutOfSessionModuleManager> moduleManager);

  // True when the settings or the module manager are gone, or when the
  // access control demands a confirmation and the application channel
  // module does not exist. `flag` is not consulted.
  bool IsConfirmationImpossible(bool flag, const ksclientbase::RCAccessControl& accessControl) override;

 private:
  const std::weak_ptr<kssettings::ISettings> m_Settings;
  const std::weak_ptr<IOutOfSessionModuleManager> m_ModuleManager;
};

}  // namespace ksvornick
