#include "crypto/lowleveltls/message_transport.h"

#include <utility>

namespace kslowleveltls::Handshake {

MessageTransport::MessageTransport(ksstd::nn_shared_ptr<ICallbacks> callbacks) : m_Callbacks(std::move(callbacks)) {}

MessageTransport::~MessageTransport() = default;

ksstd::SignalConnection MessageTransport::Send(Messages::Handshake message, SendCompletion completion) {
  return m_Callbacks->SendHandshakeRecord(message.GetBytes(), std::move(completion));
}

ksstd::SignalConnection MessageTransport::Receive(ReceiveCompletion completion) {
  std::optional<ksresult::Result<Messages::Handshake>> buffered;
  {
    std::lock_guard lock(m_Mutex);
    buffered.swap(m_LookAhead);
  }
  if (buffered) {
    completion(*buffered);
    return {};
  }
  // Decoding is stateless, so the record's answer needs nothing of the
  // transport and may arrive after it is gone.
  return m_Callbacks->ReceiveHandshakeRecord(
      [completion = std::move(completion)](ksresult::Result<Bytes> record) {
        if (record.HasError()) {
          completion(ksresult::Result<Messages::Handshake>(std::move(record).TakeError()));
          return;
        }
        completion(Messages::Handshake::Deserialize(std::move(record).Value()));
      });
}

ksstd::SignalConnection MessageTransport::Peek(ReceiveCompletion completion) {
  std::weak_ptr<MessageTransport> weakSelf = weak_from_this();
  return Receive([weakSelf, completion = std::move(completion)](const ksresult::Result<Messages::Handshake>& result) {
    if (auto self = weakSelf.lock()) {
      std::lock_guard lock(self->m_Mutex);
      self->m_LookAhead.emplace(result);
    }
    completion(result);
  });
}

}  // namespace kslowleveltls::Handshake
