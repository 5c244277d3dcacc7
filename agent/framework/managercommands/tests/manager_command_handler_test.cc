#include "agent/framework/managercommands/manager_command_handler.h"

#include "agent/framework/managercommands/manager_command_handler_module.h"
#include "agent/framework/managercommands/tests/request_builder.h"
#include "base/dispatcher.h"
#include "base/logging.h"
#include "base/testing/capturing_log.h"
#include "base/testing/wait_until.h"
#include "devicemanagement/controlcenter/testing/fake_control_center.h"
#include "iot/monitoring/live_data_sources.h"
#include "iot/monitoring/testing/fake_connector_manager.h"
#include "iot/mqtt/testing/fake_mqtt_client.h"

#include <json/reader.h>
#include <json/value.h>

#include <gtest/gtest.h>

#include <memory>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

namespace ksvornick::ManagerCommandHandler {
namespace {

using ksiotmonitoringdataprocessing::MetricValueType;
using testing::AnswerRecorder;
using testing::MakeCallbackData;
using testing::MakeRequest;

constexpr int64_t kDeviceId = 1234567890123;
const std::string kLiveDataTopicOfPump = "v1/connector/modbus/sensor/pump-1/livedata";

Json::Value ParseJson(const std::string& text) {
  Json::Value value;
  Json::CharReaderBuilder builder;
  std::string errors;
  std::istringstream input(text);
  EXPECT_TRUE(Json::parseFromStream(builder, input, &value, &errors)) << errors << "\n" << text;
  return value;
}

std::string Document(const std::string& metrics, const std::string& datasource = "\"pump-1\"",
                     const std::string& ksId = std::to_string(kDeviceId), const std::string& timestamp = "1700000000123") {
  return "{\"ksId\": " + ksId + ", \"datasourceId\": " + datasource + ", \"timestamp\": " + timestamp +
         ", \"metrics\": " + metrics + "}";
}

class ManagerCommandHandlerTest : public ::testing::Test {
 protected:
  ManagerCommandHandlerTest() {
    m_Registry->AddDatasource("modbus", "pump-1")
        .AddMetric("speed", MetricValueType::Double)
        .AddMetric("label", MetricValueType::String)
        .AddMetric("running", MetricValueType::Bool)
        .AddMetric("count", MetricValueType::Integer)
        .AddMetric("7", MetricValueType::Integer)
        .AddMetric("blob", static_cast<MetricValueType>(9));
    m_Registry->AddDatasource("", "orphan").AddMetric("speed", MetricValueType::Double);
    Kestrune_ManagedDevice::ControlCenterImplementation::SetInstance(m_ControlCenter);
  }
  ~ManagerCommandHandlerTest() override {
    m_Handler.reset();
    Kestrune_ManagedDevice::ControlCenterImplementation::SetInstance(nullptr);
  }

  void MakeStartedHandler() {
    m_Handler = std::make_shared<ManagerCommandHandler>(m_Settings, m_Registry, m_Client, m_Strand);
    ASSERT_TRUE(m_Handler->Start());
  }

  // Delivers a request as the control center does and returns its answer.
  std::vector<testing::Answer> Send(const std::shared_ptr<ksbcommand::BCommand>& command,
                                    int64_t target = kDeviceId) {
    AnswerRecorder recorder;
    m_Handler->HandleManagerCommand(MakeCallbackData(command, target), recorder.Ack());
    return recorder.Answers();
  }

  // Waits for `count` publications; the worker publishes asynchronously.
  std::vector<ksmqtt::testing::FakeMqttClient::Publication> WaitForPublications(std::size_t count) {
    EXPECT_TRUE(ksstd::testing::WaitUntil([&] { return m_Client->Publications().size() >= count; }));
    return m_Client->Publications();
  }

  // A rejected request leaves nothing queued: a marker sent after it must
  // be the first publication (the queue keeps its order).
  void ExpectNothingPublished() {
    ASSERT_EQ(Send(MakeRequest(Document("[]", "\"pump-1\"", std::to_string(m_Handler->GetDeviceId()), "1")),
                   m_Handler->GetDeviceId())
                  .at(0)
                  .code,
              kAnswerAccepted);
    const auto publications = WaitForPublications(1);
    ASSERT_FALSE(publications.empty());
    EXPECT_EQ(ParseJson(publications[0].payload)["timestamp"].asUInt64(), 1u) << publications[0].payload;
    EXPECT_EQ(publications.size(), 1u);
  }

