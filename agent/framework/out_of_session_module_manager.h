#pragma once

// Holds one creation factory per module type, creates modules on their first
// request (so a factory that asks for another type creates that one first),
// starts the modules it is asked to start, records what became of every type
// and stops all modules at shutdown, in ascending type order.
//
// Registration, StartModules and ShutdownModules belong to the daemon's
// start-up and shutdown thread. Modules may look up other modules from their
// own threads at any time, which is why the tables are behind a mutex; the
// mutex is never held while a factory or a module runs, so factories and
// modules may call back into the manager.
//
// A factory, Start or Stop that throws fails only its own module: the type is
// recorded as failed, the exception is logged and everything else goes on.

#include "agent/framework/out_of_session_module.h"
#include "base/nn.h"
#include "base/time_utils.h"

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace ksvornick {

using OutOfSessionModuleFactories = std::map<OutOfSessionModuleType, OutOfSessionModuleFactoryFunction>;
using OutOfSessionModuleStates = std::map<OutOfSessionModuleType, OutOfSessionModuleState>;

class IOutOfSessionModuleManager : public IOutOfSessionModuleProvider {
 public:
  // Replaces every factory; modules made already are kept.
  virtual void SetModuleConfiguration(OutOfSessionModuleFactories&& factories) = 0;
  // False, changing nothing, when the type has a factory already.
  virtual bool AddFactory(OutOfSessionModuleType type, const OutOfSessionModuleFactoryFunction& factory) = 0;
  // Creates (when needed) and starts each listed type; answers the state of
  // each listed type. Modules that were made only as dependencies stay
  // unstarted.
  virtual OutOfSessionModuleStates StartModules(const std::vector<OutOfSessionModuleType>& types) = 0;
  // Stops and releases every module and forgets every state; factories stay.
  virtual void ShutdownModules() = 0;
  // Sum over the modules held; never negative.
  virtual std::int64_t GetShutdownGraceSeconds() = 0;
  // Every type ever requested since the last shutdown, failures included.
  virtual OutOfSessionModuleStates GetModuleStates() = 0;
};

class OutOfSessionModuleManager final : public IOutOfSessionModuleManager {
 public:
  // The clock only measures how long each module takes to stop.
  static std::shared_ptr<OutOfSessionModuleManager> Create();
  static std::shared_ptr<OutOfSessionModuleManager> Create(ksstd::nn_unique_ptr<kstimeutils::ITickCount64> clock);

  OutOfSessionModuleManager(const OutOfSessionModuleManager&) = delete;
  OutOfSessionModuleManager& operator=(const OutOfSessionModuleManager&) = delete;

  std::shared_ptr<IOutOfSessionModuleConsumer> GetModule(OutOfSessionModuleType type) override;
  void SetModuleConfiguration(OutOfSessionModuleFactories&& factories) override;
  bool AddFactory(OutOfSessionModuleType type, const OutOfSessionModuleFactoryFunction& factory) override;
  OutOfSessionModuleStates StartModules(const std::vector<OutOfSessionModuleType>& types) override;
  void ShutdownModules() override;
  std::int64_t GetShutdownGraceSeconds() override;
  OutOfSessionModuleStates GetModuleStates() override;

 private:
  struct Entry {
    OutOfSessionModuleState state = OutOfSessionModuleState::Initializing;
    std::shared_ptr<IOutOfSessionModule> module;
    // Set while the factory runs: a request from this thread is a circle,
    // one from another thread just comes too early.
    std::thread::id creator;
  };

  explicit OutOfSessionModuleManager(ksstd::nn_unique_ptr<kstimeutils::ITickCount64> clock);

  // The entry of the type after creating the module when the type was never
  // requested. Returns a copy: the table may change once the lock is gone.
  Entry QueryModule(OutOfSessionModuleType type);
  void StopModule(OutOfSessionModuleType type, IOutOfSessionModule& module);

  const ksstd::nn_unique_ptr<kstimeutils::ITickCount64> m_Clock;
  std::weak_ptr<OutOfSessionModuleManager> m_Self;

  std::mutex m_Mutex;
  std::map<OutOfSessionModuleType, Entry> m_Modules;
  OutOfSessionModuleFactories m_Factories;
  // No module is made while the modules are being stopped: it would be
  // destroyed with the table without ever being stopped.
  bool m_ShuttingDown = false;
};

}  // namespace ksvornick
