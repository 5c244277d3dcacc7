#include "settings/configuration/configuration_controller.h"

#include "base/testing/capturing_log.h"
#include "ipc/acknowledgement.h"
#include "settings/configuration/decision_data.h"
#include "settings/configuration/tests/fake_configuration_network.h"

#include <boost/system/errc.hpp>
#include <gtest/gtest.h>

#include <map>
#include <memory>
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

TEST(RequestQueueTest, WholeSessionsFirstAndNothingTwice) {
  RequestQueue queue;
  queue.AddFeatureRequest(5, 1);
  queue.AddFeatureRequest(5, 2);
  queue.AddFeatureRequest(5, 1);
  queue.AddSessionRequests({9, 3});
  queue.AddFeatureRequest(3, 7);  // covered by the whole-session request
  queue.AddSessionRequest(5);     // covers the feature requests of 5
  queue.AddSessionRequest(9);
  queue.AddFeatureRequest(4, 2);
  queue.AddFeatureRequest(4, 1);

  std::vector<SessionID> wholeSessions;
  for (int i = 0; i < 3; ++i) {
    std::optional<RequestData> request = queue.Pop();
    ASSERT_TRUE(request);
    EXPECT_TRUE(request->IsWholeSession());
    wholeSessions.push_back(request->GetSessionID());
  }
  EXPECT_EQ(wholeSessions, (std::vector<SessionID>{3, 5, 9}));
  std::optional<RequestData> features = queue.Pop();
  ASSERT_TRUE(features);
  EXPECT_EQ(features->GetSessionID(), 4u);
  EXPECT_FALSE(features->IsWholeSession());
  EXPECT_EQ(features->GetFeatures(), (std::set<FeatureID>{1, 2}));
  EXPECT_FALSE(queue.Pop());
}

// Decision data as the configuration hubs send them.
std::vector<ksstd::ByteArrayTuple> Entries(const ValueMap& values) {
  std::vector<ksstd::ByteArrayTuple> entries;
  for (const auto& [key, value] : values) {
    entries.push_back(*EncodeIpcEntry(key, value));
  }
  return entries;
}

// Key -> raw value bytes of a request's parameter list.
std::map<int32_t, std::string> ParameterValues(const ksbcommand::BCommand& request) {
  std::map<int32_t, std::string> values;
  const auto [length, list] = request.GetParamVectorOfByteArray(2);
  for (const auto& bytes : list) {
    const ksbcommand::BCommand parameter = ksbcommand::BCommand::FromByteArray(bytes);
    values[std::get<1>(parameter.GetParamInt(1))] = std::get<1>(parameter.GetParamRawString(3));
  }
  return values;
}

struct Listener {
  std::vector<std::vector<std::string>> calls;
  FeatureCallback Callback() {
    return [this](const FeatureSettings& settings) { calls.push_back(Texts(settings)); };
  }
};

class ConfigurationControllerTest : public ::testing::Test {
 protected:
  void SetUp() override { ConfigurationController::Create(network_, dispatcher_); }
  void TearDown() override {
    ConfigurationController::Destroy();
    dispatcher_->RunAll();
  }

  void Run() { dispatcher_->RunAll(); }

  std::vector<Sent> RunAndTakeSent() {
    Run();
    return network_->TakeSent();
  }

  void BecomeReady() {
    ConfigurationController::RegisterAtProvider(true);
    std::vector<Sent> sent = RunAndTakeSent();
    ASSERT_EQ(sent.size(), 1u);
    ASSERT_EQ(sent[0].target, kProviderRegistrationService);
    sent[0].onReply({}, ksbcommand::BCommand());
  }

  void SetCountry(const std::string& code) {
    ConfigurationController::SetDecisionData(Entries({{7, DecisionValue::String(code)}}));
  }

  // What went to the configuration provider; re-registrations, which a
  // feature's first listener causes, are left out.
  std::vector<Sent> Requests() {
    std::vector<Sent> requests;
    for (Sent& s : RunAndTakeSent()) {
      if (s.target != kProviderRegistrationService) {
        requests.push_back(std::move(s));
      }
    }
    return requests;
  }

