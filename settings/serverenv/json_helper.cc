#include "settings/serverenv/json_helper.h"

#include "base/exception.h"
#include "base/logging.h"
#include "base/string_conversion.h"

#include <json/reader.h>
#include <json/value.h>
#include <json/writer.h>

#include <cmath>
#include <cstdio>
#include <istream>
#include <sstream>

namespace JsonHelper {

namespace {

// The member itself, or null when the value is not an object, lacks the member
// or holds null there: every reader treats those three alike.
const Json::Value* FindMember(const Json::Value& value, const std::string& name) {
  if (!value.isObject()) {
    return nullptr;
  }
  const Json::Value* member = value.find(name.data(), name.data() + name.size());
  if (member == nullptr || member->isNull()) {
    return nullptr;
  }
  return member;
}

// jsoncpp 1.9.5 calls any real within range convertible to an integer and
// truncates it; newer releases demand an integral value. A fractional member
// is mistyped, not a number to round, so the stricter rule applies here.
bool IsFractional(const Json::Value& member) {
  if (member.type() != Json::realValue) {
    return false;
  }
  const double real = member.asDouble();
  return std::trunc(real) != real;
}

[[noreturn]] void ThrowCouldNotRead(const std::string& name) {
  throw ksstd::CException(L"Could not read " + ksstd::Utf8ToWide(name));
}

}  // namespace

std::optional<bool> TryGetBool(const Json::Value& value, const std::string& name) {
  const Json::Value* member = FindMember(value, name);
  if (member == nullptr || !member->isBool()) {
    return std::nullopt;
  }
  return member->asBool();
}

std::optional<int32_t> TryGetInt(const Json::Value& value, const std::string& name) {
  const Json::Value* member = FindMember(value, name);
  if (member == nullptr || IsFractional(*member) || !member->isConvertibleTo(Json::intValue) ||
      member->asInt64() > INT32_MAX) {
    return std::nullopt;
  }
  return static_cast<int32_t>(member->asInt());
}

std::optional<uint64_t> TryGetUInt64(const Json::Value& value, const std::string& name) {
  const Json::Value* member = FindMember(value, name);
  if (member == nullptr || IsFractional(*member)) {
    return std::nullopt;
  }
  // Values above the 32-bit range are not "convertible to unsigned" in
  // jsoncpp's sense, yet a 64-bit reader must take them.
  const bool usable = member->isConvertibleTo(Json::uintValue) || member->type() == Json::uintValue ||
                      (member->type() == Json::intValue && member->asInt64() >= 0);
  if (!usable) {
    return std::nullopt;
  }
  return static_cast<uint64_t>(member->asUInt64());
}

std::optional<std::string> TryGetString(const Json::Value& value, const std::string& name) {
  const Json::Value* member = FindMember(value, name);
  if (member == nullptr || !member->isString()) {
    return std::nullopt;
  }
  return member->asString();
}

int32_t GetInt(const Json::Value& value, const std::string& name) {
  const std::optional<int32_t> result = TryGetInt(value, name);
  if (!result) {
    ThrowCouldNotRead(name);
  }
  return *result;
}

std::string GetString(const Json::Value& value, const std::string& name) {
  std::optional<std::string> result = TryGetString(value, name);
  if (!result) {
    ThrowCouldNotRead(name);
  }
  return std::move(*result);
}

bool ReadFromString(std::istream& input, Json::Value& value, std::string* error, bool allowDuplicateKeys) {
  Json::CharReaderBuilder builder;
  Json::CharReaderBuilder::strictMode(&builder.settings_);
  // Deep nesting costs parser stack; nothing this system reads needs more.
  builder["stackLimit"] = 100;
  builder["allowComments"] = true;
  if (allowDuplicateKeys) {
    builder["rejectDupKeys"] = false;
  }

  std::string errors;
  try {
    if (Json::parseFromStream(builder, input, &value, &errors)) {
      return true;
    }
  } catch (const std::exception& e) {
    if (kslogging::ShouldLog(kslogging::Error)) {
      kslogging::WriteLogException(L"JsonHelper::ReadFromString(): Could not parse given input", e);
    }
    // The parser throws instead of collecting a message (nesting limit), so
    // the caller would otherwise learn nothing about why the text failed.
    if (errors.empty()) {
      errors = e.what();
    }
  }
  if (error != nullptr) {
    *error = errors;
  }
  return false;
}

bool ReadFromString(const std::string& text, Json::Value& value, std::string* error, bool allowDuplicateKeys) {
  std::istringstream input(text);
  return ReadFromString(input, value, error, allowDuplicateKeys);
}

std::string WriteToString(const Json::Value& value) {
  Json::StreamWriterBuilder builder;
  builder["indentation"] = "";
  return Json::writeString(builder, value);
}

std::string EscapeString(const std::string& text, bool addQuotes) {
  std::string out;
  out.reserve(text.size() + 2);
  if (addQuotes) {
    out += '"';
  }
  for (const char c : text) {
    switch (c) {
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      case '"': out += "\\\""; break;
      case '/': out += "\\/"; break;
      case '\\': out += "\\\\"; break;
      default:
        if (static_cast<unsigned char>(c) < 0x20) {
          // A raw control character makes the whole document invalid JSON.
          char escaped[8];
          std::snprintf(escaped, sizeof(escaped), "\\u%04x", static_cast<unsigned>(static_cast<unsigned char>(c)));
          out += escaped;
        } else {
          out += c;
        }
        break;
    }
  }
  if (addQuotes) {
    out += '"';
  }
  return out;
}

}  // namespace JsonHelper
