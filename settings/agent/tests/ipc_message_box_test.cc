#include "settings/agent/ipc_message_box.h"

#include "base/logging.h"
#include "base/testing/capturing_log.h"
#include "base/testing/wait_until.h"
#include "ipc/testing/fake_inter_process_base.h"
#include "settings/agent/user_settings_accessors.h"
#include "settings/core/settings_object.h"
#include "system/strings/string_table.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

namespace ksshared {
namespace {

using ksbcommand::BCommand;
using ksclientbase::BCommandCallback;
using ksinterprocessbase::testing::FakeInterProcessBase;

constexpr uint32_t kUserInterface = 0x2;

// Whether the user-interface process is connected is the test's choice.
class MessageBoxFakeIpc : public FakeInterProcessBase {
 public:
  using FakeInterProcessBase::FakeInterProcessBase;
  using FakeInterProcessBase::SendCommand;

  bool HasProcessType(uint32_t typeMask) const override {
    return (typeMask & kUserInterface) != 0 ? m_UserInterfaceConnected.load() : true;
  }
  int32_t SendCommand(BCommand& command, uint32_t destinationTypes, const ResponseCallback& callback,
                      uint32_t timeoutSeconds, bool onlyIfConnected, AdminVerification adminVerification) override {
    const int32_t number = FakeInterProcessBase::SendCommand(command, destinationTypes, callback, timeoutSeconds,
                                                             onlyIfConnected, adminVerification);
    // The real object finishes a refused request's callback during the send.
    if (number == 0 && m_CancelRefused && callback) {
      callback(BCommand(), BCommandCallback::Canceled);
    }
    return number;
  }

  std::atomic<bool> m_UserInterfaceConnected{true};
  bool m_CancelRefused = false;
};

struct Outcome {
  int32_t button;
  bool timedOut;
  bool operator==(const Outcome&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Outcome& o) {
  return out << "(" << o.button << ", " << o.timedOut << ")";
}

class MessageBoxTest : public ::testing::Test {
 protected:
  MessageBoxTest() {
    StringTable::Replace({{1797, "Yes"}, {3843, "Last kind"}});
    ksinterprocessbase::SetCurrentIpc(m_Ipc);
  }
  ~MessageBoxTest() override {
    ksinterprocessbase::SetCurrentIpc(nullptr);
    SetProcessUserSettings(nullptr);
    StringTable::Clear();
  }

  BCommand LastSent() const {
    const auto sent = m_Ipc->SentCommands();
    return sent.empty() ? BCommand() : sent.back().command;
  }

  // A box whose answers are collected in m_Outcomes.
  std::shared_ptr<CIPCMessageBox> ShownAsync(int32_t timeoutSeconds = 0, int32_t defaultButton = -1) {
    auto box = CIPCMessageBox::Create(0, 0, 0, 0, 0, 0, timeoutSeconds, defaultButton);
    box->ShowAsync([this](int32_t button, bool timedOut) { m_Outcomes.push_back({button, timedOut}); });
    return box;
  }

  static BCommand AnswerWithButton(uint32_t button) {
    BCommand answer(4, 1);
    answer.SetParamUInt(2, button);
    return answer;
  }

