#include "wire/command_timing.h"

namespace ksbcommand {

void EnableTiming(BCommand& command) { command.SetParamUInt(kParamTimingEnabled, 1); }

bool IsTimingEnabled(const BCommand& command) {
  const auto [length, value] = command.GetParamUInt(kParamTimingEnabled);
  return length == 4 && value == 1;
}

void SetTimingParamIfEnabled(BCommand& command, uint8_t slot, int64_t nanoseconds) {
  if (!IsTimingEnabled(command)) {
    return;
  }
  const auto id = static_cast<uint8_t>(slot + kParamFirstTimingSlot);
  command.SetParamUInt64(id, static_cast<uint64_t>(nanoseconds / 1'000'000));
}

void SetReceiveTimingIfEnabled(BCommand& command, int64_t value) {
  if (IsTimingEnabled(command)) {
    command.SetParamInt64(kParamReceiveTiming, value);
  }
}

}  // namespace ksbcommand
