#pragma once

// The registration points of the agent's settings objects.
//
// Each settings object registers its properties in a fixed order, one group
// per owning subsystem. Subsystems that sit above the settings layer (keep-
// alive client, system services, HTTP client, ...) cannot be called from here
// directly, so each group has a registration point that the owning subsystem
// fills when it is linked in:
//
//   ksvornick::AddSettingsRegistration(ksvornick::RegistrationPoint::Proxy,
//                                      "proxy", &RegisterProxySettings);
//
// A settings object then runs the point at its place in the order. Several
// functions may share one point; they run in the order they were added.
//
// Most points carry a built-in registration: the client settings groups of
// client_settings_registration.h (access control, connectivity, general
// client, custom configuration, remote control, hooks, logging, security,
// service installation, session recording, master keys, update, Wake-on-LAN
// and version), and, at the keep-alive point, the identity keys the settings
// objects read themselves until the keep-alive client takes that group over.
// A built-in registration runs only while nobody added a function to its
// point, so a subsystem that takes over a group replaces it instead of
// registering the keys a second time.
//
// Fill the registry during start-up, before any settings object is built;
// the registry is guarded by its own mutex, and the functions run without it.

#include "settings/agent/client_settings_keys.h"
#include "settings/core/property_value.h"

#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace kssettings {
class IPropertyInitialization;
class ISettingsVerification;
}  // namespace kssettings

namespace ksvornick {

enum class RegistrationPoint : int {
  KeepAlive,
  Logging,
  Proxy,
  MachineId,
  ServerAccessControl,
  ConnectionMode,
  Client,
  CustomConfiguration,
  RemoteControl,
  Hook,
  Password,
  ServiceInstallation,
  SessionRecording,
  ServerEnvironment,
  Update,
  WakeOnLan,
  Language,
  Http,
  Version,
  ClientAccessControl,
  ClientWindow,
  Presentation,
};

// For log lines and test output: "KeepAlive", "Logging", ...
const char* RegistrationPointName(RegistrationPoint point);

// What a registration function is handed.
struct RegistrationContext {
  RegistrationContext(kssettings::IPropertyInitialization& properties_,
                      kssettings::ISettingsVerification& verification_,
                      kssettings::PropertyFlags settingsKind_ = 1, std::wstring versionText_ = {},
                      bool keepAliveApplicationType_ = false)
      : properties(properties_),
        verification(verification_),
        settingsKind(settingsKind_),
        versionText(std::move(versionText_)),
        keepAliveApplicationType(keepAliveApplicationType_) {}

  kssettings::IPropertyInitialization& properties;
  kssettings::ISettingsVerification& verification;
  // Settings kind of the object being built: 1 machine, 2 user settings.
  kssettings::PropertyFlags settingsKind = 1;
  // The program's build version as text (the update group uses it).
  std::wstring versionText;
  // The application type is one of 2, 3, 5, 6 (the keep-alive group uses
  // it); false for this agent.
  bool keepAliveApplicationType = false;
};

using RegistrationFunction = std::function<void(const RegistrationContext& context)>;

// Appends `function` to the point. A name already present at the point
// replaces that function in place (so a subsystem that registers twice does
// not run twice). An empty function is refused with std::invalid_argument.
void AddSettingsRegistration(RegistrationPoint point, const std::string& name,
                             RegistrationFunction function);

// True when a function of that name was removed.
bool RemoveSettingsRegistration(RegistrationPoint point, const std::string& name);

// Names of the functions added to the point, in running order.
std::vector<std::string> GetSettingsRegistrationNames(RegistrationPoint point);

// Whether the point runs its built-in registration (nothing added, one built
// in).
bool UsesBuiltInRegistration(RegistrationPoint point);

// Runs the point: every added function in order, or the built-in
// registration when none was added. Exceptions of the functions propagate.
void RunSettingsRegistrations(RegistrationPoint point, const RegistrationContext& context);

// Removes every added function (tests).
void ClearSettingsRegistrations();

// Keys of the built-in registrations that the agent's settings objects read
// themselves.
inline constexpr wchar_t kClientIdKey[] = L"ClientID_64";
inline constexpr wchar_t kClientIcKey[] = L"ClientIC";
inline constexpr const auto& kLoggingKey = ksclientsettings::kLogging;
inline constexpr const auto& kLogLevelKey = ksclientsettings::kLog_Level;
inline constexpr const auto& kLogDirectoryKey = ksclientsettings::kLog_Directory;
inline constexpr const auto& kLoggingIsPausedKey = ksclientsettings::kLogging_Is_Paused;
inline constexpr const auto& kLogLevelVerboseStartedKey = ksclientsettings::kLogLevelVerboseStarted;
inline constexpr const auto& kMaxLogFileSizeKey = ksclientsettings::kMaxLogFileSize;
inline constexpr const auto& kPerformanceDiagnosticKey = ksclientsettings::kPerformanceDiagnostic;
inline constexpr const auto& kVersionKey = ksclientsettings::kVersion;
inline constexpr const auto& kPreviousVersionKey = ksclientsettings::kPreviousVersion;
inline constexpr const auto& kAcFullAccessOnLoginScreenKey = ksclientsettings::kACFullAccessOnLoginScreen;

}  // namespace ksvornick
