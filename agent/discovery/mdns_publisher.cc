#include "agent/discovery/mdns_publisher.h"

#include "agent/discovery/discovery_client.h"
#include "agent/framework/managed_device.h"
#include "base/dispatcher.h"
#include "base/log_format.h"
#include "base/recurring_timer.h"
#include "crypto/random/random_source.h"
#include "settings/core/settings_interfaces.h"

#include <chrono>
#include <utility>

namespace ksdiscovery {

namespace {


std::string ServiceName(std::int64_t clientId) { return std::to_string(clientId); }

}  // namespace

std::shared_ptr<MDNSPublisher> MDNSPublisher::Create(MDNSPublisherParts parts) {
  return std::shared_ptr<MDNSPublisher>(new MDNSPublisher(std::move(parts)));
}

MDNSPublisher::MDNSPublisher(MDNSPublisherParts parts)
    : m_Settings(std::move(parts.settings)),
      m_DiscoveryClient(std::move(parts.discoveryClient)),
      m_ManagedDevice(std::move(parts.managedDevice)),
      m_TXTSink(std::move(parts.txtSink)),
      m_TokenProvider(std::move(parts.tokenProvider)),
      m_Renewal(std::move(parts.renewal)),
      // The announced token is the session password: it must never stay on
      // the network without a limit, on any kind of device.
      m_LimitMs(parts.announcementLimitMs > 0 ? parts.announcementLimitMs : kDefaultAnnouncementLimitMs),
      m_Runner(parts.runner ? std::move(parts.runner) : std::make_shared<SerialRunner>()),
      m_Dispatcher(std::move(parts.dispatcher)),
      m_TimerFactory(parts.timerFactory ? std::move(parts.timerFactory)
                                        : std::make_shared<ksasyncwrapper::RecurringTimerFactory>()),
      m_RandomSource(parts.randomSource ? std::move(parts.randomSource)
                                        : std::make_shared<ksrandom::RandomSource>()) {
  if (parts.announcementLimitMs <= 0) {
    kslogging::Log(kslogging::Info, L"[Vornick] Discovery: no announcement limit given, limiting to %1%ms",
                   m_LimitMs);
  }
}

MDNSPublisher::~MDNSPublisher() {
  // Only the timers outlive this object on their own.
  if (m_RetryTimer) {
    m_RetryTimer->Dispose();
  }
  if (m_LimitTimer) {
    m_LimitTimer->Dispose();
  }
}

template <typename Function>
void MDNSPublisher::RunWeakly(Function function) {
  m_Runner->Run([weak = weak_from_this(), function = std::move(function)] {
    if (const std::shared_ptr<MDNSPublisher> self = weak.lock()) {
      function(*self);
    }
  });
}

void MDNSPublisher::StartPublishing(const std::string& serviceProvider, const std::string& contentVendor) {
  m_Runner->RunAndWait([self = shared_from_this(), serviceProvider, contentVendor] {
    self->StartPublishingNow(serviceProvider, contentVendor);
  });
}

void MDNSPublisher::StopPublishing() {
  m_Runner->RunAndWait([this] { StopPublishingNow(); });
}

MDNSTXTData MDNSPublisher::GetTXTData() {
  MDNSTXTData copy;
  m_Runner->RunAndWait([this, &copy] { copy = m_Data; });
  return copy;
}

void MDNSPublisher::SendToSink() {
  if (m_TXTSink) {
    m_TXTSink(m_Data);
  }
}

bool MDNSPublisher::IsManaged(bool* hooksPresent) {
  const std::shared_ptr<ksvornick::IManagedDevice> hooks = m_ManagedDevice.lock();
  if (hooksPresent) {
    *hooksPresent = hooks != nullptr;
  }
  return hooks && (hooks->IsDeviceManaged() || hooks->IsDeviceManagedV2());
}

void MDNSPublisher::StartPublishingNow(const std::string& serviceProvider, const std::string& contentVendor) {
  const std::shared_ptr<kssettings::ISettings> settings = m_Settings.lock();
  if (!settings) {
    return;
  }
  MDNSTXTData data;
  data.clientId = settings->GetClientId();
  data.serviceProvider = serviceProvider;
  data.contentVendor = contentVendor;
  data.rasToken = m_TokenProvider ? m_TokenProvider() : std::string();
  data.token = NewToken(*m_RandomSource);
  data.uuid = NewUuid(*m_RandomSource);
  m_Data = std::move(data);
  m_Active = true;
  SendToSink();

  m_ClientIdSubscription = settings->RegisterObserverForProperty(
      kClientIdSettingKey,
      [weak = weak_from_this()](const std::wstring&, const kssettings::PropertyValue& previous) {
        if (const std::shared_ptr<MDNSPublisher> self = weak.lock()) {
          self->RunWeakly([previous](MDNSPublisher& publisher) { publisher.OnClientIdChanged(previous); });
        }
      },
      kssettings::PropertyTrigger::OnChange);

  if (const std::shared_ptr<ksavahi::IDiscoveryClient> client = m_DiscoveryClient.lock()) {
    // Codes may come on the Avahi loop thread or from inside a call this
    // object is making; either way they are handled later, elsewhere.
    m_ReturnCodeSubscription = client->ConnectToReturnCodes(
        [weak = weak_from_this(), dispatcher = m_Dispatcher](ksavahi::AvahiReturnCode code) {
          if (!dispatcher) {
            return;
          }
          dispatcher->Post(ksstd::MakeDispatcherFunction([weak, code] {
            if (const std::shared_ptr<MDNSPublisher> self = weak.lock()) {
              self->RunWeakly([code](MDNSPublisher& publisher) { publisher.OnAvahiReturnCode(code); });
            }
          }));
        });
  }

  if (const std::shared_ptr<ksvornick::IManagedDevice> hooks = m_ManagedDevice.lock()) {
    auto observer = [weak = weak_from_this()](bool, bool) {
      if (const std::shared_ptr<MDNSPublisher> self = weak.lock()) {
        self->RunWeakly([](MDNSPublisher& publisher) { publisher.OnManagedFlagsChanged(); });
      }
    };
    m_ManagedV1Subscription = hooks->SubscribeDeviceManaged(observer, false);
    m_ManagedV2Subscription = hooks->SubscribeDeviceManagedV2(observer, false);
  }
  m_LastManaged = IsManaged(nullptr);

  RestartPublishing();
}

void MDNSPublisher::StopPublishingNow() {
  DropRetryTimer();
  DropLimitTimer();
  m_ClientIdSubscription.Disconnect();
  m_ReturnCodeSubscription.Disconnect();
  m_ManagedV1Subscription.Disconnect();
  m_ManagedV2Subscription.Disconnect();
  const bool wasActive = m_Active;
  m_Active = false;
  m_RestartClient = false;
  if (wasActive && m_Data.published) {
    // The session password went out as a token; once nobody guards it with
    // a time limit any more it must stop being valid.
    SetPublished(false);
    if (m_Renewal) {
      m_Renewal();
    }
  }
}

void MDNSPublisher::RestartPublishing() {
  DropLimitTimer();
  m_Expired = false;
  Publish();
}

void MDNSPublisher::Publish() {
  DropRetryTimer();
  if (!m_Active) {
    return;
  }
  const std::shared_ptr<ksavahi::IDiscoveryClient> client = m_DiscoveryClient.lock();
  if (m_RestartClient && client) {
    // A client whose loop ended after a failure publishes nothing any more.
    m_RestartClient = false;
    kslogging::Log(kslogging::Info, L"[Vornick] Discovery: Restarting the avahi client");
    client->Stop();
  }
  if (m_Data.published || m_Expired) {
    return;
  }
  if (!client) {
    kslogging::Log(kslogging::Error,
                   L"[Vornick] Discovery: Could not publish service, because here is no discovery client!");
    return;
  }
  if (m_Data.clientId <= 0) {
    kslogging::Log(kslogging::Verbose, L"[Vornick] Discovery: There is not valid Kestrune Id.");
    return;
  }
  m_Data.rasToken = m_TokenProvider ? m_TokenProvider() : std::string();
  SendToSink();

  bool hooksPresent = false;
  const bool managed = IsManaged(&hooksPresent);
  const bool full = hooksPresent && !managed && !m_Data.rasToken.empty();
  const std::string name = ServiceName(m_Data.clientId);
  const ksavahi::AvahiReturnCode result =
      client->StartAndPublish(name, kServiceType, kDomain, full ? BuildTXTRecords(m_Data) : RestrictedTXTRecords());
  if (result == ksavahi::AvahiReturnCode::Done) {
    kslogging::Log(kslogging::Info, L"[Vornick] Discovery: Publishing service '%1%' succeeded", name);
    SetPublished(full);
    if (full && !m_LimitTimer && m_LimitMs > 0) {
      kslogging::Log(kslogging::Info, L"[Vornick] Discovery: limit announcement after %1%ms", m_LimitMs);
      const std::uint64_t serial = ++m_TimerSerial;
      m_LimitSerial = serial;
      m_LimitTimer = m_TimerFactory->Create(
          [weak = weak_from_this(), serial] {
            if (const std::shared_ptr<MDNSPublisher> self = weak.lock()) {
              self->RunWeakly([serial](MDNSPublisher& publisher) { publisher.OnAnnouncementTimeExpired(serial); });
            }
          },
          std::chrono::milliseconds(m_LimitMs), true, true, false);
    }
    return;
  }
  if (result == ksavahi::AvahiReturnCode::NotAvailable) {
    kslogging::Log(kslogging::Error, L"[Vornick] Discovery: Publishing service '%1%' lib not available", name);
    return;
  }
  if (result == ksavahi::AvahiReturnCode::RestartRequired || result == ksavahi::AvahiReturnCode::EntryGroupFailed) {
    m_RestartClient = true;
  }
  kslogging::Log(kslogging::Error, L"[Vornick] Discovery: Publishing service '%1%' failed. Retrying in %2%s", name,
                 kRetryDelaySeconds);
  StartRetryTimer();
}

void MDNSPublisher::StartRetryTimer() {
  DropRetryTimer();
  const std::uint64_t serial = ++m_TimerSerial;
  m_RetrySerial = serial;
  m_RetryTimer = m_TimerFactory->Create(
      [weak = weak_from_this(), serial] {
        if (const std::shared_ptr<MDNSPublisher> self = weak.lock()) {
          self->RunWeakly([serial](MDNSPublisher& publisher) { publisher.OnRetryTimer(serial); });
        }
      },
      std::chrono::seconds(kRetryDelaySeconds), true, true, false);
}

void MDNSPublisher::DropRetryTimer() {
  if (m_RetryTimer) {
    m_RetryTimer->Dispose();
    m_RetryTimer.reset();
  }
  m_RetrySerial = 0;
}

void MDNSPublisher::DropLimitTimer() {
  if (m_LimitTimer) {
    m_LimitTimer->Dispose();
    m_LimitTimer.reset();
  }
  m_LimitSerial = 0;
}

void MDNSPublisher::OnRetryTimer(std::uint64_t timerSerial) {
  // An expiry that was on its way when the timer was dropped is stale.
  if (timerSerial == 0 || timerSerial != m_RetrySerial) {
    return;
  }
  Publish();
}

void MDNSPublisher::SetPublished(bool published) {
  kslogging::Log(kslogging::Info, L"[Vornick] Discovery: is published: %1%", published ? 1 : 0);
  m_Data.published = published;
  SendToSink();
}

void MDNSPublisher::BlockAnnouncement(std::int64_t clientId) {
  if (m_Renewal) {
    m_Renewal();
  }
  const std::shared_ptr<ksavahi::IDiscoveryClient> client = m_DiscoveryClient.lock();
  if (!client) {
    return;
  }
  kslogging::Log(kslogging::Info, L"[Vornick] Discovery: block announcement for clientID: %1%", clientId);
  const ksavahi::AvahiReturnCode result = client->UpdateService(ServiceName(clientId), RestrictedTXTRecords());
  if (result == ksavahi::AvahiReturnCode::RestartRequired) {
    kslogging::Log(kslogging::Error,
                   L"[Vornick] Discovery: Can't update the announcement. The Avahi client has to be restarted.");
    m_RestartClient = true;
    if (m_Active && !m_RetryTimer) {
      StartRetryTimer();
    }
  }
}

void MDNSPublisher::OnAnnouncementTimeExpired(std::uint64_t timerSerial) {
  if (!m_Active || timerSerial == 0 || timerSerial != m_LimitSerial) {
    return;
  }
  kslogging::Log(kslogging::Info, L"[Vornick] Discovery: annuncement time expired");
  DropLimitTimer();
  m_Expired = true;
  SetPublished(false);
  BlockAnnouncement(m_Data.clientId);
}

void MDNSPublisher::OnManagedFlagsChanged() {
  if (!m_Active) {
    return;
  }
  // Two flags make the combined one; only its changes count.
  const bool managed = IsManaged(nullptr);
  if (managed == m_LastManaged) {
    return;
  }
  m_LastManaged = managed;
  OnManagedStateChanged(managed);
}

void MDNSPublisher::OnManagedStateChanged(bool managed) {
  if (managed) {
    SetPublished(false);
    BlockAnnouncement(m_Data.clientId);
  } else {
    RestartPublishing();
  }
}

void MDNSPublisher::OnClientIdChanged(const kssettings::PropertyValue& previous) {
  if (!m_Active) {
    return;
  }
  const std::shared_ptr<kssettings::ISettings> settings = m_Settings.lock();
  if (!settings) {
    return;
  }
  std::int64_t previousId = 0;
  if (const std::int64_t* value = previous.GetIf<std::int64_t>()) {
    previousId = *value;
  } else if (const std::int32_t* narrow = previous.GetIf<std::int32_t>()) {
    previousId = *narrow;
  } else if (previous.IsDefined()) {
    // Whatever the notification says, the service to take down is the one
    // announced under the ID this object published.
    kslogging::Log(kslogging::Warning, L"[Vornick] Discovery: previous client ID has an unexpected type %1%",
                   static_cast<std::uint64_t>(previous.Index()));
    previousId = m_Data.clientId;
  }
  previousId = previousId < 0 ? 0 : previousId;
  const std::int64_t currentId = settings->GetClientId();
  if (previousId == currentId) {
    return;
  }
  if (previousId > 0) {
    SetPublished(false);
    BlockAnnouncement(previousId);
  }
  m_Data.clientId = currentId;
  SendToSink();
  if (currentId > 0) {
    kslogging::Log(kslogging::Info, L"[Vornick] Discovery: Got a new KS Id so change the announced service");
    RestartPublishing();
  }
}

void MDNSPublisher::OnAvahiReturnCode(ksavahi::AvahiReturnCode code) {
  if (!m_Active) {
    return;
  }
  switch (code) {
    case ksavahi::AvahiReturnCode::ServiceExistsOrAddFailed:
      kslogging::Log(kslogging::Error,
                     L"[Vornick] Discovery: Could not publish service, because there is a service with the same name!");
      SetPublished(false);
      break;
    case ksavahi::AvahiReturnCode::RestartRequired:
    case ksavahi::AvahiReturnCode::Failed:
    case ksavahi::AvahiReturnCode::EntryGroupFailed:
      SetPublished(false);
      m_RestartClient = true;
      if (!m_RetryTimer) {
        kslogging::Log(kslogging::Error, L"[Vornick] Discovery: An error caused a restart of the avahi client!");
        StartRetryTimer();
      }
      break;
    default:
      break;
  }
}

}  // namespace ksdiscovery
