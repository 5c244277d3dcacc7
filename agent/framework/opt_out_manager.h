#pragma once

// The manager of the statistics opt-out. It comes with the opt-out work; until then there is none.
// The daemon's core only owns it, so the type offers nothing here.

namespace ksoptout {

class OptOutManager {
 public:
  virtual ~OptOutManager() = default;
};

}  // namespace ksoptout
