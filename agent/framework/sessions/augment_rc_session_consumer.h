#pragma once

// What the in-session module factory uses of the out-of-session module of the
// augmented remote-control session (module type 21): it passes the session
// feature's invitations to the module and the module's state to the feature.

#include "agent/framework/out_of_session_module.h"
#include "base/signal.h"
#include "sdk/augmentrcsession/augment_rc_session_feature.h"

#include <cstdint>
#include <functional>

namespace ksvornick::AugmentRCSession {

class IAugmentRCSessionConsumer : public IOutOfSessionModuleConsumer {
 public:
  // An empty text with value 0 withdraws the invitation.
  virtual void SetInvitation(const ksaugmentrcsession::Invitation& invitation) = 0;
  // Handlers of smaller priority numbers run first.
  [[nodiscard]] virtual ksstd::SignalConnection SubscribeState(std::function<void(bool active)> handler,
                                                               std::uint16_t priority) = 0;
};

}  // namespace ksvornick::AugmentRCSession
