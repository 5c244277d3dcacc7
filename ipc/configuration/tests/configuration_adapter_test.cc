#include "ipc/configuration/configuration_adapter.h"

#include "ipc/configuration/configuration_hub.h"
#include "ipc/testing/fake_inter_process_base.h"
#include "base/testing/manual_dispatcher.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace ksconfiguration {
namespace {

using ksinterprocessbase::testing::FakeInterProcessBase;
using Bytes = std::vector<unsigned char>;

constexpr int32_t kFeature = 12;

using QueueDispatcher = ksstd::testing::ManualDispatcher;

class TestAdapter final : public ConfigurationAdapter {
 public:
  using ConfigurationAdapter::ConfigurationAdapter;
  std::map<uint32_t, uint32_t> GetValueTypes() const override {
    return {{1, kValueBytes}, {2, kValueBool}, {3, kValueUInt32}, {4, kValueString}, {5, 7}};
  }
};

// A configuration item of class 37 type 6 with the given key; `value`
// fills in parameter 2.
ksstd::ByteArrayTuple Item(int32_t key, const std::function<void(ksbcommand::BCommand&)>& value,
                           uint8_t type = kConfigurationItemType) {
  ksbcommand::BCommand item(type, kConfigurationItemClass);
  item.SetParamInt(1, key);
  value(item);
  return item.Serialize();
}

ksstd::ByteArrayTuple UIntItem(int32_t key, uint32_t v) {
  return Item(key, [v](ksbcommand::BCommand& c) { c.SetParamUInt(2, v); });
}

ksbcommand::BCommand Push(const std::vector<ksstd::ByteArrayTuple>& items) {
  ksbcommand::BCommand command(kControlConfigurationHub, 1);
  command.SetParamInt(1, kActionFeatureData);
  command.SetParamInt(4, kFeature);
  command.SetParamVectorOfByteArray(5, items);
  return command;
}

class ConfigurationAdapterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ksinterprocessbase::SetCurrentIpc(m_Ipc);
    m_Adapter->SetChangeCallback([this] { ++m_Changes; });
    m_Adapter->RegisterAtHub();
  }
  void TearDown() override { ksinterprocessbase::SetCurrentIpc(nullptr); }

  std::shared_ptr<FakeInterProcessBase> m_Ipc = std::make_shared<FakeInterProcessBase>();
  std::shared_ptr<InterProcessConfigurationHub> m_Hub =
      std::make_shared<InterProcessConfigurationHub>([] { return 1337; });
  std::shared_ptr<QueueDispatcher> m_Dispatcher = std::make_shared<QueueDispatcher>();
  std::shared_ptr<TestAdapter> m_Adapter = std::make_shared<TestAdapter>(
      kFeature, ksstd::nn_checked(std::shared_ptr<IConfigurationHub>(m_Hub)),
      ksstd::nn_checked(std::shared_ptr<ksstd::IDispatcher>(m_Dispatcher)));
  int m_Changes = 0;
};

