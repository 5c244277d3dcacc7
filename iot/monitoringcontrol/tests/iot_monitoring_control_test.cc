#include "iot/monitoringcontrol/iot_monitoring_control.h"

#include "ipc/testing/fake_inter_process_base.h"
#include "wire/bcommand.h"

#include <gtest/gtest.h>

#include <vector>

namespace ksiotmonitoring {
namespace {

using ksbcommand::BCommand;
using ksclientbase::BCommandCallback;
using ksinterprocessbase::testing::FakeInterProcessBase;

struct Recorder {
  std::vector<ControlRoutineResult> results;
  IoTMonitoringControl::ResultHandler Handler() {
    return [this](ControlRoutineResult result) { results.push_back(result); };
  }
};

TEST(IoTMonitoringControlTest, SendsTheControlTypeToTheService) {
  auto ipc = std::make_shared<FakeInterProcessBase>(ksinterprocessbase::kProcessTypeCommandLine);
  auto control = IoTMonitoringControl::Create(ksstd::nn_shared_ptr<ksinterprocessbase::IInterProcessBase>(
      ksstd::i_promise_i_checked_for_null, ipc));
  Recorder recorder;
  control->Enable(recorder.Handler());
  control->Disable(recorder.Handler());

  const auto sent = ipc->SentCommands();
  ASSERT_EQ(sent.size(), 2u);
  for (std::size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(sent[i].command.GetCommandClass(), 1);
    EXPECT_EQ(sent[i].command.GetCommandType(), 176);
    EXPECT_EQ(sent[i].destination, ksinterprocessbase::kProcessTypeService);
    EXPECT_EQ(sent[i].timeoutSeconds, IoTMonitoringControl::kDefaultAnswerTimeoutSeconds);
  }
  EXPECT_EQ(sent[0].command.GetParamUInt16(1), std::make_tuple(uint64_t{2}, uint16_t{1}));
  EXPECT_EQ(sent[1].command.GetParamUInt16(1), std::make_tuple(uint64_t{2}, uint16_t{2}));
}

TEST(IoTMonitoringControlTest, EachOutcomeOfTheRequestGivesItsResultOnce) {
  BCommand answered(176, 1);
  answered.SetParamUInt16(1, kResultAlreadyInState);
  struct Case {
    const char* name;
    BCommand answer;
    BCommandCallback::CallbackResult ipcResult;
    ControlRoutineResult expected;
  };
  const std::vector<Case> cases{
      {"daemon's code", answered, BCommandCallback::OK, kResultAlreadyInState},
      {"answer without code", BCommand(176, 1), BCommandCallback::OK, kResultCommandParsingError},
      {"time-out", BCommand(), BCommandCallback::TimeOut, kResultTimeout},
      {"cancelled", BCommand(), BCommandCallback::Canceled, kResultCanceled},
      {"access denied", BCommand(), BCommandCallback::AccessDenied, kResultAccessDenied},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto ipc = std::make_shared<FakeInterProcessBase>(ksinterprocessbase::kProcessTypeCommandLine);
    auto control = IoTMonitoringControl::Create(ksstd::nn_shared_ptr<ksinterprocessbase::IInterProcessBase>(
        ksstd::i_promise_i_checked_for_null, ipc));
    Recorder recorder;
    control->Enable(recorder.Handler());
    ipc->Answer(0, c.answer, c.ipcResult);
    // A second completion (a late answer after a time-out) changes nothing.
    ipc->Answer(0, answered, BCommandCallback::OK);
    EXPECT_EQ(recorder.results, std::vector<ControlRoutineResult>{c.expected});
  }
}

TEST(IoTMonitoringControlTest, NoIpcObjectAnyMore) {
  auto ipc = std::make_shared<FakeInterProcessBase>(ksinterprocessbase::kProcessTypeCommandLine);
  auto control = IoTMonitoringControl::Create(ksstd::nn_shared_ptr<ksinterprocessbase::IInterProcessBase>(
      ksstd::i_promise_i_checked_for_null, ipc));
  ipc.reset();
  Recorder recorder;
  control->Disable(recorder.Handler());
  EXPECT_EQ(recorder.results, std::vector<ControlRoutineResult>{kResultNoIpc});
}

}  // namespace
}  // namespace ksiotmonitoring
