#include "agent/framework/state/state_models.h"

#include "base/log_format.h"
#include "base/logging.h"
#include "base/string_conversion.h"
#include "devicemanagement/mdv2/managed_device_interface.h"
#include "settings/core/settings_interfaces.h"
#include "system/machineid/interface_list.h"

#include <arpa/inet.h>
#include <net/if.h>

#include <boost/uuid/uuid_io.hpp>

#include <algorithm>
#include <array>
#include <mutex>
#include <set>
#include <utility>

namespace ksvornick::StateExporter {

namespace {

constexpr wchar_t kLoggedInKey[] = L"Is_Logged_In";
constexpr wchar_t kDirectLanKey[] = L"General_DirectLAN";
constexpr wchar_t kLanOnlyKey[] = L"LanOnly";
constexpr wchar_t kNetworkAvailableKey[] = L"NetworkAvail";
constexpr wchar_t kClientIdOfSessionKey[] = L"ClientIdOfSession_64";
constexpr wchar_t kClientIdKey[] = L"ClientID_64";
constexpr wchar_t kServerIdKey[] = L"ClientIDOfServer_64";
constexpr wchar_t kLegacyManagerKey[] = L"OwningManagerAccountName";
constexpr char kManagersPath[] = "nav/manageddevicev2/d/";

// Settings observers keep the model weakly: a model that is gone must not
// be kept alive by the settings, nor be called.
template <typename Model>
kssettings::SimplePropertyObserver Weakly(const std::shared_ptr<Model>& model) {
  return [weak = std::weak_ptr<Model>(model)] {
    if (const std::shared_ptr<Model> locked = weak.lock()) {
      locked->Update();
    }
  };
}

class LanOnlyState final : public ILanOnlyState, public std::enable_shared_from_this<LanOnlyState> {
 public:
  explicit LanOnlyState(std::weak_ptr<kssettings::ISettings> settings) : m_Settings(std::move(settings)) {}

  void Initialize() {
    if (const std::shared_ptr<kssettings::ISettings> settings = m_Settings.lock()) {
      for (const wchar_t* key : {kLoggedInKey, kDirectLanKey, kLanOnlyKey}) {
        m_Connections.push_back(settings->RegisterSimpleObserverForProperty(key, Weakly(shared_from_this()),
                                                                            kssettings::PropertyTrigger::OnChange));
      }
    }
    Update();
  }

  ksstd::SignalConnection Subscribe(std::function<void()> callback) override {
    return m_Changed.Connect(std::move(callback));
  }
  bool IsLanOnly() override {
    std::lock_guard lock(m_Mutex);
    return m_LanOnly;
  }
  bool IsOnlyLan() override {
    std::lock_guard lock(m_Mutex);
    return m_OnlyLan;
  }

  void Update() {
    const std::shared_ptr<kssettings::ISettings> settings = m_Settings.lock();
    if (!settings) {
      return;
    }
    const bool loggedIn = settings->GetBool(kLoggedInKey);
    const bool directLan = settings->GetBool(kDirectLanKey);
    const bool onlyLan = settings->GetBool(kLanOnlyKey);
    {
      std::lock_guard lock(m_Mutex);
      m_LanOnly = directLan ? (!loggedIn || onlyLan) : (loggedIn && onlyLan);
      if (loggedIn == m_LoggedIn && directLan == m_DirectLan && onlyLan == m_OnlyLan) {
        return;
      }
      m_LoggedIn = loggedIn;
      m_DirectLan = directLan;
      m_OnlyLan = onlyLan;
    }
    kslogging::Log(kslogging::Verbose,
                   L"LanOnlyState::Update() State changed: LoggedIn \"%1%\", DirectLAN \"%2%\", OnlyLAN \"%3%\"",
                   loggedIn ? 1 : 0, directLan ? 1 : 0, onlyLan ? 1 : 0);
    m_Changed();
  }

