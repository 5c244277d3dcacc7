#include "ipc/sysinfo/system_information_ipc_handler.h"

#include "base/testing/capturing_log.h"
#include "base/testing/temp_dir.h"
#include "base/testing/wait_until.h"
#include "ipc/sysinfo/system_information_factory.h"
#include "ipc/testing/fake_inter_process_network.h"
#include "ipc/testing/fake_process_connector.h"
#include "wire/bcommand.h"

#include <gtest/gtest.h>

#include <sys/sysinfo.h>

#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace kssysinfocollector {
namespace {

using ksinterprocessbase::ConnectedProcessInfo;
using ksinterprocessbase::testing::FakeInterProcessNetwork;
using ksprocessconnector::testing::FakeProcessConnector;

constexpr char kCpuStaticJson[] = R"({"cpuName":"Test CPU"})";
constexpr char kMemoryJson[] = R"({"memoryFreeCapacity":2048,"memoryTotalCapacity":4096})";

std::vector<uint8_t> Int32Bytes(int32_t value) {
  std::vector<uint8_t> bytes(4);
  std::memcpy(bytes.data(), &value, 4);
  return bytes;
}

// The network side with the collector of a fixture machine (no BIOS files)
// and one connected local process.
class SystemInformationIpcTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Write("proc/cpuinfo", "processor\t: 0\nmodel name\t: Test CPU\n");
    Write("proc/meminfo", "MemTotal: 4 kB\nMemAvailable: 2 kB\n");
    Write("proc/self/statm", "10 5 0 0 0 0 0\n");
    CollectorSources sources{m_Dir.Path(), [](struct ::sysinfo* info) {
                               std::memset(info, 0, sizeof(*info));
                               return 0;
                             },
                             nullptr};
    auto [info, handler] = SystemInformationFactory::CreateCollectorWithIpcHandler(
        ksstd::nn_checked(std::shared_ptr<ksinterprocessbase::IInterProcessNetwork>(m_Network)), sources);
    m_Info = info;
    m_Handler = handler;
    NewConnection();
  }

  void NewConnection() {
    m_Connector = std::make_shared<FakeProcessConnector>();
    m_Connector->SetIPCAuthStatus(ksprocessconnector::kIPCAuthAuthorized);
  }

  void Write(const std::string& path, const std::string& text) {
    std::filesystem::create_directories(std::filesystem::path(m_Dir.PathOf(path)).parent_path());
    m_Dir.WriteText(path, text);
  }

  ConnectedProcessInfo Process() const { return ConnectedProcessInfo(m_Connector, 1, {}); }

  static std::shared_ptr<ksbcommand::BCommand> Request(const std::optional<std::vector<uint8_t>>& function,
                                                       const std::optional<std::vector<uint8_t>>& argument,
                                                       std::optional<uint32_t> requestNumber = 77) {
    auto request = std::make_shared<ksbcommand::BCommand>(kSystemInformationRequest, kSystemInformationCommandClass);
    if (function) {
      request->SetParam(1, function->data(), function->size());
    }
    if (argument) {
      request->SetParam(2, argument->data(), argument->size());
    }
    if (requestNumber) {
      request->SetParamUInt(ksbcommand::kParamRequestId, *requestNumber);
    }
    return request;
  }

  // The answer, after checking its form; fails when none arrives.
  ksbcommand::BCommand WaitForAnswer(int32_t functionType, uint32_t requestNumber) {
    EXPECT_TRUE(ksstd::testing::WaitUntil([&] { return !m_Connector->Sent().empty(); }));
    const std::vector<ksbcommand::BCommand> sent = m_Connector->Sent();
    if (sent.size() != 1) {
      ADD_FAILURE() << sent.size() << " answers";
      return ksbcommand::BCommand();
    }
    const ksbcommand::BCommand& answer = sent[0];
    EXPECT_EQ(answer.GetCommandType(), kSystemInformationAnswer);
    EXPECT_EQ(answer.GetCommandClass(), kSystemInformationCommandClass);
    EXPECT_EQ(std::get<1>(answer.GetParamInt(1)), functionType);
    EXPECT_EQ(answer.GetParamUInt(ksbcommand::kParamAnsweredRequestId), std::make_tuple(uint64_t{4}, requestNumber));
    return answer;
  }

  static std::optional<std::string> TextOf(const ksbcommand::BCommand& answer) {
    if (!answer.HasParam(2)) {
      return std::nullopt;
    }
    return std::get<1>(answer.GetParamRawString(2));
  }

  ksstd::testing::CapturingLog m_Log;
  ksstd::testing::TempDir m_Dir{"ks-sysinfo-ipc"};
  const std::shared_ptr<FakeInterProcessNetwork> m_Network = std::make_shared<FakeInterProcessNetwork>();
  std::shared_ptr<FakeProcessConnector> m_Connector;
  std::shared_ptr<ISystemInformation> m_Info;
  std::shared_ptr<SystemInformationIpcHandler> m_Handler;
};

