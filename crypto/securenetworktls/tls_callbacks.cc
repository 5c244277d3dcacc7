#include "crypto/securenetworktls/tls_callbacks.h"

#include <cstdlib>
#include <utility>

#include "crypto/lowleveltls/error.h"
#include "crypto/lowleveltls/phases.h"
#include "crypto/securenetworktls/error.h"

namespace kssecurenetworktls::Protocols {

namespace {

using kslowleveltls::Crypto::CipherSuite;

// A broken promise of the engine, never something a peer can cause.
void Require(bool condition) {
  if (!condition) {
    std::abort();
  }
}

std::string SecretLine(const char* direction, std::uint8_t keyEpoch, CipherSuite suite) {
  return std::string("set ") + direction + " secret " + std::to_string(keyEpoch) + " using cipher suite " +
         std::to_string(static_cast<unsigned>(suite));
}

}  // namespace

TLSCallbacks::TLSCallbacks(ksstd::nn_shared_ptr<const kslowleveltls::Crypto::ICrypto> crypto,
                           ksstd::nn_shared_ptr<Records::IHandshakeTransport> transport, LogFunction log,
                           TLSCompletion completion, DecrypterFactory decrypterFactory,
                           EncrypterFactory encrypterFactory, ProtocolFactory protocolFactory)
    : m_Crypto(std::move(crypto)),
      m_Transport(std::move(transport)),
      m_Log(std::move(log)),
      m_Completion(std::move(completion)),
      m_DecrypterFactory(std::move(decrypterFactory)),
      m_EncrypterFactory(std::move(encrypterFactory)),
      m_ProtocolFactory(std::move(protocolFactory)) {
  Require(m_Log && m_Completion && m_DecrypterFactory && m_EncrypterFactory && m_ProtocolFactory);
}

TLSCallbacks::~TLSCallbacks() = default;

std::shared_ptr<const kslowleveltls::Crypto::ICipherSuite> TLSCallbacks::Suite(CipherSuite suite) const {
  std::shared_ptr<const kslowleveltls::Crypto::ICipherSuite> object = m_Crypto->CreateCipherSuite(suite);
  // The engine passes only a suite it negotiated with this very provider.
  Require(object != nullptr);
  return object;
}

void TLSCallbacks::SetReadSecret(std::uint8_t keyEpoch, CipherSuite suite, const Bytes& secret) {
  Require(!m_ReadState || keyEpoch > m_ReadState->keyEpoch);
  m_Log(kslogging::Verbose, SecretLine("read", keyEpoch, suite));
  auto decrypter = m_DecrypterFactory(*Suite(suite), secret);
  m_ReadState.emplace(ReadState{keyEpoch, std::move(decrypter).as_nullable(), 0});
}

void TLSCallbacks::SetWriteSecret(std::uint8_t keyEpoch, CipherSuite suite, const Bytes& secret) {
  Require(!m_WriteState || keyEpoch > m_WriteState->keyEpoch);
  m_Log(kslogging::Verbose, SecretLine("write", keyEpoch, suite));
  auto encrypter = m_EncrypterFactory(*Suite(suite), secret);
  m_WriteState.emplace(WriteState{keyEpoch, std::move(encrypter).as_nullable()});
}

ksstd::SignalConnection TLSCallbacks::SendRecord(const Bytes& bytes, std::uint8_t contentType,
                                                 std::function<void(ksresult::Error)> completion) {
  if (!m_WriteState) {
    // Hellos, and alerts before any key exists, go out as they are.
    return m_Transport->SendRecord(bytes, contentType, std::move(completion));
  }
  ksresult::Result<Records::ProtectedRecord> record = m_WriteState->encrypter->Encrypt(bytes, contentType);
  if (record.HasError()) {
    completion(ksresult::Error::WithContext(record.GetError(), "encryption failed"));
    return {};
  }
  // The peer numbers records by arrival; the number itself does not travel.
  const Records::Payload& payload = record.Value().payload;
  return m_Transport->SendRecord(payload.fragment, payload.contentType, std::move(completion));
}

ksstd::SignalConnection TLSCallbacks::SendHandshakeRecord(Bytes bytes,
                                                          std::function<void(const ksresult::Error&)> completion) {
  m_Log(kslogging::Debug, "send handshake record");
  return SendRecord(bytes, Records::kContentTypeHandshake,
                    [completion = std::move(completion)](ksresult::Error error) { completion(error); });
}

ksstd::SignalConnection TLSCallbacks::SendAlertRecord(kslowleveltls::ErrorCode code, std::function<void()> done) {
  m_Log(kslogging::Verbose, "send alert record for error " + std::to_string(static_cast<int>(code)));
  std::weak_ptr<TLSCallbacks> weakSelf = weak_from_this();
  return SendRecord(kslowleveltls::AlertForError(code), Records::kContentTypeAlert,
                    [weakSelf, done = std::move(done)](ksresult::Error error) {
                      if (error.Code().failed()) {
                        if (auto self = weakSelf.lock()) {
                          self->m_Log(kslogging::Info, "send alert record failed: " + error.ToString());
                        }
                      }
                      done();
                    });
}

ksstd::SignalConnection TLSCallbacks::ReceiveHandshakeRecord(
    std::function<void(ksresult::Result<Bytes>)> completion) {
  m_Log(kslogging::Debug, "receive handshake record");
  std::weak_ptr<TLSCallbacks> weakSelf = weak_from_this();
  return m_Transport->ReceiveRecord(
      [weakSelf, completion = std::move(completion)](ksresult::Result<Records::Payload> received) {
        auto self = weakSelf.lock();
        if (!self) {
          return;
        }
        ksresult::Result<Bytes> record = self->OnRecord(std::move(received));
        // The engine re-posts to its strand; nothing of ours is touched after.
        self.reset();
        completion(std::move(record));
      });
}

ksresult::Result<Bytes> TLSCallbacks::OnRecord(ksresult::Result<Records::Payload> received) {
  if (received.HasError()) {
    return std::move(received).TakeError();
  }
  Records::Payload payload = std::move(received).Value();
  if (m_ReadState) {
    // A record that fails still uses up its number, so the next one is not
    // read under a number that was already tried.
    const std::uint64_t sequenceNumber = m_ReadState->sequenceNumber++;
    ksresult::Result<Records::Payload> plain =
        m_ReadState->decrypter->Decrypt(sequenceNumber, payload.fragment, payload.contentType);
    if (plain.HasError()) {
      return ksresult::Error::WithContext(plain.GetError(), "decryption failed");
    }
    payload = std::move(plain).Value();
  }
  ksresult::Error alert = Records::CheckForAlert(payload);
  if (alert.Code().failed()) {
    return alert;
  }
  if (payload.contentType != Records::kContentTypeHandshake) {
    return kslowleveltls::MakeError(kslowleveltls::ErrorCode::UnexpectedMessage,
                                    "unexpected message type: " + std::to_string(payload.contentType));
  }
  return std::move(payload.fragment);
}

void TLSCallbacks::HandshakeFinished(ksresult::Result<kslowleveltls::Handshake::HandshakeResult> outcome) {
  if (outcome.HasError()) {
    ksresult::Error error = outcome.GetError();
    if (error.Code().category() == kslowleveltls::Category()) {
      error = MakeError(ErrorCode::TLSError, error);
    }
    m_Completion(ksresult::Error::WithContext(error, "handshake failed"));
    return;
  }
  std::optional<ReadState> readState = std::exchange(m_ReadState, std::nullopt);
  std::optional<WriteState> writeState = std::exchange(m_WriteState, std::nullopt);
  Require(readState && writeState && readState->keyEpoch == kslowleveltls::Handshake::kApplicationKeys &&
          writeState->keyEpoch == kslowleveltls::Handshake::kApplicationKeys);

  kslowleveltls::Handshake::HandshakeResult& value = outcome.Value();
  TLSResult result;
  result.clientAuthentication = value.clientAuthentication;
  result.transcriptHash = std::move(value.handshakeHash);
  result.exporterMasterSecret = std::move(value.exporterMasterSecret);
  result.applicationProtocol = std::move(value.applicationProtocol);
  result.certificateChain = std::move(value.certificateChain);
  result.peerCertificateChain = std::move(value.peerCertificateChain);
  result.protocol = m_ProtocolFactory(
                        ksstd::nn<std::unique_ptr<const Records::IDecrypter>>(ksstd::i_promise_i_checked_for_null,
                                                                              std::move(readState->decrypter)),
                        ksstd::nn<std::unique_ptr<Records::IEncrypter>>(ksstd::i_promise_i_checked_for_null,
                                                                        std::move(writeState->encrypter)))
                        .as_nullable();
  m_Completion(std::move(result));
}

ksstd::nn_shared_ptr<kslowleveltls::Handshake::IHandshake> CreateTLSHandshake(
    kslowleveltls::Endpoint endpoint, ksstd::nn_shared_ptr<ksstd::IDispatcher> strand,
    ksstd::nn_shared_ptr<const kslowleveltls::Handshake::Configuration> configuration,
    ksstd::nn_shared_ptr<const kslowleveltls::Crypto::ICrypto> crypto,
    ksstd::nn_shared_ptr<Records::IHandshakeTransport> transport, LogFunction log, TLSCompletion completion,
    std::string ownName) {
  auto callbacks = ksstd::nn_make_shared<TLSCallbacks>(
      crypto, std::move(transport), std::move(log), std::move(completion), &Records::CreateDecrypter,
      &Records::CreateEncrypter, &Records::CreateProtocol);
  return kslowleveltls::Handshake::CreateHandshake(endpoint, std::move(strand), std::move(configuration),
                                                   std::move(crypto), std::move(callbacks), std::move(ownName));
}

}  // namespace kssecurenetworktls::Protocols
