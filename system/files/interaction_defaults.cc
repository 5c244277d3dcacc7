#include "system/files/interaction_defaults.h"

#include "base/text_format.h"

namespace ksclientbase {

namespace {

// Values A to G follow the mode (192 to 198).
constexpr std::uint8_t kParamMode = 191;

constexpr std::uint8_t kNestedCommandType = 11;
constexpr std::uint8_t kNestedCommandClass = 6;
constexpr std::uint8_t kNestedParamVersion = 101;
constexpr std::uint32_t kNestedVersion = 3;
constexpr std::uint8_t kNestedParamMarker = 100;
constexpr std::uint8_t kNestedMarker = 239;

constexpr std::uint32_t kChangeableMode = 2;

}  // namespace

CInteractionDefaults::CInteractionDefaults(std::uint32_t mode) { SetDefaults(mode); }

CInteractionDefaults::CInteractionDefaults(const ksbcommand::BCommand& command) { ReadFromCommand(command); }

CInteractionDefaults::CInteractionDefaults(std::uint8_t parameter, const ksbcommand::BCommand& command) {
  ReadNested(parameter, command);
}

void CInteractionDefaults::SetDefaults(std::uint32_t mode) {
  m_Mode = mode;
  if (mode == 0) {
    m_ValueA = 2;
    m_ValueB = m_ValueC = m_ValueD = m_ValueE = m_ValueF = 0;
    m_ValueG = 2;
  } else {
    m_ValueA = m_ValueB = m_ValueC = m_ValueD = m_ValueE = m_ValueF = m_ValueG = 1;
  }
}

void CInteractionDefaults::SetIfChangeable(std::uint32_t& field, std::uint32_t value) {
  if (m_Mode == kChangeableMode) {
    field = value;
  }
}

void CInteractionDefaults::SetValueA(std::uint32_t value) { SetIfChangeable(m_ValueA, value); }
void CInteractionDefaults::SetValueB(std::uint32_t value) { SetIfChangeable(m_ValueB, value); }
void CInteractionDefaults::SetValueC(std::uint32_t value) { SetIfChangeable(m_ValueC, value); }
void CInteractionDefaults::SetValueD(std::uint32_t value) { SetIfChangeable(m_ValueD, value); }
void CInteractionDefaults::SetValueE(std::uint32_t value) { SetIfChangeable(m_ValueE, value); }
void CInteractionDefaults::SetValueF(std::uint32_t value) { SetIfChangeable(m_ValueF, value); }
void CInteractionDefaults::SetValueG(std::uint32_t value) { SetIfChangeable(m_ValueG, value); }

void CInteractionDefaults::WriteToCommand(ksbcommand::BCommand& command) const {
  const std::uint32_t fields[] = {m_Mode, m_ValueA, m_ValueB, m_ValueC, m_ValueD, m_ValueE, m_ValueF, m_ValueG};
  for (std::uint8_t i = 0; i < std::size(fields); ++i) {
    command.SetParamUInt(static_cast<std::uint8_t>(kParamMode + i), fields[i]);
  }
}

void CInteractionDefaults::ReadFromCommand(const ksbcommand::BCommand& command) {
  SetDefaults(1);
  m_Mode = 0;
  std::uint32_t* const fields[] = {&m_Mode,   &m_ValueA, &m_ValueB, &m_ValueC,
                                   &m_ValueD, &m_ValueE, &m_ValueF, &m_ValueG};
  for (std::uint8_t i = 0; i < std::size(fields); ++i) {
    const auto [length, value] = command.GetParamUInt(static_cast<std::uint8_t>(kParamMode + i));
    if (length == sizeof(std::uint32_t)) {
      *fields[i] = value;
    }
  }
}

void CInteractionDefaults::ReadNested(std::uint8_t parameter, const ksbcommand::BCommand& command) {
  if (!command.HasParam(parameter)) {
    return;
  }
  ksbcommand::BCommand nested;
  if (nested.TryDeserializeAll(command.GetParamByteArray(parameter))) {
    ReadFromCommand(nested);
  }
}

void CInteractionDefaults::WriteNested(std::uint8_t parameter, ksbcommand::BCommand& target) const {
  ksbcommand::BCommand nested(kNestedCommandType, kNestedCommandClass);
  nested.SetParamUInt(kNestedParamVersion, kNestedVersion);
  nested.SetParamByte(kNestedParamMarker, kNestedMarker);
  WriteToCommand(nested);
  target.SetParamByteArray(parameter, nested.Serialize());
}

std::wstring CInteractionDefaults::ToString() const {
  return ksstd::Format(L"CInteractionDefaults = (%1%) [ %2%,%3%,%4%,%5%,%6%,%7%,%8%]", m_Mode, m_ValueC, m_ValueA,
                       m_ValueF, m_ValueE, m_ValueG, m_ValueB, m_ValueD);
}

}  // namespace ksclientbase
