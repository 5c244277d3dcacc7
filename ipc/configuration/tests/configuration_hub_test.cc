#include "ipc/configuration/configuration_hub.h"

#include "base/exception.h"
#include "base/logging.h"
#include "base/testing/capturing_log.h"
#include "ipc/testing/fake_inter_process_base.h"

#include <boost/uuid/uuid_io.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace ksconfiguration {
namespace {

using ksinterprocessbase::testing::FakeInterProcessBase;
using Bytes = std::vector<unsigned char>;

constexpr int32_t kSession = 1337;
constexpr uint32_t kOwnType = ksinterprocessbase::kProcessTypeFramework;

int32_t Action(const ksbcommand::BCommand& command) { return std::get<1>(command.GetParamInt(1)); }
int32_t IntParam(const ksbcommand::BCommand& command, uint8_t id) { return std::get<1>(command.GetParamInt(id)); }
boost::uuids::uuid UuidParam(const ksbcommand::BCommand& command, uint8_t id) {
  return std::get<1>(command.GetParamUUID(id));
}
Bytes ParamBytes(const ksbcommand::BCommand& command, uint8_t id) {
  return ksstd::ByteArrayTupleToVector(command.GetParam(id));
}

ksbcommand::BCommand FeatureData(uint32_t featureId, const std::vector<ksstd::ByteArrayTuple>& items) {
  ksbcommand::BCommand command(kControlConfigurationHub, 1);
  command.SetParamInt(1, kActionFeatureData);
  command.SetParamInt(4, static_cast<int32_t>(featureId));
  command.SetParamVectorOfByteArray(5, items);
  return command;
}

class ConfigurationHubTest : public ::testing::Test {
 protected:
  void SetUp() override { ksinterprocessbase::SetCurrentIpc(m_Ipc); }
  void TearDown() override { ksinterprocessbase::SetCurrentIpc(nullptr); }

  std::shared_ptr<InterProcessConfigurationHub> MakeHub() {
    return std::make_shared<InterProcessConfigurationHub>([this]() -> int32_t {
      if (m_SessionFails) {
        throw ksstd::CException("no session service");
      }
      return kSession;
    });
  }

  // Registers for the feature and returns the registration the hub handed
  // over; received pushes go to `received` when given.
  std::shared_ptr<FeatureRegistration> Register(IConfigurationHub& hub, uint32_t featureId,
                                                std::vector<std::vector<ksstd::ByteArrayTuple>>* received = nullptr) {
    std::shared_ptr<FeatureRegistration> registration;
    hub.RegisterForFeature(
        featureId, [&registration](std::shared_ptr<FeatureRegistration> r) { registration = std::move(r); },
        [received](std::vector<ksstd::ByteArrayTuple> items) {
          if (received != nullptr) {
            received->push_back(std::move(items));
          }
        });
    return registration;
  }

  // Every command must go to the service with the sender's type and session.
  std::vector<FakeInterProcessBase::Sent> Sent() const {
    auto sent = m_Ipc->SentCommands();
    for (const auto& s : sent) {
      EXPECT_EQ(ksinterprocessbase::kProcessTypeService, s.destination);
      EXPECT_EQ(1, s.command.GetCommandClass());
      EXPECT_EQ(kControlConfigurationHub, s.command.GetCommandType());
      EXPECT_EQ(static_cast<int32_t>(kOwnType), IntParam(s.command, 2));
      EXPECT_EQ(kSession, IntParam(s.command, 3));
    }
    return sent;
  }

