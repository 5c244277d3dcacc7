#include "system/machineid/mid_settings.h"

namespace ksmid {

void RegisterMIDSettings(kssystem::ISettingsKeyRegistration& settings) {
  settings.RegisterIntSetting(kMIDVersionKey, 0, 0x240002601);
  settings.RegisterIntSetting(kMIDBetaVersionKey, 0, 0x240000321);
  settings.RegisterTextSetting(kMIDAttractionGUIDKey, std::wstring(), 0x840002605);
  settings.RegisterTextSetting(kMIDAttractionGUIDBackupKey, std::wstring(), 0x840000705);
  settings.RegisterTextSetting(kMIDInitiativeGUIDKey, std::wstring(), 0x840002605);
  settings.RegisterIntSetting(kMIDForceUpdateKey, 0, 0x240002205);
  settings.RegisterTextSetting(kCompanyDeploymentIDKey, std::wstring(), 0x840002605);
}

}  // namespace ksmid
