#pragma once

// The session handshake between two device IDs: a TLS handshake with
// application protocol "kss0" in which the client must present a
// certificate, then one protected request (client) and answer (server)
// that agree on the session cipher. The record protocol serves only those
// two commands; the result hands over the cipher, the exporter master secret,
// the transcript hash and the fingerprints of both leaf certificates.
//
// States, both sides: created, TLS running, TLS done; then the client sends
// its offer and awaits the answer, the server awaits the offer and sends its
// answer (also when there is no common cipher, failing only after that).
// The completion runs once, on the strand, never inside StartHandshake;
// nothing follows it. Dropping the handle abandons the handshake without a
// completion; there is no timeout here, the caller gives up by dropping it.
//
// Threads: StartHandshake may be called on any thread; every step runs on
// the strand passed in, so the object takes no lock.
//
// The result holds the exporter master secret: never logged.

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/dispatcher.h"
#include "base/nn.h"
#include "base/result.h"
#include "base/signal.h"
#include "crypto/lowleveltls/crypto_provider.h"
#include "crypto/lowleveltls/handshake.h"
#include "crypto/securenetworktls/bcommand_transport.h"
#include "crypto/securenetworktls/certificate_data_manager.h"
#include "crypto/securenetworktls/device_id.h"
#include "crypto/securenetworktls/handshake_transport.h"
#include "crypto/securenetworktls/tls_callbacks.h"

