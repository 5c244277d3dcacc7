#pragma once

// The device management's view of this device as the agent's framework asks
// for it: who manages the device and under which identifier. The device
// management client implements it; answers arrive asynchronously, on the
// client's threads, and may never arrive (the caller keeps what it had).
//
// Only the operations the framework calls are declared here.

#include "base/signal.h"

#include <boost/uuid/uuid.hpp>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace MDv2 {

// Device-management and manager identifiers: 16 bytes, all zero for "none".
using Identifier = boost::uuids::uuid;

struct ManagerEntry {
  Identifier id{};
};

// The kind of a manager as the device management reports it.
enum class ManagerKind : std::int32_t { Unknown = 0, Account = 1, Company = 2, UserGroup = 3 };

struct ManagerDetails {
  // Values outside ManagerKind are possible from newer servers.
  std::int32_t kind = 0;
  std::wstring displayName;
};

class IManagedDeviceInterface {
 public:
  using StateChangedCallback = std::function<void()>;
  using IdentifierCallback = std::function<void(const Identifier& managedDeviceId)>;
  using ManagersCallback = std::function<void(const std::vector<ManagerEntry>& managers)>;
  using ManagerDetailsCallback = std::function<void(const std::vector<ManagerDetails>& details)>;

  virtual ~IManagedDeviceInterface() = default;

  // Runs the callback whenever the device-management state changed; the
  // subscription ends with the last copy of the connection.
  virtual ksstd::SignalConnection SubscribeStateChanged(StateChangedCallback callback) = 0;
  // Answers with the device-management ID (all zero while unmanaged).
  virtual void GetManagedDeviceId(IdentifierCallback callback) = 0;
  // Answers with the device's managers.
  virtual void GetManagers(ManagersCallback callback) = 0;
  // Answers with one entry per requested ID, in the order asked for.
  virtual void GetManagerDetails(const std::vector<Identifier>& managerIds, ManagerDetailsCallback callback) = 0;
};

}  // namespace MDv2
