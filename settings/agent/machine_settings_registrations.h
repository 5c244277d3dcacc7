#pragma once

// Machine settings that several settings objects register alike, and the
// helpers that interpret the connection-protocol settings.
//
// The network layer's machine settings run all four groups; the agent's
// standalone and user settings run all but the platform API gateway group.
// Each group registers its keys in a fixed order and must run before the
// settings object loads its file.

#include "settings/agent/connection_protocol.h"

#include <cstdint>

namespace kssettings {
class IPropertyInitialization;
class ISettings;
}  // namespace kssettings

namespace MachineSettings {

// Access gateway group.
inline constexpr wchar_t kEnableAgentlessAccess[] = L"EnableAgentlessAccess";
inline constexpr wchar_t kAccessGatewayEnrolled[] = L"AccessGatewayEnrolled";
inline constexpr wchar_t kAccessGatewayConfigDataAllocated[] = L"AccessGatewayConfigDataAllocated";
inline constexpr wchar_t kAccessGatewayEndpointDataAllocated[] = L"AccessGatewayEndpointDataAllocated";
inline constexpr wchar_t kPodmanRestApiBaseUrl[] = L"PodmanRestApiBaseUrl";

// Reboot group: kept so that rewriting the settings file preserves them.
inline constexpr wchar_t kRebootAutostartSet[] = L"Reboot_Autostart_Set";
inline constexpr wchar_t kRebootDesktopFilename[] = L"Reboot_Desktop_Filename";
inline constexpr wchar_t kRebootUndoFlags[] = L"Reboot_Undo_Flags";
inline constexpr wchar_t kLastLogoffTime[] = L"LastLogoffTime";

// Platform API gateway group ("Trelby_Gateway" itself comes from the server
// environment, whose test and regional deployments override its default).
inline constexpr wchar_t kTrelbyGatewayCustomHost[] = L"Trelby_Gateway_CustomHost";

// Restore-session group: what lets a session be announced again after the
// device restarts.
inline constexpr wchar_t kRestoreSessionDoNotify[] = L"Restore_Session_Do_Notify";
inline constexpr wchar_t kRestoreSessionNotifyId64[] = L"Restore_Session_Notify_ID_64";
inline constexpr wchar_t kRestoreSessionToken[] = L"Restore_Session_Token";
inline constexpr wchar_t kRestoreSessionTokenTime[] = L"Restore_Session_Token_Time";
inline constexpr wchar_t kRestoreSessionOwnTsId64[] = L"Restore_Session_Own_TS_ID_64";
inline constexpr wchar_t kRestoreSessionWinSessionId[] = L"Restore_Session_WinSession_Id";
inline constexpr wchar_t kRestoreSessionInstantSupportId[] = L"Restore_Session_InstantSupport_Id";
inline constexpr wchar_t kRestoreSessionCustomerSatisfactionId[] = L"Restore_Session_Customer_Satisfaction_Id";

// Connection-protocol settings; the network layer's machine settings
// register them.
inline constexpr wchar_t kAllowedConnectionProtocols[] = L"AllowedConnectionProtocols";
inline constexpr wchar_t kConnectionProtocol[] = L"ConnectionProtocol";
inline constexpr wchar_t kAllowTCPSessionProtocol[] = L"AllowTCPSessionProtocol";

void RegisterAccessGatewaySettings(kssettings::IPropertyInitialization& settings);
void RegisterRebootSettings(kssettings::IPropertyInitialization& settings);
void RegisterTrelbyGatewaySettings(kssettings::IPropertyInitialization& settings);
void RegisterRestoreSessionSettings(kssettings::IPropertyInitialization& settings);

// The most preferred protocol that "AllowedConnectionProtocols" allows, in the
// order TCP, port 443, fast HTTP, HTTP; fast HTTP when none is allowed.
ksclientconnection::ClientConnectionProtocol GetHighestAllowedConnectionProtocol(kssettings::ISettings& settings);

}  // namespace MachineSettings

namespace ksclientconnection {

// All four protocols.
int32_t DefaultAllowedConnectionProtocols();

// An unknown value is logged and taken as TCP, so the caller can go on.
ksasiolib::ConnectionProtocol NetworkToConnectionProtocol(ClientConnectionProtocol protocol);

// The role code that login and routing commands carry: 430 for a process
// running as root, 420 otherwise.
int32_t GetClientRoleCode();

}  // namespace ksclientconnection

namespace ksinterprocessbase {

inline constexpr wchar_t kIpcPortServiceKey[] = L"IPC_Port_Service";
inline constexpr wchar_t kSharedMemoryIpcKey[] = L"SharedMemoryIPC";
inline constexpr wchar_t kSharedMemoryIpcFallbackKey[] = L"SharedMemoryIPCFallback";

// The IPC settings every settings object of the agent carries: the service's
// IPC port and the two shared-memory switches. Lives with the settings
// registrations because the IPC library sits below the settings layer.
void RegisterIpcSettings(kssettings::IPropertyInitialization& settings);

}  // namespace ksinterprocessbase
