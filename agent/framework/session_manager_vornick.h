#pragma once

// The session manager as the daemon's core uses it. It comes with the
// session-manager work.

#include <memory>

namespace ksvornick {

namespace AccessControl {
class AccessControl;
}

class SessionManagerVornick {
 public:
  virtual ~SessionManagerVornick() = default;
  virtual void SetAccessControl(const std::weak_ptr<AccessControl::AccessControl>& accessControl) = 0;
};

}  // namespace ksvornick
