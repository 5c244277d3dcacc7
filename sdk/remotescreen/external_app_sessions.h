#pragma once

// The session side of an on-device application that uses the remote-screen
// SDK: the daemon tells it when partner sessions start and stop, lets it read
// the running session IDs, and follows its request to close them. The
// application objects implement it beside IExternalApp (external_app.h).

#include "base/signal.h"

#include <functional>
#include <vector>

namespace ksvornick::ExternalAppInterface {

class IExternalAppSessions {
 public:
  virtual ~IExternalAppSessions() = default;
  // The application reads the running session IDs through it whenever it
  // needs them; the provider answers empty once the daemon's sessions are
  // gone.
  virtual void SetSessionIdsProvider(std::function<std::vector<int>()> provider) = 0;
  // Passed on as the SDK's session-started and session-stopped calls.
  virtual void NotifySessionStarted(int sessionId, unsigned long sessionCount) = 0;
  virtual void NotifySessionStopped(int sessionId, unsigned long sessionCount) = 0;
  // The application asks the daemon to close every running session.
  [[nodiscard]] virtual ksstd::SignalConnection SubscribeCloseSessionsRequest(std::function<void()> handler) = 0;
};

}  // namespace ksvornick::ExternalAppInterface
