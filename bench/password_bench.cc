// Cost of the password machinery: one SRP verifier, one SRP server exchange
// (server value and session key) and one stored password hash at its default
// parameters. Each of ours reports its mean time relative to OpenSSL's
// libcrypto doing the same work in the same run ("x_openssl").

#include <benchmark/benchmark.h>
#include <cryptopp/integer.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "crypto/encrypt/password_hash.h"
#include "crypto/encrypt/srp.h"

namespace {

using ksencrypt::PasswordHashPBKDF2;
using ksencrypt::SRP;

const TByteArrayPtrTuple& Salt8() {
  static const TByteArrayPtrTuple salt = [] {
    const unsigned char bytes[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    return ksstd::ByteArrayTupleFromBuffer(bytes, sizeof bytes);
  }();
  return salt;
}

const TByteArrayPtrTuple& Verifier() {
  static const TByteArrayPtrTuple verifier = SRP::CreatePasswordVerifier(Salt8(), L"device", L"password");
  return verifier;
}

// A client value g^a for a fixed a, as a partner would send it.
const TByteArrayPtrTuple& ClientValue() {
  static const TByteArrayPtrTuple value = [] {
    const CryptoPP::Integer a("0x1234567890ABCDEF1234567890ABCDEF1234567890ABCDEF1234567890ABCDEF");
    const CryptoPP::Integer A = a_exp_b_mod_c(SRP::GroupGenerator(), a, SRP::GroupPrime());
    std::vector<unsigned char> bytes(A.MinEncodedSize());
    A.Encode(bytes.data(), bytes.size());
    return ksstd::ByteArrayTupleFromVector(bytes);
  }();
  return value;
}

struct Bn {
  Bn() : value(BN_new()) {}
  Bn(const unsigned char* data, std::size_t length) : value(BN_bin2bn(data, static_cast<int>(length), nullptr)) {}
  explicit Bn(const TByteArrayPtrTuple& bytes)
      : Bn(ksstd::ByteArrayTupleData(bytes), ksstd::ByteArrayTupleSize(bytes)) {}
  explicit Bn(const CryptoPP::Integer& integer) {
    std::vector<unsigned char> bytes(integer.MinEncodedSize());
    integer.Encode(bytes.data(), bytes.size());
    value = BN_bin2bn(bytes.data(), static_cast<int>(bytes.size()), nullptr);
  }
  ~Bn() { BN_clear_free(value); }
  Bn(const Bn&) = delete;
  Bn& operator=(const Bn&) = delete;
  BIGNUM* value;
};

std::vector<unsigned char> Encode(const BIGNUM* value) {
  std::vector<unsigned char> bytes(static_cast<std::size_t>(BN_num_bytes(value)));
  BN_bn2bin(value, bytes.data());
  return bytes;
}

void Sha512(const std::vector<std::pair<const unsigned char*, std::size_t>>& parts, unsigned char* out) {
  EVP_MD_CTX* context = EVP_MD_CTX_new();
  EVP_DigestInit_ex(context, EVP_sha512(), nullptr);
  for (const auto& [data, length] : parts) EVP_DigestUpdate(context, data, length);
  EVP_DigestFinal_ex(context, out, nullptr);
  EVP_MD_CTX_free(context);
}

// OpenSSL's side of each operation, written the same way as ours.
struct OpenSSLSrp {
  OpenSSLSrp() : N(SRP::GroupPrime()), g(SRP::GroupGenerator()), context(BN_CTX_new()) {
    mont = BN_MONT_CTX_new();
    BN_MONT_CTX_set(mont, N.value, context);
  }
  ~OpenSSLSrp() {
    BN_MONT_CTX_free(mont);
    BN_CTX_free(context);
  }

  std::vector<unsigned char> Verifier(const std::string& inner) {
    unsigned char h1[64];
    unsigned char h2[64];
    Sha512({{reinterpret_cast<const unsigned char*>(inner.data()), inner.size()}}, h1);
    Sha512({{ksstd::ByteArrayTupleData(Salt8()), 8}, {h1, 64}}, h2);
    Bn x(h2, 20);
    Bn v;
    BN_mod_exp_mont(v.value, g.value, x.value, N.value, context, mont);
    return Encode(v.value);
  }

  std::vector<unsigned char> Exchange(const TByteArrayPtrTuple& clientValue, const TByteArrayPtrTuple& verifier) {
    Bn A(clientValue);
    Bn v(verifier);
    BN_nnmod(A.value, A.value, N.value, context);
    Bn b, B, u, vu, base, S;
    BN_rand_range(b.value, N.value);
    BN_mod_exp_mont(B.value, g.value, b.value, N.value, context, mont);
    BN_mod_add(B.value, B.value, v.value, N.value, context);
    const std::vector<unsigned char> bBytes = Encode(B.value);
    unsigned char digest[64];
    Sha512({{bBytes.data(), bBytes.size()}}, digest);
    BN_bin2bn(digest, 4, u.value);
    BN_mod_exp_mont(vu.value, v.value, u.value, N.value, context, mont);
    BN_mod_mul(base.value, A.value, vu.value, N.value, context);
    BN_mod_exp_mont(S.value, base.value, b.value, N.value, context, mont);
    const std::vector<unsigned char> sBytes = Encode(S.value);
    unsigned char k0[64];
    Sha512({{sBytes.data(), sBytes.size()}}, k0);
    unsigned char k[64];
    Sha512({{k0, 64}}, k);
    return std::vector<unsigned char>(k, k + 32);
  }

  Bn N;
  Bn g;
  BN_CTX* context;
  BN_MONT_CTX* mont;
};

// Mean nanoseconds of one call, best of a few rounds.
double BaselineNanos(const std::function<void()>& body, int iterations) {
  double best = 1e300;
  for (int round = 0; round < 3; ++round) {
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < iterations; ++i) body();
    const std::chrono::duration<double, std::nano> elapsed = std::chrono::steady_clock::now() - start;
    best = std::min(best, elapsed.count() / iterations);
  }
  return best;
}

template <typename Body>
void RunAgainst(benchmark::State& state, double baselineNanos, Body body) {
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) body();
  const std::chrono::duration<double, std::nano> elapsed = std::chrono::steady_clock::now() - start;
  if (state.iterations() > 0) {
    state.counters["x_openssl"] = elapsed.count() / static_cast<double>(state.iterations()) / baselineNanos;
  }
}

