#include "settings/configuration/configuration_ipc.h"

#include "base/testing/capturing_log.h"
#include "base/uuid_text.h"
#include "settings/configuration/decision_data.h"
#include "settings/configuration/tests/fake_configuration_network.h"

#include <gtest/gtest.h>

#include <memory>
#include <initializer_list>
#include <optional>
#include <utility>
#include <string>
#include <vector>

namespace ksconfiguration {
namespace {

using testing::FakeConfigurationNetwork;
using testing::Items;
using testing::MakeConfigurationReply;
using testing::ManualDispatcher;
using testing::ReadFeatureList;
using testing::Texts;
using Sent = FakeConfigurationNetwork::Sent;

const boost::uuids::uuid kUuidA = ksstd::ParseUuidString("aaaaaaaa-0000-0000-0000-000000000001");
const boost::uuids::uuid kUuidB = ksstd::ParseUuidString("bbbbbbbb-0000-0000-0000-000000000002");
const boost::uuids::uuid kUuidC = ksstd::ParseUuidString("cccccccc-0000-0000-0000-000000000003");

ksbcommand::BCommand Action(int32_t action) {
  ksbcommand::BCommand command(110, 1);
  command.SetParamInt(1, action);
  return command;
}

// Action 4 as a hub sends it; the claimed identity is what a process in
// another process's place could write.
std::shared_ptr<ksbcommand::BCommand> Registration(uint32_t feature, const boost::uuids::uuid& id,
                                                   std::optional<uint32_t> claimedType = std::nullopt,
                                                   std::optional<uint32_t> claimedSession = std::nullopt) {
  auto command = std::make_shared<ksbcommand::BCommand>(Action(kIpcRegisterFeature));
  command->SetParamUInt(4, feature);
  command->SetParamUUID(5, id);
  command->SetParamUInt(255, 77);
  if (claimedType) {
    command->SetParamUInt(2, *claimedType);
  }
  if (claimedSession) {
    command->SetParamUInt(3, *claimedSession);
  }
  return command;
}

ksbcommand::BCommand Unregistration(const boost::uuids::uuid& id, uint32_t feature) {
  ksbcommand::BCommand command = Action(kIpcUnregisterFeature);
  command.SetParamUUID(4, id);
  command.SetParamUInt(5, feature);
  return command;
}

ksinterprocessbase::ConnectedProcessInfo Process(uint32_t session, uint32_t type) {
  ksinterprocessbase::ConnectedProcessInfo info(nullptr, session, {});
  info.processType = type;
  return info;
}

struct Delivery {
  std::optional<uint32_t> processType;  // none: the local hub
  std::optional<uint32_t> session;
  ksbcommand::BCommand command;
};

class ConfigurationIPCTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ConfigurationController::Create(network_, dispatcher_);
    handler_->SetCommandSenders(
        [this](const ksbcommand::BCommand& c, uint32_t type, uint32_t session) {
          deliveries_.push_back({type, session, c});
        },
        [this](const ksbcommand::BCommand& c) { deliveries_.push_back({std::nullopt, std::nullopt, c}); });
  }
  void TearDown() override {
    handler_.reset();
    ConfigurationController::Destroy();
    dispatcher_->RunAll();
  }

  std::vector<Sent> RunAndTakeSent() {
    dispatcher_->RunAll();
    return network_->TakeSent();
  }

  // Registered at the provider, with decision data, so requests go out.
  void BecomeReady() {
    ksbcommand::BCommand enable = Action(kIpcRegisterAtProvider);
    enable.SetParamBool(4, true);
    handler_->HandleDirectCommand(enable);
    std::vector<Sent> sent = RunAndTakeSent();
    ASSERT_EQ(sent.size(), 1u);
    sent[0].onReply({}, ksbcommand::BCommand());
    ksbcommand::BCommand data = Action(kIpcSetDecisionData);
    data.SetParamVectorOfByteArray(4, {*EncodeIpcEntry(7, DecisionValue::String("de"))});
    handler_->HandleDirectCommand(data);
  }

