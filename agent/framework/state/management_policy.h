#pragma once

// How the daemon reacts to the device's management state: the password
// policy (managed: strongest password rules and no authentication-level
// relief; unmanaged: standard rules, with a fresh session password after
// every session where the device asks for it), the registration of a
// logged-in device at the first-generation device management, and the
// statistics events that report management changes.
//
//   InitPasswordPolicy (always passes through the managed policy first)
//   -> InitManagedDevice -> ApplyPolicyForManagementState -> [Execute:
//   RegisterAugmentRCSessionStatistics] -> every change of a managed flag
//   selects the policy again -> DropStatisticsSubscriptions (shutdown) ->
//   released (the remaining subscriptions end).
//
// The central object owns one instance and lends it what it holds through
// the hooks below. Callbacks from settings, the facade and the statistics
// sources hold this object weakly and run on the thread that raised them.
// Hooks are called without any lock of this object held.

#include "base/signal.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace kssettings {
class ISettings;
}
namespace ksvornickstatistics {
class IStatisticsSender;
}

namespace ksvornick {

class IManagedDevice;
namespace StateExporter {
class IStateExporter;
}

struct ManagementHooks {
  template <typename T>
  using Getter = std::function<std::shared_ptr<T>()>;

  // Machine settings and user settings; either may answer empty.
  Getter<kssettings::ISettings> globalSettings;
  Getter<kssettings::ISettings> userSettings;
  std::function<bool(std::int32_t feature)> hasDeviceFeature;
  // The user settings' password strength setter (2 or 3), which hands the
  // change to the network side over the daemon's IPC object.
  std::function<void(std::int32_t strength)> setPasswordStrength;
  // Clears the session password and makes a new one (unless the strength
  // says no session password is used).
  std::function<void()> renewSessionPassword;
  // The session manager's session-ended signal.
  std::function<ksstd::SignalConnection(std::function<void()>)> subscribeSessionEnded;
  Getter<StateExporter::IStateExporter> stateExporter;
  Getter<IManagedDevice> managedDevice;
  // The network object's registration of the managed device at the
  // first-generation device management, with the machine settings.
  std::function<void()> registerManagedDevice;
  std::function<std::int32_t()> networkControlState;
  Getter<ksvornickstatistics::IStatisticsSender> statisticsSender;
  // The first-generation control center's migration signal (true: migrated
  // to version 2); empty when there is no control center.
  std::function<ksstd::SignalConnection(std::function<void(bool migrated)>)> subscribeMigration;
};

// The augmented remote-control session module's two properties. Each
// subscription calls at once with the current value (old equal to new).
struct AugmentedSessionProperties {
  std::function<ksstd::SignalConnection(std::function<void(bool oldValue, bool newValue)>)> subscribeListening;
  std::function<ksstd::SignalConnection(std::function<void(const std::string& oldValue, const std::string& newValue)>)>
      subscribeEventText;
};

class ManagementPolicy final : public std::enable_shared_from_this<ManagementPolicy> {
 public:
  static constexpr std::int32_t kManagedPasswordStrength = 3;
  static constexpr std::int32_t kUnmanagedPasswordStrength = 2;
  // The device feature that asks for a new session password after each
  // session while unmanaged.
  static constexpr std::int32_t kSessionPasswordRenewalFeature = 9;
  static constexpr std::int32_t kNetworkControlOnline = 1;

  static std::shared_ptr<ManagementPolicy> Create(ManagementHooks hooks);

  void InitPasswordPolicy();
  void ApplyManagedPasswordPolicy();
  void ApplyUnmanagedPasswordPolicy();
  // Managed when the facade exists and either of its flags is set.
  void ApplyPolicyForManagementState();
  void InitManagedDevice();
  void RegisterAugmentRCSessionStatistics(const AugmentedSessionProperties& properties);
  // The statistics subscriptions end with the daemon's statistics.
  void DropStatisticsSubscriptions();

 private:
  explicit ManagementPolicy(ManagementHooks hooks);

  void OnSessionPasswordChanged();
  void OnLoggedInChanged(bool previous);
  void OnManagedFlagChanged(bool oldValue, bool newValue);
  void OnManagedStatistics(bool oldValue, bool newValue);
  void ApplyEmptyPermanentPassword(const std::shared_ptr<kssettings::ISettings>& userSettings);
  void SetAuthenticationLevel(kssettings::ISettings& globalSettings, std::int32_t level);
  // Replaces the session-end subscription; the old one ends outside the lock.
  void ReplaceSessionEndSubscription(ksstd::SignalConnection connection);
  void AddStatisticsSubscription(ksstd::SignalConnection connection);
  template <typename... Args, typename Handler>
  std::function<void(Args...)> Weakly(Handler handler);

  const ManagementHooks m_Hooks;

  ksstd::SignalConnection m_SessionPasswordSubscription;
  ksstd::SignalConnection m_LoggedInSubscription;
  std::vector<ksstd::SignalConnection> m_ManagedFlagSubscriptions;
  // The flag callbacks replace the session-end subscription from their
  // threads while the main thread may do the same.
  std::mutex m_Mutex;
  ksstd::SignalConnection m_SessionEndSubscription;
  std::vector<ksstd::SignalConnection> m_StatisticsSubscriptions;
};

}  // namespace ksvornick
