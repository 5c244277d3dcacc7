#include "crypto/lowleveltls/key_schedule.h"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>

#include "crypto/lowleveltls/handshake_codec.h"

namespace kslowleveltls::Crypto {

namespace {

// Labels of RFC 8446 section 7.1.
constexpr std::string_view kDerived = "derived";
constexpr std::string_view kClientHandshakeTraffic = "c hs traffic";
constexpr std::string_view kServerHandshakeTraffic = "s hs traffic";
constexpr std::string_view kClientApplicationTraffic = "c ap traffic";
constexpr std::string_view kServerApplicationTraffic = "s ap traffic";
constexpr std::string_view kExporterMaster = "exp master";
constexpr std::string_view kFinished = "finished";
constexpr std::string_view kKey = "key";
constexpr std::string_view kIv = "iv";

[[noreturn]] void AbortOnBadLabel() {
  // Nothing secret goes out: only that an engine constant was wrong.
  std::fputs("kslowleveltls: HKDF label does not fit its encoding\n", stderr);
  std::abort();
}

}  // namespace

std::vector<unsigned char> HkdfExpandLabel(const kslowlevelcrypto::IHKDF& hkdf, const std::vector<unsigned char>& secret,
                                           std::string_view label, const std::vector<unsigned char>& context,
                                           std::uint16_t length) {
  LowLevel::HkdfLabel hkdfLabel{length, std::string(label), context};
  auto info = hkdfLabel.Serialize();
  if (!info) {
    AbortOnBadLabel();
  }
  return hkdf.Expand(secret, info.Value(), length);
}

KeyDerivation::KeyDerivation(const ICipherSuite& suite, const std::vector<unsigned char>& sharedSecret)
    : m_Hkdf(suite.GetHkdf()), m_HashLength(suite.GetHashLength()) {
  const std::vector<unsigned char> zeros(m_HashLength, 0);
  const std::vector<unsigned char> emptyHash = suite.CreateHash()->GetDigest();

  const auto earlySecret = m_Hkdf->Extract(zeros, zeros);
  const auto derivedForHandshake = HkdfExpandLabel(*m_Hkdf, earlySecret, kDerived, emptyHash, m_HashLength);
  m_HandshakeSecret = m_Hkdf->Extract(sharedSecret, derivedForHandshake);
  const auto derivedForMaster = HkdfExpandLabel(*m_Hkdf, m_HandshakeSecret, kDerived, emptyHash, m_HashLength);
  m_MasterSecret = m_Hkdf->Extract(zeros, derivedForMaster);
}

KeyDerivation::~KeyDerivation() = default;

std::vector<unsigned char> KeyDerivation::DeriveHandshakeTrafficSecret(
    Endpoint endpoint, const std::vector<unsigned char>& transcriptHash) const {
  const auto label = endpoint == Endpoint::Server ? kServerHandshakeTraffic : kClientHandshakeTraffic;
  return HkdfExpandLabel(*m_Hkdf, m_HandshakeSecret, label, transcriptHash, m_HashLength);
}

std::vector<unsigned char> KeyDerivation::DeriveApplicationTrafficSecret(
    Endpoint endpoint, const std::vector<unsigned char>& transcriptHash) const {
  const auto label = endpoint == Endpoint::Server ? kServerApplicationTraffic : kClientApplicationTraffic;
  return HkdfExpandLabel(*m_Hkdf, m_MasterSecret, label, transcriptHash, m_HashLength);
}

std::vector<unsigned char> KeyDerivation::DeriveExporterMasterSecret(
    const std::vector<unsigned char>& transcriptHash) const {
  return HkdfExpandLabel(*m_Hkdf, m_MasterSecret, kExporterMaster, transcriptHash, m_HashLength);
}

std::unique_ptr<IKeyDerivation> CreateKeyDerivation(const ICipherSuite& suite,
                                                    const std::vector<unsigned char>& sharedSecret) {
  return std::make_unique<KeyDerivation>(suite, sharedSecret);
}

TrafficKeys DeriveTrafficKeys(const kslowlevelcrypto::IHKDF& hkdf, const std::vector<unsigned char>& secret,
                              std::uint16_t keyLength, std::uint16_t ivLength) {
  return TrafficKeys{HkdfExpandLabel(hkdf, secret, kKey, {}, keyLength),
                     HkdfExpandLabel(hkdf, secret, kIv, {}, ivLength)};
}

std::vector<unsigned char> DeriveFinishedKey(const ICipherSuite& suite, const std::vector<unsigned char>& baseSecret) {
  return HkdfExpandLabel(*suite.GetHkdf(), baseSecret, kFinished, {}, suite.GetHashLength());
}

std::vector<unsigned char> ComputeVerifyData(const ICipherSuite& suite, const std::vector<unsigned char>& finishedKey,
                                             const std::vector<unsigned char>& transcriptHash) {
  auto hmac = suite.CreateHmac(finishedKey);
  hmac->Update(transcriptHash);
  return hmac->GetDigest();
}

bool VerifyDataEqual(const std::vector<unsigned char>& received, const std::vector<unsigned char>& expected) {
  if (received.size() != expected.size()) {
    return false;
  }
  unsigned char difference = 0;
  for (std::size_t i = 0; i < received.size(); ++i) {
    difference |= static_cast<unsigned char>(received[i] ^ expected[i]);
  }
  return difference == 0;
}

}  // namespace kslowleveltls::Crypto
