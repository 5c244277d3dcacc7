#pragma once

// The agent's machine settings object for work outside the running daemon:
// the command-line commands and the permanent-password step of start-up.
//
// It holds the machine-scope properties (settings kind 1), registers them
// with their defaults from every subsystem that owns some (through the
// registration points of settings_registrations.h, in a fixed order), loads
// them from the machine settings file and writes every later change back to
// it. On top of the settings object it records the program version in the
// file, makes sure the machine has a non-zero random installation number
// ("ClientIC"), keeps fast copies of the client ID and the version text, and
// applies the four logging settings to the logging back end whenever they
// change.
//
// Built and registered by one thread; afterwards any thread may use it.

#include "settings/agent/identity_cache.h"
#include "settings/agent/log_settings_store.h"
#include "settings/agent/settings_registrations.h"
#include "settings/core/settings_object.h"

#include <functional>
#include <memory>
#include <string>

namespace ksrandom {
class IRandomSource;
}

namespace ksvornick {

// Where the machine settings file lives. Start-up fixes it once from the
// storage layout; until then it is empty and creation fails.
void SetMachineSettingsPath(const std::string& path);
std::string GetMachineSettingsPath();

struct StandaloneSettingsOptions {
  // The machine settings file; empty takes GetMachineSettingsPath().
  std::string machineSettingsPath;
  // Source of the installation number; null takes ksrandom::RandomSource.
  std::shared_ptr<ksrandom::IRandomSource> randomSource;
};

// Places between the registration points where the settings object adds its
// own observers.
struct StandaloneRegistrationHooks {
  std::function<void()> afterKeepAlive;  // the client ID observer
  std::function<void()> afterLogging;    // ConnectLoggingSettings
  std::function<void()> afterVersion;    // the version observer
};

// Every machine-scope registration of the standalone settings, in order.
// StandaloneSettings runs it on itself; tests run it on a recording object.
void RegisterStandaloneMachineSettings(const RegistrationContext& context,
                                       const StandaloneRegistrationHooks& hooks = {});

class StandaloneSettings : public kssettings::Settings {
 public:
  // Builds the object over a read-only view of the machine settings file at
  // `machineSettingsPath`; registers nothing. Use CreateStandaloneSettings.
  StandaloneSettings(const std::wstring& versionText, kssettings::SettingsEdition edition,
                     const std::string& machineSettingsPath);
  ~StandaloneSettings() override;

  // Registers the observers that copy "Logging", "Log_Level", "Log_Directory"
  // and "Logging_Is_Paused" into the logging back end on every change. None
  // runs now. Calling it again adds nothing.
  void ConnectLoggingSettings() override;
  // "ClientID_64", never below 0.
  int64_t GetClientId() override;
  // "Version".
  std::wstring GetVersionText() override;

  // Runs the registrations and the own observers (see the .cc for the order).
  void RegisterAll(const std::wstring& versionText);
  // Loads the file, makes later changes write through, records the version
  // and the installation number. False (logged) when the file cannot be
  // loaded or written.
  bool Load(const std::wstring& versionText, ksrandom::IRandomSource& random);

 private:
  const std::string m_Path;
  IdentityCache m_Identity;
  LoggingSettingsObservers m_LoggingObservers;
};

// Null when the machine settings could not be loaded or the file cannot be
// written (both logged). Exceptions of a registration function or of the
// settings core propagate.
std::shared_ptr<StandaloneSettings> CreateStandaloneSettings(
    const std::wstring& versionText, kssettings::SettingsEdition edition,
    const StandaloneSettingsOptions& options = {});

}  // namespace ksvornick