  // Expects exactly one request to the provider and returns it.
  Sent OneRequest() {
    std::vector<Sent> sent = Requests();
    EXPECT_EQ(sent.size(), 1u);
    if (sent.empty()) {
      return Sent{};
    }
    EXPECT_EQ(sent[0].target, kConfigurationProvider);
    EXPECT_EQ(sent[0].command.GetCommandClass(), 37);
    EXPECT_EQ(sent[0].command.GetCommandType(), 1);
    return sent[0];
  }

  ksstd::testing::CapturingLog log_;
  std::shared_ptr<FakeConfigurationNetwork> network_ = std::make_shared<FakeConfigurationNetwork>();
  std::shared_ptr<ManualDispatcher> dispatcher_ = std::make_shared<ManualDispatcher>();
};

TEST_F(ConfigurationControllerTest, RegistrationFollowsTheCountedFeatures) {
  Listener listener;
  ksstd::SignalConnection c9 = ConfigurationController::RegisterFeature(1, 9, listener.Callback());
  ksstd::SignalConnection c5 = ConfigurationController::RegisterFeature(2, 5, listener.Callback());
  ksstd::SignalConnection c5b = ConfigurationController::RegisterFeature(3, 5, listener.Callback());
  // Nothing goes out before the registration is wished for.
  EXPECT_TRUE(RunAndTakeSent().empty());

  auto expectRegistration = [&](const std::vector<uint32_t>& features) {
    std::vector<Sent> sent = RunAndTakeSent();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].target, kProviderRegistrationService);
    EXPECT_EQ(sent[0].command.GetCommandClass(), 19);
    EXPECT_EQ(sent[0].command.GetCommandType(), 1);
    EXPECT_EQ(sent[0].command.GetParamUInt(1), std::make_tuple(uint64_t{4}, uint32_t{30}));
    const ksbcommand::BCommand inner = ksbcommand::BCommand::FromByteArray(sent[0].command.GetParam(2));
    EXPECT_EQ(inner.GetCommandClass(), 37);
    EXPECT_EQ(inner.GetCommandType(), 8);
    EXPECT_EQ(inner.HasParam(1), !features.empty());
    EXPECT_EQ(ReadFeatureList(inner, 1), features);
  };
  ConfigurationController::RegisterAtProvider(true);
  expectRegistration({5, 9});

  // Only a count falling to 0 or rising from 0 re-registers.
  ConfigurationController::DecrementRegisteredFeateurCount(5);
  EXPECT_TRUE(RunAndTakeSent().empty());
  ConfigurationController::DecrementRegisteredFeateurCount(5);
  expectRegistration({9});
  ConfigurationController::DecrementRegisteredFeateurCount(9);
  expectRegistration({});
  ksstd::SignalConnection c7 = ConfigurationController::RegisterFeature(1, 7, listener.Callback());
  expectRegistration({7});
}

TEST_F(ConfigurationControllerTest, SuccessfulRegistrationRequestsEverySessionOneAtATime) {
  SetCountry("de");
  Listener first;
  Listener second;
  ksstd::SignalConnection c1 = ConfigurationController::RegisterFeature(1, 5, first.Callback());
  ksstd::SignalConnection c2 = ConfigurationController::RegisterFeature(2, 6, second.Callback());
  EXPECT_TRUE(RunAndTakeSent().empty());
  EXPECT_TRUE(log_.Contains(L"ConfigurationControllerImpl::TriggerRequest(): Not ready for requests, state is 0"));

  BecomeReady();
  Sent request = OneRequest();
  EXPECT_EQ(ReadFeatureList(request.command, 1), (std::vector<uint32_t>{5}));
  EXPECT_EQ(ParameterValues(request.command), (std::map<int32_t, std::string>{{7, "de"}}));
  EXPECT_TRUE(log_.Contains(L"Sending out request for session 1 with features { 5 }"));

  // The second session waits for the first reply.
  EXPECT_TRUE(Requests().empty());
  request.onReply({}, MakeConfigurationReply({{5, Items({"a", "b"})}}));
  EXPECT_EQ(first.calls, (std::vector<std::vector<std::string>>{{"a", "b"}}));
  Sent next = OneRequest();
  EXPECT_EQ(ReadFeatureList(next.command, 1), (std::vector<uint32_t>{6}));
  next.onReply({}, MakeConfigurationReply({{6, Items({"c"})}}));
  EXPECT_EQ(second.calls, (std::vector<std::vector<std::string>>{{"c"}}));
  EXPECT_TRUE(Requests().empty());
}

