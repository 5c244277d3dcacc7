#include "agent/discovery/avahi_wrapper.h"

#include "agent/discovery/discovery_client.h"
#include "agent/discovery/mdns_certifier.h"
#include "agent/framework/vornick_device.h"
#include "base/io_service.h"
#include "base/log_format.h"
#include "base/nn.h"
#include "base/strand.h"
#include "settings/core/settings_interfaces.h"

#include <utility>

namespace ksdiscovery {

namespace {

constexpr wchar_t kLoggedInKey[] = L"Is_Logged_In";
constexpr wchar_t kEulaAcceptedKey[] = L"EulaAccepted";

// Work on the pool, which stays alive while work may still be handed to it.
class PoolDispatcher final : public ksstd::IDispatcher {
 public:
  explicit PoolDispatcher(std::shared_ptr<ksasyncwrapper::IIOServiceImpl> pool)
      : m_Pool(std::move(pool)), m_Ref(*m_Pool) {}
  void Post(ksstd::DispatcherFunction&& function) override { m_Ref.Post(std::move(function)); }
  void Post(const ksstd::DispatcherFunction& function) override { m_Ref.Post(function); }
  void Dispatch(ksstd::DispatcherFunction&& function) override { m_Ref.Dispatch(std::move(function)); }
  void Dispatch(const ksstd::DispatcherFunction& function) override { m_Ref.Dispatch(function); }
  bool RunningInThisThread() const override { return m_Ref.RunningInThisThread(); }

 private:
  const std::shared_ptr<ksasyncwrapper::IIOServiceImpl> m_Pool;
  ksasyncwrapper::AsioIOServiceRef m_Ref;
};

class PoolStrand final : public ksstd::IDispatcher {
 public:
  explicit PoolStrand(std::shared_ptr<ksasyncwrapper::IIOServiceImpl> pool)
      : m_Pool(std::move(pool)), m_Strand(*m_Pool) {}
  void Post(ksstd::DispatcherFunction&& function) override { m_Strand.Post(std::move(function)); }
  void Post(const ksstd::DispatcherFunction& function) override { m_Strand.Post(function); }
  void Dispatch(ksstd::DispatcherFunction&& function) override { m_Strand.Dispatch(std::move(function)); }
  void Dispatch(const ksstd::DispatcherFunction& function) override { m_Strand.Dispatch(function); }
  bool RunningInThisThread() const override { return m_Strand.RunningInThisThread(); }