  ksstd::testing::CapturingLog m_Log;
  std::shared_ptr<FakeInterProcessBase> m_Ipc = std::make_shared<FakeInterProcessBase>(kOwnType);
  std::atomic<bool> m_SessionFails{false};
};

TEST_F(ConfigurationHubTest, OnlyFirstRegistrationRegistersAndOnlyLastUnregisters) {
  auto hub = MakeHub();
  auto first = Register(*hub, 5);
  auto second = Register(*hub, 5);
  ASSERT_TRUE(first && second);

  auto sent = Sent();
  ASSERT_EQ(1u, sent.size());
  const auto& registerCommand = sent[0].command;
  EXPECT_EQ(kActionRegisterFeature, Action(registerCommand));
  EXPECT_EQ(5, IntParam(registerCommand, 4));
  const boost::uuids::uuid registrationId = UuidParam(registerCommand, 5);
  EXPECT_FALSE(registrationId.is_nil());
  EXPECT_TRUE(registerCommand.HasParam(ksbcommand::kParamRequestId));
  EXPECT_TRUE(sent[0].callback);

  first.reset();
  EXPECT_EQ(1u, m_Ipc->SentCount());

  second.reset();
  sent = Sent();
  ASSERT_EQ(2u, sent.size());
  EXPECT_EQ(kActionUnregisterFeature, Action(sent[1].command));
  EXPECT_EQ(registrationId, UuidParam(sent[1].command, 4));
  EXPECT_EQ(5, IntParam(sent[1].command, 5));
  EXPECT_FALSE(sent[1].callback);

  // Known again only as a new registration.
  auto third = Register(*hub, 5);
  sent = Sent();
  ASSERT_EQ(3u, sent.size());
  EXPECT_EQ(kActionRegisterFeature, Action(sent[2].command));
  EXPECT_NE(registrationId, UuidParam(sent[2].command, 5));
}

TEST_F(ConfigurationHubTest, ReconnectRenewsEveryFeatureWithItsUuid) {
  auto hub = MakeHub();
  auto seven = Register(*hub, 7);
  auto three = Register(*hub, 3);
  auto gone = Register(*hub, 9);
  gone.reset();
  const auto initial = Sent();
  ASSERT_EQ(4u, initial.size());
  m_Ipc->ClearSent();
  m_Log.Clear();

  hub->HandleIPCConnect();

  EXPECT_TRUE(m_Log.Contains(L"ConfigurationHub::HandleIPCConnect(): renew feature registrations", kslogging::Verbose));
  const auto renewed = Sent();
  ASSERT_EQ(2u, renewed.size());
  const std::pair<int32_t, std::size_t> expected[] = {{3, 1}, {7, 0}};  // ascending feature ID
  for (std::size_t i = 0; i < 2; ++i) {
    const auto& command = renewed[i].command;
    const auto& before = initial[expected[i].second].command;
    EXPECT_EQ(kActionRegisterFeature, Action(command));
    EXPECT_EQ(expected[i].first, IntParam(command, 4));
    EXPECT_EQ(UuidParam(before, 5), UuidParam(command, 5));
    EXPECT_NE(IntParam(before, ksbcommand::kParamRequestId), IntParam(command, ksbcommand::kParamRequestId));
    EXPECT_TRUE(renewed[i].callback);
  }
}

// The hub attaches itself to the process's IPC object: the handler's pushes
// and the reconnections reach it while it lives, and the IPC object does not
// keep it alive.
TEST_F(ConfigurationHubTest, AttachedHubHearsPushesAndReconnectionsWhileItLives) {
  auto hub = MakeHub();
  hub->AttachToIpc(*m_Ipc);
  EXPECT_THROW(MakeHub()->AttachToIpc(*m_Ipc), std::logic_error) << "the handler's commands have one owner";
  std::vector<std::vector<ksstd::ByteArrayTuple>> received;
  auto registration = Register(*hub, 5, &received);
  m_Ipc->ClearSent();

  EXPECT_TRUE(m_Ipc->Deliver(FeatureData(5, {})));
  EXPECT_EQ(1u, received.size());
  m_Ipc->EmitConnected();
  const auto renewed = Sent();
  ASSERT_EQ(1u, renewed.size());
  EXPECT_EQ(kActionRegisterFeature, Action(renewed[0].command));

  registration.reset();
  std::weak_ptr<InterProcessConfigurationHub> weakHub = hub;
  hub.reset();
  EXPECT_TRUE(weakHub.expired());
  EXPECT_FALSE(m_Ipc->Deliver(FeatureData(5, {})));
  m_Ipc->ClearSent();
  m_Ipc->EmitConnected();
  EXPECT_EQ(0u, m_Ipc->SentCount());
}

TEST_F(ConfigurationHubTest, RegistrationAnswerIsOnlyLogged) {
  struct Case {
    ksclientbase::BCommandCallback::CallbackResult result;
    std::wstring line;
    int level;
  } cases[] = {
      {ksclientbase::BCommandCallback::OK,
       L"ConfigurationHub::HandleRegistrationResponse(): feature 5 registered successfully", kslogging::Verbose},
      {ksclientbase::BCommandCallback::TimeOut,
       L"ConfigurationHub::HandleRegistrationResponse(): registering for feature 5 failed with error 1",
       kslogging::Error},
      {ksclientbase::BCommandCallback::AccessDenied,
       L"ConfigurationHub::HandleRegistrationResponse(): registering for feature 5 failed with error 3",
       kslogging::Error},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.result);
    m_Ipc->ClearSent();
    auto hub = MakeHub();
    auto registration = Register(*hub, 5);
    m_Log.Clear();
    m_Ipc->Answer(0, ksbcommand::BCommand(), c.result);
    EXPECT_TRUE(m_Log.Contains(c.line, c.level));
    EXPECT_EQ(1u, m_Ipc->SentCount());
  }

