#include "crypto/lowleveltls/crypto_provider.h"

#include <utility>

#include "crypto/lowlevel/key_agreement.h"
#include "crypto/random/random_source.h"

namespace kslowleveltls::Crypto {

namespace {

// What differs between the two hashes of the suites. Each HKDF object is
// stateless and shared by every suite of its hash for the whole process.
template <typename Hash>
struct HashTraits;

template <>
struct HashTraits<SHA256> {
  static constexpr std::uint16_t kLength = 32;
  static std::shared_ptr<const kslowlevelcrypto::IHKDF> Hkdf() {
    static const std::shared_ptr<const kslowlevelcrypto::IHKDF> hkdf = kslowlevelcrypto::CreateHKDFSHA256();
    return hkdf;
  }
  static std::unique_ptr<kslowlevelcrypto::IHash> CreateHash() { return kslowlevelcrypto::CreateHashSHA256(); }
  static std::unique_ptr<kslowlevelcrypto::IHMAC> CreateHmac(const std::vector<unsigned char>& key) {
    return kslowlevelcrypto::CreateHMACSHA256(key);
  }
};

template <>
struct HashTraits<SHA384> {
  static constexpr std::uint16_t kLength = 48;
  static std::shared_ptr<const kslowlevelcrypto::IHKDF> Hkdf() {
    static const std::shared_ptr<const kslowlevelcrypto::IHKDF> hkdf = kslowlevelcrypto::CreateHKDFSHA384();
    return hkdf;
  }
  static std::unique_ptr<kslowlevelcrypto::IHash> CreateHash() { return kslowlevelcrypto::CreateHashSHA384(); }
  static std::unique_ptr<kslowlevelcrypto::IHMAC> CreateHmac(const std::vector<unsigned char>& key) {
    return kslowlevelcrypto::CreateHMACSHA384(key);
  }
};

// The AEAD classes hold nothing, so one object per class serves every suite
// and thread.
template <typename Aead>
std::shared_ptr<const kslowlevelcrypto::IAEAD> SharedAead() {
  static const std::shared_ptr<const kslowlevelcrypto::IAEAD> aead = std::make_shared<Aead>();
  return aead;
}

constexpr std::uint16_t kAeadNonceLength = 12;

const std::vector<CipherSuite>& DefaultPreference() {
  static const std::vector<CipherSuite> suites{CipherSuite::TLS_AES_256_GCM_SHA384,
                                               CipherSuite::TLS_CHACHA20_POLY1305_SHA256,
                                               CipherSuite::TLS_AES_128_GCM_SHA256};
  return suites;
}

const std::vector<CipherSuite>& ChaCha20Preference() {
  static const std::vector<CipherSuite> suites{CipherSuite::TLS_CHACHA20_POLY1305_SHA256,
                                               CipherSuite::TLS_AES_256_GCM_SHA384,
                                               CipherSuite::TLS_AES_128_GCM_SHA256};
  return suites;
}

}  // namespace

// Stateless; the three instances are shared process-wide.
template <typename Hash, typename Aead, std::uint16_t KeyLength>
class CipherSuiteImpl final : public ICipherSuite {
 public:
  std::uint16_t GetHashLength() const override { return HashTraits<Hash>::kLength; }
  std::uint16_t GetKeyLength() const override { return KeyLength; }
  std::uint16_t GetIvLength() const override { return kAeadNonceLength; }
  std::shared_ptr<const kslowlevelcrypto::IAEAD> GetAead() const override { return SharedAead<Aead>(); }
  std::shared_ptr<const kslowlevelcrypto::IHKDF> GetHkdf() const override { return HashTraits<Hash>::Hkdf(); }
  std::unique_ptr<kslowlevelcrypto::IHash> CreateHash() const override { return HashTraits<Hash>::CreateHash(); }
  std::unique_ptr<kslowlevelcrypto::IHMAC> CreateHmac(const std::vector<unsigned char>& key) const override {
    return HashTraits<Hash>::CreateHmac(key);
  }
};

class KeyAgreementImpl final : public IKeyAgreement {
 public:
  explicit KeyAgreementImpl(std::shared_ptr<ksrandom::IRandomSource> random)
      : m_DiffieHellman(kslowlevelcrypto::CreateDiffieHellmanX25519()), m_Random(std::move(random)) {}

