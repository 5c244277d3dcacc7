#pragma once

// The device adapter that the central object registered, for the parts that
// build sessions: the session manager asks it which in-session features the
// device offers, the in-session module factory asks it for the web
// interface's address.
//
// Set once during the start-up, before any session exists; a second device
// does not displace one that is still alive. Held weakly, so that the
// central object alone decides when the device goes.

#include "agent/framework/vornick_device.h"
#include "base/weak_slot.h"

#include <memory>

namespace ksvornick {

namespace detail {
inline ksstd::WeakSlot<IVornickDevice>& GetCurrentDeviceSlot() {
  static ksstd::WeakSlot<IVornickDevice> slot;
  return slot;
}
}  // namespace detail

// Stores the device unless the stored one is still alive.
inline void SetCurrentDevice(const std::weak_ptr<IVornickDevice>& device) {
  detail::GetCurrentDeviceSlot().SetIfEmpty(device);
}

// Empty before SetCurrentDevice.
inline std::weak_ptr<IVornickDevice> GetCurrentDevice() { return detail::GetCurrentDeviceSlot().Get(); }

}  // namespace ksvornick