 private:
  const std::shared_ptr<ksasyncwrapper::IIOServiceImpl> m_Pool;
  ksasyncwrapper::AsioStrand m_Strand;
};

}  // namespace

AvahiWrapper::AvahiWrapper(Parts parts)
    : m_Settings(std::move(parts.settings)),
      m_Certifier(std::move(parts.certifier)),
      m_DiscoveryClient(std::move(parts.discoveryClient)),
      m_Publisher(std::move(parts.publisher)),
      m_Device(std::move(parts.device)),
      m_Runner(parts.runner ? std::move(parts.runner) : std::make_shared<SerialRunner>()) {}

AvahiWrapper::~AvahiWrapper() {
  m_Runner->RunAndWait([this] { ShutdownNow(); });
}

void AvahiWrapper::SetupDiscovery() {
  m_Runner->RunAndWait([self = shared_from_this()] { self->SetupNow(); });
}

void AvahiWrapper::StartDiscovery() {
  m_Runner->RunAndWait([self = shared_from_this()] { self->StartNow(); });
}

void AvahiWrapper::ShutdownDiscovery() {
  m_Runner->RunAndWait([self = shared_from_this()] { self->ShutdownNow(); });
}

bool AvahiWrapper::IsStarted() {
  bool started = false;
  m_Runner->RunAndWait([this, &started] { started = m_Started; });
  return started;
}

void AvahiWrapper::SetupNow() {
  const std::shared_ptr<kssettings::ISettings> settings = m_Settings.lock();
  if (!settings) {
    kslogging::Log(kslogging::Error, L"[Vornick] Discovery: SetupDiscovery(): no settings");
    return;
  }
  auto observer = [weak = weak_from_this(), runner = m_Runner] {
    runner->Run([weak] {
      if (const std::shared_ptr<AvahiWrapper> self = weak.lock()) {
        self->HandleEulaAndLoggedInChanges();
      }
    });
  };
  m_LoggedInSubscription =
      settings->RegisterSimpleObserverForProperty(kLoggedInKey, observer, kssettings::PropertyTrigger::OnChange);
  m_EulaSubscription =
      settings->RegisterSimpleObserverForProperty(kEulaAcceptedKey, observer, kssettings::PropertyTrigger::OnChange);
  HandleEulaAndLoggedInChanges();
}

void AvahiWrapper::HandleEulaAndLoggedInChanges() {
  const std::shared_ptr<kssettings::ISettings> settings = m_Settings.lock();
  if (!settings) {
    kslogging::Log(kslogging::Warning, L"[Vornick] Discovery: HandleEulaAndLoggedInChanges(): no settings");
    return;
  }
  const bool eulaAccepted = settings->GetBool(kEulaAcceptedKey);
  const bool loggedIn = settings->GetBool(kLoggedInKey);
  kslogging::Log(kslogging::Verbose, L"[Vornick] Discovery: Handle property changes EULA: %1%, logged in: %2%",
                 eulaAccepted ? 1 : 0, loggedIn ? 1 : 0);
  if (eulaAccepted && loggedIn) {
    StartNow();
  }
}

void AvahiWrapper::StartNow() {
  if (m_Started) {
    return;
  }
  kslogging::Log(kslogging::Verbose, L"[Vornick] Discovery: Start Vornick discovery");
  m_Started = true;
  const std::shared_ptr<kssettings::ISettings> settings = m_Settings.lock();
  if (!settings) {
    kslogging::Log(kslogging::Warning, L"[Vornick] Discovery: StartDiscovery(): no settings");
    return;
  }
  // Nested in this runner's work: runs at once.
  m_Publisher->StartPublishing(kServiceProvider, m_Device ? m_Device->GetDeviceTypeName() : std::string());
  m_Certifier->Start(settings);
}

void AvahiWrapper::ShutdownNow() {
  kslogging::Log(kslogging::Verbose, L"[Vornick] Discovery: Entering ShutdownDiscovery");
  m_LoggedInSubscription.Disconnect();
  m_EulaSubscription.Disconnect();
  if (!m_Started) {
    return;
  }
  m_Publisher->StopPublishing();
  m_Certifier->Stop();
  m_DiscoveryClient->Stop();
  m_Started = false;
}

std::shared_ptr<IAvahiWrapper> Factory(const std::shared_ptr<kssettings::ISettings>& settings,
                                       const std::shared_ptr<ksasyncwrapper::IIOServiceImpl>& threadPool,
                                       const std::shared_ptr<kssecurenetwork::ISecureNetwork>& secureNetwork,
                                       const std::shared_ptr<ksvornick::IVornickDevice>& device,
                                       const std::weak_ptr<ksvornick::IManagedDevice>& managedDevice,
                                       TokenProvider tokenProvider, std::int64_t announcementLimitMs,
                                       RenewalCallback renewal, DiscoveryEnvironment environment) {
  if (!threadPool) {
    kslogging::Log(kslogging::Error, L"ksdiscovery::Factory: No thread pool");
    return nullptr;
  }
  if (!secureNetwork) {
    kslogging::Log(kslogging::Error, L"ksdiscovery::Factory: No secure network");
    return nullptr;
  }
  const ksstd::nn<std::shared_ptr<ksvornick::IVornickDevice>> checkedDevice = ksstd::nn_checked(device);
  // Without a way to renew the session password, a token once announced
  // would stay valid for good.
  if (!renewal) {
    kslogging::Log(kslogging::Error, L"ksdiscovery::Factory: No session password renewal");
    return nullptr;
  }
  kslogging::Log(kslogging::Verbose, L"[Vornick] Discovery: Creating new instance of Avahi wrapper");
  const bool available =
      environment.isAvailable ? environment.isAvailable() : ksavahi::DiscoveryClient::IsAvailable();
  if (!available) {
    kslogging::Log(kslogging::Error, L"[Vornick] Discovery: discovery client not available!");
    return nullptr;
  }

  const std::shared_ptr<ksstd::IDispatcher> strand =
      environment.certifierStrand ? environment.certifierStrand : std::make_shared<PoolStrand>(threadPool);
  auto certifier = std::make_shared<MDNSCertifier>(
      strand, secureNetwork, environment.certifierFacts ? environment.certifierFacts() : DefaultCertifierFacts());
  const std::shared_ptr<ksavahi::IDiscoveryClient> client =
      environment.makeDiscoveryClient ? environment.makeDiscoveryClient() : ksavahi::DiscoveryClient::Create();
  if (!client) {
    kslogging::Log(kslogging::Error, L"[Vornick] Discovery: discovery client not available!");
    return nullptr;
  }
  auto runner = std::make_shared<SerialRunner>();

  MDNSPublisherParts publisherParts;
  publisherParts.settings = settings;
  publisherParts.discoveryClient = client;
  publisherParts.managedDevice = managedDevice;
  publisherParts.txtSink = [weak = std::weak_ptr<MDNSCertifier>(certifier)](const MDNSTXTData& data) {
    if (const std::shared_ptr<MDNSCertifier> target = weak.lock()) {
      target->UpdateTXTData(data);
    }
  };
  publisherParts.tokenProvider = std::move(tokenProvider);
  publisherParts.renewal = std::move(renewal);
  publisherParts.announcementLimitMs = announcementLimitMs;
  publisherParts.runner = runner;
  publisherParts.dispatcher = environment.returnCodeDispatcher ? environment.returnCodeDispatcher
                                                               : std::make_shared<PoolDispatcher>(threadPool);
  publisherParts.timerFactory = environment.timerFactory;
  publisherParts.randomSource = environment.randomSource;

  AvahiWrapper::Parts parts;
  parts.settings = settings;
  parts.certifier = std::move(certifier);
  parts.discoveryClient = client;
  parts.publisher = MDNSPublisher::Create(std::move(publisherParts));
  parts.device = checkedDevice.as_nullable();
  parts.runner = std::move(runner);
  return std::make_shared<AvahiWrapper>(std::move(parts));
}

}  // namespace ksdiscovery
