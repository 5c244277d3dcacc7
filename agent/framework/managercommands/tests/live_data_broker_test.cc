// Live data through a real broker: the handler takes manager commands and
// publishes on a private mosquitto, and mosquitto_sub receives.

#include "agent/framework/managercommands/manager_command_handler.h"
#include "agent/framework/managercommands/tests/request_builder.h"
#include "base/strand.h"
#include "base/testing/capturing_log.h"
#include "base/testing/wait_until.h"
#include "iot/monitoring/testing/fake_connector_manager.h"
#include "iot/mqtt/mqtt_manager.h"
#include "iot/mqtt/testing/mosquitto_broker.h"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <json/reader.h>
#include <json/value.h>

#include <gtest/gtest.h>

#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace ksvornick::ManagerCommandHandler {
namespace {

using ksiotmonitoringdataprocessing::MetricValueType;

constexpr int64_t kDeviceId = 987654321;

Json::Value ParseJson(const std::string& text) {
  Json::Value value;
  Json::CharReaderBuilder builder;
  std::istringstream input(text);
  std::string errors;
  EXPECT_TRUE(Json::parseFromStream(builder, input, &value, &errors)) << errors << "\n" << text;
  return value;
}

std::string Document(const std::string& datasource, uint64_t timestamp, const std::string& metrics) {
  return "{\"ksId\": " + std::to_string(kDeviceId) + ", \"datasourceId\": \"" + datasource +
         "\", \"timestamp\": " + std::to_string(timestamp) + ", \"metrics\": " + metrics + "}";
}

// The monitoring side's strand: one thread running an io_context.
class StrandThread {
 public:
  StrandThread() : m_Work(m_Context.get_executor()), m_Strand(std::make_shared<ksasyncwrapper::AsioStrand>(m_Context)) {
    m_Thread = std::thread([this] { m_Context.run(); });
  }
  ~StrandThread() {
    m_Work.reset();
    m_Context.stop();
    m_Thread.join();
  }
  std::shared_ptr<ksstd::IDispatcher> Strand() const { return m_Strand; }

 private:
  boost::asio::io_context m_Context;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> m_Work;
  std::shared_ptr<ksasyncwrapper::AsioStrand> m_Strand;
  std::thread m_Thread;
};

class LiveDataBrokerTest : public ::testing::Test {
 protected:
  LiveDataBrokerTest() {
    m_Registry->AddDatasource("modbus", "pump-1").AddMetric("speed", MetricValueType::Double);
    m_Registry->AddDatasource("opcua", "tank-7")
        .AddMetric("level", MetricValueType::Integer)
        .AddMetric("state", MetricValueType::String);
  }

