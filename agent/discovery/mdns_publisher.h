#pragma once

// Publishes the device's DNS-SD service and keeps its TXT records honest.
//
// States, for one StartPublishing .. StopPublishing:
//   unpublished  -> a StartAndPublish answered 0:
//   full         published flag set, limit timer running (TXT records carry
//                the session password as token), or
//   restricted   only "Info=Device can not be assigned to an account!"
//                (managed device, no session password).
//   full -> limit timer  : expired and blocked (restricted record, session
//                          password renewed); Publish does nothing until a
//                          restart (unmanaged again, new device ID).
//   full -> managed      : blocked; unmanaged again: restart.
//   new device ID        : the old ID's service is blocked, the new ID is
//                          published after a restart.
//   client failure codes : unpublished; after 7 s the Avahi client is
//                          stopped and publishing starts over on a new one.
//   StopPublishing       : timers and subscriptions dropped; a session
//                          password that was announced is renewed.
//
// The full announcement always has a time limit: a limit of 0 or less (as
// the storage boxes report) takes the default of 180 000 ms.
//
// Threads: settings notifications, hook changes and timer expiries come on
// their own threads; Avahi return codes are handed to the dispatcher first,
// never handled on the thread that emitted them. All work runs through the
// serial runner, one job at a time and with no lock of this object held,
// so the TXT sink, the token provider, the renewal callback and the Avahi
// client may call back. Handlers hold the publisher weakly.

#include "agent/discovery/mdns_txt_data.h"
#include "agent/discovery/serial_runner.h"
#include "base/signal.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace kssettings {
class ISettings;
class PropertyValue;
}
namespace ksavahi {
class IDiscoveryClient;
enum class AvahiReturnCode : std::uint32_t;
}
namespace ksvornick {
class IManagedDevice;
}
namespace ksasyncwrapper {
class IRecurringTimer;
class IRecurringTimerFactory;
}
namespace ksrandom {
class IRandomSource;
}
namespace ksstd {
class IDispatcher;
}

namespace ksdiscovery {

inline constexpr std::int64_t kDefaultAnnouncementLimitMs = 180000;
inline constexpr std::int64_t kRetryDelaySeconds = 7;

using TXTSink = std::function<void(const MDNSTXTData& data)>;
// The current session password as UTF-8; empty when there is none.
using TokenProvider = std::function<std::string()>;
// Makes a new session password.
using RenewalCallback = std::function<void()>;

struct MDNSPublisherParts {
  std::weak_ptr<kssettings::ISettings> settings;
  std::weak_ptr<ksavahi::IDiscoveryClient> discoveryClient;
  std::weak_ptr<ksvornick::IManagedDevice> managedDevice;
  TXTSink txtSink;
  TokenProvider tokenProvider;
  RenewalCallback renewal;
  std::int64_t announcementLimitMs = kDefaultAnnouncementLimitMs;
  // Shared with the wrapper; a new one when empty.
  std::shared_ptr<SerialRunner> runner;
  // Where Avahi return codes are handled. Required.
  std::shared_ptr<ksstd::IDispatcher> dispatcher;
  // The shared pool's recurring timers when empty.
  std::shared_ptr<ksasyncwrapper::IRecurringTimerFactory> timerFactory;
  // The process's random source when empty.
  std::shared_ptr<ksrandom::IRandomSource> randomSource;
};

class MDNSPublisher : public std::enable_shared_from_this<MDNSPublisher> {
 public:
  static std::shared_ptr<MDNSPublisher> Create(MDNSPublisherParts parts);
  virtual ~MDNSPublisher();

  void StartPublishing(const std::string& serviceProvider, const std::string& contentVendor);
  void StopPublishing();

  // A copy of the current data; waits for running work.
  MDNSTXTData GetTXTData();
  std::int64_t GetAnnouncementLimitMs() const { return m_LimitMs; }

 private:
  explicit MDNSPublisher(MDNSPublisherParts parts);

  // Everything below runs inside the serial runner.
  void StartPublishingNow(const std::string& serviceProvider, const std::string& contentVendor);
  void StopPublishingNow();
  void RestartPublishing();
  void Publish();
  void SetPublished(bool published);
  void BlockAnnouncement(std::int64_t clientId);
  void OnAnnouncementTimeExpired(std::uint64_t timerSerial);
  void OnRetryTimer(std::uint64_t timerSerial);
  void OnManagedFlagsChanged();
  void OnManagedStateChanged(bool managed);
  void OnClientIdChanged(const kssettings::PropertyValue& previous);
  void OnAvahiReturnCode(ksavahi::AvahiReturnCode code);
  void StartRetryTimer();
  void DropRetryTimer();
  void DropLimitTimer();
  void SendToSink();
  // Managed through either generation; false without hooks.
  bool IsManaged(bool* hooksPresent);

  // Posts a member call into the runner, holding this object weakly.
  template <typename Function>
  void RunWeakly(Function function);

  const std::weak_ptr<kssettings::ISettings> m_Settings;
  const std::weak_ptr<ksavahi::IDiscoveryClient> m_DiscoveryClient;
  const std::weak_ptr<ksvornick::IManagedDevice> m_ManagedDevice;
  const TXTSink m_TXTSink;
  const TokenProvider m_TokenProvider;
  const RenewalCallback m_Renewal;
  const std::int64_t m_LimitMs;
  const std::shared_ptr<SerialRunner> m_Runner;
  const std::shared_ptr<ksstd::IDispatcher> m_Dispatcher;
  const std::shared_ptr<ksasyncwrapper::IRecurringTimerFactory> m_TimerFactory;
  const std::shared_ptr<ksrandom::IRandomSource> m_RandomSource;

  // Touched only inside the runner.
  MDNSTXTData m_Data;
  bool m_Active = false;
  bool m_Expired = false;
  bool m_RestartClient = false;
  bool m_LastManaged = false;
  std::shared_ptr<ksasyncwrapper::IRecurringTimer> m_RetryTimer;
  std::shared_ptr<ksasyncwrapper::IRecurringTimer> m_LimitTimer;
  std::uint64_t m_TimerSerial = 0;
  std::uint64_t m_RetrySerial = 0;
  std::uint64_t m_LimitSerial = 0;
  ksstd::SignalConnection m_ClientIdSubscription;
  ksstd::SignalConnection m_ReturnCodeSubscription;
  ksstd::SignalConnection m_ManagedV1Subscription;
  ksstd::SignalConnection m_ManagedV2Subscription;
};

}  // namespace ksdiscovery
