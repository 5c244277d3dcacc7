#include "testing/agentd/scripted_responder.h"

#include "base/log_format.h"
#include "base/string_conversion.h"
#include "settings/serverenv/json_helper.h"

#include <json/value.h>

#include <cstdio>
#include <fstream>
#include <optional>
#include <sstream>
#include <utility>

namespace kstestdaemon {

namespace {

std::string ToHex(const unsigned char* data, std::uint64_t length) {
  static const char* const kDigits = "0123456789abcdef";
  std::string text;
  for (std::uint64_t i = 0; i < length; ++i) {
    text.push_back(kDigits[data[i] >> 4]);
    text.push_back(kDigits[data[i] & 0xF]);
  }
  return text;
}

std::optional<std::string> FromHex(const std::string& text) {
  if (text.size() % 2 != 0) {
    return std::nullopt;
  }
  std::string bytes;
  for (std::size_t i = 0; i < text.size(); i += 2) {
    unsigned value = 0;
    if (std::sscanf(text.substr(i, 2).c_str(), "%2x", &value) != 1) {
      return std::nullopt;
    }
    bytes.push_back(static_cast<char>(value));
  }
  return bytes;
}

std::optional<Json::Value> ReadScript(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file.is_open()) {
    return std::nullopt;
  }
  Json::Value script;
  std::string error;
  if (!JsonHelper::ReadFromString(file, script, &error) || !script.isObject()) {
    kslogging::Log(kslogging::Error, L"[TestNetwork] The script %1% is not a JSON object: %2%",
                   ksstd::Utf8ToWide(path), ksstd::Utf8ToWide(error));
    return std::nullopt;
  }
  return script;
}

// False (logged) when the value names no known kind.
bool SetParameter(ksbcommand::BCommand& answer, std::uint8_t id, const Json::Value& value) {
  if (!value.isObject() || value.size() != 1) {
    return false;
  }
  const std::string kind = value.getMemberNames().front();
  const Json::Value& v = value[kind];
  if (kind == "u8") {
    answer.SetParamByte(id, static_cast<std::uint8_t>(v.asUInt()));
  } else if (kind == "bool") {
    answer.SetParamBool(id, v.asBool());
  } else if (kind == "i16") {
    answer.SetParamInt16(id, static_cast<std::int16_t>(v.asInt()));
  } else if (kind == "u16") {
    answer.SetParamUInt16(id, static_cast<std::uint16_t>(v.asUInt()));
  } else if (kind == "i32") {
    answer.SetParamInt(id, v.asInt());
  } else if (kind == "u32") {
    answer.SetParamUInt(id, v.asUInt());
  } else if (kind == "i64") {
    answer.SetParamInt64(id, v.asInt64());
  } else if (kind == "u64") {
    answer.SetParamUInt64(id, v.asUInt64());
  } else if (kind == "str") {
    answer.SetParamString(id, ksstd::Utf8ToWide(v.asString()));
  } else if (kind == "utf8") {
    const std::string text = v.asString();
    answer.SetParamBytesOrEmpty(id, text);
  } else if (kind == "hex") {
    const std::optional<std::string> bytes = FromHex(v.asString());
    if (!bytes) {
      return false;
    }
    answer.SetParamBytesOrEmpty(id, *bytes);
  } else {
    return false;
  }
  return true;
}

}  // namespace

ScriptedResponder::ScriptedResponder(std::string scriptPath, std::string logPath)
    : m_ScriptPath(std::move(scriptPath)), m_LogPath(std::move(logPath)) {}

void ScriptedResponder::OnServiceCommand(const ksbcommand::BCommand& request, Reply reply) {
  Record(request);
  const std::optional<Json::Value> script = ReadScript(m_ScriptPath);
  const std::string key =
      std::to_string(request.GetCommandClass()) + "/" + std::to_string(request.GetCommandType());
  if (!script || !script->isMember(key) || !(*script)[key].isObject()) {
    kslogging::Log(kslogging::Info, L"[TestNetwork] No answer scripted for %1%", ksstd::Utf8ToWide(key));
    return;
  }
  const Json::Value& entry = (*script)[key];
  const std::uint8_t type = entry.isMember("type") ? static_cast<std::uint8_t>(entry["type"].asUInt())
                                                   : request.GetCommandType();
  ksbcommand::BCommand answer(type, request.GetCommandClass());
  for (const Json::Value& id : entry["echo"]) {
    const auto param = static_cast<std::uint8_t>(id.asUInt());
    if (const ksbcommand::ParamValue* value = request.FindParam(param)) {
      answer.SetParamValue(param, ksbcommand::ParamValue(*value));
    }
  }
  const Json::Value& params = entry["params"];
  if (params.isObject()) {
    for (const std::string& name : params.getMemberNames()) {
      const int id = std::atoi(name.c_str());
      if (id <= 0 || id > ksbcommand::kLastUnreservedParam || !SetParameter(answer, static_cast<std::uint8_t>(id),
                                                                             params[name])) {
        kslogging::Log(kslogging::Error, L"[TestNetwork] Bad parameter %1% in the answer for %2%",
                       ksstd::Utf8ToWide(name), ksstd::Utf8ToWide(key));
      }
    }
  }
  if (entry.isMember("set") && (!m_SettingsHook || !m_SettingsHook(JsonHelper::WriteToString(entry["set"])))) {
    kslogging::Log(kslogging::Error, L"[TestNetwork] The settings of the answer for %1% were not applied",
                   ksstd::Utf8ToWide(key));
  }
  reply(std::move(answer));
}

void ScriptedResponder::Record(const ksbcommand::BCommand& request) {
  Json::Value line(Json::objectValue);
  line["class"] = request.GetCommandClass();
  line["type"] = request.GetCommandType();
  Json::Value params(Json::objectValue);
  for (const auto& [id, value] : request.GetParams()) {
    if (id > ksbcommand::kLastUnreservedParam) {
      continue;
    }
    Json::Value entry(Json::objectValue);
    const unsigned char* data = value.Data();
    const std::uint64_t length = value.Length();
    entry["hex"] = ToHex(data, length);
    if (length == 1 || length == 2 || length == 4 || length == 8) {
      std::uint64_t number = 0;
      for (std::uint64_t i = length; i > 0; --i) {
        number = (number << 8) | data[i - 1];
      }
      entry[length == 1 ? "u8" : length == 2 ? "u16" : length == 4 ? "u32" : "u64"] = Json::UInt64(number);
    }
    // Only values that can be a wide string are read as one: the getter logs
    // every other value (an empty one, a 4-byte integer) as a critical
    // malformed string in the daemon's log.
    if (length >= 2 && length % 2 == 0 && data[length - 1] == 0 && data[length - 2] == 0) {
      const auto [read, text] = request.GetParamString(id);
      if (read != 0) {
        entry["str"] = ksstd::WideToUtf8(text);
      }
    }
    params[std::to_string(id)] = entry;
  }
  line["params"] = params;
  const std::string text = JsonHelper::WriteToString(line) + "\n";
  std::lock_guard lock(m_LogMutex);
  std::ofstream log(m_LogPath, std::ios::binary | std::ios::app);
  log << text;
}

}  // namespace kstestdaemon
