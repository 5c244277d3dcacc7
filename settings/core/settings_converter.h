#pragma once

// The common base of remote-setting converters: a table from remote names to
// local keys and the plain one-to-one translation. Concrete converters fill
// the table in their constructors and override Convert for the names that
// need reshaping, falling back to this class for the rest.

#include "settings/core/property_value.h"
#include "settings/core/settings_interfaces.h"

#include <cstdint>
#include <map>
#include <string>

namespace kssettings {

class SettingsConverterBase : public ISettingsConverter {
 public:
  SettingsConverterBase();
  ~SettingsConverterBase() override;

  // One triple (local key, value unchanged, enforced unchanged) for a known
  // remote name; empty otherwise. The value's kind is not checked. Lookup is
  // exact and case-sensitive.
  ConversionResult Convert(const std::wstring& remoteName, const PropertyValue& value,
                           bool enforced) override;
  // The context is not used here; it reaches the three-argument form.
  ConversionResult Convert(const std::wstring& remoteName, const PropertyValue& value,
                           bool enforced, int64_t context) override;

  // For the constructors of concrete converters. A later call for the same remote name replaces its key. A remote name
  // that is not valid UTF-8 is stored as the empty name.
  void AddConversion(const std::string& remoteName, const std::wstring& localKey);

 private:
  std::map<std::wstring, std::wstring> m_Conversions;
};

}  // namespace kssettings
