#include "agent/startup/assignment/api_token_assignment.h"
#include "agent/startup/assignment/assignment_app.h"
#include "agent/startup/assignment/assignment_ipc.h"
#include "agent/startup/assignment/testing/assignment_test_doubles.h"
#include "base/string_conversion.h"
#include "settings/clientbase/process_control.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>

namespace {

using ::testing::HasSubstr;
using ::testing::IsEmpty;
namespace mj = ksmanageddevicemassjoin;
namespace ata = ksvornick::ApiTokenAssignment;
namespace app = ksassignmentappshared;
using namespace ksassignmenttesting;

// ---------------------------------------------------------------------------
// API-token assignment object

struct RecordedCall {
  mj::DeviceAssignmentStarter::AssignmentParams params;
  std::string apiUrl;
  std::shared_ptr<mj::Assignment::IAssignmentIpc> ipc;
};

class FakeAssignmentIpc final : public mj::Assignment::IAssignmentIpc {
 public:
  mj::DeviceAssignmentTaskResultCode Assign(const mj::DeviceAssignmentStarter::AssignmentParams&,
                                            const std::string&) override {
    return 0;
  }
  std::int32_t GetAssignedManagerName(std::string& name, std::int32_t waitLimitSeconds) override {
    lastWait = waitLimitSeconds;
    if (answer == 0) {
      name = managerName;
    }
    return answer;
  }
  std::int32_t answer = 0;
  std::string managerName;
  std::int32_t lastWait = -1;
};

ata::AssignmentFunction Recording(std::vector<RecordedCall>& calls, mj::DeviceAssignmentTaskResultCode result) {
  return [&calls, result](const mj::DeviceAssignmentStarter::AssignmentParams& params, const std::string& apiUrl,
                          const std::shared_ptr<mj::Assignment::IAssignmentIpc>& ipc) {
    calls.push_back({params, apiUrl, ipc});
    return result;
  };
}

ata::ApiUrlSource FixedUrl() {
  return [] { return std::string("api.example.invalid"); };
}

TEST(ApiTokenAssignmentTest, CreateNeedsATokenAndAFunction) {
  std::vector<RecordedCall> calls;
  EXPECT_EQ(nullptr, ata::ApiTokenAssignment::Create("", "g", "a", Recording(calls, 0), nullptr, FixedUrl()));
  EXPECT_EQ(nullptr, ata::ApiTokenAssignment::Create("123-abc", "g", "a", nullptr, nullptr, FixedUrl()));
  EXPECT_NE(nullptr, ata::ApiTokenAssignment::Create("x", "", "", Recording(calls, 0), nullptr, FixedUrl()));
  EXPECT_THAT(calls, IsEmpty());
}

TEST(ApiTokenAssignmentTest, AssignFillsTheParametersAndPassesUrlAndConnection) {
  std::vector<RecordedCall> calls;
  auto ipc = std::make_shared<FakeAssignmentIpc>();
  auto assignment =
      ata::ApiTokenAssignment::Create("123-abc", "Gruppe \xc3\xa4", "Kitchen", Recording(calls, 0), ipc, FixedUrl());
  ASSERT_NE(nullptr, assignment);
  EXPECT_EQ(ata::IApiTokenAssignment::kSuccess, assignment->Assign());
  ASSERT_EQ(1u, calls.size());
  const auto& params = calls[0].params;
  EXPECT_EQ("123-abc", params.apiToken);
  EXPECT_TRUE(params.grantAccess);
  EXPECT_TRUE(params.reassign);
  EXPECT_EQ(std::optional<std::wstring>(L"Gruppe \u00e4"), params.groupName);
  EXPECT_EQ(std::optional<std::wstring>(L"Kitchen"), params.deviceAlias);
  EXPECT_FALSE(params.waitTime || params.apiUrl || params.groupId || params.proxy || params.proxyUser ||
               params.proxyPassword || params.monitoringPolicyId || params.patchManagementPolicyId);
  EXPECT_EQ("api.example.invalid", calls[0].apiUrl);
  EXPECT_EQ(ipc, calls[0].ipc);
}

TEST(ApiTokenAssignmentTest, EmptyGroupIsSetAndEmptyOrInvalidAliasIsLeftOut) {
  std::vector<RecordedCall> calls;
  for (const std::string alias : {std::string(), std::string("Bad \xff alias")}) {
    auto assignment = ata::ApiTokenAssignment::Create("1", "", alias, Recording(calls, 0), nullptr, FixedUrl());
    ASSERT_NE(nullptr, assignment);
    EXPECT_EQ(ata::IApiTokenAssignment::kSuccess, assignment->Assign()) << alias;
  }
  ASSERT_EQ(2u, calls.size());
  for (const RecordedCall& call : calls) {
    EXPECT_EQ(std::optional<std::wstring>(L""), call.params.groupName);
    EXPECT_FALSE(call.params.deviceAlias.has_value());
  }
}

TEST(ApiTokenAssignmentTest, ResultCodesMapToErrorCodes) {
  const struct {
    mj::DeviceAssignmentTaskResultCode result;
    ata::IApiTokenAssignment::ErrorCode expected;
  } cases[] = {{0, ata::IApiTokenAssignment::kSuccess},
               {8, ata::IApiTokenAssignment::kDeviceLimitReached},
               {1, ata::IApiTokenAssignment::kFailed},
               {7, ata::IApiTokenAssignment::kFailed},
               {9, ata::IApiTokenAssignment::kFailed},
               {-1, ata::IApiTokenAssignment::kFailed},
               {1000, ata::IApiTokenAssignment::kFailed}};
  for (const auto& c : cases) {
    std::vector<RecordedCall> calls;
    auto assignment = ata::ApiTokenAssignment::Create("1-a", "", "", Recording(calls, c.result), nullptr, FixedUrl());
    EXPECT_EQ(c.expected, assignment->Assign()) << c.result;
  }
}

TEST(ApiTokenAssignmentTest, ManagerNameQuestionReportsFailureAsTrue) {
  std::vector<RecordedCall> calls;
  auto ipc = std::make_shared<FakeAssignmentIpc>();
  ipc->managerName = "ACME";
  auto assignment = ata::ApiTokenAssignment::Create("1-a", "", "", Recording(calls, 0), ipc, FixedUrl());
  std::string name;
  EXPECT_FALSE(assignment->GetAssignedManagerName(name));
  EXPECT_EQ("ACME", name);
  EXPECT_EQ(60, ipc->lastWait);
  ipc->answer = 1;
  EXPECT_TRUE(assignment->GetAssignedManagerName(name));
}

// The command-line side around the object.
struct LegacyAssignRun {
  std::ostringstream out;
  std::ostringstream err;
  std::int32_t code = -1;
};

void RunLegacyAssign(LegacyAssignRun& run, bool daemonRunning, std::function<std::shared_ptr<mj::Assignment::IAssignmentIpc>()> open,
                     mj::DeviceAssignmentTaskResultCode result) {
  ata::AssignEnvironment environment;
  environment.out = &run.out;
  environment.err = &run.err;
  environment.openConnection = std::move(open);
  environment.apiUrl = FixedUrl();
  environment.assignmentFunction = [result](const auto&, const auto&, const auto&) { return result; };
  run.code = ata::Assign("1-a", "IoT", "", std::make_shared<FakeRuntimeReader>(daemonRunning), environment);
}

TEST(ApiTokenAssignmentCommandTest, ReportsEachOutcome) {
  auto ipc = std::make_shared<FakeAssignmentIpc>();
  ipc->managerName = "ACME";
  auto open = [ipc] { return ipc; };
  {
    LegacyAssignRun run;
    RunLegacyAssign(run, false, open, 0);
    EXPECT_EQ(ata::IApiTokenAssignment::kDaemonNotRunning, run.code);
    EXPECT_THAT(run.err.str(), HasSubstr("Agent is not running"));
  }
  {
    LegacyAssignRun run;
    RunLegacyAssign(run, true, []() -> std::shared_ptr<mj::Assignment::IAssignmentIpc> {
      throw std::runtime_error("IPC port not available.");
    }, 0);
    EXPECT_EQ(ata::IApiTokenAssignment::kFailed, run.code);
    EXPECT_EQ("ERROR: Failed to establish IPC connection: IPC port not available.\n", run.err.str());
  }
  {
    LegacyAssignRun run;
    RunLegacyAssign(run, true, open, 0);
    EXPECT_EQ(ata::IApiTokenAssignment::kSuccess, run.code);
    EXPECT_EQ("Device successfully assigned to ACME.\n", run.out.str());
  }
  {
    LegacyAssignRun run;
    RunLegacyAssign(run, true, open, 8);
    EXPECT_EQ(ata::IApiTokenAssignment::kDeviceLimitReached, run.code);
    EXPECT_THAT(run.err.str(), HasSubstr("cannot take any more devices"));
  }
}

// ---------------------------------------------------------------------------
// Token forms and alias limits

TEST(AssignmentArgumentsTest, TokenForms) {
  const struct {
    std::string argument;
    std::string decoded;
    bool apiToken;
  } cases[] = {
      {"12345-abcDEF9", "12345-abcDEF9", true},
      {"b64-" + ksstd::Base64Encode("12345-abcDEF9", 13, ksstd::kBase64Standard, true), "12345-abcDEF9", true},
      {"b64-" + ksstd::Base64Encode("assign-me-7", 11, ksstd::kBase64Standard, true), "assign-me-7", false},
      {"0c3f2b7e-1d2a-4c55-9f00-2b8f3b1d6a11", "0c3f2b7e-1d2a-4c55-9f00-2b8f3b1d6a11", false},
      {"12345-abc\n", "12345-abc\n", false},
      {"-abc", "-abc", false},
      {"123-", "123-", false},
      {"123-ab_c", "123-ab_c", false},
  };
  for (const auto& c : cases) {
    const std::string decoded = app::DecodeTokenArgument(c.argument);
    EXPECT_EQ(c.decoded, decoded) << c.argument;
    EXPECT_EQ(c.apiToken, app::IsApiToken(decoded)) << c.argument;
  }
}

TEST(AssignmentArgumentsTest, AliasIsTrimmedAndCountedInBytes) {
  EXPECT_EQ(std::optional<std::string>("Kitchen"), app::TrimAndCheckAlias("  Kitchen\t", 100));
  EXPECT_EQ(std::nullopt, app::TrimAndCheckAlias("ab", 100));
  EXPECT_EQ(std::nullopt, app::TrimAndCheckAlias("      ", 100));
  EXPECT_EQ(std::optional<std::string>("a b"), app::TrimAndCheckAlias(" a b ", 100));
  EXPECT_TRUE(app::TrimAndCheckAlias(std::string(100, 'x'), 100));
  EXPECT_FALSE(app::TrimAndCheckAlias(std::string(101, 'x'), 100));
  EXPECT_TRUE(app::TrimAndCheckAlias(std::string(50, 'x'), 50));
  EXPECT_FALSE(app::TrimAndCheckAlias(std::string(51, 'x'), 50));
  // Two characters of two bytes each: four bytes pass the minimum of three.
  EXPECT_TRUE(app::TrimAndCheckAlias("\xc3\xa4\xc3\xb6", 100));
  // 26 two-byte characters are 52 bytes: too long for the legacy limit.
  std::string umlauts;
  for (int i = 0; i < 26; ++i) {
    umlauts += "\xc3\xa4";
  }
  EXPECT_FALSE(app::TrimAndCheckAlias(umlauts, 50));
}

// ---------------------------------------------------------------------------
// Waiting for a setting

// Runs the limit at once: the future is looked at without waiting.
ksvornick::TimedWait NoWait(std::vector<std::chrono::milliseconds>* limits = nullptr) {
  return [limits](std::chrono::milliseconds limit, const std::function<bool(std::chrono::milliseconds)>& ready) {
    if (limits != nullptr) {
      limits->push_back(limit);
    }
    return ready(std::chrono::milliseconds(0));
  };
}

TEST(WaitForPropertyValueTest, ReturnsAtOnceWhenTheValueIsThereAlready) {
  auto settings = MakeDeviceSettings();
  SetBool(*settings, L"Is_Logged_In", true);
  bool actionRan = false;
  EXPECT_TRUE(app::WaitForPropertyValue(settings, L"Is_Logged_In", true, 10, [&] { actionRan = true; }, NoWait()));
  EXPECT_FALSE(actionRan);
}

TEST(WaitForPropertyValueTest, TheActionsChangeEndsTheWait) {
  auto settings = MakeDeviceSettings();
  SetBool(*settings, L"IsManagedDevice", true);
  std::vector<std::chrono::milliseconds> limits;
  EXPECT_TRUE(app::WaitForPropertyValue(
      settings, L"IsManagedDevice", false, 10, [&] { SetBool(*settings, L"IsManagedDevice", false); }, NoWait(&limits)));
  EXPECT_EQ(std::vector<std::chrono::milliseconds>{std::chrono::seconds(10)}, limits);
}

TEST(WaitForPropertyValueTest, AChangeFromAnotherThreadEndsTheWait) {
  auto settings = MakeDeviceSettings();
  std::thread changer;
  EXPECT_TRUE(app::WaitForPropertyValue(settings, L"Is_Logged_In", true, 30, [&] {
    changer = std::thread([settings] { SetBool(*settings, L"Is_Logged_In", true); });
  }));
  changer.join();
}

TEST(WaitForPropertyValueTest, TimesOutAndIgnoresLaterChanges) {
  auto settings = MakeDeviceSettings();
  // Another value than the expected one does not end the wait.
  EXPECT_FALSE(app::WaitForPropertyValue(settings, L"Is_Logged_In", true, 10,
                                         [&] { SetBool(*settings, L"IsManagedDevice", true); }, NoWait()));
  SetBool(*settings, L"Is_Logged_In", true);
  SetBool(*settings, L"Is_Logged_In", false);
}

// ---------------------------------------------------------------------------
// The assign command

class AssignCommandTest : public ::testing::Test {
 protected:
  std::int32_t Run(const app::AssignmentRequest& request, bool daemonRunning = true) {
    app::AppEnvironment environment;
    environment.out = &out;
    environment.err = &err;
    environment.manageProcessResources = false;
    environment.addRuntimeInfo = [this, daemonRunning](const ksvornick::SetupContext& constructed) {
      return PrepareContext(constructed, daemonRunning, daemonRunning ? ipc : nullptr);
    };
    environment.v2Options.attempts = 2;
    environment.v2Options.answerWait = std::chrono::milliseconds(20);
    environment.v2Options.pause = [this](std::chrono::milliseconds) { ++pauses; };
    environment.enableMonitoring = [this](const auto&) {
      monitoringRequests.push_back(ipc->SentCount());
      return monitoringResult;
    };
    return app::ExecuteAssignmentApp(request, nullptr, ksversion::BuildVersion(), nullptr,
                                     std::make_shared<ksclientbase::ProcessControlFacade>(), environment);
  }

