#include "agent/framework/statistics_configuration.h"
#include "agent/framework/statistics_events_sender.h"
#include "base/testing/capturing_log.h"
#include "base/testing/test_paths.h"
#include "settings/core/settings_object.h"
#include "statistics/core/statistics_guard.h"
#include "statistics/proto/common_statistics.pb.h"
#include "statistics/proto/iot_statistics.pb.h"

#include <gtest/gtest.h>

#include <google/protobuf/message.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <string>
#include <unistd.h>
#include <vector>

namespace ksvornickstatistics {
namespace senderTest {

namespace flags = kssettings::flags;
using Sender = StatisticsEventsSender;

struct Recorded {
  ksprotobufstatistics::StatisticsEventIdentifier identity;
  std::string typeName;
  std::string bytes;
  std::optional<ksprotobufstatistics::StatisticsTime> time;
};

class Recorder {
 public:
  ksprotobufstatistics::StatisticsSender Function() {
    return [this](const ksprotobufstatistics::StatisticsEventIdentifier& identity,
                  const google::protobuf::Message& message, std::optional<ksprotobufstatistics::StatisticsTime> time) {
      std::lock_guard lock(m_Mutex);
      m_Events.push_back({identity, message.GetTypeName(), message.SerializeAsString(), time});
    };
  }
  std::vector<Recorded> Events() {
    std::lock_guard lock(m_Mutex);
    return m_Events;
  }

 private:
  std::mutex m_Mutex;
  std::vector<Recorded> m_Events;
};

class RecordingGuard : public ksprotobufstatistics::StatisticsGuard {
 public:
  explicit RecordingGuard(std::vector<std::string>& calls) : m_Calls(calls) {}
  void Flush() override { m_Calls.push_back("flush"); }
  void Release() override { m_Calls.push_back("release"); }

 private:
  std::vector<std::string>& m_Calls;
};

std::shared_ptr<kssettings::Settings> MakeMachineSettings(std::int64_t sessionId, std::int64_t clientId) {
  auto settings = std::make_shared<kssettings::Settings>(L"test", kssettings::kMachineSettingsKind,
                                                         std::vector<kssettings::ISettingsConverterPtr>{}, false,
                                                         kssettings::SettingsEdition::Default, nullptr);
  settings->RegisterProperty(L"ClientIdOfSession_64", sessionId, flags::kMachineSettings | flags::kKindInt64);
  settings->RegisterProperty(L"ClientID_64", clientId, flags::kMachineSettings | flags::kKindInt64);
  return settings;
}

void EnableAll(ksclientstatistics::StatisticsConfigurationAdapter& configuration, bool enabled) {
  for (std::int32_t kind = 0; kind < Sender::kEventKinds; ++kind) {
    configuration.SetEventEnabled(Sender::EventIdentity(kind), enabled);
  }
}

// Decodes the bytes with the standard tool against the schema files.
std::string DecodeWithProtoc(const std::string& messageName, const std::string& protoFile, const std::string& bytes) {
  char directory[] = "/tmp/ks_statistics_XXXXXX";
  if (mkdtemp(directory) == nullptr) {
    return "mkdtemp failed";
  }
  const std::string input = std::string(directory) + "/record.bin";
  const std::string output = std::string(directory) + "/record.txt";
  std::ofstream(input, std::ios::binary) << bytes;
  const std::string protoDirectory = ksstd::testing::SourcePath(KS_STATISTICS_PROTO_DIR);
  const std::string command = "protoc --decode=" + messageName + " --proto_path=" + protoDirectory + " " +
                              protoDirectory + "/" + protoFile + " < " + input + " > " + output + " 2>&1";
  const int status = std::system(command.c_str());
  std::ifstream in(output);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::remove(input.c_str());
  std::remove(output.c_str());
  rmdir(directory);
  if (status != 0) {
    return "protoc failed (" + std::to_string(status) + "): " + text;
  }
  return text;
}

class StatisticsEventsSenderTest : public ::testing::Test {
 protected:
  std::shared_ptr<Sender> MakeSender() {
    return Sender::Create(m_Settings, std::make_shared<RecordingGuard>(m_GuardCalls), m_Configuration,
                          m_Recorder.Function());
  }
  void SetAllValues(Sender& sender) {
    sender.SetModelName("Board 3");
    sender.SetOsVersion("Debian 12");
    sender.SetDeviceTypeName("Gateway");
    sender.SetPackageName("kestrune-iot-agent");
    sender.SetPackageVersionNumber("15.2.7");
    sender.SetProductBranding("kestrune-iot-agent");
    sender.SetIsDeviceManaged(true);
    sender.SetIsDeviceManagedV2(true);
    sender.SetIsListeningForInvitations(true);
    sender.SetJumpGateAvailable(true);
    sender.SetJumpGateEnrolled(false);
  }

