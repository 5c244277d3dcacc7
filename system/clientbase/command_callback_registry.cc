#include "system/clientbase/command_callback_registry.h"

#include "base/log_format.h"

#include <chrono>
#include <exception>
#include <map>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace ksclientbase {

namespace {

// Ordered by kind first, then by number.
using RegistryKey = std::pair<uint8_t, uint32_t>;

uint64_t PackRegistryKey(const RegistryKey& key) {
  return static_cast<uint64_t>(key.second) + (static_cast<uint64_t>(key.first) << 32);
}

struct RegistryEntry {
  std::shared_ptr<IBCommandCallback> callback;
  std::unique_ptr<ksasyncwrapper::ISteadyTimer> timer;
  // A timer that has already fired cannot be cancelled, so its handler may
  // still come after the entry was answered and its key reused; the serial
  // tells the entry it was started for.
  uint64_t serial = 0;

  void StopTimer() {
    if (timer) {
      timer->Cancel();
    }
  }
};

// The callbacks belong to the requesters; one that throws must neither keep
// the others from being finished nor escape into a timer's worker.
template <typename Finish>
void FinishRegistryCallback(const wchar_t* operation, Finish&& finish) {
  try {
    finish();
  } catch (const std::exception& e) {
    kslogging::Log(kslogging::Error, L"CommandCallbackRegistry::%1%: callback threw: %2%", operation, e.what());
  } catch (...) {
    kslogging::Log(kslogging::Error, L"CommandCallbackRegistry::%1%: callback threw", operation);
  }
}

void CancelRegistryEntries(std::vector<RegistryEntry>& entries, const wchar_t* operation) {
  for (RegistryEntry& entry : entries) {
    entry.StopTimer();
  }
  for (RegistryEntry& entry : entries) {
    FinishRegistryCallback(operation, [&] { entry.callback->OnCanceled(); });
  }
}

}  // namespace

struct CommandCallbackRegistry::State {
  explicit State(std::unique_ptr<ksasyncwrapper::ISteadyTimerFactory> factory) : timerFactory(std::move(factory)) {}

  // Caller holds mutex. The entry leaves the map so that it (and with it the
  // requester's callback) is destroyed after the mutex is released.
  std::optional<RegistryEntry> TakeLocked(const RegistryKey& key) {
    auto found = entries.find(key);
    if (found == entries.end()) {
      return std::nullopt;
    }
    RegistryEntry entry = std::move(found->second);
    entries.erase(found);
    return entry;
  }

  std::optional<RegistryEntry> Take(const RegistryKey& key) {
    std::optional<RegistryEntry> entry;
    {
      std::lock_guard lock(mutex);
      entry = TakeLocked(key);
    }
    if (entry) {
      entry->StopTimer();
    }
    return entry;
  }

  void Expire(const RegistryKey& key, uint64_t serial) {
    std::optional<RegistryEntry> entry;
    {
      std::lock_guard lock(mutex);
      auto found = entries.find(key);
      if (found == entries.end() || found->second.serial != serial) {
        return;
      }
      entry = TakeLocked(key);
    }
    FinishRegistryCallback(L"Expire", [&] { entry->callback->OnTimeout(); });
  }

  const std::unique_ptr<ksasyncwrapper::ISteadyTimerFactory> timerFactory;
  mutable std::mutex mutex;
  std::map<RegistryKey, RegistryEntry> entries;
  uint64_t nextSerial = 1;
  bool closed = false;
};

CommandCallbackRegistry::CommandCallbackRegistry()
    : CommandCallbackRegistry(
          std::make_unique<ksasyncwrapper::AsioSteadyTimerFactory>(ksasyncwrapper::GetBasicIOService())) {}

CommandCallbackRegistry::CommandCallbackRegistry(std::unique_ptr<ksasyncwrapper::ISteadyTimerFactory> timerFactory)
    : m_State(std::make_shared<State>(std::move(timerFactory))) {}

CommandCallbackRegistry::~CommandCallbackRegistry() { CancelAll(); }

