#include "ipc/response_callback_table.h"

#include "base/log_format.h"

#include <exception>
#include <optional>
#include <vector>

namespace ksclientbase {

BCommandCallback::BCommandCallback(ResponseCallback callback, uint32_t destinationMask)
    : m_Callback(std::move(callback)), m_DestinationMask(destinationMask) {}

void BCommandCallback::OnTimeOut() { Finish(ksbcommand::BCommand(), TimeOut); }
void BCommandCallback::OnCancel() { Finish(ksbcommand::BCommand(), Canceled); }
void BCommandCallback::OnAccessDenied() { Finish(ksbcommand::BCommand(), AccessDenied); }
void BCommandCallback::OnDeliver(const ksbcommand::BCommand& answer) { Finish(answer, OK); }

uint32_t BCommandCallback::GetDestinationMask() const { return m_DestinationMask.load(); }

void BCommandCallback::ClearDestinationBits(uint32_t bits) { m_DestinationMask.fetch_and(~bits); }

void BCommandCallback::Finish(const ksbcommand::BCommand& answer, CallbackResult result) const {
  if (m_Callback) {
    m_Callback(answer, result);
  }
}

std::string CallbackResultToString(int32_t result) {
  switch (result) {
    case BCommandCallback::OK:
      return "OK";
    case BCommandCallback::TimeOut:
      return "time out";
    case BCommandCallback::Canceled:
      return "canceled";
    case BCommandCallback::AccessDenied:
      return "access denied";
    default:
      return "unknown result code: " + std::to_string(result);
  }
}

namespace {

using Key = std::pair<uint8_t, int32_t>;

struct Entry {
  std::shared_ptr<BCommandCallback> callback;
  std::unique_ptr<ksasyncwrapper::ISteadyTimer> timer;
  // Tells a late time-out of an earlier registration under the same key
  // from the entry's own.
  uint64_t serial = 0;
};

// Callbacks belong to other components; one that throws must neither stop
// the others from being finished nor escape into a timer's worker.
template <typename Finish>
void FinishGuarded(const char* operation, Finish&& finish) {
  try {
    finish();
  } catch (const std::exception& e) {
    kslogging::Log(kslogging::Error, L"IPCResponseCallbackTable::%1%: response callback threw: %2%", operation,
                   e.what());
  } catch (...) {
    kslogging::Log(kslogging::Error, L"IPCResponseCallbackTable::%1%: response callback threw", operation);
  }
}

void CancelAll(std::vector<Entry>& entries, const char* operation) {
  for (Entry& entry : entries) {
    if (entry.timer) {
      entry.timer->Cancel();
    }
  }
  for (Entry& entry : entries) {
    FinishGuarded(operation, [&] { entry.callback->OnCancel(); });
  }
}

}  // namespace

struct IPCResponseCallbackTable::State {
  explicit State(std::unique_ptr<ksasyncwrapper::ISteadyTimerFactory> factory)
      : timerFactory(std::move(factory)) {}

  // Caller holds mutex.
  std::optional<Entry> TakeOutLocked(const Key& key) {
    auto found = entries.find(key);
    if (found == entries.end()) {
      return std::nullopt;
    }
    Entry entry = std::move(found->second);
    entries.erase(found);
    return entry;
  }

  void OnTimer(const Key& key, uint64_t serial) {
    std::optional<Entry> entry;
    {
      std::lock_guard lock(mutex);
      auto found = entries.find(key);
      if (found == entries.end() || found->second.serial != serial) {
        // Answered or cancelled while the expiry was on its way.
        return;
      }
      entry = TakeOutLocked(key);
    }
    FinishGuarded("TimeOut", [&] { entry->callback->OnTimeOut(); });
  }

