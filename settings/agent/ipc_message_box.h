#pragma once

// Message boxes of the agent. The agent has no windows of its own: a box is
// described here (title, text, up to four buttons, a time-out with a default
// button) and sent as one command over the inter-process connection to the
// user-interface process, which shows it and answers with the pressed button.
//
//   auto box = ksshared::CIPCMessageBox::Create(titleId, textId, kind0, 0, 0, 0, 0, -1);
//   box->SetButton1(L"Later", [] { ... });
//   int32_t button = box->ShowModal();   // -1: no answer
//
// A box must be owned through a std::shared_ptr before it is shown: the
// pending answer holds a reference, so the box lives until its answer (or the
// IPC layer's time-out or failure report) has been delivered.
//
// Threads: a box is configured and shown from one thread; the answer is
// delivered on the IPC layer's thread. Button handlers and the result
// function run there, never under a lock of the box; exceptions they throw
// are logged and swallowed so that the IPC thread carries on. ShowModal must
// not be called on the IPC layer's own thread: the answer could never arrive.

#include "base/timed_wait_event.h"
#include "system/clientbase/bcommand_callback.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

namespace ksinterprocessbase {
class IInterProcessBase;
}

namespace ksshared {

class IMessageBox {
 public:
  using ButtonHandler = std::function<void()>;
  // (button, timed out): the pressed button 0 to 3 (or whatever the user
  // interface answered), the default button when no user interface is there
  // and the box has a time-out, -1 without an answer.
  using ResultFunction = std::function<void(int32_t button, bool timedOut)>;

  virtual ~IMessageBox() = default;

  virtual void SetTitle(const std::wstring& title) = 0;
  virtual void SetTitleId(uint32_t textId) = 0;
  virtual void SetText(const std::wstring& text) = 0;
  virtual void SetTextId(uint32_t textId) = 0;
  virtual void SetValue5(uint32_t value) = 0;
  virtual void SetValue29(int32_t value) = 0;
  virtual void SetBytes30(const std::string& bytes) = 0;
  // Indices outside 0 to 3 are ignored.
  virtual void SetButton(int32_t index, const std::wstring& caption, const ButtonHandler& handler) = 0;
  virtual void SetButton0(const std::wstring& caption, const ButtonHandler& handler) = 0;
  virtual void SetButton0Id(uint32_t textId, const ButtonHandler& handler) = 0;
  virtual void SetButton1(const std::wstring& caption, const ButtonHandler& handler) = 0;
  virtual void SetButton1Id(uint32_t textId, const ButtonHandler& handler) = 0;
  virtual void SetButton2(const std::wstring& caption, const ButtonHandler& handler) = 0;
  virtual void SetButton2Id(uint32_t textId, const ButtonHandler& handler) = 0;
  virtual void SetButton3(const std::wstring& caption, const ButtonHandler& handler) = 0;
  virtual void SetButton3Id(uint32_t textId, const ButtonHandler& handler) = 0;
  // -1 leaves the value out of the show command.
  virtual void SetValue14(int32_t value) = 0;
  virtual void SetValue23(int32_t value) = 0;
  virtual void SetText21(const std::wstring& text) = 0;
  virtual void SetText15(const std::wstring& text, bool flag22) = 0;
  virtual void NoOp22() = 0;
  // The time-out the user chose in "MsgBoxDefaultTimeout".
  virtual void SetDefaultTimeout(int32_t defaultButton) = 0;
  // 0 seconds: the box stays until the user answers.
  virtual void SetTimeout(int32_t seconds, int32_t defaultButton) = 0;
  virtual void SetFlag16() = 0;
  virtual void SetValue28(uint32_t value) = 0;
  // Shows the box when a user interface is there; nobody waits for the answer.
  virtual void Show() = 0;
  virtual void NoOp28() = 0;
  // Blocks until the answer and returns its button; -1 when there was none.
  // Without a user interface: the default button when the box has a
  // time-out, else -1, at once.
  virtual int32_t ShowModal() = 0;
  // The function (not empty) receives this and every later answer of the box.
  // Without a user interface it is called at once, on the caller's thread.
  virtual void ShowAsync(const ResultFunction& resultFunction) = 0;
  // Asks the user interface to take the box down, whether or not it shows.
  virtual void Close() = 0;
  virtual bool IsShowing() = 0;
  virtual void SetId(uint32_t id) = 0;
  // False while an answer is outstanding.
  virtual bool IsFinished() = 0;
  virtual std::wstring GetEmptyText() = 0;
  virtual void NoOp36() = 0;
  virtual int32_t ReturnsZero37() = 0;
  virtual void NoOp38() = 0;
  virtual void NoOp39() = 0;

 protected:
  IMessageBox() = default;
  IMessageBox(const IMessageBox&) = delete;
  IMessageBox& operator=(const IMessageBox&) = delete;

  std::atomic<uint32_t> m_Id{0};
  std::atomic<bool> m_Finished{true};
  int32_t m_Value29 = 0;
  std::string m_Bytes30;
};

class CIPCMessageBox : public IMessageBox, public std::enable_shared_from_this<CIPCMessageBox> {
 public:
  using CallbackResult = ksclientbase::BCommandCallback::CallbackResult;

