#pragma once

// The OEM identifier of a branded build, as the settings hold it.

#include <string>

namespace kssystem {
class ISettingsTextReader;
}

namespace ksclientbase {

inline constexpr const wchar_t* kOEMIDSettingKey = L"OEMID";

// The text setting "OEMID"; empty without a settings object.
std::wstring GetOEMID(const kssystem::ISettingsTextReader* settings);

// True when the identifier has one of its two forms' lengths: a UUID text
// (36 characters) or a short code (6).
bool HasValidOEMID(const kssystem::ISettingsTextReader* settings);

}  // namespace ksclientbase
