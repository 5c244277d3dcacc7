#pragma once

// A module that does nothing but write what is done to it into a journal
// shared with the test ("start Broker", "stop Broker"), so that tests can
// check the order of calls across modules. Start's answer, exceptions, the
// grace time and a hook run inside Stop are set per module.

#include "agent/framework/out_of_session_module.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <ostream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace ksvornick {

// Names instead of numbers in test failure messages.
inline void PrintTo(OutOfSessionModuleType type, std::ostream* os) {
  *os << OutOfSessionModuleTypeToString(type) << '(' << static_cast<int>(type) << ')';
}
inline void PrintTo(OutOfSessionModuleState state, std::ostream* os) {
  *os << OutOfSessionModuleStateToString(state) << '(' << static_cast<int>(state) << ')';
}

namespace testing {

using ModuleJournal = std::vector<std::string>;

// The consumer a fake module hands out; it knows whose it is.
class FakeModuleConsumer : public IOutOfSessionModuleConsumer {
 public:
  explicit FakeModuleConsumer(OutOfSessionModuleType type) : m_Type(type) {}
  OutOfSessionModuleType Type() const { return m_Type; }

 private:
  OutOfSessionModuleType m_Type;
};

struct FakeModuleBehaviour {
  bool startResult = true;
  bool throwOnStart = false;
  bool throwOnStop = false;
  bool hasConsumer = true;
  std::int64_t graceSeconds = 0;
  std::function<void()> onStop = nullptr;
};

class FakeOutOfSessionModule final : public IOutOfSessionModule {
 public:
  FakeOutOfSessionModule(OutOfSessionModuleType type, std::shared_ptr<ModuleJournal> journal,
                         FakeModuleBehaviour behaviour = {})
      : m_Type(type),
        m_Journal(std::move(journal)),
        m_Behaviour(std::move(behaviour)),
        m_Consumer(m_Behaviour.hasConsumer ? std::make_shared<FakeModuleConsumer>(type) : nullptr) {}

  bool Start() override {
    Note("start");
    if (m_Behaviour.throwOnStart) {
      throw std::runtime_error("start broke in " + Name());
    }
    return m_Behaviour.startResult;
  }
  void Stop() override {
    Note("stop");
    if (m_Behaviour.onStop) {
      m_Behaviour.onStop();
    }
    if (m_Behaviour.throwOnStop) {
      throw std::runtime_error("stop broke in " + Name());
    }
  }
  std::int64_t GetShutdownGraceSeconds() override { return m_Behaviour.graceSeconds; }
  OutOfSessionModuleType GetModuleType() override { return m_Type; }
  std::shared_ptr<IOutOfSessionModuleConsumer> GetConsumer() override { return m_Consumer; }

 private:
  std::string Name() const { return OutOfSessionModuleTypeToString(m_Type); }
  void Note(const char* what) { m_Journal->push_back(std::string(what) + " " + Name()); }

  const OutOfSessionModuleType m_Type;
  const std::shared_ptr<ModuleJournal> m_Journal;
  const FakeModuleBehaviour m_Behaviour;
  const std::shared_ptr<FakeModuleConsumer> m_Consumer;
};

}  // namespace testing
}  // namespace ksvornick
