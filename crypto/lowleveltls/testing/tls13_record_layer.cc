#include "crypto/lowleveltls/testing/tls13_record_layer.h"

#include <errno.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <string>
#include <utility>

#include <boost/system/errc.hpp>

#include "crypto/lowleveltls/key_schedule.h"

namespace kslowleveltls::testing {
namespace {

// RFC 8446 section 5.1 and 5.2.
constexpr std::size_t kMaxPlaintext = std::size_t{1} << 14;
constexpr std::size_t kMaxCiphertext = kMaxPlaintext + 256;
constexpr std::size_t kHeaderSize = 5;
// Far above any message of these handshakes (a certificate chain of a few
// kilobytes), far below what would hurt.
constexpr std::size_t kMaxHandshakeMessage = std::size_t{1} << 17;

ksresult::Error Failure(const std::string& text) {
  return ksresult::Error(boost::system::errc::make_error_code(boost::system::errc::io_error), text);
}

Bytes Header(ContentType type, std::size_t length) {
  return Bytes{static_cast<unsigned char>(type), 0x03, 0x03, static_cast<unsigned char>(length >> 8),
               static_cast<unsigned char>(length)};
}

// The per-record nonce: the IV with the sequence number, left-padded to its
// length, xored in.
Bytes Nonce(const Bytes& iv, std::uint64_t sequence) {
  Bytes nonce = iv;
  for (std::size_t i = 0; i < 8 && i < nonce.size(); ++i) {
    nonce[nonce.size() - 1 - i] ^= static_cast<unsigned char>(sequence >> (8 * i));
  }
  return nonce;
}

bool IsKnownType(unsigned char type) {
  return type >= static_cast<unsigned char>(ContentType::ChangeCipherSpec) &&
         type <= static_cast<unsigned char>(ContentType::ApplicationData);
}

}  // namespace

Tls13RecordLayer::Tls13RecordLayer(int fd, std::shared_ptr<const Crypto::ICrypto> crypto,
                                   std::chrono::milliseconds limit)
    : m_Fd(fd), m_Crypto(std::move(crypto)), m_Limit(limit) {}

Tls13RecordLayer::~Tls13RecordLayer() = default;

Tls13RecordLayer::Direction Tls13RecordLayer::MakeDirection(Crypto::CipherSuite suite, const Bytes& secret) const {
  const auto cipherSuite = m_Crypto->CreateCipherSuite(suite);
  if (!cipherSuite) {
    throw std::logic_error("record layer: unsupported suite " + std::to_string(static_cast<int>(suite)));
  }
  Direction direction;
  direction.aead = cipherSuite->GetAead();
  direction.keys = Crypto::DeriveTrafficKeys(*cipherSuite->GetHkdf(), secret, cipherSuite->GetKeyLength(),
                                             cipherSuite->GetIvLength());
  return direction;
}

void Tls13RecordLayer::InstallReadSecret(Crypto::CipherSuite suite, const Bytes& secret) {
  m_KeyChangeInsideMessage = m_KeyChangeInsideMessage || !m_HandshakeBuffer.empty();
  m_Read = MakeDirection(suite, secret);
}

void Tls13RecordLayer::InstallWriteSecret(Crypto::CipherSuite suite, const Bytes& secret) {
  m_Write = MakeDirection(suite, secret);
}

ksresult::Error Tls13RecordLayer::Write(ContentType type, const Bytes& content) {
  if (content.empty() && type != ContentType::ApplicationData) {
    return Failure("empty record of type " + std::to_string(static_cast<int>(type)));
  }
  std::size_t offset = 0;
  do {
    const std::size_t size = std::min(kMaxPlaintext, content.size() - offset);
    const Bytes fragment(content.begin() + static_cast<std::ptrdiff_t>(offset),
                         content.begin() + static_cast<std::ptrdiff_t>(offset + size));
    if (ksresult::Error error = WriteRecord(type, fragment); error.Code().failed()) {
      return error;
    }
    offset += size;
  } while (offset < content.size());
  return {};
}

ksresult::Error Tls13RecordLayer::WriteRecord(ContentType type, const Bytes& fragment) {
  Bytes record;
  if (!m_Write) {
    record = Header(type, fragment.size());
    record.insert(record.end(), fragment.begin(), fragment.end());
  } else {
    Bytes inner = fragment;
    inner.push_back(static_cast<unsigned char>(type));
    const Bytes header = Header(ContentType::ApplicationData, inner.size() + m_Write->aead->GetTagSize());
    auto sealed = m_Write->aead->Encrypt(m_Write->keys.key, Nonce(m_Write->keys.iv, m_Write->sequence++), inner,
                                         header);
    if (sealed.HasError()) {
      return ksresult::Error::WithContext(sealed.GetError(), "encrypt record");
    }
    record = header;
    record.insert(record.end(), sealed.Value().begin(), sealed.Value().end());
  }
  std::size_t written = 0;
  while (written < record.size()) {
    const ssize_t count = ::send(m_Fd, record.data() + written, record.size() - written, MSG_NOSIGNAL);
    if (count < 0 && errno == EINTR) {
      continue;
    }
    if (count <= 0) {
      return Failure("send record");
    }
    written += static_cast<std::size_t>(count);
  }
  return {};
}

ksresult::Error Tls13RecordLayer::ReadExactly(unsigned char* data, std::size_t size) {
  const auto deadline = std::chrono::steady_clock::now() + m_Limit;
  while (size != 0) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd entry{m_Fd, POLLIN, 0};
    const int ready = left.count() > 0 ? ::poll(&entry, 1, static_cast<int>(left.count())) : 0;
    if (ready < 0 && errno == EINTR) {
      continue;
    }
    if (ready != 1) {
      return Failure("no record within the limit");
    }
    const ssize_t got = ::recv(m_Fd, data, size, 0);
    if (got < 0 && errno == EINTR) {
      continue;
    }
    if (got <= 0) {
      return Failure("connection closed");
    }
    data += got;
    size -= static_cast<std::size_t>(got);
  }
  return {};
}

