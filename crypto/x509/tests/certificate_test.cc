#include "crypto/x509/certificate.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "crypto/lowlevel/lowlevel_error.h"
#include "crypto/lowlevel/signing_key.h"
#include "crypto/random/random_source.h"
#include "crypto/x509/extensions.h"
#include "crypto/x509/tests/openssl_tool.h"
#include "crypto/x509/tests/test_certificates.h"
#include "crypto/x509/x509_error.h"
#include "base/testing/run_tool.h"
#include "base/testing/temp_dir.h"

namespace kslowlevelx509 {
namespace {

using testing::CertificateSpec;
using testing::TestKey;
using testing::Time;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using Bytes = std::vector<unsigned char>;

Bytes Tlv(unsigned char tag, const Bytes& content) {
  Bytes out{tag};
  ASN1::DerEncoder::AppendLength(out, content.size());
  out.insert(out.end(), content.begin(), content.end());
  return out;
}

Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& part : parts) {
    out.insert(out.end(), part.begin(), part.end());
  }
  return out;
}

Bytes Text(const std::string& text) { return Bytes(text.begin(), text.end()); }

Bytes Extension(const Bytes& oid, bool critical, const Bytes& value) {
  return Tlv(0x30, Cat({Tlv(0x06, oid), critical ? Bytes{0x01, 0x01, 0xFF} : Bytes{}, Tlv(0x04, value)}));
}

const Bytes kKeyUsageOid{0x55, 0x1D, 0x0F};
const Bytes kBasicConstraintsOid{0x55, 0x1D, 0x13};
const Bytes kAuthorityInfoAccessOid{0x2B, 0x06, 0x01, 0x05, 0x05, 0x07, 0x01, 0x01};

// A TBSCertificate assembled element by element, so a test can break exactly
// one of them, and signed with a real key so only the broken part matters.
struct TbsParts {
  explicit TbsParts(const TestKey& key) : spki(Tlv(0x30, Cat({kAlgorithm, key.publicKey->EncodePublicKey()}))) {}

  static inline const Bytes kAlgorithm{0x30, 0x05, 0x06, 0x03, 0x2B, 0x65, 0x70};

  Bytes version{0xA0, 0x03, 0x02, 0x01, 0x02};
  Bytes serial{0x02, 0x01, 0x07};
  Bytes algorithm = kAlgorithm;
  Bytes issuer = CreateCommonName("issuer");
  Bytes validity = Tlv(0x30, Cat({Tlv(0x17, Text("230101000000Z")), Tlv(0x17, Text("330101000000Z"))}));
  Bytes subject = CreateCommonName("subject");
  Bytes spki;
  // Whatever follows the public key: unique identifiers, extensions.
  Bytes trailer;

  Bytes Tbs() const { return Tlv(0x30, Cat({version, serial, algorithm, issuer, validity, subject, spki, trailer})); }

  Bytes SignedBy(const TestKey& key) const {
    ksrandom::RandomSource random;
    const Bytes tbs = Tbs();
    Bytes signature = key.privateKey->Sign(random, tbs);
    signature.insert(signature.begin(), 0x00);
    return Tlv(0x30, Cat({tbs, kAlgorithm, Tlv(0x03, signature)}));
  }
};

// A key of an algorithm the certificate was not signed with; it must never be
// asked to verify.
class OtherAlgorithmKey : public kslowlevelcrypto::ISigningPublicKey {
 public:
  Bytes EncodePublicKey() const override { return {}; }
  kslowlevelcrypto::SigningAlgorithm GetAlgorithm() const override {
    return static_cast<kslowlevelcrypto::SigningAlgorithm>(1);
  }
  bool Verify(const Bytes&, const Bytes&) const override {
    ADD_FAILURE() << "verified with a key of the wrong algorithm";
    return true;
  }
};

class CertificateTest : public ::testing::Test {
 protected:
  CertificateTest() {
    spec.subjectKey = TestKey::Generate();
    spec.issuerKey = TestKey::Generate();
    spec.subjectName = "device-1";
    spec.issuerName = "device-ca";
    spec.dnsNames = {"device-1.example", "1.devices.example"};
    spec.properties = testing::LeafProperties({Time("2024-01-01 00:00:00"), Time("2051-06-30 12:00:00")});
    spec.properties.basicConstraints = {false, 0};
  }

