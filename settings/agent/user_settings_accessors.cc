#include "settings/agent/user_settings_accessors.h"

#include "base/exception.h"
#include "base/log_format.h"
#include "settings/agent/client_settings_keys.h"
#include "settings/agent/user_settings.h"
#include "settings/clientbase/application_type.h"
#include "settings/clientbase/srp_verifier_record.h"
#include "settings/core/settings_interfaces.h"
#include "system/strings/string_table.h"

#include <boost/format.hpp>

#include <array>
#include <mutex>
#include <utility>

namespace ksshared {

namespace {

const wchar_t* const kAccessorZRWPasswordKey = ksclientsettings::kZRWPasswordData;
const wchar_t* const kAccessorConsoleUrlPrefixKey = ksclientsettings::kConsoleUrlPrefix;
constexpr int32_t kAccessorConsoleUrlTextId = 269;

// Placeholders for the labels of the vendor's server environments: the
// real labels are deployment data.
const std::array<const wchar_t*, 22> kConsoleEnvironmentLabels = {
    L"console",       L"console-env1",  L"console-env2",  L"console-env3",  L"console-env4",
    L"console-env5",  L"console-env6",  L"console-env7",  L"console-env8",  L"console-env9",
    L"console-env10", L"console-env11", L"console-env12", L"console-env13", L"console-env14",
    L"console-env15", L"console-env16", L"console-env17", L"console-env18", L"console-env19",
    L"console-env20", L"console-env21",
};

std::mutex g_ProcessUserSettingsMutex;
std::shared_ptr<kssettings::ISettings> g_ProcessUserSettings;

}  // namespace

void SetProcessUserSettings(const std::shared_ptr<kssettings::ISettings>& settings) {
  std::shared_ptr<kssettings::ISettings> previous;
  {
    std::lock_guard lock(g_ProcessUserSettingsMutex);
    previous = std::exchange(g_ProcessUserSettings, settings);
  }
  // The previous object, if this was its last owner, ends outside our lock.
}

std::shared_ptr<kssettings::ISettings> GetProcessUserSettings() {
  std::lock_guard lock(g_ProcessUserSettingsMutex);
  return g_ProcessUserSettings;
}

bool AutoRecordingSettings::Get(uint32_t /*session*/, bool& autoRecord, std::wstring& path) {
  autoRecord = false;
  path.clear();
  if (ksclientbase::IsApplicationTypeIn_2_3_5_6() && kslogging::ShouldLog(kslogging::Verbose)) {
    kslogging::Log(kslogging::Verbose,
                   L"AutoRecordingSettings: Kestrune not installed, auto recording of incoming sessions is "
                   L"disabled.");
  }
  return false;
}

std::pair<TByteArrayPtrTuple, TByteArrayPtrTuple> UserSettings::GetZRWPassword() {
  const std::pair<TByteArrayPtrTuple, TByteArrayPtrTuple> empty{TByteArrayPtrTuple(0, nullptr),
                                                                TByteArrayPtrTuple(0, nullptr)};
  // Only the customised ad-hoc support edition (type 3) keeps this record.
  if (!ksclientbase::IsApplicationTypeIn_2_3() || !ksclientbase::IsApplicationTypeIn_3_12_24()) {
    return empty;
  }
  const std::shared_ptr<kssettings::ISettings> settings = GetProcessUserSettings();
  if (!settings) {
    return empty;
  }
  const TByteArrayPtrTuple stored = settings->GetByteArrayPtrTuple(kAccessorZRWPasswordKey);
  if (ksstd::IsByteArrayTupleEmpty(stored)) {
    return empty;
  }
  try {
    // The same two-part form as the password verifier record.
    return ksclientbase::CSRPPasswordHelper::ReadVerifierRecord(stored);
  } catch (const ksstd::SerializationException&) {
    kslogging::Log(kslogging::Error, L"UserSettings.GetZRWPassword: password could not be deserialized");
    return empty;
  }
}

std::optional<std::wstring> GetConsoleEnvironmentLabel(uint32_t environment) {
  if (environment >= kConsoleEnvironmentLabels.size()) {
    return std::nullopt;
  }
  return std::wstring(kConsoleEnvironmentLabels[environment]);
}

std::wstring GetDefaultConsoleUrlPrefix() { return GetConsoleEnvironmentLabel(0).value_or(std::wstring()); }

std::wstring GetConsoleUrlPrefix() {
  const std::shared_ptr<kssettings::ISettings> settings = GetProcessUserSettings();
  const uint32_t environment = settings ? settings->GetUInt(kAccessorConsoleUrlPrefixKey) : 0;
  if (environment != 0) {
    if (std::optional<std::wstring> label = GetConsoleEnvironmentLabel(environment)) {
      return *label;
    }
  }
  return GetDefaultConsoleUrlPrefix();
}

std::wstring FormatWJXUrl(const std::wstring& urlTemplate) {
  const std::wstring effective = urlTemplate.empty() ? GetTextById(kAccessorConsoleUrlTextId) : urlTemplate;
  try {
    return (boost::wformat(effective) % GetConsoleUrlPrefix()).str();
  } catch (const boost::io::format_error& error) {
    kslogging::Log(kslogging::Error, L"Error when formatting WJX URL: %1%", std::string(error.what()));
    return std::wstring();
  }
}

bool SetSettingIfChanged(const std::wstring& key, const kssettings::PropertyValue& value,
                         kssettings::PropertyChangedBy changedBy) {
  const std::shared_ptr<kssettings::ISettings> settings = GetProcessUserSettings();
  if (!settings || settings->IsPropertyEnforced(key) || settings->GetValue(key) == value) {
    return false;
  }
  settings->SetPropertyValueInternal(key, value, false, changedBy);
  return true;
}

}  // namespace ksshared