  // An answer that arrives after the hub is gone finds nothing to do.
  m_Ipc->ClearSent();
  auto hub = MakeHub();
  auto registration = Register(*hub, 5);
  hub.reset();
  m_Log.Clear();
  m_Ipc->Answer(0, ksbcommand::BCommand());
  EXPECT_TRUE(m_Log.Lines().empty());
}

TEST_F(ConfigurationHubTest, FeatureDataReachesEveryListenerOfTheFeature) {
  auto hub = MakeHub();
  std::vector<std::vector<ksstd::ByteArrayTuple>> first;
  std::vector<std::vector<ksstd::ByteArrayTuple>> second;
  std::vector<std::vector<ksstd::ByteArrayTuple>> other;
  auto a = Register(*hub, 5, &first);
  auto b = Register(*hub, 5, &second);
  auto c = Register(*hub, 6, &other);
  m_Log.Clear();

  const std::vector<ksstd::ByteArrayTuple> items = {ksstd::ByteArrayTupleFromVector({1, 2, 3}),
                                                    ksstd::ByteArrayTupleFromVector({4})};
  hub->HandleIPCResponse(FeatureData(5, items));
  hub->HandleIPCResponse(FeatureData(5, {}));
  hub->HandleIPCResponse(FeatureData(42, items));  // nobody listens: dropped silently

  for (const auto* received : {&first, &second}) {
    ASSERT_EQ(2u, received->size());
    ASSERT_EQ(2u, (*received)[0].size());
    EXPECT_EQ((Bytes{1, 2, 3}), ksstd::ByteArrayTupleToVector((*received)[0][0]));
    EXPECT_EQ((Bytes{4}), ksstd::ByteArrayTupleToVector((*received)[0][1]));
    EXPECT_TRUE((*received)[1].empty());
  }
  EXPECT_TRUE(other.empty());

  // A listener whose registration is gone hears nothing more.
  a.reset();
  hub->HandleIPCResponse(FeatureData(5, items));
  EXPECT_EQ(2u, first.size());
  EXPECT_EQ(3u, second.size());
  EXPECT_TRUE(m_Log.Lines().empty());
}

TEST_F(ConfigurationHubTest, DamagedFeatureDataIsNotDeliveredAsEmpty) {
  auto hub = MakeHub();
  std::vector<std::vector<ksstd::ByteArrayTuple>> received;
  auto registration = Register(*hub, 5, &received);

  ksbcommand::BCommand command = FeatureData(5, {});
  const unsigned char truncated[] = {1, 0, 0, 0, 9, 0, 0, 0, 1};  // one element announced as 9 bytes
  command.SetParam(5, truncated, sizeof(truncated));
  hub->HandleIPCResponse(command);

  EXPECT_TRUE(received.empty());
  EXPECT_TRUE(m_Log.Contains(L"ksconfiguration::ConfigurationHub::HandleIPCResponse: dropping malformed data of feature 5",
                             kslogging::Warning));
}

TEST_F(ConfigurationHubTest, UnexpectedCommandsAreRejected) {
  auto hub = MakeHub();
  std::vector<std::vector<ksstd::ByteArrayTuple>> received;
  auto registration = Register(*hub, 5, &received);

  struct Case {
    uint8_t commandClass;
    uint8_t commandType;
    int32_t action;
    std::wstring logText;
  } cases[] = {
      {1, kControlConfigurationHub, kActionSetDecisionData, L"CC=1 CT=110"},
      {1, kControlConfigurationHub, kActionRegisterFeature, L"CC=1 CT=110"},
      {2, kControlConfigurationHub, kActionFeatureData, L"CC=2 CT=110"},
      {1, 111, kActionFeatureData, L"CC=1 CT=111"},
  };
  for (const auto& c : cases) {
    m_Log.Clear();
    ksbcommand::BCommand command(c.commandType, c.commandClass);
    command.SetParamInt(1, c.action);
    command.SetParamInt(4, 5);
    command.SetParamVectorOfByteArray(5, {ksstd::ByteArrayTupleFromVector({1})});
    hub->HandleIPCResponse(command);
    EXPECT_TRUE(m_Log.Contains(L"ksconfiguration::ConfigurationHub::HandleIPCResponse: Unexpected command " +
                                   c.logText + L" or action type",
                               kslogging::Warning));
  }
  EXPECT_TRUE(received.empty());
}

