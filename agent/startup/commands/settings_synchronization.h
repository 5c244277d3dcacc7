#pragma once

// Keeps a command-line process's settings object in step with the running
// daemon: the daemon sends every change of a property it shares with other
// processes as a control command (class 1, type 3; encoding in
// settings/shared/property_change_command.h), and this handler applies it
// to the command's settings object.
//
// A change is applied only when
//   - it comes from the daemon itself (sender type: the service or the
//     framework; the daemon's IPC door stamps the sender of every routed
//     command with the type its connection announced, and a command-line
//     process cannot announce either of these),
//   - its key is registered here and shared between processes (secrets and
//     process-local keys never are), and
//   - its value decodes to a defined value of the kind it claims.
// Anything else is logged and dropped. Applying does not offer the change
// back to the daemon (ISettings::ApplyPropertyChange).
//
// Life cycle: Create -> AttachTo(ipc) (may be called again with the same
// object; the dispatcher keeps one registration per handler) -> the handler
// leaves when its last owner drops it. Commands arrive on the IPC object's
// strand; the settings object notifies its observers there.

#include "ipc/command_dispatcher.h"

#include <memory>

namespace ksinterprocessbase {
class IInterProcessBase;
}
namespace kssettings {
class ISettings;
}

namespace ksvornick {

class SettingsSynchronizationHandler final : public ksinterprocessbase::IpcCommandHandlerBase,
                                             public std::enable_shared_from_this<SettingsSynchronizationHandler> {
 public:
  // settings must not be null (std::invalid_argument).
  static std::shared_ptr<SettingsSynchronizationHandler> Create(std::shared_ptr<kssettings::ISettings> settings);

  // Registers for class 1, type 3 on the IPC object; null is ignored.
  void AttachTo(const std::shared_ptr<ksinterprocessbase::IInterProcessBase>& ipc);

  void GetCommandsToRegister(CommandsToRegister& commands) override;
  // True for every settings change (applied or dropped), false for other
  // commands.
  bool HandleIpcCommand(const std::shared_ptr<ksbcommand::BCommand>& command) override;

  const std::shared_ptr<kssettings::ISettings>& GetSettings() const { return m_Settings; }

 private:
  explicit SettingsSynchronizationHandler(std::shared_ptr<kssettings::ISettings> settings);

  const std::shared_ptr<kssettings::ISettings> m_Settings;
};

}  // namespace ksvornick