  ksstd::testing::CapturingLog m_Log{kslogging::Warning};
  std::shared_ptr<testing::MachineSettingsWithClientId> m_Settings =
      std::make_shared<testing::MachineSettingsWithClientId>(kDeviceId);
  std::shared_ptr<ksiotmonitoringdataprocessing::testing::FakeConnectorManager> m_Registry =
      std::make_shared<ksiotmonitoringdataprocessing::testing::FakeConnectorManager>();
  ksmqtt::testing::MosquittoBroker m_Broker;
  StrandThread m_StrandThread;
};

TEST_F(LiveDataBrokerTest, AcceptedValuesArriveOnTheLiveDataTopicsInOrder) {
  auto mqtt = std::make_shared<ksmqtt::MqttManager>();
  ASSERT_TRUE(mqtt->Connect("127.0.0.1", m_Broker.Port())) << m_Broker.ReadLog();
  auto handler = std::make_shared<ManagerCommandHandler>(m_Settings, m_Registry, mqtt, m_StrandThread.Strand());
  ASSERT_TRUE(handler->Start());

  ksmqtt::testing::MosquittoSubscriber subscriber(m_Broker.Port(), "v1/connector/+/sensor/+/livedata", 3, 30);
  ASSERT_TRUE(subscriber.WaitSubscribed()) << subscriber.Output();

  const std::vector<std::pair<std::string, bool>> requests = {
      {Document("pump-1", 1000, R"([{"metricId": "speed", "value": 12.5}])"), true},
      // Rejected between the accepted ones: it must not come out.
      {Document("pump-1", 1500, R"([{"metricId": "speed", "value": "fast"}])"), false},
      {Document("tank-7", 2000, R"([{"metricId": "level", "value": 3.0}, {"metricId": "state", "value": "ok"}])"),
       true},
      {Document("pump-1", 18446744073709551615u, "[]"), true},
  };
  for (const auto& [document, accepted] : requests) {
    testing::AnswerRecorder recorder;
    handler->HandleManagerCommand(testing::MakeCallbackData(testing::MakeRequest(document), kDeviceId), recorder.Ack());
    ASSERT_EQ(recorder.Answers().size(), 1u);
    EXPECT_EQ(recorder.Answers()[0].code, accepted ? kAnswerAccepted : kAnswerRejected) << document;
  }

  int exitCode = -1;
  const std::vector<std::string> lines = subscriber.Finish(exitCode);
  EXPECT_EQ(exitCode, 0) << subscriber.Output();
  ASSERT_EQ(lines.size(), 3u) << subscriber.Output();

  const Json::Value first = ParseJson(lines[0]);
  EXPECT_EQ(first["topic"].asString(), "v1/connector/modbus/sensor/pump-1/livedata");
  const Json::Value firstPayload = ParseJson(first["payload"].asString());
  EXPECT_EQ(firstPayload["timestamp"].asUInt64(), 1000u);
  EXPECT_EQ(firstPayload["metrics"], ParseJson(R"([{"metricId": "speed", "value": 12.5}])"));

  const Json::Value second = ParseJson(lines[1]);
  EXPECT_EQ(second["topic"].asString(), "v1/connector/opcua/sensor/tank-7/livedata");
  const Json::Value secondPayload = ParseJson(second["payload"].asString());
  EXPECT_EQ(secondPayload["timestamp"].asUInt64(), 2000u);
  EXPECT_EQ(secondPayload["metrics"].size(), 2u);
  EXPECT_EQ(secondPayload["metrics"][1]["value"].asString(), "ok");

  const Json::Value third = ParseJson(lines[2]);
  EXPECT_EQ(third["topic"].asString(), "v1/connector/modbus/sensor/pump-1/livedata");
  const Json::Value thirdPayload = ParseJson(third["payload"].asString());
  EXPECT_EQ(thirdPayload["timestamp"].asUInt64(), 18446744073709551615u);
  EXPECT_EQ(thirdPayload["metrics"], Json::Value(Json::arrayValue));

  handler->Stop();
  handler.reset();
  mqtt->Disconnect();
}

TEST_F(LiveDataBrokerTest, TheClientReportsABrokerItCannotReach) {
  ksmqtt::MqttManager mqtt;
  const uint16_t closed = ksmqtt::testing::detail::PickFreeLoopbackPort();
  EXPECT_FALSE(mqtt.Connect("127.0.0.1", closed));
  EXPECT_FALSE(mqtt.IsConnected());
  EXPECT_FALSE(mqtt.Publish("v1/connector/a/sensor/b/livedata", "{}", 0));
}

TEST_F(LiveDataBrokerTest, TheClientRefusesAnInvalidTopicAndStaysUsable) {
  ksmqtt::MqttManager mqtt;
  ASSERT_TRUE(mqtt.Connect("127.0.0.1", m_Broker.Port()));
  ksmqtt::testing::MosquittoSubscriber subscriber(m_Broker.Port(), "t/#", 1, 30);
  ASSERT_TRUE(subscriber.WaitSubscribed()) << subscriber.Output();

  EXPECT_FALSE(mqtt.Publish("t/+/x", "pattern", 0));
  EXPECT_TRUE(mqtt.Publish("t/ok", "after", 1));

  int exitCode = -1;
  const std::vector<std::string> lines = subscriber.Finish(exitCode);
  ASSERT_EQ(lines.size(), 1u) << subscriber.Output();
  EXPECT_EQ(ParseJson(lines[0])["payload"].asString(), "after");
  EXPECT_TRUE(ksstd::testing::WaitUntil([&] { return mqtt.IsConnected(); }));
}

TEST_F(LiveDataBrokerTest, AStalledBrokerCannotMakeTheClientQueueGrowWithoutBound) {
  ksmqtt::MqttManager mqtt;
  ASSERT_TRUE(mqtt.Connect("127.0.0.1", m_Broker.Port()));
  ASSERT_TRUE(ksstd::testing::WaitUntil([&] { return mqtt.IsConnected(); }));
  m_Broker.Pause();

  // Acknowledged publications wait for the broker's answer.
  std::size_t accepted = 0;
  for (std::size_t i = 0; i <= ksmqtt::MqttManager::kMaxOutstandingPublications; ++i) {
    accepted += mqtt.Publish("t/stalled", "value", 1) ? 1 : 0;
  }
  EXPECT_EQ(accepted, ksmqtt::MqttManager::kMaxOutstandingPublications);
  EXPECT_TRUE(m_Log.Contains(L"MqttManager::Publish: 1000 messages wait for the broker", kslogging::Warning));

  m_Broker.Resume();
  // Once the broker answers, publications are taken again.
  EXPECT_TRUE(ksstd::testing::WaitUntil([&] { return mqtt.Publish("t/stalled", "again", 1); }));
}

}  // namespace
}  // namespace ksvornick::ManagerCommandHandler
