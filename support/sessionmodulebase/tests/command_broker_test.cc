#include "support/sessionmodulebase/command_broker.h"
#include "support/sessionmodulebase/command_wrappers.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace kssessionmodulebase {
namespace {

using ksbcommand::BCommand;

class CollectingReceiver final : public kscommandbroker::IBCommandReceiver {
 public:
  void OnCommandReceived(const std::shared_ptr<BCommand>& command) override { received.push_back(command); }
  std::vector<std::shared_ptr<BCommand>> received;
};

class CollectingSender final : public kscommandbroker::IBCommandSender {
 public:
  void Send(const std::shared_ptr<BCommand>& command, kscommandbroker::ReplyHandler) override {
    sent.push_back(command);
  }
  std::vector<std::shared_ptr<BCommand>> sent;
};

constexpr CommandWrapping kWrapping{1, 12, 65, 0};

TEST(CommandWrappersTest, ReceiverPassesOnlyWellFormedWrappedCommands) {
  auto inner = kscommandbroker::MakeCall(3);
  inner->SetParamBuffer(10, std::string_view("payload"));
  const auto wrapped = [&](std::uint8_t type, std::uint8_t commandClass, bool marker, bool payload) {
    auto outer = std::make_shared<BCommand>(type, commandClass);
    if (marker) {
      outer->SetParamEmpty(kWrapping.markerParameter);
    }
    if (payload) {
      outer->SetParamByteArray(kWrapping.payloadParameter, inner->Serialize());
    }
    return outer;
  };
  auto garbage = wrapped(65, 12, true, false);
  garbage->SetParamBuffer(kWrapping.payloadParameter, std::string_view("\x07\x05\x01"));
  const std::vector<std::pair<const char*, std::shared_ptr<BCommand>>> refused = {
      {"other type", wrapped(66, 12, true, true)},
      {"other class", wrapped(65, 13, true, true)},
      {"no marker", wrapped(65, 12, false, true)},
      {"no payload", wrapped(65, 12, true, false)},
      {"truncated payload", garbage},
  };
  auto collecting = std::make_shared<CollectingReceiver>();
  const auto receiver = MakeReceiverWrapperFunction(kWrapping)(collecting);
  for (const auto& [name, command] : refused) {
    SCOPED_TRACE(name);
    receiver->OnCommandReceived(command);
    EXPECT_TRUE(collecting->received.empty());
  }
  receiver->OnCommandReceived(wrapped(65, 12, true, true));
  ASSERT_EQ(collecting->received.size(), 1u);
  EXPECT_EQ(*collecting->received[0], *inner);
}

TEST(CommandWrappersTest, SenderRoundTripsThroughTheReceiver) {
  auto collectingSender = std::make_shared<CollectingSender>();
  const auto sender = MakeSenderWrapperFunction(kWrapping)(collectingSender);
  auto call = kscommandbroker::MakeCall(4);
  call->SetParamUInt16(12, 443);
  sender->Send(call, nullptr);
  ASSERT_EQ(collectingSender->sent.size(), 1u);
  const auto unwrapped = UnwrapCommand(*collectingSender->sent[0], kWrapping);
  ASSERT_TRUE(unwrapped);
  EXPECT_EQ(*unwrapped, *call);
}

TEST(RemoteProcedureCallHandlerTest, RepliesCarryTheCallsRequestAndFunction) {
  auto sender = std::make_shared<CollectingSender>();
  kscommandbroker::RemoteProcedureCallHandler handler([sender] { return sender; });
  int handled = 0;
  handler.Register(5, [&](const BCommand& call) {
    ++handled;
    return MakeReplyCommand(call);
  });

  auto call = kscommandbroker::MakeCall(5);
  call->SetParamUInt(ksbcommand::kParamRequestId, 77);
  handler.Dispatch(call);
  // Unknown functions are answered only when a reply is wanted.
  handler.Dispatch(kscommandbroker::MakeCall(6));
  auto wanted = kscommandbroker::MakeCall(6);
  wanted->SetParamBool(kscommandbroker::kParamReplyWanted, true);
  handler.Dispatch(wanted);
  // Not a call: no reply.
  handler.Dispatch(std::make_shared<BCommand>(8, 59));

  EXPECT_EQ(handled, 1);
  ASSERT_EQ(sender->sent.size(), 2u);
  EXPECT_EQ(sender->sent[0]->GetCommandType(), 8);
  EXPECT_EQ(sender->sent[0]->GetCommandClass(), 59);
  EXPECT_EQ(std::get<1>(sender->sent[0]->GetParamUInt(ksbcommand::kParamAnsweredRequestId)), 77u);
  EXPECT_EQ(std::get<1>(sender->sent[0]->GetParamInt(1)), 5);
  EXPECT_EQ(std::get<1>(sender->sent[1]->GetParamInt(1)), 6);

  handler.Unregister(5);
  handler.Dispatch(call);
  EXPECT_EQ(handled, 1);
}

}  // namespace
}  // namespace kssessionmodulebase
