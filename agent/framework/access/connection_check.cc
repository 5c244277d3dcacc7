#include "agent/framework/access/connection_check.h"

#include "agent/framework/out_of_session_module_manager.h"
#include "base/log_format.h"
#include "settings/core/settings_interfaces.h"

#include <utility>

namespace ksvornick {
namespace {

using ksclientauthentication::IncomingConnectionCheckResult;
using ksclientbase::RCAccessControl;

// Statistics reasons of incoming denials.
constexpr std::int32_t kReasonNoIncomingOrBlocked = 1;
constexpr std::int32_t kReasonVersionIncompatible = 7;
constexpr std::int32_t kReasonConnectionModeNotSupported = 9;

IncomingConnectionCheckResult ConnectionModeDenial() {
  return IncomingConnectionCheckResult::Deny(0, L"Connection mode not supported!", kReasonConnectionModeNotSupported,
                                             8);
}

IncomingConnectionCheckResult RequiredModulesDenial() {
  return IncomingConnectionCheckResult::Deny(10, L"Required modules not supported", kReasonVersionIncompatible, 8);
}

IncomingConnectionCheckResult SessionLimitDenial() {
  return IncomingConnectionCheckResult::Deny(18,
                                             L"You are trying to establish a Kestrune IoT session but the configured "
                                             L"limit of concurrent sessions to this device is reached.",
                                             kReasonNoIncomingOrBlocked, 3);
}

}  // namespace

// ---- SessionLimiter ----

SessionLimiter::SessionLimiter(std::weak_ptr<kssettings::ISettings> settings) : m_Settings(std::move(settings)) {}

SessionLimiter::~SessionLimiter() = default;

std::shared_ptr<SessionLimiter> SessionLimiter::Create(std::weak_ptr<kssettings::ISettings> settings) {
  std::shared_ptr<SessionLimiter> limiter(new SessionLimiter(std::move(settings)));
  limiter->m_Self = limiter;
  if (!limiter->Init()) {
    return nullptr;
  }
  return limiter;
}

bool SessionLimiter::Init() {
  const auto settings = m_Settings.lock();
  if (!settings) {
    return false;
  }
  OnLimitChanged(kConcurrentRSSessionLimitKey, settings->GetInt(kConcurrentRSSessionLimitKey));
  std::weak_ptr<SessionLimiter> weak = m_Self;
  m_Subscription = settings->RegisterIntObserverForProperty(
      kConcurrentRSSessionLimitKey,
      [weak](const std::wstring& key, std::int32_t value) {
        if (const auto self = weak.lock()) {
          self->OnLimitChanged(key, value);
        }
      },
      kssettings::PropertyTrigger::OnChange);
  return true;
}

void SessionLimiter::OnLimitChanged(const std::wstring&, std::int32_t) {
  const auto settings = m_Settings.lock();
  if (!settings) {
    return;
  }
  // The settings' observers are handed the value from before the change, so
  // comparing it with the stored limit would miss every change away from the
  // stored value: the setting is read again each time. The settings object
  // takes its own locks, never this one, so reading under the mutex cannot
  // deadlock.
  const std::int32_t current = settings->GetInt(kConcurrentRSSessionLimitKey);
  std::lock_guard lock(m_Mutex);
  m_Limit = current;
}

bool SessionLimiter::IsLimitExceeded(std::int32_t sessionCount) {
  std::lock_guard lock(m_Mutex);
  return m_Limit >= 0 && (m_Limit == 0 || m_Limit < sessionCount);
}

// ---- ConnectionCheck ----

ConnectionCheck::ConnectionCheck(std::shared_ptr<ISessionLimiter> limiter, std::int32_t sessionCount)
    : m_Limiter(std::move(limiter)), m_SessionCount(sessionCount) {}

IncomingConnectionCheckResult ConnectionCheck::CheckConnection(
    const ksclientauthentication::IncomingConnectionDetails& details) {
  if (details.connectionMode != ksclientauthentication::kConnectionModeRemoteSupport) {
    kslogging::Log(kslogging::Info, L"Incoming connection denied (RemoteSupport), connection mode not supported!");
    return ConnectionModeDenial();
  }
  if (details.moduleRegistry && (details.connectionFlags & ksclientauthentication::kConnectionFlagRequiredModules) &&
      !details.requiredModules.empty()) {
    const ksclientauthentication::ModuleList supported = details.moduleRegistry->GetSupportedModules();
    if (!details.moduleRegistry->AreModulesSupported(details.requiredModules, supported)) {
      kslogging::Log(kslogging::Info, L"Incoming connection denied (RemoteSupport), required modules not supported");
      return RequiredModulesDenial();
    }
  }
  // Without a limiter (the settings were gone when the check was made) no
  // limit is known, so none is applied.
  if (m_Limiter && m_Limiter->IsLimitExceeded(m_SessionCount)) {
    return SessionLimitDenial();
  }
  return IncomingConnectionCheckResult::Admit();
}

// ---- ConnectionCheckFactory ----

ConnectionCheckFactory::ConnectionCheckFactory(std::weak_ptr<kssettings::ISettings> settings,
                                               std::int32_t sessionCount)
    : m_Settings(std::move(settings)), m_SessionCount(sessionCount) {}

std::shared_ptr<ksclientauthentication::IIncomingConnectionCheck> ConnectionCheckFactory::Create() {
  return std::make_shared<ConnectionCheck>(SessionLimiter::Create(m_Settings), m_SessionCount);
}

// ---- ConfirmationImpossibleChecker ----

ConfirmationImpossibleChecker::ConfirmationImpossibleChecker(std::weak_ptr<kssettings::ISettings> settings,
                                                             std::weak_ptr<IOutOfSessionModuleManager> moduleManager)
    : m_Settings(std::move(settings)), m_ModuleManager(std::move(moduleManager)) {}

bool ConfirmationImpossibleChecker::IsConfirmationImpossible(bool, const RCAccessControl& accessControl) {
  const auto settings = m_Settings.lock();
  const auto moduleManager = m_ModuleManager.lock();
  if (!settings || !moduleManager) {
    return true;
  }
  bool demanded = false;
  switch (accessControl.GetType()) {
    case RCAccessControl::Undefined: {
      const std::int32_t configured = settings->GetInt(ksclientbase::accesscontrolkeys::kType);
      demanded = configured == RCAccessControl::ConfirmAll ||
                 (configured == RCAccessControl::Custom &&
                  settings->GetInt(ksclientbase::accesscontrolkeys::kAllowPartnerViewDesktop) ==
                      RCAccessControl::AfterConfirmation);
      break;
    }
    case RCAccessControl::ConfirmAll:
      demanded = true;
      break;
    case RCAccessControl::Custom:
      demanded = accessControl.GetAllowPartnerViewDesktop() == RCAccessControl::AfterConfirmation;
      break;
    default:
      break;
  }
  if (!demanded) {
    return false;
  }
  return moduleManager->GetModule(OutOfSessionModuleType::RemoteScreenAppCommunication) == nullptr;
}

}  // namespace ksvornick
