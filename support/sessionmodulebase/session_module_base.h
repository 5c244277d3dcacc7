#pragma once

// The base of an in-session module: it owns the module's strand on the
// session's worker pool, one command sender per stream (installed by the
// session's adapter and wrapped by the first function object) and, once
// SetupCommandBroker ran, the module's call handler and the receiver that
// feeds it (wrapped by the second function object).
//
// Lifecycle: constructed -> Start (by the adapter) -> OnStopped -> destroyed.
// The adapter installs the stream senders before Start and delivers received
// commands to GetCommandReceiver().

#include "support/sessionmodulebase/command_broker.h"
#include "support/sessionmodulebase/command_wrappers.h"

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

namespace ksasyncwrapper {
class IIOServiceImpl;
class IStrand;
}  // namespace ksasyncwrapper

namespace kssessionmodulebase {

using StreamType = std::int32_t;

class SessionModuleBase {
 public:
  SessionModuleBase(std::shared_ptr<ksasyncwrapper::IIOServiceImpl> context, SenderWrapperFunction senderWrapper,
                    ReceiverWrapperFunction receiverWrapper);
  virtual ~SessionModuleBase();
  SessionModuleBase(const SessionModuleBase&) = delete;
  SessionModuleBase& operator=(const SessionModuleBase&) = delete;

  virtual std::vector<StreamType> GetStreamTypes() = 0;
  virtual bool Start() = 0;
  virtual bool IsEnabled() { return true; }
  // The base's stop step does nothing.
  virtual void OnStopped() {}

  // Installs the session's sender of a stream, wrapped by the first function
  // object when one was given.
  void SetStreamSender(StreamType streamType, const std::shared_ptr<kscommandbroker::IBCommandSender>& sender);
  // Empty, logged, when the stream has no sender.
  std::shared_ptr<kscommandbroker::IBCommandSender> GetCommandSender(StreamType streamType);
  // Empty before SetupCommandBroker.
  std::shared_ptr<kscommandbroker::IBCommandReceiver> GetCommandReceiver();
  std::shared_ptr<kscommandbroker::RemoteProcedureCallHandler> GetStreamInfo();

 protected:
  bool SetupCommandBroker();
  const std::shared_ptr<ksasyncwrapper::IIOServiceImpl>& GetContext() const { return m_Context; }
  const std::shared_ptr<ksasyncwrapper::IStrand>& GetStrand() const { return m_Strand; }

 private:
  const std::shared_ptr<ksasyncwrapper::IIOServiceImpl> m_Context;
  const std::shared_ptr<ksasyncwrapper::IStrand> m_Strand;
  const SenderWrapperFunction m_SenderWrapper;
  const ReceiverWrapperFunction m_ReceiverWrapper;

  // Shared with the call handler, which may outlive the module by a
  // dispatch that is running.
  struct Senders;
  const std::shared_ptr<Senders> m_Senders;
  std::mutex m_Mutex;
  std::shared_ptr<kscommandbroker::RemoteProcedureCallHandler> m_CallHandler;
  std::shared_ptr<kscommandbroker::IBCommandReceiver> m_Receiver;
};

}  // namespace kssessionmodulebase
