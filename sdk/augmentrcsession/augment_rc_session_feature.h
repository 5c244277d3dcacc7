#pragma once

// The server side of the augmented remote-control session as a session
// feature: it raises the partner's invitations and follows the state of the
// device's out-of-session module of the same name.

#include "base/signal.h"
#include "session/components/session_components.h"

#include <cstdint>
#include <functional>
#include <string>

namespace ksaugmentrcsession {

// An empty text with value 0 withdraws the invitation.
struct Invitation {
  std::wstring text;
  std::int32_t value = 0;

  friend bool operator==(const Invitation&, const Invitation&) = default;
};

class ISessionFeatureAugmentRCSessionServer : public ksbasesessioncomponents::ISessionFeature {
 public:
  using InvitationHandler = std::function<void(const Invitation& invitation)>;

  // The handler runs on the feature's thread for every invitation until the
  // connection is dropped.
  [[nodiscard]] virtual ksstd::SignalConnection ConnectInvitation(InvitationHandler handler) = 0;
  virtual void SetState(bool active) = 0;
};

}  // namespace ksaugmentrcsession
