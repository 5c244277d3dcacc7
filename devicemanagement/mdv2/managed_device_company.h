#pragma once

// The company the device management assigned the device to, as the jump-gate
// enrolment and its wipe manager follow it. The device-management client's
// managed-device interface implements it.

#include "base/signal.h"

#include <cstdint>
#include <functional>

namespace MDv2 {

// 0 means "no company".
using CompanyId = std::uint32_t;

struct CompanyIdAnswer {
  // kCompanyIdPresent when the device management knows a company.
  std::int32_t state = 0;
  CompanyId companyId = 0;
};

inline constexpr std::int32_t kCompanyIdPresent = 2;

class IManagedDeviceCompany {
 public:
  virtual ~IManagedDeviceCompany() = default;
  // Runs the handler whenever the device-management state changed; ends with
  // the returned connection.
  [[nodiscard]] virtual ksstd::SignalConnection SubscribeChanged(std::function<void()> handler) = 0;
  // Answers once, on any thread (possibly before returning).
  virtual void GetCompanyId(std::function<void(const CompanyIdAnswer&)> answer) = 0;
};

}  // namespace MDv2
