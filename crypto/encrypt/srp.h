#pragma once

// SRP password verifiers and the device's side of the SRP exchange, over the
// 2048-bit group of RFC 5054 with g = 2 and SHA-512.
//
// The exchange is the original SRP-3 form: B = g^b + v with no multiplier, so
// a client computes S = (B - g^x)^(a + u*x) mod N. Big integers travel as
// unsigned big-endian bytes of minimal length.

#include <map>
#include <string>

#include "base/byte_array.h"
#include "crypto/random/random_source.h"

namespace CryptoPP {
class Integer;
}

namespace ksencrypt {

struct ByteArrayTupleOrder {
  bool operator()(const TByteArrayPtrTuple& a, const TByteArrayPtrTuple& b) const {
    return ksstd::ByteArrayTupleLess(a, b);
  }
};

class SRP {
 public:
  // Label -> value. The labels are given by the caller and must not be empty;
  // the values are filled in by CreateChallengeAndSecret.
  using LabelMap = std::map<TByteArrayPtrTuple, TByteArrayPtrTuple, ByteArrayTupleOrder>;

  // x: the first 20 bytes of SHA-512(salt || SHA-512(I ":" P)). Throws
  // CryptoException (InvalidSize) for an empty salt.
  static CryptoPP::Integer CreatePasswordValue(const TByteArrayPtrTuple& salt, const std::wstring& identity,
                                               const std::wstring& password);

  // v = g^x mod N. Throws CryptoException (EmptyPassword) for an empty password.
  static TByteArrayPtrTuple CreatePasswordVerifier(const TByteArrayPtrTuple& salt, const std::wstring& identity,
                                                   const std::wstring& password);

  // From the client's value A and the stored verifier: the server value B, the
  // 32-byte session key K and, for every label, SHA-512(K0 || label) where K0 =
  // SHA-512(S). False, with nothing written, when A is 0 modulo N. Throws
  // CryptoException (InvalidSize) for an empty label, before writing anything.
  static bool CreateChallengeAndSecret(const TByteArrayPtrTuple& clientValue, const TByteArrayPtrTuple& verifier,
                                       TByteArrayPtrTuple& serverValue, TByteArrayPtrTuple& sessionKey,
                                       LabelMap& labels, ksrandom::IRandomSource& randomSource);
  static bool CreateChallengeAndSecret(const TByteArrayPtrTuple& clientValue, const TByteArrayPtrTuple& verifier,
                                       TByteArrayPtrTuple& serverValue, TByteArrayPtrTuple& sessionKey);

  // The group, for the other side of the exchange in tests and tools.
  static const CryptoPP::Integer& GroupPrime();
  static const CryptoPP::Integer& GroupGenerator();
};

}  // namespace ksencrypt