  ksstd::testing::CapturingLog m_Log;
  std::shared_ptr<testing::MachineSettingsWithClientId> m_Settings =
      std::make_shared<testing::MachineSettingsWithClientId>(kDeviceId);
  std::shared_ptr<ksiotmonitoringdataprocessing::testing::FakeConnectorManager> m_Registry =
      std::make_shared<ksiotmonitoringdataprocessing::testing::FakeConnectorManager>();
  std::shared_ptr<ksmqtt::testing::FakeMqttClient> m_Client = std::make_shared<ksmqtt::testing::FakeMqttClient>();
  std::shared_ptr<ksstd::IDispatcher> m_Strand = std::make_shared<ksstd::SynchronousDispatcher>();
  std::shared_ptr<Kestrune_ManagedDevice::testing::FakeControlCenter> m_ControlCenter =
      std::make_shared<Kestrune_ManagedDevice::testing::FakeControlCenter>();
  std::shared_ptr<ManagerCommandHandler> m_Handler;
};

// ---------------------------------------------------------------------------
// Accepted documents

struct AcceptedCase {
  const char* name;
  std::string metrics;
  // The published "metrics" are the request's.
};

std::ostream& operator<<(std::ostream& out, const AcceptedCase& c) { return out << c.name; }

class AcceptedDocumentTest : public ManagerCommandHandlerTest,
                             public ::testing::WithParamInterface<AcceptedCase> {};

TEST_P(AcceptedDocumentTest, IsAnsweredOneAndPublishedOnTheDataSourcesTopic) {
  MakeStartedHandler();
  const std::vector<testing::Answer> answers = Send(MakeRequest(Document(GetParam().metrics), 4711));

  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0].code, kAnswerAccepted);
  EXPECT_EQ(answers[0].ackResult, 1u);
  EXPECT_EQ(answers[0].commandClass, kManagerCommandClass);
  EXPECT_EQ(answers[0].commandType, kMonitoringDataAnswerCommandType);
  EXPECT_EQ(answers[0].answeredRequest, 4711u);

  const auto publications = WaitForPublications(1);
  ASSERT_EQ(publications.size(), 1u);
  EXPECT_EQ(publications[0].topic, kLiveDataTopicOfPump);
  const Json::Value payload = ParseJson(publications[0].payload);
  EXPECT_EQ(payload["metrics"], ParseJson(GetParam().metrics));
  EXPECT_EQ(payload["timestamp"].asUInt64(), 1700000000123u);
  EXPECT_EQ(payload.getMemberNames(), (std::vector<std::string>{"metrics", "timestamp"}));
}

INSTANTIATE_TEST_SUITE_P(
    Values, AcceptedDocumentTest,
    ::testing::Values(AcceptedCase{"EmptyMetrics", "[]"},
                      AcceptedCase{"EveryType", R"([{"metricId": "speed", "value": 1.5},
                                                    {"metricId": "label", "value": "fast"},
                                                    {"metricId": "running", "value": false},
                                                    {"metricId": "count", "value": -12}])"},
                      AcceptedCase{"IntegerWrittenWithZeroFraction", R"([{"metricId": "count", "value": 3.0}])"},
                      AcceptedCase{"IntegerAboveSignedRange", R"([{"metricId": "count", "value": 18446744073709551615}])"},
                      AcceptedCase{"IntegerForDouble", R"([{"metricId": "speed", "value": 3}])"},
                      AcceptedCase{"NumericMetricIdTakenAsText", R"([{"metricId": 7, "value": 1}])"},
                      AcceptedCase{"OtherMembersKept", R"([{"metricId": "speed", "value": 2.5, "unit": "rpm"}])"}),
    [](const ::testing::TestParamInfo<AcceptedCase>& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// Rejected requests: each breaks one rule and names it in the log.

struct RejectedCase {
  const char* name;
  // Either a document for a valid request, or a change to a valid request.
  std::string document;
  void (*change)(ksbcommand::BCommand&);
  std::wstring log;
};

std::ostream& operator<<(std::ostream& out, const RejectedCase& c) { return out << c.name; }

class RejectedRequestTest : public ManagerCommandHandlerTest, public ::testing::WithParamInterface<RejectedCase> {};

TEST_P(RejectedRequestTest, IsAnsweredThreeLogsWhyAndPublishesNothing) {
  MakeStartedHandler();
  const RejectedCase& c = GetParam();
  const std::shared_ptr<ksbcommand::BCommand> request = MakeRequest(c.document.empty() ? Document("[]") : c.document);
  if (c.change != nullptr) {
    c.change(*request);
  }

  const std::vector<testing::Answer> answers = Send(request);

  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0].code, kAnswerRejected);
  EXPECT_EQ(answers[0].ackResult, 5u);
  EXPECT_TRUE(m_Log.Contains(c.log, kslogging::Error)) << "expected: " << std::string(c.log.begin(), c.log.end());
  ExpectNothingPublished();
}

