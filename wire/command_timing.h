#pragma once

// Timing values that travel with a command when it asks for them: the screen
// stream records measurement points from capture to sending.
//
//   128        switch: the 4-byte value 1 asks for timing values
//   129        64-bit value stored by the network side's receiver on arrival
//   130..136   slots 0..6: monotonic-clock readings in milliseconds (8 bytes)

#include "wire/bcommand.h"

#include <cstdint>

namespace ksbcommand {

inline constexpr uint8_t kParamTimingEnabled = 128;
inline constexpr uint8_t kParamReceiveTiming = 129;
inline constexpr uint8_t kParamFirstTimingSlot = 130;

void EnableTiming(BCommand& command);
bool IsTimingEnabled(const BCommand& command);
// Stores nanoseconds / 1,000,000 (truncated) under parameter slot + 130.
void SetTimingParamIfEnabled(BCommand& command, uint8_t slot, int64_t nanoseconds);
void SetReceiveTimingIfEnabled(BCommand& command, int64_t value);

}  // namespace ksbcommand