  CertificateSpec spec;
};

TEST_F(CertificateTest, CreatedCertificateLoadsBackUnchanged) {
  const Certificate created = spec.Make();
  auto loaded = LoadCertificate(created.GetEncoded());
  ASSERT_TRUE(loaded) << loaded.GetError();
  const Certificate& certificate = loaded.Value();

  EXPECT_EQ(certificate.GetEncoded(), created.GetEncoded());
  EXPECT_EQ(certificate.GetSignatureAlgorithm(), SignatureAlgorithm::Ed25519);
  EXPECT_EQ(certificate.GetSubject().name, CreateCommonName("device-1"));
  EXPECT_EQ(certificate.GetSubject().subjectKeyIdentifier, spec.subjectKey.KeyId());
  EXPECT_EQ(certificate.GetSubject().subjectAltName, spec.dnsNames);
  ASSERT_TRUE(certificate.GetSubject().publicKey);
  EXPECT_EQ(certificate.GetSubject().publicKey->EncodePublicKey(), spec.subjectKey.publicKey->EncodePublicKey());
  EXPECT_EQ(certificate.GetIssuer().name, CreateCommonName("device-ca"));
  EXPECT_EQ(certificate.GetIssuer().authorityKeyIdentifier, spec.issuerKey.KeyId());

  const CertificateProperties& properties = certificate.GetProperties();
  EXPECT_EQ(properties.version, 3);
  EXPECT_EQ(properties.serialNumber, spec.properties.serialNumber);
  // The times cross the UTCTime/GeneralizedTime boundary of 2050.
  EXPECT_EQ(properties.validity, spec.properties.validity);
  EXPECT_EQ(properties.keyUsage, spec.properties.keyUsage);
  EXPECT_EQ(properties.extendedKeyUsage, spec.properties.extendedKeyUsage);
  EXPECT_EQ(properties.basicConstraints, spec.properties.basicConstraints);

  EXPECT_TRUE(certificate.VerifySignature(*spec.issuerKey.publicKey));
}

TEST_F(CertificateTest, SignatureCoversTheCertificateAndOnlyTheIssuerKey) {
  const Certificate certificate = spec.Make();
  EXPECT_TRUE(certificate.VerifySignature(*spec.issuerKey.publicKey));
  EXPECT_FALSE(certificate.VerifySignature(*spec.subjectKey.publicKey));
  EXPECT_FALSE(certificate.VerifySignature(OtherAlgorithmKey()));

  // A single changed bit in the signed part, with the signature left alone.
  Bytes der = certificate.GetEncoded();
  const Bytes name = CreateCommonName("device-1");
  auto where = std::search(der.begin(), der.end(), name.begin(), name.end());
  ASSERT_NE(where, der.end());
  where[name.size() - 1] ^= 0x01;
  auto tampered = LoadCertificate(der);
  ASSERT_TRUE(tampered) << tampered.GetError();
  EXPECT_FALSE(tampered.Value().VerifySignature(*spec.issuerKey.publicKey));
}

