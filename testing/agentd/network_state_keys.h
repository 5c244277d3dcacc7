#pragma once

// The network state the keep-alive client registers in the agent's settings
// objects. That client is not part of this build, so the test daemon and the
// command drivers that run against it register the keys they need, in the
// same way in both, for the scripted network side to set them.

#include "settings/agent/settings_registrations.h"
#include "settings/core/settings_interfaces.h"

namespace kstestdaemon {

// Machine scope, kept in memory only, shared between processes.
inline constexpr kssettings::PropertyFlags kNetworkStateFlags =
    kssettings::flags::kKindBool | kssettings::flags::kMachineSettings | kssettings::flags::kMemoryOnly;

// Call once at start-up, before any settings object is built.
inline void RegisterNetworkStateKeys() {
  ksvornick::AddSettingsRegistration(ksvornick::RegistrationPoint::Http, "test network state",
                                     [](const ksvornick::RegistrationContext& context) {
                                       context.properties.RegisterProperty(L"Is_Logged_In",
                                                                           kssettings::PropertyValue(false),
                                                                           kNetworkStateFlags);
                                     });
}

}  // namespace kstestdaemon