uint64_t CommandCallbackRegistry::Add(uint8_t kind, uint32_t number, std::shared_ptr<IBCommandCallback> callback,
                                      uint32_t timeoutSeconds) {
  if (!callback) {
    kslogging::Log(kslogging::Error, L"CommandCallbackRegistry::Add: no callback for request %1% of kind %2%", number,
                   static_cast<unsigned>(kind));
    return 0;
  }
  const RegistryKey key(kind, number);
  std::optional<RegistryEntry> replaced;
  bool closed = false;
  {
    std::lock_guard lock(m_State->mutex);
    closed = m_State->closed;
    if (!closed) {
      replaced = m_State->TakeLocked(key);
      RegistryEntry entry;
      entry.callback = callback;
      entry.serial = m_State->nextSerial++;
      if (timeoutSeconds > 0) {
        entry.timer = m_State->timerFactory->Create();
        entry.timer->ExpiresAfter(std::chrono::seconds(timeoutSeconds));
        // Wait handlers never run inside AsyncWait, so this one cannot meet
        // the mutex held here.
        entry.timer->AsyncWait([weakState = std::weak_ptr<State>(m_State), key,
                                serial = entry.serial](const boost::system::error_code& error) {
          if (error) {
            return;  // stopped: answered, taken or cancelled
          }
          if (auto state = weakState.lock()) {
            state->Expire(key, serial);
          }
        });
      }
      m_State->entries.emplace(key, std::move(entry));
    }
  }
  if (closed) {
    FinishRegistryCallback(L"Add", [&] { callback->OnCanceled(); });
    return 0;
  }
  if (replaced) {
    kslogging::Log(kslogging::Warning,
                   L"CommandCallbackRegistry::Add: request %1% of kind %2% was still waiting for its answer; "
                   L"cancelling it",
                   number, static_cast<unsigned>(kind));
    replaced->StopTimer();
    FinishRegistryCallback(L"Add", [&] { replaced->callback->OnCanceled(); });
  }
  return PackRegistryKey(key);
}

std::shared_ptr<IBCommandCallback> CommandCallbackRegistry::Find(uint8_t kind, uint32_t number) const {
  std::lock_guard lock(m_State->mutex);
  auto found = m_State->entries.find(RegistryKey(kind, number));
  return found == m_State->entries.end() ? nullptr : found->second.callback;
}

std::shared_ptr<IBCommandCallback> CommandCallbackRegistry::Take(uint8_t kind, uint32_t number) {
  std::optional<RegistryEntry> entry = m_State->Take(RegistryKey(kind, number));
  return entry ? std::move(entry->callback) : nullptr;
}

bool CommandCallbackRegistry::Complete(uint8_t kind, uint32_t number, const ksbcommand::BCommand& answer) {
  std::optional<RegistryEntry> entry = m_State->Take(RegistryKey(kind, number));
  if (!entry) {
    return false;
  }
  FinishRegistryCallback(L"Complete", [&] { entry->callback->OnResult(answer); });
  return true;
}

void CommandCallbackRegistry::CancelForDestinations(uint8_t kind, uint32_t destinationMask) {
  // The masks are read outside the mutex: they belong to the callbacks.
  std::vector<std::pair<RegistryKey, std::shared_ptr<IBCommandCallback>>> candidates;
  {
    std::lock_guard lock(m_State->mutex);
    for (auto it = m_State->entries.lower_bound(RegistryKey(kind, 0));
         it != m_State->entries.end() && it->first.first == kind; ++it) {
      candidates.emplace_back(it->first, it->second.callback);
    }
  }
  std::vector<RegistryEntry> cancelled;
  for (const auto& [key, callback] : candidates) {
    if ((callback->GetDestinationMask() & destinationMask) == 0) {
      continue;
    }
    // Only the entry that was looked at: meanwhile it may have been answered
    // (it must not hear twice) or its key reused by a new request.
    std::lock_guard lock(m_State->mutex);
    auto found = m_State->entries.find(key);
    if (found != m_State->entries.end() && found->second.callback == callback) {
      cancelled.push_back(std::move(found->second));
      m_State->entries.erase(found);
    }
  }
  CancelRegistryEntries(cancelled, L"CancelForDestinations");
}

void CommandCallbackRegistry::CancelAll() {
  std::vector<RegistryEntry> cancelled;
  {
    std::lock_guard lock(m_State->mutex);
    m_State->closed = true;
    cancelled.reserve(m_State->entries.size());
    for (auto& [key, entry] : m_State->entries) {
      cancelled.push_back(std::move(entry));
    }
    m_State->entries.clear();
  }
  CancelRegistryEntries(cancelled, L"CancelAll");
}

}  // namespace ksclientbase