TEST_F(CertificateTest, CreateRefusesWhatCannotBeEncoded) {
  struct Case {
    const char* name;
    std::function<void(CertificateSpec&)> change;
    const char* message;
  };
  const Case cases[] = {
      {"version 2", [](CertificateSpec& s) { s.properties.version = 2; }, "unsupported version"},
      {"version 1", [](CertificateSpec& s) { s.properties.version = 1; }, "unsupported version"},
      {"unset notBefore", [](CertificateSpec& s) { s.properties.validity.notBefore = {}; },
       "invalid time format"},
      {"notAfter before notBefore",
       [](CertificateSpec& s) {
         s.properties.validity.notAfter = s.properties.validity.notBefore - boost::posix_time::seconds(1);
       },
       "invalid validity format"},
      {"before 1950", [](CertificateSpec& s) { s.properties.validity.notBefore = Time("1949-12-31 23:59:59"); },
       "invalid validity format"},
      {"no public key", [](CertificateSpec& s) { s.subjectKey.publicKey = nullptr; },
       "missing subject public key"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CertificateSpec broken = spec;
    c.change(broken);
    SubjectData subject{CreateCommonName(broken.subjectName), {}, {}, broken.subjectKey.publicKey};
    IssuerData issuer{CreateCommonName(broken.issuerName), {}};
    auto created = CreateCertificate(subject, issuer, broken.properties, *broken.issuerKey.privateKey);
    ASSERT_FALSE(created);
    EXPECT_EQ(created.GetError().Code(), ErrorCode::CertificateEncodingError);
    EXPECT_EQ(created.GetError().Message(), std::string("create tbs certificate: TBSCertificate: ") + c.message);
  }
}

TEST_F(CertificateTest, TbsCertificateVariants) {
  const Bytes keyUsageExtension = Extension(kKeyUsageOid, true, {0x03, 0x02, 0x07, 0x80});
  const Bytes extensions = Tlv(0xA3, Tlv(0x30, keyUsageExtension));
  struct Case {
    const char* name;
    std::function<void(TbsParts&)> change;
    // Empty when the certificate must load.
    std::string error;
    int version = 3;
  };
  const Case cases[] = {
      {"no version element means version 1", [](TbsParts& p) { p.version.clear(); }, "", 1},
      {"version 2 without extensions", [](TbsParts& p) { p.version = {0xA0, 0x03, 0x02, 0x01, 0x01}; }, "", 2},
      {"version 1 with extensions",
       [&](TbsParts& p) {
         p.version.clear();
         p.trailer = extensions;
       },
       "load tbscertificate: extensions not supported in version 1 and 2"},
      {"version 2 with extensions",
       [&](TbsParts& p) {
         p.version = {0xA0, 0x03, 0x02, 0x01, 0x01};
         p.trailer = extensions;
       },
       "load tbscertificate: extensions not supported in version 1 and 2"},
      {"issuer unique id skipped in version 3",
       [&](TbsParts& p) { p.trailer = Cat({Tlv(0xA1, {0x03, 0x02, 0x00, 0x55}), extensions}); }, ""},
      {"subject unique id skipped in version 3",
       [&](TbsParts& p) { p.trailer = Cat({Tlv(0xA2, {0x03, 0x02, 0x00, 0x55}), extensions}); }, ""},
      {"issuer unique id in version 1",
       [](TbsParts& p) {
         p.version.clear();
         p.trailer = Tlv(0xA1, {0x03, 0x02, 0x00, 0x55});
       },
       "load tbscertificate: unique issuer identifier not supported in version 1"},
      {"subject unique id in version 1",
       [](TbsParts& p) {
         p.version.clear();
         p.trailer = Tlv(0xA2, {0x03, 0x02, 0x00, 0x55});
       },
       "load tbscertificate: unique subject identifier not supported in version 1"},
      {"primitive issuer unique id", [](TbsParts& p) { p.trailer = Tlv(0x81, {0x00, 0x55}); },
       "load tbscertificate: asn1 decode error: BER decode error"},
      {"element after the extensions", [&](TbsParts& p) { p.trailer = Cat({extensions, Bytes{0x05, 0x00}}); },
       "load tbscertificate: asn1 decode error: BER decode error"},
      {"notAfter before notBefore still loads",
       [](TbsParts& p) {
         p.validity = Tlv(0x30, Cat({Tlv(0x17, Text("330101000000Z")), Tlv(0x17, Text("230101000000Z"))}));
       },
       ""},
      {"key usage without a bit",
       [](TbsParts& p) {
         p.trailer = Tlv(0xA3, Tlv(0x30, Extension(kKeyUsageOid, true, {0x03, 0x02, 0x00, 0x00})));
       },
       "load tbscertificate: extensions: 2.5.29.15: empty key usage"},
      {"unknown critical extension",
       [](TbsParts& p) {
         p.trailer = Tlv(0xA3, Tlv(0x30, Extension(kAuthorityInfoAccessOid, true, {0x30, 0x00})));
       },
       "load tbscertificate: extensions: not supported 1.3.6.1.5.5.7.1.1"},
      {"unknown extension that is not critical",
       [](TbsParts& p) {
         p.trailer = Tlv(0xA3, Tlv(0x30, Extension(kAuthorityInfoAccessOid, false, {0x30, 0x00})));
       },
       ""},
      {"negative serial", [](TbsParts& p) { p.serial = {0x02, 0x01, 0x80}; },
       "load tbscertificate: serial number: negative integer"},
      {"issuer name with indefinite length", [](TbsParts& p) { p.issuer = {0x30, 0x80, 0x00, 0x00}; },
       "load tbscertificate: issuer name: distinguished name length: length is indefinite"},
      {"unreadable validity time",
       [](TbsParts& p) {
         p.validity = Tlv(0x30, Cat({Tlv(0x18, Text("20230230120000Z")), Tlv(0x17, Text("330101000000Z"))}));
       },
       "load tbscertificate: validity: invalid time format"},
  };
  const TestKey key = TestKey::Generate();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TbsParts parts(key);
    c.change(parts);
    const Bytes der = parts.SignedBy(key);
    auto loaded = LoadCertificate(der);
    if (c.error.empty()) {
      ASSERT_TRUE(loaded) << loaded.GetError();
      EXPECT_EQ(loaded.Value().GetProperties().version, c.version);
      EXPECT_EQ(loaded.Value().GetEncoded(), der);
      EXPECT_EQ(loaded.Value().GetTbsCertificate(), parts.Tbs());
      EXPECT_TRUE(loaded.Value().VerifySignature(*key.publicKey));
    } else {
      ASSERT_FALSE(loaded);
      EXPECT_EQ(loaded.GetError().Code(), ErrorCode::ASN1DecodingError);
      EXPECT_EQ(loaded.GetError().Message(), c.error);
    }
  }
}

