#pragma once

// The engine's outside world on the secure network: handshake messages travel
// as records over a handshake transport, in the clear until the engine
// installs traffic secrets and protected from then on, and a finished
// handshake becomes the record protocol for all later traffic.
//
// States, per direction: no key (records pass unchanged), handshake keys
// (epoch 0), application keys (epoch 1). Epochs only go up; the engine
// installs 0 then 1 in each direction. HandshakeFinished moves both
// application-key states into the record protocol, after which the callbacks
// carry no more records.
//
// Lifetime and threads: owned by a std::shared_ptr (std::make_shared); the
// engine handshake keeps it alive. Completions handed to the transport hold
// it only weakly: a record that arrives after it is gone reaches nobody. No
// lock is taken; the engine's strand serialises the operations, and the
// transport's receive completion touches only the read state while the
// engine, between phases, has no receive outstanding. The owner's completion
// is called once per handshake, from HandshakeFinished only.
//
// Traffic secrets and record contents are never logged; log lines name only
// epochs, suite codes and error texts.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/dispatcher.h"
#include "base/logging.h"
#include "base/nn.h"
#include "base/result.h"
#include "base/signal.h"
#include "crypto/lowleveltls/crypto_provider.h"
#include "crypto/lowleveltls/handshake.h"
#include "crypto/securenetworktls/handshake_transport.h"
#include "crypto/securenetworktls/records.h"

