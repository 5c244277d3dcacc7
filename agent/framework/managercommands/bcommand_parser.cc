#include "agent/framework/managercommands/bcommand_parser.h"

#include "base/log_format.h"
#include "settings/serverenv/json_helper.h"
#include "wire/bcommand.h"

#include <json/value.h>

#include <string>
#include <tuple>

namespace ksvornick::ManagerCommandHandler {

namespace {

constexpr wchar_t kParserPrefix[] = L"[Vornick] BCommandParser::ParseSendMonitoringDataRequest";

constexpr uint8_t kParamCommandVersion = 1;
constexpr uint8_t kParamMessageType = 2;
constexpr uint8_t kParamDataProtocol = 3;
constexpr uint8_t kParamData = 4;

// A parameter of another length than 4 reads as 0.
uint32_t ReadUInt(const ksbcommand::BCommand& command, uint8_t id) { return std::get<1>(command.GetParamUInt(id)); }

}  // namespace

bool BCommandParser::ParseSendMonitoringDataRequest(const ksbcommand::BCommand& command, uint32_t& messageType,
                                                    Json::Value& document) {
  if (!command.HasParam(kParamDataProtocol)) {
    kslogging::Log(kslogging::Error, L"%1%: Missing data protocol type.", kParserPrefix);
    return false;
  }
  if (!command.HasParam(kParamMessageType)) {
    kslogging::Log(kslogging::Error, L"%1%: Missing message type.", kParserPrefix);
    return false;
  }
  if (!command.HasParam(kParamData)) {
    kslogging::Log(kslogging::Error, L"%1%: Missing data.", kParserPrefix);
    return false;
  }
  if (ReadUInt(command, kParamDataProtocol) != kJsonDataProtocol) {
    kslogging::Log(kslogging::Error, L"%1%: Data protocol type is not JSON.", kParserPrefix);
    return false;
  }
  if (ReadUInt(command, kParamCommandVersion) != kCommandVersion) {
    kslogging::Log(kslogging::Error, L"%1%: Command version is not One.", kParserPrefix);
    return false;
  }
  messageType = ReadUInt(command, kParamMessageType);
  if (messageType != kMonitoringDataMessageType) {
    kslogging::Log(kslogging::Error, L"%1%: Data message type is not supported: %2% .", kParserPrefix, messageType);
    return false;
  }
  const auto [length, text] = command.GetParamRawString(kParamData);
  if (text.empty()) {
    kslogging::Log(kslogging::Error, L"%1%: Monitoring data is empty.", kParserPrefix);
    return false;
  }
  if (text.size() > kMaxDocumentBytes) {
    kslogging::Log(kslogging::Error, L"%1%: Monitoring data is too large: %2% bytes, at most %3% are accepted.",
                   kParserPrefix, text.size(), kMaxDocumentBytes);
    return false;
  }
  // Duplicate members are taken as the reader has always taken them (the
  // last one counts); the nesting depth is bounded by the helper.
  Json::Value parsed;
  if (!JsonHelper::ReadFromString(text, parsed, nullptr, true)) {
    kslogging::Log(kslogging::Error, L"%1%: Invalid json format in message.", kParserPrefix);
    return false;
  }
  if (!parsed.isObject()) {
    kslogging::Log(kslogging::Error, L"%1%: Json is not an object.", kParserPrefix);
    return false;
  }
  document = std::move(parsed);
  return true;
}

}  // namespace ksvornick::ManagerCommandHandler