TEST_F(CertificateTest, VersionOneCertificateHasNoExtensionValues) {
  const TestKey key = TestKey::Generate();
  TbsParts parts(key);
  parts.version.clear();
  auto loaded = LoadCertificate(parts.SignedBy(key));
  ASSERT_TRUE(loaded) << loaded.GetError();
  const Certificate& certificate = loaded.Value();
  EXPECT_TRUE(certificate.GetSubject().subjectAltName.empty());
  EXPECT_TRUE(certificate.GetSubject().subjectKeyIdentifier.empty());
  EXPECT_TRUE(certificate.GetIssuer().authorityKeyIdentifier.empty());
  EXPECT_TRUE(certificate.GetProperties().keyUsage.empty());
  EXPECT_EQ(certificate.GetProperties().basicConstraints, BasicConstraints{});
}

TEST_F(CertificateTest, PublicKeyImportErrorKeepsItsOwnCode) {
  const TestKey key = TestKey::Generate();
  TbsParts parts(key);
  parts.spki = Tlv(0x30, Cat({TbsParts::kAlgorithm, Tlv(0x03, Bytes(32, 0x00))}));  // 31 key bytes
  auto loaded = LoadCertificate(parts.SignedBy(key));
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.GetError().Code(), kslowlevelcrypto::LowLevelCryptoError::InvalidKeyLengthError);
  EXPECT_THAT(loaded.GetError().Message(), StartsWith("load tbscertificate: subject key info"));
}