TEST_F(ConfigurationHubTest, SetDecisionDataEncodesEachTag) {
  const std::wstring prefix = L"ksconfiguration::ConfigurationHub::SetDecisionDataValueInternal: ";
  struct Case {
    const char* name;
    TypedValue value;
    std::optional<Bytes> param5;
    std::wstring line;
    int level;
  } cases[] = {
      {"int32", TypedValue::Int32(-2), Bytes{0xFE, 0xFF, 0xFF, 0xFF}, L"Setting 40 to -2 for Session 1337",
       kslogging::Verbose},
      {"string", TypedValue::String("abc"), Bytes{'a', 'b', 'c'}, L"Setting 40 to \"abc\" for Session 1337",
       kslogging::Verbose},
      {"empty string", TypedValue::String(""), Bytes{}, L"Setting 40 to \"\" for Session 1337", kslogging::Verbose},
      {"uint64", TypedValue::UInt64(0x0102030405060708), Bytes{8, 7, 6, 5, 4, 3, 2, 1},
       L"Setting 40 to 72623859790382856 for Session 1337", kslogging::Verbose},
      {"compact, 4 bytes", TypedValue::CompactInteger(4294967295u), Bytes{0xFF, 0xFF, 0xFF, 0xFF},
       L"Setting 40 to 4294967295 for Session 1337", kslogging::Verbose},
      {"compact, 8 bytes", TypedValue::CompactInteger(4294967296u), Bytes{0, 0, 0, 0, 1, 0, 0, 0},
       L"Setting 40 to 4294967296 for Session 1337", kslogging::Verbose},
      {"compact beyond the wire form", TypedValue::CompactInteger(0x8000000000000000u), std::nullopt,
       L"Setting 40 to 9223372036854775808 for Session 1337", kslogging::Verbose},
      {"unsupported tag", TypedValue{3, int32_t{7}}, std::nullopt,
       L"Cannot set 40 for Session 1337 because type 3 is not supported", kslogging::Error},
      {"tag without fitting value", TypedValue{kTagInt32, std::string("x")}, std::nullopt,
       L"Cannot set 40 for Session 1337 because type 1 is not supported", kslogging::Error},
  };
  auto hub = MakeHub();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    m_Ipc->ClearSent();
    m_Log.Clear();
    hub->SetDecisionDataValue({{40, c.value}});

    auto sent = Sent();
    ASSERT_EQ(1u, sent.size());
    const auto& command = sent[0].command;
    EXPECT_EQ(kActionSetDecisionData, Action(command));
    EXPECT_EQ(kSession, IntParam(command, 5));
    EXPECT_FALSE(sent[0].callback);
    const auto records = std::get<1>(command.GetParamVectorOfByteArray(4));
    ASSERT_EQ(1u, records.size());
    ksbcommand::BCommand entry;
    ASSERT_TRUE(entry.TryDeserializeAll(records[0]));
    EXPECT_EQ(1, entry.GetCommandType());
    EXPECT_FALSE(entry.HasParam(ksbcommand::kParamCommandClass));
    EXPECT_EQ(40, IntParam(entry, 4));
    EXPECT_EQ(c.value.type, std::get<1>(entry.GetParamUInt(6)));
    EXPECT_EQ(c.param5.has_value(), entry.HasParam(5));
    if (c.param5) {
      EXPECT_EQ(*c.param5, ParamBytes(entry, 5));
    }
    EXPECT_TRUE(m_Log.Contains(prefix + c.line, c.level));
  }
}

TEST_F(ConfigurationHubTest, SetDecisionDataSendsEntriesInKeyOrder) {
  auto hub = MakeHub();
  hub->SetDecisionDataValue({{9, TypedValue::Int32(1)}, {2, TypedValue::String("x")}, {5, TypedValue{3, {}}}});
  auto sent = Sent();
  ASSERT_EQ(1u, sent.size());
  const auto records = std::get<1>(sent[0].command.GetParamVectorOfByteArray(4));
  ASSERT_EQ(3u, records.size());
  const int32_t keys[] = {2, 5, 9};
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(keys[i], IntParam(ksbcommand::BCommand::FromByteArray(records[i]), 4));
  }
}

