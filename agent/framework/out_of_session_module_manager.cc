#include "agent/framework/out_of_session_module_manager.h"

#include "base/log_format.h"

#include <exception>
#include <limits>
#include <optional>
#include <string>
#include <utility>

namespace ksvornick {

namespace {

constexpr std::int64_t kMaxSeconds = std::numeric_limits<std::int64_t>::max();

int TypeNumber(OutOfSessionModuleType type) { return static_cast<int>(type); }

// The text of whatever a module or factory threw; only for the log.
std::string DescribeCurrentException() {
  try {
    throw;
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown exception";
  }
}

// A negative grace time would shorten the deadline of everybody else, and a
// sum of huge ones must not wrap around.
std::int64_t AddGrace(std::int64_t sum, std::int64_t grace) {
  if (grace <= 0) {
    return sum;
  }
  return grace > kMaxSeconds - sum ? kMaxSeconds : sum + grace;
}

}  // namespace

std::shared_ptr<OutOfSessionModuleManager> OutOfSessionModuleManager::Create() {
  return Create(kstimeutils::CreateTickCount64());
}

std::shared_ptr<OutOfSessionModuleManager> OutOfSessionModuleManager::Create(
    ksstd::nn_unique_ptr<kstimeutils::ITickCount64> clock) {
  std::shared_ptr<OutOfSessionModuleManager> manager(new OutOfSessionModuleManager(std::move(clock)));
  manager->m_Self = manager;
  return manager;
}

OutOfSessionModuleManager::OutOfSessionModuleManager(ksstd::nn_unique_ptr<kstimeutils::ITickCount64> clock)
    : m_Clock(std::move(clock)) {}

void OutOfSessionModuleManager::SetModuleConfiguration(OutOfSessionModuleFactories&& factories) {
  OutOfSessionModuleFactories old = std::move(factories);
  std::lock_guard lock(m_Mutex);
  m_Factories.swap(old);
  // The old factories may hold anything; they go after the lock.
}

bool OutOfSessionModuleManager::AddFactory(OutOfSessionModuleType type,
                                           const OutOfSessionModuleFactoryFunction& factory) {
  {
    std::lock_guard lock(m_Mutex);
    if (m_Factories.find(type) == m_Factories.end()) {
      m_Factories.emplace(type, factory);
      return true;
    }
  }
  kslogging::Log(kslogging::Verbose,
                 L"[Vornick] OutOfSessionModuleManager Module %1% has already a creation factory attached.",
                 TypeNumber(type));
  return false;
}

OutOfSessionModuleManager::Entry OutOfSessionModuleManager::QueryModule(OutOfSessionModuleType type) {
  OutOfSessionModuleFactoryFunction factory;
  bool refused = false;
  bool noFactory = false;
  {
    std::lock_guard lock(m_Mutex);
    const auto found = m_Modules.find(type);
    if (found != m_Modules.end()) {
      return found->second;
    }
    if (m_ShuttingDown) {
      refused = true;
    } else {
      Entry& entry = m_Modules[type];
      const auto factoryEntry = m_Factories.find(type);
      if (factoryEntry == m_Factories.end()) {
        entry.state = OutOfSessionModuleState::FailedToCreateNoFactory;
        noFactory = true;
      } else {
        entry.creator = std::this_thread::get_id();
        factory = factoryEntry->second;
      }
    }
  }
  if (refused) {
    kslogging::Log(kslogging::Warning,
                   L"[Vornick] OutOfSessionModuleManager::QueryModule Module %1% is not created while the modules "
                   L"shut down",
                   TypeNumber(type));
    return Entry{OutOfSessionModuleState::FailedToInitialise, nullptr, {}};
  }
  if (noFactory) {
    kslogging::Log(kslogging::Verbose,
                   L"[Vornick] OutOfSessionModuleManager::QueryModule No Factory available for Module Type %1%",
                   TypeNumber(type));
    return Entry{OutOfSessionModuleState::FailedToCreateNoFactory, nullptr, {}};
  }

  // The factory runs without the lock: it asks for its dependencies, which
  // come through here again.
  std::shared_ptr<IOutOfSessionModule> module;
  bool threw = false;
  try {
    const std::weak_ptr<IOutOfSessionModuleProvider> provider = m_Self;
    module = factory(provider);
  } catch (...) {
    threw = true;
    kslogging::Log(kslogging::Error,
                   L"[Vornick] OutOfSessionModuleManager::QueryModule Creating module %1% (%2%) failed with an "
                   L"exception: %3%",
                   TypeNumber(type), OutOfSessionModuleTypeToString(type), DescribeCurrentException());
  }
  if (!module && !threw) {
    kslogging::Log(kslogging::Error,
                   L"[Vornick] OutOfSessionModuleManager::QueryModule Could not initialize out of session module. %1%",
                   TypeNumber(type));
  }

  Entry result{OutOfSessionModuleState::FailedToInitialise, nullptr, {}};
  std::shared_ptr<IOutOfSessionModule> orphan;
  {
    std::lock_guard lock(m_Mutex);
    const auto found = m_Modules.find(type);
    const bool stillOurs = found != m_Modules.end() && found->second.state == OutOfSessionModuleState::Initializing &&
                           found->second.creator == std::this_thread::get_id();
    if (stillOurs) {
      found->second.creator = {};
      found->second.module = module;
      found->second.state =
          module ? OutOfSessionModuleState::Initialized : OutOfSessionModuleState::FailedToInitialise;
      result = found->second;
    } else {
      // The table was emptied by a shutdown on another thread while the
      // factory ran; the module has nobody left to start or stop it.
      orphan = std::move(module);
    }
  }
  return result;
}

std::shared_ptr<IOutOfSessionModuleConsumer> OutOfSessionModuleManager::GetModule(OutOfSessionModuleType type) {
  const Entry entry = QueryModule(type);
  switch (entry.state) {
    case OutOfSessionModuleState::Started:
    case OutOfSessionModuleState::Initialized:
    case OutOfSessionModuleState::FailedToStart:
      return entry.module ? entry.module->GetConsumer() : nullptr;
    case OutOfSessionModuleState::Initializing:
      if (entry.creator == std::this_thread::get_id()) {
        kslogging::Log(kslogging::Critical,
                       L"[Vornick] OutOfSessionModuleManager::GetModule Found dependency circle for module %1% - abort",
                       TypeNumber(type));
      } else {
        kslogging::Log(kslogging::Verbose,
                       L"[Vornick] OutOfSessionModuleManager::GetModule Module %1% is still being created",
                       TypeNumber(type));
      }
      return nullptr;
    case OutOfSessionModuleState::FailedToInitialise:
    case OutOfSessionModuleState::FailedToCreateNoFactory:
      break;
  }
  return nullptr;
}

OutOfSessionModuleStates OutOfSessionModuleManager::StartModules(const std::vector<OutOfSessionModuleType>& types) {
  kslogging::Log(kslogging::Info, L"[Vornick] OutOfSessionModuleManager starting modules");
  OutOfSessionModuleStates result;
  for (const OutOfSessionModuleType type : types) {
    Entry entry = QueryModule(type);
    if (entry.state == OutOfSessionModuleState::Initialized && entry.module) {
      bool started = false;
      try {
        started = entry.module->Start();
      } catch (...) {
        kslogging::Log(kslogging::Error,
                       L"[Vornick] OutOfSessionModuleManager::StartModules Starting module %1% (%2%) failed with an "
                       L"exception: %3%",
                       TypeNumber(type), OutOfSessionModuleTypeToString(type), DescribeCurrentException());
      }
      entry.state = started ? OutOfSessionModuleState::Started : OutOfSessionModuleState::FailedToStart;
      std::lock_guard lock(m_Mutex);
      const auto found = m_Modules.find(type);
      if (found != m_Modules.end() && found->second.module == entry.module) {
        found->second.state = entry.state;
      }
    }
    result.insert_or_assign(type, entry.state);
  }
  return result;
}

void OutOfSessionModuleManager::StopModule(OutOfSessionModuleType type, IOutOfSessionModule& module) {
  const auto logFailure = [type](const wchar_t* what) {
    kslogging::Log(kslogging::Error,
                   L"[Vornick] OutOfSessionModuleManager::ShutdownModules Module %1% (%2%) threw while %3%: %4%",
                   TypeNumber(type), OutOfSessionModuleTypeToString(type), what, DescribeCurrentException());
  };
  // Asked before Stop: a stopped module may no longer know its own.
  std::int64_t grace = 0;
  try {
    grace = module.GetShutdownGraceSeconds();
  } catch (...) {
    logFailure(L"asked for its grace time");
  }
  const std::uint64_t begin = m_Clock->GetMilliseconds();
  try {
    module.Stop();
  } catch (...) {
    logFailure(L"being stopped");
  }
  const std::uint64_t end = m_Clock->GetMilliseconds();
  const std::uint64_t elapsedSeconds = end > begin ? (end - begin) / 1000 : 0;
  // Grace times are whole seconds, so a module is late once it needed a full
  // second more than it asked for. The shutdown watchdog budgets with these
  // values; whoever reads its kill in the log needs to know who overran.
  if (elapsedSeconds > static_cast<std::uint64_t>(grace < 0 ? 0 : grace)) {
    kslogging::Log(kslogging::Warning,
                   L"[Vornick] OutOfSessionModuleManager::ShutdownModules Module %1% (%2%) took %3% ms to stop, "
                   L"more than its grace time of %4% s",
                   TypeNumber(type), OutOfSessionModuleTypeToString(type), end - begin, grace);
  }
}

void OutOfSessionModuleManager::ShutdownModules() {
  kslogging::Log(kslogging::Info, L"[Vornick] OutOfSessionModuleManager shutting down all modules");
  {
    std::lock_guard lock(m_Mutex);
    m_ShuttingDown = true;
  }
  std::optional<OutOfSessionModuleType> previous;
  for (;;) {
    OutOfSessionModuleType type{};
    std::shared_ptr<IOutOfSessionModule> module;
    {
      std::lock_guard lock(m_Mutex);
      auto it = previous ? m_Modules.upper_bound(*previous) : m_Modules.begin();
      while (it != m_Modules.end() && !it->second.module) {
        ++it;
      }
      if (it == m_Modules.end()) {
        break;
      }
      type = it->first;
      module = it->second.module;
    }
    previous = type;
    kslogging::Log(kslogging::Verbose, L"[Vornick] OutOfSessionModuleManager shutdown module %1%",
                   OutOfSessionModuleTypeToString(type));
    StopModule(type, *module);
    {
      std::lock_guard lock(m_Mutex);
      const auto found = m_Modules.find(type);
      if (found != m_Modules.end() && found->second.module == module) {
        found->second.module.reset();
      }
    }
    // Our copy may be the last owner: the module goes here, outside the lock.
    module.reset();
  }
  std::map<OutOfSessionModuleType, Entry> released;
  std::lock_guard lock(m_Mutex);
  released.swap(m_Modules);
  m_ShuttingDown = false;
}

std::int64_t OutOfSessionModuleManager::GetShutdownGraceSeconds() {
  std::vector<std::shared_ptr<IOutOfSessionModule>> modules;
  {
    std::lock_guard lock(m_Mutex);
    for (const auto& [type, entry] : m_Modules) {
      if (entry.module) {
        modules.push_back(entry.module);
      }
    }
  }
  std::int64_t sum = 0;
  for (const auto& module : modules) {
    sum = AddGrace(sum, module->GetShutdownGraceSeconds());
  }
  return sum;
}

OutOfSessionModuleStates OutOfSessionModuleManager::GetModuleStates() {
  OutOfSessionModuleStates states;
  std::lock_guard lock(m_Mutex);
  for (const auto& [type, entry] : m_Modules) {
    states.emplace(type, entry.state);
  }
  return states;
}

}  // namespace ksvornick
