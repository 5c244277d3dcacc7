#include "agent/discovery/mdns_certifier.h"

#include "base/dispatcher.h"
#include "base/log_format.h"
#include "base/string_conversion.h"
#include "ipc/secure_network_ipc.h"
#include "settings/clientbase/supported_feature_set.h"
#include "settings/core/settings_interfaces.h"
#include "system/facts/processor_info.h"
#include "wire/bcommand.h"

#include <algorithm>
#include <exception>
#include <limits>
#include <optional>

namespace ksdiscovery {

namespace {

constexpr std::uint8_t kParamProtocolVersion = 1;
constexpr std::uint8_t kParamToken = 2;
constexpr std::uint8_t kParamServiceProvider = 5;
constexpr std::uint8_t kParamContentVendor = 6;
constexpr std::uint8_t kParamRASToken = 7;
constexpr std::uint8_t kParamUUID = 8;
constexpr std::uint8_t kAnswerResult = 2;
constexpr std::int32_t kSupportedProtocolVersion = 2;
constexpr std::uint32_t kAckResultCode = 1;

// A peer's text, or nothing when it is missing or longer than a TXT record.
std::optional<std::string> BoundedText(const ksbcommand::BCommand& request, std::uint8_t id) {
  if (!request.HasParam(id)) {
    return std::nullopt;
  }
  auto [length, text] = request.GetParamRawString(id);
  if (length > kMaxRequestTextBytes || text.size() > kMaxRequestTextBytes) {
    return std::nullopt;
  }
  return std::move(text);
}

ksbcommand::BCommand MakeAnswer(std::uint32_t result) {
  ksbcommand::BCommand answer(kCertifyAnswerType, kCertifierCommandClass);
  answer.SetParamUInt(kAnswerResult, result);
  return answer;
}

}  // namespace

CertifierFacts DefaultCertifierFacts() {
  CertifierFacts facts;
  facts.hostName = [] { return kssystem::GetHostName(); };
  facts.supportFlags = [] {
    const ksclientbase::SupportedFeatureSet features = ksclientbase::GetSupportedFeatureSet();
    return std::make_pair(features.GetFirstMask(), features.GetSecondMask());
  };
  return facts;
}

MDNSCertifier::MDNSCertifier(std::shared_ptr<ksstd::IDispatcher> strand,
                             std::shared_ptr<kssecurenetwork::ISecureNetwork> network, CertifierFacts facts)
    : m_Strand(std::move(strand)), m_Network(std::move(network)), m_Facts(std::move(facts)) {}

MDNSCertifier::~MDNSCertifier() = default;

void MDNSCertifier::UpdateTXTData(const MDNSTXTData& data) {
  std::lock_guard lock(m_Mutex);
  m_Data = data;
}

bool MDNSCertifier::IsRegistered() const {
  std::lock_guard lock(m_Mutex);
  return m_Registration != nullptr;
}

void MDNSCertifier::Start(const std::shared_ptr<kssettings::ISettings>& settings) {
  const std::weak_ptr<MDNSCertifier> weak = shared_from_this();
  {
    std::lock_guard lock(m_Mutex);
    m_Started = true;
  }
  if (!settings) {
    return;
  }
  if (settings->GetClientId() > 0) {
    Register();
    return;
  }
  // Registers as soon as the device has an ID, whatever the notification
  // carries as the previous value.
  ksstd::SignalConnection subscription = settings->RegisterSimpleObserverForProperty(
      kClientIdSettingKey,
      [weak, weakSettings = std::weak_ptr<kssettings::ISettings>(settings)] {
        if (const std::shared_ptr<MDNSCertifier> self = weak.lock()) {
          self->OnClientIdChanged(weakSettings);
        }
      },
      kssettings::PropertyTrigger::OnChange);
  std::lock_guard lock(m_Mutex);
  if (m_Started) {
    m_ClientIdSubscription.Swap(subscription);
  }
}

void MDNSCertifier::OnClientIdChanged(const std::weak_ptr<kssettings::ISettings>& weakSettings) {
  const std::shared_ptr<kssettings::ISettings> settings = weakSettings.lock();
  if (!settings || settings->GetClientId() <= 0) {
    return;
  }
  {
    std::lock_guard lock(m_Mutex);
    if (!m_Started || m_Registration) {
      return;
    }
  }
  Register();
}

void MDNSCertifier::Register() {
  auto callback = [weak = weak_from_this()](kssecurenetwork::SecureNetworkData data) {
    if (const std::shared_ptr<MDNSCertifier> self = weak.lock()) {
      self->OnSecureNetworkData(data);
    }
  };
  std::shared_ptr<kssecurenetwork::CallbackRegistration> registration;
  if (const auto overIpc = std::dynamic_pointer_cast<ksinterprocessbase::ISecureNetworkIPC>(m_Network)) {
    registration = overIpc->RegisterBCommandCallback(kCertifierCommandClass, callback);
  } else if (m_Network) {
    registration = m_Network->RegisterCommandClassCallback(kCertifierCommandClass, callback);
  }
  if (!registration) {
    kslogging::Log(kslogging::Error, L"[Vornick] mDNS-Certifier: could not register for certification requests");
    return;
  }
  {
    std::lock_guard lock(m_Mutex);
    if (m_Started) {
      m_Registration.swap(registration);
    }
  }
  // Either an earlier registration or one made after Stop.
  if (registration) {
    registration->Release();
  }
}

void MDNSCertifier::Stop() {
  std::shared_ptr<kssecurenetwork::CallbackRegistration> registration;
  ksstd::SignalConnection subscription;
  {
    std::lock_guard lock(m_Mutex);
    m_Started = false;
    registration.swap(m_Registration);
    subscription.Swap(m_ClientIdSubscription);
  }
  subscription.Disconnect();
  if (registration) {
    registration->Release();
  }
}

void MDNSCertifier::OnSecureNetworkData(const kssecurenetwork::SecureNetworkData& data) {
  if (data.command.GetCommandClass() != kCertifierCommandClass ||
      data.command.GetCommandType() != kCertifyRequestType) {
    kslogging::Log(kslogging::Error, L"[Vornick] mDNS-Certifier could not handle this command %1%",
                   data.command.ToLogString());
    return;
  }
  if (!m_Strand) {
    return;
  }
  if (m_Pending.fetch_add(1) >= kMaxPendingRequests) {
    m_Pending.fetch_sub(1);
    kslogging::Log(kslogging::Warning, L"[Vornick] mDNS-Certifier: too many requests waiting, request dropped");
    return;
  }
  m_Strand->Post(ksstd::MakeDispatcherFunction([weak = weak_from_this(), data] {
    const std::shared_ptr<MDNSCertifier> self = weak.lock();
    if (!self) {
      return;
    }
    self->m_Pending.fetch_sub(1);
    // The strand's pool must not see an exception.
    try {
      self->HandleRequest(data);
    } catch (const std::exception& error) {
      kslogging::Log(kslogging::Error, L"[Vornick] mDNS-Certifier: request failed: %1%",
                     ksstd::Utf8ToWide(error.what()));
    }
  }));
}

void MDNSCertifier::Answer(const kssecurenetwork::SecureNetworkData& data, const ksbcommand::BCommand& answer) {
  data.ack->SetResult(answer.Serialize(), kAckResultCode);
}

void MDNSCertifier::HandleRequest(const kssecurenetwork::SecureNetworkData& data) {
  const ksbcommand::BCommand& request = data.command;
  if (!request.HasParam(kParamProtocolVersion)) {
    kslogging::Log(kslogging::Error, L"[Vornick] mDNS-Certifier: Protocol version not set!");
    return;
  }
  if (!data.ack) {
    kslogging::Log(kslogging::Error, L"[Vornick] mDNS-Certifier: Invalid network data!");
    return;
  }
  bool published = false;
  {
    std::lock_guard lock(m_Mutex);
    published = m_Data.published;
  }
  if (!published) {
    Answer(data, MakeAnswer(kNotCertified));
    return;
  }
  const auto [versionLength, version] = request.GetParamInt(kParamProtocolVersion);
  const std::int32_t protocolVersion = versionLength == 4 ? version : 0;
  if (protocolVersion == 0 || protocolVersion == 1) {
    Answer(data, MakeAnswer(kProtocolNotSupported));
    return;
  }
  if (protocolVersion != kSupportedProtocolVersion) {
    kslogging::Log(kslogging::Warning, L"[Vornick] mDNS-Certifier: Could not handle this protocol version %1%",
                   protocolVersion);
    Answer(data, MakeAnswer(kProtocolNotSupported));
    return;
  }
  if (!IsCertified(data.receiver.value, request)) {
    Answer(data, MakeAnswer(kNotCertified));
    return;
  }
  // IsCertified has checked the texts: they are the device's own.
  const std::string serviceProvider = BoundedText(request, kParamServiceProvider).value_or(std::string());
  const std::string contentVendor = BoundedText(request, kParamContentVendor).value_or(std::string());
  const std::string rasToken = BoundedText(request, kParamRASToken).value_or(std::string());
  const std::pair<std::uint32_t, std::uint32_t> flags =
      m_Facts.supportFlags ? m_Facts.supportFlags() : std::make_pair(0u, 0u);
  const std::wstring hostName = m_Facts.hostName ? m_Facts.hostName() : std::wstring();

  ksbcommand::BCommand answer = MakeAnswer(kCertified);
  answer.SetParamInt(1, kSupportedProtocolVersion);
  answer.SetParamUInt(7, flags.first);
  answer.SetParamUInt(8, flags.second);
  answer.SetParamUInt(9, 1);
  answer.SetParamString(12, hostName + L" [" + ksstd::Utf8ToWide(contentVendor) + L"]");
  answer.SetParamBuffer(13, std::string_view(serviceProvider));
  answer.SetParamString(14, ksstd::Utf8ToWide(rasToken));
  Answer(data, answer);
}

bool MDNSCertifier::IsCertified(std::uint64_t addressedId, const ksbcommand::BCommand& request) {
  const std::optional<std::string> serviceProvider = BoundedText(request, kParamServiceProvider);
  const std::optional<std::string> contentVendor = BoundedText(request, kParamContentVendor);
  const std::optional<std::string> rasToken = BoundedText(request, kParamRASToken);
  const std::optional<std::string> token = BoundedText(request, kParamToken);
  if (!serviceProvider || !contentVendor || !rasToken || !token || !request.HasParam(kParamUUID)) {
    return false;
  }
  const auto [uuidLength, uuid] = request.GetParamUUID(kParamUUID);
  if (uuidLength != 16 || addressedId > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    return false;
  }
  MDNSTXTData claimed;
  claimed.clientId = static_cast<std::int64_t>(addressedId);
  claimed.serviceProvider = *serviceProvider;
  claimed.contentVendor = *contentVendor;
  claimed.rasToken = *rasToken;
  claimed.token = *token;
  std::copy(uuid.begin(), uuid.end(), claimed.uuid.begin());
  std::lock_guard lock(m_Mutex);
  return claimed == m_Data;
}

}  // namespace ksdiscovery