  // Sorts what went out into registrations and requests.
  void Drain() {
    for (Sent& s : RunAndTakeSent()) {
      (s.target == kProviderRegistrationService ? registrations_ : requests_).push_back(std::move(s));
    }
  }

  std::vector<Sent> TakeRequests() {
    Drain();
    return std::exchange(requests_, {});
  }

  // Answers every request, also those the answers release, with the same
  // settings for each of its features.
  void AnswerRequests(std::initializer_list<std::string> texts) {
    for (std::vector<Sent> sent = TakeRequests(); !sent.empty(); sent = TakeRequests()) {
      for (Sent& s : sent) {
        std::map<uint32_t, FeatureSettings> reply;
        for (uint32_t feature : ReadFeatureList(s.command, 1)) {
          reply[feature] = Items(texts);
        }
        s.onReply({}, MakeConfigurationReply(reply));
      }
    }
  }

  // The feature set of the newest registration since the last call.
  std::optional<std::vector<uint32_t>> LastRegistration() {
    Drain();
    std::optional<std::vector<uint32_t>> features;
    for (const Sent& s : std::exchange(registrations_, {})) {
      if (s.command.GetCommandType() == 1) {
        features = ReadFeatureList(ksbcommand::BCommand::FromByteArray(s.command.GetParam(2)), 1);
      }
    }
    return features;
  }

  std::vector<Delivery> TakeConfigurations() {
    std::vector<Delivery> result;
    for (Delivery& d : deliveries_) {
      if (std::get<1>(d.command.GetParamInt(1)) == kIpcFeatureConfiguration) {
        result.push_back(std::move(d));
      }
    }
    deliveries_.clear();
    return result;
  }

  ksstd::testing::CapturingLog log_;
  std::shared_ptr<FakeConfigurationNetwork> network_ = std::make_shared<FakeConfigurationNetwork>();
  std::shared_ptr<ManualDispatcher> dispatcher_ = std::make_shared<ManualDispatcher>();
  std::shared_ptr<ConfigurationIPCCommandHandler> handler_ = std::make_shared<ConfigurationIPCCommandHandler>();
  std::vector<Delivery> deliveries_;
  std::vector<Sent> registrations_;
  std::vector<Sent> requests_;
};

TEST_F(ConfigurationIPCTest, ConfigurationGoesBackToTheConnectionsProcess) {
  BecomeReady();
  // The command claims process type 9 in session 3; the connection is
  // process type 4 in session 1.
  EXPECT_TRUE(handler_->HandleIpcCommand(Registration(5, kUuidA, 9, 3), Process(1, 4)));
  ASSERT_EQ(deliveries_.size(), 1u);
  EXPECT_EQ(deliveries_[0].processType, 4u);
  EXPECT_EQ(deliveries_[0].session, 1u);
  EXPECT_EQ(deliveries_[0].command.GetParamInt(1), std::make_tuple(uint64_t{4}, int32_t{kIpcRegisterFeatureResponse}));
  EXPECT_EQ(deliveries_[0].command.GetParamUInt(250), std::make_tuple(uint64_t{4}, uint32_t{77}));
  deliveries_.clear();

  // The network process's own hub registers without a process identity.
  const ksbcommand::BCommand response = handler_->HandleDirectCommand(*Registration(6, kUuidB, {}, 1));
  EXPECT_EQ(response.GetParamInt(1), std::make_tuple(uint64_t{4}, int32_t{kIpcRegisterFeatureResponse}));
  EXPECT_TRUE(deliveries_.empty());

  AnswerRequests({"x"});
  std::vector<Delivery> configurations = TakeConfigurations();
  ASSERT_EQ(configurations.size(), 2u);
  for (const Delivery& d : configurations) {
    const uint32_t feature = std::get<1>(d.command.GetParamUInt(4));
    EXPECT_EQ(Texts(std::get<1>(d.command.GetParamVectorOfByteArray(5))), (std::vector<std::string>{"x"}));
    if (feature == 5) {
      EXPECT_EQ(d.processType, 4u);
      EXPECT_EQ(d.session, 1u);
    } else {
      EXPECT_EQ(feature, 6u);
      EXPECT_FALSE(d.processType);
    }
  }
}

