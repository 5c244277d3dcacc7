#include "settings/shared/blockable_ipc.h"

#include "ipc/testing/fake_inter_process_base.h"
#include "wire/ipc_routing.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace ksshared {
namespace {

using ksbcommand::BCommand;
using ksclientbase::BCommandCallback;
using ksinterprocessbase::IInterProcessBase;
using ksinterprocessbase::testing::FakeInterProcessBase;

constexpr int32_t kSession = 77;

BCommand Tagged(uint8_t commandClass, int32_t tag) {
  BCommand command(9, commandClass);
  command.SetParamInt(20, tag);
  return command;
}

std::vector<int32_t> SentTags(const FakeInterProcessBase& fake) {
  std::vector<int32_t> tags;
  for (const auto& sent : fake.SentCommands()) {
    tags.push_back(std::get<1>(sent.command.GetParamInt(20)));
  }
  return tags;
}

class BlockableIpcTest : public ::testing::Test {
 protected:
  int32_t Send(uint8_t commandClass, int32_t tag, IInterProcessBase::ResponseCallback callback = {}) {
    BCommand command = Tagged(commandClass, tag);
    return m_Ipc->SendCommand(command, 0x4, callback, 7, true, IInterProcessBase::kRequireAdminVerification);
  }

  std::shared_ptr<FakeInterProcessBase> m_Fake = std::make_shared<FakeInterProcessBase>();
  std::unique_ptr<BlockableIPC> m_Ipc = std::make_unique<BlockableIPC>(m_Fake, kSession);
};

TEST_F(BlockableIpcTest, HeldSessionCommandsLeaveInOrderBeforeLaterOnes) {
  m_Ipc->SetUnblocked(false);
  EXPECT_EQ(Send(4, 1), 0);
  EXPECT_NE(Send(1, 2), 0);  // control commands are never held
  EXPECT_EQ(Send(4, 3), 0);
  m_Ipc->SetUnblocked(false);  // blocking again keeps what is held
  EXPECT_EQ(SentTags(*m_Fake), (std::vector<int32_t>{2}));

  m_Ipc->SetUnblocked(true);
  EXPECT_NE(Send(4, 4), 0);
  EXPECT_EQ(SentTags(*m_Fake), (std::vector<int32_t>{2, 1, 3, 4}));

  // The send options travel with a held command unchanged.
  const auto held = m_Fake->SentCommands()[1];
  EXPECT_EQ(held.destination, 0x4u);
  EXPECT_EQ(held.timeoutSeconds, 7u);
  EXPECT_EQ(held.adminVerification, IInterProcessBase::kRequireAdminVerification);

  m_Ipc->SetUnblocked(true);  // nothing held: only the state
  EXPECT_EQ(m_Fake->SentCount(), 4u);
  EXPECT_TRUE(m_Ipc->IsUnblocked());
}

TEST_F(BlockableIpcTest, SessionValueIsStampedOnlyWhereMissing) {
  BCommand plain = Tagged(4, 1);
  BCommand own = Tagged(4, 2);
  own.SetParamUInt(kParamSessionValue, 5);
  m_Ipc->SendCommand(plain, 0x4, {}, 0, false, IInterProcessBase::kNoAdminVerification);
  m_Ipc->SendCommand(own, 0x4, {}, 0, false, IInterProcessBase::kNoAdminVerification);

  const auto sent = m_Fake->SentCommands();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(std::get<1>(sent[0].command.GetParamUInt(kParamSessionValue)), static_cast<uint32_t>(kSession));
  EXPECT_EQ(std::get<1>(sent[1].command.GetParamUInt(kParamSessionValue)), 5u);
}

TEST_F(BlockableIpcTest, ShortSendWritesTheIpcSessionValueEvenWhenMinusOne) {
  for (int32_t session : {-1, 12}) {
    m_Fake->ClearSent();
    BCommand command = Tagged(1, 1);
    m_Ipc->SendCommand(command, 0x1, session);
    const auto sent = m_Fake->SentCommands();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(kshelper::GetRoutingSession(sent[0].command), std::optional<int32_t>(session));
    EXPECT_FALSE(sent[0].callback);
    EXPECT_EQ(sent[0].timeoutSeconds, 0u);
  }
}

TEST_F(BlockableIpcTest, DestroyingABlockedWrapperCancelsHeldCallbacks) {
  std::vector<std::pair<int32_t, int32_t>> calls;  // (tag, result)
  m_Ipc->SetUnblocked(false);
  for (int32_t tag : {1, 2}) {
    Send(4, tag, [&calls, tag](const BCommand&, BCommandCallback::CallbackResult result) {
      calls.emplace_back(tag, result);
    });
  }
  Send(4, 3);  // held without a callback
  m_Ipc.reset();
  EXPECT_EQ(calls, (std::vector<std::pair<int32_t, int32_t>>{{1, BCommandCallback::Canceled},
                                                             {2, BCommandCallback::Canceled}}));
  EXPECT_EQ(m_Fake->SentCount(), 0u);
}

// An IPC object that finishes callbacks during the send itself, as the real
// one does for a refused or looped-back command.
class AnsweringFake : public FakeInterProcessBase {
 public:
  using FakeInterProcessBase::SendCommand;
  int32_t SendCommand(BCommand& command, uint32_t destinationTypes, const ResponseCallback& callback,
                      uint32_t timeoutSeconds, bool onlyIfConnected, AdminVerification adminVerification) override {
    const int32_t number = FakeInterProcessBase::SendCommand(command, destinationTypes, callback, timeoutSeconds,
                                                             onlyIfConnected, adminVerification);
    if (callback) {
      callback(command, BCommandCallback::OK);
    }
    return number;
  }
};

TEST(BlockableIpcReentryTest, CallbackRunDuringTheSendMaySendThroughTheWrapper) {
  auto fake = std::make_shared<AnsweringFake>();
  BlockableIPC ipc(fake, kSession);
  auto answerBack = [&ipc](const BCommand& answered, BCommandCallback::CallbackResult) {
    BCommand reply = Tagged(4, std::get<1>(answered.GetParamInt(20)) + 100);
    ipc.SendCommand(reply, 0x4, {}, 0, false, IInterProcessBase::kNoAdminVerification);
  };

  BCommand direct = Tagged(4, 1);
  ipc.SendCommand(direct, 0x4, answerBack, 0, false, IInterProcessBase::kNoAdminVerification);

  ipc.SetUnblocked(false);
  BCommand held = Tagged(4, 2);
  ipc.SendCommand(held, 0x4, answerBack, 0, false, IInterProcessBase::kNoAdminVerification);
  BCommand later = Tagged(4, 3);
  ipc.SendCommand(later, 0x4, {}, 0, false, IInterProcessBase::kNoAdminVerification);
  ipc.SetUnblocked(true);

  // The reply given while the held commands are sent queues behind them.
  EXPECT_EQ(SentTags(*fake), (std::vector<int32_t>{1, 101, 2, 3, 102}));
}

}  // namespace
}  // namespace ksshared