  KeyPair GenerateKeyPair() override {
    auto pair = m_DiffieHellman->GenerateKeyPair(*m_Random);
    return KeyPair{std::move(pair.publicKey), std::move(pair.privateKey)};
  }

  std::vector<unsigned char> ComputeSharedSecret(const KeyPair& peerPublicAndOwnPrivate) override {
    // The primitive checks both lengths and refuses small-order peer values.
    auto secret = m_DiffieHellman->Agree(peerPublicAndOwnPrivate.privateKey, peerPublicAndOwnPrivate.publicKey);
    return secret ? std::move(*secret) : std::vector<unsigned char>();
  }

 private:
  std::unique_ptr<kslowlevelcrypto::IDiffieHellman> m_DiffieHellman;
  std::shared_ptr<ksrandom::IRandomSource> m_Random;
};

class CryptoImpl final : public ICrypto {
 public:
  CryptoImpl(std::vector<CipherSuite> suites, std::shared_ptr<ksrandom::IRandomSource> random,
             std::shared_ptr<ICertificateAuthentication> certificateAuthentication)
      : m_Suites(std::move(suites)),
        m_Random(std::move(random)),
        m_CertificateAuthentication(std::move(certificateAuthentication)) {}

  std::vector<unsigned char> GenerateRandom() const override {
    std::vector<unsigned char> random(32);
    ksrandom::CreateRandomNumberGenerator(*m_Random)->GenerateBlock(random.data(), random.size());
    return random;
  }

  const std::vector<CipherSuite>& GetCipherSuites() const override { return m_Suites; }

  std::shared_ptr<const ICipherSuite> CreateCipherSuite(CipherSuite suite) const override {
    switch (suite) {
      case CipherSuite::TLS_AES_128_GCM_SHA256: {
        static const auto instance =
            std::make_shared<CipherSuiteImpl<SHA256, kslowlevelcrypto::CipherAESGCM, 16>>();
        return instance;
      }
      case CipherSuite::TLS_AES_256_GCM_SHA384: {
        static const auto instance =
            std::make_shared<CipherSuiteImpl<SHA384, kslowlevelcrypto::CipherAESGCM, 32>>();
        return instance;
      }
      case CipherSuite::TLS_CHACHA20_POLY1305_SHA256: {
        static const auto instance =
            std::make_shared<CipherSuiteImpl<SHA256, kslowlevelcrypto::CipherChaCha20Poly1305, 32>>();
        return instance;
      }
    }
    return nullptr;
  }

  const std::vector<NamedGroup>& GetNamedGroups() const override {
    static const std::vector<NamedGroup> groups{NamedGroup::x25519};
    return groups;
  }

  std::shared_ptr<IKeyAgreement> CreateKeyAgreement(NamedGroup group) const override {
    if (group != NamedGroup::x25519) {
      return nullptr;
    }
    return std::make_shared<KeyAgreementImpl>(m_Random);
  }

  const std::vector<SignatureScheme>& GetSignatureSchemes() const override {
    static const std::vector<SignatureScheme> schemes{SignatureScheme::ed25519};
    return schemes;
  }

  std::shared_ptr<ICertificateAuthentication> GetCertificateAuthentication() const override {
    return m_CertificateAuthentication;
  }

 private:
  const std::vector<CipherSuite> m_Suites;
  const std::shared_ptr<ksrandom::IRandomSource> m_Random;
  const std::shared_ptr<ICertificateAuthentication> m_CertificateAuthentication;
};

CryptoOptions::CryptoOptions() : random(std::make_shared<ksrandom::RandomSource>()) {}

std::shared_ptr<const ICrypto> CreateCrypto(CryptoOptions options,
                                            std::shared_ptr<ICertificateAuthentication> certificateAuthentication) {
  if (!options.random) {
    options.random = std::make_shared<ksrandom::RandomSource>();
  }
  return std::make_shared<CryptoImpl>(options.preferChaCha20 ? ChaCha20Preference() : DefaultPreference(),
                                            std::move(options.random), std::move(certificateAuthentication));
}

}  // namespace kslowleveltls::Crypto