const std::string kDeep = std::string(150, '[') + std::string(150, ']');

INSTANTIATE_TEST_SUITE_P(
    CommandParameters, RejectedRequestTest,
    ::testing::Values(
        RejectedCase{"NoProtocol", "", [](ksbcommand::BCommand& c) { c.RemoveParam(3); },
                     L"ParseSendMonitoringDataRequest: Missing data protocol type."},
        RejectedCase{"NoMessageType", "", [](ksbcommand::BCommand& c) { c.RemoveParam(2); },
                     L"ParseSendMonitoringDataRequest: Missing message type."},
        RejectedCase{"NoData", "", [](ksbcommand::BCommand& c) { c.RemoveParam(4); },
                     L"ParseSendMonitoringDataRequest: Missing data."},
        RejectedCase{"ProtocolTwo", "", [](ksbcommand::BCommand& c) { c.SetParamUInt(3, 2); },
                     L"Data protocol type is not JSON."},
        RejectedCase{"ProtocolOfTwoBytesReadsAsZero", "", [](ksbcommand::BCommand& c) { c.SetParamUInt16(3, 1); },
                     L"Data protocol type is not JSON."},
        RejectedCase{"VersionTwo", "", [](ksbcommand::BCommand& c) { c.SetParamUInt(1, 2); },
                     L"Command version is not One."},
        RejectedCase{"NoVersion", "", [](ksbcommand::BCommand& c) { c.RemoveParam(1); },
                     L"Command version is not One."},
        RejectedCase{"MessageType12", "", [](ksbcommand::BCommand& c) { c.SetParamUInt(2, 12); },
                     L"ParseSendMonitoringDataRequest: Data message type is not supported: 12 ."},
        RejectedCase{"EmptyData", "", [](ksbcommand::BCommand& c) { c.SetParamBytesOrEmpty(4, std::string_view()); },
                     L"Monitoring data is empty."},
        RejectedCase{"DataTooLarge", "",
                     [](ksbcommand::BCommand& c) {
                       c.SetParamBuffer(4, std::string_view(Document(
                                               "[{\"metricId\": \"label\", \"value\": \"" +
                                               std::string(1024 * 1024, 'x') + "\"}]")));
                     },
                     L"Monitoring data is too large"},
        RejectedCase{"NotJson", "{\"ksId\": ", nullptr, L"Invalid json format in message."},
        RejectedCase{"TrailingGarbage", Document("[]") + " x", nullptr, L"Invalid json format in message."},
        RejectedCase{"NestedTooDeep", "{\"a\": " + kDeep + "}", nullptr, L"Invalid json format in message."},
        RejectedCase{"RootArray", "[1, 2]", nullptr, L"Json is not an object."}),
    [](const ::testing::TestParamInfo<RejectedCase>& info) { return std::string(info.param.name); });

