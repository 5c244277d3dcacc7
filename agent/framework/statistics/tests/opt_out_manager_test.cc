#include "agent/framework/jumpgate/testing/fake_secure_network.h"
#include "agent/framework/opt_out_manager.h"
#include "agent/framework/statistics_configuration.h"
#include "base/testing/capturing_log.h"
#include "ipc/configuration_hub_interface.h"
#include "settings/core/settings_object.h"
#include "wire/bcommand.h"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

namespace ksoptout {
namespace optOutTest {

namespace flags = kssettings::flags;
using ksvornick::testing::FakeSecureNetwork;

class RecordingHub : public ksconfiguration::IConfigurationHub {
 public:
  void RegisterForFeature(uint32_t, RegisteredCallback, DataCallback) override {}
  void SetDecisionDataValue(const ksconfiguration::ValueMap& values) override { decisionData.push_back(values); }
  void ClearDecisionDataValue(const std::vector<uint32_t>&) override {}
  void HandleIPCConnect() override {}
  void HandleIPCResponse(const ksbcommand::BCommand&) override {}
  void SendToConfigurationHandler(ksbcommand::BCommand&, const ResponseCallback&) override {}

  std::vector<ksconfiguration::ValueMap> decisionData;
};

void Set(kssettings::Settings& settings, const std::wstring& key, const kssettings::PropertyValue& value) {
  settings.SetPropertyValueInternal(key, value, true, kssettings::PropertyChangedBy::Logic);
}

class OptOutManagerTest : public ::testing::Test {
 protected:
  OptOutManagerTest() {
    m_Settings->RegisterProperty(L"OptOutDevice", false, flags::kMachineSettings | flags::kKindBool);
    m_Settings->RegisterProperty(L"ClientIdOfSession_64", std::int64_t{0}, flags::kMachineSettings | flags::kKindInt64);
    m_Settings->RegisterProperty(L"ClientID_64", std::int64_t{0}, flags::kMachineSettings | flags::kKindInt64);
  }

  ~OptOutManagerTest() override {
    // Reports left in flight hold their manager, as a real network does until
    // its time limit.
    while (m_Network->Waiting() != 0) {
      m_Network->Fail();
    }
  }

  std::shared_ptr<OptOutManager> MakeManager() {
    return OptOutManager::Create(m_Configuration, m_Network, m_Settings, m_Hub);
  }
  // Parameter 3 of the only report, with its encoded length.
  std::pair<std::uint64_t, std::optional<std::uint64_t>> ReportedClientId() {
    const auto sent = m_Network->SentCommands();
    if (sent.size() != 1) {
      ADD_FAILURE() << sent.size() << " reports";
      return {};
    }
    return {sent[0].command.GetParam(3).get<0>(), sent[0].command.GetParamCompactInteger(3)};
  }

  ksstd::testing::CapturingLog m_Log;
  std::shared_ptr<kssettings::Settings> m_Settings = std::make_shared<kssettings::Settings>(
      L"test", kssettings::kMachineSettingsKind, std::vector<kssettings::ISettingsConverterPtr>{}, false,
      kssettings::SettingsEdition::Default, nullptr);
  std::shared_ptr<ksclientstatistics::StatisticsConfigurationAdapter> m_Configuration =
      std::make_shared<ksclientstatistics::StatisticsConfigurationAdapter>();
  std::shared_ptr<FakeSecureNetwork> m_Network = std::make_shared<FakeSecureNetwork>();
  std::shared_ptr<RecordingHub> m_Hub = std::make_shared<RecordingHub>();
};

TEST_F(OptOutManagerTest, OptedInAtStartOnlyTellsTheStatisticsConfiguration) {
  m_Configuration->SetOptOut(true);
  const auto manager = MakeManager();
  EXPECT_FALSE(m_Configuration->IsOptedOut());
  EXPECT_TRUE(m_Network->SentCommands().empty());
  EXPECT_TRUE(m_Hub->decisionData.empty());
}

TEST_F(OptOutManagerTest, OptingOutWaitsForTheClientIdThenReportsOnce) {
  const auto manager = MakeManager();
  Set(*m_Settings, L"OptOutDevice", true);
  EXPECT_TRUE(m_Network->SentCommands().empty());

  Set(*m_Settings, L"ClientIdOfSession_64", std::int64_t{4711});
  Set(*m_Settings, L"ClientIdOfSession_64", std::int64_t{4712});
  const auto sent = m_Network->SentCommands();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].target.value, 125u);
  EXPECT_EQ(sent[0].command.GetCommandType(), 1);
  EXPECT_EQ(sent[0].command.GetCommandClass(), 125);
  EXPECT_EQ(std::get<1>(sent[0].command.GetParamInt(4)), 0);
  EXPECT_EQ(sent[0].command.GetParamCompactInteger(3), std::optional<std::uint64_t>(4711));
}

TEST_F(OptOutManagerTest, AKnownClientIdIsReportedAtOnce) {
  Set(*m_Settings, L"ClientID_64", std::int64_t{99});
  Set(*m_Settings, L"OptOutDevice", true);
  const auto manager = MakeManager();
  EXPECT_EQ(ReportedClientId(), (std::pair<std::uint64_t, std::optional<std::uint64_t>>{4, 99}));
}

