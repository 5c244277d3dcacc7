#pragma once

// The client's first phase: sends the client hello, accepts at most one
// hello retry request (only as a cookie exchange: the client never changes
// its key shares), checks the server hello and agrees on the shared secret.
// It hands the driver the accepted suite, the transcript (client hello
// through server hello, with the synthetic message_hash after a retry), the
// group and the shared secret.
//
// States: sending first hello -> awaiting first reply -> (retrying ->
// awaiting second reply ->) key agreement -> done or failed. Every failure
// ends the phase with one completion carrying a "LowLevelTLS" error (or the
// transport's own error for a failed send or receive).
//
// The phase runs as a chain of transport callbacks, one operation at a time,
// on whatever thread the transport answers. Callbacks hold weak references:
// destroying the phase silences whatever is pending, and its completion is
// then never called.

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <vector>

#include "base/nn.h"
#include "base/signal.h"
#include "crypto/lowleveltls/handshake.h"

namespace kslowleveltls::Handshake {

// The synthetic handshake message that stands for the first client hello in
// the transcript after a hello retry request (RFC 8446 section 4.4.1): type
// 254, a 3-byte length, then the hash of the message's whole bytes made with
// `hashFactory`.
Bytes MakeMessageHash(const std::function<std::unique_ptr<kslowlevelcrypto::IHash>()>& hashFactory,
                      const Messages::Handshake& message);

}  // namespace kslowleveltls::Handshake

namespace kslowleveltls::Handshake::Client {

class KeyExchange final : public IKeyExchange, public std::enable_shared_from_this<KeyExchange> {
 public:
  // Sends the client hello at once. Errors are reported through
  // `completion`, never thrown; only a provider that lists a group or suite
  // it cannot create breaks the contract (std::logic_error).
  static ksstd::nn_shared_ptr<KeyExchange> Create(ksstd::nn_shared_ptr<const Configuration> configuration,
                                                  ksstd::nn_shared_ptr<const Crypto::ICrypto> crypto,
                                                  ksstd::nn_shared_ptr<IMessageTransport> transport,
                                                  PhaseCompletion completion);

  KeyExchange(ksstd::nn_shared_ptr<const Configuration> configuration,
              ksstd::nn_shared_ptr<const Crypto::ICrypto> crypto, ksstd::nn_shared_ptr<IMessageTransport> transport,
              PhaseCompletion completion);
  ~KeyExchange() override;

  KeyExchange(const KeyExchange&) = delete;
  KeyExchange& operator=(const KeyExchange&) = delete;

 private:
  using Continuation = void (KeyExchange::*)(const Messages::Handshake&);

  void SendClientHello();
  void SendAndReceive(const Messages::Handshake& message, Continuation continuation);
  void ClientHelloCallback(const Messages::Handshake& message);
  void RetryClientHello(const Messages::Handshake& message);
  void RetryClientHelloCallback(const Messages::Handshake& message);
  void HandleServerHello(const Messages::Handshake& message);
  bool SelectCipherSuite(Crypto::CipherSuite suite);
  void Complete(ksresult::Result<Data> result);
  void AddPending(ksstd::SignalConnection connection);

  ksstd::nn_shared_ptr<const Configuration> m_Configuration;
  ksstd::nn_shared_ptr<const Crypto::ICrypto> m_Crypto;
  ksstd::nn_shared_ptr<IMessageTransport> m_Transport;
  PhaseCompletion m_Completion;
  // The hello last sent, kept as typed message too so that the second hello
  // differs from the first only by the cookie.
  Messages::Handshake m_ClientHello;
  Messages::ClientHello m_ClientHelloMessage;
  // Secret: never logged.
  std::unordered_map<Crypto::NamedGroup, Bytes> m_PrivateKeys;
  // Set once a suite is accepted; its suite never changes afterwards.
  std::optional<Data> m_Data;
  bool m_Completed = false;

  std::mutex m_Mutex;
  // Released only with the phase. Guarded by m_Mutex.
  std::vector<ksstd::SignalConnection> m_PendingOperations;
};

}  // namespace kslowleveltls::Handshake::Client
