#pragma once

// The statistics sender of one session, which the login server hands to the
// session manager with the authenticated connection. The session side only
// hands it on to the components that report.

namespace ksclientstatistics {

class ISessionStatisticsSender {
 public:
  virtual ~ISessionStatisticsSender() = default;
};

}  // namespace ksclientstatistics
