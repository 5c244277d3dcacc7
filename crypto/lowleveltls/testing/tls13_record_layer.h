#pragma once

// A TLS 1.3 record layer (RFC 8446 section 5) over a connected stream socket,
// and the engine's callbacks on top of it, for tests that run whole
// handshakes against another TLS implementation. The engine leaves records
// to its user; the product's own record protection is not RFC 8446's, so
// these tests carry their own.
//
// Records before a key is installed travel in plaintext; afterwards every
// record is an AEAD-protected application_data record whose real type is the
// last non-zero byte of the plaintext (zero padding is stripped). The nonce
// of a record is the IV xor the 64-bit sequence number, which restarts at 0
// with each new key; the additional data is the record header.
// change_cipher_spec records from the peer are dropped, as RFC 8446 lets a
// peer send them for middlebox compatibility; a plaintext alert is read as an
// alert also once a read key is installed (a peer may fail before it has
// switched its own keys).
//
// Deliberately simple: reads block the calling thread for at most the limit
// given, writes block until the kernel took the bytes. One thread uses an
// object. Lengths from the peer are checked against the RFC limits before
// anything is allocated.

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "base/dispatcher.h"
#include "base/result.h"
#include "base/signal.h"
#include "crypto/lowleveltls/crypto_provider.h"
#include "crypto/lowleveltls/error.h"
#include "crypto/lowleveltls/handshake.h"
#include "crypto/lowleveltls/key_schedule.h"

namespace kslowleveltls::testing {

using Bytes = std::vector<unsigned char>;

enum class ContentType : std::uint8_t {
  ChangeCipherSpec = 20,
  Alert = 21,
  Handshake = 22,
  ApplicationData = 23,
};

struct Record {
  ContentType type = ContentType::ApplicationData;
  Bytes content;
};

class Tls13RecordLayer {
 public:
  // `fd` stays the caller's and must outlive the object. `crypto` supplies
  // the suites' AEAD and HKDF.
  Tls13RecordLayer(int fd, std::shared_ptr<const Crypto::ICrypto> crypto, std::chrono::milliseconds limit);
  ~Tls13RecordLayer();

  Tls13RecordLayer(const Tls13RecordLayer&) = delete;
  Tls13RecordLayer& operator=(const Tls13RecordLayer&) = delete;

  // Records read (written) from now on are protected with the keys of
  // `secret`. A read key change while part of a handshake message is still
  // buffered is the peer's fault (RFC 8446 section 5.1) and fails the next
  // read.
  void InstallReadSecret(Crypto::CipherSuite suite, const Bytes& secret);
  void InstallWriteSecret(Crypto::CipherSuite suite, const Bytes& secret);

  // `content` in records of at most 2^14 bytes; an empty alert or handshake
  // content is refused, as RFC 8446 forbids such records.
  ksresult::Error Write(ContentType type, const Bytes& content);

  // The next record that is not change_cipher_spec, unprotected.
  ksresult::Result<Record> Read();

  // One whole handshake message (header included), however the peer split
  // messages over records or joined them in one. A record of another type
  // fails it; an alert fails it with "alert <description>".
  ksresult::Result<Bytes> ReadHandshakeMessage();

  // The content of the next application_data record. Alerts and handshake
  // messages fail it as above.
  ksresult::Result<Bytes> ReadApplicationData();

  // The description of the last alert received.
  std::optional<std::uint8_t> ReceivedAlert() const { return m_ReceivedAlert; }

 private:
  struct Direction {
    std::shared_ptr<const kslowlevelcrypto::IAEAD> aead;
    Crypto::TrafficKeys keys;
    std::uint64_t sequence = 0;
  };

  Direction MakeDirection(Crypto::CipherSuite suite, const Bytes& secret) const;
  ksresult::Error WriteRecord(ContentType type, const Bytes& fragment);
  ksresult::Error ReadExactly(unsigned char* data, std::size_t size);
  // An alert record becomes its error and is remembered.
  ksresult::Error AlertError(const Record& record);

  int m_Fd;
  std::shared_ptr<const Crypto::ICrypto> m_Crypto;
  std::chrono::milliseconds m_Limit;
  std::optional<Direction> m_Read;
  std::optional<Direction> m_Write;
  // Handshake bytes read but not yet handed out as a whole message.
  Bytes m_HandshakeBuffer;
  bool m_KeyChangeInsideMessage = false;
  std::optional<std::uint8_t> m_ReceivedAlert;
};

// The engine's callbacks over a record layer: handshake messages, alerts and
// key changes go to the record layer at once, in the engine's call; every
// completion is posted to `strand` through a signal, so a dropped connection
// silences it. A receive blocks the strand until a message arrived or the
// limit passed.
class RecordLayerCallbacks final : public Handshake::ICallbacks {
 public:
  RecordLayerCallbacks(std::shared_ptr<Tls13RecordLayer> records, std::shared_ptr<ksstd::IDispatcher> strand);

  void SetReadSecret(std::uint8_t keyEpoch, Crypto::CipherSuite suite, const Bytes& secret) override;
  void SetWriteSecret(std::uint8_t keyEpoch, Crypto::CipherSuite suite, const Bytes& secret) override;
  ksstd::SignalConnection SendAlertRecord(ErrorCode code, std::function<void()> completion) override;
  ksstd::SignalConnection SendHandshakeRecord(Bytes bytes,
                                              std::function<void(const ksresult::Error&)> completion) override;
  ksstd::SignalConnection ReceiveHandshakeRecord(std::function<void(ksresult::Result<Bytes>)> completion) override;
  void HandshakeFinished(ksresult::Result<Handshake::HandshakeResult> outcome) override;

  // Change a handshake message before it is framed, or after it was read
  // and before the engine sees it: how a test makes one side see a fault.
  std::function<void(Bytes&)> tamperSent;
  std::function<void(Bytes&)> tamperReceived;

  // Handshake messages as the engine sent and received them.
  std::vector<Bytes> sent;
  std::vector<Bytes> received;
  std::vector<ErrorCode> alertsSent;
  std::vector<ksresult::Result<Handshake::HandshakeResult>> outcomes;

 private:
  template <typename... Args, typename Completion, typename... Values>
  ksstd::SignalConnection Answer(Completion completion, Values... values);

  std::shared_ptr<Tls13RecordLayer> m_Records;
  std::shared_ptr<ksstd::IDispatcher> m_Strand;
};

}  // namespace kslowleveltls::testing