TEST_F(ConfigurationControllerTest, LaterListenerGetsTheCachedSettingsAlone) {
  BecomeReady();
  SetCountry("de");
  Listener first;
  ksstd::SignalConnection c1 = ConfigurationController::RegisterFeature(1, 5, first.Callback());
  Sent request = OneRequest();
  request.onReply({}, MakeConfigurationReply({{5, Items({"a"})}}));

  Listener second;
  Listener gone;
  ksstd::SignalConnection c2 = ConfigurationController::RegisterFeature(1, 5, second.Callback());
  ksstd::SignalConnection c3 = ConfigurationController::RegisterFeature(1, 5, gone.Callback());
  c3.Disconnect();
  EXPECT_TRUE(Requests().empty());
  EXPECT_EQ(second.calls, (std::vector<std::vector<std::string>>{{"a"}}));
  EXPECT_EQ(first.calls.size(), 1u);
  EXPECT_TRUE(gone.calls.empty());
}

TEST_F(ConfigurationControllerTest, RequestWaitsForDecisionData) {
  BecomeReady();
  Listener listener;
  ksstd::SignalConnection c = ConfigurationController::RegisterFeature(1, 5, listener.Callback());
  EXPECT_TRUE(Requests().empty());
  // The discarded request left the controller ready.
  SetCountry("de");
  EXPECT_EQ(ReadFeatureList(OneRequest().command, 1), (std::vector<uint32_t>{5}));
  SetCountry("de");
  EXPECT_TRUE(Requests().empty());
}

TEST_F(ConfigurationControllerTest, FailedRepliesReleaseTheNextRequest) {
  BecomeReady();
  SetCountry("de");
  Listener listener;
  ksstd::SignalConnection c1 = ConfigurationController::RegisterFeature(1, 5, listener.Callback());
  ksstd::SignalConnection c2 = ConfigurationController::RegisterFeature(2, 5, listener.Callback());
  ksstd::SignalConnection c3 = ConfigurationController::RegisterFeature(3, 5, listener.Callback());
  ksstd::SignalConnection c4 = ConfigurationController::RegisterFeature(4, 5, listener.Callback());
  Sent request = OneRequest();
  EXPECT_TRUE(log_.Contains(L"ConfigurationControllerImpl::TriggerRequest(): Not ready for requests, state is 2",
                            kslogging::Verbose));

  struct Case {
    const char* name;
    boost::system::error_code error;
    ksbcommand::BCommand reply;
  };
  ksbcommand::BCommand withoutSettings(2, 37);
  withoutSettings.SetParamInt(1, 0);
  const Case cases[] = {
      {"transport error", make_error_code(boost::system::errc::timed_out), {}},
      {"result not 0", {}, MakeConfigurationReply({{5, Items({"x"})}}, 1)},
      {"no settings", {}, withoutSettings},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    request.onReply(c.error, c.reply);
    request = OneRequest();
  }
  EXPECT_TRUE(listener.calls.empty());
  EXPECT_TRUE(log_.Contains(L"ConfigurationControllerImpl::HandleConfiguration(): error " +
                                std::to_wstring(static_cast<int>(boost::system::errc::timed_out)) +
                                L" on configuration request",
                            kslogging::Error));
}

TEST_F(ConfigurationControllerTest, WholeSessionReplyReplacesTheSessionsCache) {
  BecomeReady();
  SetCountry("de");
  Listener l5;
  Listener l6;
  ksstd::SignalConnection c5 = ConfigurationController::RegisterFeature(1, 5, l5.Callback());
  ksstd::SignalConnection c6 = ConfigurationController::RegisterFeature(1, 6, l6.Callback());
  OneRequest().onReply({}, MakeConfigurationReply({{5, Items({"a"})}}));
  OneRequest().onReply({}, MakeConfigurationReply({{6, Items({"b"})}}));

  // A session change asks for the whole session.
  ConfigurationController::SetDecisionData(1, Entries({{2, DecisionValue::Int32(29)}}));
  Sent whole = OneRequest();
  EXPECT_EQ(ReadFeatureList(whole.command, 1), (std::vector<uint32_t>{5, 6}));
  EXPECT_EQ(ParameterValues(whole.command).size(), 2u);
  whole.onReply({}, MakeConfigurationReply({{5, Items({"c"})}}));

  Listener late5;
  Listener late6;
  ksstd::SignalConnection d5 = ConfigurationController::RegisterFeature(1, 5, late5.Callback());
  ksstd::SignalConnection d6 = ConfigurationController::RegisterFeature(1, 6, late6.Callback());
  Run();
  EXPECT_EQ(late5.calls, (std::vector<std::vector<std::string>>{{"c"}}));
  EXPECT_TRUE(late6.calls.empty());
  EXPECT_EQ(l6.calls.size(), 1u);
}