INSTANTIATE_TEST_SUITE_P(
    Documents, RejectedRequestTest,
    ::testing::Values(
        RejectedCase{"NoKsId", R"({"datasourceId": "pump-1", "timestamp": 1, "metrics": []})", nullptr,
                     L"ParseAndCheckKsId: {\n\t\"errorMessage\" : \"Content provided is not valid. ksId is required.\""},
        RejectedCase{"KsIdText", Document("[]", "\"pump-1\"", "\"1234567890123\""), nullptr,
                     L"ksId: [\"1234567890123\"] is not a Numeric"},
        RejectedCase{"KsIdOfAnotherDevice", Document("[]", "\"pump-1\"", "42"), nullptr,
                     L"message ksId[42] is not maching with local ksId[1234567890123]."},
        RejectedCase{"KsIdBeyondSignedRange", Document("[]", "\"pump-1\"", "1e30"), nullptr,
                     L"is not maching with local ksId[1234567890123]."},
        RejectedCase{"NoDatasource", R"({"ksId": 1234567890123, "timestamp": 1, "metrics": []})", nullptr,
                     L"ParseSensorId: {\n\t\"errorMessage\" : \"Content provided is not valid. datasourceId is required.\""},
        RejectedCase{"DatasourceNumber", Document("[]", "17"), nullptr, L"sensorId: [17] is not a String"},
        RejectedCase{"NoTimestamp", R"({"ksId": 1234567890123, "datasourceId": "pump-1", "metrics": []})", nullptr,
                     L"Content provided is not valid. timestamp is required."},
        RejectedCase{"TimestampText", Document("[]", "\"pump-1\"", std::to_string(kDeviceId), "\"now\""), nullptr,
                     L"timestamp: [\"now\"] is not a Numeric"},
        RejectedCase{"NegativeTimestamp", Document("[]", "\"pump-1\"", std::to_string(kDeviceId), "-5"), nullptr,
                     L"timestamp: [-5] is not an unsigned 64-bit number"},
        RejectedCase{"UnknownDatasource", Document("[]", "\"pump-2\""), nullptr,
                     L"ProcessUpdateMetric: Not found connector for sensor pump-2."},
        RejectedCase{"DatasourceWithoutConnector", Document("[]", "\"orphan\""), nullptr,
                     L"Not found connector for sensor orphan."},
        RejectedCase{"NoMetrics", R"({"ksId": 1234567890123, "datasourceId": "pump-1", "timestamp": 1})", nullptr,
                     L"Content provided is not valid. metrics is required."},
        RejectedCase{"MetricsObject", Document("{}"), nullptr, L"The value of the metrics is not an array."},
        RejectedCase{"MetricNotAnObject", Document("[3]"), nullptr,
                     L"Content provided is not valid. metricId is required. missing parameter metricId."},
        RejectedCase{"NoMetricId", Document(R"([{"value": 1}])"), nullptr,
                     L"Content provided is not valid. metricId is required. missing parameter metricId."},
        RejectedCase{"UnknownMetric", Document(R"([{"metricId": "torque", "value": 1}])"), nullptr,
                     L"ValidateMetric: Not found metric by ID: torque."},
        RejectedCase{"MetricIdObject", Document(R"([{"metricId": {"id": "speed"}, "value": 1}])"), nullptr,
                     L"Not found metric by ID: {\"id\":\"speed\"}."},
        RejectedCase{"NoValue", Document(R"([{"metricId": "speed"}])"), nullptr,
                     L"Content provided is not valid. value is required. missing parameter value."},
        RejectedCase{"FractionForInteger", Document(R"([{"metricId": "count", "value": 3.5}])"), nullptr,
                     L"Wrong type of pushed value [3.5\n] for metric [count]. Expected type: integer."},
        RejectedCase{"IntegerBelowRange", Document(R"([{"metricId": "count", "value": -1e19}])"), nullptr,
                     L"for metric [count]. Expected type: integer."},
        RejectedCase{"BoolForDouble", Document(R"([{"metricId": "speed", "value": true}])"), nullptr,
                     L"Wrong type of pushed value [true\n] for metric [speed]. Expected type: double."},
        RejectedCase{"NumberForString", Document(R"([{"metricId": "label", "value": 5}])"), nullptr,
                     L"for metric [label]. Expected type: string."},
        RejectedCase{"TextForBool", Document(R"([{"metricId": "running", "value": "yes"}])"), nullptr,
                     L"for metric [running]. Expected type: bool."},
        RejectedCase{"TypeWithoutWord", Document(R"([{"metricId": "blob", "value": 1}])"), nullptr,
                     L"Wrong type of pushed value [1\n] for metric [blob]."},
        RejectedCase{"OneBadMetricAmongGood",
                     Document(R"([{"metricId": "speed", "value": 1.0}, {"metricId": "count", "value": "2"}])"),
                     nullptr, L"for metric [count]. Expected type: integer."}),
    [](const ::testing::TestParamInfo<RejectedCase>& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// What the control center delivers

TEST_F(ManagerCommandHandlerTest, RequestsArriveThroughTheControlCenterRegistration) {
  MakeStartedHandler();
  AnswerRecorder recorder;

  ASSERT_TRUE(m_ControlCenter->Deliver(kManagerCommandClass, kSendMonitoringDataCommandType,
                                       MakeCallbackData(MakeRequest(Document("[]")), kDeviceId), recorder.Ack()));

  ASSERT_EQ(recorder.Answers().size(), 1u);
  EXPECT_EQ(recorder.Answers()[0].code, kAnswerAccepted);
  EXPECT_EQ(WaitForPublications(1).size(), 1u);
}

TEST_F(ManagerCommandHandlerTest, StopEndsTheRegistrationAndDestructionLeavesNothingCallable) {
  MakeStartedHandler();
  m_Handler->Stop();
  AnswerRecorder recorder;
  EXPECT_FALSE(m_ControlCenter->Deliver(kManagerCommandClass, kSendMonitoringDataCommandType,
                                        MakeCallbackData(MakeRequest(Document("[]")), kDeviceId), recorder.Ack()));

  ASSERT_TRUE(m_Handler->Start());
  std::weak_ptr<ManagerCommandHandler> weak = m_Handler;
  m_Handler.reset();
  EXPECT_TRUE(weak.expired()) << "the registration must not keep the handler";
  m_ControlCenter->Deliver(kManagerCommandClass, kSendMonitoringDataCommandType,
                           MakeCallbackData(MakeRequest(Document("[]")), kDeviceId), recorder.Ack());
  EXPECT_FALSE(recorder.Answered());
}

TEST_F(ManagerCommandHandlerTest, StartsWithoutAControlCenter) {
  Kestrune_ManagedDevice::ControlCenterImplementation::SetInstance(nullptr);
  MakeStartedHandler();
  EXPECT_EQ(Send(MakeRequest(Document("[]"))).at(0).code, kAnswerAccepted);
}

struct RoutingCase {
  const char* name;
  uint8_t commandClass;
  uint8_t commandType;
  bool answered;
  std::wstring log;
};

std::ostream& operator<<(std::ostream& out, const RoutingCase& c) { return out << c.name; }

class RoutingTest : public ManagerCommandHandlerTest, public ::testing::WithParamInterface<RoutingCase> {};

TEST_P(RoutingTest, OnlyClass69Type1IsProcessed) {
  MakeStartedHandler();
  const RoutingCase& c = GetParam();
  auto command = MakeRequest(Document("[]"));
  auto other = std::make_shared<ksbcommand::BCommand>(c.commandType, c.commandClass);
  for (uint8_t id : {1, 2, 3, 4, 255}) {
    other->SetParamByteArrayTuple(id, command->GetParam(id));
  }

  const std::vector<testing::Answer> answers = Send(other);

  if (c.answered) {
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0].code, kAnswerRejected);
    EXPECT_TRUE(m_Log.Contains(c.log, kslogging::Error));
  } else {
    EXPECT_TRUE(answers.empty());
  }
  ExpectNothingPublished();
}