TEST_F(ConfigurationHubTest, ClearDecisionDataSendsKeysAsLittleEndianList) {
  struct Case {
    std::vector<uint32_t> keys;
    std::optional<Bytes> param4;
  } cases[] = {
      {{1, 0x01020304}, Bytes{1, 0, 0, 0, 4, 3, 2, 1}},
      {{}, std::nullopt},
  };
  auto hub = MakeHub();
  for (const auto& c : cases) {
    m_Ipc->ClearSent();
    hub->ClearDecisionDataValue(c.keys);
    auto sent = Sent();
    ASSERT_EQ(1u, sent.size());
    const auto& command = sent[0].command;
    EXPECT_EQ(kActionClearDecisionData, Action(command));
    EXPECT_EQ(kSession, IntParam(command, 5));
    EXPECT_EQ(c.param4.has_value(), command.HasParam(4));
    if (c.param4) {
      EXPECT_EQ(*c.param4, ParamBytes(command, 4));
    }
    EXPECT_FALSE(sent[0].callback);
  }
}

TEST_F(ConfigurationHubTest, NothingIsSentWithoutOwnSession) {
  auto hub = MakeHub();
  m_SessionFails = true;
  struct Case {
    std::function<void()> operation;
    std::wstring line;
  } cases[] = {
      {[&] { hub->SetDecisionDataValue({{1, TypedValue::Int32(1)}}); },
       L"InterProcessConfigurationHub::SetDecisionDataValue(): Could not get own SessionID exception: no session "
       L"service"},
      {[&] { hub->ClearDecisionDataValue({1}); },
       L"InterProcessConfigurationHub::ClearDecisionDataValue(): Could not get own SessionID exception: no session "
       L"service"},
      {[&] { Register(*hub, 5); },
       L"InterProcessConfigurationHub::SendToConfigurationHandler(): Could not get own SessionID exception: no "
       L"session service"},
  };
  for (const auto& c : cases) {
    m_Log.Clear();
    c.operation();
    EXPECT_TRUE(m_Log.Contains(c.line, kslogging::Error));
  }
  EXPECT_EQ(0u, m_Ipc->SentCount());
}

TEST_F(ConfigurationHubTest, WithoutIpcRegistrationWaitsForTheNextConnect) {
  ksinterprocessbase::SetCurrentIpc(nullptr);
  auto hub = MakeHub();
  auto registration = Register(*hub, 5);
  EXPECT_TRUE(m_Log.Contains(L"InterProcessConfigurationHub::SendToConfigurationHandler(): IPC not available, could "
                             L"not send command: CC=1 CT=110",
                             kslogging::Info));

  ksinterprocessbase::SetCurrentIpc(m_Ipc);
  hub->HandleIPCConnect();
  auto sent = Sent();
  ASSERT_EQ(1u, sent.size());
  EXPECT_EQ(kActionRegisterFeature, Action(sent[0].command));
  EXPECT_EQ(5, IntParam(sent[0].command, 4));
}

TEST_F(ConfigurationHubTest, RegistrationsOutlivingTheHubUnregisterNothing) {
  auto hub = MakeHub();
  auto registration = Register(*hub, 5);
  hub.reset();
  registration.reset();
  EXPECT_EQ(1u, m_Ipc->SentCount());
}

TEST_F(ConfigurationHubTest, RegistrationDroppedAtOnceNeverReachesTheHandlerLate) {
  auto hub = MakeHub();
  hub->RegisterForFeature(
      5, [](std::shared_ptr<FeatureRegistration>) {}, [](std::vector<ksstd::ByteArrayTuple>) {});
  // A registration must never follow the unregistration of the same UUID.
  for (const auto& s : Sent()) {
    EXPECT_NE(kActionRegisterFeature, Action(s.command));
  }
  hub->HandleIPCConnect();
  for (const auto& s : Sent()) {
    EXPECT_NE(kActionRegisterFeature, Action(s.command));
  }
}

TEST_F(ConfigurationHubTest, ConcurrentUseEndsWithEveryRegistrationUndone) {
  auto hub = MakeHub();
  std::vector<std::thread> threads;
  for (uint32_t t = 0; t < 4; ++t) {
    threads.emplace_back([&hub, this, t] {
      for (int i = 0; i < 200; ++i) {
        auto registration = Register(*hub, t % 2);
        if (i % 16 == 0) {
          hub->HandleIPCConnect();
        }
        hub->HandleIPCResponse(FeatureData(t % 2, {}));
      }
    });
  }
  for (auto& thread : threads) {
    thread.join();
  }
  // Per UUID the handler's last word must be the unregistration.
  std::map<boost::uuids::uuid, int32_t> last;
  for (const auto& s : Sent()) {
    const int32_t action = Action(s.command);
    last[UuidParam(s.command, action == kActionRegisterFeature ? 5 : 4)] = action;
  }
  for (const auto& [uuid, action] : last) {
    EXPECT_EQ(kActionUnregisterFeature, action) << uuid;
  }
}

}  // namespace
}  // namespace ksconfiguration
