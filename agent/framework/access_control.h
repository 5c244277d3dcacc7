#pragma once

// Decides which remote sessions need the local user's consent. It comes with the access-control work.
// The daemon's core only owns it, so the type offers nothing here.

namespace ksvornick::AccessControl {

class AccessControl {
 public:
  virtual ~AccessControl() = default;
};

}  // namespace ksvornick::AccessControl
