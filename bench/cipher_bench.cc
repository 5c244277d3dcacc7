// Authenticated encryption through our cipher objects against OpenSSL's EVP
// interface on the same data, in the same run. Each of our benchmarks
// prints "vs_openssl": our throughput divided by OpenSSL's for the same
// cipher, direction and size (OpenSSL's case runs first).
//
// OpenSSL is given the same work as our Encrypt/Decrypt: a fresh random
// nonce per message and a new output buffer holding nonce length, nonce,
// ciphertext and tag.

#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <chrono>
#include <cstring>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/little_endian.h"
#include "crypto/encrypt/authenticated_cipher.h"
#include "crypto/encrypt/symmetric_ciphers.h"
#include "crypto/random/random_source.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kNonceLength = 12;
constexpr std::size_t kTagLength = 16;

std::vector<unsigned char> Bytes(std::size_t length, unsigned char seed) {
  std::vector<unsigned char> bytes(length);
  for (std::size_t i = 0; i < length; ++i) bytes[i] = static_cast<unsigned char>(seed + i * 13);
  return bytes;
}

const std::vector<unsigned char>& Key() {
  static const std::vector<unsigned char> key = Bytes(32, 7);
  return key;
}

// Bytes per second of each OpenSSL case, keyed by cipher, direction, size.
std::map<std::string, double>& Baselines() {
  static std::map<std::string, double> baselines;
  return baselines;
}

std::string CaseName(const char* cipher, const char* direction, std::int64_t size) {
  return std::string(cipher) + "/" + direction + "/" + std::to_string(size);
}

