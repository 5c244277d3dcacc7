#include "agent/startup/commands/proxy_command.h"

#include "agent/framework/localnetwork/service_command_responder.h"
#include "agent/startup/commands/tests/command_test_support.h"
#include "base/testing/temp_dir.h"
#include "settings/agent/standalone_settings.h"
#include "settings/agent/user_settings.h"
#include "settings/core/settings_interfaces.h"
#include "wire/bcommand.h"

#include <gtest/gtest.h>

#include <sstream>

namespace ksvornick {
namespace {

using namespace std::chrono_literals;
using ksbcommand::BCommand;
using testing::FakeDaemon;
using testing::FakeProcessControl;
using testing::FakeReader;

const ksversion::BuildVersion kProxyVersion{15, 4, 321, L"15.4.321", "15.4.321", L""};

TEST(ProxyPortTextTest, OnlyAWholeNumberInRangeIsAPort) {
  struct Case {
    const char* text;
    std::optional<uint16_t> port;
  };
  const Case cases[] = {
      {"3128", 3128}, {"65535", 65535}, {"", std::nullopt}, {"x1", std::nullopt}, {"-1", std::nullopt},
      {"99999", std::nullopt}, {"99999999999999999999", std::nullopt}, {"3128a", std::nullopt},
      {"3128 ", std::nullopt}, {"0", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(SetProxyConfiguration::GetPortFromString(c.text), c.port);
  }
}

class ProxyCommandTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SetMachineSettingsPath(m_Dir.PathOf("global.conf"));
    ksshared::SetUserSettingsPath(m_Dir.PathOf("client.conf"));
  }
  void TearDown() override {
    SetMachineSettingsPath("");
    ksshared::SetUserSettingsPath("");
    kshelper::DaemonRuntimeInfo::SetProvider(nullptr);
  }

  // Stores the proxy values as the daemon would have them.
  void Store(const std::wstring& proxy, const std::wstring& user, const std::wstring& password) {
    auto settings = CreateStandaloneSettings(kProxyVersion.GetNarrowTextWide(), kssettings::SettingsEdition::Default);
    ASSERT_NE(settings, nullptr);
    settings->SetPropertyValueInternal(L"Proxy_IP", proxy, false, kssettings::PropertyChangedBy::User);
    settings->SetPropertyValueInternal(L"ProxyUsername", user, false, kssettings::PropertyChangedBy::User);
    settings->SetPropertyValueInternal(L"ProxyPasswordAES", password, false, kssettings::PropertyChangedBy::User);
  }

  // Runs the command; while it waits, the daemon answers with `code` (none:
  // no answer).
  std::int32_t Run(const SetProxyConfiguration::Input& input, std::optional<int32_t> code = 0) {
    SetProxyConfiguration::Environment environment;
    environment.err = &m_Err;
    environment.addRuntimeInfo = m_Daemon.Hook();
    environment.closeIoService = false;
    environment.answerWait = [this, code](std::chrono::milliseconds limit,
                                          const std::function<bool(std::chrono::milliseconds)>& waitReady) {
      m_WaitLimits.push_back(limit);
      if (code) {
        BCommand answer(15, 1);
        answer.SetParamInt(1, *code);
        m_Daemon.ipc->Answer(0, answer);
      }
      return waitReady(0ms);
    };
    return SetProxyConfiguration::Start(
        input, nullptr, kProxyVersion, nullptr,
        ksstd::nn_shared_ptr<ksclientbase::IProcessControl>(ksstd::nn_make_shared<FakeProcessControl>()), environment);
  }

  std::optional<BCommand> Sent() const {
    const auto sent = m_Daemon.ipc->SentCommands();
    if (sent.size() != 1) {
      return std::nullopt;
    }
    return sent[0].command;
  }

