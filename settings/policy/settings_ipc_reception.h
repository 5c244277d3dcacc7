#pragma once

// Applies policy commands received over IPC to one settings object.
//
//   type 82 ('R')  ADD          parameter 1 = serialised container: its two
//                               domains go to Settings::AddDomains
//   type 83 ('S')  UPDATE       the same through Settings::UpdateDomains,
//                               which replaces the domains of the UUID
//   type 84 ('T')  REMOVE       parameter 1 = UUID (16 bytes): the policy's
//                               domains are removed
//   type 96 ('`')  SYNCHRONISE  parameter 1 = serialised container: each
//                               entry that differs from its key's current
//                               value is written as a plain value
// all in command class 1.
//
// A container entry goes through the settings object's converter; each
// property it becomes lands in the "Enforced" domain when the converter marks
// it enforced, else in the "Defaults" domain, and only when the property is
// registered as remoteable. SYNCHRONISE writes keys as they are.
//
// The receiver only applies; whoever registers it for IPC decides which
// connections may send these commands (settings changes are accepted only
// from the network side or administrator-verified connections).
//
// Runs on the dispatching thread and keeps no state beside the weak
// reference; the settings object guards its own domains. Logs never carry
// the value of a property whose flags mark it encrypted or protected.

#include "settings/core/settings_domain.h"
#include "settings/core/property_value.h"

#include <cstdint>
#include <memory>
#include <vector>

namespace ksbcommand {
class BCommand;
}  // namespace ksbcommand

namespace kssettings {
class Settings;
}  // namespace kssettings

namespace kshelper {

class SettingsIPCContainer;

inline constexpr uint8_t kSettingsIPCCommandClass = 1;
inline constexpr uint8_t kSettingsIPCAddPolicy = 82;
inline constexpr uint8_t kSettingsIPCUpdatePolicy = 83;
inline constexpr uint8_t kSettingsIPCRemovePolicy = 84;
inline constexpr uint8_t kSettingsIPCSynchronise = 96;

// Property attribute bit of the settings that a policy may set.
inline constexpr kssettings::PropertyFlags kPropertyRemoteable = 0x20000000;

class ISettingsIPCReception {
 public:
  virtual ~ISettingsIPCReception() = default;
  // True when the command is one of the four above and the settings object
  // is still there, also when its content was refused (logged at Error,
  // nothing changed); false otherwise, with nothing changed.
  virtual bool HandleIpcCommand(const std::shared_ptr<ksbcommand::BCommand>& command) = 0;
};

class SettingsIPCReception : public ISettingsIPCReception {
 public:
  explicit SettingsIPCReception(std::weak_ptr<kssettings::Settings> settings);
  ~SettingsIPCReception() override;

  bool HandleIpcCommand(const std::shared_ptr<ksbcommand::BCommand>& command) override;

 private:
  // The "Enforced" domain first, then the "Defaults" one, both with the
  // container's name, priority and UUID.
  static std::vector<kssettings::ISettingsDomainPtr> GenerateDomainsWithPolicyData(
      kssettings::Settings& settings, const SettingsIPCContainer& container);

  const std::weak_ptr<kssettings::Settings> m_Settings;
};

}  // namespace kshelper