TEST_F(ConfigurationIPCTest, SameUuidRegistersOnceButIsAnsweredTwice) {
  BecomeReady();
  EXPECT_TRUE(handler_->HandleIpcCommand(Registration(5, kUuidA), Process(1, 4)));
  EXPECT_TRUE(handler_->HandleIpcCommand(Registration(5, kUuidA), Process(1, 4)));
  EXPECT_EQ(deliveries_.size(), 2u);
  deliveries_.clear();
  AnswerRequests({"x"});
  EXPECT_EQ(TakeConfigurations().size(), 1u);

  // One unregistration ends it: the provider is told the feature is gone.
  handler_->HandleDirectCommand(Unregistration(kUuidA, 5));
  EXPECT_EQ(LastRegistration(), std::vector<uint32_t>{});
}

TEST_F(ConfigurationIPCTest, UnregisteringCountsOnlyRealRegistrations) {
  BecomeReady();
  handler_->HandleIpcCommand(Registration(5, kUuidA), Process(1, 4));
  handler_->HandleIpcCommand(Registration(5, kUuidB), Process(1, 2));
  EXPECT_EQ(LastRegistration(), std::vector<uint32_t>{5});

  // The count that drops is the registered feature's, whatever the command
  // names; unknown UUIDs and repeats drop nothing.
  handler_->HandleDirectCommand(Unregistration(kUuidC, 5));
  handler_->HandleDirectCommand(Unregistration(kUuidA, 9));
  handler_->HandleDirectCommand(Unregistration(kUuidA, 5));
  EXPECT_FALSE(LastRegistration());
  EXPECT_FALSE(log_.Contains(L"does not exist or is zero"));

  handler_->HandleDirectCommand(Unregistration(kUuidB, 5));
  EXPECT_EQ(LastRegistration(), std::vector<uint32_t>{});
}

TEST_F(ConfigurationIPCTest, DisconnectEndsOnlyThatProcessesRegistrations) {
  BecomeReady();
  handler_->HandleIpcCommand(Registration(5, kUuidA), Process(1, 4));
  handler_->HandleIpcCommand(Registration(6, kUuidC), Process(1, 4));
  handler_->HandleIpcCommand(Registration(5, kUuidB), Process(1, 2));
  EXPECT_EQ(LastRegistration(), (std::vector<uint32_t>{5, 6}));
  AnswerRequests({"x"});
  TakeConfigurations();

  handler_->HandleProcessDisconnect(1, 4);
  EXPECT_TRUE(log_.Contains(L"ConfigurationIPCCommandHandler::HandleProcessDisconnect(1, 4) removing 2 registrations",
                            kslogging::Verbose));
  // Feature 6 had no other user, so the provider registration drops it.
  EXPECT_EQ(LastRegistration(), std::vector<uint32_t>{5});

  ConfigurationController::HandleConfiguration({}, MakeConfigurationReply({{5, Items({"y"})}, {6, Items({"z"})}}), 1,
                                               false);
  std::vector<Delivery> configurations = TakeConfigurations();
  ASSERT_EQ(configurations.size(), 1u);
  EXPECT_EQ(configurations[0].processType, 2u);

  // A second disconnect, or one of an unknown process, changes nothing.
  handler_->HandleProcessDisconnect(1, 4);
  handler_->HandleProcessDisconnect(7, 7);
  EXPECT_FALSE(LastRegistration());
}

TEST_F(ConfigurationIPCTest, RegistrationAfterSessionEndReplacesTheDeadOne) {
  BecomeReady();
  handler_->HandleIpcCommand(Registration(5, kUuidA), Process(1, 4));
  AnswerRequests({"x"});
  TakeConfigurations();
  EXPECT_EQ(LastRegistration(), std::vector<uint32_t>{5});
  ksbcommand::BCommand ended = Action(kIpcSessionEnded);
  ended.SetParamUInt(4, 1);
  handler_->HandleDirectCommand(ended);
  EXPECT_FALSE(LastRegistration());

  handler_->HandleIpcCommand(Registration(5, kUuidA), Process(1, 4));
  AnswerRequests({"y"});
  EXPECT_EQ(TakeConfigurations().size(), 1u);
  // The replaced registration took its count along: still one user.
  handler_->HandleDirectCommand(Unregistration(kUuidA, 5));
  EXPECT_EQ(LastRegistration(), std::vector<uint32_t>{});
}

