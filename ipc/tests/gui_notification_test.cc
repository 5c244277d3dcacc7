#include "ipc/gui_notification.h"

#include "ipc/testing/fake_inter_process_base.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <vector>

namespace ksshared {
namespace {

using ksinterprocessbase::testing::FakeInterProcessBase;

class GuiNotificationTest : public ::testing::Test {
 protected:
  void SetUp() override { ksinterprocessbase::SetCurrentIpc(m_Ipc); }
  void TearDown() override { ksinterprocessbase::SetCurrentIpc(nullptr); }

  // The state (parameter 2) of every beacon command sent so far, after
  // checking that each is a beacon command of kind 6, value 9 for the GUI.
  std::vector<bool> BeaconStates() const {
    std::vector<bool> states;
    for (const FakeInterProcessBase::Sent& sent : m_Ipc->SentCommands()) {
      EXPECT_EQ(sent.destination, 2u);
      EXPECT_FALSE(sent.callback);
      EXPECT_EQ(sent.command.GetCommandType(), 54);
      EXPECT_EQ(sent.command.GetCommandClass(), 1);
      EXPECT_EQ(std::get<1>(sent.command.GetParamUInt(1)), 6u);
      EXPECT_EQ(std::get<1>(sent.command.GetParamUInt(3)), 9u);
      states.push_back(std::get<1>(sent.command.GetParamBool(2)));
    }
    return states;
  }

  const std::shared_ptr<FakeInterProcessBase> m_Ipc = std::make_shared<FakeInterProcessBase>();
};

TEST_F(GuiNotificationTest, NotificationCarriesTextsCategoryAndCode) {
  struct Case {
    const char* name;
    void (*send)();
    uint32_t category;
  };
  const Case cases[] = {
      {"full form", [] { SendGuiNotification(2, L"first", L"second", 13); }, 2},
      {"session form", [] { SendGuiSessionNotification(13, L"first", L"second"); }, 0},
      {"login form", [] { SendGuiLoginNotification(13, L"first", L"second"); }, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    m_Ipc->ClearSent();
    c.send();
    const auto sent = m_Ipc->SentCommands();
    ASSERT_EQ(sent.size(), 1u);
    const ksbcommand::BCommand& command = sent[0].command;
    EXPECT_EQ(sent[0].destination, 2u);
    EXPECT_FALSE(sent[0].callback);
    EXPECT_EQ(sent[0].adminVerification, FakeInterProcessBase::kNoAdminVerification);
    EXPECT_EQ(command.GetCommandType(), 7);
    EXPECT_EQ(command.GetCommandClass(), 1);
    std::vector<int> payload;  // the class and routing values live above 240
    for (const auto& entry : command.GetParams()) {
      if (entry.first < 240) {
        payload.push_back(entry.first);
      }
    }
    EXPECT_EQ(payload, (std::vector<int>{2, 3, 4, 5}));
    EXPECT_EQ(std::get<1>(command.GetParamString(3)), L"first");
    EXPECT_EQ(std::get<1>(command.GetParamString(4)), L"second");
    EXPECT_EQ(std::get<1>(command.GetParamUInt(2)), c.category);
    EXPECT_EQ(std::get<1>(command.GetParamUInt(5)), 13u);
  }
}

TEST_F(GuiNotificationTest, BeaconInitiallyOffAndNeverSwitchedSendsNothing) {
  { CGUIStateBeaconCommon beacon(6, 9, false); }
  EXPECT_EQ(m_Ipc->SentCount(), 0u);
}

TEST_F(GuiNotificationTest, BeaconInitiallyOnSendsOnAtOnceAndOffAtTheEnd) {
  std::optional<CGUIStateBeaconCommon> beacon(std::in_place, 6, 9, true);
  EXPECT_EQ(BeaconStates(), std::vector<bool>{true});
  beacon.reset();
  EXPECT_EQ(BeaconStates(), (std::vector<bool>{true, false}));
}

TEST_F(GuiNotificationTest, BeaconSwitchedDuringItsLifeSendsEachChangeOnce) {
  {
    CGUIStateBeaconCommon beacon(6, 9, false);
    beacon.SetState(true);
    beacon.SetState(true);
    beacon.SetState(false);
    beacon.SetState(true);
  }
  EXPECT_EQ(BeaconStates(), (std::vector<bool>{true, false, true, false}));
}

TEST_F(GuiNotificationTest, WithoutIpcObjectEverythingIsDropped) {
  ksinterprocessbase::SetCurrentIpc(nullptr);
  SendGuiLoginNotification(1, L"a", L"b");
  {
    CGUIStateBeaconCommon beacon(6, 9, true);
    // The IPC object appearing mid-life gets the "off" only.
    ksinterprocessbase::SetCurrentIpc(m_Ipc);
  }
  EXPECT_EQ(BeaconStates(), std::vector<bool>{false});
}

}  // namespace
}  // namespace ksshared
