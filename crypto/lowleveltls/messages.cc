#include "crypto/lowleveltls/messages.h"

#include <string>
#include <type_traits>
#include <utility>

#include "crypto/lowleveltls/error.h"

namespace kslowleveltls::Messages {

using LowLevel::HandshakeType;

namespace {

Handshake::Message CopyMessage(const Handshake::Message& message) {
  return std::visit(
      [](const auto& held) -> Handshake::Message {
        using Held = std::decay_t<decltype(held)>;
        if constexpr (std::is_same_v<Held, std::monostate>) {
          return std::monostate();
        } else {
          return std::make_unique<typename Held::element_type>(*held);
        }
      },
      message);
}

// Decodes a body with T's decoder; a failure gets the message's name in
// front, its code unchanged.
template <typename T>
ksresult::Result<Handshake::Message> DecodeBody(LowLevel::ByteView body, const char* context) {
  auto decoded = T::Deserialize(body);
  if (decoded.HasError()) {
    return ksresult::Error::WithContext(decoded.GetError(), context);
  }
  return Handshake::Message(std::make_unique<T>(std::move(decoded).Value()));
}

ksresult::Result<Handshake::Message> DecodeTypedBody(HandshakeType type, LowLevel::ByteView body) {
  switch (type) {
    case HandshakeType::ClientHello:
      return DecodeBody<ClientHello>(body, LowLevel::HandshakeTypeText(type));
    case HandshakeType::ServerHello:
      if (LowLevel::IsHelloRetryRequest(body)) {
        return DecodeBody<HelloRetryRequest>(body, LowLevel::kHelloRetryRequestText);
      }
      return DecodeBody<ServerHello>(body, LowLevel::HandshakeTypeText(type));
    case HandshakeType::EncryptedExtensions:
      return DecodeBody<EncryptedExtensions>(body, LowLevel::HandshakeTypeText(type));
    case HandshakeType::Certificate:
      return DecodeBody<Certificate>(body, LowLevel::HandshakeTypeText(type));
    case HandshakeType::CertificateRequest:
      return DecodeBody<CertificateRequest>(body, LowLevel::HandshakeTypeText(type));
    case HandshakeType::CertificateVerify:
      return DecodeBody<CertificateVerify>(body, LowLevel::HandshakeTypeText(type));
    case HandshakeType::Finished:
      return DecodeBody<Finished>(body, LowLevel::HandshakeTypeText(type));
  }
  return MakeError(ErrorCode::UnexpectedMessage,
                   "message type: " + std::to_string(static_cast<unsigned>(static_cast<std::uint8_t>(type))));
}

}  // namespace

Handshake::Handshake(LowLevel::Bytes bytes, Message message)
    : m_Bytes(std::move(bytes)), m_Message(std::move(message)) {}

bool Handshake::HoldsEqualMessage(const Handshake& other) const {
  if (GetKind() != other.GetKind()) {
    return false;
  }
  return std::visit(
      [&other](const auto& held) {
        using Held = std::decay_t<decltype(held)>;
        if constexpr (std::is_same_v<Held, std::monostate>) {
          return true;
        } else {
          const auto* theirs = other.Get<typename Held::element_type>();
          return held != nullptr && theirs != nullptr && *held == *theirs;
        }
      },
      m_Message);
}

Handshake::Handshake(const Handshake& other) : m_Bytes(other.m_Bytes), m_Message(CopyMessage(other.m_Message)) {}

Handshake& Handshake::operator=(const Handshake& other) {
  if (this != &other) {
    // Both copies are made before anything changes, so a failed allocation
    // leaves this record as it was.
    LowLevel::Bytes bytes = other.m_Bytes;
    Message message = CopyMessage(other.m_Message);
    m_Bytes = std::move(bytes);
    m_Message = std::move(message);
  }
  return *this;
}

Handshake::Handshake(Handshake&& other) noexcept
    : m_Bytes(std::move(other.m_Bytes)), m_Message(std::move(other.m_Message)) {
  other.m_Bytes.clear();
  other.m_Message.emplace<std::monostate>();
}

Handshake& Handshake::operator=(Handshake&& other) noexcept {
  if (this != &other) {
    m_Bytes = std::move(other.m_Bytes);
    m_Message = std::move(other.m_Message);
    other.m_Bytes.clear();
    other.m_Message.emplace<std::monostate>();
  }
  return *this;
}

Handshake::~Handshake() = default;

template <typename T>
ksresult::Result<Handshake> Handshake::Build(HandshakeType type, T message) {
  // Finished encodes without failing; every other body may overflow.
  ksresult::Result<LowLevel::Bytes> body = message.Serialize();
  if (body.HasError()) {
    return std::move(body).TakeError();
  }
  auto frame = LowLevel::Handshake::Serialize(type, body.Value());
  if (frame.HasError()) {
    return std::move(frame).TakeError();
  }
  return Handshake(std::move(frame).Value(), Message(std::make_unique<T>(std::move(message))));
}

ksresult::Result<Handshake> Handshake::Create(ClientHello message) {
  return Build(HandshakeType::ClientHello, std::move(message));
}
ksresult::Result<Handshake> Handshake::Create(ServerHello message) {
  return Build(HandshakeType::ServerHello, std::move(message));
}
ksresult::Result<Handshake> Handshake::Create(HelloRetryRequest message) {
  return Build(HandshakeType::ServerHello, std::move(message));
}
ksresult::Result<Handshake> Handshake::Create(EncryptedExtensions message) {
  return Build(HandshakeType::EncryptedExtensions, std::move(message));
}
ksresult::Result<Handshake> Handshake::Create(CertificateRequest message) {
  return Build(HandshakeType::CertificateRequest, std::move(message));
}
ksresult::Result<Handshake> Handshake::Create(Certificate message) {
  return Build(HandshakeType::Certificate, std::move(message));
}
ksresult::Result<Handshake> Handshake::Create(CertificateVerify message) {
  return Build(HandshakeType::CertificateVerify, std::move(message));
}
ksresult::Result<Handshake> Handshake::Create(Finished message) {
  return Build(HandshakeType::Finished, std::move(message));
}

ksresult::Result<Handshake> Handshake::Deserialize(LowLevel::Bytes bytes) {
  auto frame = LowLevel::Handshake::Deserialize(bytes);
  if (frame.HasError()) {
    return std::move(frame).TakeError();
  }
  auto message = DecodeTypedBody(frame.Value().msg_type, frame.Value().body);
  if (message.HasError()) {
    return std::move(message).TakeError();
  }
  return Handshake(std::move(bytes), std::move(message).Value());
}

}  // namespace kslowleveltls::Messages
