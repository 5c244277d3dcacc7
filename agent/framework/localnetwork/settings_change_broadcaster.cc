#include "agent/framework/localnetwork/settings_change_broadcaster.h"

#include "base/log_format.h"
#include "base/signal.h"
#include "base/string_conversion.h"
#include "settings/agent/user_settings.h"
#include "settings/core/settings_interfaces.h"
#include "settings/shared/property_change_command.h"
#include "wire/bcommand.h"

#include <exception>
#include <mutex>
#include <utility>
#include <vector>

namespace ksnetwork {

namespace {

struct Followed {
  std::weak_ptr<kssettings::ISettings> settings;
  // Every shared key, for SendCurrentValues; the filter narrows only the
  // change subscriptions.
  std::vector<std::wstring> keys;
};

}  // namespace

struct SettingsChangeBroadcaster::State {
  explicit State(Send s) : send(std::move(s)) {}

  // Never called under `mutex`.
  void SendChange(const std::wstring& key, const kssettings::PropertyValue& value,
                  const kssettings::PropertyValue& previous) {
    {
      std::lock_guard lock(mutex);
      if (stopped) {
        return;
      }
    }
    ksbcommand::BCommand command = MakeChangeCommand(key, value, previous);
    try {
      send(command);
    } catch (const std::exception& error) {
      // The change already happened; the command processes only miss it.
      kslogging::Log(kslogging::Error, L"[LocalNetwork] The change of %1% could not be sent: %2%", key,
                     ksstd::Utf8ToWide(error.what()));
    }
  }

  const Send send;
  std::mutex mutex;
  bool stopped = false;
  std::vector<Followed> followed;
  std::vector<ksstd::SignalConnection> subscriptions;
};

SettingsChangeBroadcaster::SettingsChangeBroadcaster(Send send) : m_State(std::make_shared<State>(std::move(send))) {}

SettingsChangeBroadcaster::~SettingsChangeBroadcaster() { Stop(); }

void SettingsChangeBroadcaster::Follow(const std::shared_ptr<kssettings::ISettings>& settings, KeyFilter filter) {
  if (!settings || !m_State->send) {
    return;
  }
  {
    std::lock_guard lock(m_State->mutex);
    if (m_State->stopped) {
      return;
    }
  }
  Followed followed{settings, {}};
  std::vector<std::wstring> observed;
  settings->EnumerateProperties(
      [&](const std::wstring& key, kssettings::PropertyFlags flags, const kssettings::PropertyValue&) {
        if (ksshared::IsInterProcessProperty(key, flags)) {
          followed.keys.push_back(key);
          if (!filter || filter(key, flags)) {
            observed.push_back(key);
          }
        }
      },
      false);

  std::vector<ksstd::SignalConnection> subscriptions;
  subscriptions.reserve(observed.size());
  // The observers hold the state weakly: a change that comes after the
  // broadcaster is gone finds nothing to send through.
  const std::weak_ptr<State> weakState = m_State;
  const std::weak_ptr<kssettings::ISettings> weakSettings = settings;
  for (const std::wstring& key : observed) {
    subscriptions.push_back(settings->RegisterObserverForProperty(
        key,
        [weakState, weakSettings](const std::wstring& changed, const kssettings::PropertyValue& previous) {
          const std::shared_ptr<State> state = weakState.lock();
          const std::shared_ptr<kssettings::ISettings> source = weakSettings.lock();
          if (state && source) {
            state->SendChange(changed, source->GetValue(changed), previous);
          }
        },
        kssettings::PropertyTrigger::OnChange));
  }

  std::lock_guard lock(m_State->mutex);
  if (m_State->stopped) {
    // Stopped meanwhile: the subscriptions go with this scope, after the
    // lock (a slot's destruction must not run under it).
    return;
  }
  m_State->followed.push_back(std::move(followed));
  for (ksstd::SignalConnection& subscription : subscriptions) {
    m_State->subscriptions.push_back(std::move(subscription));
  }
  subscriptions.clear();
}

void SettingsChangeBroadcaster::SendCurrentValues() {
  std::vector<Followed> followed;
  {
    std::lock_guard lock(m_State->mutex);
    if (m_State->stopped) {
      return;
    }
    followed = m_State->followed;
  }
  for (const Followed& entry : followed) {
    const std::shared_ptr<kssettings::ISettings> settings = entry.settings.lock();
    if (!settings) {
      continue;
    }
    for (const std::wstring& key : entry.keys) {
      const kssettings::PropertyValue value = settings->GetValue(key);
      if (value.IsDefined() && !(value == settings->GetDefaultValue(key))) {
        m_State->SendChange(key, value, kssettings::PropertyValue());
      }
    }
  }
}

void SettingsChangeBroadcaster::Stop() {
  std::vector<ksstd::SignalConnection> subscriptions;
  {
    std::lock_guard lock(m_State->mutex);
    m_State->stopped = true;
    subscriptions.swap(m_State->subscriptions);
    m_State->followed.clear();
  }
  for (ksstd::SignalConnection& subscription : subscriptions) {
    subscription.Disconnect();
  }
}

ksbcommand::BCommand SettingsChangeBroadcaster::MakeChangeCommand(const std::wstring& key,
                                                                   const kssettings::PropertyValue& value,
                                                                   const kssettings::PropertyValue& previous) {
  ksbcommand::BCommand command(ksshared::kControlPropertyChanged, ksshared::kPropertyChangeCommandClass);
  command.SetParamString(ksshared::kParamPropertyKey, key);
  ksbcommand::SetParamAny(command, ksshared::kParamPropertyValue, value, ksshared::kParamPropertyValueKind);
  ksbcommand::SetParamAny(command, ksshared::kParamPropertyPrevious, previous, ksshared::kParamPropertyPreviousKind);
  return command;
}

SettingsChangeBroadcaster::KeyFilter UserSettingsKeysSentToServiceOnly() {
  return [](const std::wstring&, kssettings::PropertyFlags flags) {
    return (flags & ksshared::kFlagSendToService) != 0;
  };
}

}  // namespace ksnetwork
