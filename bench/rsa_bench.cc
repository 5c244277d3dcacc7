// RSA through our objects against OpenSSL's libcrypto on the same key in the
// same run: RSA-2048 PSS (SHA-256, 32-byte salt) signing and verifying of a
// 1 KiB message, and 4096-bit key generation with public exponent 17 (what
// the key store makes). The OpenSSL benchmark of each pair runs first; ours
// then prints "time_vs_openssl" (our seconds per operation / OpenSSL's).

#include <benchmark/benchmark.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <chrono>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "crypto/encrypt/crypto_key.h"
#include "crypto/encrypt/pem_export.h"
#include "crypto/encrypt/rsa_signature.h"
#include "crypto/random/random_source.h"

namespace {

using Bytes = std::vector<unsigned char>;

struct PkeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct CtxFree {
  void operator()(EVP_PKEY_CTX* ctx) const { EVP_PKEY_CTX_free(ctx); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;
using CtxPtr = std::unique_ptr<EVP_PKEY_CTX, CtxFree>;

void Check(bool ok, const char* what) {
  if (!ok) {
    throw std::runtime_error(what);
  }
}

// One key for both sides: ours, handed to OpenSSL through our own PEM export.
struct SharedKey {
  std::shared_ptr<ksencrypt::CryptoKeyRSA> ours;
  PkeyPtr openssl;
};

const SharedKey& Key() {
  static const SharedKey key = [] {
    SharedKey k;
    ksrandom::RandomSource random;
    k.ours = std::make_shared<ksencrypt::CryptoKeyRSA>(false, random, 2048);
    const std::string pem = ksencrypt::CryptoFormatPEM::ExportPrivateKeyPEM("bench", k.ours, random);
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    k.openssl.reset(PEM_read_bio_PrivateKey(bio, nullptr, nullptr, const_cast<char*>("bench")));
    BIO_free(bio);
    Check(k.openssl != nullptr, "OpenSSL could not read the exported key");
    return k;
  }();
  return key;
}

const Bytes& Message() {
  static const Bytes message = [] {
    Bytes bytes(1024);
    for (std::size_t i = 0; i < bytes.size(); ++i) {
      bytes[i] = static_cast<unsigned char>(i * 31 + 7);
    }
    return bytes;
  }();
  return message;
}

TByteArrayPtrTuple MessageTuple() { return ksstd::ByteArrayTupleFromVector(Message()); }

struct Timer {
  std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
  double Seconds() const { return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(); }
};

std::map<std::string, double>& BaselineSeconds() {
  static std::map<std::string, double> seconds;
  return seconds;
}

void Report(benchmark::State& state, const std::string& operation, bool baseline, double seconds) {
  const double perOperation = seconds / static_cast<double>(state.iterations());
  if (baseline) {
    BaselineSeconds()[operation] = perOperation;
  } else if (auto it = BaselineSeconds().find(operation); it != BaselineSeconds().end()) {
    state.counters["time_vs_openssl"] = perOperation / it->second;
  }
}

CtxPtr PssContext(EVP_PKEY* key, bool sign) {
  CtxPtr ctx(EVP_PKEY_CTX_new(key, nullptr));
  Check(ctx && (sign ? EVP_PKEY_sign_init(ctx.get()) : EVP_PKEY_verify_init(ctx.get())) == 1, "init");
  Check(EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PSS_PADDING) == 1, "padding");
  Check(EVP_PKEY_CTX_set_signature_md(ctx.get(), EVP_sha256()) == 1, "digest");
  Check(EVP_PKEY_CTX_set_rsa_mgf1_md(ctx.get(), EVP_sha256()) == 1, "mgf1");
  Check(EVP_PKEY_CTX_set_rsa_pss_saltlen(ctx.get(), 32) == 1, "salt");
  return ctx;
}

// The message is hashed in every iteration on both sides: our objects sign
// whole messages.
Bytes Sha256(const Bytes& message) {
  Bytes digest(32);
  unsigned int length = 0;
  Check(EVP_Digest(message.data(), message.size(), digest.data(), &length, EVP_sha256(), nullptr) == 1, "hash");
  return digest;
}

Bytes OpenSslSign(EVP_PKEY_CTX* ctx) {
  const Bytes digest = Sha256(Message());
  Bytes signature(256);
  std::size_t length = signature.size();
  Check(EVP_PKEY_sign(ctx, signature.data(), &length, digest.data(), digest.size()) == 1, "sign");
  signature.resize(length);
  return signature;
}

void BM_Sign_OpenSSL(benchmark::State& state) {
  const CtxPtr ctx = PssContext(Key().openssl.get(), true);
  Timer timer;
  for (auto _ : state) {
    benchmark::DoNotOptimize(OpenSslSign(ctx.get()));
  }
  Report(state, "sign", true, timer.Seconds());
}

void BM_Sign_Ours(benchmark::State& state) {
  ksencrypt::SignatureRSA_SHA2_256 signer(Key().ours);
  ksrandom::RandomSource random;
  const TByteArrayPtrTuple message = MessageTuple();
  Timer timer;
  for (auto _ : state) {
    benchmark::DoNotOptimize(signer.Sign(message, random));
  }
  Report(state, "sign", false, timer.Seconds());
}

void BM_Verify_OpenSSL(benchmark::State& state) {
  const Bytes signature = OpenSslSign(PssContext(Key().openssl.get(), true).get());
  const CtxPtr ctx = PssContext(Key().openssl.get(), false);
  Timer timer;
  for (auto _ : state) {
    const Bytes digest = Sha256(Message());
    Check(EVP_PKEY_verify(ctx.get(), signature.data(), signature.size(), digest.data(), digest.size()) == 1, "verify");
  }
  Report(state, "verify", true, timer.Seconds());
}

void BM_Verify_Ours(benchmark::State& state) {
  ksencrypt::SignatureRSA_SHA2_256 verifier(Key().ours);
  ksrandom::RandomSource random;
  const TByteArrayPtrTuple message = MessageTuple();
  const TByteArrayPtrTuple signature = verifier.Sign(message, random);
  Timer timer;
  for (auto _ : state) {
    Check(verifier.Verify(message, signature), "verify");
  }
  Report(state, "verify", false, timer.Seconds());
}

void BM_KeyGen4096_OpenSSL(benchmark::State& state) {
  Timer timer;
  for (auto _ : state) {
    CtxPtr ctx(EVP_PKEY_CTX_new_id(EVP_PKEY_RSA, nullptr));
    Check(ctx && EVP_PKEY_keygen_init(ctx.get()) == 1, "keygen init");
    Check(EVP_PKEY_CTX_set_rsa_keygen_bits(ctx.get(), 4096) == 1, "bits");
    BIGNUM* exponent = BN_new();
    BN_set_word(exponent, 17);
    Check(EVP_PKEY_CTX_set1_rsa_keygen_pubexp(ctx.get(), exponent) == 1, "exponent");
    BN_free(exponent);
    EVP_PKEY* key = nullptr;
    Check(EVP_PKEY_keygen(ctx.get(), &key) == 1, "keygen");
    EVP_PKEY_free(key);
  }
  Report(state, "keygen4096", true, timer.Seconds());
}

void BM_KeyGen4096_Ours(benchmark::State& state) {
  ksrandom::RandomSource random;
  Timer timer;
  for (auto _ : state) {
    benchmark::DoNotOptimize(std::make_shared<ksencrypt::CryptoKeyRSA>(false, random, 4096));
  }
  Report(state, "keygen4096", false, timer.Seconds());
}

BENCHMARK(BM_Sign_OpenSSL)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Sign_Ours)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Verify_OpenSSL)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Verify_Ours)->Unit(benchmark::kMicrosecond);
// Generation time varies a lot with where the primes fall: a few rounds
// only, and the ratio is rough.
BENCHMARK(BM_KeyGen4096_OpenSSL)->Unit(benchmark::kMillisecond)->Iterations(6);
BENCHMARK(BM_KeyGen4096_Ours)->Unit(benchmark::kMillisecond)->Iterations(6);

}  // namespace

BENCHMARK_MAIN();
