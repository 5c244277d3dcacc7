#include "agent/framework/session_management_connector.h"

#include "agent/framework/access/app_communication_consumer.h"
#include "agent/framework/session_manager_vornick.h"
#include "base/log_format.h"
#include "base/string_conversion.h"
#include "sdk/remotescreen/external_app.h"
#include "sdk/remotescreen/external_app_sessions.h"

#include <stdexcept>
#include <utility>

namespace ksvornick::AgentSDK {

SessionManagementConnector::SessionManagementConnector() = default;

SessionManagementConnector::~SessionManagementConnector() = default;

std::shared_ptr<SessionManagementConnector> SessionManagementConnector::Create(
    const std::shared_ptr<RemoteScreenAppCommunication::IRemoteScreenAppCommunicationConsumer>& appCommunication,
    const std::shared_ptr<SessionManagerVornick>& sessionManager) {
  if (!appCommunication || !sessionManager) {
    throw std::logic_error("nn_checked nullable is null");
  }
  std::shared_ptr<SessionManagementConnector> connector(new SessionManagementConnector());
  connector->m_Self = connector;
  connector->m_SessionManager = sessionManager;
  const std::weak_ptr<SessionManagementConnector> weak = connector;
  std::vector<ksstd::SignalConnection> connections;
  connections.push_back(
      appCommunication->SubscribeAppAdded([weak](const std::shared_ptr<ExternalAppInterface::IExternalApp>& app) {
        if (const auto self = weak.lock()) {
          self->HandleAppAdded(app);
        }
      }));
  connections.push_back(sessionManager->sessionEnded.Connect([weak](int sessionId, unsigned long count) {
    if (const auto self = weak.lock()) {
      self->NotifyApps(sessionId, count, false);
    }
  }));
  connections.push_back(sessionManager->sessionStarted.Connect([weak](int sessionId, unsigned long count) {
    if (const auto self = weak.lock()) {
      self->NotifyApps(sessionId, count, true);
    }
  }));
  {
    std::lock_guard lock(connector->m_Mutex);
    connector->m_Connections = std::move(connections);
  }
  return connector;
}

void SessionManagementConnector::HandleAppAdded(const std::shared_ptr<ExternalAppInterface::IExternalApp>& app) {
  if (!app) {
    return;
  }
  const std::string appId = app->GetId();
  const auto sessions = std::dynamic_pointer_cast<ExternalAppInterface::IExternalAppSessions>(app);
  if (!sessions) {
    kslogging::Log(kslogging::Warning,
                   L"[Vornick] SessionManagementConnector: application %1% takes no session notices",
                   ksstd::Utf8ToWide(appId));
    return;
  }
  const std::weak_ptr<SessionManagerVornick> manager = m_SessionManager;
  sessions->SetSessionIdsProvider([manager] {
    const std::shared_ptr<SessionManagerVornick> live = manager.lock();
    return live ? live->GetSessionIds() : std::vector<int>{};
  });

  const std::weak_ptr<SessionManagementConnector> weak = m_Self;
  AppEntry entry;
  entry.app = sessions;
  entry.connections.push_back(app->SubscribeRemoved([weak, appId] {
    if (const auto self = weak.lock()) {
      self->RemoveApp(appId);
    }
  }));
  entry.connections.push_back(sessions->SubscribeCloseSessionsRequest([manager] {
    const std::shared_ptr<SessionManagerVornick> live = manager.lock();
    if (!live) {
      return;
    }
    for (int sessionId : live->GetSessionIds()) {
      live->RequestCloseSession(sessionId);
    }
  }));
  std::lock_guard lock(m_Mutex);
  m_Apps.emplace(appId, std::move(entry));
}

void SessionManagementConnector::RemoveApp(const std::string& appId) {
  AppEntry removed;
  std::lock_guard lock(m_Mutex);
  const auto found = m_Apps.find(appId);
  if (found != m_Apps.end()) {
    removed = std::move(found->second);
    m_Apps.erase(found);
  }
}

void SessionManagementConnector::NotifyApps(int sessionId, unsigned long sessionCount, bool started) {
  std::lock_guard lock(m_Mutex);
  for (const auto& [appId, entry] : m_Apps) {
    const std::shared_ptr<ExternalAppInterface::IExternalAppSessions> app = entry.app.lock();
    if (!app) {
      continue;
    }
    if (started) {
      app->NotifySessionStarted(sessionId, sessionCount);
    } else {
      app->NotifySessionStopped(sessionId, sessionCount);
    }
  }
}

}  // namespace ksvornick::AgentSDK
