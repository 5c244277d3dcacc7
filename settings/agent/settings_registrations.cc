#include "settings/agent/settings_registrations.h"

#include "settings/agent/client_settings_registration.h"
#include "settings/core/settings_interfaces.h"
#include "system/facts/device_language.h"
#include "system/facts/proxy_info.h"
#include "system/machineid/mid_settings.h"
#include "system/settings_access.h"

#include <map>
#include <mutex>
#include <stdexcept>
#include <utility>

namespace ksvornick {

namespace {

using kssettings::PropertyFlags;
using kssettings::PropertyValue;

struct NamedFunction {
  std::string name;
  RegistrationFunction function;
};

struct Registry {
  std::mutex mutex;
  std::map<RegistrationPoint, std::vector<NamedFunction>> points;
};

Registry& GetRegistry() {
  static Registry registry;
  return registry;
}

// The identity keys of the keep-alive group that the settings objects read
// themselves, until the keep-alive client registers its whole group.
void InterimKeepAlive(const RegistrationContext& context) {
  context.properties.RegisterProperty(kClientIcKey, PropertyValue(int32_t{0}),
                                      kssettings::flags::kMachineSettings | kssettings::flags::kKindInt);
  const PropertyFlags clientIdFlags =
      context.keepAliveApplicationType ? PropertyFlags{0x40440000061} : PropertyFlags{0x40440000001};
  context.properties.RegisterProperty(kClientIdKey, PropertyValue(int64_t{0}), clientIdFlags);
}

// The system services register their keys through their own narrow
// interface; this hands those registrations to the settings object.
class SystemKeyRegistration final : public kssystem::ISettingsKeyRegistration {
 public:
  explicit SystemKeyRegistration(kssettings::IPropertyInitialization& properties) : m_Properties(properties) {}
  void RegisterBoolSetting(const std::wstring& key, bool defaultValue, std::uint64_t attributes) override {
    m_Properties.RegisterProperty(key, PropertyValue(defaultValue), attributes);
  }
  void RegisterIntSetting(const std::wstring& key, std::int32_t defaultValue, std::uint64_t attributes) override {
    m_Properties.RegisterProperty(key, PropertyValue(defaultValue), attributes);
  }
  void RegisterTextSetting(const std::wstring& key, const std::wstring& defaultValue,
                           std::uint64_t attributes) override {
    m_Properties.RegisterProperty(key, PropertyValue(defaultValue), attributes);
  }

