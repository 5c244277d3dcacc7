#pragma once

// Remote support for tests: modules that only know their type (and what they
// were made from), an incoming session that writes down what it is handed,
// and a factory that makes them and keeps the registry of sessions.

#include "support/remotesupport/remote_support.h"
#include "wire/bcommand.h"

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace ksremotesupport::testing {

class FakeRSModule final : public IRSModule {
 public:
  explicit FakeRSModule(RSModuleType type_) : type(type_) {}
  RSModuleType GetModuleType() const override { return type; }

  const RSModuleType type;
  ModuleInformation information;
  std::shared_ptr<kssessionmodulebase::SessionModuleBase> module;
  std::shared_ptr<ksbasesessioncomponents::ISessionFeature> feature;
  SessionFeatureHook onStart;
  SessionFeatureHook onStop;
};

class FakeCommandSender final : public RemoteSupportCommandSender {};

// Every call as text, in order: "modules <n>", "cmdinfo", "access callback",
// "start", "rs <type>", "filetransfer <type>".
class FakeIncomingSession final : public ISessionIncomingRemoteSupport {
 public:
  explicit FakeIncomingSession(std::int32_t id) : m_Id(id) {}

  void SetModules(const std::vector<RSModulePtr>& modules_) override {
    std::lock_guard lock(m_Mutex);
    modules = modules_;
    calls.push_back("modules " + std::to_string(modules_.size()));
  }
  void SetCmdInfoDispatcher(const std::shared_ptr<ksbasesessioncomponents::CmdInfoDispatcher>&) override {
    Add("cmdinfo");
  }
  void SetAccessRequestCallback(AccessRequestCallback callback) override {
    std::lock_guard lock(m_Mutex);
    accessRequest = std::move(callback);
    calls.push_back("access callback");
  }
  std::int32_t GetSessionId() const override { return m_Id; }
  ksstd::SignalConnection SubscribeStateChanged(StateChangedHandler handler) override {
    return stateChanged.Connect(std::move(handler));
  }
  void Start() override { Add("start"); }
  void ProcessRSCommand(const ksbcommand::BCommand& command) override {
    Add("rs " + std::to_string(command.GetCommandType()));
  }
  void ProcessFiletransferCommand(const ksbcommand::BCommand& command) override {
    Add("filetransfer " + std::to_string(command.GetCommandType()));
  }

  std::vector<std::string> Calls() const {
    std::lock_guard lock(m_Mutex);
    return calls;
  }

  mutable std::mutex m_Mutex;
  std::vector<std::string> calls;
  std::vector<RSModulePtr> modules;
  AccessRequestCallback accessRequest;
  // Raised by the test: (old state, new state).
  ksstd::DirectSignal<StateChangedHandler> stateChanged;

 private:
  void Add(std::string call) {
    std::lock_guard lock(m_Mutex);
    calls.push_back(std::move(call));
  }
  const std::int32_t m_Id;
};

class FakeRemoteSupportFactory final : public IRemoteSupportFactory {
 public:
  std::shared_ptr<RemoteSupportCommandSender> CreateCommandSender(
      const std::shared_ptr<ksbasesessioncomponents::ConnectParam>&,
      const std::shared_ptr<ksinterprocessbase::IInterProcessBase>&) override {
    return std::make_shared<FakeCommandSender>();
  }
  std::shared_ptr<ISessionIncomingRemoteSupport> CreateIncomingSession(
      const std::shared_ptr<ksbasesessioncomponents::ConnectParam>& record,
      const std::shared_ptr<RemoteSupportCommandSender>&, const ksbasesessioncomponents::AccessControlValues&) override {
    auto session = std::make_shared<FakeIncomingSession>(record->GetSessionId());
    std::lock_guard lock(m_Mutex);
    registry[record->GetSessionId()] = session;
    return session;
  }
  void EndRegisteredSession(std::int32_t sessionId) override {
    std::shared_ptr<FakeIncomingSession> ended;
    std::lock_guard lock(m_Mutex);
    endedSessions.push_back(sessionId);
    const auto found = registry.find(sessionId);
    if (found != registry.end()) {
      ended = std::move(found->second);
      registry.erase(found);
    }
  }
  RSModulePtr CreateFiletransferModule(RSModuleType type, const ModuleInformation& information,
                                       const std::weak_ptr<RemoteSupportCommandSender>&) override {
    auto module = std::make_shared<FakeRSModule>(type);
    module->information = information;
    return module;
  }
  RSModulePtr AdaptSessionModule(RSModuleType type, const ModuleInformation& information,
                                 const std::weak_ptr<RemoteSupportCommandSender>&,
                                 const std::shared_ptr<kssessionmodulebase::SessionModuleBase>& module) override {
    auto adapter = std::make_shared<FakeRSModule>(type);
    adapter->information = information;
    adapter->module = module;
    return adapter;
  }
  RSModulePtr AdaptSessionFeature(RSModuleType type, const ModuleInformation& information,
                                  const std::weak_ptr<RemoteSupportCommandSender>&,
                                  const std::shared_ptr<ksbasesessioncomponents::ISessionFeature>& feature,
                                  SessionFeatureHook onStart, SessionFeatureHook onStop) override {
    auto adapter = std::make_shared<FakeRSModule>(type);
    adapter->information = information;
    adapter->feature = feature;
    adapter->onStart = std::move(onStart);
    adapter->onStop = std::move(onStop);
    return adapter;
  }

  std::shared_ptr<FakeIncomingSession> Registered(std::int32_t sessionId) {
    std::lock_guard lock(m_Mutex);
    const auto found = registry.find(sessionId);
    return found != registry.end() ? found->second : nullptr;
  }

  std::mutex m_Mutex;
  std::map<std::int32_t, std::shared_ptr<FakeIncomingSession>> registry;
  std::vector<std::int32_t> endedSessions;
};

}  // namespace ksremotesupport::testing
