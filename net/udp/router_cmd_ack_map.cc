#include "net/udp/router_cmd_ack_map.h"

#include <cstdlib>
#include <exception>
#include <map>
#include <utility>
#include <vector>

#include "base/logging.h"
#include "base/timers.h"

namespace ksasiolib {
namespace {

using Key = std::pair<uint32_t, int64_t>;

ksstd::ByteArrayTuple EmptyPayload() { return ksstd::ByteArrayTuple(0, nullptr); }

}  // namespace

// One waiting command. Destroying it destroys its timer, which cancels the
// pending wait.
struct RCmdAckMap::AckMapEntry {
  RouterCmdCompletion completion;
  std::unique_ptr<ksasyncwrapper::ISteadyTimer> timer;
  Key key;
  uint32_t countdown = 0;
};

// Shared with the timers' handlers through weak references, so that a timer
// that fires after the map is gone does nothing.
struct RCmdAckMap::Impl {
  std::unique_ptr<ksasyncwrapper::ISteadyTimerFactory> timerFactory;
  std::size_t maxEntries = 0;
  mutable std::mutex mutex;
  bool shutdown = false;
  std::map<Key, std::shared_ptr<AckMapEntry>> entries;

  void Remove(uint32_t commandId, int64_t targetId, int64_t senderId, uint32_t result, bool useCountdown,
              const ksstd::ByteArrayTuple& payload);
  // Completes `entry` with a timeout if it still waits: a timer whose wait
  // was already queued when its entry ended must not end a later entry
  // registered under the same key.
  void Expire(const std::shared_ptr<AckMapEntry>& entry);
  void CancelAll(bool shutdownFlag);
};

namespace {

void Complete(const RouterCmdCompletion& completion, uint32_t result, int64_t senderId,
              const ksstd::ByteArrayTuple& payload) {
  try {
    completion(result, senderId, payload);
  } catch (const std::exception& e) {
    kslogging::Log(kslogging::Error, L"RCmdAckMap: Completion threw: %1%", e.what());
  } catch (...) {
    kslogging::Log(kslogging::Error, L"RCmdAckMap: Completion threw an unknown exception");
  }
}

}  // namespace

void RCmdAckMap::Impl::Remove(uint32_t commandId, int64_t targetId, int64_t senderId, uint32_t result,
                              bool useCountdown, const ksstd::ByteArrayTuple& payload) {
  std::shared_ptr<AckMapEntry> entry;
  {
    std::unique_lock lock(mutex);
    auto it = entries.find(Key{commandId, targetId});
    if (it == entries.end()) {
      lock.unlock();
      kslogging::Log(kslogging::Info,
                     L"RCmdAckMap::RemoveAckHandler(): AckMapEntry not found, CmdID %1%, TargetID %2%, SenderID: "
                     L"%3%, AckResult: %4%, Payload: %5% Bytes",
                     commandId, targetId, senderId, result, ksstd::ByteArrayTupleSize(payload));
      return;
    }
    if (result != kRouterCmdSuccess) {
      kslogging::Log(kslogging::Verbose,
                     L"RCmdAckMap::RemoveAckHandler(): Sending Failed. CmdID %1%, TargetID %2%, SenderID: %3%, "
                     L"AckResult: %4%, Payload: %5% Bytes",
                     commandId, targetId, senderId, result, ksstd::ByteArrayTupleSize(payload));
      if (useCountdown) {
        AckMapEntry& waiting = *it->second;
        if (waiting.countdown > 0) {
          --waiting.countdown;
        }
        if (waiting.countdown > 0) {
          return;
        }
      }
    }
    entry = std::move(it->second);
    entries.erase(it);
  }
  Complete(entry->completion, result, senderId, payload);
}

void RCmdAckMap::Impl::Expire(const std::shared_ptr<AckMapEntry>& entry) {
  {
    std::lock_guard lock(mutex);
    auto it = entries.find(entry->key);
    if (it == entries.end() || it->second != entry) {
      return;
    }
    entries.erase(it);
  }
  kslogging::Log(kslogging::Verbose,
                 L"RCmdAckMap::RemoveAckHandler(): Sending Failed. CmdID %1%, TargetID %2%, SenderID: %3%, "
                 L"AckResult: %4%, Payload: %5% Bytes",
                 entry->key.first, entry->key.second, 0, static_cast<uint32_t>(kRouterCmdTimeout), 0);
  Complete(entry->completion, kRouterCmdTimeout, 0, EmptyPayload());
}

void RCmdAckMap::Impl::CancelAll(bool shutdownFlag) {
  std::map<Key, std::shared_ptr<AckMapEntry>> cancelled;
  {
    std::lock_guard lock(mutex);
    shutdown = shutdownFlag;
    cancelled.swap(entries);
  }
  const ksstd::ByteArrayTuple empty = EmptyPayload();
  for (auto& [key, entry] : cancelled) {
    Complete(entry->completion, kRouterCmdCancelled, 0, empty);
  }
}

RCmdAckMap::RCmdAckMap(std::unique_ptr<ksasyncwrapper::ISteadyTimerFactory> timerFactory, std::size_t maxEntries)
    : m_Impl(std::make_shared<Impl>()) {
  if (!timerFactory) {
    std::abort();
  }
  m_Impl->timerFactory = std::move(timerFactory);
  m_Impl->maxEntries = maxEntries;
}

RCmdAckMap::~RCmdAckMap() { m_Impl->CancelAll(true); }

void RCmdAckMap::AddAckHandler(uint32_t sequenceNumber, int64_t targetId, uint32_t ackCountdown,
                               std::chrono::milliseconds ackTimeout, RouterCmdCompletion completion) {
  if (!completion) {
    std::abort();
  }
  auto entry = std::make_shared<AckMapEntry>();
  entry->completion = std::move(completion);
  entry->key = Key{sequenceNumber, targetId};
  entry->countdown = ackCountdown;

  uint32_t refusal = 0;
  {
    std::lock_guard lock(m_Impl->mutex);
    if (m_Impl->shutdown) {
      refusal = kRouterCmdCancelled;
    } else if (m_Impl->entries.count(entry->key) != 0) {
      refusal = kRouterCmdUnknownError;
      kslogging::Log(kslogging::Error, L"RCmdAckMap::AddAckHandler(): Insert failed, CommandID: %1%, TargetID: %2%",
                     sequenceNumber, targetId);
    } else if (m_Impl->entries.size() >= m_Impl->maxEntries) {
      refusal = kRouterCmdUnknownError;
      kslogging::Log(kslogging::Error,
                     L"RCmdAckMap::AddAckHandler(): Too many waiting commands (%1%), CommandID: %2%, TargetID: %3%",
                     m_Impl->entries.size(), sequenceNumber, targetId);
    } else {
      entry->timer = m_Impl->timerFactory->Create();
      m_Impl->entries.emplace(entry->key, entry);
    }
  }
  if (refusal != 0) {
    Complete(entry->completion, refusal, 0, EmptyPayload());
    return;
  }

  // The entry may already have ended on another thread; `entry` keeps its
  // timer alive until the wait is queued, and dropping it then cancels it.
  entry->timer->ExpiresAfter(ackTimeout);
  std::weak_ptr<Impl> weakImpl = m_Impl;
  std::weak_ptr<AckMapEntry> weakEntry = entry;
  entry->timer->AsyncWait([weakImpl, weakEntry](const boost::system::error_code& error) {
    if (error) {
      return;
    }
    auto impl = weakImpl.lock();
    auto waiting = weakEntry.lock();
    if (impl && waiting) {
      impl->Expire(waiting);
    }
  });
}

void RCmdAckMap::RemoveAckHandler(uint32_t commandId, int64_t targetId, int64_t senderId, uint32_t result,
                                  const ksstd::ByteArrayTuple& payload) {
  m_Impl->Remove(commandId, targetId, senderId, result, true, payload);
}

void RCmdAckMap::RemoveAckHandler(uint32_t commandId, int64_t targetId, int64_t senderId, uint32_t result,
                                  bool useCountdown, const ksstd::ByteArrayTuple& payload) {
  m_Impl->Remove(commandId, targetId, senderId, result, useCountdown, payload);
}

void RCmdAckMap::SetShutdown(bool shutdown) { m_Impl->CancelAll(shutdown); }

std::size_t RCmdAckMap::WaitingCount() const {
  std::lock_guard lock(m_Impl->mutex);
  return m_Impl->entries.size();
}

void OutstandingAckTracker::Increment() {
  std::lock_guard lock(m_Mutex);
  ++m_Count;
}

void OutstandingAckTracker::Decrement() {
  std::function<void()> whenIdle;
  {
    std::lock_guard lock(m_Mutex);
    if (m_Count == 0) {
      kslogging::Log(kslogging::Error, L"OutstandingAckTracker::Decrement(): Nothing outstanding");
      return;
    }
    if (--m_Count == 0) {
      whenIdle = std::move(m_WhenIdle);
      m_WhenIdle = nullptr;
    }
  }
  if (whenIdle) {
    whenIdle();
  }
}

void OutstandingAckTracker::WhenIdle(std::function<void()> whenIdle) {
  {
    std::lock_guard lock(m_Mutex);
    if (m_Count != 0) {
      m_WhenIdle = std::move(whenIdle);
      return;
    }
  }
  if (whenIdle) {
    whenIdle();
  }
}

int OutstandingAckTracker::Outstanding() const {
  std::lock_guard lock(m_Mutex);
  return m_Count;
}

}  // namespace ksasiolib
