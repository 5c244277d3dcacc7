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

#include <memory>
#include <mutex>
#include <utility>

namespace ksvornick {

namespace detail {
struct CurrentDeviceSlot {
  std::mutex mutex;
  std::weak_ptr<IVornickDevice> device;
};
inline CurrentDeviceSlot& GetCurrentDeviceSlot() {
  static CurrentDeviceSlot slot;
  return slot;
}
}  // namespace detail

// Stores the device unless the stored one is still alive.
inline void SetCurrentDevice(const std::weak_ptr<IVornickDevice>& device) {
  detail::CurrentDeviceSlot& slot = detail::GetCurrentDeviceSlot();
  std::weak_ptr<IVornickDevice> previous;
  std::lock_guard lock(slot.mutex);
  if (slot.device.expired()) {
    previous = std::exchange(slot.device, device);
  }
}

// Empty before SetCurrentDevice.
inline std::weak_ptr<IVornickDevice> GetCurrentDevice() {
  detail::CurrentDeviceSlot& slot = detail::GetCurrentDeviceSlot();
  std::lock_guard lock(slot.mutex);
  return slot.device;
}

}  // namespace ksvornick
