#pragma once

// The X.509 v3 extensions our certificates carry (RFC 5280, section 4.2):
// key usage, extended key usage, basic constraints, subject and authority key
// identifiers and DNS names. Other extensions are skipped when not critical
// and refused when critical, since we could not honour what they demand.

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "base/result.h"
#include "crypto/x509/certificate.h"
#include "crypto/x509/der.h"

namespace kslowlevelx509 {

// The bit numbers of the KeyUsage BIT STRING. Plain enumerators, because the
// certificate records keep rights as 32-bit integers.
enum KeyUsageRight : std::int32_t {
  digitalSignature = 0,
  nonRepudiation = 1,
  keyEncipherment = 2,
  dataEncipherment = 3,
  keyAgreement = 4,
  keyCertSign = 5,
  cRLSign = 6,
  encipherOnly = 7,
  decipherOnly = 8,
};

enum ExtendedKeyUsageRight : std::int32_t {
  anyExtendedKeyUsage = 0,
  serverAuth = 1,
  clientAuth = 2,
  codeSigning = 3,
  emailProtection = 4,
  timeStamping = 5,
  OCSPSigning = 6,
};

// The identifier of a right, or null for a value outside 0 to 6.
const ASN1::ObjectIdentifier* ExtendedKeyUsageOid(std::int32_t right);

namespace ASN1 {

struct DecodedExtension {
  ObjectIdentifier oid;
  bool critical = false;
  // The DER inside the extension's OCTET STRING.
  Bytes value;
};

// SEQUENCE { OID, BOOLEAN TRUE only when critical, OCTET STRING value }.
void EncodeExtension(DerEncoder& encoder, const ObjectIdentifier& oid, bool critical, ByteView value);
ksresult::Result<DecodedExtension> DecodeExtension(DerDecoder& decoder);

// One codec per extension: its identifier, the value's DER and back. The
// decoders look only at the value's outermost element; anything after it in
// the OCTET STRING is ignored.
namespace Extension {

struct KeyUsage {
  using Value = std::vector<std::int32_t>;
  static const ObjectIdentifier& Oid();
  // Values outside 0 to 8 are skipped.
  static Bytes Encode(const Value& rights);
  // Ascending rights; "invalid key usage right", "empty key usage".
  static ksresult::Result<Value> Decode(ByteView value);
};

struct ExtendedKeyUsage {
  using Value = std::vector<std::int32_t>;
  static const ObjectIdentifier& Oid();
  // Rights without an identifier are skipped.
  static Bytes Encode(const Value& rights);
  // Certificate order, repetitions kept; "right is not supported: <oid>".
  static ksresult::Result<Value> Decode(ByteView value);
};

struct BasicConstraints {
  using Value = ::kslowlevelx509::BasicConstraints;
  static const ObjectIdentifier& Oid();
  static Bytes Encode(const Value& constraints);
  static ksresult::Result<Value> Decode(ByteView value);
};

struct SubjectAltName {
  using Value = std::vector<std::string>;
  static const ObjectIdentifier& Oid();
  // Every name as a dNSName.
  static Bytes Encode(const Value& dnsNames);
  // The dNSNames only, other name forms skipped; "dns name encoded as an
  // ia5string" for a name with a byte of 0x80 or above.
  static ksresult::Result<Value> Decode(ByteView value);
};

struct SubjectKeyIdentifier {
  using Value = Bytes;
  static const ObjectIdentifier& Oid();
  static Bytes Encode(const Value& keyIdentifier);
  static ksresult::Result<Value> Decode(ByteView value);
};

struct AuthorityKeyIdentifier {
  using Value = Bytes;
  static const ObjectIdentifier& Oid();
  // Only the [0] keyIdentifier; we never write an issuer name or serial.
  static Bytes Encode(const Value& keyIdentifier);
  // Refuses an authorityCertIssuer or serial number as well.
  static ksresult::Result<Value> Decode(ByteView value);
};

}  // namespace Extension

namespace Extensions {

// What a certificate's extensions said; all empty without extensions.
struct DecodeResult {
  Bytes authorityKeyIdentifier;
  ::kslowlevelx509::BasicConstraints basicConstraints;
  std::vector<std::int32_t> extendedKeyUsage;
  std::vector<std::int32_t> keyUsage;
  std::vector<std::string> subjectAltName;
  Bytes subjectKeyIdentifier;
};

// Appends [3] { SEQUENCE OF Extension } to the TBSCertificate's content.
void Encode(DerEncoder& encoder, const SubjectData& subject, const IssuerData& issuer,
            const CertificateProperties& properties);
// Reads the [3] element from the TBSCertificate's content.
ksresult::Result<DecodeResult> Decode(DerDecoder& decoder);

}  // namespace Extensions

// Fills its member of the result from an extension's value bytes; an empty
// error on success.
using ExtensionDecoder = std::function<ksresult::Error(Extensions::DecodeResult&, ByteView)>;

// The decoder for one codec: on success the value is moved into `member`, on
// failure the codec's error comes back under the extension's dotted
// identifier as context.
template <typename Codec>
ExtensionDecoder CreateDecoder(typename Codec::Value Extensions::DecodeResult::*member) {
  return [member](Extensions::DecodeResult& result, ByteView value) -> ksresult::Error {
    auto decoded = Codec::Decode(value);
    if (!decoded) {
      return ksresult::Error(decoded.GetError(), Codec::Oid().ToString());
    }
    result.*member = std::move(decoded).Value();
    return {};
  };
}

// The six known extensions by identifier; built once, then only read.
const std::map<ObjectIdentifier, ExtensionDecoder>& ExtensionDecoders();

}  // namespace ASN1

}  // namespace kslowlevelx509