namespace kssecurenetworktls::Protocols {

inline constexpr const char* kSessionApplicationProtocol = "kss0";

// The negotiation commands.
inline constexpr std::uint8_t kSessionCommandClass = 15;
inline constexpr std::uint8_t kSessionCipherRequestType = 100;
inline constexpr std::uint8_t kSessionCipherResponseType = 101;
// Request: the offered identifiers, 4 bytes little-endian each.
inline constexpr std::uint8_t kOfferedCiphersParam = 1;
// Response: a result code (absent or not 4 bytes: success) and the choice.
inline constexpr std::uint8_t kResultParam = 1;
inline constexpr std::uint8_t kChosenCipherParam = 2;
inline constexpr std::uint32_t kResultNoCommonCipher = 2;

// A negotiation record larger than this is refused before decryption.
inline constexpr std::size_t kMaximumSessionRecordLength = 4096;

// Offered by a client and accepted by a server, most preferred first. The
// meaning of an identifier belongs to the session encryption.
inline constexpr std::array<std::uint32_t, 1> SupportedSessionCiphers{4};

// The first of `supported`, in its order, that `offered` holds. `offered` is
// read as 4-byte little-endian values; a trailing partial value is ignored.
std::optional<std::uint32_t> ChooseSessionCipher(const std::uint32_t* supported, std::size_t supportedCount,
                                                 const unsigned char* offered, std::size_t offeredLength);

struct KSSessionResult {
  std::uint32_t sessionCipher = 0;
  Bytes exporterMasterSecret;
  Bytes transcriptHash;
  // "SHA256:" and 43 Base64 characters, of the own and the peer's leaf.
  std::string certificateFingerprint;
  std::string peerCertificateFingerprint;
};

using KSSessionCompletion = std::function<void(ksresult::Result<KSSessionResult>)>;
// A DER certificate to its public-key fingerprint.
using FingerprintFunction = std::function<std::string(const std::vector<unsigned char>&)>;

class IKSSessionHandshake {
 public:
  virtual ~IKSSessionHandshake() = default;
};

class IKSSessionHandshakeFactory {
 public:
  virtual ~IKSSessionHandshakeFactory() = default;
  // `logPrefix` starts every log line. `ownId` is this device's ID (a server
  // refuses a client hello naming another device), `peerId` the ID the
  // peer must prove with its chain.
  virtual ksstd::nn_shared_ptr<IKSSessionHandshake> StartHandshake(
      std::string logPrefix, Certificate::PalliskIDName ownId, Certificate::PalliskIDName peerId,
      kslowleveltls::Endpoint endpoint, ksstd::nn_shared_ptr<ksstd::IDispatcher> strand,
      ksstd::nn_shared_ptr<Records::IHandshakeTransport> transport, KSSessionCompletion completion) const = 0;
};

class KSSessionHandshake final : public IKSSessionHandshake,
                                 public std::enable_shared_from_this<KSSessionHandshake> {
 public:
  // Creates the handshake and posts its start to `strand`. Empty functions
  // end the process.
  static ksstd::nn_shared_ptr<IKSSessionHandshake> Start(
      Certificate::PalliskIDName ownId, Certificate::PalliskIDName peerId, kslowleveltls::Endpoint endpoint,
      ksstd::nn_shared_ptr<ksstd::IDispatcher> strand, ksstd::nn_shared_ptr<Records::IHandshakeTransport> transport,
      ksstd::nn_shared_ptr<const kslowleveltls::Crypto::ICrypto> crypto, LogFunction log,
      KSSessionCompletion completion, CreateTLSHandshakeFunction createHandshake, FingerprintFunction fingerprint);

  KSSessionHandshake(kslowleveltls::Endpoint endpoint, ksstd::nn_shared_ptr<ksstd::IDispatcher> strand,
                     ksstd::nn_shared_ptr<Records::IHandshakeTransport> transport, LogFunction log,
                     KSSessionCompletion completion, CreateTLSHandshakeFunction createHandshake,
                     FingerprintFunction fingerprint);
  ~KSSessionHandshake() override;

 private:
  using Decoder = Utils::BCommandTransport::Decoder;

  // A function that posts its argument to the strand and calls `member` there
  // if this handshake still exists.
  template <typename Argument>
  std::function<void(Argument)> WrapPost(void (KSSessionHandshake::*member)(Argument));

  void TLSStart(const Certificate::PalliskIDName& ownId, const Certificate::PalliskIDName& peerId,
                ksstd::nn_shared_ptr<const kslowleveltls::Crypto::ICrypto> crypto);
  void OnTLSFinished(ksresult::Result<TLSResult> result);
  void StartClient();
  void OnRequestSent(ksresult::Error error);
  void OnResponse(Decoder decoder);
  void StartServer();
  void OnRequest(Decoder decoder);
  void OnResponseSent(ksresult::Error error);
  void Succeed();
  void Fail(const ksresult::Error& error);

  kslowleveltls::Endpoint m_Endpoint;
  ksstd::nn_shared_ptr<ksstd::IDispatcher> m_Strand;
  ksstd::nn_shared_ptr<Records::IHandshakeTransport> m_Transport;
  LogFunction m_Log;
  KSSessionCompletion m_Completion;
  CreateTLSHandshakeFunction m_CreateHandshake;
  FingerprintFunction m_Fingerprint;
  // What the current step waits on; each step replaces it.
  std::variant<ksstd::SignalConnection, ksstd::nn_shared_ptr<kslowleveltls::Handshake::IHandshake>>
      m_PendingOperation;
  std::optional<TLSResult> m_TLSResult;
  std::optional<std::uint32_t> m_SessionCipher;
  bool m_Completed = false;
};

class KSSessionHandshakeFactory final : public IKSSessionHandshakeFactory {
 public:
  // The same provider as the connection handshake's: device-certificate
  // authentication over the two managers and a new random source.
  KSSessionHandshakeFactory(ksstd::nn_shared_ptr<Certificate::ICertificateDataManager> certificateDataManager,
                            ksstd::nn_shared_ptr<Certificate::IVerifyDataManager> verifyDataManager);
  ~KSSessionHandshakeFactory() override;

  ksstd::nn_shared_ptr<IKSSessionHandshake> StartHandshake(
      std::string logPrefix, Certificate::PalliskIDName ownId, Certificate::PalliskIDName peerId,
      kslowleveltls::Endpoint endpoint, ksstd::nn_shared_ptr<ksstd::IDispatcher> strand,
      ksstd::nn_shared_ptr<Records::IHandshakeTransport> transport, KSSessionCompletion completion) const override;

 private:
  ksstd::nn_shared_ptr<const kslowleveltls::Crypto::ICrypto> m_Crypto;
};

}  // namespace kssecurenetworktls::Protocols
