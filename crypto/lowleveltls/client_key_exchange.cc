#include "crypto/lowleveltls/client_key_exchange.h"

#include <algorithm>
#include <cstdint>
#include <string>
#include <utility>

#include "crypto/lowleveltls/error.h"

namespace kslowleveltls::Handshake {

namespace {

constexpr unsigned char kMessageHashType = 254;

template <typename Code>
std::string Decimal(Code code) {
  return std::to_string(static_cast<std::uint16_t>(code));
}

}  // namespace

Bytes MakeMessageHash(const std::function<std::unique_ptr<kslowlevelcrypto::IHash>()>& hashFactory,
                      const Messages::Handshake& message) {
  auto hash = ksstd::nn_checked(hashFactory());
  hash->Update(message.GetBytes());
  const Bytes digest = hash->GetDigest();
  Bytes bytes{kMessageHashType, 0, 0, static_cast<unsigned char>(digest.size())};
  bytes.insert(bytes.end(), digest.begin(), digest.end());
  return bytes;
}

namespace Client {

ksstd::nn_shared_ptr<KeyExchange> KeyExchange::Create(ksstd::nn_shared_ptr<const Configuration> configuration,
                                                      ksstd::nn_shared_ptr<const Crypto::ICrypto> crypto,
                                                      ksstd::nn_shared_ptr<IMessageTransport> transport,
                                                      PhaseCompletion completion) {
  auto phase = ksstd::nn_make_shared<KeyExchange>(std::move(configuration), std::move(crypto), std::move(transport),
                                                  std::move(completion));
  phase->SendClientHello();
  return phase;
}

KeyExchange::KeyExchange(ksstd::nn_shared_ptr<const Configuration> configuration,
                         ksstd::nn_shared_ptr<const Crypto::ICrypto> crypto,
                         ksstd::nn_shared_ptr<IMessageTransport> transport, PhaseCompletion completion)
    : m_Configuration(std::move(configuration)),
      m_Crypto(std::move(crypto)),
      m_Transport(std::move(transport)),
      m_Completion(ksstd::nn_checked(std::move(completion)).as_nullable()) {}

KeyExchange::~KeyExchange() = default;

void KeyExchange::SendClientHello() {
  std::vector<LowLevel::KeyShareEntry> shares;
  for (const Crypto::NamedGroup group : m_Crypto->GetNamedGroups()) {
    auto agreement = ksstd::nn_checked(m_Crypto->CreateKeyAgreement(group));
    Crypto::KeyPair pair = agreement->GenerateKeyPair();
    shares.push_back(LowLevel::KeyShareEntry{group, std::move(pair.publicKey)});
    // A group listed twice keeps its first key; both shares are sent.
    m_PrivateKeys.emplace(group, std::move(pair.privateKey));
  }

  Messages::ClientHello hello;
  const Bytes random = m_Crypto->GenerateRandom();
  std::copy_n(random.begin(), std::min(random.size(), hello.random.size()), hello.random.begin());
  hello.cipher_suites = m_Crypto->GetCipherSuites();
  hello.signature_algorithms = m_Crypto->GetSignatureSchemes();
  hello.supported_groups = m_Crypto->GetNamedGroups();
  hello.key_shares = std::move(shares);
  hello.server_name = m_Configuration->serverName;
  hello.application_protocols = m_Configuration->applicationProtocols;

  auto record = Messages::Handshake::Create(hello);
  if (record.HasError()) {
    Complete(ksresult::Error::WithContext(record.GetError(), "client hello"));
    return;
  }
  m_ClientHelloMessage = std::move(hello);
  m_ClientHello = std::move(record).Value();
  SendAndReceive(m_ClientHello, &KeyExchange::ClientHelloCallback);
}

void KeyExchange::SendAndReceive(const Messages::Handshake& message, Continuation continuation) {
  std::weak_ptr<KeyExchange> weakSelf = weak_from_this();
  AddPending(m_Transport->Send(message, [weakSelf, continuation](const ksresult::Error& sent) {
    auto self = weakSelf.lock();
    if (!self) {
      return;
    }
    if (sent.Code().failed()) {
      self->Complete(ksresult::Error::WithContext(sent, "send"));
      return;
    }
    self->AddPending(
        self->m_Transport->Receive([weakSelf, continuation](const ksresult::Result<Messages::Handshake>& received) {
          auto self = weakSelf.lock();
          if (!self) {
            return;
          }
          if (received.HasError()) {
            self->Complete(ksresult::Error::WithContext(received.GetError(), "receive"));
            return;
          }
          ((*self).*continuation)(received.Value());
        }));
  }));
}

void KeyExchange::ClientHelloCallback(const Messages::Handshake& message) {
  switch (message.GetKind()) {
    case Messages::Handshake::kServerHello:
      HandleServerHello(message);
      return;
    case Messages::Handshake::kHelloRetryRequest:
      RetryClientHello(message);
      return;
    default:
      Complete(MakeError(ErrorCode::UnexpectedMessage, "send client hello: " + std::to_string(message.GetKind())));
  }
}

void KeyExchange::RetryClientHello(const Messages::Handshake& message) {
  const auto& retry = *message.Get<Messages::HelloRetryRequest>();
  if (!retry.legacy_session_id_echo.empty()) {
    Complete(MakeError(ErrorCode::IllegalParameter, "hello retry request legacy session id"));
    return;
  }
  // The client offers every group it has a share for; a request for another
  // share is refused whatever the group.
  if (retry.selected_group) {
    Complete(MakeError(ErrorCode::IllegalParameter,
                       "hello retry request selected group: " + Decimal(*retry.selected_group)));
    return;
  }
  // Without a cookie the retry would not change the hello (RFC 8446 4.1.4).
  if (retry.cookie.empty()) {
    Complete(MakeError(ErrorCode::IllegalParameter, "hello retry request without cookie"));
    return;
  }
  if (!SelectCipherSuite(retry.cipher_suite)) {
    Complete(MakeError(ErrorCode::IllegalParameter, "hello retry request cipher: " + Decimal(retry.cipher_suite)));
    return;
  }
  const auto suite = m_Data->suite;
  m_Data->transcript->Update(MakeMessageHash([&suite] { return suite->CreateHash(); }, m_ClientHello));
  m_Data->transcript->Update(message.GetBytes());

  m_ClientHelloMessage.cookie = retry.cookie;
  auto record = Messages::Handshake::Create(m_ClientHelloMessage);
  if (record.HasError()) {
    Complete(ksresult::Error::WithContext(record.GetError(), "retry client hello"));
    return;
  }
  m_ClientHello = std::move(record).Value();
  SendAndReceive(m_ClientHello, &KeyExchange::RetryClientHelloCallback);
}

void KeyExchange::RetryClientHelloCallback(const Messages::Handshake& message) {
  if (message.GetKind() == Messages::Handshake::kServerHello) {
    HandleServerHello(message);
    return;
  }
  Complete(MakeError(ErrorCode::UnexpectedMessage, "retry client hello: " + std::to_string(message.GetKind())));
}

void KeyExchange::HandleServerHello(const Messages::Handshake& message) {
  const auto& hello = *message.Get<Messages::ServerHello>();
  if (!hello.legacy_session_id_echo.empty()) {
    Complete(MakeError(ErrorCode::IllegalParameter, "server hello legacy session id"));
    return;
  }
  if (!m_Data && !SelectCipherSuite(hello.cipher_suite)) {
    Complete(MakeError(ErrorCode::IllegalParameter, "server hello cipher suite: " + Decimal(hello.cipher_suite)));
    return;
  }
  if (hello.cipher_suite != m_Data->cipherSuite) {
    Complete(MakeError(ErrorCode::IllegalParameter,
                       "server hello cipher suite after retry: " + Decimal(hello.cipher_suite)));
    return;
  }
  m_Data->transcript->Update(m_ClientHello.GetBytes());
  m_Data->transcript->Update(message.GetBytes());

  const auto privateKey = m_PrivateKeys.find(hello.key_share.group);
  if (privateKey == m_PrivateKeys.end()) {
    Complete(MakeError(ErrorCode::IllegalParameter, "server hello key share group: " + Decimal(hello.key_share.group)));
    return;
  }
  auto agreement = ksstd::nn_checked(m_Crypto->CreateKeyAgreement(hello.key_share.group));
  m_Data->group = hello.key_share.group;
  m_Data->sharedSecret =
      agreement->ComputeSharedSecret(Crypto::KeyPair{hello.key_share.key_exchange, privateKey->second});
  if (m_Data->sharedSecret.empty()) {
    Complete(MakeError(ErrorCode::DecryptError, "key exchange agreement failed"));
    return;
  }
  Complete(*m_Data);
}

bool KeyExchange::SelectCipherSuite(Crypto::CipherSuite suite) {
  const auto& offered = m_Crypto->GetCipherSuites();
  if (std::find(offered.begin(), offered.end(), suite) == offered.end()) {
    return false;
  }
  m_Data.emplace(suite, ksstd::nn_checked(m_Crypto->CreateCipherSuite(suite)));
  return true;
}

void KeyExchange::Complete(ksresult::Result<Data> result) {
  if (m_Completed) {
    return;
  }
  m_Completed = true;
  m_Completion(std::move(result));
}

void KeyExchange::AddPending(ksstd::SignalConnection connection) {
  std::lock_guard lock(m_Mutex);
  m_PendingOperations.push_back(std::move(connection));
}

}  // namespace Client
}  // namespace kslowleveltls::Handshake
