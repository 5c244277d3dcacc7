#include "system/clientbase/oem_id.h"

#include "system/settings_access.h"

namespace ksclientbase {

std::wstring GetOEMID(const kssystem::ISettingsTextReader* settings) {
  if (settings == nullptr) {
    return {};
  }
  return settings->GetTextSetting(kOEMIDSettingKey);
}

bool HasValidOEMID(const kssystem::ISettingsTextReader* settings) {
  const std::size_t length = GetOEMID(settings).size();
  return length == 36 || length == 6;
}

}  // namespace ksclientbase
