#include "settings/agent/settings_registrations.h"

#include "settings/clientbase/access_control.h"
#include "settings/core/settings_interfaces.h"
#include "settings/serverenv/server_environment.h"

#include <array>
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
// themselves.
void InterimKeepAlive(const RegistrationContext& context) {
  context.properties.RegisterProperty(kClientIcKey, PropertyValue(int32_t{0}),
                                      kssettings::flags::kMachineSettings | kssettings::flags::kKindInt);
  const PropertyFlags clientIdFlags =
      context.keepAliveApplicationType ? PropertyFlags{0x40440000061} : PropertyFlags{0x40440000001};
  context.properties.RegisterProperty(kClientIdKey, PropertyValue(int64_t{0}), clientIdFlags);
}

// The logging keys belong to whichever settings object the process logs
// through, hence the object's own scope bit.
void InterimLogging(const RegistrationContext& context) {
  const PropertyFlags scope = context.settingsKind;
  struct Entry {
    const wchar_t* key;
    PropertyValue value;
    PropertyFlags kind;
  };
  const std::array<Entry, 7> entries{{
      {kLogLevelVerboseStartedKey, PropertyValue(std::wstring()), kssettings::flags::kKindString},
      {kLoggingKey, PropertyValue(true), kssettings::flags::kKindBool},
      {kLogLevelKey, PropertyValue(int32_t{100}), kssettings::flags::kKindInt},
      {kLogDirectoryKey, PropertyValue(std::wstring()), kssettings::flags::kKindString},
      {kLoggingIsPausedKey, PropertyValue(false), kssettings::flags::kKindBool},
      {kMaxLogFileSizeKey, PropertyValue(int32_t{10}), kssettings::flags::kKindInt},
      {kPerformanceDiagnosticKey, PropertyValue(false), kssettings::flags::kKindBool},
  }};
  for (const Entry& entry : entries) {
    context.properties.RegisterProperty(entry.key, entry.value, scope | entry.kind);
  }
}

// "Version" is never loaded from the file; "PreviousVersion" is also never
// written to it.
void InterimVersion(const RegistrationContext& context) {
  context.properties.RegisterProperty(kVersionKey, PropertyValue(std::wstring()),
                                      PropertyFlags{0x88000064d});
  context.properties.RegisterProperty(kPreviousVersionKey, PropertyValue(std::wstring()),
                                      PropertyFlags{0x88000066d});
}

// The incoming-session access-control values that the access-control record
// reads and writes.
void InterimServerAccessControl(const RegistrationContext& context) {
  namespace keys = ksclientbase::accesscontrolkeys;
  const PropertyFlags intFlags = kssettings::flags::kMachineSettings | kssettings::flags::kKindInt;
  const PropertyFlags boolFlags = kssettings::flags::kMachineSettings | kssettings::flags::kKindBool;
  context.properties.RegisterProperty(kAcFullAccessOnLoginScreenKey, PropertyValue(false), boolFlags);
  struct Entry {
    const wchar_t* key;
    int32_t value;
  };
  const Entry entries[] = {
      {keys::kType, 3},
      {keys::kFileTransfer, 2},
      {keys::kRemoteControl, 0},
      {keys::kAllowDisableRemoteInput, 0},
      {keys::kSwitchSides, 0},
      {keys::kControlRemoteKS, 0},
      {keys::kAllowVPN, 0},
      {keys::kAllowPartnerViewDesktop, 0},
      {keys::kShareMyFiles, 0},
      {keys::kShareFilesWithMe, 0},
      {keys::kPrintOnMyPrinters, 0},
      {keys::kPrintOnRemotePrinters, 0},
      {keys::kSessionRecording, 0},
      {keys::kExecuteScripts, 0},
      {keys::kRemoteTerminal, 0},
      {keys::kInSessionChat, 0},
      {keys::kManageVirtualMonitors, 0},
      {keys::kPortForwarding, 0},
      {keys::kBrightloomLogging, 1},
  };
  for (const Entry& entry : entries) {
    context.properties.RegisterProperty(entry.key, PropertyValue(entry.value), intFlags);
  }
  context.properties.RegisterProperty(keys::kDisableRemoteInputAtStart, PropertyValue(false),
                                      boolFlags);
}

void InterimServerEnvironment(const RegistrationContext& context) {
  context.properties.RegisterProperty(ksserverenv::UseTestMasterKeysKey(), PropertyValue(false),
                                      kssettings::flags::kMachineSettings | kssettings::flags::kKindBool);
}

RegistrationFunction InterimFor(RegistrationPoint point) {
  switch (point) {
    case RegistrationPoint::KeepAlive: return &InterimKeepAlive;
    case RegistrationPoint::Logging: return &InterimLogging;
    case RegistrationPoint::Version: return &InterimVersion;
    case RegistrationPoint::ServerAccessControl: return &InterimServerAccessControl;
    case RegistrationPoint::ServerEnvironment: return &InterimServerEnvironment;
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

bool UsesInterimRegistration(RegistrationPoint point) {
  return GetSettingsRegistrationNames(point).empty() && InterimFor(point) != nullptr;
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
    if (RegistrationFunction interim = InterimFor(point)) {
      interim(context);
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