  std::unique_ptr<ksasyncwrapper::ISteadyTimerFactory> timerFactory;
  mutable std::mutex mutex;
  std::map<Key, Entry> entries;
  uint64_t nextSerial = 1;
  bool closed = false;
};

IPCResponseCallbackTable::IPCResponseCallbackTable()
    : IPCResponseCallbackTable(
          std::make_unique<ksasyncwrapper::AsioSteadyTimerFactory>(ksasyncwrapper::GetBasicIOService())) {}

IPCResponseCallbackTable::IPCResponseCallbackTable(std::unique_ptr<ksasyncwrapper::ISteadyTimerFactory> timerFactory)
    : m_State(std::make_shared<State>(std::move(timerFactory))) {}

IPCResponseCallbackTable::~IPCResponseCallbackTable() { Close(); }

void IPCResponseCallbackTable::Register(uint8_t kind, int32_t requestNumber,
                                        std::shared_ptr<BCommandCallback> callback, uint32_t timeoutSeconds) {
  if (!callback) {
    kslogging::Log(kslogging::Error, L"IPCResponseCallbackTable::Register: no callback for request %1%",
                   requestNumber);
    return;
  }
  const Key key(kind, requestNumber);
  std::optional<Entry> displaced;
  bool closed = false;
  {
    std::lock_guard lock(m_State->mutex);
    closed = m_State->closed;
    if (!closed) {
      displaced = m_State->TakeOutLocked(key);
      Entry entry;
      entry.callback = callback;
      entry.serial = m_State->nextSerial++;
      if (timeoutSeconds > 0) {
        entry.timer = m_State->timerFactory->Create();
        entry.timer->ExpiresAfter(std::chrono::seconds(timeoutSeconds));
        // The handler never runs inside AsyncWait, so it cannot meet the
        // mutex held here.
        entry.timer->AsyncWait([weakState = std::weak_ptr<State>(m_State), key,
                                serial = entry.serial](const boost::system::error_code& error) {
          if (error) {
            return;
          }
          if (auto state = weakState.lock()) {
            state->OnTimer(key, serial);
          }
        });
      }
      m_State->entries.emplace(key, std::move(entry));
    }
  }
  if (closed) {
    FinishGuarded("Register", [&] { callback->OnCancel(); });
    return;
  }
  if (displaced) {
    // Request numbers wrap around; an entry that is still here would
    // otherwise never be finished.
    kslogging::Log(kslogging::Warning,
                   L"IPCResponseCallbackTable::Register: request %1% of kind %2% was still waiting for an answer",
                   requestNumber, static_cast<unsigned>(kind));
    if (displaced->timer) {
      displaced->timer->Cancel();
    }
    FinishGuarded("Register", [&] { displaced->callback->OnCancel(); });
  }
}

std::shared_ptr<BCommandCallback> IPCResponseCallbackTable::TakeOut(uint8_t kind, int32_t requestNumber) {
  std::optional<Entry> entry;
  {
    std::lock_guard lock(m_State->mutex);
    entry = m_State->TakeOutLocked(Key(kind, requestNumber));
  }
  if (!entry) {
    return nullptr;
  }
  if (entry->timer) {
    entry->timer->Cancel();
  }
  return entry->callback;
}

bool IPCResponseCallbackTable::TakeOutAndDeliver(uint8_t kind, int32_t requestNumber,
                                                 const ksbcommand::BCommand& answer) {
  auto callback = TakeOut(kind, requestNumber);
  if (!callback) {
    return false;
  }
  FinishGuarded("TakeOutAndDeliver", [&] { callback->OnDeliver(answer); });
  return true;
}

void IPCResponseCallbackTable::CancelForProcess(uint8_t kind, uint32_t processTypeMask) {
  std::vector<Entry> cancelled;
  {
    std::lock_guard lock(m_State->mutex);
    for (auto it = m_State->entries.begin(); it != m_State->entries.end();) {
      if (it->first.first == kind && (it->second.callback->GetDestinationMask() & processTypeMask) != 0) {
        cancelled.push_back(std::move(it->second));
        it = m_State->entries.erase(it);
      } else {
        ++it;
      }
    }
  }
  CancelAll(cancelled, "CancelForProcess");
}

void IPCResponseCallbackTable::Close() {
  std::vector<Entry> cancelled;
  {
    std::lock_guard lock(m_State->mutex);
    m_State->closed = true;
    for (auto& [key, entry] : m_State->entries) {
      cancelled.push_back(std::move(entry));
    }
    m_State->entries.clear();
  }
  CancelAll(cancelled, "Close");
}

bool IPCResponseCallbackTable::IsClosed() const {
  std::lock_guard lock(m_State->mutex);
  return m_State->closed;
}

std::size_t IPCResponseCallbackTable::Size() const {
  std::lock_guard lock(m_State->mutex);
  return m_State->entries.size();
}

}  // namespace ksclientbase