INSTANTIATE_TEST_SUITE_P(
    Commands, RoutingTest,
    ::testing::Values(RoutingCase{"OtherClass", 68, 1, true, L"HandleManagerCommand: Invalid m_BCommand.CommandClass(): 68"},
                      RoutingCase{"AnswerType", 69, 2, true, L"HandleManagerCommand: Invalid m_BCommand.CommandType(): 2"},
                      RoutingCase{"UnknownTypeIgnored", 69, 3, false, L""}),
    [](const ::testing::TestParamInfo<RoutingCase>& info) { return std::string(info.param.name); });

TEST_F(ManagerCommandHandlerTest, CallbackDataWithoutCommandIsAnsweredThree) {
  MakeStartedHandler();
  AnswerRecorder recorder;
  m_Handler->HandleManagerCommand(MakeCallbackData(nullptr, kDeviceId), recorder.Ack());

  ASSERT_EQ(recorder.Answers().size(), 1u);
  EXPECT_EQ(recorder.Answers()[0].code, kAnswerRejected);
  EXPECT_EQ(recorder.Answers()[0].ackResult, 5u);
  EXPECT_TRUE(m_Log.Contains(L"HandleManagerCommand: Missing Data in  ControlCenterImplementationInterface::CallbackData"));
}

TEST_F(ManagerCommandHandlerTest, TheSecondCommandFieldServesWhenTheFirstIsEmpty) {
  MakeStartedHandler();
  auto data = MakeCallbackData(nullptr, kDeviceId);
  data.innerCommand = MakeRequest(Document("[]"));
  AnswerRecorder recorder;
  m_Handler->HandleManagerCommand(data, recorder.Ack());

  ASSERT_EQ(recorder.Answers().size(), 1u);
  EXPECT_EQ(recorder.Answers()[0].code, kAnswerAccepted);
}

