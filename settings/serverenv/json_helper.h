#pragma once

// Turning JSON text into jsoncpp values and back, and reading typed members of
// JSON objects without repeating type checks at every call site. Callers that
// work with the values include <json/value.h> themselves; this header keeps
// jsoncpp out of everything that only passes values along.
//
// The optional readers yield nothing unless the value is an object that has
// the member, the member is not null and it has the wanted type. A member of
// the wrong type is treated as absent, never converted forcibly; conversions
// that jsoncpp itself considers exact (true or 3.0 as an integer) are taken.

#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>

namespace Json {
class Value;
}

namespace JsonHelper {

std::optional<bool> TryGetBool(const Json::Value& value, const std::string& name);
// Members above 2147483647 are absent rather than truncated.
std::optional<int32_t> TryGetInt(const Json::Value& value, const std::string& name);
// Negative members are absent rather than wrapped.
std::optional<uint64_t> TryGetUInt64(const Json::Value& value, const std::string& name);
std::optional<std::string> TryGetString(const Json::Value& value, const std::string& name);

// For members that must be present: throw ksstd::CException
// "Could not read <name>" when the member is missing, null or mistyped.
int32_t GetInt(const Json::Value& value, const std::string& name);
std::string GetString(const Json::Value& value, const std::string& name);

// Strict parsing (the root must be an object or an array, nothing may follow
// it, duplicate keys are refused unless allowed) with comments accepted and
// nesting limited to 100 levels. On failure returns false and, when `error`
// is given, stores the parser's explanation there.
bool ReadFromString(std::istream& input, Json::Value& value, std::string* error = nullptr,
                    bool allowDuplicateKeys = false);
bool ReadFromString(const std::string& text, Json::Value& value, std::string* error = nullptr,
                    bool allowDuplicateKeys = false);

// Compact: one line, no indentation.
std::string WriteToString(const Json::Value& value);

// JSON escapes for text built by hand; bytes of multi-byte UTF-8 sequences
// and control characters without a short escape are copied unchanged.
std::string EscapeString(const std::string& text, bool addQuotes);

}  // namespace JsonHelper
