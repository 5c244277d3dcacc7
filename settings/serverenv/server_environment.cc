#include "settings/serverenv/server_environment.h"

#include "base/log_format.h"
#include "base/logging.h"
#include "base/string_conversion.h"
#include "settings/core/storage_interface.h"

#include <boost/format.hpp>
#include <boost/uuid/nil_generator.hpp>

#include <atomic>
#include <initializer_list>
#include <locale>
#include <mutex>
#include <optional>
#include <utility>

namespace ksserverenv {

namespace {

const wchar_t kEnvironmentKey[] = L"ServerEnvironment";
const wchar_t kOverridePrefix[] = L"ServerEnvironment\\";

const char* const kHostNames[] = {
    "ProfilePicture", "ProfilePictureDownload", "ConfigDownload", "TessalyLink",
    "LumetraDownload", "Download",              "WebApi",         "ScreenSharing",
};

// Deployment data. The real names belong to whoever operates the cloud and
// come from the settings file; these placeholders only keep every record
// complete and of the right form. Reserved example domains never resolve to
// a third party.
struct DeploymentData {
  const char* domain;
  const char* linkOne;
  const char* linkTwo;
  const char* routerHostTemplate;
  std::initializer_list<const char*> webHostPrefixes;
};

const DeploymentData& DataOf(EnvironmentKind kind) {
  static const DeploymentData global{
      "cloud.example.com", "101", "102", "",
      {"account", "account-eu", "account-login", "configdl", "feedback", "service", "service-eu",
       "service-relay", "service-status", "static", "www", "www-eu"}};
  static const DeploymentData us{"us.cloud.example.com", "201", "201", "router%1%.us.cloud.example.com",
                                 {"account", "configdl", "feedback", "service", "www"}};
  static const DeploymentData vardell{
      "vardell.cloud.example.net", "301", "302", "",
      {"account", "account-login", "configdl", "feedback", "service", "service-relay", "static",
       "static-cdn", "www", "www-preview"}};
  static const DeploymentData staging{"staging.cloud.example.org", "401", "402", "",
                                      {"account", "configdl", "feedback", "service", "static", "www"}};
  switch (kind) {
    case US: return us;
    case Vardell: return vardell;
    case Staging: return staging;
    default: return global;
  }
}

std::map<std::wstring, kssettings::PropertyValue> DefaultsOf(EnvironmentKind kind) {
  switch (kind) {
    case US:
      return {{TrelbyGatewayKey(), int32_t{16}},        {UseTestMasterKeysKey(), false},
              {AuthHostUrlPrefixKey(), int32_t{10}},    {ConsoleUrlPrefixKey(), int32_t{18}},
              {ErrorReportingKey(), int32_t{1}},        {HideErrorReportingOptionKey(), true}};
    case Vardell:
      return {{TrelbyGatewayKey(), int32_t{1}},
              {UseTestMasterKeysKey(), true},
              {AuthHostUrlPrefixKey(), int32_t{1}},
              {ConsoleUrlPrefixKey(), int32_t{1}}};
    case Staging:
      return {{TrelbyGatewayKey(), int32_t{3}},
              {UseTestMasterKeysKey(), true},
              {AuthHostUrlPrefixKey(), int32_t{4}},
              {ConsoleUrlPrefixKey(), int32_t{1}}};
    default:
      return {};
  }
}

const char* DisplayNameOf(EnvironmentKind kind) {
  switch (kind) {
    case US: return "US";
    case Vardell: return "Vardell";
    case Staging: return "Staging";
    default: return "Global";
  }
}

bool IsBareHostName(const std::string& host) {
  if (host.empty() || host.size() > 253 || host.front() == '.' || host.front() == '-' ||
      host.back() == '.' || host.back() == '-' || host.find("..") != std::string::npos) {
    return false;
  }
  for (const char c : host) {
    const bool letterOrDigit = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (!letterOrDigit && c != '.' && c != '-') {
      return false;
    }
  }
  return true;
}

// The router number is the only thing the keep-alive client puts in.
bool IsRouterHostTemplate(const std::string& pattern) {
  if (pattern.find("%1%") == std::string::npos) {
    return false;
  }
  std::string sample = pattern;
  for (std::size_t at = sample.find("%1%"); at != std::string::npos; at = sample.find("%1%", at)) {
    sample.replace(at, 3, "1");
  }
  return IsBareHostName(sample);
}

bool IsLinkTemplate(const std::string& url) {
  if (url.rfind("https://", 0) != 0) {
    return false;
  }
  for (const char c : url) {
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) {
      return false;
    }
  }
  try {
    boost::format parsed(url);
    return true;
  } catch (const boost::io::format_error&) {
    return false;
  }
}

void WarnIgnored(const std::wstring& key) {
  kslogging::Log(kslogging::Warning, L"ServerEnvironment: ignoring %1%, which does not have the required form",
                 key);
}

std::optional<std::string> LoadText(kssettings::IStorage& storage, const std::wstring& key) {
  const std::optional<std::wstring> value = storage.LoadString(key);
  if (!value || value->empty()) {
    return std::nullopt;
  }
  std::string text = ksstd::WideToUtf8Checked(*value, false);
  if (text.empty()) {
    WarnIgnored(key);
    return std::nullopt;
  }
  return text;
}

void ApplyDeploymentData(kssettings::IStorage& storage, ServerEnvironmentInfo& info) {
  for (int32_t host = ProfilePicture; host <= ScreenSharing; ++host) {
    const std::wstring key = kOverridePrefix + std::wstring(L"Host_") + ksstd::Utf8ToWide(kHostNames[host]);
    if (std::optional<std::string> text = LoadText(storage, key)) {
      if (IsBareHostName(*text)) {
        info.hosts[host] = std::move(*text);
      } else {
        WarnIgnored(key);
      }
    }
  }
  const std::pair<EnvironmentURL, const wchar_t*> links[] = {{WebLinkOne, L"URL_WebLinkOne"},
                                                             {WebLinkTwo, L"URL_WebLinkTwo"}};
  for (const auto& [kind, name] : links) {
    const std::wstring key = kOverridePrefix + std::wstring(name);
    if (std::optional<std::string> text = LoadText(storage, key)) {
      if (IsLinkTemplate(*text)) {
        info.urls[kind] = std::move(*text);
      } else {
        WarnIgnored(key);
      }
    }
  }
  {
    const std::wstring key = kOverridePrefix + std::wstring(L"RouterHostTemplate");
    if (std::optional<std::string> text = LoadText(storage, key)) {
      if (IsRouterHostTemplate(*text)) {
        info.routerHostTemplate = std::move(*text);
      } else {
        WarnIgnored(key);
      }
    }
  }
  {
    const std::wstring key = kOverridePrefix + std::wstring(L"WebHosts");
    if (const std::optional<kssettings::TStringVector> hosts = storage.LoadStringVector(key)) {
      std::set<std::string> webHosts;
      bool valid = !hosts->empty();
      for (const std::wstring& host : *hosts) {
        std::string text = ksstd::WideToUtf8Checked(host, false);
        valid = valid && IsBareHostName(text);
        webHosts.insert(std::move(text));
      }
      if (valid) {
        info.webHosts = std::move(webHosts);
      } else {
        WarnIgnored(key);
      }
    }
  }
}

// The current deployment. A function-local static, so that code running
// during static initialisation of other files already finds Global.
std::atomic<std::shared_ptr<const ServerEnvironmentInfo>>& CurrentEnvironment() {
  static std::atomic<std::shared_ptr<const ServerEnvironmentInfo>> current{
      std::make_shared<const ServerEnvironmentInfo>(GetBuiltInEnvironment(Global))};
  return current;
}

}  // namespace

