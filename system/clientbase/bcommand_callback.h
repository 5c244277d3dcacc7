#pragma once

// The result function of a command sent over the inter-process connection
// that is answered later. Whoever keeps it pending (the IPC core, a command
// callback registry) calls exactly one of the four result operations:
//
//   OnResult        the answer arrived                 -> (answer, OK)
//   OnTimeout       its time-out passed                -> (empty command, TimeOut)
//   OnCanceled      the destination went away, or the
//                   sender shut down                   -> (empty command, Canceled)
//   OnAccessDenied  the destination refused the sender -> (empty command, AccessDenied)
//
// The operations run the function synchronously on the caller's thread; the
// holder decides when and makes sure only one of them is called.
//
// Everything here is inline: the IPC core uses the same type and links only
// the command record.

#include "wire/bcommand.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>

namespace ksclientbase {

class IBCommandCallback {
 public:
  virtual ~IBCommandCallback() = default;
  virtual void OnTimeout() = 0;
  virtual void OnCanceled() = 0;
  virtual void OnAccessDenied() = 0;
  virtual void OnResult(const ksbcommand::BCommand& answer) = 0;
  // The process types the command was sent to, one bit each.
  virtual uint32_t GetDestinationMask() const = 0;
  // Keeps only the destination bits that are also set in `mask`.
  virtual void MaskDestinations(uint32_t mask) = 0;
};

class BCommandCallback : public IBCommandCallback {
 public:
  enum CallbackResult : uint8_t {
    OK = 0,
    TimeOut = 1,
    Canceled = 2,
    AccessDenied = 3,
  };
  // May be empty: then every result operation does nothing.
  using ResponseCallback = std::function<void(const ksbcommand::BCommand&, CallbackResult)>;

  BCommandCallback(ResponseCallback callback, uint32_t destinationMask)
      : m_Callback(std::move(callback)), m_DestinationMask(destinationMask) {}
  BCommandCallback(const BCommandCallback&) = delete;
  BCommandCallback& operator=(const BCommandCallback&) = delete;

  void OnTimeout() override { Finish(ksbcommand::BCommand(), TimeOut); }
  void OnCanceled() override { Finish(ksbcommand::BCommand(), Canceled); }
  void OnAccessDenied() override { Finish(ksbcommand::BCommand(), AccessDenied); }
  void OnResult(const ksbcommand::BCommand& answer) override { Finish(answer, OK); }

  uint32_t GetDestinationMask() const override { return m_DestinationMask.load(); }
  void MaskDestinations(uint32_t mask) override { m_DestinationMask.fetch_and(mask); }

 private:
  void Finish(const ksbcommand::BCommand& answer, CallbackResult result) const {
    if (m_Callback) {
      m_Callback(answer, result);
    }
  }

  const ResponseCallback m_Callback;
  std::atomic<uint32_t> m_DestinationMask;
};

// "OK", "time out", "canceled", "access denied"; any other value gives
// "unknown result code: " and the value in decimal.
inline std::string CallbackResultToString(BCommandCallback::CallbackResult result) {
  switch (result) {
    case BCommandCallback::OK:
      return "OK";
    case BCommandCallback::TimeOut:
      return "time out";
    case BCommandCallback::Canceled:
      return "canceled";
    case BCommandCallback::AccessDenied:
      return "access denied";
  }
  return "unknown result code: " + std::to_string(static_cast<unsigned>(result));
}

}  // namespace ksclientbase
