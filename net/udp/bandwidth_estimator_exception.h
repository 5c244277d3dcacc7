#pragma once

// Thrown by the transport library's bandwidth estimator when a test packet
// or a measurement cannot be used; carries its message only.

#include <stdexcept>
#include <string>

namespace ksasiolib {

class BandwidthEstimatorException : public std::runtime_error {
 public:
  explicit BandwidthEstimatorException(const std::string& message) : std::runtime_error(message) {}
};

}  // namespace ksasiolib