constexpr char kPassword[] = "correct horse battery staple";

void OpenSSLPbkdf2(const unsigned char* salt, unsigned char* out) {
  PKCS5_PBKDF2_HMAC(kPassword, sizeof kPassword - 1, salt, 16, PasswordHashPBKDF2::kDefaultIterations, EVP_sha512(),
                    64, out);
}

const unsigned char kSalt16[16] = {9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 1, 2, 3, 4, 5, 6};

void BM_SrpVerifier(benchmark::State& state) {
  OpenSSLSrp openssl;
  const std::vector<unsigned char> expected = openssl.Verifier("device:password");
  if (ksstd::ByteArrayTupleToVector(Verifier()) != expected) {
    state.SkipWithError("the two verifiers differ");
    return;
  }
  const double baseline = BaselineNanos([&] { benchmark::DoNotOptimize(openssl.Verifier("device:password")); }, 20);
  RunAgainst(state, baseline, [] {
    TByteArrayPtrTuple v = SRP::CreatePasswordVerifier(Salt8(), L"device", L"password");
    benchmark::DoNotOptimize(ksstd::ByteArrayTupleData(v));
  });
}
BENCHMARK(BM_SrpVerifier)->Unit(benchmark::kMicrosecond);

void BM_SrpVerifier_OpenSSL(benchmark::State& state) {
  OpenSSLSrp openssl;
  for (auto _ : state) benchmark::DoNotOptimize(openssl.Verifier("device:password"));
}
BENCHMARK(BM_SrpVerifier_OpenSSL)->Unit(benchmark::kMicrosecond);

void BM_SrpServerExchange(benchmark::State& state) {
  OpenSSLSrp openssl;
  const double baseline =
      BaselineNanos([&] { benchmark::DoNotOptimize(openssl.Exchange(ClientValue(), Verifier())); }, 10);
  ksrandom::RandomSource source;
  RunAgainst(state, baseline, [&] {
    TByteArrayPtrTuple serverValue, sessionKey;
    SRP::LabelMap labels;
    benchmark::DoNotOptimize(
        SRP::CreateChallengeAndSecret(ClientValue(), Verifier(), serverValue, sessionKey, labels, source));
  });
}
BENCHMARK(BM_SrpServerExchange)->Unit(benchmark::kMicrosecond);

void BM_SrpServerExchange_OpenSSL(benchmark::State& state) {
  OpenSSLSrp openssl;
  for (auto _ : state) benchmark::DoNotOptimize(openssl.Exchange(ClientValue(), Verifier()));
}
BENCHMARK(BM_SrpServerExchange_OpenSSL)->Unit(benchmark::kMicrosecond);

void BM_PasswordHashPBKDF2(benchmark::State& state) {
  unsigned char out[64];
  const double baseline = BaselineNanos([&] { OpenSSLPbkdf2(kSalt16, out); }, 5);
  const TByteArrayPtrTuple salt = ksstd::ByteArrayTupleFromBuffer(kSalt16, sizeof kSalt16);
  RunAgainst(state, baseline, [&] {
    PasswordHashPBKDF2 hashed = PasswordHashPBKDF2::HashPassword(
        kPassword, salt, PasswordHashPBKDF2::kDefaultIterations, PasswordHashPBKDF2::kDefaultKeySize);
    benchmark::DoNotOptimize(ksstd::ByteArrayTupleData(hashed.GetHash()));
  });
}
BENCHMARK(BM_PasswordHashPBKDF2)->Unit(benchmark::kMillisecond);

void BM_PasswordHashPBKDF2_OpenSSL(benchmark::State& state) {
  unsigned char out[64];
  for (auto _ : state) {
    OpenSSLPbkdf2(kSalt16, out);
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_PasswordHashPBKDF2_OpenSSL)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
