// The test daemon's scripted network side with 0-byte request parameters:
// the responder on its own (request log, echo, its own log lines), and the
// whole daemon asked by a command-line process over the local IPC.

#include "testing/agentd/scripted_responder.h"

#include "base/string_conversion.h"
#include "base/testing/capturing_log.h"
#include "base/testing/temp_dir.h"
#include "base/testing/test_paths.h"
#include "ipc/daemon_runtime_info.h"
#include "ipc/inter_process_base.h"
#include "ipc/ipc_connector.h"
#include "settings/serverenv/json_helper.h"
#include "testing/agentd/test_daemon.h"
#include "wire/bcommand.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <json/value.h>

#include <chrono>
#include <fstream>
#include <future>
#include <memory>
#include <optional>
#include <sstream>
#include <string>

namespace kstestdaemon {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ksbcommand::BCommand;

const std::string kTestDaemon = ksstd::testing::BuildPath(KS_TEST_DAEMON_EXECUTABLE);
constexpr std::uint8_t kClass = 1;
constexpr std::uint8_t kType = 200;

Json::Value ParseLine(const std::string& line) {
  Json::Value value;
  std::istringstream in(line);
  std::string error;
  EXPECT_TRUE(JsonHelper::ReadFromString(in, value, &error)) << line << ": " << error;
  return value;
}

// A request with one value of each shape the request log treats apart.
BCommand MixedRequest() {
  BCommand request(kType, kClass);
  request.SetParamEmpty(2);
  request.SetParamUInt(3, 999999);        // even length, not a string
  request.SetParamString(4, L"proxy");    // a wide string
  request.SetParamUInt16(5, 0);           // a terminator alone: no text
  return request;
}

TEST(ScriptedResponderTest, LogsEmptyAndNonStringValuesQuietlyAndEchoesAnEmptyValue) {
  ksstd::testing::TempDir dir("ks-responder");
  const std::string script = dir.PathOf("answers.json");
  const std::string requests = dir.PathOf("requests.jsonl");
  std::ofstream(script) << R"({"1/200": {"echo": [2], "params": {"1": {"utf8": ""}}}})";
  ScriptedResponder responder(script, requests);

  ksstd::testing::CapturingLog log;
  std::optional<BCommand> answer;
  responder.OnServiceCommand(MixedRequest(), [&](BCommand reply) { answer = std::move(reply); });

  // Neither the empty value nor the integer is a malformed string worth a
  // line in the daemon's log.
  for (const ksstd::testing::CapturedLine& line : log.Lines()) {
    EXPECT_LT(line.level, kslogging::Warning) << ksstd::WideToUtf8(line.message);
  }
  std::istringstream lines(ReadWholeFile(requests));
  std::string line;
  ASSERT_TRUE(std::getline(lines, line));
  const Json::Value params = ParseLine(line)["params"];
  EXPECT_EQ(params["2"].toStyledString(), ParseLine(R"({"hex":""})").toStyledString());
  EXPECT_EQ(params["3"].toStyledString(), ParseLine(R"({"hex":"3f420f00","u32":999999})").toStyledString());
  EXPECT_EQ(params["4"]["str"].asString(), "proxy");
  EXPECT_FALSE(params["5"].isMember("str"));

  ASSERT_TRUE(answer);
  for (const std::uint8_t id : {1, 2}) {
    const ksbcommand::ParamValue* value = answer->FindParam(id);
    ASSERT_NE(value, nullptr) << unsigned{id};
    EXPECT_EQ(value->Length(), 0u) << unsigned{id};
  }
}

// A command-line process of this test, connected to the daemon on `root`.
class DaemonClient {
 public:
  explicit DaemonClient(const TestDaemonRoot& root) : m_Provider(std::make_shared<kshelper::DaemonRuntimeInfo::Provider>()) {
    m_Provider->reader = ksdaemonruntime::CreateRuntimeInfoReader(
        {root.Prefix() + "/run/" + kApplicationName + ".pid", root.IpcFile()}, false, 0);
    kshelper::DaemonRuntimeInfo::SetProvider(m_Provider);
    ksinterprocessbase::IpcConnectorEnvironment environment;
    environment.secretDirectory = root.LibDirectory();
    const ksversion::BuildVersion version{15, 4, 321, L"15.4.321", "15.4.321", L""};
    m_Connector = ksinterprocessbase::CreateIpcConnector(version, {}, {}, ksinterprocessbase::kProcessTypeCommandLine,
                                                         std::move(environment));
    m_Ipc = m_Connector->Connect();
  }
  ~DaemonClient() {
    m_Ipc.reset();
    m_Connector.reset();
    kshelper::DaemonRuntimeInfo::SetProvider(nullptr);
  }

  bool Connected() const { return m_Ipc != nullptr; }

  // The service's answer, or nothing within the limit.
  std::optional<BCommand> Ask(BCommand request) {
    auto answered = std::make_shared<std::promise<std::optional<BCommand>>>();
    auto future = answered->get_future();
    m_Ipc->SendCommand(
        request, ksinterprocessbase::kProcessTypeService,
        [answered](const BCommand& answer, ksclientbase::BCommandCallback::CallbackResult result) {
          answered->set_value(result == ksclientbase::BCommandCallback::OK ? std::optional<BCommand>(answer)
                                                                           : std::nullopt);
        },
        20, false, ksinterprocessbase::IInterProcessBase::kNoAdminVerification);
    if (future.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
      return std::nullopt;
    }
    return future.get();
  }

 private:
  std::shared_ptr<kshelper::DaemonRuntimeInfo::Provider> m_Provider;
  std::unique_ptr<ksinterprocessbase::IIpcConnector> m_Connector;
  std::shared_ptr<ksinterprocessbase::IInterProcessBase> m_Ipc;
};

TEST(TestDaemonTest, EmptyRequestParameterIsAnsweredAndTheDaemonKeepsServing) {
  TestDaemonRoot root;
  root.Script(R"({"1/200": {"echo": [2, 3]}})");
  TestDaemon daemon(kTestDaemon, root);
  ASSERT_TRUE(daemon.WaitUntilServing()) << daemon.Describe();
  {
    DaemonClient client(root);
    ASSERT_TRUE(client.Connected()) << daemon.Describe();
    for (const std::uint32_t round : {1u, 2u}) {
      BCommand request = MixedRequest();
      request.SetParamUInt(3, round);
      const std::optional<BCommand> answer = client.Ask(request);
      ASSERT_TRUE(answer) << "round " << round << "\n" << daemon.Describe();
      const ksbcommand::ParamValue* echoed = answer->FindParam(2);
      ASSERT_NE(echoed, nullptr);
      EXPECT_EQ(echoed->Length(), 0u);
      EXPECT_EQ(std::get<1>(answer->GetParamUInt(3)), round);
    }
  }
  std::size_t logged = 0;
  for (const std::string& line : root.Requests()) {
    const Json::Value request = ParseLine(line);
    if (request["class"].asUInt() == kClass && request["type"].asUInt() == kType) {
      ++logged;
      EXPECT_EQ(request["params"]["2"]["hex"].asString(), "");
    }
  }
  EXPECT_EQ(logged, 2u);
  EXPECT_THAT(root.Log(), Not(HasSubstr("string not null-terminated")));
  EXPECT_EQ(daemon.Stop(), std::optional<int>(0)) << daemon.Describe();
}

}  // namespace
}  // namespace kstestdaemon