  std::shared_ptr<kssettings::Settings> m_Settings = MakeMachineSettings(0, 1234567);
  std::shared_ptr<ksclientstatistics::StatisticsConfigurationAdapter> m_Configuration =
      std::make_shared<ksclientstatistics::StatisticsConfigurationAdapter>();
  Recorder m_Recorder;
  std::vector<std::string> m_GuardCalls;
};

TEST_F(StatisticsEventsSenderTest, RequestsWaitForTheEnablementAndAreSentOnceWithTheValuesOfThatTime) {
  const auto sender = MakeSender();
  sender->SetDeviceTypeName("Early");
  sender->SendEvent(Sender::kManagementEvent);
  sender->SendEvent(Sender::kManagementEvent);
  sender->SendEvent(Sender::kStartEvent);
  EXPECT_TRUE(m_Recorder.Events().empty());

  sender->SetDeviceTypeName("Late");
  m_Configuration->SetEventEnabled(Sender::EventIdentity(Sender::kManagementEvent), true);
  auto events = m_Recorder.Events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].typeName, "statisticsevents.ks.iot.IotManageStatistics");
  statisticsevents::ks::iot::IotManageStatistics manage;
  ASSERT_TRUE(manage.ParseFromString(events[0].bytes));
  EXPECT_EQ(manage.device_type_name(), "Late");
  EXPECT_TRUE(events[0].time.has_value());

  // Enabling again does not resend; the start event waits for its own.
  m_Configuration->SetEventEnabled(Sender::EventIdentity(Sender::kManagementEvent), false);
  m_Configuration->SetEventEnabled(Sender::EventIdentity(Sender::kManagementEvent), true);
  EXPECT_EQ(m_Recorder.Events().size(), 1u);
  m_Configuration->SetEventEnabled(Sender::EventIdentity(Sender::kStartEvent), true);
  events = m_Recorder.Events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1].typeName, "statisticsevents.ks.iot.IotStartStatistics");
}

TEST_F(StatisticsEventsSenderTest, EnabledEventsGoOutAtOnceAndDisabledOnesWaitAgain) {
  EnableAll(*m_Configuration, true);
  const auto sender = MakeSender();
  sender->SendEvent(Sender::kJumpGateEvent);
  sender->SendEvent(Sender::kJumpGateEvent);
  EXPECT_EQ(m_Recorder.Events().size(), 2u);

  m_Configuration->SetOptOut(true);
  sender->SendEvent(Sender::kJumpGateEvent);
  EXPECT_EQ(m_Recorder.Events().size(), 2u);
  m_Configuration->SetOptOut(false);
  EXPECT_EQ(m_Recorder.Events().size(), 3u);
}

TEST_F(StatisticsEventsSenderTest, KindsOutsideTheTableAreIgnored) {
  EnableAll(*m_Configuration, true);
  const auto sender = MakeSender();
  for (const std::int32_t kind : {-1, 5, 7, 1000}) {
    sender->SendEvent(kind);
  }
  EXPECT_TRUE(m_Recorder.Events().empty());
}

TEST_F(StatisticsEventsSenderTest, EachKindIsFiledUnderItsIdentity) {
  EnableAll(*m_Configuration, true);
  const auto sender = MakeSender();
  for (std::int32_t kind = 0; kind < Sender::kEventKinds; ++kind) {
    sender->SendEvent(kind);
  }
  const auto events = m_Recorder.Events();
  ASSERT_EQ(events.size(), 5u);
  const std::array<std::array<const char*, 4>, 5> expected{{
      {"IOT", "STRT", "STAT", "statisticsevents.ks.iot.IotStartStatistics"},
      {"IOT", "MNG", "STAT", "statisticsevents.ks.iot.IotManageStatistics"},
      {"IOT", "MGRMDV2", "STAT", "statisticsevents.ks.iot.IotMigratedToMDv2Statistics"},
      {"IOT", "AUGSES", "STAT", "statisticsevents.ks.iot.IotAugmentRCSessionEventStatistics"},
      {"JPG", "ACTV", "STAT", "statisticsevents.ks.common.JumpGateActivation"},
  }};
  for (std::size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(events[i].identity.group, expected[i][0]);
    EXPECT_EQ(events[i].identity.eventCode, expected[i][1]);
    EXPECT_EQ(events[i].identity.type, expected[i][2]);
    EXPECT_EQ(events[i].typeName, expected[i][3]);
  }
}

// The records as the standard tool reads them from the wire.
struct WireCase {
  const char* name;
  std::int32_t kind;
  const char* message;
  const char* protoFile;
  const char* text;
};

void PrintTo(const WireCase& c, std::ostream* os) { *os << c.name; }

