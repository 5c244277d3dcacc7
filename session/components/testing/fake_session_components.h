#pragma once

// Session base components for tests: a participant manager that writes down
// what it is told, a dispatcher whose answer the test picks, and a factory
// that makes them and counts its calls.

#include "session/components/connect_param.h"
#include "session/components/session_components.h"
#include "wire/bcommand.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace ksbasesessioncomponents::testing {

class FakeSocket final : public IGeneralSocket {};
class FakeNetworkSession final : public INetworkSession {};
class FakeEventDispatcher final : public SessionEventDispatcher {};
class FakeCmdInfoDispatcher final : public CmdInfoDispatcher {};
// Records the commands it is handed.
class FakeSessionInformation final : public SessionInformationServer {
 public:
  void HandleCommand(const std::shared_ptr<ksbcommand::BCommand>& command) override {
    std::lock_guard lock(m_Mutex);
    commands.push_back(command);
  }
  std::vector<std::shared_ptr<ksbcommand::BCommand>> Commands() {
    std::lock_guard lock(m_Mutex);
    return commands;
  }

 private:
  std::mutex m_Mutex;
  std::vector<std::shared_ptr<ksbcommand::BCommand>> commands;
};

// Every call as text, in order: "meeting <type>", "participant <type>",
// "identity <own>/<session>", "session <id>", "access <first value> <flag>".
class FakeParticipantManager final : public ICommonParticipantManager {
 public:
  bool HandleMeetingCommand(const ksbcommand::BCommand& command) override {
    Add("meeting " + std::to_string(command.GetCommandType()));
    return true;
  }
  bool HandleParticipantCommand(const ksbcommand::BCommand& command) override {
    Add("participant " + std::to_string(command.GetCommandType()));
    return true;
  }
  void SetMyParticipantIdentifier(std::int64_t ownDeviceId, std::int32_t sessionId) override {
    Add("identity " + std::to_string(ownDeviceId) + "/" + std::to_string(sessionId));
  }
  void SetSessionId(std::int32_t sessionId) override { Add("session " + std::to_string(sessionId)); }
  void SetAccessControls(const AccessControlValues& values, bool flag) override {
    Add("access " + std::to_string(values[0]) + " " + std::to_string(flag));
  }

  std::vector<std::string> Calls() const {
    std::lock_guard lock(m_Mutex);
    return m_Calls;
  }

 private:
  void Add(std::string call) {
    std::lock_guard lock(m_Mutex);
    m_Calls.push_back(std::move(call));
  }
  mutable std::mutex m_Mutex;
  std::vector<std::string> m_Calls;
};

class FakeInSessionDispatcher final : public InSessionCommandDispatcher {
 public:
  bool HandleCommand(const ksbcommand::BCommand&) override {
    ++offered;
    return takes.load();
  }
  std::atomic<bool> takes{false};
  std::atomic<int> offered{0};
};

class FakeSessionComponentsFactory final : public ISessionComponentsFactory {
 public:
  SessionBaseComponents CreateSessionBase(const std::shared_ptr<kssettings::ISettings>&,
                                          const std::shared_ptr<ConnectParam>&, const std::shared_ptr<IGeneralSocket>&,
                                          const std::shared_ptr<ksclientstatistics::ISessionStatisticsSender>&,
                                          const std::shared_ptr<ksinterprocessbase::IInterProcessBase>&) override {
    ++created;
    SessionBaseComponents components;
    auto dispatcher = std::make_shared<FakeInSessionDispatcher>();
    dispatcher->takes = dispatchersTake.load();
    {
      std::lock_guard lock(m_Mutex);
      dispatchers.push_back(dispatcher);
    }
    components.inSessionDispatcher = dispatcher;
    components.eventDispatcher = std::make_shared<FakeEventDispatcher>();
    components.sessionInformation = std::make_shared<FakeSessionInformation>();
    components.cmdInfoDispatcher = std::make_shared<FakeCmdInfoDispatcher>();
    return components;
  }

  std::atomic<int> created{0};
  // Whether the dispatchers made from now on take every command.
  std::atomic<bool> dispatchersTake{false};
  std::mutex m_Mutex;
  std::vector<std::shared_ptr<FakeInSessionDispatcher>> dispatchers;
};

}  // namespace ksbasesessioncomponents::testing
