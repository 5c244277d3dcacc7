#include "agent/framework/access_control.h"

#include "agent/framework/access/app_communication_consumer.h"
#include "base/log_format.h"
#include "base/string_conversion.h"
#include "sdk/remotescreen/external_app.h"
#include "settings/core/settings_interfaces.h"

#include <algorithm>
#include <array>
#include <utility>

namespace ksvornick::AccessControl {
namespace {

using ksclientbase::RCAccessControl;
namespace keys = ksclientbase::accesscontrolkeys;

struct WatchedSetting {
  RCAccessControl::WhatAccess what;
  const wchar_t* key;
};

// The access settings whose changes the serving application is told about.
constexpr std::array<WatchedSetting, 4> kWatchedSettings{{
    {RCAccessControl::FileTransfer, keys::kFileTransfer},
    {RCAccessControl::AllowPartnerViewDesktop, keys::kAllowPartnerViewDesktop},
    {RCAccessControl::RemoteControl, keys::kRemoteControl},
    {RCAccessControl::SessionRecording, keys::kSessionRecording},
}};

// The incoming access controls as the settings hold them.
RCAccessControl ReadIncomingAccessControls(kssettings::ISettings& settings) {
  const auto getInt = [&settings](const std::wstring& key) { return settings.GetInt(key); };
  const RCAccessControl::AccessControlType type = RCAccessControl::ReadTypeFromSettings(getInt);
  RCAccessControl record = type == RCAccessControl::Custom ? RCAccessControl::ReadCustomFromSettings(getInt)
                                                           : RCAccessControl(type);
  record.ReadSessionRecordingFromSettings(getInt);
  return record;
}

// Only keys whose value differs are written, so that a change of one item
// notifies the observers of that item alone. The item keys are written only
// for a Custom record: a preset leaves the stored custom values alone (its
// items do not come from them), except for session recording, which applies
// under every type.
void WriteIncomingAccessControls(kssettings::ISettings& settings, const RCAccessControl& record) {
  const auto setValue = [&settings](const std::wstring& key, const kssettings::PropertyValue& value) {
    if (settings.GetValue(key) != value) {
      settings.SetPropertyValueInternal(key, value, false, kssettings::PropertyChangedBy::Logic);
    }
  };
  if (record.GetType() == RCAccessControl::Custom) {
    record.WriteCustomToSettings(setValue);
  } else {
    setValue(keys::kSessionRecording,
             kssettings::PropertyValue(static_cast<std::int32_t>(record.GetSessionRecording())));
  }
}

}  // namespace

AccessControl::AccessControl(
    std::weak_ptr<RemoteScreenAppCommunication::IRemoteScreenAppCommunicationConsumer> appCommunication,
    std::weak_ptr<AgentConfiguration::IAgentConfigurationConsumer> agentConfiguration,
    std::weak_ptr<kssettings::ISettings> settings)
    : m_AppCommunication(std::move(appCommunication)),
      m_AgentConfiguration(std::move(agentConfiguration)),
      m_Settings(std::move(settings)) {}

AccessControl::~AccessControl() = default;

std::shared_ptr<AccessControl> AccessControl::Create(
    std::weak_ptr<RemoteScreenAppCommunication::IRemoteScreenAppCommunicationConsumer> appCommunication,
    std::weak_ptr<AgentConfiguration::IAgentConfigurationConsumer> agentConfiguration,
    std::weak_ptr<kssettings::ISettings> settings) {
  std::shared_ptr<AccessControl> result(
      new AccessControl(std::move(appCommunication), std::move(agentConfiguration), std::move(settings)));
  result->Init();
  return result;
}

void AccessControl::Init() {
  const auto appCommunication = m_AppCommunication.lock();
  const auto agentConfiguration = m_AgentConfiguration.lock();
  const auto settings = m_Settings.lock();
  if (!appCommunication || !agentConfiguration || !settings) {
    return;
  }
  const std::weak_ptr<AccessControl> weak = weak_from_this();

  m_Subscriptions.push_back(appCommunication->SubscribeAppAdded(
      [weak](const std::shared_ptr<ExternalAppInterface::IExternalApp>& app) {
        if (const auto self = weak.lock(); self && app) {
          self->ProcessNewExternalApp(app);
        }
      }));
  m_Subscriptions.push_back(agentConfiguration->SubscribeAccessChanged([weak](WhatAccess what, Access access) {
    if (const auto self = weak.lock()) {
      self->SetAccess(what, access);
    }
  }));
  for (const WatchedSetting& watched : kWatchedSettings) {
    m_Subscriptions.push_back(settings->RegisterIntObserverForProperty(
        watched.key,
        [weak](const std::wstring& key, std::int32_t) {
          if (const auto self = weak.lock()) {
            self->OnWatchedSettingChanged(key);
          }
        },
        kssettings::PropertyTrigger::OnChange));
  }
}

void AccessControl::OnWatchedSettingChanged(const std::wstring& key) {
  const auto settings = m_Settings.lock();
  if (!settings) {
    return;
  }
  const auto row = std::find_if(kWatchedSettings.begin(), kWatchedSettings.end(),
                                [&key](const WatchedSetting& watched) { return key == watched.key; });
  if (row == kWatchedSettings.end()) {
    return;
  }
  // Observers get the earlier value; the setting holds the new one.
  const std::int32_t value = settings->GetInt(key);
  if (const auto app = LockSelectedApp()) {
    app->NotifyAccessSetting(row->what, value);
  }
}

void AccessControl::ProcessNewExternalApp(const std::shared_ptr<ExternalAppInterface::IExternalApp>& app) {
  AppEntry entry{app->GetId(), app, {}};
  const std::weak_ptr<AccessControl> weak = weak_from_this();
  const std::string id = entry.id;
  const auto remove = [weak, id] {
    if (const auto self = weak.lock()) {
      self->RemoveApp(id);
    }
  };
  entry.connections.push_back(app->SubscribeError([remove](ExternalAppInterface::AppError) { remove(); }));
  entry.connections.push_back(app->SubscribeRemoved(remove));
  entry.connections.push_back(app->SubscribeAccessChange([weak](WhatAccess what, Access access) {
    if (const auto self = weak.lock()) {
      self->SetAccess(what, access);
    }
  }));
  entry.connections.push_back(app->SubscribeAccessQuery([weak](WhatAccess what) {
    const auto self = weak.lock();
    return self ? self->GetAccess(what) : RCAccessControl::Denied;
  }));

  std::lock_guard lock(m_AppsMutex);
  m_Apps.push_back(std::move(entry));
  SelectApp();
}

void AccessControl::RemoveApp(const std::string& id) {
  // The entries' connections are released after the lock: dropping a
  // connection must not wait for a handler that wants this lock.
  std::vector<AppEntry> removed;
  {
    std::lock_guard lock(m_AppsMutex);
    const auto split = std::stable_partition(m_Apps.begin(), m_Apps.end(),
                                             [&id](const AppEntry& entry) { return entry.id != id; });
    removed.assign(std::make_move_iterator(split), std::make_move_iterator(m_Apps.end()));
    m_Apps.erase(split, m_Apps.end());
    SelectApp();
  }
}

void AccessControl::SelectApp() {
  std::shared_ptr<ExternalAppInterface::IExternalApp> choice;
  std::string choiceId;
  for (auto it = m_Apps.begin(); it != m_Apps.end();) {
    choice = it->app.lock();
    if (choice) {
      choiceId = it->id;
      break;
    }
    it = m_Apps.erase(it);
  }
  if (choice) {
    const std::wstring id = ksstd::Utf8ToWide(choiceId);
    kslogging::Log(kslogging::Verbose, L"[VOR:AccessControl] selected app with ID %1%", id);
    if (m_Apps.size() >= 2) {
      kslogging::Log(kslogging::Warning,
                     L"[VOR:AccessControl] there are more than one external app registered, using first one that "
                     L"is available (ID %1%)",
                     id);
    }
  }
  m_SelectedApp = choice;
}

std::shared_ptr<ExternalAppInterface::IExternalApp> AccessControl::LockSelectedApp() {
  std::lock_guard lock(m_AppsMutex);
  return m_SelectedApp.lock();
}

int AccessControl::AskForConfirmation(int sessionId, WhatAccess what, unsigned timeoutSeconds,
                                      ConfirmationResponseCallback response) {
  if (!response) {
    kslogging::Log(kslogging::Error, L"[VOR::AccessControl] ConfirmationResponseCallback responseCb is not valid.");
    return 0;
  }
  const auto app = LockSelectedApp();
  if (!app) {
    return 0;
  }
  auto onGranted = [response, what] { response(what, true); };
  auto onDenied = [response, what] { response(what, false); };
  return app->RequestConfirmation(sessionId, what, std::move(onGranted), std::move(onDenied), timeoutSeconds);
}

void AccessControl::OnSessionEnded(int sessionId) {
  if (const auto app = LockSelectedApp()) {
    app->OnSessionEnded(sessionId);
  }
}

void AccessControl::SetAccess(WhatAccess what, Access access) {
  std::lock_guard lock(m_AccessMutex);
  const auto settings = m_Settings.lock();
  if (!settings) {
    return;
  }
  kslogging::Log(kslogging::Info, L"[VOR:AccessControl] set access %1%, feature %2%", static_cast<int>(access),
                 static_cast<int>(what));
  RCAccessControl record = ReadIncomingAccessControls(*settings);
  record.setAccess(what, access);
  WriteIncomingAccessControls(*settings, record);
}

AccessControl::Access AccessControl::GetAccess(WhatAccess what) {
  std::lock_guard lock(m_AccessMutex);
  RCAccessControl record(RCAccessControl::Undefined);
  if (const auto settings = m_Settings.lock()) {
    record = ReadIncomingAccessControls(*settings);
  }
  const Access result = record.getAccess(what);
  kslogging::Log(kslogging::Verbose, L"[VOR:AccessControl] get access %1%, feature %2%", static_cast<int>(result),
                 static_cast<int>(what));
  return result;
}

std::shared_ptr<AccessControl> CreateAccessControl(const std::weak_ptr<IOutOfSessionModuleConsumer>& appCommunication,
                                                   const std::weak_ptr<IOutOfSessionModuleConsumer>& agentConfiguration,
                                                   const std::weak_ptr<kssettings::ISettings>& settings) {
  auto app = std::dynamic_pointer_cast<RemoteScreenAppCommunication::IRemoteScreenAppCommunicationConsumer>(
      appCommunication.lock());
  auto configuration =
      std::dynamic_pointer_cast<AgentConfiguration::IAgentConfigurationConsumer>(agentConfiguration.lock());
  if (!app || !configuration) {
    kslogging::Log(kslogging::Error, L"[VOR:InitAccessControl]: IOutOfSessionModuleConsumer instance is null");
    return nullptr;
  }
  return AccessControl::Create(app, configuration, settings);
}

}  // namespace ksvornick::AccessControl
