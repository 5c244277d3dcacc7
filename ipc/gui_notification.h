#pragma once

// One-way announcements to the user-interface process (IPC process type 2)
// through the process's current IPC object (GetCurrentIpc). While no IPC
// object exists they are dropped: nobody could show them, and queueing them
// would show stale states once a user interface connects.
//
// Both live here rather than next to their users because they need nothing
// above the IPC core, so every layer from here up may announce.
//
// Any thread may call. Nothing here holds a lock while the IPC object sends.

#include "ipc/inter_process_base.h"
#include "system/files/gui_state_beacon.h"

#include <cstdint>
#include <string>

namespace ksshared {

inline constexpr uint32_t kGuiProcessType = 2;
inline constexpr uint8_t kGuiNotificationType = 7;
inline constexpr uint32_t kGuiNotificationSession = 0;
inline constexpr uint32_t kGuiNotificationLogin = 2;

// Shows one state of the user interface for as long as the object lives:
// "on" at construction when initially on, "off" at destruction when the
// state is on then.
class CGUIStateBeaconCommon : public ksclientbase::CGUIStateBeacon {
 public:
  CGUIStateBeaconCommon(uint32_t kind, uint32_t value, bool initiallyOn);
  ~CGUIStateBeaconCommon() override;

 protected:
  void Send(ksbcommand::BCommand& command) override;
};

// Command type 7 in class 1: string parameters 3 (first text) and 4 (second
// text), unsigned parameters 2 (category) and 5 (code).
void SendGuiNotification(uint32_t category, const std::wstring& firstText, const std::wstring& secondText,
                         uint32_t code);
// Category 0: what happens in a session.
void SendGuiSessionNotification(uint32_t code, const std::wstring& firstText, const std::wstring& secondText);
// Category 2: steps and outcomes of incoming authentications.
void SendGuiLoginNotification(uint32_t code, const std::wstring& firstText, const std::wstring& secondText);

}  // namespace ksshared