  static app::AssignmentRequest Request(std::string token, std::string alias = {}) {
    app::AssignmentRequest request;
    request.token = std::move(token);
    request.alias = std::move(alias);
    return request;
  }

  // Answers with `result`; no answer at all while `silent`.
  ScriptedIpc::Script Answering(std::int32_t result, std::string text = {}) {
    return [this, result, text](const ksbcommand::BCommand& request) -> std::optional<ksbcommand::BCommand> {
      if (silent) {
        return std::nullopt;
      }
      return MakeAnswer(request, result, text);
    };
  }

  std::ostringstream out;
  std::ostringstream err;
  bool silent = false;
  int pauses = 0;
  bool monitoringResult = true;
  std::vector<std::size_t> monitoringRequests;
  std::shared_ptr<ScriptedIpc> ipc = std::make_shared<ScriptedIpc>(Answering(0));
};

TEST_F(AssignCommandTest, WithoutATokenNothingIsContacted) {
  EXPECT_EQ(1, Run(Request("")));
  EXPECT_EQ("ERROR: No API-Token or Assignment-ID given, aborting.\n", err.str());
  EXPECT_EQ(0u, ipc->SentCount());
}

TEST_F(AssignCommandTest, AliasOutsideTheLimitsIsRefused) {
  const struct {
    std::string alias;
    bool legacy;
    std::string limits;
  } cases[] = {{"ab", false, "3 and 100"},
               {std::string(101, 'x'), false, "3 and 100"},
               {std::string(51, 'x'), true, "3 and 50"},
               {"     ", false, "3 and 100"}};
  for (const auto& c : cases) {
    err.str("");
    app::AssignmentRequest request = Request("123-abc", c.alias);
    request.legacyV1 = c.legacy;
    EXPECT_EQ(1, Run(request)) << c.alias;
    EXPECT_EQ("ERROR: Device alias must be between " + c.limits + " characters.\n", err.str());
  }
  EXPECT_EQ(0u, ipc->SentCount());
}

TEST_F(AssignCommandTest, LegacyAssignmentCannotEnableMonitoring) {
  app::AssignmentRequest request = Request("123-abc");
  request.legacyV1 = true;
  request.monitoringEnable = true;
  EXPECT_EQ(1, Run(request));
  EXPECT_EQ("ERROR: IoT Monitoring cannot be enabled via command line with the legacy ManagedDevice assignment.\n",
            err.str());
  EXPECT_EQ(0u, ipc->SentCount());
}

TEST_F(AssignCommandTest, TokenFormSelectsTheRequestAndAliasIsTrimmed) {
  const struct {
    std::string argument;
    uint32_t function;
    std::string credential;
  } cases[] = {
      {"b64-" + ksstd::Base64Encode("123-abc", 7, ksstd::kBase64Standard, true),
       mj::AssignmentWire::kV2AssignWithApiToken, "123-abc"},
      {"123-abc", mj::AssignmentWire::kV2AssignWithApiToken, "123-abc"},
      {"f00dfeed-assignment", mj::AssignmentWire::kV2AssignWithAssignmentId, "f00dfeed-assignment"},
  };
  for (const auto& c : cases) {
    ipc->ClearSent();
    out.str("");
    EXPECT_EQ(0, Run(Request(c.argument, "  Kitchen  "))) << c.argument;
    ASSERT_EQ(1u, ipc->SentCount());
    const auto sent = ipc->SentCommands()[0];
    EXPECT_EQ(mj::AssignmentWire::kDeviceManagementV2Type, sent.command.GetCommandType());
    EXPECT_EQ(c.function, FunctionOf(sent.command));
    EXPECT_EQ(c.credential, std::get<1>(sent.command.GetParamRawString(2)));
    EXPECT_EQ("Kitchen", std::get<1>(sent.command.GetParamRawString(3)));
    EXPECT_EQ("Attempting Managed Device v2 assignment ...\nManaged Device v2 assignment done.\n", out.str());
  }
}

TEST_F(AssignCommandTest, RefusalIsReportedWithTheServicesReason) {
  ipc = std::make_shared<ScriptedIpc>(Answering(5, "The assignment ID has expired"));
  EXPECT_EQ(1, Run(Request("f00dfeed-assignment")));
  EXPECT_EQ("ERROR: Managed Device v2 assignment failed: The assignment ID has expired.\n", err.str());
  EXPECT_EQ(1u, ipc->SentCount());
}

TEST_F(AssignCommandTest, NoAnswerIsRetriedThenFails) {
  silent = true;
  EXPECT_EQ(1, Run(Request("123-abc")));
  EXPECT_EQ(2u, ipc->SentCount());
  EXPECT_EQ(1, pauses);
  EXPECT_EQ("ERROR: Managed Device v2 assignment failed: the Agent did not answer in time.\n", err.str());
}

TEST_F(AssignCommandTest, WithoutDaemonTheIpcPortStepFails) {
  EXPECT_EQ(1, Run(Request("123-abc"), false));
  EXPECT_EQ("ERROR: Failed to establish IPC connection: IPC port not available.\n", err.str());
}

TEST_F(AssignCommandTest, MonitoringIsEnabledOnlyAfterASuccessfulAssignment) {
  app::AssignmentRequest request = Request("123-abc");
  request.monitoringEnable = true;
  EXPECT_EQ(0, Run(request));
  EXPECT_EQ(std::vector<std::size_t>{1}, monitoringRequests);

  monitoringResult = false;
  EXPECT_EQ(1, Run(request));

  monitoringRequests.clear();
  ipc = std::make_shared<ScriptedIpc>(Answering(3));
  EXPECT_EQ(1, Run(request));
  EXPECT_THAT(monitoringRequests, IsEmpty());
}

TEST_F(AssignCommandTest, LegacyAssignmentRunsOverTheAssignmentRequests) {
  ipc = std::make_shared<ScriptedIpc>([](const ksbcommand::BCommand& request) -> std::optional<ksbcommand::BCommand> {
    if (request.GetCommandType() != mj::AssignmentWire::kLegacyAssignmentType) {
      return std::nullopt;
    }
    return FunctionOf(request) == mj::AssignmentWire::kLegacyAssign ? MakeAnswer(request, 0)
                                                                     : MakeAnswer(request, 0, "ACME Corp");
  });
  app::AssignmentRequest request = Request("123-abc", "Kitchen");
  request.legacyV1 = true;
  EXPECT_EQ(0, Run(request));
  ASSERT_EQ(2u, ipc->SentCount());
  const ksbcommand::BCommand assign = ipc->SentCommands()[0].command;
  EXPECT_EQ("123-abc", std::get<1>(assign.GetParamRawString(2)));
  EXPECT_EQ("IoT", std::get<1>(assign.GetParamRawString(5)));
  EXPECT_EQ("Kitchen", std::get<1>(assign.GetParamRawString(6)));
  EXPECT_THAT(out.str(), HasSubstr("Attempting Managed Device v1 assignment ...\n\n\x1b[48;2;205;0;0;38;2;255;255;0;1m"
                                   "WARNING: The legacy assignment"));
  EXPECT_THAT(out.str(), HasSubstr("\x1b[0m\n\nDevice successfully assigned to ACME Corp.\n"));
}

TEST_F(AssignCommandTest, LegacyAssignmentRefusedForTheDeviceLimitFails) {
  ipc = std::make_shared<ScriptedIpc>(Answering(8));
  app::AssignmentRequest request = Request("123-abc");
  request.legacyV1 = true;
  EXPECT_EQ(1, Run(request));
  EXPECT_THAT(err.str(), HasSubstr("cannot take any more devices"));
}

// ---------------------------------------------------------------------------
// The unmanage command

class UnmanageCommandTest : public ::testing::Test {
 protected:
  std::int32_t Run(bool daemonRunning = true) {
    app::AppEnvironment environment;
    environment.out = &out;
    environment.err = &err;
    environment.manageProcessResources = false;
    environment.addRuntimeInfo = [this, daemonRunning](const ksvornick::SetupContext& constructed) {
      return PrepareContext(constructed, daemonRunning, ipc);
    };
    environment.requireUserSettings = [this](ksvornick::SetupContext&) { return settings; };
    environment.wait = [this](std::chrono::milliseconds limit, const std::function<bool(std::chrono::milliseconds)>& ready) {
      waits.push_back(limit);
      return ready(std::chrono::milliseconds(0));
    };
    environment.v1Unassign = [this] {
      ++v1Requests;
      for (const auto& [key, value] : v1Effects) {
        SetBool(*settings, key, value);
      }
    };
    environment.v2Options.attempts = 1;
    environment.v2Options.answerWait = std::chrono::milliseconds(20);
    return app::ExecuteUnmanageApp(nullptr, ksversion::BuildVersion(), nullptr,
                                   std::make_shared<ksclientbase::ProcessControlFacade>(), environment);
  }

