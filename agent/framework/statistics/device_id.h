#pragma once

// The device's client ID as the statistics and the opt-out report carry it.

#include <cstdint>

namespace kssettings {
class ISettings;
}

namespace ksvornickstatistics {

// The first positive value among "ClientIdOfSession_64" and "ClientID_64"
// (each read as a 64-bit and then as a 32-bit integer); 0 when none is.
std::uint64_t ReadDeviceId(kssettings::ISettings& settings);

}  // namespace ksvornickstatistics
