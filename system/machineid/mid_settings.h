#pragma once

// The settings keys the machine identity owns, and their registration. The
// settings live in a higher layer, which hands a settings object in through
// the registration interface.

#include "system/settings_access.h"

namespace ksmid {

inline constexpr wchar_t kMIDVersionKey[] = L"MIDVersion";
inline constexpr wchar_t kMIDBetaVersionKey[] = L"MIDBetaVersion";
inline constexpr wchar_t kMIDAttractionGUIDKey[] = L"MIDAttractionGUID";
inline constexpr wchar_t kMIDAttractionGUIDBackupKey[] = L"MIDAttractionGUIDBackup";
inline constexpr wchar_t kMIDInitiativeGUIDKey[] = L"MIDInitiativeGUID";
inline constexpr wchar_t kMIDForceUpdateKey[] = L"MIDForceUpdate";
inline constexpr wchar_t kCompanyDeploymentIDKey[] = L"CompanyDeploymentID";

// Registers the seven MID keys. Called for the agent's standalone settings,
// the framework's user settings and the network side's machine settings.
void RegisterMIDSettings(kssystem::ISettingsKeyRegistration& settings);

}  // namespace ksmid
