#pragma once

// Turns the callbacks' handshake records into whole handshake messages: one
// record carries exactly one message, nothing is coalesced or fragmented.
// The one-message look-ahead lets a phase look at the next message (an
// optional certificate request) without consuming it.

#include <memory>
#include <mutex>
#include <optional>

#include "base/nn.h"
#include "crypto/lowleveltls/handshake.h"

namespace kslowleveltls::Handshake {

// Used by one phase at a time; the look-ahead is guarded so that a record
// answered on a foreign thread and the next Receive on the strand never
// touch it together.
class MessageTransport final : public IMessageTransport, public std::enable_shared_from_this<MessageTransport> {
 public:
  explicit MessageTransport(ksstd::nn_shared_ptr<ICallbacks> callbacks);
  ~MessageTransport() override;

  MessageTransport(const MessageTransport&) = delete;
  MessageTransport& operator=(const MessageTransport&) = delete;

  ksstd::SignalConnection Send(Messages::Handshake message, SendCompletion completion) override;
  // With a message (or error) in the look-ahead the completion runs before
  // Receive returns, and the returned connection is empty.
  ksstd::SignalConnection Receive(ReceiveCompletion completion) override;
  ksstd::SignalConnection Peek(ReceiveCompletion completion) override;

 private:
  ksstd::nn_shared_ptr<ICallbacks> m_Callbacks;
  std::mutex m_Mutex;
  // Empty: the look-ahead holds nothing.
  std::optional<ksresult::Result<Messages::Handshake>> m_LookAhead;
};

}  // namespace kslowleveltls::Handshake
