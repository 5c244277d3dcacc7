#pragma once

// The device-management client module as the agent's managed-device hooks
// and its implicit-unassignment module use it: the module's start state, and
// while it runs, its managed-device interface with the device's managed
// state and the registration for commands of the device's managers.
//
// Only the operations those callers use are declared here.
//
// States of the module (its state property): anything but kStateStarted
// means "not running"; the managed-device interface is handed out only in
// kStateStarted.
//
// Threads: the state property changes on the module's threads; device-state
// notifications, managed-state answers and manager commands arrive on the
// client's threads, never under a lock of the client. Answers may never
// arrive.

#include "base/signal.h"
#include "devicemanagement/mdv2/managed_device_interface.h"
#include "session/basecomponents/observable_property_atomic.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

namespace ksbcommand {
class BCommand;
}

namespace MDv2 {

namespace CommandHandling {

// A command one of the device's managers sent, with the way back to it.
class IManagerCommand {
 public:
  virtual ~IManagerCommand() = default;
  // Never empty for a delivered command.
  virtual std::shared_ptr<const ksbcommand::BCommand> GetCommand() const = 0;
  virtual Identifier GetManagerId() const = 0;
  // Sends the answer to the manager that sent the command.
  virtual void Answer(const ksbcommand::BCommand& answer) = 0;
  // Tells the manager that the command failed with the error code.
  virtual void AnswerWithError(std::uint32_t errorCode) = 0;
};

}  // namespace CommandHandling

// Rights a manager holds on the device. The client maps them to the device
// management's own numbers.
enum class ManagerRight : std::int32_t {
  // Removing the device from device management.
  Unassign = 1,
};

// The device's state as the device management reports it.
struct DeviceState {
  bool managed = false;
};

class IManagedDeviceClientInterface {
 public:
  using DeviceStateChangedCallback = std::function<void()>;
  using DeviceStateCallback = std::function<void(const DeviceState& state)>;
  using ManagerCommandHandler =
      std::function<void(const std::shared_ptr<CommandHandling::IManagerCommand>& managerCommand)>;

  virtual ~IManagedDeviceClientInterface() = default;

  // Runs the callback whenever the device's state changed; ends with the
  // last copy of the connection.
  virtual ksstd::SignalConnection SubscribeDeviceStateChanged(DeviceStateChangedCallback callback) = 0;
  // Answers once with the device's current state.
  virtual void GetDeviceState(DeviceStateCallback callback) = 0;
  // Delivers the commands of that class and type from managers that hold
  // every right in `requiredRights` (an empty list lets every manager
  // through). Ends with the last copy of the connection.
  virtual ksstd::SignalConnection RegisterForManagerCommand(std::uint8_t commandClass, std::uint8_t commandType,
                                                            std::vector<ManagerRight> requiredRights,
                                                            ManagerCommandHandler handler) = 0;
};

class IManagedDeviceClientModule {
 public:
  using StateProperty = ksobservables::ObservablePropertyAtomic<std::int32_t>;
  static constexpr std::int32_t kStateStarted = 1;

  virtual ~IManagedDeviceClientModule() = default;

  virtual StateProperty& GetStateProperty() = 0;
  // Empty unless the state is kStateStarted.
  virtual std::shared_ptr<IManagedDeviceClientInterface> GetManagedDeviceClientInterface() = 0;
};

}  // namespace MDv2