// Runs the loop, reports bytes processed and returns bytes per second.
template <typename Body>
double Measure(benchmark::State& state, std::size_t messageLength, Body body) {
  std::size_t messages = 0;
  const auto start = Clock::now();
  for (auto _ : state) {
    body();
    ++messages;
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  state.SetBytesProcessed(static_cast<std::int64_t>(messages * messageLength));
  return seconds > 0 ? static_cast<double>(messages * messageLength) / seconds : 0;
}

// --- OpenSSL -------------------------------------------------------------

struct OpenSSLCipher {
  explicit OpenSSLCipher(const EVP_CIPHER* cipher) : encrypt(EVP_CIPHER_CTX_new()), decrypt(EVP_CIPHER_CTX_new()) {
    // Keyed once, as a long-lived connection would hold it; only the nonce
    // changes per message.
    if (EVP_EncryptInit_ex(encrypt, cipher, nullptr, Key().data(), nullptr) != 1 ||
        EVP_DecryptInit_ex(decrypt, cipher, nullptr, Key().data(), nullptr) != 1)
      throw std::runtime_error("EVP init");
  }
  ~OpenSSLCipher() {
    EVP_CIPHER_CTX_free(encrypt);
    EVP_CIPHER_CTX_free(decrypt);
  }

  std::vector<unsigned char> Seal(const std::vector<unsigned char>& plaintext) {
    std::vector<unsigned char> message(4 + kNonceLength + plaintext.size() + kTagLength);
    ksstd::StoreLittleEndian<std::uint32_t>(message.data(), kNonceLength);
    unsigned char* nonce = message.data() + 4;
    RAND_bytes(nonce, kNonceLength);
    unsigned char* out = nonce + kNonceLength;
    int length = 0, final = 0;
    if (EVP_EncryptInit_ex(encrypt, nullptr, nullptr, nullptr, nonce) != 1 ||
        EVP_EncryptUpdate(encrypt, out, &length, plaintext.data(), static_cast<int>(plaintext.size())) != 1 ||
        EVP_EncryptFinal_ex(encrypt, out + length, &final) != 1 ||
        EVP_CIPHER_CTX_ctrl(encrypt, EVP_CTRL_AEAD_GET_TAG, kTagLength, out + plaintext.size()) != 1)
      throw std::runtime_error("EVP encrypt");
    return message;
  }

  std::vector<unsigned char> Open(const std::vector<unsigned char>& message) {
    const unsigned char* nonce = message.data() + 4;
    const std::size_t length = message.size() - 4 - kNonceLength - kTagLength;
    std::vector<unsigned char> plaintext(length);
    int written = 0, final = 0;
    const unsigned char* in = nonce + kNonceLength;
    if (EVP_DecryptInit_ex(decrypt, nullptr, nullptr, nullptr, nonce) != 1 ||
        EVP_DecryptUpdate(decrypt, plaintext.data(), &written, in, static_cast<int>(length)) != 1 ||
        EVP_CIPHER_CTX_ctrl(decrypt, EVP_CTRL_AEAD_SET_TAG, kTagLength, const_cast<unsigned char*>(in + length)) != 1 ||
        EVP_DecryptFinal_ex(decrypt, plaintext.data() + written, &final) != 1)
      throw std::runtime_error("EVP decrypt");
    return plaintext;
  }

  EVP_CIPHER_CTX* encrypt;
  EVP_CIPHER_CTX* decrypt;
};

void OpenSSLEncrypt(benchmark::State& state, const char* name, const EVP_CIPHER* evp) {
  OpenSSLCipher cipher(evp);
  const auto plaintext = Bytes(state.range(0), 1);
  Baselines()[CaseName(name, "encrypt", state.range(0))] =
      Measure(state, plaintext.size(), [&] { benchmark::DoNotOptimize(cipher.Seal(plaintext)); });
}

void OpenSSLDecrypt(benchmark::State& state, const char* name, const EVP_CIPHER* evp) {
  OpenSSLCipher cipher(evp);
  const auto plaintext = Bytes(state.range(0), 1);
  const auto message = cipher.Seal(plaintext);
  Baselines()[CaseName(name, "decrypt", state.range(0))] =
      Measure(state, plaintext.size(), [&] { benchmark::DoNotOptimize(cipher.Open(message)); });
}

// --- Ours ----------------------------------------------------------------

TByteArrayPtrTuple ExportedKey(ksencrypt::KeyType type) {
  std::vector<unsigned char> exported(8);
  ksstd::StoreLittleEndian<std::uint16_t>(exported.data(), 8);
  ksstd::StoreLittleEndian<std::uint16_t>(exported.data() + 2, 32);
  ksstd::StoreLittleEndian<std::uint16_t>(exported.data() + 4, 2);
  ksstd::StoreLittleEndian<std::uint16_t>(exported.data() + 6, static_cast<std::uint16_t>(type));
  exported.insert(exported.end(), Key().begin(), Key().end());
  return ksstd::ByteArrayTupleFromVector(exported);
}

std::shared_ptr<ksencrypt::ICipher> OurCipher(const char* name) {
  if (std::string(name) == "AES-256-GCM")
    return std::make_shared<ksencrypt::CipherAESGCM>(
        std::make_shared<ksencrypt::CryptoKeyAES>(ExportedKey(ksencrypt::KeyType::AES)));
  return std::make_shared<ksencrypt::CipherChacha20Poly1305>(
      std::make_shared<ksencrypt::CryptoKeyChacha20Poly1305>(ExportedKey(ksencrypt::KeyType::Chacha20Poly1305)));
}

void Report(benchmark::State& state, const std::string& name, double ours) {
  const auto it = Baselines().find(name);
  if (it != Baselines().end() && it->second > 0) state.counters["vs_openssl"] = ours / it->second;
}

void OursEncrypt(benchmark::State& state, const char* name) {
  auto cipher = OurCipher(name);
  ksrandom::RandomSource random;
  const auto plaintext = ksstd::ByteArrayTupleFromVector(Bytes(state.range(0), 1));
  const double ours = Measure(state, state.range(0), [&] { benchmark::DoNotOptimize(cipher->Encrypt(plaintext, random)); });
  Report(state, CaseName(name, "encrypt", state.range(0)), ours);
}

void OursDecrypt(benchmark::State& state, const char* name) {
  auto cipher = OurCipher(name);
  ksrandom::RandomSource random;
  const auto message = cipher->Encrypt(ksstd::ByteArrayTupleFromVector(Bytes(state.range(0), 1)), random);
  const double ours = Measure(state, state.range(0), [&] { benchmark::DoNotOptimize(cipher->Decrypt(message, random)); });
  Report(state, CaseName(name, "decrypt", state.range(0)), ours);
}

void Sizes(benchmark::internal::Benchmark* b) { b->Arg(1400)->Arg(16 * 1024); }

}  // namespace

// OpenSSL first: our cases read its figures.
BENCHMARK_CAPTURE(OpenSSLEncrypt, AES_256_GCM, "AES-256-GCM", EVP_aes_256_gcm())->Apply(Sizes);
BENCHMARK_CAPTURE(OursEncrypt, AES_256_GCM, "AES-256-GCM")->Apply(Sizes);
BENCHMARK_CAPTURE(OpenSSLDecrypt, AES_256_GCM, "AES-256-GCM", EVP_aes_256_gcm())->Apply(Sizes);
BENCHMARK_CAPTURE(OursDecrypt, AES_256_GCM, "AES-256-GCM")->Apply(Sizes);
BENCHMARK_CAPTURE(OpenSSLEncrypt, ChaCha20_Poly1305, "ChaCha20-Poly1305", EVP_chacha20_poly1305())->Apply(Sizes);
BENCHMARK_CAPTURE(OursEncrypt, ChaCha20_Poly1305, "ChaCha20-Poly1305")->Apply(Sizes);
BENCHMARK_CAPTURE(OpenSSLDecrypt, ChaCha20_Poly1305, "ChaCha20-Poly1305", EVP_chacha20_poly1305())->Apply(Sizes);
BENCHMARK_CAPTURE(OursDecrypt, ChaCha20_Poly1305, "ChaCha20-Poly1305")->Apply(Sizes);

BENCHMARK_MAIN();
