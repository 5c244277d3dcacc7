#include "settings/features/client_feature_configuration.h"

#include "base/log_format.h"
#include "base/string_conversion.h"

#include <array>
#include <mutex>
#include <stdexcept>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

namespace ksclientbase {

namespace {

using ksconfiguration::ConfigurationValueType;
using ksconfiguration::kValueBool;
using ksconfiguration::kValueBytes;
using ksconfiguration::kValueString;
using ksconfiguration::kValueUInt32;

struct FeatureSettingRow {
  ClientFeatureSetting feature;
  const wchar_t* key;
  bool resetWhenAbsent;
};

// Written in this order on every delivery.
constexpr std::array<FeatureSettingRow, 34> kFeatureSettingRows{{
    {1, L"ConfigurationEnableSessionSecurityBlockConditions", false},
    {13, L"ConfigurationOneUIOptInEnabled", false},
    {20, L"ConfigurationOneUIOptOutDisabled", true},
    {22, L"ConfigurationUseOneUI", false},
    {21, L"ConfigurationUseClassicUI", false},
    {27, L"ConfigurationOneUIViaPolicy", false},
    {25, L"ConfigurationCompanionDockEnabled", false},
    {51, L"ConfigurationGSKnowledgeBaseEnabled", false},
    {26, L"ConfigurationRMAssetReportingEnabled", false},
    {28, L"ConfigurationSessionSummaryEnabled", true},
    {29, L"ConfigurationServiceDeskEnabled", false},
    {31, L"ConfigurationCoBrowsingEnabled", false},
    {32, L"OrganizationalUnitsActive", true},
    {33, L"UserGroupFilteredContactsActive", true},
    {34, L"ConfigurationOneUISwitchWave", true},
    {35, L"ConfigurationOneUIOptOutDisabledNavbar", true},
    {24, L"ConfigurationTryOneUIPhase", true},
    {38, L"IntuneDeviceMapping", false},
    {53, L"IntuneIntegrationV2", false},
    {36, L"ConfigurationSwitchBanner", true},
    {37, L"ConfigurationPromoteOneUIData", false},
    {39, L"ConfigurationDisableD3D11Rendering", true},
    {40, L"ConfigurationWendrikEnabled", true},
    {44, L"ConfigurationLAPSEnabled", true},
    {41, L"EnableBraskClient", true},
    {42, L"ConfigurationErrorReportingEnabled", false},
    {47, L"ConfigurationAiNudgeRemoteSupport", true},
    {48, L"ConfigurationAiNudgeInsessionWendrik", true},
    {49, L"ConfigurationAiNudgeConnectionReport", true},
    {50, L"ConfigurationAiNudgeRequestAccess", true},
    {52, L"SsoKmsSupported", true},
    {54, L"ConfigurationWebScreenSharingEnabled", true},
    {55, L"ConfigurationAiDefaultActivation", true},
    {56, L"GantrelServicesAutoInstallationActive", false},
}};

constexpr wchar_t kToggleFlagsKey[] = L"SerializedFeatureToggleFlags";
constexpr ClientFeatureSetting kHighestToggleFlag = 56;

std::map<ClientFeatureSetting, ConfigurationValueType> BuildFeatureTypes() {
  std::map<ClientFeatureSetting, ConfigurationValueType> types;
  const std::vector<std::pair<ClientFeatureSetting, ClientFeatureSetting>> boolRanges{
      {1, 1}, {6, 16}, {18, 23}, {25, 29}, {31, 33}, {35, 35}, {38, 42}, {44, 56}};
  for (const auto& [first, last] : boolRanges) {
    for (ClientFeatureSetting f = first; f <= last; ++f) {
      types.emplace(f, kValueBool);
    }
  }
  types.emplace(24, kValueUInt32);
  types.emplace(34, kValueUInt32);
  types.emplace(36, kValueUInt32);
  types.emplace(37, kValueString);
  return types;
}

const wchar_t kRegisterLogPrefix[] =
    L"ksclientbase::ClientFeatureConfigurationHandlerImpl::ClientFeatureConfigurationAdapter::"
    L"RegisterForFeatureFlag: ";

}  // namespace

const std::map<ClientFeatureSetting, ConfigurationValueType>& ClientFeatureTypes() {
  static const auto types = BuildFeatureTypes();
  return types;
}

bool SameFeatureValue(const FeatureValue& a, const FeatureValue& b) {
  if (a.index() != b.index()) {
    return false;
  }
  return std::visit(
      [&b](const auto& left) {
        using T = std::decay_t<decltype(left)>;
        const T& right = std::get<T>(b);
        if constexpr (std::is_same_v<T, std::monostate>) {
          return true;
        } else if constexpr (std::is_same_v<T, ksstd::ByteArrayTuple>) {
          // Compared by identity: a fresh buffer counts as a change.
          return left.template get<0>() == right.template get<0>() && left.template get<1>() == right.template get<1>();
        } else {
          return left == right;
        }
      },
      a);
}

class ClientFeatureConfigurationHandlerImpl::ClientFeatureConfigurationAdapter final
    : public ksconfiguration::ConfigurationAdapter {
 public:
  using ConfigurationAdapter::ConfigurationAdapter;

  std::map<uint32_t, uint32_t> GetValueTypes() const override {
    const auto& types = ClientFeatureTypes();
    return {types.begin(), types.end()};
  }

  ksstd::SignalConnection RegisterForFeatureFlag(ClientFeatureSetting feature, ConfigurationValueType kind,
                                                 FeatureCallback callback, bool notifyImmediately) {
    const auto& types = ClientFeatureTypes();
    const auto type = types.find(feature);
    if (type == types.end()) {
      kslogging::Log(kslogging::Error,
                     (std::wstring(kRegisterLogPrefix) + L"no type found for feature setting %1%").c_str(), feature);
      return {};
    }
    if (type->second != kind) {
      kslogging::Log(
          kslogging::Error,
          (std::wstring(kRegisterLogPrefix) + L"type mismatch for feature setting %1%, expected type %2%, actual type %3%")
              .c_str(),
          feature, static_cast<uint32_t>(kind), static_cast<uint32_t>(type->second));
      return {};
    }
    if (!callback) {
      throw std::invalid_argument("RegisterForFeatureFlag: empty callback");
    }
    ksstd::SignalConnection connection;
    {
      std::lock_guard lock(m_Mutex);
      auto& registration = m_Registrations[feature];
      if (!registration.signal) {
        registration.signal = std::make_shared<FeatureSignal>();
      }
      connection = registration.signal->Connect(callback);
    }
    if (notifyImmediately) {
      FeatureValue value = ReadFeature(feature);
      if (!std::holds_alternative<std::monostate>(value)) {
        callback(value);
      }
    }
    return connection;
  }

  void OnNewSettings(kssettings::ISettings& settings) {
    for (const auto& row : kFeatureSettingRows) {
      WriteSetting(settings, row);
    }
    WriteToggleFlags(settings);
    SignalNewFeatureFlagsResolved();
  }

  void SignalNewFeatureFlagsResolved() {
    std::vector<std::pair<std::shared_ptr<FeatureSignal>, FeatureValue>> changed;
    {
      std::lock_guard lock(m_Mutex);
      for (auto& [feature, registration] : m_Registrations) {
        FeatureValue value = ReadFeature(feature);
        if (std::holds_alternative<std::monostate>(value) || SameFeatureValue(value, registration.lastSignalled)) {
          continue;
        }
        registration.lastSignalled = value;
        changed.emplace_back(registration.signal, std::move(value));
      }
    }
    for (auto& [signal, value] : changed) {
      if (!signal->IsEmpty()) {
        (*signal)(value);
      }
    }
  }

 private:
  using FeatureSignal = ksstd::DirectSignal<std::function<void(const FeatureValue&)>>;

  struct Registration {
    FeatureValue lastSignalled;
    std::shared_ptr<FeatureSignal> signal;
  };

  // Present only when the hub delivered a value of the feature's own kind.
  FeatureValue ReadFeature(ClientFeatureSetting feature) const {
    const auto& types = ClientFeatureTypes();
    const auto type = types.find(feature);
    if (type == types.end()) {
      return {};
    }
    const ksconfiguration::ConfigurationValue stored = GetValue(feature);
    if (stored.type != static_cast<int32_t>(type->second)) {
      return {};
    }
    switch (type->second) {
      case kValueBool:
        if (const auto* v = std::get_if<bool>(&stored.value)) return *v;
        break;
      case kValueUInt32:
        if (const auto* v = std::get_if<uint32_t>(&stored.value)) return *v;
        break;
      case kValueString:
        if (const auto* v = std::get_if<std::string>(&stored.value)) return *v;
        break;
      case kValueBytes:
        if (const auto* v = std::get_if<ksstd::ByteArrayTuple>(&stored.value)) return *v;
        break;
      default:
        break;
    }
    return {};
  }

  void WriteSetting(kssettings::ISettings& settings, const FeatureSettingRow& row) const {
    const std::wstring key = row.key;
    const FeatureValue value = ReadFeature(row.feature);
    const auto set = [&](const kssettings::PropertyValue& v) {
      settings.SetPropertyValueInternal(key, v, false, kssettings::PropertyChangedBy::Logic);
    };
    if (const auto* b = std::get_if<bool>(&value)) {
      kslogging::Log(kslogging::Verbose, L"ClientFeatureConfigurationHandlerImpl: received new settings: %1%=%2%",
                     row.feature, *b);
      set(*b);
    } else if (const auto* n = std::get_if<uint32_t>(&value)) {
      kslogging::Log(kslogging::Verbose, L"ClientFeatureConfigurationHandlerImpl: received new settings: %1%=%2%",
                     row.feature, *n);
      set(static_cast<int32_t>(*n));
    } else if (const auto* s = std::get_if<std::string>(&value)) {
      set(ksstd::Utf8ToWide(*s));
    } else if (const auto* bytes = std::get_if<ksstd::ByteArrayTuple>(&value)) {
      set(*bytes);
    } else if (row.resetWhenAbsent) {
      set(settings.GetDefaultValue(key));
    }
  }

  void WriteToggleFlags(kssettings::ISettings& settings) const {
    std::array<unsigned char, 8> bits{};
    bool any = false;
    for (const auto& [feature, kind] : ClientFeatureTypes()) {
      if (kind != kValueBool || feature > kHighestToggleFlag) {
        continue;
      }
      const FeatureValue value = ReadFeature(feature);
      if (const auto* b = std::get_if<bool>(&value); b && *b) {
        bits[feature / 8] |= static_cast<unsigned char>(1u << (feature % 8));
        any = true;
      }
    }
    if (any) {
      settings.SetPropertyValueInternal(kToggleFlagsKey, ksstd::ByteArrayTupleFromBuffer(bits.data(), bits.size()),
                                        false, kssettings::PropertyChangedBy::Logic);
    }
  }

  std::mutex m_Mutex;
  std::unordered_map<ClientFeatureSetting, Registration> m_Registrations;
};

ClientFeatureConfigurationHandlerImpl::ClientFeatureConfigurationHandlerImpl(
    ksstd::nn_shared_ptr<kssettings::ISettings> settings, ksstd::nn_shared_ptr<ksstd::IDispatcher> dispatcher,
    ksstd::nn_shared_ptr<ksconfiguration::IConfigurationHub> hub)
    : m_Adapter(std::make_shared<ClientFeatureConfigurationAdapter>(kClientFeatureAdapterId, std::move(hub),
                                                                    std::move(dispatcher))) {
  std::weak_ptr<ClientFeatureConfigurationAdapter> weakAdapter = m_Adapter;
  std::shared_ptr<kssettings::ISettings> target = std::move(settings).as_nullable();
  m_Adapter->SetChangeCallback([weakAdapter, target] {
    if (auto adapter = weakAdapter.lock()) {
      adapter->OnNewSettings(*target);
    }
  });
  m_Adapter->RegisterAtHub();
}

ClientFeatureConfigurationHandlerImpl::~ClientFeatureConfigurationHandlerImpl() = default;

ksstd::SignalConnection ClientFeatureConfigurationHandlerImpl::RegisterForFeatureFlag(
    ClientFeatureSetting feature, ksconfiguration::ConfigurationValueType kind, FeatureCallback callback,
    bool notifyImmediately) {
  return m_Adapter->RegisterForFeatureFlag(feature, kind, std::move(callback), notifyImmediately);
}

}  // namespace ksclientbase