TEST_F(OptOutManagerTest, ClientIdsFrom2To32OnAreCarriedIn8Bytes) {
  for (const auto& [id, length] : std::vector<std::pair<std::int64_t, std::uint64_t>>{{4294967295, 4},
                                                                                     {4294967296, 8}}) {
    SCOPED_TRACE(id);
    m_Network = std::make_shared<FakeSecureNetwork>();
    Set(*m_Settings, L"ClientIdOfSession_64", id);
    const auto manager = MakeManager();
    manager->SetOptOut(1, nullptr);
    EXPECT_EQ(ReportedClientId(),
              (std::pair<std::uint64_t, std::optional<std::uint64_t>>{length, static_cast<std::uint64_t>(id)}));
    m_Network->Fail();
  }
}

TEST_F(OptOutManagerTest, StateTwoCarriesTheOppositeFlag) {
  Set(*m_Settings, L"ClientID_64", std::int64_t{5});
  const auto manager = MakeManager();
  manager->SetOptOut(2, nullptr);
  const auto sent = m_Network->SentCommands();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].command.GetParamInt(4), std::make_tuple(std::uint64_t{4}, 1));
}

// How the service's answer is handled.
struct AnswerCase {
  const char* name;
  enum { Result, NoResult, Failure } kind;
  std::uint32_t code;
  std::int32_t reported;
  bool accepted;
  const wchar_t* logText;
  int logLevel;
};

void PrintTo(const AnswerCase& c, std::ostream* os) { *os << c.name; }

class OptOutManagerAnswerTest : public OptOutManagerTest, public ::testing::WithParamInterface<AnswerCase> {};

TEST_P(OptOutManagerAnswerTest, OnlyAnAcceptedReportMarksTheDevice) {
  const AnswerCase& c = GetParam();
  Set(*m_Settings, L"ClientID_64", std::int64_t{5});
  std::vector<std::int32_t> results;
  std::weak_ptr<OptOutManager> weak;
  {
    const auto manager = MakeManager();
    weak = manager;
    manager->SetOptOut(1, [&](std::int32_t result) { results.push_back(result); });
  }
  // The report in flight keeps the manager.
  EXPECT_FALSE(weak.expired());
  switch (c.kind) {
    case AnswerCase::Result:
      m_Network->AnswerWithResult(c.code);
      break;
    case AnswerCase::NoResult:
      m_Network->Answer({}, ksbcommand::BCommand(1, 0));
      break;
    case AnswerCase::Failure:
      m_Network->Fail();
      break;
  }
  EXPECT_EQ(results, std::vector<std::int32_t>{c.reported});
  EXPECT_EQ(m_Configuration->IsOptedOut(), c.accepted);
  if (c.accepted) {
    ASSERT_EQ(m_Hub->decisionData.size(), 1u);
    EXPECT_EQ(m_Hub->decisionData[0], (ksconfiguration::ValueMap{{34, ksconfiguration::TypedValue::Int32(1)}}));
  } else {
    EXPECT_TRUE(m_Hub->decisionData.empty());
    EXPECT_TRUE(m_Log.Contains(c.logText, c.logLevel));
  }
  EXPECT_TRUE(weak.expired());
}

INSTANTIATE_TEST_SUITE_P(
    Answers, OptOutManagerAnswerTest,
    ::testing::Values(AnswerCase{"Accepted", AnswerCase::Result, 0, 0, true, nullptr, 0},
                      AnswerCase{"Rejected", AnswerCase::Result, 5, 5, false,
                                 L"OptOutManager::SendCommand: Send message result 5", kslogging::Warning},
                      AnswerCase{"WithoutResult", AnswerCase::NoResult, 0, 1, false,
                                 L"OptOutManager::SendCommand: Send message result", kslogging::Warning},
                      AnswerCase{"SendFailed", AnswerCase::Failure, 0, 1, false,
                                 L"OptOutManager::SendCommand: Send message failed", kslogging::Error}),
    [](const ::testing::TestParamInfo<AnswerCase>& info) { return std::string(info.param.name); });

TEST_F(OptOutManagerTest, TheSettingsWatcherLogsTheResult) {
  Set(*m_Settings, L"ClientID_64", std::int64_t{5});
  const auto manager = MakeManager();
  Set(*m_Settings, L"OptOutDevice", true);
  m_Network->AnswerWithResult(0);
  EXPECT_TRUE(m_Log.Contains(L"OptOutManager::[]ResultCB: Send message result 0", kslogging::Warning));
  EXPECT_TRUE(m_Configuration->IsOptedOut());
}

TEST_F(OptOutManagerTest, AManagerGoneWhileWaitingForTheClientIdSendsNothing) {
  auto manager = MakeManager();
  Set(*m_Settings, L"OptOutDevice", true);
  manager.reset();
  Set(*m_Settings, L"ClientIdOfSession_64", std::int64_t{4711});
  EXPECT_TRUE(m_Network->SentCommands().empty());
}

TEST_F(OptOutManagerTest, WithoutSettingsTheManagerStaysIdle) {
  const auto manager = OptOutManager::Create(m_Configuration, m_Network, {}, m_Hub);
  bool called = false;
  manager->SetOptOut(1, [&](std::int32_t) { called = true; });
  EXPECT_FALSE(called);
  EXPECT_TRUE(m_Network->SentCommands().empty());
}

}  // namespace optOutTest
}  // namespace ksoptout
