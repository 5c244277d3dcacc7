#include "settings/core/settings_converter.h"

#include "base/string_conversion.h"

namespace kssettings {

SettingsConverterBase::SettingsConverterBase() = default;
SettingsConverterBase::~SettingsConverterBase() = default;

ConversionResult SettingsConverterBase::Convert(const std::wstring& remoteName,
                                                const PropertyValue& value, bool enforced) {
  ConversionResult result;
  auto it = m_Conversions.find(remoteName);
  if (it != m_Conversions.end()) {
    result.emplace_back(it->second, value, enforced);
  }
  return result;
}

ConversionResult SettingsConverterBase::Convert(const std::wstring& remoteName,
                                                const PropertyValue& value, bool enforced,
                                                int64_t /*context*/) {
  return Convert(remoteName, value, enforced);
}

void SettingsConverterBase::AddConversion(const std::string& remoteName,
                                          const std::wstring& localKey) {
  m_Conversions[ksstd::Utf8ToWideChecked(remoteName, false)] = localKey;
}

}  // namespace kssettings
