#include "agent/framework/statistics/device_id.h"

#include "settings/core/settings_interfaces.h"

namespace ksvornickstatistics {

namespace {

constexpr const wchar_t* kDeviceIdKeys[] = {L"ClientIdOfSession_64", L"ClientID_64"};

}  // namespace

std::uint64_t ReadDeviceId(kssettings::ISettings& settings) {
  for (const wchar_t* key : kDeviceIdKeys) {
    if (settings.IsPropertyRegistered(key)) {
      if (const std::int64_t value = settings.GetInt64(key); value > 0) {
        return static_cast<std::uint64_t>(value);
      }
    }
  }
  for (const wchar_t* key : kDeviceIdKeys) {
    if (settings.IsPropertyRegistered(key)) {
      if (const std::int32_t value = settings.GetLegacyInt(key); value > 0) {
        return static_cast<std::uint64_t>(value);
      }
    }
  }
  return 0;
}

}  // namespace ksvornickstatistics
