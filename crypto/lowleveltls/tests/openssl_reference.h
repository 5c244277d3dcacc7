#pragma once

// Reference computations by OpenSSL's libcrypto, against which the engine's
// own primitives and key schedule are checked. Test-only: the engine itself
// never links libcrypto.

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/params.h>

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kslowleveltls::testing {

using Bytes = std::vector<unsigned char>;

struct KdfDeleter {
  void operator()(EVP_KDF* kdf) const { EVP_KDF_free(kdf); }
  void operator()(EVP_KDF_CTX* ctx) const { EVP_KDF_CTX_free(ctx); }
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
  void operator()(EVP_PKEY_CTX* ctx) const { EVP_PKEY_CTX_free(ctx); }
  void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};

inline OSSL_PARAM OctetParam(const char* name, const Bytes& value) {
  // OpenSSL does not write through these pointers. An empty string still
  // needs a non-null pointer, or the parameter reads as missing.
  static unsigned char empty = 0;
  unsigned char* data = value.empty() ? &empty : const_cast<unsigned char*>(value.data());
  return OSSL_PARAM_construct_octet_string(name, data, value.size());
}

// One run of OpenSSL's "TLS13-KDF". In extract mode the salt is the previous
// secret of the schedule (OpenSSL derives the "derived" value from it
// itself); in expand mode `key` is the secret and `label`/`data` the label
// and context.
inline Bytes Tls13Kdf(const char* mode, const char* digest, const Bytes& key, const std::optional<Bytes>& salt,
                      std::string_view label, const Bytes& data, std::size_t length) {
  std::unique_ptr<EVP_KDF, KdfDeleter> kdf(EVP_KDF_fetch(nullptr, "TLS13-KDF", nullptr));
  EXPECT_TRUE(kdf) << "TLS13-KDF not available";
  if (!kdf) {
    return {};
  }
  std::unique_ptr<EVP_KDF_CTX, KdfDeleter> ctx(EVP_KDF_CTX_new(kdf.get()));
  const Bytes prefix{'t', 'l', 's', '1', '3', ' '};
  const Bytes labelBytes(label.begin(), label.end());
  std::vector<OSSL_PARAM> params;
  params.push_back(OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_MODE, const_cast<char*>(mode), 0));
  params.push_back(OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, const_cast<char*>(digest), 0));
  params.push_back(OctetParam(OSSL_KDF_PARAM_KEY, key));
  if (salt) {
    params.push_back(OctetParam(OSSL_KDF_PARAM_SALT, *salt));
  }
  params.push_back(OctetParam(OSSL_KDF_PARAM_PREFIX, prefix));
  params.push_back(OctetParam(OSSL_KDF_PARAM_LABEL, labelBytes));
  params.push_back(OctetParam(OSSL_KDF_PARAM_DATA, data));
  params.push_back(OSSL_PARAM_construct_end());
  Bytes out(length);
  EXPECT_EQ(EVP_KDF_derive(ctx.get(), out.data(), out.size(), params.data()), 1) << mode << " " << label;
  return out;
}

// HKDF-Extract within the TLS 1.3 schedule: Extract(salt = Derive-Secret(
// previous, "derived", ""), IKM = key); without a previous secret the salt
// is all zeros.
inline Bytes ReferenceScheduleExtract(const char* digest, const Bytes& key, const std::optional<Bytes>& previous,
                                      std::size_t hashLength) {
  return Tls13Kdf("EXTRACT_ONLY", digest, key, previous, "derived", {}, hashLength);
}

inline Bytes ReferenceExpandLabel(const char* digest, const Bytes& secret, std::string_view label,
                                  const Bytes& context, std::size_t length) {
  return Tls13Kdf("EXPAND_ONLY", digest, secret, std::nullopt, label, context, length);
}

inline Bytes ReferenceDigest(const char* digest, const Bytes& data) {
  Bytes out(EVP_MAX_MD_SIZE);
  unsigned int size = 0;
  EXPECT_EQ(EVP_Digest(data.data(), data.size(), out.data(), &size, EVP_get_digestbyname(digest), nullptr), 1);
  out.resize(size);
  return out;
}

