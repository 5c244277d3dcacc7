#pragma once

// A partner adapter as a row of the detection table. The adapter class
// provides
//   static bool Detect(const PartnerSystem& system);
//   explicit Adapter(PartnerSystem system);
// and the row hands both the table's files and environment, with the other
// parts of the system (network interfaces, process check, ...) from `rest`.

#include <memory>
#include <utility>

#include "agent/devices/device_detection.h"
#include "agent/devices/partner_system.h"

namespace ksvornick {

template <typename Adapter>
DetectionRow MakePartnerRow(PartnerSystem rest = {}) {
  auto shared = std::make_shared<const PartnerSystem>(std::move(rest));
  return DetectionRow{
      [shared](const DeviceHost& host) { return Adapter::Detect(PartnerSystem::FromHost(host, *shared)); },
      [shared](const DeviceHost& host) -> std::unique_ptr<IVornickDevice> {
        return std::make_unique<Adapter>(PartnerSystem::FromHost(host, *shared));
      }};
}

}  // namespace ksvornick
