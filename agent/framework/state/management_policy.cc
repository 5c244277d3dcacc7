#include "agent/framework/state/management_policy.h"

#include "agent/framework/managed_device.h"
#include "agent/framework/state_exporter.h"
#include "agent/framework/statistics_events_sender.h"
#include "base/log_format.h"
#include "base/logging.h"
#include "base/string_conversion.h"
#include "settings/clientbase/permanent_password.h"
#include "settings/core/settings_interfaces.h"

#include <exception>
#include <utility>

namespace ksvornick {

namespace {

constexpr wchar_t kSessionPasswordTextKey[] = L"SessionPasswordText";
constexpr wchar_t kPasswordStrengthKey[] = L"Security_PasswordStrength";
constexpr wchar_t kAuthenticationLevelKey[] = L"Security\\Security_Limit_Authentication_Level";
constexpr wchar_t kLoggedInKey[] = L"Is_Logged_In";

constexpr std::int32_t kManagementChangedEvent = 1;
constexpr std::int32_t kMigratedEvent = 2;
constexpr std::int32_t kAugmentedSessionEvent = 3;

template <typename T>
std::shared_ptr<T> Get(const ManagementHooks::Getter<T>& getter) {
  return getter ? getter() : nullptr;
}

bool IsManaged(IManagedDevice& device) { return device.IsDeviceManaged() || device.IsDeviceManagedV2(); }

}  // namespace

std::shared_ptr<ManagementPolicy> ManagementPolicy::Create(ManagementHooks hooks) {
  return std::shared_ptr<ManagementPolicy>(new ManagementPolicy(std::move(hooks)));
}

ManagementPolicy::ManagementPolicy(ManagementHooks hooks) : m_Hooks(std::move(hooks)) {}

template <typename... Args, typename Handler>
std::function<void(Args...)> ManagementPolicy::Weakly(Handler handler) {
  return [weak = weak_from_this(), handler](Args... args) {
    if (const std::shared_ptr<ManagementPolicy> self = weak.lock()) {
      handler(*self, args...);
    }
  };
}

void ManagementPolicy::InitPasswordPolicy() {
  ApplyManagedPasswordPolicy();
  const std::shared_ptr<kssettings::ISettings> userSettings = Get(m_Hooks.userSettings);
  if (!userSettings) {
    return;
  }
  m_SessionPasswordSubscription = userSettings->RegisterSimpleObserverForProperty(
      kSessionPasswordTextKey, Weakly<>([](ManagementPolicy& self) { self.OnSessionPasswordChanged(); }),
      kssettings::PropertyTrigger::Immediately);
}

void ManagementPolicy::OnSessionPasswordChanged() {
  const std::shared_ptr<kssettings::ISettings> userSettings = Get(m_Hooks.userSettings);
  if (!userSettings) {
    return;
  }
  const std::wstring password = userSettings->GetString(kSessionPasswordTextKey);
  try {
    ksclientbase::CPermanentPasswordHandler(password, password, userSettings).SetPermanentPassword();
  } catch (const std::exception& error) {
    kslogging::Log(kslogging::Error, L"[Vornick] ManagementPolicy: the permanent password could not be stored: %1%",
                   ksstd::Utf8ToWide(error.what()));
  }
  // Empty before the state exporter exists (the first, immediate call).
  if (const std::shared_ptr<StateExporter::IStateExporter> exporter = Get(m_Hooks.stateExporter)) {
    exporter->SetRemoteAssignmentKey(ksstd::WideToUtf8(password));
  }
}

void ManagementPolicy::ApplyEmptyPermanentPassword(const std::shared_ptr<kssettings::ISettings>& userSettings) {
  // The policies also run on the facade's threads, which must not see an
  // exception.
  try {
    ksclientbase::CPermanentPasswordHandler(std::wstring(), std::wstring(), userSettings).SetPermanentPassword();
  } catch (const std::exception& error) {
    kslogging::Log(kslogging::Error, L"[Vornick] ManagementPolicy: the permanent password could not be cleared: %1%",
                   ksstd::Utf8ToWide(error.what()));
  }
}

void ManagementPolicy::SetAuthenticationLevel(kssettings::ISettings& globalSettings, std::int32_t level) {
  globalSettings.SetPropertyValueInternal(kAuthenticationLevelKey, level, false,
                                          kssettings::PropertyChangedBy::Logic);
}

void ManagementPolicy::ApplyManagedPasswordPolicy() {
  const std::shared_ptr<kssettings::ISettings> globalSettings = Get(m_Hooks.globalSettings);
  const std::shared_ptr<kssettings::ISettings> userSettings = Get(m_Hooks.userSettings);
  if (!globalSettings || !userSettings ||
      userSettings->GetInt(kPasswordStrengthKey) == kManagedPasswordStrength) {
    return;
  }
  SetAuthenticationLevel(*globalSettings, 0);
  ApplyEmptyPermanentPassword(userSettings);
  if (m_Hooks.setPasswordStrength) {
    m_Hooks.setPasswordStrength(kManagedPasswordStrength);
  }
  if (m_Hooks.renewSessionPassword) {
    m_Hooks.renewSessionPassword();
  }
  ReplaceSessionEndSubscription({});
}

void ManagementPolicy::ApplyUnmanagedPasswordPolicy() {
  const std::shared_ptr<kssettings::ISettings> globalSettings = Get(m_Hooks.globalSettings);
  const std::shared_ptr<kssettings::ISettings> userSettings = Get(m_Hooks.userSettings);
  if (!globalSettings || !userSettings) {
    return;
  }
  ReplaceSessionEndSubscription({});
  ApplyEmptyPermanentPassword(userSettings);
  if (m_Hooks.setPasswordStrength) {
    m_Hooks.setPasswordStrength(kUnmanagedPasswordStrength);
  }
  if (m_Hooks.renewSessionPassword) {
    m_Hooks.renewSessionPassword();
  }
  std::int32_t level = 0;
  if (m_Hooks.hasDeviceFeature && m_Hooks.hasDeviceFeature(kSessionPasswordRenewalFeature) &&
      m_Hooks.subscribeSessionEnded) {
    ReplaceSessionEndSubscription(m_Hooks.subscribeSessionEnded(Weakly<>([](ManagementPolicy& self) {
      if (Get(self.m_Hooks.userSettings) && self.m_Hooks.renewSessionPassword) {
        self.m_Hooks.renewSessionPassword();
      }
    })));
    level = 1;
  }
  SetAuthenticationLevel(*globalSettings, level);
}

void ManagementPolicy::ApplyPolicyForManagementState() {
  const std::shared_ptr<IManagedDevice> managedDevice = Get(m_Hooks.managedDevice);
  if (managedDevice && IsManaged(*managedDevice)) {
    ApplyManagedPasswordPolicy();
  } else {
    ApplyUnmanagedPasswordPolicy();
  }
}

void ManagementPolicy::ReplaceSessionEndSubscription(ksstd::SignalConnection connection) {
  {
    std::lock_guard lock(m_Mutex);
    m_SessionEndSubscription.Swap(connection);
  }
  // `connection` now holds the old subscription; it ends here.
  connection.Disconnect();
}

void ManagementPolicy::AddStatisticsSubscription(ksstd::SignalConnection connection) {
  std::lock_guard lock(m_Mutex);
  m_StatisticsSubscriptions.push_back(std::move(connection));
}

void ManagementPolicy::InitManagedDevice() {
  const std::shared_ptr<kssettings::ISettings> globalSettings = Get(m_Hooks.globalSettings);
  if (globalSettings) {
    if (globalSettings->GetBool(kLoggedInKey) && m_Hooks.registerManagedDevice) {
      m_Hooks.registerManagedDevice();
    }
    m_LoggedInSubscription = globalSettings->RegisterBoolObserverForProperty(
        kLoggedInKey,
        Weakly<const std::wstring&, bool>(
            [](ManagementPolicy& self, const std::wstring&, bool previous) { self.OnLoggedInChanged(previous); }),
        kssettings::PropertyTrigger::OnChange);
  }

  const std::shared_ptr<IManagedDevice> managedDevice = Get(m_Hooks.managedDevice);
  if (!managedDevice) {
    kslogging::Log(kslogging::Error, L"Sending managed device statistics not working: Managed device is empty");
  } else {
    const auto policy = [](ManagementPolicy& self, bool oldValue, bool newValue) {
      self.OnManagedFlagChanged(oldValue, newValue);
    };
    m_ManagedFlagSubscriptions.push_back(managedDevice->SubscribeDeviceManaged(Weakly<bool, bool>(policy), false));
    m_ManagedFlagSubscriptions.push_back(managedDevice->SubscribeDeviceManagedV2(Weakly<bool, bool>(policy), false));
    const auto statistics = [](ManagementPolicy& self, bool oldValue, bool newValue) {
      self.OnManagedStatistics(oldValue, newValue);
    };
    AddStatisticsSubscription(managedDevice->SubscribeDeviceManaged(Weakly<bool, bool>(statistics), false));
    AddStatisticsSubscription(managedDevice->SubscribeDeviceManagedV2(Weakly<bool, bool>(statistics), false));
  }

  if (m_Hooks.subscribeMigration) {
    AddStatisticsSubscription(m_Hooks.subscribeMigration(Weakly<bool>([](ManagementPolicy& self, bool migrated) {
      const std::shared_ptr<ksvornickstatistics::IStatisticsSender> sender = Get(self.m_Hooks.statisticsSender);
      if (migrated && sender) {
        sender->SetIsDeviceManagedV2(true);
        sender->SendEvent(kMigratedEvent);
      }
    })));
  }
}

void ManagementPolicy::OnLoggedInChanged(bool previous) {
  const std::shared_ptr<kssettings::ISettings> globalSettings = Get(m_Hooks.globalSettings);
  if (!globalSettings || previous == globalSettings->GetBool(kLoggedInKey)) {
    return;
  }
  if (m_Hooks.networkControlState && m_Hooks.networkControlState() == kNetworkControlOnline &&
      m_Hooks.registerManagedDevice) {
    m_Hooks.registerManagedDevice();
  }
}

void ManagementPolicy::OnManagedFlagChanged(bool oldValue, bool newValue) {
  if (oldValue == newValue) {
    return;
  }
  ApplyPolicyForManagementState();
}

void ManagementPolicy::OnManagedStatistics(bool oldValue, bool newValue) {
  if (oldValue == newValue) {
    return;
  }
  const std::shared_ptr<ksvornickstatistics::IStatisticsSender> sender = Get(m_Hooks.statisticsSender);
  const std::shared_ptr<IManagedDevice> managedDevice = Get(m_Hooks.managedDevice);
  if (!sender || !managedDevice) {
    return;
  }
  sender->SetIsDeviceManaged(managedDevice->IsDeviceManaged());
  sender->SetIsDeviceManagedV2(managedDevice->IsDeviceManagedV2());
  sender->SendEvent(kManagementChangedEvent);
}

void ManagementPolicy::RegisterAugmentRCSessionStatistics(const AugmentedSessionProperties& properties) {
  const std::shared_ptr<ksvornickstatistics::IStatisticsSender> sender = Get(m_Hooks.statisticsSender);
  if (!sender || !properties.subscribeListening || !properties.subscribeEventText) {
    return;
  }
  const std::weak_ptr<ksvornickstatistics::IStatisticsSender> weakSender = sender;
  AddStatisticsSubscription(properties.subscribeListening([weakSender](bool, bool listening) {
    if (const auto locked = weakSender.lock()) {
      locked->SetIsListeningForInvitations(listening);
    }
  }));
  AddStatisticsSubscription(
      properties.subscribeEventText([weakSender](const std::string& oldText, const std::string& newText) {
        const auto locked = weakSender.lock();
        if (locked && !newText.empty() && newText != oldText) {
          locked->SendEvent(kAugmentedSessionEvent);
        }
      }));
}

void ManagementPolicy::DropStatisticsSubscriptions() {
  std::vector<ksstd::SignalConnection> subscriptions;
  {
    std::lock_guard lock(m_Mutex);
    subscriptions.swap(m_StatisticsSubscriptions);
  }
  subscriptions.clear();
}

}  // namespace ksvornick
