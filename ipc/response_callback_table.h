#pragma once

// Pending answers to IPC requests: each request that expects an answer
// leaves a callback here under (kind, request number) until the answer
// arrives, its time-out passes, its destination process leaves or the IPC
// object closes. Each registered callback is finished once, by the table or
// by whoever takes it out.

#include "base/timers.h"
#include "wire/bcommand.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

namespace ksclientbase {

class BCommandCallback {
 public:
  enum CallbackResult : int32_t {
    OK = 0,
    TimeOut = 1,
    Canceled = 2,
    AccessDenied = 3,
  };
  using ResponseCallback = std::function<void(const ksbcommand::BCommand&, CallbackResult)>;

  // destinationMask: one bit per process type the request went to.
  BCommandCallback(ResponseCallback callback, uint32_t destinationMask);
  virtual ~BCommandCallback() = default;
  BCommandCallback(const BCommandCallback&) = delete;
  BCommandCallback& operator=(const BCommandCallback&) = delete;

  // Each calls the callback, with an empty command unless an answer is
  // given, and does nothing when the callback is empty.
  virtual void OnTimeOut();
  virtual void OnCancel();
  virtual void OnAccessDenied();
  virtual void OnDeliver(const ksbcommand::BCommand& answer);

  virtual uint32_t GetDestinationMask() const;
  // Clears the given bits; the mask only ever loses bits.
  virtual void ClearDestinationBits(uint32_t bits);

 private:
  void Finish(const ksbcommand::BCommand& answer, CallbackResult result) const;

  ResponseCallback m_Callback;
  std::atomic<uint32_t> m_DestinationMask;
};

// "OK", "time out", "canceled", "access denied", or "unknown result code: N".
std::string CallbackResultToString(int32_t result);

// One per IPC object. Callbacks are always called outside the table's mutex,
// so a callback may use the table again (send a follow-up request).
class IPCResponseCallbackTable {
 public:
  // Time-outs run on timers of the process-wide shared pool.
  IPCResponseCallbackTable();
  explicit IPCResponseCallbackTable(std::unique_ptr<ksasyncwrapper::ISteadyTimerFactory> timerFactory);
  // Closes the table: pending callbacks are finished with Canceled.
  ~IPCResponseCallbackTable();
  IPCResponseCallbackTable(const IPCResponseCallbackTable&) = delete;
  IPCResponseCallbackTable& operator=(const IPCResponseCallbackTable&) = delete;

  // Stores the callback under (kind, requestNumber). With a time-out above 0
  // the entry is taken out and finished with TimeOut when it passes. On a
  // closed table the callback is finished with Canceled at once. A callback
  // still stored under the same key is finished with Canceled, so that its
  // caller is not left waiting. A null callback is ignored.
  void Register(uint8_t kind, int32_t requestNumber, std::shared_ptr<BCommandCallback> callback,
                uint32_t timeoutSeconds);

  // Removes the entry and stops its timer without finishing the callback;
  // null when there is none. For callers that finish it some other way (a
  // refusal of the request).
  std::shared_ptr<BCommandCallback> TakeOut(uint8_t kind, int32_t requestNumber);

  // Takes the entry out and delivers the answer to it (OK); false when there
  // was none.
  bool TakeOutAndDeliver(uint8_t kind, int32_t requestNumber, const ksbcommand::BCommand& answer);

  // Finishes with Canceled, and removes, every entry of the kind whose
  // destination mask shares a bit with processTypeMask.
  void CancelForProcess(uint8_t kind, uint32_t processTypeMask);

  // Finishes every entry with Canceled, empties the table and refuses
  // further registrations.
  void Close();

  bool IsClosed() const;
  std::size_t Size() const;

 private:
  struct State;
  std::shared_ptr<State> m_State;
};

}  // namespace ksclientbase