 private:
  const std::weak_ptr<kssettings::ISettings> m_Settings;
  std::vector<ksstd::SignalConnection> m_Connections;
  ksstd::DirectSignal<std::function<void()>> m_Changed;
  std::mutex m_Mutex;
  bool m_LoggedIn = false;
  bool m_DirectLan = false;
  bool m_OnlyLan = false;
  bool m_LanOnly = false;
};

bool IsZero(const std::array<std::uint8_t, 16>& bytes, std::size_t length) {
  return std::all_of(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(length),
                     [](std::uint8_t byte) { return byte == 0; });
}

// fe80::/10: only meaningful together with the interface it belongs to.
bool IsIPv6LinkLocal(const std::array<std::uint8_t, 16>& bytes) {
  return bytes[0] == 0xfe && (bytes[1] & 0xc0) == 0x80;
}

std::string AddressText(const ksmidhandling::InterfaceAddress& item) {
  std::array<char, INET6_ADDRSTRLEN> buffer{};
  const int family = item.family == ksmidhandling::AddressFamily::kIPv4 ? AF_INET : AF_INET6;
  if (::inet_ntop(family, item.address.data(), buffer.data(), buffer.size()) == nullptr) {
    return {};
  }
  std::string text(buffer.data());
  if (family == AF_INET6 && IsIPv6LinkLocal(item.address)) {
    text += "%" + item.name;
  }
  return text;
}

class IdContentModel final : public IIdContentModel, public std::enable_shared_from_this<IdContentModel> {
 public:
  IdContentModel(std::weak_ptr<kssettings::ISettings> settings, std::shared_ptr<ILanOnlyState> lanOnlyState,
                 std::shared_ptr<ksmidhandling::IInterfaceSource> interfaces)
      : m_Settings(std::move(settings)),
        m_LanOnlyState(std::move(lanOnlyState)),
        m_Interfaces(interfaces ? std::move(interfaces) : ksmidhandling::CreateSystemInterfaceSource()) {}

  void Initialize() {
    const std::shared_ptr<kssettings::ISettings> settings = m_Settings.lock();
    if (!settings) {
      return;
    }
    m_Connections.push_back(m_LanOnlyState->Subscribe(Weakly(shared_from_this())));
    for (const wchar_t* key : {kNetworkAvailableKey, kLoggedInKey, kClientIdOfSessionKey, kServerIdKey}) {
      m_Connections.push_back(settings->RegisterSimpleObserverForProperty(key, Weakly(shared_from_this()),
                                                                          kssettings::PropertyTrigger::OnChange));
    }
  }

  ksstd::SignalConnection Subscribe(std::function<void(IdContentState)> callback) override {
    ksstd::SignalConnection connection = m_Changed.Connect(std::move(callback));
    Update();
    return connection;
  }
  IdContentState GetState() override {
    std::lock_guard lock(m_Mutex);
    return m_State;
  }

  std::vector<std::string> GetLocalAddresses() override {
    const ksmidhandling::InterfaceListing listing = m_Interfaces->ListInterfaces();
    if (listing.error != 0) {
      kslogging::Log(kslogging::Error, L"LocalIPAddresses: getifaddrs failed with error cose %1%", listing.error);
      return {};
    }
    std::vector<std::string> addresses;
    for (const ksmidhandling::InterfaceAddress& item : listing.items) {
      const bool usable = (item.flags & IFF_UP) != 0 && (item.flags & IFF_LOOPBACK) == 0;
      const bool v4 = item.family == ksmidhandling::AddressFamily::kIPv4;
      const bool v6 = item.family == ksmidhandling::AddressFamily::kIPv6;
      if (!usable || !(v4 || v6) || IsZero(item.address, v4 ? 4 : 16)) {
        continue;
      }
      if (std::string text = AddressText(item); !text.empty()) {
        addresses.push_back(std::move(text));
      }
    }
    return addresses;
  }

  std::string GetDeviceIdText() override {
    const std::shared_ptr<kssettings::ISettings> settings = m_Settings.lock();
    return settings ? std::to_string(ReadDeviceId(settings.get())) : std::string();
  }

  void Update() {
    const std::shared_ptr<kssettings::ISettings> settings = m_Settings.lock();
    if (!settings) {
      return;
    }
    const bool networkAvailable = settings->GetBool(kNetworkAvailableKey);
    const bool loggedIn = settings->GetBool(kLoggedInKey);
    const std::int64_t deviceId = ReadDeviceId(settings.get());
    const std::int64_t serverId = std::max<std::int64_t>(0, settings->GetInt64(kServerIdKey));
    const bool reachableInLan = networkAvailable && m_LanOnlyState->IsLanOnly();
    const bool reachableById = loggedIn && !m_LanOnlyState->IsOnlyLan();
    const IdContentState state = reachableById    ? IdContentState::OnlineById
                                 : reachableInLan ? IdContentState::OnlineInLan
                                                  : IdContentState::Offline;
    bool idsChanged = false;
    {
      std::lock_guard lock(m_Mutex);
      m_State = state;
      idsChanged = deviceId != m_DeviceId || serverId != m_ServerId;
      m_NetworkAvailable = networkAvailable;
      m_LoggedIn = loggedIn;
      m_DeviceId = deviceId;
      m_ServerId = serverId;
    }
    if (idsChanged) {
      kslogging::Log(kslogging::Info, L"IdContentModel::Update() IDs changed: SessionID \"%1%\", ServerID \"%2%\"",
                     deviceId, serverId);
    }
    // Also when nothing changed: the exporter re-reads the LAN addresses.
    m_Changed(state);
  }

