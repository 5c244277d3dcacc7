#pragma once

// The server's first phase: waits for the client hello, chooses the cipher
// suite, the key-exchange group and the application protocol by the
// server's own preference order (the first entry of its own list that the
// client also offers), asks at most once for another key share through a
// hello retry request, agrees on the shared secret and answers with the
// server hello. It hands the driver the suite, the transcript (client hello
// and server hello, or message_hash, hello retry request, second client
// hello and server hello), the group, the shared secret, the client's server
// name, the chosen application protocol and the client's signature lists.
//
// A hello retry request only asks for a key share: the server never sends a
// cookie and refuses every client hello that carries one.
//
// The client hello is untrusted input. Besides the codec's own checks the
// phase bounds the whole message (and with it every list and name in it) and
// accepts a server name only when it is empty or names this server.
//
// States: awaiting client hello -> choosing -> (retrying -> awaiting second
// client hello ->) answering -> done or failed. Every failure ends the phase
// with one completion carrying a "LowLevelTLS" error (or the transport's own
// error for a failed send or receive, with "send" or "receive" in front).
//
// The phase runs as a chain of transport callbacks, one operation at a time,
// on whatever thread the transport answers. Callbacks hold weak references:
// destroying the phase silences whatever is pending, and its completion is
// then never called.

#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/nn.h"
#include "base/signal.h"
#include "crypto/lowleveltls/handshake.h"

namespace kslowleveltls::Handshake::Server {

// A client hello travels in one handshake record, whose plaintext never
// exceeds 2^14 bytes; anything longer is refused before it is looked at.
inline constexpr std::size_t kMaxClientHelloSize = 16384;

class KeyExchange final : public IKeyExchange, public std::enable_shared_from_this<KeyExchange> {
 public:
  // Starts waiting for the client hello at once. `ownName` is the name this
  // server answers to (its certificate name): a client hello naming anything
  // else is refused, compared without regard to ASCII case; with an empty
  // `ownName` only client hellos without a server name pass. Errors are
  // reported through `completion`, never thrown; only a provider that lists
  // a suite or group it cannot create breaks the contract.
  static ksstd::nn_shared_ptr<KeyExchange> Create(ksstd::nn_shared_ptr<const Configuration> configuration,
                                                  ksstd::nn_shared_ptr<const Crypto::ICrypto> crypto,
                                                  ksstd::nn_shared_ptr<IMessageTransport> transport,
                                                  PhaseCompletion completion, std::string ownName);

  KeyExchange(ksstd::nn_shared_ptr<const Configuration> configuration,
              ksstd::nn_shared_ptr<const Crypto::ICrypto> crypto, ksstd::nn_shared_ptr<IMessageTransport> transport,
              PhaseCompletion completion, std::string ownName);
  ~KeyExchange() override;

  KeyExchange(const KeyExchange&) = delete;
  KeyExchange& operator=(const KeyExchange&) = delete;

 private:
  using Continuation = void (KeyExchange::*)();

  void Start();
  void Send(const Messages::Handshake& message, Continuation continuation);
  void ReceiveClientHelloCallback(const Messages::Handshake& message);
  void HandleClientHelloInitial(const Messages::Handshake& message);
  void HandleClientHelloRetry(const Messages::Handshake& message);
  bool SelectCipherSuite(const std::vector<Crypto::CipherSuite>& offered);
  bool SelectKeyExchangeGroup(const std::vector<Crypto::NamedGroup>& offered);
  bool SelectApplicationProtocol(const std::vector<std::string>& offered);
  bool IsOwnName(const std::string& name) const;
  void SendServerHello(const Messages::Handshake& message, const Bytes& clientShare);
  void Complete();
  void Fail(ksresult::Error error);
  void AddPending(ksstd::SignalConnection connection);

  ksstd::nn_shared_ptr<const Configuration> m_Configuration;
  ksstd::nn_shared_ptr<const Crypto::ICrypto> m_Crypto;
  ksstd::nn_shared_ptr<IMessageTransport> m_Transport;
  PhaseCompletion m_Completion;
  std::string m_OwnName;
  // Set once a suite is chosen; a client hello arriving after that answers
  // the hello retry request.
  std::optional<Data> m_Data;
  bool m_Completed = false;

  std::mutex m_Mutex;
  // Released only with the phase. Guarded by m_Mutex.
  std::vector<ksstd::SignalConnection> m_PendingOperations;
};

}  // namespace kslowleveltls::Handshake::Server
