#pragma once

// The value kinds of the generated settings tables (user_settings_defaults.tsv
// and client_settings.tsv), and the value a kind registers with when its row
// gives no default.

#include "settings/core/property_value.h"

#include <cstdint>

namespace ksvornick {

enum class SettingValueKind : uint8_t {
  Bool,
  Int32,
  Int64,
  Double,
  String,
  ByteArray,
  IntVector,
  StringVector,
  ByteArrayVector,
};

// false, 0, 0.0, the empty string, the empty byte array or the empty list.
inline kssettings::PropertyValue ZeroValueOf(SettingValueKind kind) {
  switch (kind) {
    case SettingValueKind::Bool: return false;
    case SettingValueKind::Int32: return int32_t{0};
    case SettingValueKind::Int64: return int64_t{0};
    case SettingValueKind::Double: return 0.0;
    case SettingValueKind::String: return std::wstring();
    case SettingValueKind::ByteArray: return TByteArrayPtrTuple(0, nullptr);
    case SettingValueKind::IntVector: return TIntVector();
    case SettingValueKind::StringVector: return kssettings::TStringVector();
    case SettingValueKind::ByteArrayVector: return kssettings::TByteArrayVector();
  }
  return {};
}

}  // namespace ksvornick