TEST_F(ConfigurationIPCTest, DecisionDataActionsReachTheController) {
  BecomeReady();
  handler_->HandleIpcCommand(Registration(5, kUuidA), Process(2, 4));
  AnswerRequests({});

  auto requestKeys = [&] {
    std::vector<Sent> sent = TakeRequests();
    std::vector<std::vector<int32_t>> keys;
    for (Sent& s : sent) {
      std::vector<int32_t> k;
      const auto [length, list] = s.command.GetParamVectorOfByteArray(2);
      for (const auto& p : list) {
        k.push_back(std::get<1>(ksbcommand::BCommand::FromByteArray(p).GetParamInt(1)));
      }
      keys.push_back(k);
      s.onReply({}, MakeConfigurationReply({}));
    }
    return keys;
  };

  ksbcommand::BCommand sessionData = Action(kIpcSetDecisionData);
  sessionData.SetParamVectorOfByteArray(4, {*EncodeIpcEntry(13, DecisionValue::String("x86_64"))});
  sessionData.SetParamUInt(5, 2);
  EXPECT_TRUE(handler_->HandleIpcCommand(std::make_shared<ksbcommand::BCommand>(sessionData), Process(2, 4)));
  EXPECT_EQ(requestKeys(), (std::vector<std::vector<int32_t>>{{7, 13}}));

  ksbcommand::BCommand removal = Action(kIpcRemoveDecisionData);
  const uint8_t keys[] = {13, 0, 0, 0, 7, 0, 0, 0, 1};
  removal.SetParamBuffer(4, keys, sizeof(keys));
  removal.SetParamUInt(5, 2);
  handler_->HandleDirectCommand(removal);
  EXPECT_EQ(requestKeys(), (std::vector<std::vector<int32_t>>{{7}}));

  // A global removal leaves no decision data: the request is dropped.
  removal.RemoveParam(5);
  handler_->HandleDirectCommand(removal);
  EXPECT_TRUE(requestKeys().empty());
}

TEST_F(ConfigurationIPCTest, UnexpectedActionsAreNotHandled) {
  for (int32_t action : {0, 5, 7, 99}) {
    log_.Clear();
    EXPECT_FALSE(handler_->HandleIpcCommand(std::make_shared<ksbcommand::BCommand>(Action(action)), Process(1, 4)));
    EXPECT_TRUE(log_.Contains(L"ConfigurationIPCCommandHandler::HandleDirectCommand(): Received command with "
                              L"unexpected action type: " +
                                  std::to_wstring(action),
                              kslogging::Warning));
  }
  EXPECT_TRUE(deliveries_.empty());
  // Without an action there is nothing to do, and nothing to complain about.
  log_.Clear();
  EXPECT_TRUE(handler_->HandleIpcCommand(std::make_shared<ksbcommand::BCommand>(110, 1), Process(1, 4)));
  EXPECT_EQ(handler_->HandleDirectCommand(ksbcommand::BCommand(110, 1)), ksbcommand::BCommand());
  EXPECT_TRUE(log_.Lines().empty());
}

TEST_F(ConfigurationIPCTest, WithoutControllerRegistrationsHoldNothing) {
  ConfigurationController::Destroy();
  EXPECT_TRUE(handler_->HandleIpcCommand(Registration(5, kUuidA), Process(1, 4)));
  EXPECT_EQ(deliveries_.size(), 1u);  // still answered
  handler_->HandleProcessDisconnect(1, 4);
  handler_->HandleDirectCommand(Unregistration(kUuidA, 5));
  EXPECT_TRUE(RunAndTakeSent().empty());
}

}  // namespace
}  // namespace ksconfiguration
