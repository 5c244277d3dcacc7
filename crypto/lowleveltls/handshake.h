#pragma once

// What the parts of one TLS 1.3 handshake hand to each other: the
// configuration, the record that travels from phase to phase, the outcome,
// and the interfaces between the driver, its phases, the message transport
// and the callbacks through which the engine reaches the outside world.
//
// Phase order, the same on both sides: key exchange, server parameters,
// server authentication, client authentication. The driver installs traffic
// secrets between them and never looks at a message itself.
//
// Threads: a handshake runs on its caller's strand. The callbacks may answer
// on any thread; phases forward to the driver only through completions that
// re-post onto the strand. Every asynchronous completion holds weak
// references only, so releasing a handle abandons its work silently.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/nn.h"
#include "base/result.h"
#include "base/signal.h"
#include "crypto/lowlevel/hash.h"
#include "crypto/lowleveltls/crypto_provider.h"
#include "crypto/lowleveltls/error.h"
#include "crypto/lowleveltls/messages.h"
#include "crypto/lowleveltls/wire_codes.h"

namespace kslowleveltls::Handshake {

using Bytes = std::vector<unsigned char>;

// Whether a server asks the client for a certificate.
enum class ClientAuthenticationRequired : bool { No = false, Yes = true };

// Shared and immutable while a handshake runs.
struct Configuration {
  Configuration(std::string expectedPeerName, std::vector<std::string> protocols,
                ClientAuthenticationRequired clientAuthentication)
      : serverName(std::move(expectedPeerName)),
        applicationProtocols(std::move(protocols)),
        clientAuthenticationRequired(clientAuthentication) {}

  // The expected peer name: the client sends it as server name, both sides
  // check the peer's certificate chain against it.
  std::string serverName;
  // Most preferred first.
  std::vector<std::string> applicationProtocols;
  ClientAuthenticationRequired clientAuthenticationRequired;
};

// The running transcript hash: every handshake message sent or received,
// whole and in wire order. Reading the digest leaves the running state alone.
using TranscriptHash = kslowlevelcrypto::IHash;

// The record the phases hand to each other, moved from one to the next. The
// key exchange creates it; each later phase extends it. Copies share the
// transcript hash. Holds secrets: never logged.
struct Data {
  // For an accepted suite: a new transcript of the suite's hash, every other
  // member empty.
  Data(Crypto::CipherSuite code, ksstd::nn_shared_ptr<const Crypto::ICipherSuite> suiteObject)
      : cipherSuite(code), suite(std::move(suiteObject).as_nullable()), transcript(suite->CreateHash()) {}

