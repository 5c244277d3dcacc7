#include "settings/agent/machine_settings_registrations.h"

#include "base/log_format.h"
#include "settings/core/property_value.h"
#include "settings/core/settings_interfaces.h"
#include "settings/serverenv/server_environment.h"

#include <unistd.h>

namespace MachineSettings {

namespace {

using kssettings::PropertyFlags;
using kssettings::PropertyValue;

// The flag words are part of what other components and the settings file
// rely on: machine settings (0x1), value kind, and the bits 0x8, 0x100,
// 0x400 and 0x40000000 that the settings core passes on unchanged.
constexpr PropertyFlags kAccessGatewayBool = 0x1040000009;
constexpr PropertyFlags kAccessGatewayString = 0x840000009;
constexpr PropertyFlags kPersistedInt = 0x240000109;
constexpr PropertyFlags kPersistedString = 0x840000109;
constexpr PropertyFlags kPersistedInt64WithTwin = 0x40440000109;
constexpr PropertyFlags kTrelbyInt = 0x240000509;
constexpr PropertyFlags kTrelbyString = 0x840000509;

}  // namespace

void RegisterAccessGatewaySettings(kssettings::IPropertyInitialization& settings) {
  settings.RegisterProperty(kEnableAgentlessAccess, false, kAccessGatewayBool);
  settings.RegisterProperty(kAccessGatewayEnrolled, false, kAccessGatewayBool);
  settings.RegisterProperty(kAccessGatewayConfigDataAllocated, false, kAccessGatewayBool);
  settings.RegisterProperty(kAccessGatewayEndpointDataAllocated, false, kAccessGatewayBool);
  settings.RegisterProperty(kPodmanRestApiBaseUrl, L"http://localhost:50000/", kAccessGatewayString);
}

void RegisterRebootSettings(kssettings::IPropertyInitialization& settings) {
  settings.RegisterProperty(kRebootAutostartSet, int32_t{0}, kPersistedInt);
  settings.RegisterProperty(kRebootDesktopFilename, std::wstring(), kPersistedString);
  settings.RegisterProperty(kRebootUndoFlags, int32_t{0}, kPersistedInt);
  settings.RegisterProperty(kLastLogoffTime, int32_t{0}, kPersistedInt);
}

void RegisterTrelbyGatewaySettings(kssettings::IPropertyInitialization& settings) {
  settings.RegisterProperty(ksserverenv::TrelbyGatewayKey(), int32_t{0}, kTrelbyInt);
  settings.RegisterProperty(kTrelbyGatewayCustomHost, std::wstring(), kTrelbyString);
}

void RegisterRestoreSessionSettings(kssettings::IPropertyInitialization& settings) {
  settings.RegisterProperty(kRestoreSessionDoNotify, int32_t{0}, kPersistedInt);
  settings.RegisterProperty(kRestoreSessionNotifyId64, int64_t{0}, kPersistedInt64WithTwin);
  settings.RegisterProperty(kRestoreSessionToken, int32_t{0}, kPersistedInt);
  settings.RegisterProperty(kRestoreSessionTokenTime, std::wstring(), kPersistedString);
  settings.RegisterProperty(kRestoreSessionOwnTsId64, int64_t{0}, kPersistedInt64WithTwin);
  settings.RegisterProperty(kRestoreSessionWinSessionId, int32_t{-1}, kPersistedInt);
  settings.RegisterProperty(kRestoreSessionInstantSupportId, int32_t{0}, kPersistedInt);
  settings.RegisterProperty(kRestoreSessionCustomerSatisfactionId, std::wstring(), kPersistedString);
}

ksclientconnection::ClientConnectionProtocol GetHighestAllowedConnectionProtocol(kssettings::ISettings& settings) {
  using namespace ksclientconnection;
  const int32_t allowed = settings.GetInt(kAllowedConnectionProtocols);
  for (const ClientConnectionProtocol protocol : {Tcp, Port443, HttpFast, Http}) {
    if ((allowed & protocol) != 0) {
      return protocol;
    }
  }
  return HttpFast;
}

}  // namespace MachineSettings

namespace ksclientconnection {

int32_t DefaultAllowedConnectionProtocols() { return Http | HttpFast | Port443 | Tcp; }

ksasiolib::ConnectionProtocol NetworkToConnectionProtocol(ClientConnectionProtocol protocol) {
  switch (protocol) {
    case Http: return ksasiolib::ConnectionProtocol::Http;
    case HttpFast: return ksasiolib::ConnectionProtocol::HttpFast;
    case Port443: return ksasiolib::ConnectionProtocol::Port443;
    case Tcp: return ksasiolib::ConnectionProtocol::Tcp;
  }
  kslogging::Log(kslogging::Error, L"NetworkToConnectionProtocol(): unexpected ClientConnectionProtocol %1%",
                 static_cast<int32_t>(protocol));
  return ksasiolib::ConnectionProtocol::Tcp;
}

int32_t GetClientRoleCode() { return ::geteuid() == 0 ? 430 : 420; }

}  // namespace ksclientconnection

namespace ksinterprocessbase {

void RegisterIpcSettings(kssettings::IPropertyInitialization& settings) {
  settings.RegisterProperty(kIpcPortServiceKey, int32_t{5939}, 0x24000400D);
  settings.RegisterProperty(kSharedMemoryIpcKey, false, 0x1010004109);
  settings.RegisterProperty(kSharedMemoryIpcFallbackKey, true, 0x1010004109);
}

}  // namespace ksinterprocessbase
