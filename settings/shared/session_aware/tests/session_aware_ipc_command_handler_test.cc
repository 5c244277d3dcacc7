#include "settings/shared/session_aware/session_aware_ipc_command_handler.h"

#include "base/logging.h"
#include "base/testing/capturing_log.h"
#include "ipc/testing/fake_inter_process_base.h"
#include "settings/shared/blockable_ipc.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace ksshared {
namespace {

using ksbcommand::BCommand;
using ksinterprocessbase::IIpcCommandHandler;
using ksinterprocessbase::IInterProcessBase;
using ksinterprocessbase::IpcCommandDispatcher;
using ksinterprocessbase::PrioritizedHandler;
using ksinterprocessbase::testing::FakeInterProcessBase;

constexpr uint32_t kOwnSession = 41;
constexpr uint32_t kOtherSession = 42;

// The shared fake, plus the priority dispatchers that RegisterHandler fills,
// as the IPC object keeps them: weakly, so a destroyed handler drops out.
class DispatchingFakeIpc : public FakeInterProcessBase {
 public:
  void RegisterHandler(uint8_t commandClass, const std::set<uint8_t>& commandTypes,
                       const PrioritizedHandler<IIpcCommandHandler>& handler) override {
    DispatcherFor(commandClass).RegisterHandlerForCommands(commandTypes, handler);
  }
  // True when some live handler was offered the command.
  bool Receive(const BCommand& command) {
    return DispatcherFor(command.GetCommandClass()).Dispatch(std::make_shared<BCommand>(command));
  }

 private:
  IpcCommandDispatcher& DispatcherFor(uint8_t commandClass) {
    std::lock_guard lock(m_Mutex);
    auto& slot = m_Dispatchers[commandClass];
    if (!slot) {
      slot = std::make_unique<IpcCommandDispatcher>();
    }
    return *slot;
  }

  std::mutex m_Mutex;
  std::map<uint8_t, std::unique_ptr<IpcCommandDispatcher>> m_Dispatchers;
};

BCommand MakeCommand(uint8_t commandClass, uint8_t commandType, std::optional<uint32_t> session) {
  BCommand command(commandType, commandClass);
  if (session) {
    command.SetParamUInt(kParamSessionValue, *session);
  }
  return command;
}

// A component that overrides every class handler and notes which one ran.
class RecordingComponent : public SessionAwareIpcCommandHandler {
 public:
  using SessionAwareIpcCommandHandler::SessionAwareIpcCommandHandler;

  bool HandleKSCommand(const std::shared_ptr<BCommand>&, KSCommandTag) override { return Note("ks"); }
  bool HandleKSCommand(const std::shared_ptr<BCommand>&, SessionCommandTag) override { return Note("session"); }
  bool HandleKSCommand(const std::shared_ptr<BCommand>&, MeetingCommandTag) override { return Note("meeting"); }
  bool HandleFeatureCommand(const std::shared_ptr<BCommand>&) override { return Note("feature"); }

  std::vector<std::string> calls;