  Crypto::CipherSuite cipherSuite;
  std::shared_ptr<const Crypto::ICipherSuite> suite;
  std::shared_ptr<TranscriptHash> transcript;
  Crypto::NamedGroup group{};
  Bytes sharedSecret;
  Bytes clientHandshakeTrafficSecret;
  Bytes serverHandshakeTrafficSecret;
  Bytes clientApplicationTrafficSecret;
  Bytes serverApplicationTrafficSecret;
  Bytes exporterMasterSecret;
  // Only the server fills it, from the client hello.
  std::string serverName;
  std::string applicationProtocol;
  bool clientAuthentication = false;
  Bytes certificateRequestContext;
  std::vector<Crypto::SignatureScheme> peerSignatureAlgorithms;
  std::vector<Crypto::SignatureScheme> peerSignatureAlgorithmsCert;
  Bytes privateKeyId;
  // DER certificates, leaf first.
  std::vector<Bytes> certificateChain;
  std::vector<Bytes> peerCertificateChain;
};

// What a successful handshake reports.
struct HandshakeResult {
  bool clientAuthentication = false;
  // The transcript digest when the last phase completed.
  Bytes handshakeHash;
  Bytes exporterMasterSecret;
  std::string applicationProtocol;
  std::vector<Bytes> certificateChain;
  std::vector<Bytes> peerCertificateChain;
};

// Key epochs of SetReadSecret and SetWriteSecret.
inline constexpr std::uint8_t kHandshakeKeys = 0;
inline constexpr std::uint8_t kApplicationKeys = 1;

// The outside world of one handshake. Completions given to it are never
// empty; each returned connection keeps its completion registered, and
// releasing it means the completion must not run any more. Completions may
// run on any thread, but never inside the call that registered them.
class ICallbacks {
 public:
  virtual ~ICallbacks() = default;
  // Installs the key for records received from now on.
  virtual void SetReadSecret(std::uint8_t keyEpoch, Crypto::CipherSuite suite, const Bytes& secret) = 0;
  // Installs the key for records sent from now on.
  virtual void SetWriteSecret(std::uint8_t keyEpoch, Crypto::CipherSuite suite, const Bytes& secret) = 0;
  // Sends the alert record for `code` (error.h's AlertForError).
  virtual ksstd::SignalConnection SendAlertRecord(ErrorCode code, std::function<void()> completion) = 0;
  // `bytes` is one whole handshake message.
  virtual ksstd::SignalConnection SendHandshakeRecord(Bytes bytes,
                                                      std::function<void(const ksresult::Error&)> completion) = 0;
  // Delivers the plaintext of the next handshake record.
  virtual ksstd::SignalConnection ReceiveHandshakeRecord(
      std::function<void(ksresult::Result<Bytes>)> completion) = 0;
  // The final outcome; called once per handshake, on its strand.
  virtual void HandshakeFinished(ksresult::Result<HandshakeResult> outcome) = 0;
};

// Whole handshake messages over the callbacks' records, one message per
// record, with a look-ahead of one message.
class IMessageTransport {
 public:
  using SendCompletion = std::function<void(const ksresult::Error&)>;
  using ReceiveCompletion = std::function<void(const ksresult::Result<Messages::Handshake>&)>;

  virtual ~IMessageTransport() = default;
  // Sends the message's wire bytes unchanged.
  virtual ksstd::SignalConnection Send(Messages::Handshake message, SendCompletion completion) = 0;
  // The next message, or the error that stands in its place. A message (or
  // error) left by Peek is delivered at once, before Receive returns.
  virtual ksstd::SignalConnection Receive(ReceiveCompletion completion) = 0;
  // Like Receive, but what it delivers is delivered again by the next
  // Receive or Peek.
  virtual ksstd::SignalConnection Peek(ReceiveCompletion completion) = 0;
};

// Lifetime handles: destroying one abandons its pending work, and its
// completion is then never called.
class IHandshake {
 public:
  virtual ~IHandshake() = default;
};
class IKeyExchange {
 public:
  virtual ~IKeyExchange() = default;
};
class IServerParameters {
 public:
  virtual ~IServerParameters() = default;
};
class IServerAuthentication {
 public:
  virtual ~IServerAuthentication() = default;
};
class IClientAuthentication {
 public:
  virtual ~IClientAuthentication() = default;
};

// Called at most once per phase: the extended data, or the error that ended
// the phase.
using PhaseCompletion = std::function<void(ksresult::Result<Data>)>;

// Makes the phases of one side. Creating a phase starts its work at once;
// the phases that take `data` move it out.
class IPhases {
 public:
  virtual ~IPhases() = default;
  virtual Endpoint GetEndpoint() const = 0;
  virtual ksstd::nn_shared_ptr<IKeyExchange> CreateKeyExchange(ksstd::nn_shared_ptr<IMessageTransport> transport,
                                                               PhaseCompletion completion) = 0;
  virtual ksstd::nn_shared_ptr<IServerParameters> CreateServerParameters(
      Data& data, ksstd::nn_shared_ptr<IMessageTransport> transport, PhaseCompletion completion) = 0;
  virtual ksstd::nn_shared_ptr<IServerAuthentication> CreateServerAuthentication(
      Data& data, ksstd::nn_shared_ptr<IMessageTransport> transport, PhaseCompletion completion) = 0;
  virtual ksstd::nn_shared_ptr<IClientAuthentication> CreateClientAuthentication(
      Data& data, ksstd::nn_shared_ptr<IMessageTransport> transport, PhaseCompletion completion) = 0;
};

}  // namespace kslowleveltls::Handshake
