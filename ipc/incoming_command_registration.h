#pragma once

// Keeps a component registered for the notifications of one command class
// that reach this process over the secure network, but only while the
// device is logged in at the cloud: it registers when the device comes
// online, unregisters when it goes offline, retries a failed registration
// every 2 seconds (at most 31 attempts per episode, after which the
// critical-problem callback hears about it) and passes on only what has the
// registered class and comes from the expected sender.
//
// States: created (idle) -> Start (subscribed; registered while online)
// -> offline: unregistered -> online: registered again -> Stop
// (unsubscribed, unregistered). Registration episodes never overlap.
//
// Always owned by a std::shared_ptr (Create).

#include "base/signal.h"
#include "base/timers.h"
#include "ipc/secure_network_ipc.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

namespace boost::system {
class error_code;
}

namespace ksinterprocessbase {

// What the registration needs of the process's settings: the login state
// and the device's client ID, and a word when either changes.
class IOnlineStateSettings {
 public:
  virtual ~IOnlineStateSettings() = default;
  // False when the key is not set.
  virtual bool GetBool(const std::string& key) const = 0;
  // 0 when the key is not set.
  virtual int64_t GetInt64(const std::string& key) const = 0;
  // `changed` runs after each change of the key, with no lock of the
  // settings held, until the connection is disconnected.
  virtual ksstd::SignalConnection SubscribeToChanges(const std::string& key, std::function<void()> changed) = 0;
};

using IncomingCommandCallback = std::function<void(const kssecurenetwork::SecureNetworkData& notification)>;
using CriticalProblemCallback = std::function<void(const std::wstring& problem)>;

class IncomingCommandRegistration : public std::enable_shared_from_this<IncomingCommandRegistration> {
 public:
  static constexpr int kMaxRetries = 30;
  static constexpr int kRetryDelaySeconds = 2;

  // Null (and an Error line) when the class is outside 1..155 or a callback
  // is missing. `timerFactory` makes the retry timer; the shared pool's
  // timers when null.
  static std::shared_ptr<IncomingCommandRegistration> Create(
      uint8_t commandClass, int32_t expectedSenderId, std::shared_ptr<IncomingCommandCallback> incomingCommandCbWrapper,
      std::shared_ptr<CriticalProblemCallback> criticalProblemDetectedCbWrapper,
      const std::weak_ptr<IOnlineStateSettings>& settings, std::shared_ptr<ISecureNetworkIPC> registrar,
      std::unique_ptr<ksasyncwrapper::ISteadyTimerFactory> timerFactory = nullptr);

  ~IncomingCommandRegistration();
  IncomingCommandRegistration(const IncomingCommandRegistration&) = delete;
  IncomingCommandRegistration& operator=(const IncomingCommandRegistration&) = delete;

  void Start();
  void Stop();

  struct Private {};
  IncomingCommandRegistration(Private, uint8_t commandClass, int32_t expectedSenderId,
                              std::shared_ptr<IncomingCommandCallback> incomingCommand,
                              std::shared_ptr<CriticalProblemCallback> criticalProblem,
                              std::weak_ptr<IOnlineStateSettings> settings, std::shared_ptr<ISecureNetworkIPC> registrar,
                              std::unique_ptr<ksasyncwrapper::ISteadyTimerFactory> timerFactory);

 private:
  bool IsKestruneOnline() const;
  void KestruneOnlineStateChanged(bool log);
  void Register(const boost::system::error_code& error, int retryCount);
  void UnregisterIncomingCommands();
  void FilterNotification(const kssecurenetwork::SecureNetworkData& notification) const;
  void EndEpisode();

  std::atomic<bool> m_Started{false};
  const uint8_t m_CommandClass;
  const int32_t m_ExpectedSenderId;
  const std::shared_ptr<IncomingCommandCallback> m_IncomingCommand;
  const std::shared_ptr<CriticalProblemCallback> m_CriticalProblem;
  const std::weak_ptr<IOnlineStateSettings> m_Settings;
  const std::shared_ptr<ISecureNetworkIPC> m_Registrar;

  std::mutex m_SubscriptionMutex;
  ksstd::SignalConnection m_ClientIdSubscription;
  ksstd::SignalConnection m_LoggedInSubscription;

  std::mutex m_TimerMutex;
  std::unique_ptr<ksasyncwrapper::ISteadyTimerFactory> m_TimerFactory;
  std::unique_ptr<ksasyncwrapper::ISteadyTimer> m_RetryTimer;

  std::mutex m_RegistrationMutex;
  bool m_RegistrationRunning = false;
  std::shared_ptr<NetworkCallbackHandleBase> m_Registration;
};

}  // namespace ksinterprocessbase
