#pragma once

// Reading the JSON documents that policies of the device management carry.
// Internal to the policy converters of this folder: it brings in jsoncpp.

#include <json/value.h>

#include <cstdint>
#include <optional>
#include <string>

namespace ksshared::policyjson {

// The document when the text is valid UTF-8 text of a JSON object; nothing
// for anything else (including a JSON array or a bare value, whose members
// could not be looked up).
std::optional<Json::Value> ParseObject(const std::wstring& text);

// The member when the object has it (a null member counts as present).
const Json::Value* Find(const Json::Value& document, const char* member);

// An integer within 32-bit range; a real number without fraction in that
// range counts, booleans and numeric strings do not.
std::optional<int32_t> GetInt(const Json::Value& document, const char* member);

// A JSON string as wide text; invalid UTF-8 gives the empty text.
std::optional<std::wstring> GetString(const Json::Value& document, const char* member);

}  // namespace ksshared::policyjson
