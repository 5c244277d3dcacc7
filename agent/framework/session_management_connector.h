#pragma once

// Connects the on-device applications that use the remote-screen SDK to the
// session manager: every registered application learns when partner sessions
// start and stop, can read the running session IDs, and can ask for all
// sessions to be closed.
//
// The connector holds the session manager and the applications weakly; an
// application that is removed, or has gone, is skipped. Its map of
// applications is guarded by its own mutex, which is also held while the
// applications are notified, so that a notification never reaches an
// application after its removal was handled; applications therefore must not
// call back into the connector from a notification.

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/signal.h"

namespace ksvornick {
class SessionManagerVornick;
namespace ExternalAppInterface {
class IExternalApp;
class IExternalAppSessions;
}  // namespace ExternalAppInterface
namespace RemoteScreenAppCommunication {
class IRemoteScreenAppCommunicationConsumer;
}
}  // namespace ksvornick

namespace ksvornick::AgentSDK {

class SessionManagementConnector {
 public:
  // Both are required (std::logic_error "nn_checked nullable is null" when
  // one is empty).
  static std::shared_ptr<SessionManagementConnector> Create(
      const std::shared_ptr<RemoteScreenAppCommunication::IRemoteScreenAppCommunicationConsumer>& appCommunication,
      const std::shared_ptr<SessionManagerVornick>& sessionManager);

  virtual ~SessionManagementConnector();

  void HandleAppAdded(const std::shared_ptr<ExternalAppInterface::IExternalApp>& app);

 protected:
  // An unconnected connector; the daemon's core tests derive from it.
  SessionManagementConnector();

 private:
  struct AppEntry {
    std::weak_ptr<ExternalAppInterface::IExternalAppSessions> app;
    std::vector<ksstd::SignalConnection> connections;
  };

  void NotifyApps(int sessionId, unsigned long sessionCount, bool started);
  void RemoveApp(const std::string& appId);

  std::weak_ptr<SessionManagementConnector> m_Self;
  std::mutex m_Mutex;
  std::map<std::string, AppEntry> m_Apps;
  std::weak_ptr<SessionManagerVornick> m_SessionManager;
  std::vector<ksstd::SignalConnection> m_Connections;
};

}  // namespace ksvornick::AgentSDK
