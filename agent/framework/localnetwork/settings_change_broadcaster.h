#pragma once

// Tells the command-line processes connected to the daemon about changes of
// the daemon's settings, so that a command waiting for a setting (unmanage)
// sees the daemon's value. A followed settings object's change of a
// property shared between processes (ksshared::IsInterProcessProperty: no
// secret, no process-local key) becomes a control command (class 1, type 3;
// key, new value and previous value as settings/shared/property_change_command.h
// encodes them) handed to the send function.
//
// SendCurrentValues() sends, for a command-line process that just
// connected, every followed property whose value differs from its default:
// the command read the settings files, which lack what the daemon keeps in
// memory only.
//
// States: following (after construction; Follow() adds objects) -> stopped
// (Stop() or destruction: the subscriptions are released, and no send
// starts afterwards). Thread-safe. The send function runs on the thread
// that changed the setting, with no lock of this object held; it must not
// block for long.

#include "settings/core/property_value.h"

#include <functional>
#include <memory>
#include <string>

namespace ksbcommand {
class BCommand;
}
namespace kssettings {
class ISettings;
}

namespace ksnetwork {

class SettingsChangeBroadcaster {
 public:
  using Send = std::function<void(ksbcommand::BCommand& command)>;
  // Narrows the keys followed; true keeps the key.
  using KeyFilter = std::function<bool(const std::wstring& key, kssettings::PropertyFlags flags)>;

  explicit SettingsChangeBroadcaster(Send send);
  ~SettingsChangeBroadcaster();
  SettingsChangeBroadcaster(const SettingsChangeBroadcaster&) = delete;
  SettingsChangeBroadcaster& operator=(const SettingsChangeBroadcaster&) = delete;

  // Subscribes to the changes of the shared properties registered in
  // `settings` now that pass `filter` (none: all of them); SendCurrentValues
  // covers every shared property of it. Null, or a call after Stop(), does
  // nothing. Following an object twice sends its changes twice.
  void Follow(const std::shared_ptr<kssettings::ISettings>& settings, KeyFilter filter = {});
  void SendCurrentValues();
  void Stop();

  // The change command for `key` with the value it has now and `previous`.
  static ksbcommand::BCommand MakeChangeCommand(const std::wstring& key, const kssettings::PropertyValue& value,
                                                const kssettings::PropertyValue& previous);

 private:
  struct State;
  const std::shared_ptr<State> m_State;
};

// The filter for the agent's user settings object, which offers most of its
// shared changes to the other processes itself: only the keys it sends to
// the network side alone are left to the broadcaster, so that no change
// reaches a command-line process twice.
SettingsChangeBroadcaster::KeyFilter UserSettingsKeysSentToServiceOnly();

}  // namespace ksnetwork