TEST_F(ManagerCommandHandlerTest, ARequestWithoutAcknowledgementIsProcessedWithoutAnswer) {
  MakeStartedHandler();
  m_Handler->HandleManagerCommand(MakeCallbackData(MakeRequest(Document("[]")), kDeviceId), nullptr);
  EXPECT_EQ(WaitForPublications(1).size(), 1u);
}

// ---------------------------------------------------------------------------
// The device ID

TEST_F(ManagerCommandHandlerTest, ARequestForAnotherTargetIsAnsweredThree) {
  MakeStartedHandler();
  const std::vector<testing::Answer> answers = Send(MakeRequest(Document("[]")), kDeviceId + 1);

  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0].code, kAnswerRejected);
  EXPECT_TRUE(m_Log.Contains(L"HandleManagerCommand: Invalid m_TargetID: 1234567890124", kslogging::Error));
  ExpectNothingPublished();
}

TEST_F(ManagerCommandHandlerTest, TheDeviceIdIsTakenAtStartOnly) {
  m_Settings->SetClientId(0);
  MakeStartedHandler();
  EXPECT_EQ(m_Handler->GetDeviceId(), 0);

  m_Settings->SetClientId(kDeviceId);
  EXPECT_EQ(Send(MakeRequest(Document("[]"))).at(0).code, kAnswerRejected) << "not refreshed before a new Start";

  m_Handler->Stop();
  ASSERT_TRUE(m_Handler->Start());
  EXPECT_EQ(m_Handler->GetDeviceId(), kDeviceId);
  EXPECT_EQ(Send(MakeRequest(Document("[]"))).at(0).code, kAnswerAccepted);
}

TEST_F(ManagerCommandHandlerTest, ANegativeDeviceIdCountsAsZero) {
  m_Settings->SetClientId(-5);
  MakeStartedHandler();
  EXPECT_EQ(m_Handler->GetDeviceId(), 0);
  // A negative ksId counts as 0 as well.
  EXPECT_EQ(Send(MakeRequest(Document("[]", "\"pump-1\"", "-3")), 0).at(0).code, kAnswerAccepted);
}

TEST_F(ManagerCommandHandlerTest, StartFailsWhenTheMachineSettingsAreGone) {
  m_Handler = std::make_shared<ManagerCommandHandler>(m_Settings, m_Registry, m_Client, m_Strand);
  m_Settings.reset();
  EXPECT_FALSE(m_Handler->Start());
  EXPECT_FALSE(m_ControlCenter->Deliver(kManagerCommandClass, kSendMonitoringDataCommandType,
                                        MakeCallbackData(MakeRequest(Document("[]")), 0), nullptr));
}

