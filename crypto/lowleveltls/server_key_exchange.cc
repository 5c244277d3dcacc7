#include "crypto/lowleveltls/server_key_exchange.h"

#include <algorithm>
#include <utility>

#include "crypto/lowleveltls/client_key_exchange.h"
#include "crypto/lowleveltls/error.h"

namespace kslowleveltls::Handshake::Server {

namespace {

template <typename T>
bool Contains(const std::vector<T>& list, const T& value) {
  return std::find(list.begin(), list.end(), value) != list.end();
}

char AsciiLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

ksstd::nn_shared_ptr<KeyExchange> KeyExchange::Create(ksstd::nn_shared_ptr<const Configuration> configuration,
                                                      ksstd::nn_shared_ptr<const Crypto::ICrypto> crypto,
                                                      ksstd::nn_shared_ptr<IMessageTransport> transport,
                                                      PhaseCompletion completion, std::string ownName) {
  auto phase = ksstd::nn_make_shared<KeyExchange>(std::move(configuration), std::move(crypto), std::move(transport),
                                                  std::move(completion), std::move(ownName));
  phase->Start();
  return phase;
}

KeyExchange::KeyExchange(ksstd::nn_shared_ptr<const Configuration> configuration,
                         ksstd::nn_shared_ptr<const Crypto::ICrypto> crypto,
                         ksstd::nn_shared_ptr<IMessageTransport> transport, PhaseCompletion completion,
                         std::string ownName)
    : m_Configuration(std::move(configuration)),
      m_Crypto(std::move(crypto)),
      m_Transport(std::move(transport)),
      m_Completion(ksstd::nn_checked(std::move(completion)).as_nullable()),
      m_OwnName(std::move(ownName)) {}

KeyExchange::~KeyExchange() = default;

void KeyExchange::Start() {
  std::weak_ptr<KeyExchange> weakSelf = weak_from_this();
  AddPending(m_Transport->Receive([weakSelf](const ksresult::Result<Messages::Handshake>& received) {
    auto self = weakSelf.lock();
    if (!self) {
      return;
    }
    if (received.HasError()) {
      self->Fail(ksresult::Error::WithContext(received.GetError(), "receive"));
      return;
    }
    self->ReceiveClientHelloCallback(received.Value());
  }));
}

void KeyExchange::Send(const Messages::Handshake& message, Continuation continuation) {
  std::weak_ptr<KeyExchange> weakSelf = weak_from_this();
  AddPending(m_Transport->Send(message, [weakSelf, continuation](const ksresult::Error& sent) {
    auto self = weakSelf.lock();
    if (!self) {
      return;
    }
    if (sent.Code().failed()) {
      self->Fail(ksresult::Error::WithContext(sent, "send"));
      return;
    }
    ((*self).*continuation)();
  }));
}

void KeyExchange::ReceiveClientHelloCallback(const Messages::Handshake& message) {
  if (message.GetKind() != Messages::Handshake::kClientHello) {
    Fail(MakeError(ErrorCode::UnexpectedMessage, "receive client hello: " + std::to_string(message.GetKind())));
    return;
  }
  // Bounding the whole message bounds every list and name the data keeps.
  if (message.GetBytes().size() > kMaxClientHelloSize) {
    Fail(MakeError(ErrorCode::DecodeError, "client hello too long"));
    return;
  }
  const auto& hello = *message.Get<Messages::ClientHello>();
  if (!hello.cookie.empty()) {
    Fail(MakeError(ErrorCode::IllegalParameter, "client hello cookie"));
    return;
  }
  // The client names the server it means to reach; answering for another
  // name would let the handshake go on towards a peer the client did not
  // ask for. The name itself is not echoed into the error text.
  if (!hello.server_name.empty() && !IsOwnName(hello.server_name)) {
    Fail(MakeError(ErrorCode::HandshakeFailure, "client hello with foreign server name"));
    return;
  }
  if (m_Data) {
    HandleClientHelloRetry(message);
  } else {
    HandleClientHelloInitial(message);
  }
}

void KeyExchange::HandleClientHelloInitial(const Messages::Handshake& message) {
  const auto& hello = *message.Get<Messages::ClientHello>();
  if (!SelectCipherSuite(hello.cipher_suites)) {
    Fail(MakeError(ErrorCode::HandshakeFailure, "client hello without suitable cipher suite"));
    return;
  }
  if (!SelectKeyExchangeGroup(hello.supported_groups)) {
    Fail(MakeError(ErrorCode::HandshakeFailure, "client hello without suitable key exchange group"));
    return;
  }
  const auto share = std::find_if(hello.key_shares.begin(), hello.key_shares.end(),
                                  [this](const LowLevel::KeyShareEntry& entry) { return entry.group == m_Data->group; });
  if (share != hello.key_shares.end()) {
    SendServerHello(message, share->key_exchange);
    return;
  }

  Messages::HelloRetryRequest retry;
  retry.legacy_session_id_echo = hello.legacy_session_id;
  retry.cipher_suite = m_Data->cipherSuite;
  retry.selected_group = m_Data->group;
  auto record = Messages::Handshake::Create(std::move(retry));
  if (record.HasError()) {
    Fail(ksresult::Error::WithContext(record.GetError(), "hello retry request"));
    return;
  }
  const auto suite = m_Data->suite;
  m_Data->transcript->Update(MakeMessageHash([&suite] { return suite->CreateHash(); }, message));
  m_Data->transcript->Update(record.Value().GetBytes());
  Send(record.Value(), &KeyExchange::Start);
}

void KeyExchange::HandleClientHelloRetry(const Messages::Handshake& message) {
  const auto& hello = *message.Get<Messages::ClientHello>();
  if (!Contains(hello.cipher_suites, m_Data->cipherSuite)) {
    Fail(MakeError(ErrorCode::IllegalParameter, "client hello retry without chosen cipher suite"));
    return;
  }
  if (!Contains(hello.supported_groups, m_Data->group)) {
    Fail(MakeError(ErrorCode::IllegalParameter, "client hello retry without chosen key exchange group"));
    return;
  }
  if (hello.key_shares.size() != 1) {
    Fail(MakeError(ErrorCode::IllegalParameter,
                   "client hello retry with invalid number of key shares: " + std::to_string(hello.key_shares.size())));
    return;
  }
  if (hello.key_shares.front().group != m_Data->group) {
    Fail(MakeError(ErrorCode::IllegalParameter, "client hello retry with key share for wrong group"));
    return;
  }
  SendServerHello(message, hello.key_shares.front().key_exchange);
}

bool KeyExchange::SelectCipherSuite(const std::vector<Crypto::CipherSuite>& offered) {
  for (const Crypto::CipherSuite suite : m_Crypto->GetCipherSuites()) {
    if (Contains(offered, suite)) {
      m_Data.emplace(suite, ksstd::nn_checked(m_Crypto->CreateCipherSuite(suite)));
      return true;
    }
  }
  return false;
}

bool KeyExchange::SelectKeyExchangeGroup(const std::vector<Crypto::NamedGroup>& offered) {
  for (const Crypto::NamedGroup group : m_Crypto->GetNamedGroups()) {
    if (Contains(offered, group)) {
      m_Data->group = group;
      return true;
    }
  }
  return false;
}

bool KeyExchange::SelectApplicationProtocol(const std::vector<std::string>& offered) {
  for (const std::string& protocol : m_Configuration->applicationProtocols) {
    if (Contains(offered, protocol)) {
      m_Data->applicationProtocol = protocol;
      return true;
    }
  }
  return false;
}

bool KeyExchange::IsOwnName(const std::string& name) const {
  return name.size() == m_OwnName.size() &&
         std::equal(name.begin(), name.end(), m_OwnName.begin(),
                    [](char a, char b) { return AsciiLower(a) == AsciiLower(b); });
}

void KeyExchange::SendServerHello(const Messages::Handshake& message, const Bytes& clientShare) {
  const auto& hello = *message.Get<Messages::ClientHello>();
  m_Data->serverName = hello.server_name;
  m_Data->peerSignatureAlgorithms = hello.signature_algorithms;
  m_Data->peerSignatureAlgorithmsCert = hello.signature_algorithms_cert;
  if (!SelectApplicationProtocol(hello.application_protocols)) {
    Fail(MakeError(ErrorCode::NoApplicationProtocol));
    return;
  }

  auto agreement = ksstd::nn_checked(m_Crypto->CreateKeyAgreement(m_Data->group));
  Crypto::KeyPair keys = agreement->GenerateKeyPair();
  m_Data->sharedSecret = agreement->ComputeSharedSecret(Crypto::KeyPair{clientShare, keys.privateKey});
  if (m_Data->sharedSecret.empty()) {
    Fail(MakeError(ErrorCode::DecryptError, "key exchange agreement failed"));
    return;
  }

  Messages::ServerHello answer;
  const Bytes random = m_Crypto->GenerateRandom();
  std::copy_n(random.begin(), std::min(random.size(), answer.random.size()), answer.random.begin());
  answer.legacy_session_id_echo = hello.legacy_session_id;
  answer.cipher_suite = m_Data->cipherSuite;
  answer.key_share = LowLevel::KeyShareEntry{m_Data->group, std::move(keys.publicKey)};
  auto record = Messages::Handshake::Create(std::move(answer));
  if (record.HasError()) {
    Fail(ksresult::Error::WithContext(record.GetError(), "server hello"));
    return;
  }
  m_Data->transcript->Update(message.GetBytes());
  m_Data->transcript->Update(record.Value().GetBytes());
  Send(record.Value(), &KeyExchange::Complete);
}

void KeyExchange::Complete() {
  if (m_Completed) {
    return;
  }
  m_Completed = true;
  m_Completion(*m_Data);
}

void KeyExchange::Fail(ksresult::Error error) {
  if (m_Completed) {
    return;
  }
  m_Completed = true;
  m_Completion(std::move(error));
}

void KeyExchange::AddPending(ksstd::SignalConnection connection) {
  std::lock_guard lock(m_Mutex);
  m_PendingOperations.push_back(std::move(connection));
}

}  // namespace kslowleveltls::Handshake::Server