 private:
  bool Note(const char* slot) {
    calls.emplace_back(slot);
    return true;
  }
};

class SessionAwareIpcCommandHandlerTest : public ::testing::Test {
 protected:
  std::shared_ptr<DispatchingFakeIpc> m_Ipc = std::make_shared<DispatchingFakeIpc>();
  SessionAwareIpcConstruction m_Construction{kOwnSession, m_Ipc};
  ksstd::testing::CapturingLog m_Log;
};

TEST_F(SessionAwareIpcCommandHandlerTest, CommandsOfItsOwnSessionReachTheHandlerOfTheirClass) {
  struct Case {
    uint8_t commandClass;
    const char* slot;
  };
  for (const Case& c : {Case{4, "ks"}, Case{2, "session"}, Case{6, "meeting"}, Case{119, "feature"}}) {
    SCOPED_TRACE(static_cast<int>(c.commandClass));
    RecordingComponent component(m_Construction);
    EXPECT_TRUE(component.HandleIpcCommand(std::make_shared<BCommand>(MakeCommand(c.commandClass, 3, kOwnSession))));
    EXPECT_EQ(component.calls, std::vector<std::string>{c.slot});
  }
}

TEST_F(SessionAwareIpcCommandHandlerTest, CommandsWithoutItsSessionAreDeclinedSilently) {
  struct Case {
    const char* name;
    void (*prepare)(BCommand&);
  };
  const Case cases[] = {
      {"no session", [](BCommand&) {}},
      {"session 0", [](BCommand& c) { c.SetParamUInt(kParamSessionValue, 0); }},
      {"another session", [](BCommand& c) { c.SetParamUInt(kParamSessionValue, kOtherSession); }},
      {"two bytes", [](BCommand& c) { c.SetParamUInt16(kParamSessionValue, static_cast<uint16_t>(kOwnSession)); }},
      {"eight bytes", [](BCommand& c) { c.SetParamUInt64(kParamSessionValue, kOwnSession); }},
  };
  for (const Case& c : cases) {
    for (uint8_t commandClass : {2, 4, 6, 9, 119}) {
      SCOPED_TRACE(std::string(c.name) + " class " + std::to_string(commandClass));
      RecordingComponent component(m_Construction);
      BCommand command(3, commandClass);
      c.prepare(command);
      EXPECT_FALSE(component.HandleIpcCommand(std::make_shared<BCommand>(command)));
      EXPECT_TRUE(component.calls.empty());
    }
  }
  EXPECT_FALSE(RecordingComponent(m_Construction).HandleIpcCommand(nullptr));
  EXPECT_TRUE(m_Log.Lines().empty());
}

TEST_F(SessionAwareIpcCommandHandlerTest, ClassesWithoutAHandlerAreDeclinedWithAWarning) {
  struct Case {
    uint8_t commandClass;
    const wchar_t* warning;
  };
  const Case cases[] = {
      {4, L"SessionAwareIpcCommandHandler::HandleKSCommand: KSCommand class not handled!"},
      {2, L"SessionAwareIpcCommandHandler::HandleKSCommand: SessionCommand class not handled!"},
      {6, L"SessionAwareIpcCommandHandler::HandleKSCommand: MeetingCommand class not handled!"},
      {119, L"SessionAwareIpcCommandHandler::HandleFeatureCommand: FeatureCommand class not handled!"},
      {9, L"SessionAwareIpcCommandHandler::HandleIpcCommand: unhandled command class 9 with "
          L"kssessionprotocol::KSSessionID"},
  };
  // The base's own handlers, as a component that overrides none of them.
  SessionAwareIpcCommandHandler component(m_Construction);
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.commandClass));
    m_Log.Clear();
    EXPECT_FALSE(component.HandleIpcCommand(std::make_shared<BCommand>(MakeCommand(c.commandClass, 3, kOwnSession))));
    ASSERT_EQ(m_Log.Lines().size(), 1u);
    EXPECT_EQ(m_Log.Lines()[0].message, c.warning);
    EXPECT_EQ(m_Log.Lines()[0].level, kslogging::Warning);
  }
}

TEST_F(SessionAwareIpcCommandHandlerTest, SentCommandsCarryItsSession) {
  SessionAwareIpcCommandHandler component(m_Construction);
  bool answered = false;
  const IBCommandSender::ResponseCallback callback = [&](const BCommand&, auto) { answered = true; };

  BCommand fresh(5, 4);
  BCommand foreign = MakeCommand(4, 6, kOtherSession);
  // Through the sender interface, as the components' helpers call it.
  IBCommandSender& sender = component;
  EXPECT_EQ(sender.SendBCommand(fresh, 0x4, callback, 30, false), 1);
  EXPECT_EQ(sender.SendBCommand(foreign, 0x1, {}, 0, true), 2);
  BCommand notice(7, 1);
  EXPECT_EQ(component.SendToNetwork(notice), 3);

  const auto sent = m_Ipc->SentCommands();
  ASSERT_EQ(sent.size(), 3u);
  for (const auto& s : sent) {
    const auto [size, session] = s.command.GetParamUInt(kParamSessionValue);
    EXPECT_EQ(size, 4u);
    EXPECT_EQ(session, kOwnSession);
    EXPECT_EQ(s.adminVerification, IInterProcessBase::kNoAdminVerification);
  }
  EXPECT_EQ(sent[0].destination, 0x4u);
  EXPECT_EQ(sent[0].timeoutSeconds, 30u);
  m_Ipc->Answer(0, BCommand(6, 4));
  EXPECT_TRUE(answered);
  EXPECT_EQ(sent[1].destination, 0x1u);
  EXPECT_FALSE(sent[1].callback);
  EXPECT_EQ(sent[2].destination, 0x2u);
  EXPECT_FALSE(sent[2].callback);
  EXPECT_EQ(sent[2].timeoutSeconds, 0u);

  // A refusal of the IPC object is handed back as it is.
  m_Ipc->SetConnected(false);
  BCommand late(5, 4);
  EXPECT_EQ(component.SendToNetwork(late), 0);
}

TEST_F(SessionAwareIpcCommandHandlerTest, ItsSessionWinsOverTheBlockableWrapperSession) {
  auto blockable = std::make_shared<BlockableIPC>(m_Ipc, static_cast<int32_t>(kOtherSession));
  SessionAwareIpcCommandHandler component({kOwnSession, blockable});
  BCommand command(5, 2);
  component.SendBCommand(command, 0x1, {}, 0, false);
  ASSERT_EQ(m_Ipc->SentCount(), 1u);
  EXPECT_EQ(std::get<1>(m_Ipc->SentCommands()[0].command.GetParamUInt(kParamSessionValue)), kOwnSession);
}

