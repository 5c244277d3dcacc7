#include "settings/agent/standalone_settings.h"

#include "base/log_format.h"
#include "base/logging.h"
#include "crypto/random/random_source.h"
#include "settings/agent/machine_settings_registrations.h"
#include "settings/clientbase/client_settings_converter.h"
#include "settings/storage/settings_file.h"
#include "base/process_info.h"

#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

namespace ksvornick {

namespace {

std::mutex g_PathMutex;
std::string g_MachineSettingsPath;

std::shared_ptr<kssettings::StorageTextfile> MachineStorage(const std::string& path, int32_t mode) {
  kssettings::StorageTextfilePathConfiguration configuration(kssettings::kStorageMachineSettings, path);
  return std::make_shared<kssettings::StorageTextfile>(configuration, mode, L"");
}

std::vector<kssettings::ISettingsConverterPtr> MakeConverters() {
  return {std::make_shared<ksclientbase::ClientSettingsConverter>()};
}

int32_t DrawInstallationNumber(ksrandom::IRandomSource& source) {
  const std::unique_ptr<ksrandom::IRandomNumberGenerator> generator =
      ksrandom::CreateRandomNumberGenerator(source);
  int32_t number = 0;
  while (number == 0) {
    unsigned char bytes[sizeof(number)] = {};
    generator->GenerateBlock(bytes, sizeof(bytes));
    std::memcpy(&number, bytes, sizeof(number));
  }
  return number;
}

}  // namespace

void SetMachineSettingsPath(const std::string& path) {
  std::lock_guard lock(g_PathMutex);
  g_MachineSettingsPath = path;
}

std::string GetMachineSettingsPath() {
  std::lock_guard lock(g_PathMutex);
  return g_MachineSettingsPath;
}

void RegisterStandaloneMachineSettings(const RegistrationContext& context,
                                       const StandaloneRegistrationHooks& hooks) {
  auto run = [&context](RegistrationPoint point) { RunSettingsRegistrations(point, context); };
  auto hook = [](const std::function<void()>& function) {
    if (function) {
      function();
    }
  };

  run(RegistrationPoint::KeepAlive);
  hook(hooks.afterKeepAlive);
  run(RegistrationPoint::Logging);
  hook(hooks.afterLogging);
  run(RegistrationPoint::Proxy);
  run(RegistrationPoint::MachineId);
  MachineSettings::RegisterRebootSettings(context.properties);
  MachineSettings::RegisterRestoreSessionSettings(context.properties);
  for (RegistrationPoint point :
       {RegistrationPoint::ServerAccessControl, RegistrationPoint::ConnectionMode,
        RegistrationPoint::Client, RegistrationPoint::CustomConfiguration,
        RegistrationPoint::RemoteControl, RegistrationPoint::Hook, RegistrationPoint::Password,
        RegistrationPoint::ServiceInstallation, RegistrationPoint::SessionRecording,
        RegistrationPoint::ServerEnvironment, RegistrationPoint::Update,
        RegistrationPoint::WakeOnLan, RegistrationPoint::Language}) {
    run(point);
  }
  ksinterprocessbase::RegisterIpcSettings(context.properties);
  run(RegistrationPoint::Http);
  run(RegistrationPoint::Version);
  hook(hooks.afterVersion);
  MachineSettings::RegisterAccessGatewaySettings(context.properties);
}

StandaloneSettings::StandaloneSettings(const std::wstring& versionText,
                                       kssettings::SettingsEdition edition,
                                       const std::string& machineSettingsPath)
    : kssettings::Settings(versionText, kssettings::kMachineSettingsKind, MakeConverters(),
                           kssystem::IsRunningAsRoot(), edition,
                           kssettings::CreateStorageTextfile(kssettings::kStorageMachineSettings,
                                                             machineSettingsPath,
                                                             kssettings::kAccessReadOnly, L"")),
      m_Path(machineSettingsPath) {}

// The observer connections are members, so they go before the base object
// whose signals they are connected to.
StandaloneSettings::~StandaloneSettings() = default;

void StandaloneSettings::ConnectLoggingSettings() { m_LoggingObservers.Connect(*this); }

int64_t StandaloneSettings::GetClientId() { return m_Identity.GetClientId(); }

std::wstring StandaloneSettings::GetVersionText() { return m_Identity.GetVersionText(); }

void StandaloneSettings::RegisterAll(const std::wstring& versionText) {
  RegistrationContext context{*this, *this, kssettings::kMachineSettingsKind, versionText, false};
  StandaloneRegistrationHooks hooks;
  hooks.afterKeepAlive = [this] { m_Identity.ObserveClientId(*this); };
  hooks.afterLogging = [this] { ConnectLoggingSettings(); };
  hooks.afterVersion = [this] { m_Identity.ObserveVersion(*this); };
  RegisterStandaloneMachineSettings(context, hooks);
}

bool StandaloneSettings::Load(const std::wstring& versionText, ksrandom::IRandomSource& random) {
  using kssettings::PropertyChangedBy;

  // Properties flagged 0x80 keep their defaults on the command line.
  if (!LoadFromStorage(MachineStorage(m_Path, kssettings::kAccessReadOnly),
                       kssettings::flags::kLoadExcludable)) {
    kslogging::Log(kslogging::Error, L"[StandaloneSettings]: Could not load settings from storage");
    return false;
  }

  std::shared_ptr<kssettings::StorageTextfile> writable = MachineStorage(m_Path, kssettings::kAccessReadWrite);
  if (!writable->IsAccessible()) {
    kslogging::Log(kslogging::Critical, L"[StandaloneSettings]: Could not open machine settings file.");
    return false;
  }
  SetStorage(writable);

  // "Version" is never loaded into the object, so the stored one is read
  // from the file directly.
  {
    std::shared_ptr<kssettings::IStorage> previous = MachineStorage(m_Path, kssettings::kAccessReadOnly);
    if (previous->IsAccessible()) {
      if (std::optional<std::wstring> stored = previous->LoadString(kVersionKey)) {
        SetPropertyValueInternal(kPreviousVersionKey, *stored, false, PropertyChangedBy::User);
      }
    }
    previous->EndLoad();
  }

  SetPropertyValueInternal(kVersionKey, versionText, false, PropertyChangedBy::User);

  if (GetInt(kClientIcKey) == 0) {
    int32_t number = DrawInstallationNumber(random);
    // Processes starting together on a new machine each draw a number: the
    // first to reach the file under its lock stores its own, and every other
    // one takes that over instead of replacing it.
    const std::optional<std::string> stored = writable->CreateRawValue(
        kClientIcKey, kssettings::valuetext::IntToText(number), kssettings::flags::kKindInt,
        [](const std::string& text) {
          const std::optional<int32_t> existing = kssettings::valuetext::ParseInt32(text);
          return existing && *existing != 0;
        });
    if (stored) {
      number = kssettings::valuetext::ParseInt32(*stored).value_or(number);
    }
    SetPropertyValueInternal(kClientIcKey, number, false, PropertyChangedBy::User);
  }
  return true;
}

std::shared_ptr<StandaloneSettings> CreateStandaloneSettings(const std::wstring& versionText,
                                                             kssettings::SettingsEdition edition,
                                                             const StandaloneSettingsOptions& options) {
  const std::string path =
      options.machineSettingsPath.empty() ? GetMachineSettingsPath() : options.machineSettingsPath;
  if (path.empty()) {
    kslogging::Log(kslogging::Critical, L"[StandaloneSettings]: Could not open machine settings file.");
    return nullptr;
  }
  auto settings = std::make_shared<StandaloneSettings>(versionText, edition, path);
  settings->RegisterAll(versionText);

  std::shared_ptr<ksrandom::IRandomSource> random = options.randomSource;
  if (!random) {
    random = std::make_shared<ksrandom::RandomSource>();
  }
  if (!settings->Load(versionText, *random)) {
    return nullptr;
  }
  return settings;
}

}  // namespace ksvornick
