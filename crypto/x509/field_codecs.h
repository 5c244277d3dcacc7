#pragma once

// The fields of a TBSCertificate other than its extensions: version, serial
// number, signature algorithm, names, validity and the subject's public key,
// plus the one-attribute common name that our own certificates carry.
//
// Decoders read from a DerDecoder positioned at the field's element and
// consume it on success; they never throw. Encoders append to a DerEncoder.
// All errors have codes of the "LowLevelX509" category.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <boost/date_time/posix_time/posix_time_types.hpp>

#include "base/result.h"
#include "crypto/x509/der.h"

namespace kslowlevelcrypto {
class ISigningPublicKey;
}

namespace kslowlevelx509 {

// The number is the signing keys' algorithm kind; both are compared directly.
enum class SignatureAlgorithm : std::int32_t {
  Ed25519 = 0,
};

struct Validity {
  // UTC, microsecond resolution; not-a-date-time when unset.
  boost::posix_time::ptime notBefore;
  boost::posix_time::ptime notAfter;

  friend bool operator==(const Validity&, const Validity&) = default;
};

// An unsigned big-endian number right-aligned and padded with zero bytes on
// the left; RFC 5280 allows no more than 20 octets.
using SerialNumber = std::array<unsigned char, 20>;

// DER of a Name with one RDN holding one commonName attribute as a
// PrintableString. The text goes in unchecked: device IDs are all we put there.
std::vector<unsigned char> CreateCommonName(const std::string& commonName);

namespace ASN1 {

// id-Ed25519, 1.3.101.112.
const ObjectIdentifier& Ed25519AlgorithmOid();

// Versions are counted from 1; the INTEGER holds version - 1. Only version 3
// can be written ("unsupported version", CertificateEncodingError).
ksresult::Error EncodeVersion(DerEncoder& encoder, std::int32_t version);
// A missing [0] element (the serial INTEGER comes next) means version 1.
ksresult::Result<std::int32_t> DecodeVersion(DerDecoder& decoder);

void EncodeSerialNumber(DerEncoder& encoder, const SerialNumber& serial);
ksresult::Result<SerialNumber> DecodeSerialNumber(DerDecoder& decoder);

void EncodeAlgorithmIdentifier(DerEncoder& encoder, SignatureAlgorithm algorithm);
// Exactly SEQUENCE { 1.3.101.112 }; parameters are refused.
ksresult::Result<SignatureAlgorithm> DecodeAlgorithmIdentifier(DerDecoder& decoder);

// Names are opaque DER, copied in and out unparsed.
void EncodeName(DerEncoder& encoder, const std::vector<unsigned char>& name);
ksresult::Result<std::vector<unsigned char>> DecodeName(DerDecoder& decoder);

// Refuses a not-a-date-time ("invalid time format"), notAfter before
// notBefore and times before 1950 ("invalid validity format"), all as
// CertificateEncodingError, and then writes nothing.
ksresult::Error EncodeValidity(DerEncoder& encoder, const Validity& validity);
// Both times must be readable ("invalid time format"); their order is not
// checked here.
ksresult::Result<Validity> DecodeValidity(DerDecoder& decoder);

// UTCTime up to the end of 2049, GeneralizedTime from 2050 on, whole seconds.
// False, with nothing written, for not-a-date-time and times before 1950.
bool EncodeTime(DerEncoder& encoder, const boost::posix_time::ptime& time);
// Not-a-date-time for an unreadable time. An element that is neither UTCTime
// nor GeneralizedTime is left unread.
boost::posix_time::ptime DecodeTime(DerDecoder& decoder);

void EncodeSubjectPublicKeyInfo(DerEncoder& encoder, const kslowlevelcrypto::ISigningPublicKey& key);
// The key import's own error passes through unchanged.
ksresult::Result<std::unique_ptr<kslowlevelcrypto::ISigningPublicKey>> DecodeSubjectPublicKeyInfo(
    DerDecoder& decoder);

// Size of the next element, header included, without consuming it. The
// element must carry `expectedTag`, have a definite length and lie within the
// decoder's input.
ksresult::Result<std::size_t> PeekElementLength(const DerDecoder& decoder, std::uint8_t expectedTag);

}  // namespace ASN1

}  // namespace kslowlevelx509
