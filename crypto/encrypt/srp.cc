#include "crypto/encrypt/srp.h"

#include <cryptopp/integer.h>
#include <cryptopp/misc.h>
#include <cryptopp/nbtheory.h>
#include <cryptopp/secblock.h>
#include <cryptopp/sha.h>

#include <algorithm>
#include <mutex>

#include "base/string_conversion.h"
#include "crypto/encrypt/crypto_exception.h"
#include "crypto/encrypt/random_adapter.h"

namespace ksencrypt {
namespace {

// RFC 5054, appendix A, 2048-bit group.
constexpr const char* kGroupPrimeHex =
    "AC6BDB41324A9A9BF166DE5E1389582FAF72B6651987EE07FC3192943DB56050A37329CBB4A099ED8193E0757767A13D"
    "D52312AB4B03310DCD7F48A9DA04FD50E8083969EDB767B0CF6095179A163AB3661A05FBD5FAAAE82918A9962F0B93B8"
    "55F97993EC975EEAA80D740ADBF4FF747359D041D5C33EA71D281E446B14773BCA97B43A23FB801676BD207A436C6481"
    "F1D2B9078717461A5B9D32E688F87748544523B524B0D57D5EA77A2775D2ECFA032CFBDBF52FB3786160279004E57AE6"
    "AF874E7303CE53299CCC041C7BC308D82A5698F3A8D0C38271AE35F8E9DBFBB694B5C803D89F7AE435DE236D525F5475"
    "9B65E372FCD68EF20FA7111F9E4AFF73h";

constexpr std::size_t kPasswordValueBytes = 20;
constexpr std::size_t kScramblerBytes = 4;
constexpr std::size_t kSessionKeyBytes = 32;

struct Group {
  CryptoPP::Integer prime;
  CryptoPP::Integer generator;
};

const Group& TheGroup() {
  static std::once_flag once;
  static Group* group = nullptr;
  std::call_once(once, [] { group = new Group{CryptoPP::Integer(kGroupPrimeHex), CryptoPP::Integer(2)}; });
  return *group;
}

CryptoPP::Integer FromBytes(const TByteArrayPtrTuple& bytes) {
  if (ksstd::IsByteArrayTupleEmpty(bytes)) {
    return CryptoPP::Integer::Zero();
  }
  return CryptoPP::Integer(ksstd::ByteArrayTupleData(bytes), ksstd::ByteArrayTupleSize(bytes));
}

CryptoPP::SecByteBlock ToSecBytes(const CryptoPP::Integer& value) {
  CryptoPP::SecByteBlock bytes(value.MinEncodedSize());
  value.Encode(bytes, bytes.size());
  return bytes;
}

TByteArrayPtrTuple ToTuple(const CryptoPP::Integer& value) {
  const CryptoPP::SecByteBlock bytes = ToSecBytes(value);
  return ksstd::ByteArrayTupleFromBuffer(bytes.data(), bytes.size());
}

}  // namespace

CryptoPP::Integer SRP::CreatePasswordValue(const TByteArrayPtrTuple& salt, const std::wstring& identity,
                                           const std::wstring& password) {
  if (ksstd::IsByteArrayTupleEmpty(salt)) {
    throw CryptoException("SRP::CreatePasswordValue: invalid salt size", InvalidSize);
  }
  // Each text that is not valid Unicode becomes empty on its own: verifiers
  // already stored and partners' clients were made that way.
  std::string inner = ksstd::WideToUtf8Checked(identity, false) + ":" + ksstd::WideToUtf8Checked(password, false);
  CryptoPP::SHA512 sha;
  CryptoPP::SecByteBlock h1(CryptoPP::SHA512::DIGESTSIZE);
  sha.CalculateDigest(h1, reinterpret_cast<const CryptoPP::byte*>(inner.data()), inner.size());
  CryptoPP::SecureWipeBuffer(inner.data(), inner.size());

  CryptoPP::SecByteBlock h2(CryptoPP::SHA512::DIGESTSIZE);
  sha.Update(ksstd::ByteArrayTupleData(salt), ksstd::ByteArrayTupleSize(salt));
  sha.Update(h1, h1.size());
  sha.Final(h2);
  return CryptoPP::Integer(h2, kPasswordValueBytes);
}

TByteArrayPtrTuple SRP::CreatePasswordVerifier(const TByteArrayPtrTuple& salt, const std::wstring& identity,
                                               const std::wstring& password) {
  if (password.empty()) {
    throw CryptoException("SRP::CreatePasswordVerifier: SRP with empty password", EmptyPassword);
  }
  const Group& group = TheGroup();
  const CryptoPP::Integer x = CreatePasswordValue(salt, identity, password);
  return ToTuple(a_exp_b_mod_c(group.generator, x, group.prime));
}

bool SRP::CreateChallengeAndSecret(const TByteArrayPtrTuple& clientValue, const TByteArrayPtrTuple& verifier,
                                   TByteArrayPtrTuple& serverValue, TByteArrayPtrTuple& sessionKey,
                                   LabelMap& labels, ksrandom::IRandomSource& randomSource) {
  for (const auto& entry : labels) {
    // SHA-512(K0) with an empty label would hand out the session key itself.
    if (ksstd::IsByteArrayTupleEmpty(entry.first)) {
      throw CryptoException("SRP::CreateChallengeAndSecret: empty label", InvalidSize);
    }
  }
  const Group& group = TheGroup();
  const CryptoPP::Integer& N = group.prime;
  const CryptoPP::Integer a = FromBytes(clientValue) % N;
  if (a.IsZero()) {
    return false;
  }
  const CryptoPP::Integer v = FromBytes(verifier);

  RandomAdapter rng(randomSource);
  CryptoPP::SHA512 sha;
  CryptoPP::SecByteBlock digest(CryptoPP::SHA512::DIGESTSIZE);
  const CryptoPP::Integer two(2);
  CryptoPP::Integer b;
  CryptoPP::Integer B;
  CryptoPP::Integer u;
  CryptoPP::SecByteBlock bBytes;
  do {
    do {
      b.Randomize(rng, two, N);
      B = (a_exp_b_mod_c(group.generator, b, N) + v) % N;
    } while (B.IsZero());
    bBytes = ToSecBytes(B);
    sha.CalculateDigest(digest, bBytes, bBytes.size());
    u = CryptoPP::Integer(digest, kScramblerBytes);
  } while (u.IsZero());

  const CryptoPP::Integer base = a_times_b_mod_c(a, a_exp_b_mod_c(v, u, N), N);
  const CryptoPP::SecByteBlock s = ToSecBytes(a_exp_b_mod_c(base, b, N));
  CryptoPP::SecByteBlock k0(CryptoPP::SHA512::DIGESTSIZE);
  sha.CalculateDigest(k0, s, s.size());

  for (auto& [label, value] : labels) {
    sha.Update(k0, k0.size());
    sha.Update(ksstd::ByteArrayTupleData(label), ksstd::ByteArrayTupleSize(label));
    sha.Final(digest);
    value = ksstd::ByteArrayTupleFromBuffer(digest.data(), digest.size());
  }
  sha.CalculateDigest(digest, k0, k0.size());
  serverValue = ksstd::ByteArrayTupleFromBuffer(bBytes.data(), bBytes.size());
  sessionKey = ksstd::ByteArrayTupleFromBuffer(digest.data(), kSessionKeyBytes);
  return true;
}

bool SRP::CreateChallengeAndSecret(const TByteArrayPtrTuple& clientValue, const TByteArrayPtrTuple& verifier,
                                   TByteArrayPtrTuple& serverValue, TByteArrayPtrTuple& sessionKey) {
  LabelMap none;
  ksrandom::RandomSource source;
  return CreateChallengeAndSecret(clientValue, verifier, serverValue, sessionKey, none, source);
}

const CryptoPP::Integer& SRP::GroupPrime() { return TheGroup().prime; }

const CryptoPP::Integer& SRP::GroupGenerator() { return TheGroup().generator; }

}  // namespace ksencrypt
