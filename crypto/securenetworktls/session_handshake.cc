#include "crypto/securenetworktls/session_handshake.h"

#include <algorithm>
#include <cstdlib>
#include <string>
#include <utility>

#include "crypto/securenetworktls/certificate.h"
#include "crypto/securenetworktls/connection_handshake.h"
#include "crypto/securenetworktls/error.h"

namespace kssecurenetworktls::Protocols {

namespace {

void RequireConfigured(bool condition) {
  if (!condition) {
    std::abort();
  }
}

std::uint32_t LoadLittleEndian32(const unsigned char* bytes) {
  return static_cast<std::uint32_t>(bytes[0]) | static_cast<std::uint32_t>(bytes[1]) << 8 |
         static_cast<std::uint32_t>(bytes[2]) << 16 | static_cast<std::uint32_t>(bytes[3]) << 24;
}

// The 4-byte little-endian value of a parameter, when it is exactly 4 bytes.
std::optional<std::uint32_t> ParamUInt32(const ksbcommand::BCommand& command, std::uint8_t id) {
  const ksbcommand::ParamValue* value = command.FindParam(id);
  if (value == nullptr || value->Length() != 4) {
    return std::nullopt;
  }
  return LoadLittleEndian32(value->Data());
}

// The same offer for every handshake of the process.
const ksbcommand::BCommand& SessionCipherRequest() {
  static const ksbcommand::BCommand request = [] {
    ksbcommand::BCommand command(kSessionCipherRequestType, kSessionCommandClass);
    std::vector<unsigned char> offered;
    for (std::uint32_t cipher : SupportedSessionCiphers) {
      for (int shift = 0; shift < 32; shift += 8) {
        offered.push_back(static_cast<unsigned char>(cipher >> shift));
      }
    }
    command.SetParam(kOfferedCiphersParam, offered.data(), offered.size());
    return command;
  }();
  return request;
}

ksresult::Error ProtocolError(const std::string& text) {
  return MakeError(ErrorCode::ApplicationProtocolError, text);
}

}  // namespace

std::optional<std::uint32_t> ChooseSessionCipher(const std::uint32_t* supported, std::size_t supportedCount,
                                                 const unsigned char* offered, std::size_t offeredLength) {
  // Walked in place: the peer's list is never copied, whatever its length.
  const std::size_t values = offeredLength / 4;
  for (std::size_t s = 0; s < supportedCount; ++s) {
    for (std::size_t i = 0; i < values; ++i) {
      if (LoadLittleEndian32(offered + 4 * i) == supported[s]) {
        return supported[s];
      }
    }
  }
  return std::nullopt;
}

ksstd::nn_shared_ptr<IKSSessionHandshake> KSSessionHandshake::Start(
    Certificate::PalliskIDName ownId, Certificate::PalliskIDName peerId, kslowleveltls::Endpoint endpoint,
    ksstd::nn_shared_ptr<ksstd::IDispatcher> strand, ksstd::nn_shared_ptr<Records::IHandshakeTransport> transport,
    ksstd::nn_shared_ptr<const kslowleveltls::Crypto::ICrypto> crypto, LogFunction log,
    KSSessionCompletion completion, CreateTLSHandshakeFunction createHandshake, FingerprintFunction fingerprint) {
  auto handshake = ksstd::nn_make_shared<KSSessionHandshake>(endpoint, strand, std::move(transport), std::move(log),
                                                             std::move(completion), std::move(createHandshake),
                                                             std::move(fingerprint));
  std::weak_ptr<KSSessionHandshake> weakHandshake = handshake.as_nullable();
  strand->Post(ksstd::MakeDispatcherFunction([weakHandshake, ownId, peerId, crypto] {
    if (auto self = weakHandshake.lock()) {
      self->TLSStart(ownId, peerId, crypto);
    }
  }));
  return handshake;
}

KSSessionHandshake::KSSessionHandshake(kslowleveltls::Endpoint endpoint,
                                       ksstd::nn_shared_ptr<ksstd::IDispatcher> strand,
                                       ksstd::nn_shared_ptr<Records::IHandshakeTransport> transport, LogFunction log,
                                       KSSessionCompletion completion, CreateTLSHandshakeFunction createHandshake,
                                       FingerprintFunction fingerprint)
    : m_Endpoint(endpoint),
      m_Strand(std::move(strand)),
      m_Transport(std::move(transport)),
      m_Log(std::move(log)),
      m_Completion(std::move(completion)),
      m_CreateHandshake(std::move(createHandshake)),
      m_Fingerprint(std::move(fingerprint)) {
  RequireConfigured(m_Log && m_Completion && m_CreateHandshake && m_Fingerprint);
}

KSSessionHandshake::~KSSessionHandshake() = default;

template <typename Argument>
std::function<void(Argument)> KSSessionHandshake::WrapPost(void (KSSessionHandshake::*member)(Argument)) {
  std::weak_ptr<KSSessionHandshake> weakSelf = weak_from_this();
  std::shared_ptr<ksstd::IDispatcher> strand = m_Strand.as_nullable();
  return [weakSelf, strand, member](Argument argument) {
    auto held = std::make_shared<Argument>(std::move(argument));
    strand->Post(ksstd::MakeDispatcherFunction([weakSelf, member, held] {
      if (auto self = weakSelf.lock()) {
        ((*self).*member)(std::move(*held));
      }
    }));
  };
}

void KSSessionHandshake::TLSStart(const Certificate::PalliskIDName& ownId, const Certificate::PalliskIDName& peerId,
                                  ksstd::nn_shared_ptr<const kslowleveltls::Crypto::ICrypto> crypto) {
  m_Log(kslogging::Info, "start TLS handshake");
  // The session keys must belong to two proven devices: the client always
  // shows its chain, and both ends check the peer's against its device ID.
  auto configuration = ksstd::nn_make_shared<const kslowleveltls::Handshake::Configuration>(
      Certificate::PalliskIDToFqdn(peerId), std::vector<std::string>{kSessionApplicationProtocol},
      kslowleveltls::Handshake::ClientAuthenticationRequired::Yes);
  m_PendingOperation = m_CreateHandshake(m_Endpoint, m_Strand, configuration, std::move(crypto), m_Transport, m_Log,
                                         WrapPost(&KSSessionHandshake::OnTLSFinished),
                                         Certificate::PalliskIDToFqdn(ownId));
}

void KSSessionHandshake::OnTLSFinished(ksresult::Result<TLSResult> result) {
  if (result.HasError()) {
    Fail(ksresult::Error(result.GetError(), "TLS"));
    return;
  }
  m_TLSResult = std::move(result).Value();
  // The engine accepts no other protocol than the configured one.
  RequireConfigured(m_TLSResult->applicationProtocol == kSessionApplicationProtocol &&
                    m_TLSResult->protocol != nullptr);
  if (m_Endpoint == kslowleveltls::Endpoint::Client) {
    m_Log(kslogging::Info, "start session client handshake");
    StartClient();
  } else {
    m_Log(kslogging::Info, "start session server handshake");
    StartServer();
  }
}

void KSSessionHandshake::StartClient() {
  m_PendingOperation = Utils::BCommandTransport::Send(m_Transport, *m_TLSResult->protocol, SessionCipherRequest(),
                                                      WrapPost(&KSSessionHandshake::OnRequestSent));
}

void KSSessionHandshake::OnRequestSent(ksresult::Error error) {
  if (error.Code().failed()) {
    Fail(ksresult::Error(error, "session handshake"));
    return;
  }
  m_PendingOperation = Utils::BCommandTransport::Receive(m_Transport, WrapPost(&KSSessionHandshake::OnResponse),
                                                         kMaximumSessionRecordLength);
}

void KSSessionHandshake::OnResponse(Decoder decoder) {
  // The answer is the first record the client reads under the application
  // keys.
  ksresult::Result<ksbcommand::BCommand> decoded = decoder(*m_TLSResult->protocol, 0);
  if (decoded.HasError()) {
    Fail(decoded.GetError());
    return;
  }
  const ksbcommand::BCommand& response = decoded.Value();
  if (response.GetCommandClass() != kSessionCommandClass) {
    Fail(ProtocolError("invalid command class in response: " + std::to_string(response.GetCommandClass())));
    return;
  }
  if (response.GetCommandType() != kSessionCipherResponseType) {
    Fail(ProtocolError("invalid command type in response: " + std::to_string(response.GetCommandType())));
    return;
  }
  if (const auto code = ParamUInt32(response, kResultParam); code && *code != 0) {
    Fail(ProtocolError("non-success result: " + std::to_string(*code)));
    return;
  }
  const std::uint32_t chosen = ParamUInt32(response, kChosenCipherParam).value_or(0);
  if (std::find(SupportedSessionCiphers.begin(), SupportedSessionCiphers.end(), chosen) ==
          SupportedSessionCiphers.end()) {
    Fail(ProtocolError("server chose invalid cipher: " + std::to_string(chosen)));
    return;
  }
  m_SessionCipher = chosen;
  m_Log(kslogging::Verbose, "session cipher negotiated: " + std::to_string(chosen));
  Succeed();
}

void KSSessionHandshake::StartServer() {
  m_PendingOperation = Utils::BCommandTransport::Receive(m_Transport, WrapPost(&KSSessionHandshake::OnRequest),
                                                         kMaximumSessionRecordLength);
}

void KSSessionHandshake::OnRequest(Decoder decoder) {
  // The offer is the first record the server reads under the application
  // keys.
  ksresult::Result<ksbcommand::BCommand> decoded = decoder(*m_TLSResult->protocol, 0);
  if (decoded.HasError()) {
    Fail(ksresult::Error(decoded.GetError(), "session handshake"));
    return;
  }
  const ksbcommand::BCommand& request = decoded.Value();
  if (request.GetCommandClass() != kSessionCommandClass) {
    Fail(ProtocolError("invalid command class in request: " + std::to_string(request.GetCommandClass())));
    return;
  }
  if (request.GetCommandType() != kSessionCipherRequestType) {
    Fail(ProtocolError("invalid command type in request: " + std::to_string(request.GetCommandType())));
    return;
  }
  const ksbcommand::ParamValue* offered = request.FindParam(kOfferedCiphersParam);
  m_SessionCipher =
      offered == nullptr ? std::nullopt
                         : ChooseSessionCipher(SupportedSessionCiphers.data(), SupportedSessionCiphers.size(),
                                               offered->Data(), static_cast<std::size_t>(offered->Length()));
  ksbcommand::BCommand response(kSessionCipherResponseType, kSessionCommandClass);
  if (m_SessionCipher) {
    m_Log(kslogging::Verbose, "session cipher negotiated: " + std::to_string(*m_SessionCipher));
    response.SetParamUInt(kChosenCipherParam, *m_SessionCipher);
  } else {
    response.SetParamUInt(kResultParam, kResultNoCommonCipher);
  }
  m_PendingOperation = Utils::BCommandTransport::Send(m_Transport, *m_TLSResult->protocol, response,
                                                      WrapPost(&KSSessionHandshake::OnResponseSent));
}

void KSSessionHandshake::OnResponseSent(ksresult::Error error) {
  if (error.Code().failed()) {
    Fail(ksresult::Error(error, "session handshake"));
    return;
  }
  if (!m_SessionCipher) {
    Fail(ProtocolError("session handshake: no common cipher"));
    return;
  }
  Succeed();
}

void KSSessionHandshake::Succeed() {
  if (m_Completed) {
    return;
  }
  m_Log(kslogging::Info, "session handshake succeeded");
  RequireConfigured(m_SessionCipher && m_TLSResult);
  // Both chains hold a leaf after a handshake that required the client's.
  RequireConfigured(!m_TLSResult->certificateChain.empty() && !m_TLSResult->peerCertificateChain.empty());
  KSSessionResult result;
  result.sessionCipher = *m_SessionCipher;
  result.exporterMasterSecret = m_TLSResult->exporterMasterSecret;
  result.transcriptHash = m_TLSResult->transcriptHash;
  result.certificateFingerprint = m_Fingerprint(m_TLSResult->certificateChain.front());
  result.peerCertificateFingerprint = m_Fingerprint(m_TLSResult->peerCertificateChain.front());
  m_Completed = true;
  m_PendingOperation = ksstd::SignalConnection();
  m_Completion(std::move(result));
}

void KSSessionHandshake::Fail(const ksresult::Error& error) {
  if (m_Completed) {
    return;
  }
  m_Log(kslogging::Warning, "session handshake failed: " + error.ToString());
  m_Completed = true;
  m_PendingOperation = ksstd::SignalConnection();
  m_Completion(error);
}

KSSessionHandshakeFactory::KSSessionHandshakeFactory(
    ksstd::nn_shared_ptr<Certificate::ICertificateDataManager> certificateDataManager,
    ksstd::nn_shared_ptr<Certificate::IVerifyDataManager> verifyDataManager)
    : m_Crypto(ConnectionHandshakeFactory(std::move(certificateDataManager), std::move(verifyDataManager)).GetCrypto()) {
}

KSSessionHandshakeFactory::~KSSessionHandshakeFactory() = default;

ksstd::nn_shared_ptr<IKSSessionHandshake> KSSessionHandshakeFactory::StartHandshake(
    std::string logPrefix, Certificate::PalliskIDName ownId, Certificate::PalliskIDName peerId,
    kslowleveltls::Endpoint endpoint, ksstd::nn_shared_ptr<ksstd::IDispatcher> strand,
    ksstd::nn_shared_ptr<Records::IHandshakeTransport> transport, KSSessionCompletion completion) const {
  return KSSessionHandshake::Start(ownId, peerId, endpoint, std::move(strand), std::move(transport), m_Crypto,
                                   MakePrefixLogFunction(std::move(logPrefix)), std::move(completion),
                                   &CreateTLSHandshake, &Certificate::GetCertificatePublicKeyFingerprint);
}

}  // namespace kssecurenetworktls::Protocols