  ksstd::testing::CapturingLog m_Log;
  const std::shared_ptr<MessageBoxFakeIpc> m_Ipc = std::make_shared<MessageBoxFakeIpc>();
  std::vector<Outcome> m_Outcomes;
};

TEST_F(MessageBoxTest, BoxesAreNumberedFromOne) {
  detail::SetMessageBoxIdCounterForTesting(0);
  auto first = CIPCMessageBox::Create(0, 0, 0, 0, 0, 0, 0, -1);
  auto second = std::make_shared<CIPCMessageBox>();
  first->Show();
  EXPECT_EQ(std::get<1>(LastSent().GetParamUInt(4)), 1u);
  second->Show();
  EXPECT_EQ(std::get<1>(LastSent().GetParamUInt(4)), 2u);
  second->SetId(77);
  second->Close();
  EXPECT_EQ(std::get<1>(LastSent().GetParamUInt(4)), 77u);
}

TEST_F(MessageBoxTest, ShowCommandCarriesWhatTheBoxWasGiven) {
  // `expect` fills the parameters that must be sent with exactly these
  // values; `absent` lists those that must not be sent.
  struct Case {
    const char* name;
    std::function<std::shared_ptr<CIPCMessageBox>()> make;
    std::function<void(BCommand&)> expect;
    std::vector<uint8_t> absent;
  };
  const std::vector<Case> cases = {
      {"ids from Create, one button kind",
       [] { return CIPCMessageBox::Create(1967, 2853, 1, 0, 0, 0, 0, -1); },
       [](BCommand& c) {
         c.SetParamUInt(18, 1967);
         c.SetParamUInt(19, 2853);
         c.SetParamString(6, L"Yes");
         c.SetParamBool(1, false);
         c.SetParamInt(13, static_cast<int32_t>(ksinterprocessbase::kProcessTypeFramework));
         c.SetParamUInt(28, 0);
         c.SetParamUInt(5, 0);
         c.SetParamInt(29, 0);
         c.SetParamEmpty(30);
       },
       {2, 3, 7, 8, 9, 24, 25, 26, 27, 10, 11, 14, 23, 16, 21, 15, 22}},
      {"caption id replaces the kind's caption",
       [] {
         auto box = CIPCMessageBox::Create(1967, 2853, 1, 0, 0, 0, 0, -1);
         box->SetButton0Id(1797, {});
         return box;
       },
       [](BCommand& c) { c.SetParamUInt(24, 1797); },
       {6}},
      {"caption replaces a caption id",
       [] {
         auto box = CIPCMessageBox::Create(0, 0, 0, 0, 0, 0, 0, -1);
         box->SetButton3Id(55, {});
         box->SetButton3(L"Four", {});
         return box;
       },
       [](BCommand& c) { c.SetParamString(9, L"Four"); },
       {27}},
      {"texts replace ids and the other way round",
       [] {
         auto box = CIPCMessageBox::Create(10, 0, 0, 0, 0, 0, 0, -1);
         box->SetTitle(L"Title");
         box->SetText(L"Message");
         box->SetTextId(20);
         return box;
       },
       [](BCommand& c) {
         c.SetParamString(2, L"Title");
         c.SetParamUInt(19, 20);
       },
       {18, 3}},
      {"no title and no message still send empty texts",
       [] { return CIPCMessageBox::Create(0, 0, 0, 0, 0, 0, 0, -1); },
       [](BCommand& c) {
         c.SetParamString(2, L"");
         c.SetParamString(3, L"");
       },
       {18, 19, 6, 7, 8, 9}},
      {"kinds outside the table are undefined, the last kind is not",
       [] { return CIPCMessageBox::Create(0, 0, 53, -1, 52, 0, 0, -1); },
       [](BCommand& c) {
         c.SetParamString(6, L"Undefined");
         c.SetParamString(7, L"Undefined");
         c.SetParamString(8, L"Last kind");
       },
       {9}},
      {"buttons set by index; other indices are ignored",
       [] {
         auto box = CIPCMessageBox::Create(0, 0, 0, 0, 0, 0, 0, -1);
         box->SetButton(1, L"Two", {});
         box->SetButton(4, L"Five", {});
         box->SetButton(-1, L"None", {});
         box->SetButton2Id(300, {});
         return box;
       },
       [](BCommand& c) {
         c.SetParamString(7, L"Two");
         c.SetParamUInt(26, 300);
       },
       {6, 8, 9, 24, 25, 27}},
      {"time-out with its default button",
       [] { return CIPCMessageBox::Create(0, 0, 0, 0, 0, 0, 30, 1); },
       [](BCommand& c) {
         c.SetParamUInt(10, 30);
         c.SetParamUInt(11, 1);
       },
       {}},
      {"values 14 and 23 at 0 are sent",
       [] {
         auto box = CIPCMessageBox::Create(0, 0, 0, 0, 0, 0, 0, -1);
         box->SetValue14(0);
         box->SetValue23(0);
         return box;
       },
       [](BCommand& c) {
         c.SetParamUInt(14, 0);
         c.SetParamUInt(23, 0);
       },
       {}},
      {"the remaining values, texts and flags",
       [] {
         auto box = CIPCMessageBox::Create(0, 0, 0, 0, 0, 0, 0, -1);
         box->SetValue5(5);
         box->SetValue28(28);
         box->SetValue29(-29);
         box->SetBytes30(std::string("\x01\x00\x02", 3));
         box->SetValue14(-2);
         box->SetText21(L"twenty-one");
         box->SetText15(L"fifteen", true);
         box->SetFlag16();
         return box;
       },
       [](BCommand& c) {
         c.SetParamUInt(5, 5);
         c.SetParamUInt(28, 28);
         c.SetParamInt(29, -29);
         c.SetParamBuffer(30, std::string_view("\x01\x00\x02", 3));
         c.SetParamUInt(14, 0xFFFFFFFE);
         c.SetParamString(21, L"twenty-one");
         c.SetParamString(15, L"fifteen");
         c.SetParamBool(22, true);
         c.SetParamBool(16, true);
       },
       {23}},
      {"text 15 without flag 22",
       [] {
         auto box = CIPCMessageBox::Create(0, 0, 0, 0, 0, 0, 0, -1);
         box->SetText15(L"fifteen", false);
         return box;
       },
       [](BCommand& c) { c.SetParamString(15, L"fifteen"); },
       {22, 16, 21}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    m_Ipc->ClearSent();
    c.make()->Show();
    const auto sent = m_Ipc->SentCommands();
    ASSERT_EQ(sent.size(), 1u);
    const BCommand& command = sent[0].command;
    EXPECT_EQ(command.GetCommandType(), 4);
    EXPECT_EQ(command.GetCommandClass(), 1);
    EXPECT_EQ(sent[0].destination, kUserInterface);
    EXPECT_TRUE(sent[0].callback);
    BCommand expected;
    c.expect(expected);
    for (const auto& [id, value] : expected.GetParams()) {
      const ksbcommand::ParamValue* actual = command.FindParam(id);
      ASSERT_NE(actual, nullptr) << "parameter " << int{id};
      EXPECT_TRUE(*actual == value) << "parameter " << int{id};
    }
    for (uint8_t id : c.absent) {
      EXPECT_FALSE(command.HasParam(id)) << "parameter " << int{id};
    }
  }
}

TEST_F(MessageBoxTest, WaitFlagTellsWhetherSomebodyWaits) {
  auto box = CIPCMessageBox::Create(0, 0, 0, 0, 0, 0, 0, -1);
  box->Show();
  EXPECT_FALSE(std::get<1>(LastSent().GetParamBool(1)));
  box->ShowAsync([](int32_t, bool) {});
  EXPECT_TRUE(std::get<1>(LastSent().GetParamBool(1)));
}

TEST_F(MessageBoxTest, WithoutUserInterfaceNothingIsSentAndTheDefaultIsReported) {
  struct Case {
    const char* name;
    uint32_t ownType;
    bool userInterfaceConnected;
    bool ipcPresent;
    bool sent;
  };
  const Case cases[] = {
      {"user interface connected", ksinterprocessbase::kProcessTypeFramework, true, true, true},
      {"user interface not connected", ksinterprocessbase::kProcessTypeFramework, false, true, false},
      {"this process is the user interface", kUserInterface | 0x4, false, true, true},
      {"no IPC object", ksinterprocessbase::kProcessTypeFramework, true, false, false},
  };
  struct Box {
    int32_t timeout;
    int32_t defaultButton;
    Outcome withoutUserInterface;
  };
  const Box boxes[] = {{30, 1, {1, true}}, {0, 1, {-1, false}}};
  for (const Case& c : cases) {
    for (const Box& b : boxes) {
      SCOPED_TRACE(std::string(c.name) + ", time-out " + std::to_string(b.timeout));
      auto ipc = std::make_shared<MessageBoxFakeIpc>(c.ownType);
      ipc->m_UserInterfaceConnected = c.userInterfaceConnected;
      ksinterprocessbase::SetCurrentIpc(c.ipcPresent ? ipc : nullptr);
      auto box = CIPCMessageBox::Create(0, 0, 0, 0, 0, 0, b.timeout, b.defaultButton);

      box->Show();
      EXPECT_EQ(ipc->SentCount(), c.sent ? 1u : 0u);

      std::vector<Outcome> outcomes;
      box->ShowAsync([&](int32_t button, bool timedOut) { outcomes.push_back({button, timedOut}); });
      if (c.sent) {
        EXPECT_EQ(ipc->SentCount(), 2u);
        EXPECT_TRUE(outcomes.empty());
        EXPECT_TRUE(box->IsShowing());
      } else {
        EXPECT_EQ(ipc->SentCount(), 0u);
        EXPECT_EQ(outcomes, std::vector<Outcome>{b.withoutUserInterface});
        EXPECT_EQ(box->ShowModal(), b.withoutUserInterface.button);
        EXPECT_EQ(ipc->SentCount(), 0u);
        EXPECT_FALSE(box->IsShowing());
        EXPECT_TRUE(box->IsFinished());
      }
    }
  }
}

TEST_F(MessageBoxTest, AnswerPicksTheButtonAndRunsOnlyItsHandler) {
  struct Case {
    const char* name;
    std::function<BCommand()> answer;
    BCommandCallback::CallbackResult result;
    Outcome outcome;
    std::optional<int> handlerRun;
    const wchar_t* logged;  // Info line, or null
  };
  BCommand shortButton(4, 1);
  shortButton.SetParamUInt16(2, 2);
  const Case cases[] = {
      {"button 2", [] { return AnswerWithButton(2); }, BCommandCallback::OK, {2, false}, 2, nullptr},
      {"button 3", [] { return AnswerWithButton(3); }, BCommandCallback::OK, {3, false}, 3, nullptr},
      {"no button counts as 0", [] { return BCommand(4, 1); }, BCommandCallback::OK, {0, false}, 0, nullptr},
      {"malformed button counts as 0", [&] { return shortButton; }, BCommandCallback::OK, {0, false}, 0, nullptr},
      {"button outside 0..3", [] { return AnswerWithButton(4); }, BCommandCallback::OK, {4, false}, {}, nullptr},
      {"button read as signed", [] { return AnswerWithButton(0xFFFFFFFF); }, BCommandCallback::OK, {-1, false}, {},
       nullptr},
      {"time-out", [] { return BCommand(); }, BCommandCallback::TimeOut, {-1, true}, {},
       L"CIPCMessageBox::MessageboxResponse() timeout"},
      {"cancelled", [] { return BCommand(); }, BCommandCallback::Canceled, {-1, false}, {},
       L"CIPCMessageBox::MessageboxResponse() canceled"},
      {"access denied", [] { return BCommand(); }, BCommandCallback::AccessDenied, {-1, false}, {},
       L"CIPCMessageBox::MessageboxResponse() access denied"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    m_Ipc->ClearSent();
    m_Outcomes.clear();
    m_Log.Clear();
    std::vector<int> handlersRun;
    auto box = CIPCMessageBox::Create(0, 0, 0, 0, 0, 0, 0, -1);
    box->SetButton0(L"A", [&] { handlersRun.push_back(0); });
    box->SetButton1Id(11, [&] { handlersRun.push_back(1); });
    box->SetButton(2, L"C", [&] { handlersRun.push_back(2); });
    box->SetButton3(L"D", [&] { handlersRun.push_back(3); });
    box->ShowAsync([this](int32_t button, bool timedOut) { m_Outcomes.push_back({button, timedOut}); });
    EXPECT_TRUE(box->IsShowing());
    EXPECT_FALSE(box->IsFinished());

    m_Ipc->Answer(0, c.answer(), c.result);

    EXPECT_EQ(m_Outcomes, std::vector<Outcome>{c.outcome});
    EXPECT_EQ(handlersRun, c.handlerRun ? std::vector<int>{*c.handlerRun} : std::vector<int>{});
    EXPECT_FALSE(box->IsShowing());
    EXPECT_TRUE(box->IsFinished());
    if (c.logged != nullptr) {
      EXPECT_TRUE(m_Log.Contains(c.logged, kslogging::Info));
    } else {
      EXPECT_FALSE(m_Log.Contains(L"MessageboxResponse"));
    }
  }
}

TEST_F(MessageBoxTest, ShowModalReturnsWhatTheAnswerThreadDelivers) {
  struct Case {
    const char* name;
    bool shownAndAnsweredBefore;  // leaves the event of an earlier answer behind
    bool asyncBefore;             // leaves a result function installed
    BCommand answer;
    BCommandCallback::CallbackResult result;
    int32_t returned;
  };
  const Case cases[] = {
      {"button 3", false, false, AnswerWithButton(3), BCommandCallback::OK, 3},
      {"time-out of the IPC layer", false, false, BCommand(), BCommandCallback::TimeOut, -1},
      {"cancelled by the IPC layer", false, false, BCommand(), BCommandCallback::Canceled, -1},
      {"after an answered Show", true, false, AnswerWithButton(2), BCommandCallback::OK, 2},
      {"after ShowAsync", false, true, AnswerWithButton(1), BCommandCallback::OK, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    m_Ipc->ClearSent();
    m_Outcomes.clear();
    auto box = CIPCMessageBox::Create(0, 0, 0, 0, 0, 0, 20, 0);
    if (c.shownAndAnsweredBefore) {
      box->Show();
      m_Ipc->Answer(0, AnswerWithButton(0));
    }
    if (c.asyncBefore) {
      box->ShowAsync([this](int32_t button, bool timedOut) { m_Outcomes.push_back({button, timedOut}); });
      m_Ipc->Answer(0, AnswerWithButton(0));
    }
    const std::size_t before = m_Ipc->SentCount();

    auto modal = std::async(std::launch::async, [&box] { return box->ShowModal(); });
    ASSERT_TRUE(ksstd::testing::WaitUntil([&] { return m_Ipc->SentCount() == before + 1; }));
    EXPECT_TRUE(std::get<1>(LastSent().GetParamBool(1)));
    m_Ipc->Answer(before, c.answer, c.result);
    ASSERT_EQ(modal.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_EQ(modal.get(), c.returned);
    EXPECT_TRUE(box->IsFinished());
    if (c.asyncBefore) {
      // The installed result function hears the later answer as well.
      EXPECT_EQ(m_Outcomes, (std::vector<Outcome>{{0, false}, {1, false}}));
    }
  }
}

TEST_F(MessageBoxTest, RefusedSendIsReportedOnce) {
  for (bool cancelDuringSend : {false, true}) {
    SCOPED_TRACE(cancelDuringSend);
    m_Outcomes.clear();
    m_Ipc->m_CancelRefused = cancelDuringSend;
    m_Ipc->SetConnected(false);  // refuses, although the user interface looked connected
    auto box = ShownAsync();
    EXPECT_EQ(m_Outcomes, (std::vector<Outcome>{{-1, false}}));
    EXPECT_FALSE(box->IsShowing());
    EXPECT_TRUE(box->IsFinished());
    EXPECT_EQ(box->ShowModal(), -1);  // returns rather than waiting for good
  }
}

TEST_F(MessageBoxTest, CallerCodeThrowingDoesNotEscapeToTheIpcThread) {
  struct Case {
    bool handlerThrows;
    bool resultThrows;
  };
  for (const Case& c : {Case{true, false}, Case{false, true}, Case{true, true}}) {
    SCOPED_TRACE(std::to_string(c.handlerThrows) + std::to_string(c.resultThrows));
    m_Ipc->ClearSent();
    m_Log.Clear();
    std::vector<Outcome> outcomes;
    auto box = CIPCMessageBox::Create(0, 0, 0, 0, 0, 0, 0, -1);
    box->SetButton1(L"B", [&] {
      if (c.handlerThrows) {
        throw std::runtime_error("handler broke");
      }
    });
    box->ShowAsync([&](int32_t button, bool timedOut) {
      outcomes.push_back({button, timedOut});
      if (c.resultThrows) {
        throw 42;
      }
    });
    EXPECT_NO_THROW(m_Ipc->Answer(0, AnswerWithButton(1)));
    EXPECT_EQ(outcomes, (std::vector<Outcome>{{1, false}}));
    EXPECT_TRUE(box->IsFinished());
    EXPECT_EQ(m_Log.Contains(L"handler broke", kslogging::Error), c.handlerThrows);
    EXPECT_EQ(m_Log.Contains(L"result function", kslogging::Error), c.resultThrows);
  }
}

TEST_F(MessageBoxTest, PendingAnswerKeepsTheBoxAlive) {
  std::weak_ptr<CIPCMessageBox> weak = ShownAsync();
  EXPECT_FALSE(weak.expired());
  m_Ipc->Answer(0, AnswerWithButton(1));
  EXPECT_EQ(m_Outcomes, (std::vector<Outcome>{{1, false}}));
  m_Ipc->ClearSent();  // the IPC layer lets go of the finished request
  EXPECT_TRUE(weak.expired());
}

TEST_F(MessageBoxTest, HandlerMayShowTheBoxAgain) {
  auto box = CIPCMessageBox::Create(0, 0, 0, 0, 0, 0, 0, -1);
  box->SetButton0(L"Again", [&] { box->Show(); });
  box->Show();
  m_Ipc->Answer(0, AnswerWithButton(0));
  EXPECT_EQ(m_Ipc->SentCount(), 2u);
  EXPECT_TRUE(box->IsShowing());
  EXPECT_FALSE(box->IsFinished());
  box->SetButton0(L"Done", {});
  m_Ipc->Answer(1, AnswerWithButton(0));
  EXPECT_FALSE(box->IsShowing());
}

TEST_F(MessageBoxTest, BoxNotOwnedBySharedPointerIsNotShown) {
  CIPCMessageBox box;
  EXPECT_THROW(box.Show(), std::bad_weak_ptr);
  EXPECT_FALSE(box.IsShowing());
  EXPECT_TRUE(box.IsFinished());
  EXPECT_EQ(m_Ipc->SentCount(), 0u);
}

TEST_F(MessageBoxTest, CloseIsSentWhetherOrNotTheBoxShows) {
  auto box = CIPCMessageBox::Create(0, 0, 0, 0, 0, 0, 0, -1);
  box->SetId(9);
  box->Close();
  const auto sent = m_Ipc->SentCommands();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].command.GetCommandType(), 4);
  EXPECT_EQ(sent[0].command.GetCommandClass(), 1);
  EXPECT_EQ(std::get<1>(sent[0].command.GetParamUInt(4)), 9u);
  EXPECT_TRUE(std::get<1>(sent[0].command.GetParamBool(12)));
  EXPECT_EQ(sent[0].destination, kUserInterface);
  EXPECT_FALSE(sent[0].callback);
}

TEST_F(MessageBoxTest, DefaultTimeoutComesFromTheUserSettings) {
  constexpr kssettings::PropertyFlags kInt32Flags = 0x200000000 | kssettings::kUserSettingsKind;
  auto settings = std::make_shared<kssettings::Settings>(
      L"user", kssettings::kUserSettingsKind, std::vector<kssettings::ISettingsConverterPtr>{}, false,
      kssettings::SettingsEdition::Default, nullptr);
  settings->RegisterProperty(L"MsgBoxDefaultTimeout", int32_t{60}, kInt32Flags);

  struct Case {
    std::optional<int32_t> stored;  // none: no user settings at all
    uint32_t sent;
  };
  const Case cases[] = {{60, 60}, {300, 300}, {10, 10}, {5000, 300}, {0, 10}, {std::nullopt, 10}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stored.value_or(-1));
    m_Ipc->ClearSent();
    if (c.stored) {
      settings->SetPropertyValueInternal(L"MsgBoxDefaultTimeout", *c.stored, false,
                                         kssettings::PropertyChangedBy::User);
      SetProcessUserSettings(settings);
    } else {
      SetProcessUserSettings(nullptr);
    }
    auto box = CIPCMessageBox::Create(0, 0, 0, 0, 0, 0, 0, -1);
    box->SetDefaultTimeout(2);
    box->Show();
    EXPECT_EQ(std::get<1>(LastSent().GetParamUInt(10)), c.sent);
    EXPECT_EQ(std::get<1>(LastSent().GetParamUInt(11)), 2u);
  }
}

}  // namespace
}  // namespace ksshared
