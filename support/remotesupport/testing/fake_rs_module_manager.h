#pragma once

// Module managers for tests: a file-transfer module that keeps the handlers
// it is given, managers holding the modules a test adds, and the list that
// finds or creates them by session ID.

#include "support/remotesupport/rs_module_manager.h"

#include <map>
#include <mutex>

namespace ksremotesupport::testing {

class FakeFiletransferModule final : public CFiletransferModule_Server {
 public:
  RSModuleType GetModuleType() const override { return RSModuleType_Filetransfer; }
  void SetFTCommandHandler(FTCommandHandler handler) override {
    std::lock_guard lock(m_Mutex);
    m_FTCommand = std::move(handler);
  }
  void SetReceivedType7Handler(ReceivedCommandHandler handler) override {
    std::lock_guard lock(m_Mutex);
    m_Type7 = std::move(handler);
  }
  FTCommandHandler FTCommand() {
    std::lock_guard lock(m_Mutex);
    return m_FTCommand;
  }
  ReceivedCommandHandler Type7() {
    std::lock_guard lock(m_Mutex);
    return m_Type7;
  }

 private:
  std::mutex m_Mutex;
  FTCommandHandler m_FTCommand;
  ReceivedCommandHandler m_Type7;
};

class FakeModuleManager final : public RSModuleManager_Server {
 public:
  RSModulePtr GetModule(RSModuleType type) override {
    std::lock_guard lock(m_Mutex);
    const auto found = modules.find(type);
    return found != modules.end() ? found->second : nullptr;
  }
  void Add(const RSModulePtr& module) {
    std::lock_guard lock(m_Mutex);
    modules[module->GetModuleType()] = module;
  }

 private:
  std::mutex m_Mutex;
  std::map<RSModuleType, RSModulePtr> modules;
};

class FakeModuleManagers final : public IRSModuleManagers {
 public:
  std::shared_ptr<RSModuleManager_Server> GetOrCreate(std::int32_t sessionId) override { return Get(sessionId); }
  std::shared_ptr<FakeModuleManager> Get(std::int32_t sessionId) {
    std::lock_guard lock(m_Mutex);
    std::shared_ptr<FakeModuleManager>& manager = managers[sessionId];
    if (!manager) {
      manager = std::make_shared<FakeModuleManager>();
    }
    return manager;
  }

 private:
  std::mutex m_Mutex;
  std::map<std::int32_t, std::shared_ptr<FakeModuleManager>> managers;
};

}  // namespace ksremotesupport::testing