TEST_F(SystemInformationIpcTest, CollectionRequestsAreAnsweredWithTheJsonText) {
  struct Case {
    const char* name;
    int32_t function;
    std::optional<std::vector<uint8_t>> argument;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {"set missing", 2, std::nullopt, std::nullopt},
      {"set all zero", 2, std::vector<uint8_t>{0, 0}, std::nullopt},
      {"types without collector", 2, std::vector<uint8_t>{0x10, 0x40}, "{}"},
      {"two types", 2, std::vector<uint8_t>{0x01, 0x08},
       std::string(R"({"cpuStatic":)") + kCpuStaticJson + R"(,"memoryDynamic":)" + kMemoryJson + "}"},
      {"bits beyond the vocabulary", 2, std::vector<uint8_t>{0x01, 0x80, 0xFF, 0xFF},
       std::string(R"({"cpuStatic":)") + kCpuStaticJson + "}"},
      {"one type without collector", 3, Int32Bytes(kNetworkStatic), std::nullopt},
      {"one type", 3, Int32Bytes(kMemoryDynamic), kMemoryJson},
      {"type missing", 3, std::nullopt, kCpuStaticJson},
      {"type wrongly sized", 3, std::vector<uint8_t>{11, 0}, kCpuStaticJson},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NewConnection();
    EXPECT_TRUE(m_Handler->HandleIpcCommand(Request(Int32Bytes(c.function), c.argument), Process()));
    EXPECT_EQ(TextOf(WaitForAnswer(c.function, 77)), c.expected);
  }
}

TEST_F(SystemInformationIpcTest, EmptySetIsAnsweredBeforeTheHandlerReturns) {
  EXPECT_TRUE(m_Handler->HandleIpcCommand(Request(Int32Bytes(2), std::vector<uint8_t>{0}, std::nullopt), Process()));
  ASSERT_EQ(m_Connector->Sent().size(), 1u);
  EXPECT_EQ(TextOf(WaitForAnswer(2, 0)), std::nullopt);
}

TEST_F(SystemInformationIpcTest, AvailabilityListHasEveryTypeInOrder) {
  EXPECT_TRUE(m_Handler->HandleIpcCommand(Request(Int32Bytes(1), std::nullopt), Process()));
  ASSERT_EQ(m_Connector->Sent().size(), 1u);
  const ksbcommand::BCommand answer = WaitForAnswer(1, 77);
  const auto [consumed, entries] = answer.GetParamVectorOfByteArray(2);
  ASSERT_EQ(entries.size(), kDataTypeCount);
  for (std::size_t i = 0; i < entries.size(); ++i) {
    SCOPED_TRACE(i);
    const ksbcommand::BCommand entry = ksbcommand::BCommand::FromByteArray(entries[i]);
    EXPECT_EQ(entry.GetCommandType(), 2);
    EXPECT_FALSE(entry.HasParam(ksbcommand::kParamCommandClass));
    EXPECT_EQ(entry.GetParamInt(1), std::make_tuple(uint64_t{4}, static_cast<int32_t>(i)));
    // The fixture machine has no BIOS files.
    const bool collected = i == kCpuStatic || i == kCpuDynamic || i == kOsStatic || i == kDeviceDynamic ||
                           i == kMemoryDynamic;
    EXPECT_EQ(entry.GetParamInt(2), std::make_tuple(uint64_t{4}, collected ? 0 : 1));
  }
}

TEST_F(SystemInformationIpcTest, UnknownFunctionsAreRefusedWithoutAnswer) {
  struct Case {
    const char* name;
    std::optional<std::vector<uint8_t>> function;
    bool logged;
  };
  const Case cases[] = {
      {"undefined", Int32Bytes(0), true},
      {"missing", std::nullopt, true},
      {"wrongly sized", std::vector<uint8_t>{1, 0}, true},
      {"beyond the known ones", Int32Bytes(7), false},
      {"negative", Int32Bytes(-1), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    m_Log.Clear();
    EXPECT_FALSE(m_Handler->HandleIpcCommand(Request(c.function, std::vector<uint8_t>{0xFF, 0x7F}), Process()));
    EXPECT_EQ(m_Log.Contains(L"Undefined function type", 300), c.logged);
  }
  EXPECT_TRUE(m_Connector->Sent().empty());
}

TEST_F(SystemInformationIpcTest, RequestsWithoutLiveConnectionAreDeclined) {
  const auto stopped = std::make_shared<FakeProcessConnector>();
  stopped->SetIPCAuthStatus(ksprocessconnector::kIPCAuthAuthorized);
  stopped->Stop();
  const ConnectedProcessInfo processes[] = {ConnectedProcessInfo(nullptr, 1, {}),
                                            ConnectedProcessInfo(stopped, 1, {})};
  for (const ConnectedProcessInfo& process : processes) {
    for (const int32_t function : {1, 2, 3}) {
      SCOPED_TRACE(function);
      EXPECT_FALSE(m_Handler->HandleIpcCommand(Request(Int32Bytes(function), std::vector<uint8_t>{1, 0}), process));
    }
  }
  EXPECT_TRUE(stopped->Sent().empty());
}

TEST_F(SystemInformationIpcTest, NetworkPassesRequestsWhileTheHandlerLives) {
  ASSERT_TRUE(m_Network->Deliver(Request(Int32Bytes(1), std::nullopt, 5), Process()));
  WaitForAnswer(1, 5);

  // Another command type of the class is not the handler's.
  auto other = std::make_shared<ksbcommand::BCommand>(kSystemInformationAnswer, kSystemInformationCommandClass);
  other->SetParamInt(1, 1);
  NewConnection();
  m_Network->Deliver(other, Process());
  EXPECT_TRUE(m_Connector->Sent().empty());

  // The network holds the handler weakly.
  m_Handler.reset();
  EXPECT_FALSE(m_Network->Deliver(Request(Int32Bytes(1), std::nullopt, 7), Process()));
  EXPECT_TRUE(m_Connector->Sent().empty());
}

}  // namespace
}  // namespace kssysinfocollector
