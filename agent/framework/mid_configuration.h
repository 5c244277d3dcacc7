#pragma once

// Set-up of the machine identifiers for the detected device. Machine-ID
// handling replaces the stand-in of stand_in_vornick_factory.h.

namespace ksvornick {

class IVornickDevice;

class MIDConfiguration {
 public:
  virtual ~MIDConfiguration() = default;
  // False when the identifiers could not be configured; the daemon must not
  // run with identifiers it cannot vouch for.
  virtual bool Setup(IVornickDevice& device) = 0;
};

}  // namespace ksvornick
