#pragma once

// Connects the remote-screen app communication to the session manager. It comes with the session manager.
// The daemon's core only owns it, so the type offers nothing here.

namespace ksvornick::AgentSDK {

class SessionManagementConnector {
 public:
  virtual ~SessionManagementConnector() = default;
};

}  // namespace ksvornick::AgentSDK
