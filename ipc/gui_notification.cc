#include "ipc/gui_notification.h"

namespace ksshared {

namespace {

void SendToGuiProcess(ksbcommand::BCommand& command) {
  const std::shared_ptr<ksinterprocessbase::IInterProcessBase> ipc = ksinterprocessbase::GetCurrentIpc();
  if (!ipc) {
    return;
  }
  ipc->SendCommand(command, kGuiProcessType, ksinterprocessbase::IInterProcessBase::ResponseCallback(), 0, false,
                   ksinterprocessbase::IInterProcessBase::kNoAdminVerification);
}

}  // namespace

CGUIStateBeaconCommon::CGUIStateBeaconCommon(uint32_t kind, uint32_t value, bool initiallyOn)
    : CGUIStateBeacon(kind, value, initiallyOn) {
  // Not in the base constructor: the virtual Send reaches us only from here.
  AnnounceInitialState();
}

CGUIStateBeaconCommon::~CGUIStateBeaconCommon() {
  // Through the base's setter, so "off" goes out only when the state is on
  // and a change racing with us is not announced twice.
  SetState(false);
}

void CGUIStateBeaconCommon::Send(ksbcommand::BCommand& command) { SendToGuiProcess(command); }

void SendGuiNotification(uint32_t category, const std::wstring& firstText, const std::wstring& secondText,
                         uint32_t code) {
  ksbcommand::BCommand command(kGuiNotificationType, ksinterprocessbase::kControlCommandClass);
  command.SetParamString(3, firstText);
  command.SetParamString(4, secondText);
  command.SetParamUInt(2, category);
  command.SetParamUInt(5, code);
  SendToGuiProcess(command);
}

void SendGuiSessionNotification(uint32_t code, const std::wstring& firstText, const std::wstring& secondText) {
  SendGuiNotification(kGuiNotificationSession, firstText, secondText, code);
}

void SendGuiLoginNotification(uint32_t code, const std::wstring& firstText, const std::wstring& secondText) {
  SendGuiNotification(kGuiNotificationLogin, firstText, secondText, code);
}

}  // namespace ksshared