TEST_F(CertificateTest, MalformedOuterStructure) {
  const Bytes good = spec.Make().GetEncoded();
  const Certificate parsed = LoadCertificate(good).Value();
  const Bytes& tbs = parsed.GetTbsCertificate();
  Bytes signature = parsed.GetSignature();
  signature.insert(signature.begin(), 0x00);
  const Bytes bitString = Tlv(0x03, signature);

  const Bytes tbsContent(tbs.begin() + static_cast<std::ptrdiff_t>(ASN1::ParseElementHeader(tbs).headerLength),
                         tbs.end());
  Bytes indefiniteTbs = tbs;
  indefiniteTbs[1] = 0x80;

  struct Case {
    const char* name;
    Bytes der;
    std::string message;
  };
  const std::string decodeError = "load certificate: asn1 decode error: BER decode error";
  const Case cases[] = {
      {"empty input", {}, decodeError},
      {"truncated in the signature", Bytes(good.begin(), good.end() - 1), decodeError},
      {"outer length beyond the input", Cat({{0x30, 0x84, 0x7F, 0xFF, 0xFF, 0xFF}, tbs}), decodeError},
      {"outer length that overflows", Cat({{0x30, 0x88, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, tbs}),
       decodeError},
      {"missing signature", Tlv(0x30, Cat({tbs, TbsParts::kAlgorithm})), decodeError},
      {"element after the signature", Tlv(0x30, Cat({tbs, TbsParts::kAlgorithm, bitString, {0x05, 0x00}})),
       decodeError},
      {"signature as OCTET STRING", Tlv(0x30, Cat({tbs, TbsParts::kAlgorithm, Tlv(0x04, signature)})),
       decodeError},
      {"tbs not a SEQUENCE", Tlv(0x30, Cat({Tlv(0x31, tbsContent), TbsParts::kAlgorithm, bitString})),
       "load certificate: tbs certificate length: wrong asn1 tag"},
      {"tbs with indefinite length", Tlv(0x30, Cat({indefiniteTbs, TbsParts::kAlgorithm, bitString})),
       "load certificate: tbs certificate length: length is indefinite"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto loaded = LoadCertificate(c.der);
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.GetError().Code(), ErrorCode::ASN1DecodingError);
    EXPECT_EQ(loaded.GetError().Message(), c.message);
  }

  // The outer algorithm identifier is read before the signature.
  const Bytes withParameters{0x30, 0x07, 0x06, 0x03, 0x2B, 0x65, 0x70, 0x05, 0x00};
  auto loaded = LoadCertificate(Tlv(0x30, Cat({tbs, withParameters, bitString})));
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.GetError().Code(), ErrorCode::ASN1DecodingError);
  EXPECT_THAT(loaded.GetError().Message(), StartsWith("load certificate: algorithm identifier: "));
}

TEST_F(CertificateTest, BytesAfterTheCertificateAreIgnored) {
  const Certificate certificate = spec.Make();
  Bytes der = certificate.GetEncoded();
  der.insert(der.end(), {0x30, 0x03, 0xFF, 0xFF});
  auto loaded = LoadCertificate(der);
  ASSERT_TRUE(loaded) << loaded.GetError();
  EXPECT_EQ(loaded.Value().GetEncoded(), certificate.GetEncoded());
}

TEST_F(CertificateTest, ReferencesFollowTheVectorOrder) {
  std::vector<Certificate> certificates{spec.Make(), spec.Make()};
  const auto references = ToCertificateReferences(certificates);
  ASSERT_EQ(references.size(), 2u);
  EXPECT_EQ(references[0], &certificates[0]);
  EXPECT_EQ(references[1], &certificates[1]);
}

TEST_F(CertificateTest, OpenSslReadsWhatWeWrite) {
  spec.properties = testing::AuthorityProperties({Time("2024-01-01 00:00:00"), Time("2060-01-01 00:00:00")}, 2);
  spec.properties.extendedKeyUsage = {serverAuth, clientAuth};
  spec.issuerKey = spec.subjectKey;
  spec.issuerName = spec.subjectName;
  const Certificate certificate = spec.Make();

  ksstd::testing::TempDir dir("ks-x509");
  dir.WriteFile("c.der", certificate.GetEncoded());
  const auto text = ksstd::testing::RunOpenSslIn(dir.Path(), "x509 -inform DER -in c.der -text -noout");
  ASSERT_EQ(text.exitCode, 0) << text.output;
  for (const char* expected :
       {"Version: 3 (0x2)", "Signature Algorithm: ED25519", "Issuer: CN = device-1", "Subject: CN = device-1",
        "Not After : Jan  1 00:00:00 2060 GMT", "CA:TRUE, pathlen:2", "Certificate Sign, CRL Sign",
        "TLS Web Server Authentication, TLS Web Client Authentication", "DNS:device-1.example",
        "DNS:1.devices.example", "X509v3 Subject Key Identifier", "X509v3 Authority Key Identifier"}) {
    EXPECT_THAT(text.output, HasSubstr(expected));
  }

  const auto parsed = ksstd::testing::RunOpenSslIn(dir.Path(), "asn1parse -inform DER -in c.der");
  EXPECT_EQ(parsed.exitCode, 0) << parsed.output;
  EXPECT_THAT(parsed.output, Not(HasSubstr("error")));

  // OpenSSL checks the self-signature of a certificate it is asked to verify
  // against itself.
  ASSERT_EQ(testing::DerToPem(dir, "c.der", "c.pem").exitCode, 0);
  const auto verified = ksstd::testing::RunOpenSslIn(dir.Path(), "verify -check_ss_sig -CAfile c.pem c.pem");
  EXPECT_EQ(verified.exitCode, 0) << verified.output;
}

