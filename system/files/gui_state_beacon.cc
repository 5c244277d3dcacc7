#include "system/files/gui_state_beacon.h"

namespace ksclientbase {

namespace {

constexpr std::uint8_t kParamKind = 1;
constexpr std::uint8_t kParamState = 2;
constexpr std::uint8_t kParamValue = 3;

}  // namespace

CGUIStateBeacon::CGUIStateBeacon(std::uint32_t kind, std::uint32_t value, bool initialState)
    : m_Kind(kind), m_Value(value), m_State(initialState) {}

void CGUIStateBeacon::SetState(bool state) {
  bool previous = false;
  {
    std::lock_guard lock(m_Mutex);
    previous = m_State;
    m_State = state;
  }
  if (previous != state) {
    ksbcommand::BCommand command = BuildStateCommand(state);
    Send(command);
  }
}

bool CGUIStateBeacon::GetState() const {
  std::lock_guard lock(m_Mutex);
  return m_State;
}

void CGUIStateBeacon::AnnounceInitialState() {
  if (GetState()) {
    ksbcommand::BCommand command = BuildStateCommand(true);
    Send(command);
  }
}

ksbcommand::BCommand CGUIStateBeacon::BuildStateCommand(bool state) const {
  ksbcommand::BCommand command(kCommandType, kCommandClass);
  command.SetParamUInt(kParamKind, m_Kind);
  command.SetParamBool(kParamState, state);
  command.SetParamUInt(kParamValue, m_Value);
  return command;
}

}  // namespace ksclientbase
