#include "settings/policy/settings_ipc_reception.h"

#include "base/log_format.h"
#include "base/uuid_text.h"
#include "settings/core/settings_object.h"
#include "settings/policy/settings_ipc_container.h"
#include "settings/shared/property_change_command.h"
#include "wire/bcommand.h"

#include <boost/uuid/uuid.hpp>

#include <optional>
#include <sstream>
#include <string>

namespace kshelper {

namespace {

using kssettings::PropertyFlags;
using kssettings::PropertyValue;

constexpr uint8_t kParamPayload = 1;

const wchar_t* CommandName(uint8_t commandType) {
  switch (commandType) {
    case kSettingsIPCAddPolicy: return L"ADD";
    case kSettingsIPCUpdatePolicy: return L"UPDATE";
    case kSettingsIPCRemovePolicy: return L"REMOVE";
    default: return L"SYNCHRONISE";
  }
}

// The settings object as the command log lines show it: every registered
// property with its current value. The whole text goes to the log at Info,
// so the values of encrypted and protected properties (passwords of the
// remote-desktop, VNC and proxy settings among them) are replaced.
std::wstring SettingsLogText(kssettings::Settings& settings) {
  std::wostringstream out;
  out << settings.GetSettingsTypeName() << L" '" << settings.GetName() << L"'";
  settings.EnumerateProperties(
      [&settings, &out](const std::wstring& key, PropertyFlags flags, const PropertyValue& value) {
        out << L"\n\t" << key << L": ";
        if ((flags & ksshared::kPropertySecretMask) != 0) {
          out << L"<hidden>";
        } else {
          out << kssettings::PropertyValueToDumpText(value);
        }
        if (settings.IsPropertyEnforced(key)) {
          out << L" (enforced)";
        }
      },
      false);
  return out.str();
}

void LogHandled(uint8_t commandType, kssettings::Settings& settings) {
  if (!kslogging::ShouldLog(kslogging::Info)) {
    return;
  }
  const wchar_t* format = nullptr;
  switch (commandType) {
    case kSettingsIPCAddPolicy: format = L"SettingsIPCReception receive a ADD policy command : %1%"; break;
    case kSettingsIPCUpdatePolicy: format = L"SettingsIPCReception receive a UPDATE policy command : %1%"; break;
    case kSettingsIPCRemovePolicy: format = L"SettingsIPCReception receive a REMOVE policy command : %1%"; break;
    default: format = L"SettingsIPCReception receive a SYNCHRONISE Settings command : %1%"; break;
  }
  kslogging::Log(kslogging::Info, format, SettingsLogText(settings));
}

void LogRefused(uint8_t commandType, const wchar_t* reason) {
  kslogging::Log(kslogging::Error, L"SettingsIPCReception: %1% command refused: %2%", CommandName(commandType),
                 reason);
}

// The container of an ADD, UPDATE or SYNCHRONISE command; nullopt (logged)
// when it is missing or does not parse.
std::optional<SettingsIPCContainer> ReadContainer(const ksbcommand::BCommand& command) {
  const ksbcommand::ParamValue* payload = command.FindParam(kParamPayload);
  if (payload == nullptr || payload->Length() == 0) {
    LogRefused(command.GetCommandType(), L"no container in parameter 1");
    return std::nullopt;
  }
  std::optional<SettingsIPCContainer> container =
      SettingsIPCContainerTryDeserialize(command.GetParam(kParamPayload));
  if (!container) {
    LogRefused(command.GetCommandType(), L"the container in parameter 1 does not parse");
  }
  return container;
}

}  // namespace

SettingsIPCReception::SettingsIPCReception(std::weak_ptr<kssettings::Settings> settings)
    : m_Settings(std::move(settings)) {}

SettingsIPCReception::~SettingsIPCReception() = default;

bool SettingsIPCReception::HandleIpcCommand(const std::shared_ptr<ksbcommand::BCommand>& command) {
  if (!command) {
    return false;
  }
  const std::shared_ptr<kssettings::Settings> settings = m_Settings.lock();
  if (!settings || command->GetCommandClass() != kSettingsIPCCommandClass) {
    return false;
  }
  const uint8_t type = command->GetCommandType();
  switch (type) {
    case kSettingsIPCAddPolicy:
    case kSettingsIPCUpdatePolicy: {
      const std::optional<SettingsIPCContainer> container = ReadContainer(*command);
      if (!container) {
        return true;
      }
      // The settings object's own defaults domain has the nil UUID: an update
      // or a later removal under that UUID would take every registered
      // default with it.
      if (container->GetUuid().is_nil()) {
        LogRefused(type, L"the policy has the nil UUID");
        return true;
      }
      const std::vector<kssettings::ISettingsDomainPtr> domains =
          GenerateDomainsWithPolicyData(*settings, *container);
      if (type == kSettingsIPCAddPolicy) {
        settings->AddDomains(domains);
      } else {
        settings->UpdateDomains(domains);
      }
      break;
    }
    case kSettingsIPCRemovePolicy: {
      const auto [length, uuid] = command->GetParamUUID(kParamPayload);
      if (length == 0) {
        LogRefused(type, L"parameter 1 is not a 16-byte UUID");
        return true;
      }
      if (uuid.is_nil()) {
        LogRefused(type, L"the policy has the nil UUID");
        return true;
      }
      settings->RemoveDomains(uuid);
      break;
    }
    case kSettingsIPCSynchronise: {
      const std::optional<SettingsIPCContainer> container = ReadContainer(*command);
      if (!container) {
        return true;
      }
      container->VisitEntries([&settings](const std::wstring& key, const PropertyValue& value, uint8_t) {
        const PropertyValue current = settings->GetValue(key);
        if (current != value) {
          settings->ApplyPropertyChange(key, current, value);
        }
      });
      break;
    }
    default:
      return false;
  }
  LogHandled(type, *settings);
  return true;
}

std::vector<kssettings::ISettingsDomainPtr> SettingsIPCReception::GenerateDomainsWithPolicyData(
    kssettings::Settings& settings, const SettingsIPCContainer& container) {
  const std::optional<boost::uuids::uuid>& versionId = container.GetVersionId();
  kslogging::Log(kslogging::Verbose, L"SettingsIPCReception::GenerateDomainsWithPolicyData: UUID= %1%, Version ID= %2%",
                 ksstd::UuidToString(container.GetUuid(), ksstd::kUuidDashed),
                 versionId ? ksstd::UuidToString(*versionId, ksstd::kUuidDashed) : std::wstring(L"NULL"));

  const auto priority = static_cast<uint32_t>(container.GetPriority());
  auto enforced = std::make_shared<kssettings::SettingsDomainBase>(kssettings::Enforced, container.GetName(), priority,
                                                                   container.GetUuid());
  auto defaults = std::make_shared<kssettings::SettingsDomainBase>(kssettings::Defaults, container.GetName(), priority,
                                                                   container.GetUuid());
  container.VisitEntries([&](const std::wstring& key, const PropertyValue& value, uint8_t flag) {
    for (const auto& [name, converted, isEnforced] : settings.Convert(key, value, flag != 0)) {
      if ((settings.GetPropertyFlags(name) & kPropertyRemoteable) == 0) {
        kslogging::Log(kslogging::Error,
                       L"SettingsIPCReception: Tried to add the property '%1%' to a domain that is not marked as "
                       L"remoteable ",
                       name);
        continue;
      }
      (isEnforced ? enforced : defaults)->SetValue(name, converted);
    }
  });
  return {enforced, defaults};
}

}  // namespace kshelper
