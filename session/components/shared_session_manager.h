#pragma once

// The login server's view of the session manager that owns the sessions of
// its process: the registry of session records, the authentication notices,
// and the switch of an authenticated connection to server mode.
//
// The login server calls every operation from its own thread.

#include "session/components/connect_param.h"

#include <cstdint>
#include <memory>

namespace ksclientstatistics {
class ISessionStatisticsSender;
}

namespace ksshared {

class ISharedSessionManager {
 public:
  virtual ~ISharedSessionManager() = default;
  // Keeps the record reachable by its session ID while it lives.
  virtual void AddConnectParam(const std::shared_ptr<ksbasesessioncomponents::ConnectParam>& record) = 0;
  // The first live record of that session ID, or empty.
  virtual std::shared_ptr<ksbasesessioncomponents::ConnectParam> GetConnectParam(std::int32_t sessionId) = 0;
  virtual void OnAuthenticationStarted(std::int32_t sessionId) = 0;
  virtual void OnAuthenticationFinished(bool succeeded, std::int32_t sessionId) = 0;
  // Connections of type 1 are aborted when this answers false.
  virtual bool IsReadyForScreenSharing() = 0;
  // Builds and starts the session of an authenticated connection; false
  // when it could not.
  virtual bool ChangeToServermode(const std::shared_ptr<ksbasesessioncomponents::IGeneralSocket>& socket,
                                  const std::shared_ptr<ksclientstatistics::ISessionStatisticsSender>& statisticsSender,
                                  const std::shared_ptr<ksbasesessioncomponents::ConnectParam>& record,
                                  bool flag) = 0;
};

}  // namespace ksshared