class StatisticsEventsSenderWireTest : public StatisticsEventsSenderTest,
                                       public ::testing::WithParamInterface<WireCase> {};

TEST_P(StatisticsEventsSenderWireTest, ProtocDecodesTheRecord) {
  const WireCase& c = GetParam();
  EnableAll(*m_Configuration, true);
  const auto sender = MakeSender();
  SetAllValues(*sender);
  sender->SendEvent(c.kind);
  const auto events = m_Recorder.Events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(DecodeWithProtoc(c.message, c.protoFile, events[0].bytes), c.text);
}

constexpr char kIotProto[] = "iot_statistics.proto";
constexpr char kCommonProto[] = "common_statistics.proto";

INSTANTIATE_TEST_SUITE_P(
    Kinds, StatisticsEventsSenderWireTest,
    ::testing::Values(
        WireCase{"Start", Sender::kStartEvent, "statisticsevents.ks.iot.IotStartStatistics", kIotProto,
                 "generic_information {\n  pallisk_id: 1234567\n  is_device_managed_v2: true\n}\n"
                 "product_branding: \"kestrune-iot-agent\"\npackage_version_number: \"15.2.7\"\n"
                 "device_type_name: \"Gateway\"\npackage_name: \"kestrune-iot-agent\"\nmodel_name: \"Board 3\"\n"
                 "os_version: \"Debian 12\"\ncpu_arch: IOT_CPU_ARCH_AMD64\nis_device_managed: true\n"},
        WireCase{"Manage", Sender::kManagementEvent, "statisticsevents.ks.iot.IotManageStatistics", kIotProto,
                 "generic_information {\n  pallisk_id: 1234567\n  is_device_managed_v2: true\n}\n"
                 "device_type_name: \"Gateway\"\ndevice_id: 1234567\nis_device_managed: true\n"},
        WireCase{"Migration", Sender::kMigrationEvent, "statisticsevents.ks.iot.IotMigratedToMDv2Statistics",
                 kIotProto,
                 "generic_information {\n  pallisk_id: 1234567\n  is_device_managed_v2: true\n}\n"
                 "product_branding: \"kestrune-iot-agent\"\npackage_version_number: \"15.2.7\"\n"
                 "device_type_name: \"Gateway\"\npackage_name: \"kestrune-iot-agent\"\nmodel_name: \"Board 3\"\n"
                 "os_version: \"Debian 12\"\ncpu_arch: IOT_CPU_ARCH_AMD64\n"},
        WireCase{"AugmentedSession", Sender::kAugmentedSessionEvent,
                 "statisticsevents.ks.iot.IotAugmentRCSessionEventStatistics", kIotProto,
                 "generic_information {\n  pallisk_id: 1234567\n  is_device_managed_v2: true\n}\n"
                 "device_type_name: \"Gateway\"\nis_listening_for_invitations: true\n"},
        WireCase{"JumpGate", Sender::kJumpGateEvent, "statisticsevents.ks.common.JumpGateActivation", kCommonProto,
                 "generic_information {\n  pallisk_id: 1234567\n  is_device_managed_v2: true\n}\n"
                 "package_version_number: \"15.2.7\"\ndevice_type_name: \"Gateway\"\nos_version: \"Debian 12\"\n"
                 "jump_gate_available: true\n"}),
    [](const ::testing::TestParamInfo<WireCase>& info) { return std::string(info.param.name); });

TEST_F(StatisticsEventsSenderTest, ValuesNeverSetReadUnknown) {
  EnableAll(*m_Configuration, true);
  const auto sender = MakeSender();
  sender->SendEvent(Sender::kStartEvent);
  const auto events = m_Recorder.Events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(DecodeWithProtoc("statisticsevents.ks.iot.IotStartStatistics", kIotProto, events[0].bytes),
            "generic_information {\n  pallisk_id: 1234567\n}\n"
            "product_branding: \"Unknown\"\npackage_version_number: \"Unknown\"\n"
            "device_type_name: \"Unknown\"\npackage_name: \"Unknown\"\nmodel_name: \"Unknown\"\n"
            "os_version: \"Unknown\"\ncpu_arch: IOT_CPU_ARCH_AMD64\n");
}

struct DeviceIdCase {
  const char* name;
  std::int64_t sessionId;
  std::int64_t clientId;
  std::uint64_t generic;
  std::uint32_t manage;
};

void PrintTo(const DeviceIdCase& c, std::ostream* os) { *os << c.name; }

class StatisticsEventsSenderDeviceIdTest : public StatisticsEventsSenderTest,
                                           public ::testing::WithParamInterface<DeviceIdCase> {};

