#pragma once

// An on-device application that uses the remote-screen SDK, as the daemon
// sees it once the application has registered. Subscriptions are signal
// connections: dropping every copy unsubscribes. Handlers may be called on
// the application channel's threads.

#include "base/signal.h"
#include "settings/clientbase/access_control.h"

#include <cstdint>
#include <functional>
#include <string>

namespace ksvornick::ExternalAppInterface {

// Why the channel to the application failed; the values belong to the
// application channel.
enum class AppError : std::int32_t {};

class IExternalApp {
 public:
  using Access = ksclientbase::RCAccessControl::Access;
  using WhatAccess = ksclientbase::RCAccessControl::WhatAccess;

  virtual ~IExternalApp() = default;

  virtual std::string GetId() = 0;

  // Asks the local user through the application. Exactly one of the two
  // callbacks runs, at the latest when the timeout ends (denied); the result
  // is the application's request number, 0 when the request was not sent.
  virtual int RequestConfirmation(int sessionId, WhatAccess what, std::function<void()> onGranted,
                                  std::function<void()> onDenied, unsigned timeoutSeconds) = 0;
  // Stops the deadlines of the session's pending confirmation requests.
  virtual void OnSessionEnded(int sessionId) = 0;
  // Tells the application that an access-control setting changed.
  virtual void NotifyAccessSetting(WhatAccess what, std::int32_t value) = 0;

  [[nodiscard]] virtual ksstd::SignalConnection SubscribeRemoved(std::function<void()> handler) = 0;
  [[nodiscard]] virtual ksstd::SignalConnection SubscribeError(std::function<void(AppError)> handler) = 0;
  // The application changes an access value.
  [[nodiscard]] virtual ksstd::SignalConnection SubscribeAccessChange(
      std::function<void(WhatAccess, Access)> handler) = 0;
  // The application reads an access value; one handler answers.
  [[nodiscard]] virtual ksstd::SignalConnection SubscribeAccessQuery(std::function<Access(WhatAccess)> handler) = 0;
};

}  // namespace ksvornick::ExternalAppInterface
