#include "wire/sessionprotocol/meeting_access_control.h"

#include "base/log_format.h"
#include "base/string_conversion.h"
#include "wire/bcommand.h"

#include <exception>

namespace ksrouterapi::MeetingCommands {

AccessControl::AccessControl(std::uint8_t mode) : m_Mode(mode), m_Access(Preset(mode)) {}

AccessControl::AccessControl(std::uint8_t paramId, const ksbcommand::BCommand& command) {
  ReadFromBCommand(paramId, command);
}

AccessControl::AccessBytes AccessControl::Preset(std::uint8_t mode) {
  switch (mode) {
    case kModeNone:
      return {0, 0, 0, 0, 0, 0, 0, 0};
    case kModeDefault:
      return {0, 1, 1, 1, 1, 1, 1, 0};
    default:
      return {1, 1, 1, 1, 1, 1, 1, 1};
  }
}

std::uint8_t AccessControl::GetAccess(std::int32_t index) const {
  if (index < 0 || static_cast<std::size_t>(index) >= kAccessCount) {
    return 0;
  }
  return m_Access[static_cast<std::size_t>(index)];
}

void AccessControl::SetAccess(std::int32_t index, std::uint8_t value) {
  if (index < 0 || static_cast<std::size_t>(index) >= kAccessCount) {
    return;
  }
  m_Access[static_cast<std::size_t>(index)] = value;
}

void AccessControl::Normalize() {
  if (m_Mode != kModeCustom) {
    return;
  }
  if (m_Access == Preset(kModeNone)) {
    m_Mode = kModeNone;
  } else if (m_Access == Preset(kModeDefault)) {
    m_Mode = kModeDefault;
  }
}

void AccessControl::WriteToBCommand(std::uint8_t paramId, ksbcommand::BCommand& target) const {
  ksbcommand::BCommand nested(kWireCommandType);
  for (std::size_t i = 0; i < kAccessCount; ++i) {
    nested.SetParamByte(static_cast<std::uint8_t>(kFirstAccessParam + i), m_Access[i]);
  }
  target.SetParamByteArray(paramId, nested.Serialize());
}

void AccessControl::ReadFromBCommand(std::uint8_t paramId, const ksbcommand::BCommand& command) {
  // Mode 3 stands for "being read": its preset is the all-ones set that
  // stays when the parameter is missing or broken.
  m_Mode = 3;
  m_Access = Preset(m_Mode);
  if (command.HasParam(paramId)) {
    ksbcommand::BCommand nested;
    bool parsed = false;
    try {
      nested.DeserializeBuffer(command.GetParamByteArray(paramId));
      parsed = true;
    } catch (const std::exception& e) {
      kslogging::Log(kslogging::Error, L"%1% exception: %2%",
                     L"ksrouterapi::MeetingCommands::AccessControl.ReadFromBCommand", ksstd::Utf8ToWide(e.what()));
    }
    if (parsed) {
      for (std::size_t i = 0; i < kAccessCount; ++i) {
        const auto [length, value] = nested.GetParamByte(static_cast<std::uint8_t>(kFirstAccessParam + i));
        if (length != 0) {
          m_Access[i] = value;
        }
      }
    }
  }
  m_Mode = kModeCustom;
  Normalize();
}

}  // namespace ksrouterapi::MeetingCommands