ksresult::Result<Record> Tls13RecordLayer::Read() {
  if (m_KeyChangeInsideMessage) {
    return Failure("key change inside a handshake message");
  }
  for (;;) {
    unsigned char header[kHeaderSize];
    if (ksresult::Error error = ReadExactly(header, sizeof header); error.Code().failed()) {
      return error;
    }
    const std::size_t length = (std::size_t{header[3]} << 8) | header[4];
    const unsigned char outerType = header[0];
    if (!IsKnownType(outerType)) {
      return Failure("record type " + std::to_string(outerType));
    }
    // A peer that fails before it has switched its own write keys (OpenSSL's
    // client on a bad server finished) sends its alert in plaintext: it is
    // read as one rather than lost as a broken record.
    const bool isProtected = m_Read && outerType != static_cast<unsigned char>(ContentType::ChangeCipherSpec) &&
                             outerType != static_cast<unsigned char>(ContentType::Alert);
    if (length > (isProtected ? kMaxCiphertext : kMaxPlaintext)) {
      return Failure("record overflow: " + std::to_string(length));
    }
    Bytes payload(length);
    if (ksresult::Error error = ReadExactly(payload.data(), payload.size()); error.Code().failed()) {
      return error;
    }
    if (outerType == static_cast<unsigned char>(ContentType::ChangeCipherSpec)) {
      if (payload != Bytes{0x01}) {
        return Failure("change cipher spec content");
      }
      continue;
    }
    if (!isProtected) {
      if (outerType == static_cast<unsigned char>(ContentType::ApplicationData) || payload.empty()) {
        return Failure("unprotected record of type " + std::to_string(outerType) + " and length " +
                       std::to_string(length));
      }
      return Record{static_cast<ContentType>(outerType), std::move(payload)};
    }
    if (outerType != static_cast<unsigned char>(ContentType::ApplicationData)) {
      return Failure("protected record with outer type " + std::to_string(outerType));
    }
    auto opened = m_Read->aead->Decrypt(m_Read->keys.key, Nonce(m_Read->keys.iv, m_Read->sequence++), payload,
                                        Bytes(header, header + kHeaderSize));
    if (opened.HasError()) {
      return Failure("bad record mac");
    }
    Bytes inner = std::move(opened).Value();
    while (!inner.empty() && inner.back() == 0) {
      inner.pop_back();
    }
    if (inner.empty()) {
      return Failure("protected record without content type");
    }
    const unsigned char innerType = inner.back();
    inner.pop_back();
    if (inner.size() > kMaxPlaintext) {
      return Failure("record overflow: " + std::to_string(inner.size()));
    }
    if (innerType == static_cast<unsigned char>(ContentType::ChangeCipherSpec) || !IsKnownType(innerType) ||
        (inner.empty() && innerType != static_cast<unsigned char>(ContentType::ApplicationData))) {
      return Failure("protected record of type " + std::to_string(innerType) + " and length " +
                     std::to_string(inner.size()));
    }
    return Record{static_cast<ContentType>(innerType), std::move(inner)};
  }
}