TEST_F(CertificateTest, WeReadWhatOpenSslWrites) {
  ksstd::testing::TempDir dir("ks-x509");
  const auto made = ksstd::testing::RunOpenSslIn(dir.Path(),
      "req -x509 -newkey ed25519 -nodes -keyout key.pem -out cert.pem -days 10 -subj /CN=openssl-device "
      "-set_serial 0x00C0FFEE -addext basicConstraints=critical,CA:TRUE,pathlen:0 "
      "-addext keyUsage=critical,digitalSignature,keyCertSign "
      "-addext extendedKeyUsage=serverAuth,clientAuth "
      "-addext subjectAltName=DNS:openssl.example,email:nobody@example.com,DNS:second.example");
  ASSERT_EQ(made.exitCode, 0) << made.output;
  ASSERT_EQ(testing::PemToDer(dir, "cert.pem", "cert.der").exitCode, 0);
  ASSERT_EQ(ksstd::testing::RunOpenSslIn(dir.Path(), "pkey -in key.pem -outform DER -out key.der").exitCode, 0);

  const Bytes der = dir.ReadFile("cert.der");
  auto loaded = LoadCertificate(der);
  ASSERT_TRUE(loaded) << loaded.GetError();
  const Certificate& certificate = loaded.Value();
  EXPECT_EQ(certificate.GetEncoded(), der);
  EXPECT_EQ(certificate.GetProperties().version, 3);
  SerialNumber serial{};
  serial[17] = 0xC0;
  serial[18] = 0xFF;
  serial[19] = 0xEE;
  EXPECT_EQ(certificate.GetProperties().serialNumber, serial);
  EXPECT_EQ(certificate.GetSubject().subjectAltName, (std::vector<std::string>{"openssl.example", "second.example"}));
  EXPECT_EQ(certificate.GetProperties().keyUsage, (std::vector<std::int32_t>{digitalSignature, keyCertSign}));
  EXPECT_EQ(certificate.GetProperties().extendedKeyUsage, (std::vector<std::int32_t>{serverAuth, clientAuth}));
  EXPECT_EQ(certificate.GetProperties().basicConstraints, (BasicConstraints{true, 0}));
  EXPECT_EQ(certificate.GetSubject().subjectKeyIdentifier.size(), 20u);
  EXPECT_EQ(certificate.GetIssuer().name, certificate.GetSubject().name);
  ASSERT_TRUE(certificate.GetSubject().publicKey);
  EXPECT_TRUE(certificate.VerifySignature(*certificate.GetSubject().publicKey));

  // OpenSSL's private key is the one in the certificate.
  auto key = kslowlevelcrypto::DecodeSigningPrivateKeyPKCS8(dir.ReadFile("key.der"));
  ASSERT_TRUE(key) << key.GetError();
  EXPECT_EQ(key.Value()->GetPublicKey()->EncodePublicKey(), certificate.GetSubject().publicKey->EncodePublicKey());
}

TEST_F(CertificateTest, ForeignSignatureAlgorithmIsRefused) {
  ksstd::testing::TempDir dir("ks-x509");
  const auto made = ksstd::testing::RunOpenSslIn(dir.Path(),
      "req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout key.pem -out cert.pem -days 1 "
      "-subj /CN=ecdsa");
  ASSERT_EQ(made.exitCode, 0) << made.output;
  ASSERT_EQ(testing::PemToDer(dir, "cert.pem", "cert.der").exitCode, 0);
  auto loaded = LoadCertificate(dir.ReadFile("cert.der"));
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.GetError().Code(), ErrorCode::ASN1DecodingError);
  EXPECT_THAT(loaded.GetError().Message(),
              StartsWith("load certificate: algorithm identifier: signature algorithm not supported"));
  EXPECT_THAT(loaded.GetError().Message(), HasSubstr("1.2.840.10045.4.3.2"));
}

}  // namespace
}  // namespace kslowlevelx509