namespace kssecurenetworktls::Protocols {

using Bytes = std::vector<unsigned char>;

// Takes a level and a line; the handshake driver's version adds its prefix.
using LogFunction = std::function<void(kslogging::LogLevel, std::string)>;

// What a successful handshake hands to its owner. Holds the exporter master
// secret: never logged.
struct TLSResult {
  bool clientAuthentication = false;
  Bytes transcriptHash;
  Bytes exporterMasterSecret;
  std::string applicationProtocol;
  // DER, leaf first; empty when none was sent.
  std::vector<Bytes> certificateChain;
  // DER, leaf first; empty when the peer sent none.
  std::vector<Bytes> peerCertificateChain;
  // Built from the application traffic keys; never null in a result.
  std::shared_ptr<Records::IProtocol> protocol;
};

using TLSCompletion = std::function<void(ksresult::Result<TLSResult>)>;

class TLSCallbacks final : public kslowleveltls::Handshake::ICallbacks,
                           public std::enable_shared_from_this<TLSCallbacks> {
 public:
  using DecrypterFactory = std::function<ksstd::nn<std::unique_ptr<Records::IDecrypter>>(
      const kslowleveltls::Crypto::ICipherSuite& suite, const Bytes& secret)>;
  using EncrypterFactory = std::function<ksstd::nn<std::unique_ptr<Records::IEncrypter>>(
      const kslowleveltls::Crypto::ICipherSuite& suite, const Bytes& secret)>;
  using ProtocolFactory = std::function<ksstd::nn<std::unique_ptr<Records::IProtocol>>(
      ksstd::nn<std::unique_ptr<const Records::IDecrypter>> decrypter,
      ksstd::nn<std::unique_ptr<Records::IEncrypter>> encrypter)>;

  // Every function must be set; an empty one ends the process.
  TLSCallbacks(ksstd::nn_shared_ptr<const kslowleveltls::Crypto::ICrypto> crypto,
               ksstd::nn_shared_ptr<Records::IHandshakeTransport> transport, LogFunction log,
               TLSCompletion completion, DecrypterFactory decrypterFactory, EncrypterFactory encrypterFactory,
               ProtocolFactory protocolFactory);
  ~TLSCallbacks() override;

  TLSCallbacks(const TLSCallbacks&) = delete;
  TLSCallbacks& operator=(const TLSCallbacks&) = delete;

  // The suite must be one the provider knows and the epoch must be above the
  // installed one; the engine guarantees both, so either violation ends the
  // process. The read sequence number starts again at 0.
  void SetReadSecret(std::uint8_t keyEpoch, kslowleveltls::Crypto::CipherSuite suite, const Bytes& secret) override;
  void SetWriteSecret(std::uint8_t keyEpoch, kslowleveltls::Crypto::CipherSuite suite, const Bytes& secret) override;
  // `done` runs exactly once, whether the alert went out or not, also when
  // these callbacks are gone by then (unless the connection is dropped).
  ksstd::SignalConnection SendAlertRecord(kslowleveltls::ErrorCode code, std::function<void()> done) override;
  // An encryption failure is reported to `completion` at once, nothing is
  // sent and the returned connection is empty.
  ksstd::SignalConnection SendHandshakeRecord(Bytes bytes,
                                              std::function<void(const ksresult::Error&)> completion) override;
  // Alerts, undecryptable records and records of any type but handshake come
  // back as errors; every record received under a key uses up one sequence
  // number, also one that fails to decrypt.
  ksstd::SignalConnection ReceiveHandshakeRecord(std::function<void(ksresult::Result<Bytes>)> completion) override;
  // On success both directions must be at application keys (else the
  // process ends); they move into the record protocol of the result.
  void HandshakeFinished(ksresult::Result<kslowleveltls::Handshake::HandshakeResult> outcome) override;

 private:
  struct ReadState {
    std::uint8_t keyEpoch = 0;
    std::unique_ptr<Records::IDecrypter> decrypter;
    std::uint64_t sequenceNumber = 0;
  };
  struct WriteState {
    std::uint8_t keyEpoch = 0;
    std::unique_ptr<Records::IEncrypter> encrypter;
  };

  ksstd::SignalConnection SendRecord(const Bytes& bytes, std::uint8_t contentType,
                                     std::function<void(ksresult::Error)> completion);
  // The transport's answer turned into what the engine expects.
  ksresult::Result<Bytes> OnRecord(ksresult::Result<Records::Payload> received);
  std::shared_ptr<const kslowleveltls::Crypto::ICipherSuite> Suite(kslowleveltls::Crypto::CipherSuite suite) const;

  ksstd::nn_shared_ptr<const kslowleveltls::Crypto::ICrypto> m_Crypto;
  ksstd::nn_shared_ptr<Records::IHandshakeTransport> m_Transport;
  LogFunction m_Log;
  TLSCompletion m_Completion;
  DecrypterFactory m_DecrypterFactory;
  EncrypterFactory m_EncrypterFactory;
  ProtocolFactory m_ProtocolFactory;
  std::optional<ReadState> m_ReadState;
  std::optional<WriteState> m_WriteState;
};

// Creates the engine handshake of `endpoint`'s side together with its
// callbacks, using the record layer's own decrypter, encrypter and protocol
// factories. `ownName` is the certificate name of the own device: a server
// refuses a client hello that names anything else (a client sends the
// configuration's server name instead and ignores it). The engine keeps the
// callbacks alive; the caller keeps the returned handshake alive, and
// dropping it abandons the handshake without a completion. The completion may
// run on any thread.
ksstd::nn_shared_ptr<kslowleveltls::Handshake::IHandshake> CreateTLSHandshake(
    kslowleveltls::Endpoint endpoint, ksstd::nn_shared_ptr<ksstd::IDispatcher> strand,
    ksstd::nn_shared_ptr<const kslowleveltls::Handshake::Configuration> configuration,
    ksstd::nn_shared_ptr<const kslowleveltls::Crypto::ICrypto> crypto,
    ksstd::nn_shared_ptr<Records::IHandshakeTransport> transport, LogFunction log, TLSCompletion completion,
    std::string ownName);

// The signature the handshake drivers hold, so that tests can replace the
// engine.
using CreateTLSHandshakeFunction = std::function<decltype(CreateTLSHandshake)>;

}  // namespace kssecurenetworktls::Protocols
