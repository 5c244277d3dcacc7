#pragma once

// Result callbacks of control-center requests that wait for the other side's
// send-callback answer (function 5 of the class-1 type-71 command). Both ends
// of the connection keep one. Each stored callback is called exactly once:
// by its answer, by CancelAll, or by the sender's own failure path.

#include "base/byte_array.h"
#include "wire/bcommand.h"

#include <boost/system/error_code.hpp>

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>

namespace ksconfiguration {

class IPCCallbackMap {
 public:
  using ResultCallback = std::function<void(const boost::system::error_code&, const ksbcommand::BCommand&)>;

  // The new callback ID: 1 for the first, growing; never reused.
  int32_t Add(ResultCallback callback);

  // Runs and forgets the callback stored under `id`; an ID that is not
  // stored does nothing. The callback runs after the map's mutex is
  // released, so it may add new entries.
  void HandleSendCallback(int32_t id, const boost::system::error_code& error, const ksbcommand::BCommand& answer);

  // Reads a received send-callback answer and completes the callback it
  // names. An answer whose payload or error category cannot be read still
  // completes that callback, with "Invalid response" and an empty command.
  void HandleSendCallback(const ksbcommand::BCommand& command);

  // Fails every stored callback, in ID order, with "IPC not available" and
  // an empty command.
  void CancelAll();

  std::size_t Size() const;

 private:
  ResultCallback Take(int32_t id);

  mutable std::mutex m_Mutex;
  int32_t m_LastId = 0;
  std::map<int32_t, ResultCallback> m_Callbacks;
};

// The send-callback answer: class 1, type 71, function 5.
ksbcommand::BCommand MakeSendCallbackAnswer(int32_t id, const boost::system::error_code& error,
                                            const ksstd::ByteArrayTuple& answerBytes);

}  // namespace ksconfiguration
