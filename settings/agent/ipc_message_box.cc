#include "settings/agent/ipc_message_box.h"

#include "base/log_format.h"
#include "ipc/inter_process_base.h"
#include "settings/agent/user_settings_accessors.h"
#include "settings/core/settings_interfaces.h"
#include "system/strings/string_table.h"

#include <boost/date_time/posix_time/posix_time_types.hpp>

#include <algorithm>
#include <exception>
#include <stdexcept>
#include <string>
#include <tuple>
#include <utility>

namespace ksshared {

namespace {

using ksclientbase::BCommandCallback;
using ksinterprocessbase::IInterProcessBase;

// The process that draws the boxes.
constexpr uint32_t kUserInterfaceProcessType = 0x2;

constexpr uint8_t kMessageBoxCommandClass = 1;
constexpr uint8_t kMessageBoxCommandType = 4;

// Parameters of the show and close commands.
constexpr uint8_t kParamWait = 1;
constexpr uint8_t kParamTitle = 2;
constexpr uint8_t kParamMessage = 3;
constexpr uint8_t kParamBoxId = 4;
constexpr uint8_t kParamValue5 = 5;
constexpr uint8_t kParamFirstCaption = 6;  // 6 to 9
constexpr uint8_t kParamTimeout = 10;
constexpr uint8_t kParamDefaultButton = 11;
constexpr uint8_t kParamClose = 12;
constexpr uint8_t kParamSenderProcessType = 13;
constexpr uint8_t kParamValue14 = 14;
constexpr uint8_t kParamText15 = 15;
constexpr uint8_t kParamFlag16 = 16;
constexpr uint8_t kParamTitleId = 18;
constexpr uint8_t kParamMessageId = 19;
constexpr uint8_t kParamText21 = 21;
constexpr uint8_t kParamFlag22 = 22;
constexpr uint8_t kParamValue23 = 23;
constexpr uint8_t kParamFirstCaptionId = 24;  // 24 to 27
constexpr uint8_t kParamValue28 = 28;
constexpr uint8_t kParamValue29 = 29;
constexpr uint8_t kParamBytes30 = 30;
// In the answer.
constexpr uint8_t kParamAnsweredButton = 2;

const wchar_t* const kDefaultTimeoutKey = L"MsgBoxDefaultTimeout";
// The range the setting's validator keeps the value in; the lower bound also
// stands in when there are no user settings to read.
constexpr int32_t kMinDefaultTimeout = 10;
constexpr int32_t kMaxDefaultTimeout = 300;

// A box with a time-out is answered by the user interface itself once it
// passes; the IPC layer gives up only a while later, so that it does not race
// the user interface's own answer. A box without one waits for the user for
// as long as the connection lasts.
constexpr uint32_t kAnswerGraceSeconds = 30;

// String-table IDs of the captions of button kinds 1 to 52.
constexpr std::array<int32_t, 52> kButtonKindTextIds = {
    1797, 1796, 1870, 1871, 1824, 1825, 1826, 1822, 1679, 1916, 1942, 2232, 732,
    777,  819,  820,  811,  844,  843,  633,  797,  847,  2046, 2292, 848,  2290,
    2288, 2289, 2320, 2319, 240,  241,  180,  2291, 2280, 2551, 2172, 2559, 2580,
    2550, 2874, 2876, 2875, 2878, 2925, 397,  3108, 3131, 3132, 3577, 3842, 3843,
};

std::atomic<uint32_t> g_LastBoxId{0};

std::wstring CaptionOfKind(int32_t kind) {
  if (kind < 1 || kind > static_cast<int32_t>(kButtonKindTextIds.size())) {
    return L"Undefined";
  }
  return GetTextById(kButtonKindTextIds[static_cast<size_t>(kind - 1)]);
}

bool IsUserInterfaceAvailable(const IInterProcessBase& ipc) {
  return (ipc.GetOwnProcessType() & kUserInterfaceProcessType) != 0 ||
         ipc.HasProcessType(kUserInterfaceProcessType);
}

// The answer arrives on the IPC layer's thread: whatever the caller's code
// throws there must not end that thread.
template <typename Function>
void RunCallerCode(const wchar_t* what, int32_t button, const Function& function) {
  try {
    function();
  } catch (const std::exception& error) {
    kslogging::Log(kslogging::Error, L"CIPCMessageBox::MessageboxResponse() %1% of button %2% failed: %3%", what,
                   button, std::string(error.what()));
  } catch (...) {
    kslogging::Log(kslogging::Error, L"CIPCMessageBox::MessageboxResponse() %1% of button %2% failed", what,
                   button);
  }
}

}  // namespace

namespace detail {
void SetMessageBoxIdCounterForTesting(uint32_t value) { g_LastBoxId.store(value); }
}  // namespace detail

std::shared_ptr<CIPCMessageBox> CIPCMessageBox::Create(int32_t titleTextId, int32_t messageTextId,
                                                       int32_t buttonKind0, int32_t buttonKind1,
                                                       int32_t buttonKind2, int32_t buttonKind3,
                                                       int32_t timeoutSeconds, int32_t defaultButton) {
  auto box = std::make_shared<CIPCMessageBox>();
  box->m_TitleTextId = static_cast<uint32_t>(titleTextId);
  box->m_MessageTextId = static_cast<uint32_t>(messageTextId);
  const std::array<int32_t, kButtonCount> kinds = {buttonKind0, buttonKind1, buttonKind2, buttonKind3};
  for (int index = 0; index < kButtonCount; ++index) {
    if (kinds[static_cast<size_t>(index)] != 0) {
      box->SetButtonCaption(index, CaptionOfKind(kinds[static_cast<size_t>(index)]), ButtonHandler());
    }
  }
  box->m_TimeoutSeconds = timeoutSeconds;
  box->m_DefaultButton = defaultButton;
  return box;
}

CIPCMessageBox::CIPCMessageBox() { m_Id.store(++g_LastBoxId); }

CIPCMessageBox::~CIPCMessageBox() = default;

void CIPCMessageBox::SetTitle(const std::wstring& title) {
  m_Title = title;
  m_TitleTextId = 0;
}

void CIPCMessageBox::SetTitleId(uint32_t textId) {
  m_TitleTextId = textId;
  m_Title.clear();
}

void CIPCMessageBox::SetText(const std::wstring& text) {
  m_Message = text;
  m_MessageTextId = 0;
}

void CIPCMessageBox::SetTextId(uint32_t textId) {
  m_MessageTextId = textId;
  m_Message.clear();
}

void CIPCMessageBox::SetValue5(uint32_t value) { m_Value5 = value; }
void CIPCMessageBox::SetValue29(int32_t value) { m_Value29 = value; }
void CIPCMessageBox::SetBytes30(const std::string& bytes) { m_Bytes30 = bytes; }

void CIPCMessageBox::SetButton(int32_t index, const std::wstring& caption, const ButtonHandler& handler) {
  if (index >= 0 && index < kButtonCount) {
    SetButtonCaption(index, caption, handler);
  }
}

void CIPCMessageBox::SetButton0(const std::wstring& caption, const ButtonHandler& handler) {
  SetButtonCaption(0, caption, handler);
}
void CIPCMessageBox::SetButton0Id(uint32_t textId, const ButtonHandler& handler) {
  SetButtonCaptionId(0, textId, handler);
}
void CIPCMessageBox::SetButton1(const std::wstring& caption, const ButtonHandler& handler) {
  SetButtonCaption(1, caption, handler);
}
void CIPCMessageBox::SetButton1Id(uint32_t textId, const ButtonHandler& handler) {
  SetButtonCaptionId(1, textId, handler);
}
void CIPCMessageBox::SetButton2(const std::wstring& caption, const ButtonHandler& handler) {
  SetButtonCaption(2, caption, handler);
}
void CIPCMessageBox::SetButton2Id(uint32_t textId, const ButtonHandler& handler) {
  SetButtonCaptionId(2, textId, handler);
}
void CIPCMessageBox::SetButton3(const std::wstring& caption, const ButtonHandler& handler) {
  SetButtonCaption(3, caption, handler);
}
void CIPCMessageBox::SetButton3Id(uint32_t textId, const ButtonHandler& handler) {
  SetButtonCaptionId(3, textId, handler);
}

void CIPCMessageBox::SetButtonCaption(int index, const std::wstring& caption, const ButtonHandler& handler) {
  const auto slot = static_cast<size_t>(index);
  m_ButtonCaptions[slot] = caption;
  m_ButtonCaptionIds[slot] = 0;
  std::lock_guard lock(m_CallbackMutex);
  m_ButtonHandlers[slot] = handler;
}

void CIPCMessageBox::SetButtonCaptionId(int index, uint32_t textId, const ButtonHandler& handler) {
  const auto slot = static_cast<size_t>(index);
  m_ButtonCaptionIds[slot] = textId;
  m_ButtonCaptions[slot].clear();
  std::lock_guard lock(m_CallbackMutex);
  m_ButtonHandlers[slot] = handler;
}

void CIPCMessageBox::SetValue14(int32_t value) { m_Value14 = value; }
void CIPCMessageBox::SetValue23(int32_t value) { m_Value23 = value; }
void CIPCMessageBox::SetText21(const std::wstring& text) { m_Text21 = text; }

void CIPCMessageBox::SetText15(const std::wstring& text, bool flag22) {
  m_Text15 = text;
  m_Flag22 = flag22;
}

void CIPCMessageBox::SetDefaultTimeout(int32_t defaultButton) {
  int32_t seconds = kMinDefaultTimeout;
  if (const std::shared_ptr<kssettings::ISettings> settings = GetProcessUserSettings()) {
    seconds = std::clamp(settings->GetInt(kDefaultTimeoutKey), kMinDefaultTimeout, kMaxDefaultTimeout);
  }
  m_TimeoutSeconds = seconds;
  m_DefaultButton = defaultButton;
}

void CIPCMessageBox::SetTimeout(int32_t seconds, int32_t defaultButton) {
  m_TimeoutSeconds = seconds;
  m_DefaultButton = defaultButton;
}

void CIPCMessageBox::SetFlag16() { m_Flag16 = true; }
void CIPCMessageBox::SetValue28(uint32_t value) { m_Value28 = value; }

int32_t CIPCMessageBox::ButtonWithoutUserInterface() const { return m_TimeoutSeconds != 0 ? m_DefaultButton : -1; }

void CIPCMessageBox::Show() {
  const std::shared_ptr<IInterProcessBase> ipc = ksinterprocessbase::GetCurrentIpc();
  if (ipc && IsUserInterfaceAvailable(*ipc)) {
    SendShowMessageBox(ipc, false);
  }
}

int32_t CIPCMessageBox::ShowModal() {
  const std::shared_ptr<IInterProcessBase> ipc = ksinterprocessbase::GetCurrentIpc();
  if (!ipc || !IsUserInterfaceAvailable(*ipc)) {
    return ButtonWithoutUserInterface();
  }
  m_AnsweredButton.store(-1);
  // An earlier answer (of Show or ShowAsync) left the event set.
  m_AnswerEvent.Reset();
  SendShowMessageBox(ipc, true);
  m_AnswerEvent.WaitFor(boost::posix_time::time_duration(boost::posix_time::pos_infin));
  return m_AnsweredButton.load();
}

void CIPCMessageBox::ShowAsync(const ResultFunction& resultFunction) {
  if (!resultFunction) {
    throw std::invalid_argument("CIPCMessageBox::ShowAsync: empty result function");
  }
  {
    std::lock_guard lock(m_CallbackMutex);
    m_ResultFunction = resultFunction;
  }
  const std::shared_ptr<IInterProcessBase> ipc = ksinterprocessbase::GetCurrentIpc();
  if (ipc && IsUserInterfaceAvailable(*ipc)) {
    SendShowMessageBox(ipc, true);
  } else {
    resultFunction(ButtonWithoutUserInterface(), m_TimeoutSeconds != 0);
  }
}

void CIPCMessageBox::Close() {
  const std::shared_ptr<IInterProcessBase> ipc = ksinterprocessbase::GetCurrentIpc();
  if (!ipc) {
    return;
  }
  ksbcommand::BCommand command(kMessageBoxCommandType, kMessageBoxCommandClass);
  command.SetParamUInt(kParamBoxId, m_Id.load());
  command.SetParamBool(kParamClose, true);
  ipc->SendCommand(command, kUserInterfaceProcessType, IInterProcessBase::ResponseCallback(), 0, true,
                   IInterProcessBase::kNoAdminVerification);
}

bool CIPCMessageBox::IsShowing() { return m_Showing.load(); }
void CIPCMessageBox::SetId(uint32_t id) { m_Id.store(id); }
bool CIPCMessageBox::IsFinished() { return m_Finished.load(); }

void CIPCMessageBox::SendShowMessageBox(bool wait) {
  SendShowMessageBox(ksinterprocessbase::GetCurrentIpc(), wait);
}

void CIPCMessageBox::SendShowMessageBox(const std::shared_ptr<IInterProcessBase>& ipc, bool wait) {
  // First, so that a box nobody owns through a shared_ptr is left untouched.
  std::shared_ptr<CIPCMessageBox> self = shared_from_this();

  ksbcommand::BCommand command(kMessageBoxCommandType, kMessageBoxCommandClass);
  command.SetParamUInt(kParamBoxId, m_Id.load());
  command.SetParamInt(kParamSenderProcessType, ipc ? static_cast<int32_t>(ipc->GetOwnProcessType()) : 0);
  command.SetParamBool(kParamWait, wait);
  if (m_TitleTextId != 0) {
    command.SetParamUInt(kParamTitleId, m_TitleTextId);
  } else {
    command.SetParamString(kParamTitle, m_Title);
  }
  if (m_MessageTextId != 0) {
    command.SetParamUInt(kParamMessageId, m_MessageTextId);
  } else {
    command.SetParamString(kParamMessage, m_Message);
  }
  command.SetParamUInt(kParamValue28, m_Value28);
  command.SetParamUInt(kParamValue5, m_Value5);
  command.SetParamInt(kParamValue29, m_Value29);
  command.SetParamBytesOrEmpty(kParamBytes30, m_Bytes30);
  for (int index = 0; index < kButtonCount; ++index) {
    const auto slot = static_cast<size_t>(index);
    const auto offset = static_cast<uint8_t>(index);
    if (!m_ButtonCaptions[slot].empty()) {
      command.SetParamString(static_cast<uint8_t>(kParamFirstCaption + offset), m_ButtonCaptions[slot]);
    } else if (m_ButtonCaptionIds[slot] != 0) {
      command.SetParamUInt(static_cast<uint8_t>(kParamFirstCaptionId + offset), m_ButtonCaptionIds[slot]);
    }
  }
  if (m_Value14 != -1) {
    command.SetParamUInt(kParamValue14, static_cast<uint32_t>(m_Value14));
  }
  if (m_Value23 != -1) {
    command.SetParamUInt(kParamValue23, static_cast<uint32_t>(m_Value23));
  }
  if (m_TimeoutSeconds != 0) {
    command.SetParamUInt(kParamTimeout, static_cast<uint32_t>(m_TimeoutSeconds));
    command.SetParamUInt(kParamDefaultButton, static_cast<uint32_t>(m_DefaultButton));
  }
  if (m_Flag16) {
    command.SetParamBool(kParamFlag16, true);
  }
  if (!m_Text21.empty()) {
    command.SetParamString(kParamText21, m_Text21);
  }
  if (!m_Text15.empty()) {
    command.SetParamString(kParamText15, m_Text15);
  }
  if (m_Flag22) {
    command.SetParamBool(kParamFlag22, true);
  }

  m_Finished.store(false);
  m_Showing.store(true);

  if (!ipc) {
    // The IPC object went away since the caller looked: nobody can answer.
    MessageboxResponse(ksbcommand::BCommand(), BCommandCallback::Canceled);
    return;
  }

  // The IPC layer may finish the callback during the send (a refused or
  // looped-back command) or report the refusal only through the returned 0;
  // the flag lets exactly one of the two deliver the outcome.
  auto delivered = std::make_shared<std::atomic<bool>>(false);
  IInterProcessBase::ResponseCallback callback = [self, delivered](const ksbcommand::BCommand& answer,
                                                                  BCommandCallback::CallbackResult result) {
    if (!delivered->exchange(true)) {
      self->MessageboxResponse(answer, result);
    }
  };
  const uint32_t answerTimeout =
      m_TimeoutSeconds > 0 ? static_cast<uint32_t>(m_TimeoutSeconds) + kAnswerGraceSeconds : 0;
  const int32_t request = ipc->SendCommand(command, kUserInterfaceProcessType, callback, answerTimeout, true,
                                           IInterProcessBase::kNoAdminVerification);
  if (request == 0 && !delivered->exchange(true)) {
    MessageboxResponse(ksbcommand::BCommand(), BCommandCallback::Canceled);
  }
}

void CIPCMessageBox::MessageboxResponse(const ksbcommand::BCommand& answer, CallbackResult result) {
  int32_t button = -1;
  bool timedOut = false;
  switch (result) {
    case BCommandCallback::OK:
      // Absent or not four bytes: 0, the first button.
      button = static_cast<int32_t>(std::get<1>(answer.GetParamUInt(kParamAnsweredButton)));
      break;
    case BCommandCallback::TimeOut:
      kslogging::Log(kslogging::Info, L"CIPCMessageBox::MessageboxResponse() timeout");
      timedOut = true;
      break;
    default:
      kslogging::Log(kslogging::Info, L"CIPCMessageBox::MessageboxResponse() %1%",
                     ksclientbase::CallbackResultToString(result));
      break;
  }

  ButtonHandler handler;
  ResultFunction resultFunction;
  {
    std::lock_guard lock(m_CallbackMutex);
    if (result == BCommandCallback::OK && button >= 0 && button < kButtonCount) {
      handler = m_ButtonHandlers[static_cast<size_t>(button)];
    }
    resultFunction = m_ResultFunction;
  }

  m_AnsweredButton.store(button);
  // Before the caller's code runs, so that a handler or the result function
  // may show the box again without its new showing state being overwritten.
  m_Showing.store(false);
  m_Finished.store(true);

  if (handler) {
    RunCallerCode(L"handler", button, handler);
  }
  if (resultFunction) {
    RunCallerCode(L"result function", button, [&] { resultFunction(button, timedOut); });
  }
  // Set even when a result function took the answer: a ShowModal of a box
  // that was shown with ShowAsync before waits on it as well.
  m_AnswerEvent.Set(true);
}

}  // namespace ksshared
