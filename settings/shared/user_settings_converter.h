#pragma once

// Turns one policy pushed by the device management into the user settings
// that carry it. Most policies map one to one onto a user setting through the
// base table; a few carry a preset number, a JSON document or an access-
// control text that expands into several settings.
//
// A JSON policy whose text does not parse, or whose top level is not an
// object, converts to nothing: the settings keep their values. The same holds
// for an outgoing access-control policy that does not parse, so a broken
// policy never opens outgoing connections. A policy value of the wrong kind
// for one of the reshaped names throws std::bad_variant_access.
//
// Holds no mutable state after construction; several threads may convert at
// once.

#include "settings/core/settings_converter.h"

#include <string>

namespace ksshared {

class UserSettingsConverter : public kssettings::SettingsConverterBase {
 public:
  UserSettingsConverter();
  ~UserSettingsConverter() override;

  using kssettings::SettingsConverterBase::Convert;
  // The reshaped names first; when they produce nothing (or the name is not
  // one of them) the one-to-one table decides.
  kssettings::ConversionResult Convert(const std::wstring& remoteName, const kssettings::PropertyValue& value,
                                       bool enforced) override;

  // "AccessControlOutgoing": the access-control type and, for Custom, the
  // outgoing item keys, then "AccessControl\AC_AllowOutgoingConnections".
  // Nothing when the text is not an access-control policy.
  static kssettings::ConversionResult ParseOutgoingRCAccessControls(const kssettings::PropertyValue& value,
                                                                    bool enforced);
};

}  // namespace ksshared