  // Button kinds 0 leave their button without a caption; kinds without a
  // caption of their own get "Undefined".
  static std::shared_ptr<CIPCMessageBox> Create(int32_t titleTextId, int32_t messageTextId, int32_t buttonKind0,
                                                int32_t buttonKind1, int32_t buttonKind2, int32_t buttonKind3,
                                                int32_t timeoutSeconds, int32_t defaultButton);

  // Takes the next box number of the process. Show the box only once a
  // std::shared_ptr owns it.
  CIPCMessageBox();
  ~CIPCMessageBox() override;

  void SetTitle(const std::wstring& title) override;
  void SetTitleId(uint32_t textId) override;
  void SetText(const std::wstring& text) override;
  void SetTextId(uint32_t textId) override;
  void SetValue5(uint32_t value) override;
  void SetValue29(int32_t value) override;
  void SetBytes30(const std::string& bytes) override;
  void SetButton(int32_t index, const std::wstring& caption, const ButtonHandler& handler) override;
  void SetButton0(const std::wstring& caption, const ButtonHandler& handler) override;
  void SetButton0Id(uint32_t textId, const ButtonHandler& handler) override;
  void SetButton1(const std::wstring& caption, const ButtonHandler& handler) override;
  void SetButton1Id(uint32_t textId, const ButtonHandler& handler) override;
  void SetButton2(const std::wstring& caption, const ButtonHandler& handler) override;
  void SetButton2Id(uint32_t textId, const ButtonHandler& handler) override;
  void SetButton3(const std::wstring& caption, const ButtonHandler& handler) override;
  void SetButton3Id(uint32_t textId, const ButtonHandler& handler) override;
  void SetValue14(int32_t value) override;
  void SetValue23(int32_t value) override;
  void SetText21(const std::wstring& text) override;
  void SetText15(const std::wstring& text, bool flag22) override;
  void NoOp22() override {}
  void SetDefaultTimeout(int32_t defaultButton) override;
  void SetTimeout(int32_t seconds, int32_t defaultButton) override;
  void SetFlag16() override;
  void SetValue28(uint32_t value) override;
  void Show() override;
  void NoOp28() override {}
  int32_t ShowModal() override;
  void ShowAsync(const ResultFunction& resultFunction) override;
  void Close() override;
  bool IsShowing() override;
  void SetId(uint32_t id) override;
  bool IsFinished() override;
  std::wstring GetEmptyText() override { return std::wstring(); }
  void NoOp36() override {}
  int32_t ReturnsZero37() override { return 0; }
  void NoOp38() override {}
  void NoOp39() override {}

  // Sends the box to the user interface; `wait` tells it whether somebody
  // waits for the answer. Throws std::bad_weak_ptr, with the box unchanged,
  // when no std::shared_ptr owns it.
  void SendShowMessageBox(bool wait);
  // Delivers the answer (or the IPC layer's time-out or failure report).
  void MessageboxResponse(const ksbcommand::BCommand& answer, CallbackResult result);

 private:
  static constexpr int kButtonCount = 4;

  void SetButtonCaption(int index, const std::wstring& caption, const ButtonHandler& handler);
  void SetButtonCaptionId(int index, uint32_t textId, const ButtonHandler& handler);
  void SendShowMessageBox(const std::shared_ptr<ksinterprocessbase::IInterProcessBase>& ipc, bool wait);
  // What the box reports at once when no user interface is there.
  int32_t ButtonWithoutUserInterface() const;

  std::wstring m_Title;
  std::wstring m_Message;
  uint32_t m_Value28 = 0;
  uint32_t m_TitleTextId = 0;
  uint32_t m_MessageTextId = 0;
  uint32_t m_Value5 = 0;
  std::array<std::wstring, kButtonCount> m_ButtonCaptions;
  std::array<uint32_t, kButtonCount> m_ButtonCaptionIds{};
  // Read by the answer on the IPC thread: guarded by m_CallbackMutex.
  std::array<ButtonHandler, kButtonCount> m_ButtonHandlers;
  int32_t m_TimeoutSeconds = 0;
  int32_t m_DefaultButton = -1;
  int32_t m_Value14 = -1;
  int32_t m_Value23 = -1;
  std::wstring m_Text21;
  std::wstring m_Text15;
  bool m_Flag22 = false;
  bool m_Flag16 = false;
  ksstd::TimedWaitEvent m_AnswerEvent{0};
  std::atomic<int32_t> m_AnsweredButton{-1};
  // Guarded by m_CallbackMutex.
  ResultFunction m_ResultFunction;
  std::atomic<bool> m_Showing{false};

  // Only ever held to copy or replace the handlers and the result function.
  mutable std::mutex m_CallbackMutex;
};

namespace detail {
// Tests only: the next box created gets number value + 1.
void SetMessageBoxIdCounterForTesting(uint32_t value);
}  // namespace detail

}  // namespace ksshared