class FakeParticipantManager : public ksbasesessioncomponents::IParticipantManagerCommands {
 public:
  void StartFullSynchronisation(uint32_t sessionId) override { startedFor.push_back(sessionId); }
  void MarkFullSynchronisationStarted(const BCommand& command) override { marked.push_back(command.GetCommandType()); }
  void UpdateAccessControls(const BCommand& command) override { updates.push_back(command.GetCommandType()); }
  int32_t Received_MeetingCommand(const std::shared_ptr<BCommand>& command) override {
    meeting.push_back(command->GetCommandType());
    return meetingAnswer;
  }

  std::vector<uint32_t> startedFor;
  std::vector<uint8_t> marked;
  std::vector<uint8_t> updates;
  std::vector<uint8_t> meeting;
  int32_t meetingAnswer = kMeetingCommandHandled;
};

class ParticipantManagerCommandHandlerTest : public SessionAwareIpcCommandHandlerTest {
 protected:
  std::shared_ptr<FakeParticipantManager> m_Manager = std::make_shared<FakeParticipantManager>();
  std::shared_ptr<ParticipantManagerCommandHandlerShared> m_Handler =
      std::make_shared<ParticipantManagerCommandHandlerShared>(m_Construction, m_Manager);
};

TEST_F(ParticipantManagerCommandHandlerTest, SessionCommandsOfItsSessionReachTheParticipantManager) {
  EXPECT_FALSE(m_Ipc->Receive(MakeCommand(2, 17, kOwnSession)));  // not registered yet
  m_Handler->RegisterSessionCommands();

  EXPECT_TRUE(m_Ipc->Receive(MakeCommand(2, 17, kOwnSession)));
  EXPECT_TRUE(m_Ipc->Receive(MakeCommand(2, 28, kOwnSession)));
  m_Ipc->Receive(MakeCommand(2, 17, kOtherSession));
  m_Ipc->Receive(MakeCommand(2, 28, std::nullopt));
  EXPECT_FALSE(m_Ipc->Receive(MakeCommand(2, 5, kOwnSession)));  // a type it did not register for

  EXPECT_EQ(m_Manager->marked, std::vector<uint8_t>{17});
  EXPECT_EQ(m_Manager->updates, std::vector<uint8_t>{28});
  // Session commands alone start nothing, and meeting commands stay unrouted.
  EXPECT_TRUE(m_Manager->startedFor.empty());
  EXPECT_FALSE(m_Ipc->Receive(MakeCommand(6, 1, kOwnSession)));
  // A session command of another type, offered directly, is declined.
  EXPECT_FALSE(m_Handler->HandleIpcCommand(std::make_shared<BCommand>(MakeCommand(2, 5, kOwnSession))));
}

TEST_F(ParticipantManagerCommandHandlerTest, StartingMeetingCommandsRoutesThemAndStartsTheSynchronisation) {
  m_Handler->StartMeetingCommands();
  EXPECT_EQ(m_Manager->startedFor, std::vector<uint32_t>{kOwnSession});

  EXPECT_TRUE(m_Handler->HandleIpcCommand(std::make_shared<BCommand>(MakeCommand(6, 21, kOwnSession))));
  m_Manager->meetingAnswer = 1;
  EXPECT_FALSE(m_Handler->HandleIpcCommand(std::make_shared<BCommand>(MakeCommand(6, 22, kOwnSession))));
  EXPECT_TRUE(m_Ipc->Receive(MakeCommand(6, 31, kOwnSession)));
  m_Ipc->Receive(MakeCommand(6, 1, kOtherSession));
  EXPECT_FALSE(m_Ipc->Receive(MakeCommand(6, 7, kOwnSession)));  // 7 is not among its types
  EXPECT_EQ(m_Manager->meeting, (std::vector<uint8_t>{21, 22, 31}));
}

TEST_F(ParticipantManagerCommandHandlerTest, NothingIsDeliveredOnceTheHandlerIsGone) {
  m_Handler->RegisterSessionCommands();
  m_Handler->StartMeetingCommands();
  m_Handler.reset();

  EXPECT_FALSE(m_Ipc->Receive(MakeCommand(2, 17, kOwnSession)));
  EXPECT_FALSE(m_Ipc->Receive(MakeCommand(6, 1, kOwnSession)));
  EXPECT_TRUE(m_Manager->marked.empty());
  EXPECT_TRUE(m_Manager->meeting.empty());
}

TEST_F(ParticipantManagerCommandHandlerTest, RegisteringWithoutSharedOwnershipThrows) {
  ParticipantManagerCommandHandlerShared unowned(m_Construction, m_Manager);
  EXPECT_THROW(unowned.RegisterSessionCommands(), std::bad_weak_ptr);
  EXPECT_THROW(unowned.StartMeetingCommands(), std::bad_weak_ptr);
  EXPECT_TRUE(m_Manager->startedFor.empty());
}

}  // namespace
}  // namespace ksshared
