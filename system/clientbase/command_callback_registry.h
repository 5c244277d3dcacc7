#pragma once

// Pending result callbacks of commands sent over the inter-process
// connection, keyed by (kind, request number). Each stored callback is
// finished exactly once, by whichever comes first:
//
//   Complete                -> OnResult     the answer arrived
//   its time-out passes     -> OnTimeout
//   CancelForDestinations   -> OnCanceled   a destination process went away
//   CancelAll / destruction -> OnCanceled   the sender shuts down
//   Add under the same key  -> OnCanceled   the earlier request is given up
//                                           (request numbers wrap around)
// or not at all when someone takes it out with Take and finishes it another
// way (for example with OnAccessDenied).
//
// States: open -> CancelAll -> closed, for good. A closed registry refuses
// every Add and finishes the offered callback with OnCanceled at once.
//
// Any thread may call every operation. The mutex guards only the map and
// the closed flag; callbacks always run after it is released, so a callback
// may use the registry again. Time-outs run on the timer factory's pool.

#include "base/timers.h"
#include "system/clientbase/bcommand_callback.h"

#include <cstdint>
#include <memory>

namespace ksclientbase {

class CommandCallbackRegistry {
 public:
  // Time-outs on timers of the process-wide worker pool.
  CommandCallbackRegistry();
  explicit CommandCallbackRegistry(std::unique_ptr<ksasyncwrapper::ISteadyTimerFactory> timerFactory);
  // Runs CancelAll, so that no requester is left waiting.
  ~CommandCallbackRegistry();
  CommandCallbackRegistry(const CommandCallbackRegistry&) = delete;
  CommandCallbackRegistry& operator=(const CommandCallbackRegistry&) = delete;

  // Stores the callback; with a time-out above 0 seconds it is finished with
  // OnTimeout once that has passed unanswered. Returns the key packed as
  // number + kind * 2^32, or 0 when the callback was refused (empty, or the
  // registry is closed). Kind 0 with number 0 also packs to 0, so senders
  // number their requests from 1.
  uint64_t Add(uint8_t kind, uint32_t number, std::shared_ptr<IBCommandCallback> callback,
               uint32_t timeoutSeconds);

  // The stored callback, left in place; null when there is none.
  std::shared_ptr<IBCommandCallback> Find(uint8_t kind, uint32_t number) const;

  // Removes the entry and stops its timer without finishing the callback;
  // null when there is none.
  std::shared_ptr<IBCommandCallback> Take(uint8_t kind, uint32_t number);

  // Takes the entry out and finishes it with OnResult; false when there was
  // none.
  bool Complete(uint8_t kind, uint32_t number, const ksbcommand::BCommand& answer);

  // Finishes with OnCanceled, and removes, every entry of the kind whose
  // destination mask shares a bit with destinationMask.
  void CancelForDestinations(uint8_t kind, uint32_t destinationMask);

  // Finishes every entry with OnCanceled, in key order, and closes the
  // registry.
  void CancelAll();

 private:
  struct State;
  std::shared_ptr<State> m_State;
};

}  // namespace ksclientbase