  std::ostringstream out;
  std::ostringstream err;
  std::shared_ptr<kssettings::Settings> settings = MakeDeviceSettings();
  std::shared_ptr<ScriptedIpc> ipc =
      std::make_shared<ScriptedIpc>([](const ksbcommand::BCommand& request) { return MakeAnswer(request, 0); });
  std::vector<std::chrono::milliseconds> waits;
  int v1Requests = 0;
  std::vector<std::pair<std::wstring, bool>> v1Effects;
};

TEST_F(UnmanageCommandTest, FailsWithoutSettingsOrDaemon) {
  settings = nullptr;
  EXPECT_EQ(1, Run());
  EXPECT_EQ("ERROR: Failed to initialize settings, aborting.\n", err.str());

  settings = MakeDeviceSettings();
  err.str("");
  EXPECT_EQ(1, Run(false));
  EXPECT_EQ("ERROR: Agent is not running, aborting.\n", err.str());
}

TEST_F(UnmanageCommandTest, LanOnlyRefuses) {
  SetBool(*settings, L"LanOnly", true);
  EXPECT_EQ(1, Run());
  EXPECT_EQ("Unmanaging in LAN-only mode is not possible, aborting\n", out.str());
}

TEST_F(UnmanageCommandTest, NotConnectedTimesOutAfterTenSeconds) {
  EXPECT_EQ(1, Run());
  EXPECT_EQ("Waiting until the Agent is connected ...\n", out.str());
  EXPECT_EQ("ERROR: Agent is not connected, unmanaging the device is not possible.\n", err.str());
  EXPECT_EQ(std::vector<std::chrono::milliseconds>{std::chrono::seconds(10)}, waits);
}

TEST_F(UnmanageCommandTest, UnmanagedDeviceNeedsNothing) {
  SetBool(*settings, L"Is_Logged_In", true);
  EXPECT_EQ(0, Run());
  EXPECT_EQ("", out.str());
  EXPECT_EQ("No manager(s) assigned to this device.\nDevice is unmanaged.\n", err.str());
  EXPECT_EQ(0u, ipc->SentCount());
}

TEST_F(UnmanageCommandTest, FirstGenerationWithMonitoringCleanUp) {
  SetBool(*settings, L"Is_Logged_In", true);
  SetBool(*settings, L"IsManagedDevice", true);
  SetBool(*settings, L"IoTMonitorEnabled", true);
  v1Effects = {{L"IsManagedDevice", false}};
  // The clean-up never comes: the first generation's result stays false.
  EXPECT_EQ(1, Run());
  EXPECT_EQ(1, v1Requests);
  EXPECT_EQ("Attempting Managed Device v1 unassignment ...\n\x1b[1mManaged Device v1 unassignment done.\x1b[0m\n"
            "Waiting for Monitoring to clean up ...\n",
            out.str());
  EXPECT_EQ((std::vector<std::chrono::milliseconds>{std::chrono::seconds(10), std::chrono::seconds(20)}), waits);

  SetBool(*settings, L"IsManagedDevice", true);
  SetBool(*settings, L"CloudDeprovisionCommandSend", true);
  SetBool(*settings, L"MonitoringMetaDataDeleted", true);
  EXPECT_EQ(0, Run());
}

TEST_F(UnmanageCommandTest, FirstGenerationTimeOutFailsEvenWhenTheSecondSucceeds) {
  SetBool(*settings, L"Is_Logged_In", true);
  SetBool(*settings, L"IsManagedDevice", true);
  SetBool(*settings, L"IsManagedDeviceV2", true);
  EXPECT_EQ(1, Run());
  EXPECT_EQ(1, v1Requests);
  EXPECT_EQ("WARNING: Managed Device v1 unassignment timed out\n", err.str());
  EXPECT_THAT(out.str(), HasSubstr("Attempting Managed Device v2 unassignment ...\nManaged Device v2 unassignment done.\n"));
  ASSERT_EQ(1u, ipc->SentCount());
  EXPECT_EQ(mj::AssignmentWire::kV2Unassign, FunctionOf(ipc->SentCommands()[0].command));
}

TEST_F(UnmanageCommandTest, SecondGenerationDecidesAlone) {
  SetBool(*settings, L"Is_Logged_In", true);
  SetBool(*settings, L"IsManagedDeviceV2", true);
  EXPECT_EQ(0, Run());
  EXPECT_EQ(0, v1Requests);
  EXPECT_EQ("", err.str());

  ipc = std::make_shared<ScriptedIpc>([](const ksbcommand::BCommand& request) { return MakeAnswer(request, 2); });
  EXPECT_EQ(1, Run());
  EXPECT_EQ("ERROR: Managed Device v2 unassignment failed (result 2).\n", err.str());
}

}  // namespace