TEST_F(ConfigurationControllerTest, SessionDecisionDataHidesGlobalOnlyInItsSession) {
  BecomeReady();
  SetCountry("de");
  ConfigurationController::SetDecisionData(1, Entries({{7, DecisionValue::String("fr")}}));
  Listener listener;
  ksstd::SignalConnection c1 = ConfigurationController::RegisterFeature(1, 5, listener.Callback());
  ksstd::SignalConnection c2 = ConfigurationController::RegisterFeature(2, 5, listener.Callback());
  Sent first = OneRequest();
  EXPECT_EQ(ParameterValues(first.command), (std::map<int32_t, std::string>{{7, "fr"}}));
  first.onReply({}, MakeConfigurationReply({}));
  Sent second = OneRequest();
  EXPECT_EQ(ParameterValues(second.command), (std::map<int32_t, std::string>{{7, "de"}}));
  second.onReply({}, MakeConfigurationReply({}));

  // Removing the session's entry makes the global one apply.
  ConfigurationController::RemoveDecisionData(1, {7});
  EXPECT_EQ(ParameterValues(OneRequest().command), (std::map<int32_t, std::string>{{7, "de"}}));
}

TEST_F(ConfigurationControllerTest, RemoveSessionSilencesItsListeners) {
  BecomeReady();
  SetCountry("de");
  Listener session0;
  Listener session1;
  ksstd::SignalConnection c0 = ConfigurationController::RegisterFeature(0, 5, session0.Callback());
  ksstd::SignalConnection c1 = ConfigurationController::RegisterFeature(1, 5, session1.Callback());
  OneRequest().onReply({}, MakeConfigurationReply({}));
  OneRequest().onReply({}, MakeConfigurationReply({}));

  ConfigurationController::RemoveSession(0);  // ignored
  ConfigurationController::RemoveSession(1);
  ConfigurationController::RemoveDecisionData({7});
  ConfigurationController::SetDecisionData(Entries({{7, DecisionValue::String("at")}}));
  Sent request = OneRequest();
  request.onReply({}, MakeConfigurationReply({{5, Items({"z"})}}));
  // Only session 0 still had listener entries; a late reply for session 1
  // reaches nobody.
  EXPECT_TRUE(Requests().empty());
  EXPECT_EQ(session0.calls, (std::vector<std::vector<std::string>>{{"z"}}));
  ConfigurationController::HandleConfiguration({}, MakeConfigurationReply({{5, Items({"y"})}}), 1, false);
  EXPECT_TRUE(session1.calls.empty());
}

TEST_F(ConfigurationControllerTest, ChangeNotificationIsAcknowledgedAndRequestsAll) {
  ConfigurationController::RegisterForReceivedNotifications();
  BecomeReady();
  SetCountry("de");
  Listener listener;
  ksstd::SignalConnection c = ConfigurationController::RegisterFeature(1, 5, listener.Callback());
  OneRequest().onReply({}, MakeConfigurationReply({}));

  std::optional<uint32_t> acknowledged;
  auto notify = [&](uint8_t type) {
    auto ack = ksrcmd::RCmdAck::Create([&](const ksrcmd::RCmdResult& r) { acknowledged = r.resultValue; });
    network_->Receive(37, ReceivedNetworkCommand{std::make_shared<ksbcommand::BCommand>(type, 37), ack});
  };
  notify(3);
  EXPECT_EQ(acknowledged, 1u);
  EXPECT_EQ(ReadFeatureList(OneRequest().command, 1), (std::vector<uint32_t>{5}));
}