  ksstd::testing::TempDir m_Dir{"ks-proxy-cmd"};
  FakeDaemon m_Daemon;
  std::ostringstream m_Err;
  std::vector<std::chrono::milliseconds> m_WaitLimits;
};

TEST_F(ProxyCommandTest, MergesGivenAndStoredValues) {
  Store(L"proxy.example:3128", L"stored-user", L"stored-secret");
  struct Case {
    const char* name;
    SetProxyConfiguration::Input input;
    uint32_t type;
    std::wstring address;
    uint16_t port;
    std::wstring user;
    std::wstring password;
  };
  const std::vector<Case> cases{
      {"no proxy", {0, "", 0, "", ""}, 0, L"proxy.example", 3128, L"stored-user", L"stored-secret"},
      {"manual, new user", {2, "", 0, "alice", ""}, 2, L"proxy.example", 3128, L"alice", L"stored-secret"},
      {"no type: manual from storage", {-1, "", 0, "", ""}, 2, L"proxy.example", 3128, L"stored-user",
       L"stored-secret"},
      {"everything given", {2, "10.0.0.1", 8080, "bob", "pw"}, 2, L"10.0.0.1", 8080, L"bob", L"pw"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeDaemon daemon;
    std::swap(m_Daemon, daemon);
    m_Err.str("");
    EXPECT_EQ(Run(c.input), 0) << m_Err.str();
    EXPECT_EQ(m_Err.str(), "");
    const std::optional<BCommand> sent = Sent();
    ASSERT_TRUE(sent);
    EXPECT_EQ(sent->GetCommandClass(), 1);
    EXPECT_EQ(sent->GetCommandType(), 15);
    EXPECT_EQ(std::get<1>(sent->GetParamUInt(2)), c.type);
    EXPECT_EQ(std::get<1>(sent->GetParamString(3)), c.address);
    EXPECT_EQ(std::get<1>(sent->GetParamUInt16(4)), c.port);
    EXPECT_EQ(std::get<1>(sent->GetParamString(5)), c.user);
    EXPECT_EQ(std::get<1>(sent->GetParamString(6)), c.password);
  }
}

TEST_F(ProxyCommandTest, RefusesWhatTheDaemonCouldNotUse) {
  struct Case {
    const char* name;
    std::wstring stored;
    SetProxyConfiguration::Input input;
    std::string error;
  };
  const std::vector<Case> cases{
      {"automatic detection", L"proxy.example:3128", {1, "", 0, "", ""},
       "ERROR: Unsupported proxy type 1. Use 0 (no proxy) or 2 (manual proxy).\n"},
      {"unknown type", L"proxy.example:3128", {7, "", 0, "", ""},
       "ERROR: Unsupported proxy type 7. Use 0 (no proxy) or 2 (manual proxy).\n"},
      {"stored address without port", L"proxy.example", {2, "", 0, "", ""},
       "ERROR: A manual proxy needs an address and a port (--ip and --port).\n"},
      {"stored port out of range", L"proxy.example:99999", {2, "", 0, "", ""},
       "ERROR: A manual proxy needs an address and a port (--ip and --port).\n"},
      {"stored port with a letter", L"proxy.example:3128a", {2, "", 0, "", ""},
       "ERROR: A manual proxy needs an address and a port (--ip and --port).\n"},
      {"nothing after the colon", L"proxy.example:", {2, "", 0, "", ""},
       "ERROR: A manual proxy needs an address and a port (--ip and --port).\n"},
      {"no address anywhere", L"", {2, "", 8080, "", ""},
       "ERROR: A manual proxy needs an address and a port (--ip and --port).\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Store(c.stored, L"", L"");
    FakeDaemon daemon;
    std::swap(m_Daemon, daemon);
    m_Err.str("");
    EXPECT_EQ(Run(c.input), 1);
    EXPECT_EQ(m_Err.str(), c.error);
    EXPECT_EQ(m_Daemon.ipc->SentCount(), 0u);
  }
  // A port given on the command line completes a stored address.
  Store(L"proxy.example:", L"", L"");
  m_Err.str("");
  EXPECT_EQ(Run({2, "", 3129, "", ""}), 0) << m_Err.str();
}

TEST_F(ProxyCommandTest, SucceedsOnlyWhenTheDaemonAppliedIt) {
  Store(L"proxy.example:3128", L"", L"");
  struct Case {
    std::optional<int32_t> code;
    std::int32_t exitCode;
    const char* error;
  };
  const Case cases[] = {
      {ksnetwork::kProxyApplied, 0, ""},
      {ksnetwork::kProxyNotSupported, 1, "ERROR: This agent cannot change its proxy configuration.\n"},
      {ksnetwork::kProxyRejected, 1, "ERROR: The agent rejected the proxy configuration (code 1).\n"},
      {std::nullopt, 1, "ERROR: The agent did not confirm the proxy configuration in time.\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.exitCode);
    FakeDaemon daemon;
    std::swap(m_Daemon, daemon);
    m_Err.str("");
    m_WaitLimits.clear();
    EXPECT_EQ(Run({2, "", 0, "", ""}, c.code), c.exitCode);
    EXPECT_EQ(m_Err.str(), c.error);
    EXPECT_EQ(m_WaitLimits, std::vector<std::chrono::milliseconds>{30000ms});
  }
}

TEST_F(ProxyCommandTest, DaemonNotRunning) {
  m_Daemon.reader = std::make_shared<FakeReader>(false, std::vector<uint32_t>{0});
  EXPECT_EQ(Run({2, "10.0.0.1", 8080, "", ""}), 1);
  EXPECT_EQ(m_Err.str(), "ERROR: Embedded agent is not running.\n");
  // Not waited for a port: a stopped daemon will not publish one.
  EXPECT_TRUE(m_Daemon.pauses.empty());
}

}  // namespace
}  // namespace ksvornick