ksresult::Error Tls13RecordLayer::AlertError(const Record& record) {
  if (record.content.size() != 2) {
    return Failure("alert of length " + std::to_string(record.content.size()));
  }
  m_ReceivedAlert = record.content[1];
  // Not an engine error: the engine answers its own errors with an alert,
  // and an alert is never answered with one.
  return ksresult::Error(boost::system::errc::make_error_code(boost::system::errc::connection_aborted),
                         "alert " + std::to_string(record.content[1]));
}

ksresult::Result<Bytes> Tls13RecordLayer::ReadHandshakeMessage() {
  for (;;) {
    if (m_HandshakeBuffer.size() >= 4) {
      const std::size_t length = (std::size_t{m_HandshakeBuffer[1]} << 16) |
                                 (std::size_t{m_HandshakeBuffer[2]} << 8) | m_HandshakeBuffer[3];
      if (length > kMaxHandshakeMessage) {
        return Failure("handshake message of length " + std::to_string(length));
      }
      if (m_HandshakeBuffer.size() >= 4 + length) {
        const auto end = m_HandshakeBuffer.begin() + static_cast<std::ptrdiff_t>(4 + length);
        Bytes message(m_HandshakeBuffer.begin(), end);
        m_HandshakeBuffer.erase(m_HandshakeBuffer.begin(), end);
        return message;
      }
    }
    auto record = Read();
    if (record.HasError()) {
      return record.GetError();
    }
    if (record.Value().type == ContentType::Alert) {
      return AlertError(record.Value());
    }
    if (record.Value().type != ContentType::Handshake) {
      return Failure("record of type " + std::to_string(static_cast<int>(record.Value().type)) +
                     " in place of a handshake message");
    }
    m_HandshakeBuffer.insert(m_HandshakeBuffer.end(), record.Value().content.begin(), record.Value().content.end());
  }
}

ksresult::Result<Bytes> Tls13RecordLayer::ReadApplicationData() {
  auto record = Read();
  if (record.HasError()) {
    return record.GetError();
  }
  if (record.Value().type == ContentType::Alert) {
    return AlertError(record.Value());
  }
  if (record.Value().type != ContentType::ApplicationData) {
    return Failure("record of type " + std::to_string(static_cast<int>(record.Value().type)) +
                   " in place of application data");
  }
  return std::move(record).Value().content;
}

RecordLayerCallbacks::RecordLayerCallbacks(std::shared_ptr<Tls13RecordLayer> records,
                                           std::shared_ptr<ksstd::IDispatcher> strand)
    : m_Records(std::move(records)), m_Strand(std::move(strand)) {}

template <typename... Args, typename Completion, typename... Values>
ksstd::SignalConnection RecordLayerCallbacks::Answer(Completion completion, Values... values) {
  auto signal = std::make_shared<ksstd::DirectSignal<std::function<void(Args...)>>>();
  auto connection = signal->Connect(std::move(completion));
  m_Strand->Post(ksstd::MakeDispatcherFunction([signal, values...] { (*signal)(values...); }));
  return connection;
}

void RecordLayerCallbacks::SetReadSecret(std::uint8_t, Crypto::CipherSuite suite, const Bytes& secret) {
  m_Records->InstallReadSecret(suite, secret);
}

void RecordLayerCallbacks::SetWriteSecret(std::uint8_t, Crypto::CipherSuite suite, const Bytes& secret) {
  m_Records->InstallWriteSecret(suite, secret);
}

ksstd::SignalConnection RecordLayerCallbacks::SendAlertRecord(ErrorCode code, std::function<void()> completion) {
  alertsSent.push_back(code);
  // Whether it arrives does not matter to the engine.
  (void)m_Records->Write(ContentType::Alert, AlertForError(code));
  return Answer<>(std::move(completion));
}

ksstd::SignalConnection RecordLayerCallbacks::SendHandshakeRecord(
    Bytes bytes, std::function<void(const ksresult::Error&)> completion) {
  sent.push_back(bytes);
  if (tamperSent) {
    tamperSent(bytes);
  }
  return Answer<const ksresult::Error&>(std::move(completion), m_Records->Write(ContentType::Handshake, bytes));
}

ksstd::SignalConnection RecordLayerCallbacks::ReceiveHandshakeRecord(
    std::function<void(ksresult::Result<Bytes>)> completion) {
  ksresult::Result<Bytes> message = m_Records->ReadHandshakeMessage();
  if (message.HasValue()) {
    if (tamperReceived) {
      tamperReceived(message.Value());
    }
    received.push_back(message.Value());
  }
  return Answer<ksresult::Result<Bytes>>(std::move(completion), std::move(message));
}

void RecordLayerCallbacks::HandshakeFinished(ksresult::Result<Handshake::HandshakeResult> outcome) {
  outcomes.push_back(std::move(outcome));
}

}  // namespace kslowleveltls::testing