TEST_F(ConfigurationControllerTest, OtherReceivedTypesAreIgnored) {
  ConfigurationController::RegisterForReceivedNotifications();
  BecomeReady();
  SetCountry("de");
  Listener listener;
  ksstd::SignalConnection c = ConfigurationController::RegisterFeature(1, 5, listener.Callback());
  OneRequest().onReply({}, MakeConfigurationReply({}));
  network_->Receive(37, ReceivedNetworkCommand{std::make_shared<ksbcommand::BCommand>(4, 37), nullptr});
  network_->Receive(37, ReceivedNetworkCommand{nullptr, nullptr});
  EXPECT_TRUE(Requests().empty());
}

TEST_F(ConfigurationControllerTest, FailedRegistrationKeepsTheControllerUnregistered) {
  SetCountry("de");
  ConfigurationController::RegisterAtProvider(true);
  std::vector<Sent> sent = RunAndTakeSent();
  ASSERT_EQ(sent.size(), 1u);
  sent[0].onReply(make_error_code(boost::system::errc::connection_refused), {});
  EXPECT_TRUE(log_.Contains(
      L"ConfigurationControllerImpl::HandleProviderRegistrationResponseInternal(): register failed with error " +
          std::to_wstring(static_cast<int>(boost::system::errc::connection_refused)),
      kslogging::Warning));
  Listener listener;
  ksstd::SignalConnection c = ConfigurationController::RegisterFeature(1, 5, listener.Callback());
  sent = RunAndTakeSent();
  ASSERT_EQ(sent.size(), 1u);  // the re-registration only
  EXPECT_EQ(sent[0].target, kProviderRegistrationService);
}

TEST_F(ConfigurationControllerTest, RegistrationWishFalseStopsRequests) {
  BecomeReady();
  SetCountry("de");
  ConfigurationController::RegisterAtProvider(false);
  Listener listener;
  ksstd::SignalConnection c = ConfigurationController::RegisterFeature(1, 5, listener.Callback());
  EXPECT_TRUE(Requests().empty());
}

TEST_F(ConfigurationControllerTest, DecrementOfUnknownFeatureWarns) {
  ConfigurationController::DecrementRegisteredFeateurCount(42);
  EXPECT_TRUE(log_.Contains(
      L"ConfigurationControllerImpl::DecrementRegisteredFeateurCount(): count for featureID 42 does not exist or is zero",
      kslogging::Warning));
  EXPECT_TRUE(RunAndTakeSent().empty());
}

TEST_F(ConfigurationControllerTest, DestroyUnregistersAndSilencesListeners) {
  BecomeReady();
  SetCountry("de");
  Listener listener;
  ksstd::SignalConnection c = ConfigurationController::RegisterFeature(1, 5, listener.Callback());
  Sent request = OneRequest();

  ConfigurationController::Destroy();
  EXPECT_FALSE(c.IsConnected());
  std::vector<Sent> sent = RunAndTakeSent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].target, kProviderRegistrationService);
  EXPECT_EQ(sent[0].command.GetCommandClass(), 19);
  EXPECT_EQ(sent[0].command.GetCommandType(), 3);
  EXPECT_EQ(sent[0].command.GetParamUInt(1), std::make_tuple(uint64_t{4}, uint32_t{30}));
  sent[0].onReply(make_error_code(boost::system::errc::timed_out), {});
  EXPECT_TRUE(log_.Contains(
      L"ConfigurationControllerImpl::HandleProviderUnregistrationResponse(): unregister failed with error",
      kslogging::Warning));

  // Replies after the controller is gone reach nobody; facade calls do nothing.
  request.onReply({}, MakeConfigurationReply({{5, Items({"a"})}}));
  EXPECT_TRUE(listener.calls.empty());
  EXPECT_FALSE(ConfigurationController::RegisterFeature(1, 5, listener.Callback()).IsConnected());
  ConfigurationController::RegisterAtProvider(true);
  SetCountry("fr");
  EXPECT_TRUE(RunAndTakeSent().empty());

  // A controller that never registered sends no unregistration.
  ConfigurationController::Create(network_, dispatcher_);
  ConfigurationController::Destroy();
  EXPECT_TRUE(RunAndTakeSent().empty());
}

}  // namespace
}  // namespace ksconfiguration
