#include "testing/agentd/scripted_settings.h"

#include "base/log_format.h"
#include "base/string_conversion.h"
#include "settings/agent/user_settings_accessors.h"
#include "settings/core/settings_interfaces.h"
#include "settings/serverenv/json_helper.h"

#include <json/value.h>

#include <cstdint>
#include <fstream>
#include <memory>
#include <sstream>

namespace kstestdaemon {

namespace {

bool Apply(kssettings::ISettings& settings, const Json::Value& values) {
  for (const std::string& name : values.getMemberNames()) {
    const std::wstring key = ksstd::Utf8ToWide(name);
    const Json::Value& value = values[name];
    kssettings::PropertyValue converted;
    if (value.isBool()) {
      converted = kssettings::PropertyValue(value.asBool());
    } else if (value.isInt()) {
      converted = kssettings::PropertyValue(static_cast<std::int32_t>(value.asInt()));
    } else if (value.isString()) {
      converted = kssettings::PropertyValue(ksstd::Utf8ToWide(value.asString()));
    }
    if (!converted.IsDefined() || !settings.IsPropertyRegistered(key)) {
      kslogging::Log(kslogging::Error, L"[TestNetwork] Cannot set %1%", key);
      continue;
    }
    settings.SetPropertyValueInternal(key, converted, false, kssettings::PropertyChangedBy::Logic);
  }
  return true;
}

}  // namespace

bool ApplyDaemonSettings(const std::string& json) {
  Json::Value values;
  std::istringstream in(json);
  if (!JsonHelper::ReadFromString(in, values, nullptr) || !values.isObject()) {
    return false;
  }
  const std::shared_ptr<kssettings::ISettings> settings = ksshared::GetProcessUserSettings();
  return settings && Apply(*settings, values);
}

bool ApplyScriptedState(const std::string& scriptPath) {
  const std::shared_ptr<kssettings::ISettings> settings = ksshared::GetProcessUserSettings();
  if (!settings) {
    return false;
  }
  std::ifstream file(scriptPath, std::ios::binary);
  Json::Value script;
  if (file.is_open() && JsonHelper::ReadFromString(file, script, nullptr) && script.isObject() &&
      script["state"].isObject()) {
    Apply(*settings, script["state"]);
  }
  return true;
}

}  // namespace kstestdaemon