 private:
  kssettings::IPropertyInitialization& m_Properties;
};

template <void (*Register)(kssystem::ISettingsKeyRegistration&)>
void RegisterSystemKeys(const RegistrationContext& context) {
  SystemKeyRegistration adapter(context.properties);
  Register(adapter);
}

RegistrationFunction BuiltInFor(RegistrationPoint point) {
  using Context = const RegistrationContext&;
  switch (point) {
    case RegistrationPoint::KeepAlive: return &InterimKeepAlive;
    case RegistrationPoint::Proxy: return &RegisterSystemKeys<&ksnetworkutils::RegisterProxySettings>;
    case RegistrationPoint::MachineId: return &RegisterSystemKeys<&ksmid::RegisterMIDSettings>;
    case RegistrationPoint::Language: return &RegisterSystemKeys<&kslanguageutils::RegisterLanguageSettings>;
    case RegistrationPoint::Logging:
      return [](Context c) { ksclientbase::RegisterLoggingSettings(c.properties); };
    case RegistrationPoint::ServerAccessControl:
      return [](Context c) { ksclientbase::RegisterAccessControlSettings(c.properties); };
    case RegistrationPoint::ConnectionMode:
      return [](Context c) { ksclientbase::RegisterConnectivitySettings(c.properties); };
    case RegistrationPoint::Client:
      return [](Context c) { ksclientbase::RegisterGeneralClientSettings(c.properties, c.verification); };
    case RegistrationPoint::CustomConfiguration:
      return [](Context c) { ksclientbase::RegisterCustomConfigurationSettings(c.properties); };
    case RegistrationPoint::RemoteControl:
      return [](Context c) { ksclientbase::RegisterRemoteControlSettings(c.properties); };
    case RegistrationPoint::Hook:
      return [](Context c) { ksclientbase::RegisterHookSettings(c.properties); };
    case RegistrationPoint::Password:
      return [](Context c) { ksclientbase::RegisterSecuritySettings(c.properties, c.verification); };
    case RegistrationPoint::ServiceInstallation:
      return [](Context c) { ksclientbase::RegisterServiceInstallationSettings(c.properties); };
    case RegistrationPoint::SessionRecording:
      return [](Context c) { ksclientbase::RegisterSessionRecordingSettings(c.properties); };
    case RegistrationPoint::ServerEnvironment:
      // "UseTestMasterKeys", which the server environment reads.
      return [](Context c) { ksclientbase::RegisterMasterKeySettings(c.properties); };
    case RegistrationPoint::Update:
      return [](Context c) { ksclientbase::RegisterUpdateSettings(c.properties, c.versionText); };
    case RegistrationPoint::WakeOnLan:
      return [](Context c) { ksclientbase::RegisterWakeOnLanSettings(c.properties); };
    case RegistrationPoint::Version:
      return [](Context c) { ksclientbase::RegisterVersionSettings(c.properties); };
    default: return nullptr;
  }
}

}  // namespace

const char* RegistrationPointName(RegistrationPoint point) {
  switch (point) {
    case RegistrationPoint::KeepAlive: return "KeepAlive";
    case RegistrationPoint::Logging: return "Logging";
    case RegistrationPoint::Proxy: return "Proxy";
    case RegistrationPoint::MachineId: return "MachineId";
    case RegistrationPoint::ServerAccessControl: return "ServerAccessControl";
    case RegistrationPoint::ConnectionMode: return "ConnectionMode";
    case RegistrationPoint::Client: return "Client";
    case RegistrationPoint::CustomConfiguration: return "CustomConfiguration";
    case RegistrationPoint::RemoteControl: return "RemoteControl";
    case RegistrationPoint::Hook: return "Hook";
    case RegistrationPoint::Password: return "Password";
    case RegistrationPoint::ServiceInstallation: return "ServiceInstallation";
    case RegistrationPoint::SessionRecording: return "SessionRecording";
    case RegistrationPoint::ServerEnvironment: return "ServerEnvironment";
    case RegistrationPoint::Update: return "Update";
    case RegistrationPoint::WakeOnLan: return "WakeOnLan";
    case RegistrationPoint::Language: return "Language";
    case RegistrationPoint::Http: return "Http";
    case RegistrationPoint::Version: return "Version";
    case RegistrationPoint::ClientAccessControl: return "ClientAccessControl";
    case RegistrationPoint::ClientWindow: return "ClientWindow";
    case RegistrationPoint::Presentation: return "Presentation";
  }
  return "Unknown";
}

void AddSettingsRegistration(RegistrationPoint point, const std::string& name,
                             RegistrationFunction function) {
  if (!function) {
    throw std::invalid_argument("AddSettingsRegistration: empty registration function");
  }
  Registry& registry = GetRegistry();
  std::lock_guard lock(registry.mutex);
  std::vector<NamedFunction>& functions = registry.points[point];
  for (NamedFunction& existing : functions) {
    if (existing.name == name) {
      existing.function = std::move(function);
      return;
    }
  }
  functions.push_back(NamedFunction{name, std::move(function)});
}

bool RemoveSettingsRegistration(RegistrationPoint point, const std::string& name) {
  Registry& registry = GetRegistry();
  std::lock_guard lock(registry.mutex);
  auto found = registry.points.find(point);
  if (found == registry.points.end()) {
    return false;
  }
  std::vector<NamedFunction>& functions = found->second;
  for (auto it = functions.begin(); it != functions.end(); ++it) {
    if (it->name == name) {
      functions.erase(it);
      return true;
    }
  }
  return false;
}

std::vector<std::string> GetSettingsRegistrationNames(RegistrationPoint point) {
  Registry& registry = GetRegistry();
  std::lock_guard lock(registry.mutex);
  std::vector<std::string> names;
  auto found = registry.points.find(point);
  if (found != registry.points.end()) {
    for (const NamedFunction& entry : found->second) {
      names.push_back(entry.name);
    }
  }
  return names;
}

bool UsesBuiltInRegistration(RegistrationPoint point) {
  return GetSettingsRegistrationNames(point).empty() && BuiltInFor(point) != nullptr;
}

void RunSettingsRegistrations(RegistrationPoint point, const RegistrationContext& context) {
  // A copy, so the functions run without the registry's mutex (they may
  // themselves look at the registry).
  std::vector<NamedFunction> functions;
  {
    Registry& registry = GetRegistry();
    std::lock_guard lock(registry.mutex);
    auto found = registry.points.find(point);
    if (found != registry.points.end()) {
      functions = found->second;
    }
  }
  if (functions.empty()) {
    if (RegistrationFunction builtIn = BuiltInFor(point)) {
      builtIn(context);
    }
    return;
  }
  for (const NamedFunction& entry : functions) {
    entry.function(context);
  }
}

void ClearSettingsRegistrations() {
  Registry& registry = GetRegistry();
  std::lock_guard lock(registry.mutex);
  registry.points.clear();
}

}  // namespace ksvornick