inline Bytes ReferenceHmac(const char* digest, const Bytes& key, const Bytes& data) {
  Bytes out(EVP_MAX_MD_SIZE);
  std::size_t size = 0;
  EXPECT_TRUE(EVP_Q_mac(nullptr, "HMAC", nullptr, digest, nullptr, key.data(), key.size(), data.data(), data.size(),
                        out.data(), out.size(), &size));
  out.resize(size);
  return out;
}

struct ReferenceKeyPair {
  Bytes publicKey;
  Bytes privateKey;
};

inline ReferenceKeyPair ReferenceX25519KeyPair() {
  std::unique_ptr<EVP_PKEY, KdfDeleter> key(EVP_PKEY_Q_keygen(nullptr, nullptr, "X25519"));
  ReferenceKeyPair pair{Bytes(32), Bytes(32)};
  std::size_t size = 32;
  EXPECT_EQ(EVP_PKEY_get_raw_public_key(key.get(), pair.publicKey.data(), &size), 1);
  size = 32;
  EXPECT_EQ(EVP_PKEY_get_raw_private_key(key.get(), pair.privateKey.data(), &size), 1);
  return pair;
}

inline Bytes ReferenceX25519PublicKey(const Bytes& privateKey) {
  std::unique_ptr<EVP_PKEY, KdfDeleter> key(
      EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, privateKey.data(), privateKey.size()));
  Bytes out(32);
  std::size_t size = out.size();
  EXPECT_EQ(EVP_PKEY_get_raw_public_key(key.get(), out.data(), &size), 1);
  return out;
}

inline Bytes ReferenceX25519(const Bytes& privateKey, const Bytes& peerPublicKey) {
  std::unique_ptr<EVP_PKEY, KdfDeleter> own(
      EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, privateKey.data(), privateKey.size()));
  std::unique_ptr<EVP_PKEY, KdfDeleter> peer(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, peerPublicKey.data(), peerPublicKey.size()));
  std::unique_ptr<EVP_PKEY_CTX, KdfDeleter> ctx(EVP_PKEY_CTX_new(own.get(), nullptr));
  Bytes out(32);
  std::size_t size = out.size();
  EXPECT_EQ(EVP_PKEY_derive_init(ctx.get()), 1);
  EXPECT_EQ(EVP_PKEY_derive_set_peer(ctx.get(), peer.get()), 1);
  EXPECT_EQ(EVP_PKEY_derive(ctx.get(), out.data(), &size), 1);
  return out;
}

// Ciphertext with the 16-byte tag appended, as the engine's AEAD objects
// produce it.
inline Bytes ReferenceAeadSeal(const char* cipherName, const Bytes& key, const Bytes& nonce, const Bytes& plaintext,
                               const Bytes& aad) {
  const EVP_CIPHER* cipher = EVP_get_cipherbyname(cipherName);
  EXPECT_NE(cipher, nullptr) << cipherName;
  std::unique_ptr<EVP_CIPHER_CTX, KdfDeleter> ctx(EVP_CIPHER_CTX_new());
  EXPECT_EQ(EVP_EncryptInit_ex(ctx.get(), cipher, nullptr, nullptr, nullptr), 1);
  EXPECT_EQ(EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_SET_IVLEN, static_cast<int>(nonce.size()), nullptr), 1);
  EXPECT_EQ(EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, key.data(), nonce.data()), 1);
  int size = 0;
  if (!aad.empty()) {
    EXPECT_EQ(EVP_EncryptUpdate(ctx.get(), nullptr, &size, aad.data(), static_cast<int>(aad.size())), 1);
  }
  Bytes out(plaintext.size() + 16);
  int written = 0;
  EXPECT_EQ(EVP_EncryptUpdate(ctx.get(), out.data(), &written, plaintext.data(), static_cast<int>(plaintext.size())),
            1);
  int final = 0;
  EXPECT_EQ(EVP_EncryptFinal_ex(ctx.get(), out.data() + written, &final), 1);
  EXPECT_EQ(EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_GET_TAG, 16, out.data() + plaintext.size()), 1);
  return out;
}

}  // namespace kslowleveltls::testing
