#pragma once

// One handshake message as the engine sends it or has received it: the
// complete wire form (frame header included) together with its typed form.
// The message transport sends exactly `GetBytes()`, and the phases add
// exactly those bytes to the transcript hash, so the bytes of a received
// message are the bytes that were decoded, never a re-encoding.
//
// The typed form is a variant whose alternative index is the message kind
// every phase dispatches on:
//   0 empty (a default-constructed or moved-from record), 1 ClientHello,
//   2 ServerHello, 3 HelloRetryRequest, 4 EncryptedExtensions,
//   5 CertificateRequest, 6 Certificate, 7 CertificateVerify, 8 Finished.
// Each non-empty alternative lives in its own heap allocation, so moving a
// record is cheap; a copy duplicates the bytes and the typed message.
//
// A record is used on the strand of the handshake that owns it.

#include <cstddef>
#include <memory>
#include <variant>

#include "base/result.h"
#include "crypto/lowleveltls/handshake_codec.h"
#include "crypto/lowleveltls/handshake_messages.h"
#include "crypto/lowleveltls/hello_messages.h"

namespace kslowleveltls::Messages {

class Handshake {
 public:
  using Message = std::variant<std::monostate, std::unique_ptr<ClientHello>, std::unique_ptr<ServerHello>,
                               std::unique_ptr<HelloRetryRequest>, std::unique_ptr<EncryptedExtensions>,
                               std::unique_ptr<CertificateRequest>, std::unique_ptr<Certificate>,
                               std::unique_ptr<CertificateVerify>, std::unique_ptr<Finished>>;

  // The kinds by variant index.
  static constexpr std::size_t kEmpty = 0;
  static constexpr std::size_t kClientHello = 1;
  static constexpr std::size_t kServerHello = 2;
  static constexpr std::size_t kHelloRetryRequest = 3;
  static constexpr std::size_t kEncryptedExtensions = 4;
  static constexpr std::size_t kCertificateRequest = 5;
  static constexpr std::size_t kCertificate = 6;
  static constexpr std::size_t kCertificateVerify = 7;
  static constexpr std::size_t kFinished = 8;

  // The empty record, for members that hold a message later.
  Handshake() = default;

  // A record to send: `bytes` is the frame of the message's encoding under
  // its type code (2 for both hellos of the server). Fails with
  // InternalError "length overflow" when a field, an extension block or the
  // body is too long for its length field; a client hello echoing a retry
  // request's cookie of nearly 64 KiB is such a case.
  static ksresult::Result<Handshake> Create(ClientHello message);
  static ksresult::Result<Handshake> Create(ServerHello message);
  static ksresult::Result<Handshake> Create(HelloRetryRequest message);
  static ksresult::Result<Handshake> Create(EncryptedExtensions message);
  static ksresult::Result<Handshake> Create(CertificateRequest message);
  static ksresult::Result<Handshake> Create(Certificate message);
  static ksresult::Result<Handshake> Create(CertificateVerify message);
  static ksresult::Result<Handshake> Create(Finished message);

  // Exactly one received message. Frame errors (DecodeError "type", "data",
  // "remaining data") come back without context; a type this engine does not
  // accept is UnexpectedMessage "message type: <n>"; a body decoder's error
  // gets the message's name in front ("client hello: supported versions:
  // not found: 43"). On success `bytes` becomes the record's bytes
  // unchanged.
  static ksresult::Result<Handshake> Deserialize(LowLevel::Bytes bytes);

  Handshake(const Handshake& other);
  Handshake& operator=(const Handshake& other);
  // The source is left empty: no bytes, kind 0.
  Handshake(Handshake&& other) noexcept;
  Handshake& operator=(Handshake&& other) noexcept;
  ~Handshake();

  const LowLevel::Bytes& GetBytes() const { return m_Bytes; }
  std::size_t GetKind() const { return m_Message.index(); }
  const Message& GetMessage() const { return m_Message; }

  // Whether both records hold equal typed messages of the same kind (two
  // empty records do).
  bool HoldsEqualMessage(const Handshake& other) const;

  // The typed message when the record holds kind T, nullptr otherwise.
  template <typename T>
  const T* Get() const {
    const auto* held = std::get_if<std::unique_ptr<T>>(&m_Message);
    return held != nullptr ? held->get() : nullptr;
  }

 private:
  Handshake(LowLevel::Bytes bytes, Message message);

  template <typename T>
  static ksresult::Result<Handshake> Build(LowLevel::HandshakeType type, T message);

  LowLevel::Bytes m_Bytes;
  Message m_Message;
};

}  // namespace kslowleveltls::Messages
