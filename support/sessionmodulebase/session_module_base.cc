#include "support/sessionmodulebase/session_module_base.h"

#include "base/log_format.h"
#include "base/strand.h"

#include <utility>

namespace kssessionmodulebase {

struct SessionModuleBase::Senders {
  std::shared_ptr<kscommandbroker::IBCommandSender> Get(StreamType streamType) {
    std::lock_guard lock(mutex);
    const auto it = senders.find(streamType);
    return it == senders.end() ? nullptr : it->second;
  }

  std::mutex mutex;
  std::map<StreamType, std::shared_ptr<kscommandbroker::IBCommandSender>> senders;
};

SessionModuleBase::SessionModuleBase(std::shared_ptr<ksasyncwrapper::IIOServiceImpl> context,
                                     SenderWrapperFunction senderWrapper, ReceiverWrapperFunction receiverWrapper)
    : m_Context(std::move(context)),
      m_Strand(std::make_shared<ksasyncwrapper::AsioStrand>(*m_Context)),
      m_SenderWrapper(std::move(senderWrapper)),
      m_ReceiverWrapper(std::move(receiverWrapper)),
      m_Senders(std::make_shared<Senders>()) {}

SessionModuleBase::~SessionModuleBase() = default;

void SessionModuleBase::SetStreamSender(StreamType streamType,
                                        const std::shared_ptr<kscommandbroker::IBCommandSender>& sender) {
  std::shared_ptr<kscommandbroker::IBCommandSender> installed = sender;
  if (sender && m_SenderWrapper) {
    installed = m_SenderWrapper(sender);
  }
  std::lock_guard lock(m_Senders->mutex);
  m_Senders->senders[streamType] = std::move(installed);
}

std::shared_ptr<kscommandbroker::IBCommandSender> SessionModuleBase::GetCommandSender(StreamType streamType) {
  auto sender = m_Senders->Get(streamType);
  if (!sender) {
    kslogging::Log(kslogging::Error, L"SessionModuleBase: Command sender not available for stream type %1%",
                   streamType);
  }
  return sender;
}

std::shared_ptr<kscommandbroker::IBCommandReceiver> SessionModuleBase::GetCommandReceiver() {
  std::lock_guard lock(m_Mutex);
  return m_Receiver;
}

std::shared_ptr<kscommandbroker::RemoteProcedureCallHandler> SessionModuleBase::GetStreamInfo() {
  std::lock_guard lock(m_Mutex);
  return m_CallHandler;
}

bool SessionModuleBase::SetupCommandBroker() {
  const std::vector<StreamType> streams = GetStreamTypes();
  const StreamType replyStream = streams.empty() ? 0 : streams.front();
  auto handler = std::make_shared<kscommandbroker::RemoteProcedureCallHandler>(
      [senders = m_Senders, replyStream] { return senders->Get(replyStream); });
  std::shared_ptr<kscommandbroker::IBCommandReceiver> receiver =
      std::make_shared<kscommandbroker::DispatchingCommandReceiver>(m_Strand, handler);
  if (m_ReceiverWrapper) {
    receiver = m_ReceiverWrapper(receiver);
  }
  std::lock_guard lock(m_Mutex);
  m_CallHandler = std::move(handler);
  m_Receiver = std::move(receiver);
  return true;
}

}  // namespace kssessionmodulebase
