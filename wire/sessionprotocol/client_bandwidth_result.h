#pragma once

// One client's bandwidth result as carried in containers of results by the
// bandwidth reports.

#include "base/byte_array.h"

#include <cstdint>

namespace kssessionprotocol {

inline constexpr unsigned long kClientBandwidthResultSize = 24;

struct ClientBandwidthResult {
  int64_t deviceId = 0;
  uint32_t kind = 0;
  uint32_t value = 0;
  uint32_t quality = 0;

  friend bool operator==(const ClientBandwidthResult&, const ClientBandwidthResult&) = default;
};

// 24 bytes: device ID as u32 (0 when it does not fit), kind, value, quality
// (u32 each), then the device ID as signed 64-bit.
ksstd::ByteArrayTuple SerializeClientBandwidthResult(const ClientBandwidthResult& result);
// Shorter than 16 bytes: all zero. From 16 bytes the short ID and the three
// fields; from 24 bytes the full ID (0 when negative). Later bytes ignored.
ClientBandwidthResult DeserializeClientBandwidthResult(const ksstd::ByteArrayTuple& bytes);

}  // namespace kssessionprotocol
