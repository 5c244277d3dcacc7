#pragma once

// The deployment of the cloud services this device talks to.
//
// Start-up chooses the deployment once per process from "ServerEnvironment"
// in the machine settings file (SelectServerEnvironment); until then, and
// whenever the file names no known deployment, the production deployment
// (Global) is in force. Components never see the tables: they take a
// read-only snapshot with CreateServerEnvironment and query it. A snapshot
// keeps the deployment that was current when it was made.
//
// The host names, links and web host sets are deployment data. The built-in
// tables hold placeholders under reserved example domains; a deployment
// supplies its real names in the machine settings file next to
// "ServerEnvironment":
//   "ServerEnvironment\Host_<kind>"          e.g. "ServerEnvironment\Host_WebApi"
//   "ServerEnvironment\RouterHostTemplate"   host-name pattern with "%1%"
//   "ServerEnvironment\URL_WebLinkOne", "ServerEnvironment\URL_WebLinkTwo"
//   "ServerEnvironment\WebHosts"             string vector
// Values that do not have the required form are ignored with a warning.

#include "base/nn.h"
#include "settings/core/property_value.h"
#include "settings/core/settings_domain.h"

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace kssettings {
class IStorage;
}

namespace ksserverenv {

enum EnvironmentKind : int32_t {
  NoEnvironment = 0,
  Global = 1,
  US = 2,
  Vardell = 3,
  Staging = 4,
};

enum EnvironmentHost : int32_t {
  ProfilePicture = 0,
  ProfilePictureDownload = 1,
  ConfigDownload = 2,
  TessalyLink = 3,
  LumetraDownload = 4,
  Download = 5,
  WebApi = 6,
  ScreenSharing = 7,
};

// URL templates with boost.format positional placeholders ("%1%", ...).
enum EnvironmentURL : int32_t {
  WebLinkOne = 0,
  WebLinkTwo = 1,
};

// The record of one deployment. Immutable once published.
struct ServerEnvironmentInfo {
  int32_t kind = Global;
  std::string displayName;
  // Defaults that override the machine settings' registered defaults.
  std::map<std::wstring, kssettings::PropertyValue> defaultSettings;
  // Bare host names: no scheme, no path.
  std::map<int32_t, std::string> hosts;
  std::map<int32_t, std::string> urls;
  // "%1%" stands for the router number; empty: the network layer's own naming.
  std::string routerHostTemplate;
  // A file name as the caller knows it (leading "/") -> the name to use.
  std::map<std::string, std::string> fileNameOverrides;
  std::set<std::string> webHosts;
  bool regional = false;
};

// Every operation is const, free of side effects and safe from any thread.
class IServerEnvironment {
 public:
  virtual ~IServerEnvironment() = default;
  // "global", "us", "vardell" or "staging".
  virtual std::string GetEnvironmentName() const = 0;
  virtual std::string GetDisplayName() const = 0;
  virtual bool IsUsEnvironment() const = 0;
  // A new domain on each call; empty when the deployment overrides nothing.
  virtual std::shared_ptr<kssettings::ISettingsDomain> CreateDefaultSettingsDomain() const = 0;
  // Empty for a kind the deployment does not define.
  virtual std::string GetHost(EnvironmentHost host) const = 0;
  // Surplus arguments are ignored. A kind without a template logs an error
  // and yields an empty string; too few arguments for the template throw
  // boost::io::too_few_args.
  virtual std::string FormatEnvironmentURL(EnvironmentURL kind,
                                           const std::vector<std::string>& arguments) const = 0;
  virtual std::string GetRouterHostTemplate() const = 0;
  virtual std::map<std::string, std::string> GetFileNameOverrides() const = 0;
  virtual std::set<std::string> GetWebHosts() const = 0;
  virtual bool IsRegionalEnvironment() const = 0;
};

// Holds the defaults of the chosen deployment. It ranks above the settings
// object's own defaults domain (priority -1 compares as the largest unsigned
// value), so its values win over the registered defaults but not over
// persisted or enforced values.
class ServerEnvironmentDefaultSettingsDomain : public kssettings::SettingsDomainBase {
 public:
  explicit ServerEnvironmentDefaultSettingsDomain(
      const std::map<std::wstring, kssettings::PropertyValue>& values);
  ~ServerEnvironmentDefaultSettingsDomain() override;
};

class ServerEnvironmentImpl : public IServerEnvironment {
 public:
  explicit ServerEnvironmentImpl(std::shared_ptr<const ServerEnvironmentInfo> info);

  std::string GetEnvironmentName() const override;
  std::string GetDisplayName() const override;
  bool IsUsEnvironment() const override;
  std::shared_ptr<kssettings::ISettingsDomain> CreateDefaultSettingsDomain() const override;
  std::string GetHost(EnvironmentHost host) const override;
  std::string FormatEnvironmentURL(EnvironmentURL kind,
                                   const std::vector<std::string>& arguments) const override;
  std::string GetRouterHostTemplate() const override;
  std::map<std::string, std::string> GetFileNameOverrides() const override;
  std::set<std::string> GetWebHosts() const override;
  bool IsRegionalEnvironment() const override;

 private:
  const std::shared_ptr<const ServerEnvironmentInfo> m_Info;
};

// A snapshot of the current deployment.
ksstd::nn_unique_ptr<IServerEnvironment> CreateServerEnvironment();

// Chooses the deployment from the machine settings storage and makes it
// current. Only the first call in a process has an effect; later calls, with
// whatever storage, change nothing.
void SelectServerEnvironment(const std::shared_ptr<kssettings::IStorage>& storage);

// Case-insensitive "us", "vardell", "staging"; anything else is Global.
EnvironmentKind ParseEnvironmentKind(const std::string& name);

// The built-in record of a deployment (Global for an unknown kind).
ServerEnvironmentInfo GetBuiltInEnvironment(EnvironmentKind kind);

// What SelectServerEnvironment would publish for this storage: the built-in
// record of the deployment it names, with the deployment data it supplies.
// Reads the storage only; changes no process state.
ServerEnvironmentInfo LoadServerEnvironmentInfo(const std::shared_ptr<kssettings::IStorage>& storage);

// Keys of the settings whose defaults a deployment may override.
const std::wstring& TrelbyGatewayKey();
const std::wstring& UseTestMasterKeysKey();
const std::wstring& AuthHostUrlPrefixKey();
const std::wstring& ConsoleUrlPrefixKey();
const std::wstring& KeepAliveServerNameKey();
const std::wstring& ErrorReportingKey();
const std::wstring& HideErrorReportingOptionKey();

}  // namespace ksserverenv