ServerEnvironmentInfo GetBuiltInEnvironment(EnvironmentKind kind) {
  if (kind != US && kind != Vardell && kind != Staging) {
    kind = Global;
  }
  const DeploymentData& data = DataOf(kind);
  const std::string domain = data.domain;

  ServerEnvironmentInfo info;
  info.kind = kind;
  info.displayName = DisplayNameOf(kind);
  info.defaultSettings = DefaultsOf(kind);
  const char* const hostPrefixes[] = {"profilepicture", "profilepicture-download", "configdl", "link",
                                      "ar-download",    "download",                "webapi",   "screensharing"};
  for (int32_t host = ProfilePicture; host <= ScreenSharing; ++host) {
    info.hosts[host] = std::string(hostPrefixes[host]) + "." + domain;
  }
  info.urls[WebLinkOne] = "https://www." + domain + "/link/?url=" + data.linkOne;
  info.urls[WebLinkTwo] = "https://www." + domain + "/link/?url=" + data.linkTwo;
  info.routerHostTemplate = data.routerHostTemplate;
  if (kind == US) {
    info.fileNameOverrides["/environment.json"] = "/environment.native-us.json";
  }
  for (const char* prefix : data.webHostPrefixes) {
    info.webHosts.insert(std::string(prefix) + "." + domain);
  }
  info.regional = kind == US;
  return info;
}

EnvironmentKind ParseEnvironmentKind(const std::string& name) {
  std::string lower = name;
  const std::locale locale;
  for (char& c : lower) {
    c = std::tolower(c, locale);
  }
  if (lower == "us") {
    return US;
  }
  if (lower == "vardell") {
    return Vardell;
  }
  if (lower == "staging") {
    return Staging;
  }
  return Global;
}