TEST_F(ManagerCommandHandlerTest, WithoutTheRegistryEveryRequestIsRejected) {
  MakeStartedHandler();
  m_Registry.reset();
  EXPECT_EQ(Send(MakeRequest(Document("[]"))).at(0).code, kAnswerRejected);
  EXPECT_TRUE(m_Log.Contains(L"Not found connector for sensor pump-1."));
}

TEST_F(ManagerCommandHandlerTest, ModuleFacts) {
  MakeStartedHandler();
  EXPECT_EQ(m_Handler->GetModuleType(), OutOfSessionModuleType::ManagerCommandHandler);
  EXPECT_EQ(m_Handler->GetShutdownGraceSeconds(), 0);
  EXPECT_EQ(m_Handler->GetConsumer(), nullptr);
}

// ---------------------------------------------------------------------------
// The module maker

class FakeIotApiConsumer final : public IOutOfSessionModuleConsumer, public IControlMonitoringLiveDataSources {
 public:
  std::weak_ptr<ksiotmonitoringdataprocessing::ConnectorManager> GetConnectorManager() override { return registry; }
  std::weak_ptr<ksmqtt::IMqttClient> GetMqttClient() override { return client; }
  std::weak_ptr<ksstd::IDispatcher> GetStrand() override { return strand; }

  std::shared_ptr<ksiotmonitoringdataprocessing::ConnectorManager> registry;
  std::shared_ptr<ksmqtt::IMqttClient> client;
  std::shared_ptr<ksstd::IDispatcher> strand;
};

class FakeProvider final : public IOutOfSessionModuleProvider {
 public:
  std::shared_ptr<IOutOfSessionModuleConsumer> GetModule(OutOfSessionModuleType type) override {
    requested.push_back(type);
    return type == OutOfSessionModuleType::IotApi ? iotApi : nullptr;
  }
  std::shared_ptr<IOutOfSessionModuleConsumer> iotApi;
  std::vector<OutOfSessionModuleType> requested;
};

TEST_F(ManagerCommandHandlerTest, TheMakerTakesTheMonitoringPartsFromTheIotApiModule) {
  auto consumer = std::make_shared<FakeIotApiConsumer>();
  consumer->registry = m_Registry;
  consumer->client = m_Client;
  consumer->strand = m_Strand;
  auto provider = std::make_shared<FakeProvider>();
  provider->iotApi = consumer;
  ModuleArguments<OutOfSessionModuleType::ManagerCommandHandler> arguments;
  arguments.provider = provider;
  arguments.machineSettings = m_Settings;

  const std::shared_ptr<IOutOfSessionModule> module = CreateManagerCommandHandlerModule(arguments);
  ASSERT_NE(module, nullptr);
  EXPECT_EQ(provider->requested, std::vector<OutOfSessionModuleType>{OutOfSessionModuleType::IotApi});
  m_Handler = std::dynamic_pointer_cast<ManagerCommandHandler>(module);
  ASSERT_NE(m_Handler, nullptr);
  ASSERT_TRUE(m_Handler->Start());
  EXPECT_EQ(Send(MakeRequest(Document("[]"))).at(0).code, kAnswerAccepted);
  EXPECT_EQ(WaitForPublications(1).at(0).topic, kLiveDataTopicOfPump);
}

TEST_F(ManagerCommandHandlerTest, WithoutTheIotApiModuleTheMadeHandlerRejects) {
  auto provider = std::make_shared<FakeProvider>();
  ModuleArguments<OutOfSessionModuleType::ManagerCommandHandler> arguments;
  arguments.provider = provider;
  arguments.machineSettings = m_Settings;

  m_Handler = std::dynamic_pointer_cast<ManagerCommandHandler>(CreateManagerCommandHandlerModule(arguments));
  ASSERT_NE(m_Handler, nullptr);
  EXPECT_TRUE(m_Log.Contains(L"IotApi Module is not available", kslogging::Warning));
  ASSERT_TRUE(m_Handler->Start());
  EXPECT_EQ(Send(MakeRequest(Document("[]"))).at(0).code, kAnswerRejected);
}

}  // namespace
}  // namespace ksvornick::ManagerCommandHandler
