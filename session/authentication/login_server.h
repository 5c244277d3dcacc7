#pragma once

// What a session manager uses of the authentication: the login server that
// authenticates one incoming connection on its own thread, the process-wide
// list of logins in progress, and the access-control values the settings
// give a session.
//
// ILoginServices is the one door to all of them, so that a session manager
// can be run against a fake authentication in tests and without one in a
// build that has none.

#include "session/components/connect_param.h"

#include <cstdint>
#include <memory>

namespace ksbcommand {
class BCommand;
}
namespace kssettings {
class ISettings;
}
namespace ksinterprocessbase {
class IInterProcessBase;
}
namespace ksshared {
class ISharedSessionManager;
}

namespace ksclientauthentication {

class IIncomingConnectionCheckFactory;
class IConfirmationImpossibleChecker;

// The access-control type of incoming remote-support sessions.
inline constexpr std::int32_t kAccessControlTypeIncoming = 2;

class ILoginServer {
 public:
  virtual ~ILoginServer() = default;
  // The network side's admission value (parameter 13 of the incoming
  // command); set before the login starts.
  virtual void SetAdmissionValue(std::uint32_t value) = 0;
  // Adds the login's record to the session manager, then starts the login
  // thread.
  virtual void ConnectionIncoming(const ksbcommand::BCommand& command, std::int32_t sessionId) = 0;
};

struct LoginServerParameters {
  std::weak_ptr<ksshared::ISharedSessionManager> sessionManager;
  // Never empty.
  std::shared_ptr<kssettings::ISettings> settings;
  std::shared_ptr<IIncomingConnectionCheckFactory> connectionCheckFactory;
  std::shared_ptr<IConfirmationImpossibleChecker> confirmationImpossibleChecker;
  std::shared_ptr<ksinterprocessbase::IInterProcessBase> ipc;
};

class ILoginServices {
 public:
  virtual ~ILoginServices() = default;
  virtual std::shared_ptr<ILoginServer> CreateLoginServer(const LoginServerParameters& parameters) = 0;
  // The login servers the process-wide login manager holds.
  virtual std::int32_t CountLoginsInProgress() = 0;
  // Ignored while the login manager shuts down or when it holds a login
  // server of the same session already.
  virtual void AddLoginServer(const std::shared_ptr<ILoginServer>& loginServer) = 0;
  // The per-feature access-control values of an access-control type.
  virtual ksbasesessioncomponents::AccessControlValues ReadAccessControls(kssettings::ISettings& settings,
                                                                         std::int32_t type) = 0;
};

}  // namespace ksclientauthentication