 private:
  const std::weak_ptr<kssettings::ISettings> m_Settings;
  const std::shared_ptr<ILanOnlyState> m_LanOnlyState;
  const std::shared_ptr<ksmidhandling::IInterfaceSource> m_Interfaces;
  ksstd::DirectSignal<std::function<void(IdContentState)>> m_Changed;
  std::vector<ksstd::SignalConnection> m_Connections;
  std::mutex m_Mutex;
  IdContentState m_State = IdContentState::Offline;
  bool m_NetworkAvailable = false;
  bool m_LoggedIn = false;
  std::int64_t m_DeviceId = 0;
  std::int64_t m_ServerId = 0;
};

std::string ManagerTypeText(std::int32_t kind) {
  switch (static_cast<MDv2::ManagerKind>(kind)) {
    case MDv2::ManagerKind::Unknown:
      return "Unknown";
    case MDv2::ManagerKind::Account:
      return "Account";
    case MDv2::ManagerKind::Company:
      return "Company";
    case MDv2::ManagerKind::UserGroup:
      return "UserGroup";
  }
  return {};
}

std::string IdentifierText(const MDv2::Identifier& id) { return id.is_nil() ? std::string() : boost::uuids::to_string(id); }

class ManagedDeviceModel final : public IManagedDeviceModel,
                                 public std::enable_shared_from_this<ManagedDeviceModel> {
 public:
  ManagedDeviceModel(std::weak_ptr<kssettings::ISettings> settings,
                     std::shared_ptr<MDv2::IManagedDeviceInterface> managedDeviceInterface,
                     std::function<std::string()> consoleBaseUrl)
      : m_Settings(std::move(settings)),
        m_Interface(std::move(managedDeviceInterface)),
        m_ConsoleBaseUrl(std::move(consoleBaseUrl)) {}

  ksstd::SignalConnection SubscribeLegacyManager(std::function<void(const std::string&)> callback) override {
    ksstd::SignalConnection connection = m_LegacyManager.Connect(std::move(callback));
    if (const std::shared_ptr<kssettings::ISettings> settings = m_Settings.lock()) {
      auto observer = [weak = weak_from_this()] {
        if (const auto self = weak.lock()) {
          self->ReadLegacyManager();
        }
      };
      AddConnection(settings->RegisterSimpleObserverForProperty(kLegacyManagerKey, observer,
                                                                kssettings::PropertyTrigger::OnChange));
      ReadLegacyManager();
    }
    return connection;
  }

  ksstd::SignalConnection SubscribeManagers(std::function<void(const std::vector<Manager>&)> callback) override {
    ksstd::SignalConnection connection = m_Managers.Connect(std::move(callback));
    if (m_Interface) {
      AddConnection(m_Interface->SubscribeStateChanged([weak = weak_from_this()] {
        if (const auto self = weak.lock()) {
          self->Refresh();
        }
      }));
    }
    return connection;
  }

  ksstd::SignalConnection SubscribeDeviceManagementId(std::function<void(const std::string&)> callback) override {
    ksstd::SignalConnection connection = m_DeviceManagementId.Connect(std::move(callback));
    if (m_Interface) {
      m_Interface->GetManagedDeviceId([weak = weak_from_this()](const MDv2::Identifier& id) {
        if (const auto self = weak.lock()) {
          self->m_DeviceManagementId(IdentifierText(id));
        }
      });
    }
    return connection;
  }

  ksstd::SignalConnection SubscribeDeviceManagementUrl(std::function<void(const std::string&)> callback) override {
    ksstd::SignalConnection connection = m_DeviceManagementUrl.Connect(std::move(callback));
    if (m_Interface) {
      m_Interface->GetManagedDeviceId([weak = weak_from_this()](const MDv2::Identifier& id) {
        if (const auto self = weak.lock()) {
          self->m_DeviceManagementUrl(self->UrlFor(IdentifierText(id)));
        }
      });
    }
    return connection;
  }

 private:
  void AddConnection(ksstd::SignalConnection connection) {
    std::lock_guard lock(m_Mutex);
    m_Connections.push_back(std::move(connection));
  }

  void ReadLegacyManager() {
    const std::shared_ptr<kssettings::ISettings> settings = m_Settings.lock();
    if (!settings) {
      return;
    }
    m_LegacyManager(ksstd::WideToUtf8Checked(settings->GetString(kLegacyManagerKey), false));
  }

  std::string UrlFor(const std::string& idText) const {
    const std::string base = m_ConsoleBaseUrl ? m_ConsoleBaseUrl() : std::string();
    if (base.empty() || idText.empty()) {
      return {};
    }
    return base + kManagersPath + idText + "/managers";
  }

  void Refresh() {
    const std::weak_ptr<ManagedDeviceModel> weak = weak_from_this();
    m_Interface->GetManagers([weak](const std::vector<MDv2::ManagerEntry>& entries) {
      if (const auto self = weak.lock()) {
        self->OnManagers(entries);
      }
    });
    m_Interface->GetManagedDeviceId([weak](const MDv2::Identifier& id) {
      if (const auto self = weak.lock()) {
        const std::string text = IdentifierText(id);
        self->m_DeviceManagementId(text);
        self->m_DeviceManagementUrl(self->UrlFor(text));
      }
    });
  }

  void OnManagers(const std::vector<MDv2::ManagerEntry>& entries) {
    std::vector<MDv2::Identifier> ids;
    std::set<MDv2::Identifier> idSet;
    for (const MDv2::ManagerEntry& entry : entries) {
      ids.push_back(entry.id);
      idSet.insert(entry.id);
    }
    bool unchanged = false;
    {
      std::lock_guard lock(m_Mutex);
      unchanged = idSet == m_LastManagerIds;
      if (!unchanged) {
        m_LastManagerIds = idSet;
      }
    }
    if (unchanged) {
      // An empty list still counts as an answer: it tells that the managers
      // are known (none), which the picture shows as ready.
      if (idSet.empty()) {
        m_Managers(std::vector<Manager>());
      }
      return;
    }
    m_Interface->GetManagerDetails(
        ids, [weak = weak_from_this()](const std::vector<MDv2::ManagerDetails>& details) {
          const auto self = weak.lock();
          if (!self) {
            return;
          }
          std::vector<Manager> managers;
          for (const MDv2::ManagerDetails& detail : details) {
            managers.push_back(Manager{ksstd::WideToUtf8(detail.displayName), ManagerTypeText(detail.kind)});
          }
          self->m_Managers(managers);
        });
  }

  const std::weak_ptr<kssettings::ISettings> m_Settings;
  const std::shared_ptr<MDv2::IManagedDeviceInterface> m_Interface;
  const std::function<std::string()> m_ConsoleBaseUrl;
  ksstd::DirectSignal<std::function<void(const std::string&)>> m_LegacyManager;
  ksstd::DirectSignal<std::function<void(const std::vector<Manager>&)>> m_Managers;
  ksstd::DirectSignal<std::function<void(const std::string&)>> m_DeviceManagementId;
  ksstd::DirectSignal<std::function<void(const std::string&)>> m_DeviceManagementUrl;
  std::mutex m_Mutex;
  std::vector<ksstd::SignalConnection> m_Connections;
  std::set<MDv2::Identifier> m_LastManagerIds;
};

}  // namespace

std::int64_t ReadDeviceId(kssettings::ISettings* settings) {
  if (settings == nullptr) {
    return 0;
  }
  std::int64_t last = 0;
  for (const wchar_t* key : {kClientIdOfSessionKey, kClientIdKey}) {
    last = settings->GetInt64(key);
    if (last >= 1) {
      return last;
    }
  }
  for (const wchar_t* key : {kClientIdOfSessionKey, kClientIdKey}) {
    last = settings->GetLegacyInt(key);
    if (last >= 1) {
      return last;
    }
  }
  return std::max<std::int64_t>(0, last);
}

std::shared_ptr<ILanOnlyState> CreateLanOnlyState(const std::weak_ptr<kssettings::ISettings>& settings) {
  auto model = std::make_shared<LanOnlyState>(settings);
  model->Initialize();
  return model;
}

std::shared_ptr<IIdContentModel> CreateIdContentModel(const std::weak_ptr<kssettings::ISettings>& settings,
                                                      const std::shared_ptr<ILanOnlyState>& lanOnlyState,
                                                      std::shared_ptr<ksmidhandling::IInterfaceSource> interfaces) {
  if (!lanOnlyState) {
    return nullptr;
  }
  auto model = std::make_shared<IdContentModel>(settings, lanOnlyState, std::move(interfaces));
  model->Initialize();
  return model;
}

std::shared_ptr<IManagedDeviceModel> CreateManagedDeviceModel(
    const std::weak_ptr<kssettings::ISettings>& settings,
    const std::shared_ptr<MDv2::IManagedDeviceInterface>& managedDeviceInterface,
    std::function<std::string()> consoleBaseUrl) {
  return std::make_shared<ManagedDeviceModel>(settings, managedDeviceInterface, std::move(consoleBaseUrl));
}

}  // namespace ksvornick::StateExporter
