#pragma once

// The augmented remote-control session feature for tests: the test raises
// invitations; the states the feature was given are kept in order.

#include "sdk/augmentrcsession/augment_rc_session_feature.h"

#include <mutex>
#include <vector>

namespace ksaugmentrcsession::testing {

class FakeAugmentRCSessionFeature final : public ISessionFeatureAugmentRCSessionServer {
 public:
  ksstd::SignalConnection ConnectInvitation(InvitationHandler handler) override {
    return invitation.Connect(std::move(handler));
  }
  void SetState(bool active) override {
    std::lock_guard lock(m_Mutex);
    states.push_back(active);
  }
  std::vector<bool> States() {
    std::lock_guard lock(m_Mutex);
    return states;
  }

  ksstd::DirectSignal<std::function<void(const Invitation&)>> invitation;

 private:
  std::mutex m_Mutex;
  std::vector<bool> states;
};

}  // namespace ksaugmentrcsession::testing