ServerEnvironmentInfo LoadServerEnvironmentInfo(const std::shared_ptr<kssettings::IStorage>& storage) {
  if (!storage || !storage->IsAccessible()) {
    return GetBuiltInEnvironment(Global);
  }
  EnvironmentKind kind = Global;
  if (const std::optional<std::wstring> value = storage->LoadString(kEnvironmentKey); value && !value->empty()) {
    kind = ParseEnvironmentKind(ksstd::WideToUtf8Checked(*value, false));
  }
  ServerEnvironmentInfo info = GetBuiltInEnvironment(kind);
  ApplyDeploymentData(*storage, info);
  return info;
}

void SelectServerEnvironment(const std::shared_ptr<kssettings::IStorage>& storage) {
  static std::once_flag once;
  std::call_once(once, [&storage] {
    CurrentEnvironment().store(std::make_shared<const ServerEnvironmentInfo>(LoadServerEnvironmentInfo(storage)));
  });
}

ksstd::nn_unique_ptr<IServerEnvironment> CreateServerEnvironment() {
  return ksstd::nn_make_unique<ServerEnvironmentImpl>(CurrentEnvironment().load());
}

ServerEnvironmentImpl::ServerEnvironmentImpl(std::shared_ptr<const ServerEnvironmentInfo> info)
    : m_Info(info ? std::move(info) : std::make_shared<const ServerEnvironmentInfo>(GetBuiltInEnvironment(Global))) {}

std::string ServerEnvironmentImpl::GetEnvironmentName() const {
  switch (m_Info->kind) {
    case US: return "us";
    case Vardell: return "vardell";
    case Staging: return "staging";
    default: return "global";
  }
}

std::string ServerEnvironmentImpl::GetDisplayName() const { return m_Info->displayName; }

bool ServerEnvironmentImpl::IsUsEnvironment() const { return m_Info->kind == US; }

std::shared_ptr<kssettings::ISettingsDomain> ServerEnvironmentImpl::CreateDefaultSettingsDomain() const {
  if (m_Info->defaultSettings.empty()) {
    return nullptr;
  }
  return std::make_shared<ServerEnvironmentDefaultSettingsDomain>(m_Info->defaultSettings);
}

std::string ServerEnvironmentImpl::GetHost(EnvironmentHost host) const {
  const auto it = m_Info->hosts.find(host);
  return it == m_Info->hosts.end() ? std::string() : it->second;
}

std::string ServerEnvironmentImpl::FormatEnvironmentURL(EnvironmentURL kind,
                                                        const std::vector<std::string>& arguments) const {
  const auto it = m_Info->urls.find(kind);
  if (it == m_Info->urls.end()) {
    if (kslogging::ShouldLog(kslogging::Error)) {
      kslogging::WriteLog(kslogging::PrettyFunctionName(__PRETTY_FUNCTION__) + L": URL not specified in environment!",
                          kslogging::Error);
    }
    return std::string();
  }
  boost::format format(it->second);
  format.exceptions(boost::io::all_error_bits ^ boost::io::too_many_args_bit);
  for (const std::string& argument : arguments) {
    format % argument;
  }
  return format.str();
}

std::string ServerEnvironmentImpl::GetRouterHostTemplate() const { return m_Info->routerHostTemplate; }

std::map<std::string, std::string> ServerEnvironmentImpl::GetFileNameOverrides() const {
  return m_Info->fileNameOverrides;
}

std::set<std::string> ServerEnvironmentImpl::GetWebHosts() const { return m_Info->webHosts; }

bool ServerEnvironmentImpl::IsRegionalEnvironment() const { return m_Info->regional; }

ServerEnvironmentDefaultSettingsDomain::ServerEnvironmentDefaultSettingsDomain(
    const std::map<std::wstring, kssettings::PropertyValue>& values)
    : kssettings::SettingsDomainBase(kssettings::Defaults, "Default Domain ServerEnvironment",
                                     static_cast<uint32_t>(-1), boost::uuids::nil_uuid()) {
  for (const auto& [key, value] : values) {
    SetValue(key, value);
  }
}

ServerEnvironmentDefaultSettingsDomain::~ServerEnvironmentDefaultSettingsDomain() = default;

const std::wstring& TrelbyGatewayKey() {
  static const std::wstring key = L"Trelby_Gateway";
  return key;
}
const std::wstring& UseTestMasterKeysKey() {
  static const std::wstring key = L"UseTestMasterKeys";
  return key;
}
const std::wstring& AuthHostUrlPrefixKey() {
  static const std::wstring key = L"AuthHostUrlPrefix";
  return key;
}
const std::wstring& ConsoleUrlPrefixKey() {
  static const std::wstring key = L"ConsoleUrlPrefix";
  return key;
}
const std::wstring& KeepAliveServerNameKey() {
  static const std::wstring key = L"KeepAliveServerName";
  return key;
}
const std::wstring& ErrorReportingKey() {
  static const std::wstring key = L"ErrorReporting";
  return key;
}
const std::wstring& HideErrorReportingOptionKey() {
  static const std::wstring key = L"HideErrorReportingOption";
  return key;
}

}  // namespace ksserverenv
