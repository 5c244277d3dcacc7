#pragma once

// The device's DNS-SD announcement as one unit: set up, it waits until the
// licence agreement is accepted and the agent is logged in ("EulaAccepted"
// and "Is_Logged_In"), then publishes the service and starts the certifier,
// once; shut down, it stops both and the Avahi client. Setting up again
// starts over with a fresh token and UUID.
//
// States: created -> SetupDiscovery (subscribed) -> both settings true:
// started (stays started when they turn false again) -> ShutdownDiscovery
// (unsubscribed, everything stopped) -> SetupDiscovery ...
//
// Threads: SetupDiscovery and ShutdownDiscovery return when their work is
// done; settings notifications run the same work on the thread that changed
// the setting. The wrapper and its publisher share one serial runner, so
// their work never overlaps and no lock is held while other objects are
// called (see serial_runner.h).

#include "agent/discovery/mdns_publisher.h"

#include <cstdint>
#include <functional>
#include <memory>

namespace kssettings {
class ISettings;
}
namespace ksasyncwrapper {
class IIOServiceImpl;
class IRecurringTimerFactory;
}
namespace kssecurenetwork {
class ISecureNetwork;
}
namespace ksvornick {
class IVornickDevice;
class IManagedDevice;
}
namespace ksavahi {
class IDiscoveryClient;
}
namespace ksstd {
class IDispatcher;
}

namespace ksdiscovery {

class MDNSCertifier;
struct CertifierFacts;

class IAvahiWrapper {
 public:
  virtual ~IAvahiWrapper() = default;
  virtual void SetupDiscovery() = 0;
  virtual void StartDiscovery() = 0;
  virtual void ShutdownDiscovery() = 0;
};

// What the wrapper is built from besides the factory's arguments; tests
// replace the parts that touch the system. Empty members take the real ones.
struct DiscoveryEnvironment {
  std::function<bool()> isAvailable;
  std::function<std::shared_ptr<ksavahi::IDiscoveryClient>()> makeDiscoveryClient;
  std::shared_ptr<ksasyncwrapper::IRecurringTimerFactory> timerFactory;
  std::shared_ptr<ksrandom::IRandomSource> randomSource;
  // Where Avahi return codes are handled; the thread pool when empty.
  std::shared_ptr<ksstd::IDispatcher> returnCodeDispatcher;
  // Where certification requests are handled; a strand of the pool when empty.
  std::shared_ptr<ksstd::IDispatcher> certifierStrand;
  std::function<CertifierFacts()> certifierFacts;
};

class AvahiWrapper final : public IAvahiWrapper, public std::enable_shared_from_this<AvahiWrapper> {
 public:
  struct Parts {
    std::weak_ptr<kssettings::ISettings> settings;
    std::shared_ptr<MDNSCertifier> certifier;
    std::shared_ptr<ksavahi::IDiscoveryClient> discoveryClient;
    std::shared_ptr<MDNSPublisher> publisher;
    std::shared_ptr<ksvornick::IVornickDevice> device;
    std::shared_ptr<SerialRunner> runner;
  };
  explicit AvahiWrapper(Parts parts);
  ~AvahiWrapper() override;

  void SetupDiscovery() override;
  void StartDiscovery() override;
  void ShutdownDiscovery() override;

  bool IsStarted();

 private:
  // Inside the runner.
  void SetupNow();
  void HandleEulaAndLoggedInChanges();
  void StartNow();
  void ShutdownNow();

  const std::weak_ptr<kssettings::ISettings> m_Settings;
  const std::shared_ptr<MDNSCertifier> m_Certifier;
  const std::shared_ptr<ksavahi::IDiscoveryClient> m_DiscoveryClient;
  const std::shared_ptr<MDNSPublisher> m_Publisher;
  const std::shared_ptr<ksvornick::IVornickDevice> m_Device;
  const std::shared_ptr<SerialRunner> m_Runner;

  // Touched only inside the runner.
  ksstd::SignalConnection m_LoggedInSubscription;
  ksstd::SignalConnection m_EulaSubscription;
  bool m_Started = false;
};

// Empty (with an Error line) without a thread pool, without a secure
// network, without a renewal callback or when the Avahi libraries are
// missing. A missing device adapter throws std::logic_error. A limit of 0
// or less takes the default limit.
std::shared_ptr<IAvahiWrapper> Factory(const std::shared_ptr<kssettings::ISettings>& settings,
                                       const std::shared_ptr<ksasyncwrapper::IIOServiceImpl>& threadPool,
                                       const std::shared_ptr<kssecurenetwork::ISecureNetwork>& secureNetwork,
                                       const std::shared_ptr<ksvornick::IVornickDevice>& device,
                                       const std::weak_ptr<ksvornick::IManagedDevice>& managedDevice,
                                       TokenProvider tokenProvider, std::int64_t announcementLimitMs,
                                       RenewalCallback renewal, DiscoveryEnvironment environment = {});

}  // namespace ksdiscovery
