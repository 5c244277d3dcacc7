#pragma once

// The two requests about the device's vault that go to the IoT provider over
// the secure network: create (or look up) the vault when monitoring is
// switched on, and unenroll the device when it is switched off. Each request
// ends with exactly one of its callbacks, on the secure network's callback
// thread; a request that cannot be sent ends with the "request failed" error.
//
// Only the operations the monitoring v2 module calls are declared here.

#include "iot/monitoringv2/vault_id.h"

#include <cstdint>
#include <functional>
#include <memory>

namespace kssecurenetwork {
class ISecureNetwork;
}

namespace ksiotmonitoring::Communication {

// Errors of a vault creation.
inline constexpr std::int32_t kCreateVaultRequestFailed = 0;  // also provider result 1
inline constexpr std::int32_t kCreateVaultDatabaseError = 1;  // provider result 2
inline constexpr std::int32_t kCreateVaultParsingError = 2;   // provider result 3

// Errors of an unenrolment.
inline constexpr std::int32_t kUnenrollRequestFailed = 0;   // also provider result 1
inline constexpr std::int32_t kUnenrollInternalError = 1;   // provider result 2
inline constexpr std::int32_t kUnenrollParsingError = 2;    // provider result 3
inline constexpr std::int32_t kUnenrollDeviceNotFound = 3;  // provider result 4

class IDeviceVaultRequests {
 public:
  // isNew: the provider made the vault for this request (false: it existed).
  using CreateDeviceVaultSuccess = std::function<void(bool isNew, const VaultID& vaultId)>;
  using UnenrollDeviceSuccess = std::function<void()>;
  using ErrorCallback = std::function<void(std::int32_t error)>;

  virtual ~IDeviceVaultRequests() = default;

  virtual void CreateDeviceVault(const std::shared_ptr<kssecurenetwork::ISecureNetwork>& secureNetwork,
                                 CreateDeviceVaultSuccess success, ErrorCallback error) = 0;
  virtual void UnenrollDevice(const std::shared_ptr<kssecurenetwork::ISecureNetwork>& secureNetwork,
                              UnenrollDeviceSuccess success, ErrorCallback error) = 0;
};

}  // namespace ksiotmonitoring::Communication
