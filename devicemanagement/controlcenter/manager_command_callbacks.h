#pragma once

// What the agent's handlers of manager commands use of the daemon's
// device-management control center: registering a callback for the manager
// commands of one command class and type. The control center owns the
// device's managers and decides which commands reach the device; it
// delivers each accepted command with its origin (the callback data) and
// the acknowledgement through which the sender is answered.
//
// The process-wide instance is installed by the device management when it
// starts and removed when it stops; until then GetInstance() is empty.

#include "base/signal.h"
#include "base/weak_slot.h"
#include "ipc/control_center_records.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <utility>

namespace ksrcmd {
class RCmdAck;
}

namespace Kestrune_ManagedDevice {

class ControlCenterImplementation {
 public:
  // The command is in `command`, or in `innerCommand` when the first is
  // empty; `targetDeviceID` is the device the sender addressed.
  using CallbackData = ksclientbase::DeviceManagement::ControlCenterCallbackData;
  // The acknowledgement may be empty: the sender then expects no answer.
  using CommandCallback =
      std::function<void(const CallbackData& data, const std::shared_ptr<ksrcmd::RCmdAck>& acknowledgement)>;

  virtual ~ControlCenterImplementation() = default;

  // Callbacks run on the control center's delivery thread, never under a
  // lock of the control center. Dropping every copy of the connection ends
  // the registration.
  virtual ksstd::SignalConnection RegisterCallback(uint8_t commandClass, uint8_t commandType,
                                                   CommandCallback callback) = 0;

  static std::shared_ptr<ControlCenterImplementation> GetInstance() { return GetSlot().Lock(); }
  // The instance is held weakly: its owner decides how long it lives. An
  // empty pointer removes it.
  static void SetInstance(const std::shared_ptr<ControlCenterImplementation>& instance) { GetSlot().Set(instance); }

 private:
  static ksstd::WeakSlot<ControlCenterImplementation>& GetSlot() {
    static auto* const slot = new ksstd::WeakSlot<ControlCenterImplementation>();
    return *slot;
  }
};

}  // namespace Kestrune_ManagedDevice
