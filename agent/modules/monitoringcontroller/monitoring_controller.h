#pragma once

// The out-of-session module (type 3) that registers the device at the IoT
// provider and tells the provider when the device becomes or stops being a
// monitored device. It follows three observed values:
//
// - "Is_Logged_In": registration waits for the log-in; a first-generation
//   managed device registers when it logs in (or at Start when it already
//   is logged in).
// - the managed-device hooks: becoming first-generation managed registers;
//   becoming second-generation managed (while not first-generation managed)
//   registers and, once the provider accepted the registration, sends a
//   provision message with an empty account; losing the last kind of
//   management sends a deprovision message.
// - "OwningManagerAccountID": a change from 0 to an account sends a
//   provision message carrying that account.
//
// Registration is a command to the provider's device ID (13), sent again at
// once after a failed answer, at most three times in all. Stop sends the
// unregister command without waiting for its answer.
//
// States: created -> (Start) observing -> (Stop) stopped. Once stopped, late
// observer calls, registration answers and retries do nothing, so nothing
// registers the device again after it was unregistered.
//
// Threads: Start and Stop run on the module manager's thread; observers on
// the threads of the settings and flag signals; registration answers and
// provider acknowledgements on the network's callback threads. The module's
// mutex guards the subscriptions, the pending action and the stopped flag;
// it is never held while the module sends, calls the settings or runs an
// action. Every callback holds the module weakly and does nothing once it is
// gone.

#include "agent/framework/out_of_session_module.h"
#include "base/signal.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

namespace kssettings {
class ISettings;
}
namespace kssecurenetwork {
class ISecureNetwork;
}
namespace ksclientkeepalive {
class KSRouterClock;
}
namespace ksvornick::PlatformProviderCommunication {
class IProviderCommunicationConsumer;
}
namespace boost::system {
class error_code;
}
namespace Json {
class Value;
}

namespace ksvornick {

class IManagedDevice;

namespace MonitoringControllerModule {

// The provider's side of the secure network and its registration commands.
inline constexpr std::uint64_t kProviderDeviceId = 13;
inline constexpr std::uint8_t kProviderCommandClass = 19;
inline constexpr std::uint8_t kRegisterCommandType = 1;
inline constexpr std::uint8_t kUnregisterCommandType = 3;
// Parameter 1 of both commands.
inline constexpr std::uint32_t kProviderServiceValue = 60;
inline constexpr int kRegisterAttempts = 3;

class IMonitoringControllerConsumer : public IOutOfSessionModuleConsumer {
 public:
  virtual OutOfSessionModuleType GetModuleType() = 0;
};

class IMonitoringController : public IOutOfSessionModule {};

class MonitoringController;

class MonitoringControllerConsumer final : public IMonitoringControllerConsumer {
 public:
  explicit MonitoringControllerConsumer(std::weak_ptr<MonitoringController> module) : m_Module(std::move(module)) {}
  OutOfSessionModuleType GetModuleType() override { return OutOfSessionModuleType::MonitoringController; }

 private:
  std::weak_ptr<MonitoringController> m_Module;
};

class MonitoringController final : public IMonitoringController,
                                   public std::enable_shared_from_this<MonitoringController> {
 public:
  // The device's host name as the provision message carries it.
  using HostNameFunction = std::function<std::wstring()>;

  struct Dependencies {
    std::weak_ptr<PlatformProviderCommunication::IProviderCommunicationConsumer> providerCommunication;
    std::weak_ptr<kssettings::ISettings> settings;
    std::shared_ptr<kssecurenetwork::ISecureNetwork> secureNetwork;
    std::shared_ptr<ksclientkeepalive::KSRouterClock> routerClock;
    std::wstring agentVersion;
    std::weak_ptr<IManagedDevice> managedDevice;
    // Empty: the system's host name.
    HostNameFunction hostName;
  };

  // Only stores its arguments: subscribes to nothing and sends nothing.
  static std::shared_ptr<MonitoringController> Create(Dependencies dependencies);
  ~MonitoringController() override;

  // False when the settings are gone.
  bool Start() override;
  void Stop() override;
  std::int64_t GetShutdownGraceSeconds() override { return 0; }
  OutOfSessionModuleType GetModuleType() override { return OutOfSessionModuleType::MonitoringController; }
  std::shared_ptr<IOutOfSessionModuleConsumer> GetConsumer() override { return m_Consumer; }

 private:
  explicit MonitoringController(Dependencies dependencies);

  void SendProvisionCommand(const std::string& accountId);
  void SendDeprovisionCommand();
  void RegisterAtProvider(int attempts);
  void OnRegisterAnswer(const boost::system::error_code& error, int attemptsLeft);
  void CheckRegistration();
  void OnOwningManagerChanged(std::int32_t previous);
  void OnLoggedInChanged(bool previous);
  void OnManagedV1Changed(bool oldValue, bool newValue);
  void OnManagedV2Changed(bool oldValue, bool newValue);
  // Milliseconds since 1970-01-01 UTC by the router clock; 0 (with an Error
  // line) while the router time is unknown.
  std::uint64_t GetTimestamp();
  // The members both provider messages share.
  Json::Value MakeMessage(kssettings::ISettings& settings, int messageType);
  bool IsStopped();

  const std::weak_ptr<PlatformProviderCommunication::IProviderCommunicationConsumer> m_ProviderCommunication;
  std::shared_ptr<IMonitoringControllerConsumer> m_Consumer;  // set by Create only
  const std::weak_ptr<kssettings::ISettings> m_Settings;
  const std::shared_ptr<kssecurenetwork::ISecureNetwork> m_SecureNetwork;
  const std::shared_ptr<ksclientkeepalive::KSRouterClock> m_RouterClock;
  const std::wstring m_AgentVersion;
  const std::weak_ptr<IManagedDevice> m_ManagedDevice;
  const HostNameFunction m_HostName;

  std::mutex m_Mutex;
  ksstd::SignalConnection m_OwningManagerObserver;  // guarded
  ksstd::SignalConnection m_LoggedInObserver;       // guarded
  ksstd::SignalConnection m_ManagedV1Observer;      // guarded
  ksstd::SignalConnection m_ManagedV2Observer;      // guarded
  // Runs once after the next successful registration.
  std::function<void()> m_PendingAction;  // guarded
  bool m_Stopped = false;                 // guarded
};

// The module as the daemon's type-3 factory makes it: empty when the
// provider communication (module type 2) is not available or does not offer
// the message interface.
std::shared_ptr<IOutOfSessionModule> CreateMonitoringControllerModule(
    const std::weak_ptr<IOutOfSessionModuleProvider>& provider, const std::shared_ptr<kssettings::ISettings>& settings,
    std::shared_ptr<kssecurenetwork::ISecureNetwork> secureNetwork, std::wstring agentVersion,
    std::shared_ptr<ksclientkeepalive::KSRouterClock> routerClock, std::weak_ptr<IManagedDevice> managedDevice);

// Installs the type-3 module maker in the framework's registry. The maker
// takes the router clock from the published keep-alive client and gives no
// module (with an Error line) while there is none.
void InstallMonitoringControllerMaker();

}  // namespace MonitoringControllerModule
}  // namespace ksvornick
