#pragma once

// Protected records of the secure network: TLS 1.3-style AEAD protection of
// every message between two devices once the handshake has produced traffic
// secrets.
//
// Peers rely on three differences from RFC 8446 records:
//  - the decrypter keeps no sequence counter: the caller passes the number
//    each record came with (the secure network core carries it beside the
//    record and checks it against the one it expects);
//  - the additional data is our own 16-byte header: "KS00", the ciphertext
//    length (tag included, 32-bit big-endian) and the sequence number
//    (64-bit big-endian);
//  - the size limit is that 32-bit length field, not 2^14. A receiver may set
//    a lower limit; records over it are refused before any work is done.
//
// Traffic keys are secret: nothing here logs them or the plaintexts.
//
// Concurrency: Encrypt may run on several threads at once on one encrypter
// (the sequence number is taken atomically); Decrypt is const and stateless.

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "base/byte_array.h"
#include "base/nn.h"
#include "base/result.h"
#include "crypto/lowlevel/aead.h"
#include "crypto/lowleveltls/crypto_provider.h"
#include "crypto/lowleveltls/key_schedule.h"

namespace kssecurenetworktls::Records {

// Content types, RFC 8446 numbering.
inline constexpr std::uint8_t kContentTypeAlert = 21;
inline constexpr std::uint8_t kContentTypeHandshake = 22;
inline constexpr std::uint8_t kContentTypeApplicationData = 23;

// The largest ciphertext the 32-bit length field of the header can name.
inline constexpr std::uint32_t kMaximumCiphertextLength = 4294967295u;

// A plaintext record, or the protected form of one.
struct Payload {
  std::vector<unsigned char> fragment;
  std::uint8_t contentType = 0;

  friend bool operator==(const Payload&, const Payload&) = default;
};

struct ProtectedRecord {
  std::uint64_t sequenceNumber = 0;
  // Ciphertext with the tag; content type always 23.
  Payload payload;
};

// The byte form inside secure-network commands: the content type, then the
// fragment.
ksstd::ByteArrayTuple RecordToBytes(const Payload& payload);
// An empty (or buffer-less) array gives an empty fragment of type 0.
Payload RecordFromBytes(const ksstd::ByteArrayTuple& bytes);

// The 16-byte additional data of a record.
std::vector<unsigned char> MakeAdditionalData(std::uint32_t ciphertextLength, std::uint64_t sequenceNumber);

// No error unless `payload` is an alert: a decodable one becomes
// RemoteTLSError ("alert: LowLevelTLS::<code>"), an undecodable one TLSError
// ("invalid alert: ...").
ksresult::Error CheckForAlert(const Payload& payload);

class IDecrypter {
 public:
  virtual ~IDecrypter() = default;
  // The inner plaintext with its real content type. Any sequence number whose
  // record authenticates is accepted; ordering is the caller's business.
  virtual ksresult::Result<Payload> Decrypt(std::uint64_t sequenceNumber,
                                            const std::vector<unsigned char>& ciphertext,
                                            std::uint8_t contentType) const = 0;
};

class IEncrypter {
 public:
  virtual ~IEncrypter() = default;
  // Takes the next sequence number; the first record gets 0. Once 2^64-2 has
  // been used every further call fails.
  virtual ksresult::Result<ProtectedRecord> Encrypt(const std::vector<unsigned char>& plaintext,
                                                    std::uint8_t contentType) = 0;
};

class IProtocol {
 public:
  virtual ~IProtocol() = default;
  // close_notify (warning, description 0) as an alert record.
  virtual ksresult::Result<ProtectedRecord> EncryptCloseNotify() = 0;
  virtual ksresult::Result<ProtectedRecord> EncryptApplicationData(const std::vector<unsigned char>& data) = 0;
  // The data of an application-data record; an alert from the peer comes
  // back as its CheckForAlert error, any other inner type as
  // UnexpectedMessage.
  virtual ksresult::Result<std::vector<unsigned char>> DecryptApplicationData(
      std::uint64_t sequenceNumber, const std::vector<unsigned char>& ciphertext, std::uint8_t contentType) = 0;
};

class Decrypter final : public IDecrypter {
 public:
  Decrypter(std::shared_ptr<const kslowlevelcrypto::IAEAD> aead, kslowleveltls::Crypto::TrafficKeys keys,
            std::uint32_t maximumCiphertextLength = kMaximumCiphertextLength);
  ~Decrypter() override;

  ksresult::Result<Payload> Decrypt(std::uint64_t sequenceNumber, const std::vector<unsigned char>& ciphertext,
                                    std::uint8_t contentType) const override;

 private:
  std::shared_ptr<const kslowlevelcrypto::IAEAD> m_Aead;
  kslowleveltls::Crypto::TrafficKeys m_Keys;
  std::uint32_t m_MaximumCiphertextLength;
};

class Encrypter final : public IEncrypter {
 public:
  // `firstSequenceNumber` is 0 for every real encrypter.
  Encrypter(std::shared_ptr<const kslowlevelcrypto::IAEAD> aead, kslowleveltls::Crypto::TrafficKeys keys,
            std::uint32_t maximumCiphertextLength = kMaximumCiphertextLength,
            std::uint64_t firstSequenceNumber = 0);
  ~Encrypter() override;

  ksresult::Result<ProtectedRecord> Encrypt(const std::vector<unsigned char>& plaintext,
                                            std::uint8_t contentType) override;

 private:
  std::shared_ptr<const kslowlevelcrypto::IAEAD> m_Aead;
  kslowleveltls::Crypto::TrafficKeys m_Keys;
  std::uint32_t m_MaximumCiphertextLength;
  std::atomic<std::uint64_t> m_NextSequenceNumber;
};

class Protocol final : public IProtocol {
 public:
  Protocol(ksstd::nn<std::unique_ptr<const IDecrypter>> decrypter, ksstd::nn<std::unique_ptr<IEncrypter>> encrypter);
  ~Protocol() override;

  ksresult::Result<ProtectedRecord> EncryptCloseNotify() override;
  ksresult::Result<ProtectedRecord> EncryptApplicationData(const std::vector<unsigned char>& data) override;
  ksresult::Result<std::vector<unsigned char>> DecryptApplicationData(
      std::uint64_t sequenceNumber, const std::vector<unsigned char>& ciphertext, std::uint8_t contentType) override;

 private:
  ksstd::nn<std::unique_ptr<const IDecrypter>> m_Decrypter;
  ksstd::nn<std::unique_ptr<IEncrypter>> m_Encrypter;
};

// The factories the TLS callbacks are handed: keys from the traffic secret
// with the suite's HKDF and lengths, the suite's AEAD.
ksstd::nn<std::unique_ptr<IDecrypter>> CreateDecrypter(const kslowleveltls::Crypto::ICipherSuite& suite,
                                                       const std::vector<unsigned char>& trafficSecret);
ksstd::nn<std::unique_ptr<IEncrypter>> CreateEncrypter(const kslowleveltls::Crypto::ICipherSuite& suite,
                                                       const std::vector<unsigned char>& trafficSecret);
ksstd::nn<std::unique_ptr<IProtocol>> CreateProtocol(ksstd::nn<std::unique_ptr<const IDecrypter>> decrypter,
                                                     ksstd::nn<std::unique_ptr<IEncrypter>> encrypter);

}  // namespace kssecurenetworktls::Records
