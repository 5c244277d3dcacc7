#include "agent/startup/commands/settings_synchronization.h"

#include "base/log_format.h"
#include "base/string_conversion.h"
#include "ipc/inter_process_base.h"
#include "settings/agent/user_settings.h"
#include "settings/core/settings_interfaces.h"
#include "settings/shared/property_change_command.h"
#include "wire/bcommand.h"

#include <optional>
#include <stdexcept>
#include <utility>

namespace ksvornick {

namespace {

// Ahead of the IPC object's own handling of type 3, which drops it.
constexpr std::int32_t kPriority = 4;

bool IsFromDaemon(std::uint32_t sender) {
  return sender == ksinterprocessbase::kProcessTypeService || sender == ksinterprocessbase::kProcessTypeFramework;
}

}  // namespace

std::shared_ptr<SettingsSynchronizationHandler> SettingsSynchronizationHandler::Create(
    std::shared_ptr<kssettings::ISettings> settings) {
  if (!settings) {
    throw std::invalid_argument("SettingsSynchronizationHandler needs a settings object");
  }
  return std::shared_ptr<SettingsSynchronizationHandler>(new SettingsSynchronizationHandler(std::move(settings)));
}

SettingsSynchronizationHandler::SettingsSynchronizationHandler(std::shared_ptr<kssettings::ISettings> settings)
    : m_Settings(std::move(settings)) {}

void SettingsSynchronizationHandler::AttachTo(const std::shared_ptr<ksinterprocessbase::IInterProcessBase>& ipc) {
  if (!ipc) {
    return;
  }
  RegisterForCommands(std::weak_ptr<IpcCommandHandlerBase>(shared_from_this()), ipc);
}

void SettingsSynchronizationHandler::GetCommandsToRegister(CommandsToRegister& commands) {
  commands[ksinterprocessbase::kControlCommandClass][kPriority].insert(ksshared::kControlPropertyChanged);
}

bool SettingsSynchronizationHandler::HandleIpcCommand(const std::shared_ptr<ksbcommand::BCommand>& command) {
  if (!command || command->GetCommandClass() != ksinterprocessbase::kControlCommandClass ||
      command->GetCommandType() != ksshared::kControlPropertyChanged) {
    return false;
  }
  const auto [hasKey, key] = command->GetParamString(ksshared::kParamPropertyKey);
  const auto [hasSender, sender] = command->GetParamInt(ksinterprocessbase::kParamSenderType);
  const std::uint32_t senderType = hasSender != 0 ? static_cast<std::uint32_t>(sender) : 0;
  if (!IsFromDaemon(senderType)) {
    kslogging::Log(kslogging::Warning, L"[SettingsSync] Change of %1% from sender %2% dropped: not the daemon", key,
                   senderType);
    return true;
  }
  if (hasKey == 0 || key.empty()) {
    return true;
  }
  const kssettings::PropertyFlags flags = m_Settings->GetPropertyFlags(key);
  if (!ksshared::IsInterProcessProperty(key, flags)) {
    // Unregistered keys (flags 0) end here too: this process has no use for
    // them, and the settings object would not keep them.
    kslogging::Log(kslogging::Verbose, L"[SettingsSync] Change of %1% dropped: key not shared", key);
    return true;
  }
  const std::optional<kssettings::PropertyValue> value =
      ksbcommand::GetParamAny(*command, ksshared::kParamPropertyValue, ksshared::kParamPropertyValueKind);
  const std::optional<kssettings::PropertyValue> previous =
      ksbcommand::GetParamAny(*command, ksshared::kParamPropertyPrevious, ksshared::kParamPropertyPreviousKind);
  if (!value || !value->IsDefined() || !previous) {
    kslogging::Log(kslogging::Warning, L"[SettingsSync] Change of %1% dropped: malformed value", key);
    return true;
  }
  try {
    m_Settings->ApplyPropertyChange(key, *previous, *value);
  } catch (const std::exception& error) {
    // A handler on the IPC strand must not let an exception escape.
    kslogging::Log(kslogging::Error, L"[SettingsSync] Change of %1% could not be applied: %2%", key,
                   ksstd::Utf8ToWide(error.what()));
  }
  return true;
}

}  // namespace ksvornick
