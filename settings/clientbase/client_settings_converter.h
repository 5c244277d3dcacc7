#pragma once

// Turns the client-side policies pushed by the device management into local
// settings. Most policy names map one to one onto a settings key; some carry
// a number that is recoded, and some carry a JSON text that expands into
// several settings (allow and deny lists, Wake-on-LAN, incoming access
// control).
//
// A policy whose JSON text does not parse, or whose top level is not an
// object, converts to nothing: the settings keep their values. A policy value
// of the wrong kind for a recoded name throws std::bad_variant_access.
//
// Holds no mutable state after construction; several threads may convert at
// once.

#include "settings/core/settings_converter.h"

#include <string>

namespace Json {
class Value;
}

namespace ksclientbase {

class RCAccessControl;

class ClientSettingsConverter : public kssettings::SettingsConverterBase {
 public:
  ClientSettingsConverter();
  ~ClientSettingsConverter() override;

  using kssettings::SettingsConverterBase::Convert;
  kssettings::ConversionResult Convert(const std::wstring& remoteName, const kssettings::PropertyValue& value,
                                       bool enforced) override;

  // "AccessControlIncoming": the access-control type and, for Custom, the
  // item keys, then "Security_AcceptIncoming". Nothing when the policy has
  // no "AccessType".
  static kssettings::ConversionResult ParseIncomingRCAccessControls(const kssettings::PropertyValue& value,
                                                                    bool enforced);
  // Reads an access-control policy into a record the caller has prepared.
  // False, with the record unchanged, when the text is not a JSON object or
  // has no "AccessType".
  static bool ParseRCAccessControlJson(const std::wstring& json, RCAccessControl& record);

  // List readers of a JSON object's member. A member that is absent or not an
  // array gives an empty list; elements of the wrong type are skipped with a
  // warning.
  static kssettings::TStringVector ParseVectorOfStrings(const Json::Value& document, const std::string& member);
  static TIntVector ParseVectorOfIntegers(const Json::Value& document, const std::string& member);
  // Strings, and non-negative whole numbers below 2^64 as their text.
  static kssettings::TStringVector ParseVectorOfValuesIntoStrings(const Json::Value& document,
                                                                  const std::string& member);
};

}  // namespace ksclientbase