TEST_F(ConfigurationAdapterTest, ReadsEachKeyByItsDeclaredType) {
  m_Hub->HandleIPCResponse(Push({
      Item(1, [](ksbcommand::BCommand& c) { c.SetParamBuffer(2, std::string_view("\x01\x02\x03", 3)); }),
      Item(2, [](ksbcommand::BCommand& c) { c.SetParamBool(2, true); }),
      UIntItem(3, 0xDEADBEEF),
      Item(4, [](ksbcommand::BCommand& c) { c.SetParamBuffer(2, std::string_view("on")); }),
      UIntItem(5, 1),    // declared with a type the adapter cannot read
      UIntItem(99, 1),   // not declared
  }));

  EXPECT_EQ((Bytes{1, 2, 3}), ksstd::ByteArrayTupleToVector(std::get<ksstd::ByteArrayTuple>(m_Adapter->GetValue(1).value)));
  EXPECT_TRUE(std::get<bool>(m_Adapter->GetValue(2).value));
  EXPECT_EQ(0xDEADBEEFu, std::get<uint32_t>(m_Adapter->GetValue(3).value));
  EXPECT_EQ("on", std::get<std::string>(m_Adapter->GetValue(4).value));

  struct Case {
    uint32_t key;
    int32_t type;
    std::size_t alternative;
  } cases[] = {
      {1, kValueBytes, 1}, {2, kValueBool, 2},  {3, kValueUInt32, 3}, {4, kValueString, 4},
      {5, 7, 0},           {99, kValueNone, 0}, {42, kValueNone, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    const ConfigurationValue value = m_Adapter->GetValue(c.key);
    EXPECT_EQ(c.type, value.type);
    EXPECT_EQ(c.type != kValueNone, value.IsSet());
    EXPECT_EQ(c.alternative, value.value.index());
  }
}

TEST_F(ConfigurationAdapterTest, SkipsItemsThatAreNotWholeConfigurationItems) {
  ksstd::ByteArrayTuple trailing = UIntItem(3, 5);
  ksstd::AppendByteArrayTuple(trailing, ksstd::ByteArrayTupleFromVector({0}));
  ksstd::ByteArrayTuple truncated = UIntItem(3, 6);
  boost::get<0>(truncated) -= 1;
  ksbcommand::BCommand noClass(kConfigurationItemType);
  noClass.SetParamInt(1, 3);
  noClass.SetParamUInt(2, 7);

  m_Hub->HandleIPCResponse(Push({
      Item(3, [](ksbcommand::BCommand& c) { c.SetParamUInt(2, 4); }, 5),
      trailing,
      truncated,
      noClass.Serialize(),
      ksstd::ByteArrayTupleFromVector({0xFF, 0xFF}),
  }));
  EXPECT_FALSE(m_Adapter->GetValue(3).IsSet());
  EXPECT_EQ(1u, m_Dispatcher->Pending());
}

TEST_F(ConfigurationAdapterTest, EveryPushReplacesTheWholeTableAndFirstItemWins) {
  m_Hub->HandleIPCResponse(Push({UIntItem(3, 10), UIntItem(3, 11), UIntItem(2, 1)}));
  EXPECT_EQ(10u, std::get<uint32_t>(m_Adapter->GetValue(3).value));
  EXPECT_TRUE(m_Adapter->GetValue(2).IsSet());

  m_Hub->HandleIPCResponse(Push({UIntItem(3, 12)}));
  EXPECT_EQ(12u, std::get<uint32_t>(m_Adapter->GetValue(3).value));
  EXPECT_FALSE(m_Adapter->GetValue(2).IsSet());

  m_Hub->HandleIPCResponse(Push({}));
  EXPECT_FALSE(m_Adapter->GetValue(3).IsSet());
}

TEST_F(ConfigurationAdapterTest, ChangeCallbackIsPostedOncePerPush) {
  m_Hub->HandleIPCResponse(Push({UIntItem(3, 1)}));
  m_Hub->HandleIPCResponse(Push({UIntItem(3, 2)}));
  EXPECT_EQ(0, m_Changes) << "never called inline";
  EXPECT_EQ(2u, m_Dispatcher->Pending());
  m_Dispatcher->RunQueued();
  EXPECT_EQ(2, m_Changes);

  int replaced = 0;
  m_Adapter->SetChangeCallback([&replaced] { ++replaced; });
  m_Hub->HandleIPCResponse(Push({}));
  m_Dispatcher->RunQueued();
  EXPECT_EQ(2, m_Changes);
  EXPECT_EQ(1, replaced);

  m_Adapter->SetChangeCallback(nullptr);
  m_Hub->HandleIPCResponse(Push({UIntItem(3, 3)}));
  EXPECT_EQ(0u, m_Dispatcher->Pending());
  EXPECT_EQ(3u, std::get<uint32_t>(m_Adapter->GetValue(3).value));
}

// Change callbacks reach into their adapter (derived classes read their
// values there); one still queued when the adapter goes must not run.
TEST_F(ConfigurationAdapterTest, QueuedChangeCallbackDoesNotOutliveTheAdapter) {
  int changes = 0;
  ConfigurationAdapter* adapter = m_Adapter.get();
  m_Adapter->SetChangeCallback([adapter, &changes] {
    if (adapter->GetValue(3).IsSet()) {
      ++changes;
    }
  });
  m_Hub->HandleIPCResponse(Push({UIntItem(3, 1)}));
  m_Hub->HandleIPCResponse(Push({UIntItem(3, 2)}));
  m_Dispatcher->RunQueued();
  EXPECT_EQ(2, changes);

  m_Hub->HandleIPCResponse(Push({UIntItem(3, 3)}));
  ASSERT_EQ(1u, m_Dispatcher->Pending());
  m_Adapter.reset();
  m_Dispatcher->RunQueued();
  EXPECT_EQ(2, changes);
}

TEST_F(ConfigurationAdapterTest, RegistrationLivesAndEndsWithTheAdapter) {
  auto sent = m_Ipc->SentCommands();
  ASSERT_EQ(1u, sent.size());
  EXPECT_EQ(kActionRegisterFeature, std::get<1>(sent[0].command.GetParamInt(1)));
  EXPECT_EQ(kFeature, std::get<1>(sent[0].command.GetParamInt(4)));

  m_Adapter.reset();
  sent = m_Ipc->SentCommands();
  ASSERT_EQ(2u, sent.size());
  EXPECT_EQ(kActionUnregisterFeature, std::get<1>(sent[1].command.GetParamInt(1)));
  EXPECT_EQ(kFeature, std::get<1>(sent[1].command.GetParamInt(5)));

  m_Hub->HandleIPCResponse(Push({UIntItem(3, 1)}));
  EXPECT_EQ(0u, m_Dispatcher->Pending());
}

}  // namespace
}  // namespace ksconfiguration
