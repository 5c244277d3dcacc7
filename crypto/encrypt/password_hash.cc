#include "crypto/encrypt/password_hash.h"

#include <cryptopp/misc.h>
#include <cryptopp/pwdbased.h>
#include <cryptopp/secblock.h>
#include <cryptopp/sha.h>

#include <limits>
#include <tuple>

#include "crypto/encrypt/crypto_exception.h"
#include "wire/bcommand.h"

namespace ksencrypt {
namespace {

constexpr std::uint8_t kRecordType = 1;
constexpr std::uint8_t kParamHash = 1;
constexpr std::uint8_t kParamSalt = 2;
constexpr std::uint8_t kParamIterations = 3;

void Derive(const std::string& password, const TByteArrayPtrTuple& salt, unsigned iterations,
            CryptoPP::byte* output, std::size_t outputLength) {
  static const CryptoPP::byte kNoSalt = 0;
  const bool hasSalt = !ksstd::IsByteArrayTupleEmpty(salt);
  CryptoPP::PKCS5_PBKDF2_HMAC<CryptoPP::SHA512> pbkdf2;
  pbkdf2.DeriveKey(output, outputLength, 0, reinterpret_cast<const CryptoPP::byte*>(password.data()),
                   password.size(), hasSalt ? ksstd::ByteArrayTupleData(salt) : &kNoSalt,
                   hasSalt ? ksstd::ByteArrayTupleSize(salt) : 0, iterations);
}

}  // namespace

PasswordHashPBKDF2::PasswordHashPBKDF2(TByteArrayPtrTuple hash, TByteArrayPtrTuple salt, std::int32_t iterations)
    : hash(std::move(hash)), salt(std::move(salt)), iterations(iterations) {}

PasswordHashPBKDF2 PasswordHashPBKDF2::HashPassword(const std::string& password, const TByteArrayPtrTuple& salt,
                                                    std::uint32_t iterations, std::uint64_t keySize) {
  if (keySize == 0 || keySize > std::numeric_limits<std::uint32_t>::max() || iterations == 0 ||
      iterations > static_cast<std::uint32_t>(std::numeric_limits<std::int32_t>::max())) {
    throw CryptoException("PasswordHashPBKDF2::HashPassword: invalid key size or number of iterations",
                          InvalidSize);
  }
  TByteArrayPtrTuple derived = ksstd::CreateByteArrayTuple(static_cast<unsigned long>(keySize));
  Derive(password, salt, iterations, ksstd::ByteArrayTupleData(derived), keySize);
  return PasswordHashPBKDF2(std::move(derived), ksstd::CopyByteArrayTuple(salt),
                            static_cast<std::int32_t>(iterations));
}

PasswordHashPBKDF2 PasswordHashPBKDF2::HashPassword(const std::string& password,
                                                    ksrandom::IRandomSource& randomSource) {
  const auto generator = ksrandom::CreateRandomNumberGenerator(randomSource);
  return HashPassword(password, ksrandom::RandomBytes(generator, kDefaultSaltSize), kDefaultIterations,
                      kDefaultKeySize);
}

bool PasswordHashPBKDF2::Verify(const std::string& candidate) const {
  if (ksstd::IsByteArrayTupleEmpty(hash) || iterations < 1) {
    return false;
  }
  const std::size_t length = ksstd::ByteArrayTupleSize(hash);
  CryptoPP::SecByteBlock derived(length);
  Derive(candidate, salt, static_cast<unsigned>(iterations), derived, length);
  // An early-out comparison would tell an attacker how many leading bytes of
  // the stored hash a guess matched.
  return CryptoPP::VerifyBufsEqual(derived, ksstd::ByteArrayTupleData(hash), length);
}

TByteArrayPtrTuple PasswordHashPBKDF2::Serialize() const {
  ksbcommand::BCommand record(kRecordType);
  record.SetParamByteArrayTuple(kParamHash, hash);
  record.SetParamByteArrayTuple(kParamSalt, salt);
  record.SetParamInt(kParamIterations, iterations);
  return record.Serialize();
}

std::optional<PasswordHashPBKDF2> PasswordHashPBKDF2::Deserialize(const TByteArrayPtrTuple& bytes) {
  if (ksstd::IsByteArrayTupleEmpty(bytes)) {
    return std::nullopt;
  }
  try {
    ksbcommand::BCommand record;
    if (!record.TryDeserializeAll(bytes)) {
      return std::nullopt;
    }
    const std::int32_t count = std::get<1>(record.GetParamInt(kParamIterations));
    TByteArrayPtrTuple storedHash = ksstd::CopyByteArrayTuple(record.GetParamByteArray(kParamHash));
    // A negative count would turn into an enormous unsigned one in the
    // derivation: a stored record could then stall every check.
    if (count < 1 || ksstd::IsByteArrayTupleEmpty(storedHash)) {
      return std::nullopt;
    }
    return PasswordHashPBKDF2(std::move(storedHash), ksstd::CopyByteArrayTuple(record.GetParamByteArray(kParamSalt)),
                              count);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace ksencrypt