TEST_P(StatisticsEventsSenderDeviceIdTest, TheManageRecordCarriesOnlyIdsThatFit32Bits) {
  const DeviceIdCase& c = GetParam();
  m_Settings = MakeMachineSettings(c.sessionId, c.clientId);
  EnableAll(*m_Configuration, true);
  MakeSender()->SendEvent(Sender::kManagementEvent);
  const auto events = m_Recorder.Events();
  ASSERT_EQ(events.size(), 1u);
  statisticsevents::ks::iot::IotManageStatistics manage;
  ASSERT_TRUE(manage.ParseFromString(events[0].bytes));
  EXPECT_EQ(manage.generic_information().pallisk_id(), c.generic);
  EXPECT_EQ(manage.device_id(), c.manage);
}

INSTANTIATE_TEST_SUITE_P(
    Ids, StatisticsEventsSenderDeviceIdTest,
    ::testing::Values(DeviceIdCase{"SessionIdFirst", 77, 88, 77, 77},
                      DeviceIdCase{"ClientIdWhenNoSession", 0, 88, 88, 88},
                      DeviceIdCase{"Largest32Bit", 4294967295, 0, 4294967295, 4294967295u},
                      DeviceIdCase{"Above32Bit", 4294967296, 0, 4294967296, 0},
                      DeviceIdCase{"NegativeIsNone", -5, -6, 0, 0}),
    [](const ::testing::TestParamInfo<DeviceIdCase>& info) { return std::string(info.param.name); });

TEST_F(StatisticsEventsSenderTest, WithoutConfigurationEverythingStaysPending) {
  ksstd::testing::CapturingLog log;
  const auto sender =
      Sender::Create(m_Settings, nullptr, std::weak_ptr<ksclientstatistics::IClientStatisticsConfiguration>(),
                     m_Recorder.Function());
  EXPECT_TRUE(log.Contains(L"statisticsConfiguration is null.", kslogging::Error));
  sender->SendEvent(Sender::kStartEvent);
  EXPECT_TRUE(m_Recorder.Events().empty());
}

TEST_F(StatisticsEventsSenderTest, AnEventDueWithoutSettingsIsLost) {
  ksstd::testing::CapturingLog log;
  const auto sender = MakeSender();
  sender->SendEvent(Sender::kStartEvent);
  m_Settings.reset();
  m_Configuration->SetEventEnabled(Sender::EventIdentity(Sender::kStartEvent), true);
  EXPECT_TRUE(log.Contains(L"[StatisticsSender]: No settings object!", kslogging::Error));
  EXPECT_TRUE(m_Recorder.Events().empty());
}

TEST_F(StatisticsEventsSenderTest, DestructionFlushesThenReleasesAndEndsTheSubscriptions) {
  std::weak_ptr<Sender> weak;
  {
    const auto sender = MakeSender();
    weak = sender;
    sender->SendEvent(Sender::kStartEvent);
  }
  EXPECT_TRUE(weak.expired());
  EXPECT_EQ(m_GuardCalls, (std::vector<std::string>{"flush", "release"}));
  // A late enablement reaches nobody.
  m_Configuration->SetEventEnabled(Sender::EventIdentity(Sender::kStartEvent), true);
  EXPECT_TRUE(m_Recorder.Events().empty());
}

TEST_F(StatisticsEventsSenderTest, StartValuesFillTheStartRecord) {
  EnableAll(*m_Configuration, true);
  const auto sender = MakeSender();
  StartStatistics values;
  values.hardwareModel = "Model";
  values.osName = "OS";
  values.deviceTypeName = "Type";
  values.packageName = "Package";
  values.agentVersion = "1.2.3";
  values.executableName = "agent";
  values.managed = true;
  values.agentlessAccess = true;
  sender->SetStartStatistics(values);
  sender->SendEvent(Sender::kStartEvent);
  sender->SendEvent(Sender::kJumpGateEvent);
  const auto events = m_Recorder.Events();
  ASSERT_EQ(events.size(), 2u);
  statisticsevents::ks::iot::IotStartStatistics start;
  ASSERT_TRUE(start.ParseFromString(events[0].bytes));
  EXPECT_EQ(start.model_name(), "Model");
  EXPECT_EQ(start.os_version(), "OS");
  EXPECT_EQ(start.device_type_name(), "Type");
  EXPECT_EQ(start.package_name(), "Package");
  EXPECT_EQ(start.package_version_number(), "1.2.3");
  EXPECT_EQ(start.product_branding(), "agent");
  EXPECT_TRUE(start.is_device_managed());
  EXPECT_FALSE(start.generic_information().is_device_managed_v2());
  statisticsevents::ks::common::JumpGateActivation jumpGate;
  ASSERT_TRUE(jumpGate.ParseFromString(events[1].bytes));
  EXPECT_TRUE(jumpGate.jump_gate_available());
}

}  // namespace senderTest
}  // namespace ksvornickstatistics
