#include "agent/framework/managercommands/live_data_processor.h"

#include "base/dispatcher.h"
#include "base/logging.h"
#include "base/testing/capturing_log.h"
#include "base/testing/manual_dispatcher.h"
#include "base/testing/wait_until.h"
#include "iot/mqtt/testing/fake_mqtt_client.h"

#include <json/reader.h>
#include <json/value.h>

#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

namespace ksvornick::ManagerCommandHandler {
namespace {

Json::Value Metrics(int value) {
  Json::Value metrics(Json::arrayValue);
  Json::Value metric(Json::objectValue);
  metric["metricId"] = "speed";
  metric["value"] = value;
  metrics.append(metric);
  return metrics;
}

uint64_t TimestampOf(const std::string& payload) {
  Json::Value value;
  Json::CharReaderBuilder builder;
  std::istringstream input(payload);
  std::string errors;
  EXPECT_TRUE(Json::parseFromStream(builder, input, &value, &errors)) << errors;
  return value["timestamp"].asUInt64();
}

class LiveDataProcessorTest : public ::testing::Test {
 protected:
  // Threshold Info: the verbose lines of 100000 entries would only cost time.
  ksstd::testing::CapturingLog m_Log{kslogging::Info};
  std::shared_ptr<ksmqtt::testing::FakeMqttClient> m_Client = std::make_shared<ksmqtt::testing::FakeMqttClient>();
  std::shared_ptr<ksstd::testing::ManualDispatcher> m_Strand = std::make_shared<ksstd::testing::ManualDispatcher>();
};

TEST_F(LiveDataProcessorTest, AStalledStrandLeavesTheQueueAtItsBoundAndTheOldestEntriesGo) {
  auto processor = LiveDataProcessor::Create(m_Client, m_Strand);
  processor->SendToLiveData("modbus", "pump-1", 0, Metrics(0));
  // The first entry is handed to the strand, which does not run: every
  // later one waits in the queue.
  ASSERT_TRUE(ksstd::testing::WaitUntil([&] { return m_Strand->Pending() == 1; }));
  const uint64_t total = LiveDataProcessor::kMaxQueuedEntries + 1;
  for (uint64_t timestamp = 1; timestamp <= total; ++timestamp) {
    processor->SendToLiveData("modbus", "pump-1", timestamp, Metrics(1));
  }

  EXPECT_EQ(processor->GetQueueSize(), LiveDataProcessor::kMaxQueuedEntries);
  EXPECT_EQ(m_Strand->Pending(), 1u) << "only one entry at a time goes to the strand";
  EXPECT_EQ(m_Log.Count(L"LiveDataProcessor::SendToLiveData: Data queue is full (Max size = 100000). Dropping the "
                        L"oldest Data values"),
            1u);

  // The strand catches up: entry 0, then 2 (1 was dropped), in order.
  m_Strand->RunQueued();
  ASSERT_TRUE(ksstd::testing::WaitUntil([&] { return m_Strand->Pending() == 1; }));
  m_Strand->RunQueued();
  const auto publications = m_Client->Publications();
  ASSERT_EQ(publications.size(), 2u);
  EXPECT_EQ(TimestampOf(publications[0].payload), 0u);
  EXPECT_EQ(TimestampOf(publications[1].payload), 2u);
  EXPECT_EQ(publications[1].topic, "v1/connector/modbus/sensor/pump-1/livedata");
  EXPECT_EQ(publications[1].qos, LiveDataProcessor::kLiveDataQos);
}

TEST_F(LiveDataProcessorTest, LargeEntriesAreBoundedByTheirSizeToo) {
  auto processor = LiveDataProcessor::Create(m_Client, m_Strand);
  Json::Value large(Json::arrayValue);
  Json::Value metric(Json::objectValue);
  metric["metricId"] = "label";
  metric["value"] = std::string(1024 * 1024, 'x');
  large.append(metric);
  processor->SendToLiveData("modbus", "pump-1", 0, large);
  ASSERT_TRUE(ksstd::testing::WaitUntil([&] { return m_Strand->Pending() == 1; }));
  for (int i = 0; i < 100; ++i) {
    processor->SendToLiveData("modbus", "pump-1", 1, large);
  }

  EXPECT_LT(processor->GetQueueSize(), 64u);
  EXPECT_GT(processor->GetQueueSize(), 32u);
  EXPECT_TRUE(m_Log.Contains(L"Data queue is full (Max bytes = 67108864)", kslogging::Error));
}

TEST_F(LiveDataProcessorTest, WithoutAnMqttClientNothingIsQueued) {
  m_Client.reset();
  auto processor = LiveDataProcessor::Create(std::weak_ptr<ksmqtt::IMqttClient>(), m_Strand);
  processor->SendToLiveData("modbus", "pump-1", 1, Metrics(1));
  EXPECT_EQ(processor->GetQueueSize(), 0u);
  EXPECT_EQ(m_Strand->Pending(), 0u);
  EXPECT_TRUE(m_Log.Lines().empty()) << "dropped silently";
}

TEST_F(LiveDataProcessorTest, AClientGoneBeforePublishingIsReported) {
  auto processor = LiveDataProcessor::Create(m_Client, m_Strand);
  processor->SendToLiveData("modbus", "pump-1", 1, Metrics(1));
  ASSERT_TRUE(ksstd::testing::WaitUntil([&] { return m_Strand->Pending() == 1; }));
  m_Client.reset();
  m_Strand->RunAll();
  EXPECT_TRUE(m_Log.Contains(L"LiveDataProcessor::PushLiveData: pushing to livedata failed: mqttClient is null.",
                             kslogging::Warning));
}

TEST_F(LiveDataProcessorTest, WithoutTheStrandEachEntryIsDroppedWithAWarning) {
  auto processor = LiveDataProcessor::Create(m_Client, std::weak_ptr<ksstd::IDispatcher>());
  processor->SendToLiveData("modbus", "pump-1", 1, Metrics(1));
  processor->SendToLiveData("modbus", "pump-1", 2, Metrics(2));
  EXPECT_TRUE(ksstd::testing::WaitUntil([&] {
    return m_Log.Count(L"LiveDataProcessor::RunPushLiveData: pushing to livedata failed: strand is null.") == 2;
  }));
  EXPECT_TRUE(m_Client->Publications().empty());
}

TEST_F(LiveDataProcessorTest, AStrandThatDropsTheTaskUnrunDoesNotStallTheWorker) {
  auto strand = std::make_shared<ksstd::testing::ManualDispatcher>();
  auto processor = LiveDataProcessor::Create(m_Client, strand);
  processor->SendToLiveData("modbus", "pump-1", 1, Metrics(1));
  ASSERT_TRUE(ksstd::testing::WaitUntil([&] { return strand->Pending() == 1; }));
  processor->SendToLiveData("modbus", "pump-1", 2, Metrics(2));
  strand.reset();  // its queued task goes with it, unrun

  EXPECT_TRUE(ksstd::testing::WaitUntil([&] { return m_Log.Contains(L"strand is null."); }))
      << "the next entry was not handed over";
}

struct InvalidCase {
  const char* name;
  std::string connector;
  std::string datasource;
  bool metricsArray;
};

class InvalidEntryTest : public LiveDataProcessorTest, public ::testing::WithParamInterface<InvalidCase> {};

TEST_P(InvalidEntryTest, IsNotPublished) {
  const auto strand = std::make_shared<ksstd::SynchronousDispatcher>();
  auto processor = LiveDataProcessor::Create(m_Client, strand);
  const InvalidCase& c = GetParam();
  processor->SendToLiveData(c.connector, c.datasource, 1, c.metricsArray ? Metrics(1) : Json::Value(5));
  EXPECT_TRUE(ksstd::testing::WaitUntil([&] {
    return m_Log.Contains(L"LiveDataProcessor::PushLiveData was called with invalid parameters", kslogging::Error);
  }));
  EXPECT_TRUE(m_Client->Publications().empty());
}

INSTANTIATE_TEST_SUITE_P(Entries, InvalidEntryTest,
                         ::testing::Values(InvalidCase{"NoConnector", "", "pump-1", true},
                                           InvalidCase{"NoDatasource", "modbus", "", true},
                                           InvalidCase{"MetricsNotAnArray", "modbus", "pump-1", false},
                                           InvalidCase{"DatasourceWithLevel", "modbus", "pump/1", true},
                                           InvalidCase{"ConnectorWithWildcard", "mod#", "pump-1", true}),
                         [](const ::testing::TestParamInfo<InvalidCase>& info) { return std::string(info.param.name); });

TEST_F(LiveDataProcessorTest, DestructionStopsAStalledWorkerAndTheLateTaskFindsNoProcessor) {
  auto processor = LiveDataProcessor::Create(m_Client, m_Strand);
  processor->SendToLiveData("modbus", "pump-1", 1, Metrics(1));
  ASSERT_TRUE(ksstd::testing::WaitUntil([&] { return m_Strand->Pending() == 1; }));
  processor->SendToLiveData("modbus", "pump-1", 2, Metrics(2));

  processor.reset();  // joins the worker, which waits for the strand
  m_Strand->RunAll();

  EXPECT_TRUE(m_Log.Contains(L"LiveDataProcessor::RunPushLiveData[lamda]: pushing to livedata failed: sharedThis is "
                             L"null.",
                             kslogging::Warning));
  EXPECT_TRUE(m_Client->Publications().empty());
}

// Publishes only when the test lets it.
class GatedClient final : public ksmqtt::IMqttClient {
 public:
  bool Publish(const std::string&, const std::string&, int) override {
    entered.set_value();
    release.get_future().wait();
    return true;
  }
  std::promise<void> entered;
  std::promise<void> release;
};

TEST_F(LiveDataProcessorTest, TheLastReferenceMayGoOnTheWorkerThread) {
  auto client = std::make_shared<GatedClient>();
  // The strand runs the task on the worker thread itself.
  const auto strand = std::make_shared<ksstd::SynchronousDispatcher>();
  auto processor = LiveDataProcessor::Create(client, strand);
  const std::weak_ptr<LiveDataProcessor> weak = processor;
  processor->SendToLiveData("modbus", "pump-1", 1, Metrics(1));
  client->entered.get_future().wait();

  processor.reset();  // the running task holds the processor now
  client->release.set_value();

  EXPECT_TRUE(ksstd::testing::WaitUntil([&] { return weak.expired(); }));
}

}  // namespace
}  // namespace ksvornick::ManagerCommandHandler
