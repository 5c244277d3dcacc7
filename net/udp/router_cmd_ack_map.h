#pragma once

// The map of router commands sent by this device that wait for their
// acknowledgements, and the counter of acknowledgements a relay handler still
// has to send.
//
// RCmdAckMap: one entry per waiting command, keyed by (sequence number of the
// command's last chunk, target ID). An entry ends in exactly one call of its
// completion, with one RouterCmdResult code:
//   - an acknowledgement or a send handler's report (RemoveAckHandler with
//     the countdown): a success ends it at once; every other result first
//     counts the entry's countdown down and ends it when that reaches 0, so
//     that each of N routes can report a failure before the sender hears it;
//   - a result without the countdown (keep-alive send failure): ends it;
//   - its timer: kRouterCmdTimeout;
//   - SetShutdown (either flag) or destruction of the map: kRouterCmdCancelled;
//   - refused at registration: kRouterCmdCancelled while shut down,
//     kRouterCmdUnknownError for a key that already waits (the waiting entry
//     stays) or when the map already holds its maximum of entries. A refused
//     completion runs before AddAckHandler returns.
// A result for a key that does not wait (already completed, timed out, never
// registered) is logged and ignored.
//
// States: Accepting (from construction) <-> ShutDown via SetShutdown(flag);
// both transitions cancel every waiting entry. Destruction cancels the rest.
//
// Threads: every member may be called from any thread. One mutex guards the
// entries and the flag; completions run after it is released, on the thread
// that produced the result (the caller of RemoveAckHandler / SetShutdown, or
// the timer's worker). A completion may call back into the map. Exceptions
// thrown by a completion are caught and logged.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include "base/byte_array.h"
#include "net/transport/router_command_relay.h"
#include "net/udp/router_cmd.h"

namespace ksasyncwrapper {
class ISteadyTimerFactory;
}

namespace ksasiolib {

class RCmdAckMap final : public IRouterCmdAckRegistry, public IRCmdAckMap {
 public:
  // Enough for every command a busy device has in flight; a sender that
  // stops receiving acknowledgements cannot grow the map beyond this.
  static constexpr std::size_t kDefaultMaxEntries = 16384;

  // Every entry's timer comes from `timerFactory` (must not be null).
  explicit RCmdAckMap(std::unique_ptr<ksasyncwrapper::ISteadyTimerFactory> timerFactory,
                      std::size_t maxEntries = kDefaultMaxEntries);
  // Completes every waiting entry with kRouterCmdCancelled.
  ~RCmdAckMap() override;
  RCmdAckMap(const RCmdAckMap&) = delete;
  RCmdAckMap& operator=(const RCmdAckMap&) = delete;

  // Waits `ackTimeout` for the results of (sequenceNumber, targetId).
  // `ackCountdown`: how many non-success results end the entry (0 and 1 both
  // mean the first). `completion` must not be empty.
  void AddAckHandler(uint32_t sequenceNumber, int64_t targetId, uint32_t ackCountdown,
                     std::chrono::milliseconds ackTimeout, RouterCmdCompletion completion) override;

  // With the countdown.
  void RemoveAckHandler(uint32_t commandId, int64_t targetId, int64_t senderId, uint32_t result,
                        const ksstd::ByteArrayTuple& payload) override;
  void RemoveAckHandler(uint32_t commandId, int64_t targetId, int64_t senderId, uint32_t result,
                        bool useCountdown, const ksstd::ByteArrayTuple& payload);

  // Sets the flag and cancels every waiting entry. While set, new entries
  // complete at once with kRouterCmdCancelled.
  void SetShutdown(bool shutdown);

  std::size_t WaitingCount() const;

 private:
  struct AckMapEntry;
  struct Impl;
  std::shared_ptr<Impl> m_Impl;
};

// Acknowledgements still being sent by one relay handler, and what to do once
// there are none. Any thread; the idle callable runs outside the lock, on the
// thread of the last Decrement (or of WhenIdle when already idle).
class OutstandingAckTracker {
 public:
  void Increment();
  // A Decrement without a matching Increment is logged and ignored.
  void Decrement();
  // Runs `whenIdle` at once when nothing is outstanding; otherwise keeps it
  // (replacing a kept one) for the Decrement that reaches 0.
  void WhenIdle(std::function<void()> whenIdle);
  int Outstanding() const;

 private:
  mutable std::mutex m_Mutex;
  int m_Count = 0;
  std::function<void()> m_WhenIdle;
};

}  // namespace ksasiolib
