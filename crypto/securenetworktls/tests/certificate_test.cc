#include "crypto/securenetworktls/certificate.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <boost/date_time/posix_time/posix_time.hpp>

#include <cstdint>
#include <regex>
#include <string>
#include <vector>

#include "base/testing/run_tool.h"
#include "base/testing/temp_dir.h"
#include "crypto/lowlevel/lowlevel_error.h"
#include "crypto/securenetworktls/device_id.h"
#include "crypto/x509/extensions.h"
#include "crypto/x509/field_codecs.h"
#include "crypto/x509/x509_error.h"

namespace kssecurenetworktls::Certificate {
namespace {

using boost::posix_time::ptime;
using boost::posix_time::time_from_string;
using kslowlevelx509::ErrorCode;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using Bytes = std::vector<unsigned char>;

constexpr std::int64_t kDevice = 100001;
constexpr std::int64_t kServerDevice = 42;

ptime Time(const char* text) { return time_from_string(text); }

const kslowlevelx509::Validity kValidity{Time("2025-01-01 00:00:00"), Time("2030-01-01 00:00:00")};
const ptime kNow = Time("2026-06-01 12:00:00");

std::string Fqdn(std::int64_t id) { return PalliskIDToFqdn(id); }

bool HasX509Code(const ksresult::Error& error, ErrorCode code) {
  return error.Code() == kslowlevelx509::MakeErrorCode(code);
}

class DeviceCertificateTest : public ::testing::Test {
 protected:
  DeviceCertificateTest()
      : key(GetSigningKey()->CreateSigningKey()),
        publicKey(key->GetPublicKey()),
        selfSigned(GetCreator()
                       ->CreateSelfSignedCertificate(kDevice, {kServerDevice, kDevice}, kValidity, *key)
                       .Value()) {}

  SigningKeyPtr key;
  std::shared_ptr<const kslowlevelcrypto::ISigningPublicKey> publicKey;
  CertificatePtr selfSigned;
};

TEST_F(DeviceCertificateTest, SelfSignedCertificateCarriesTheDeviceProfile) {
  const auto& properties = selfSigned->GetProperties();
  EXPECT_EQ(properties.version, 3);
  EXPECT_EQ(properties.serialNumber, kslowlevelx509::SerialNumber{});
  EXPECT_EQ(properties.validity, kValidity);
  EXPECT_THAT(properties.keyUsage, ElementsAre(kslowlevelx509::digitalSignature, kslowlevelx509::keyCertSign));
  EXPECT_THAT(properties.extendedKeyUsage, ElementsAre(kslowlevelx509::serverAuth, kslowlevelx509::clientAuth));
  EXPECT_EQ(properties.basicConstraints, kslowlevelx509::BasicConstraints{});

  const auto& subject = selfSigned->GetSubject();
  EXPECT_EQ(subject.name, kslowlevelx509::CreateCommonName("Kestrune Client 100001"));
  EXPECT_TRUE(subject.subjectKeyIdentifier.empty());
  EXPECT_THAT(subject.subjectAltName, ElementsAre(Fqdn(kDevice), Fqdn(kServerDevice), Fqdn(kDevice)));
  EXPECT_EQ(subject.publicKey->EncodePublicKey(), publicKey->EncodePublicKey());
  EXPECT_EQ(selfSigned->GetIssuer().name, subject.name);
  EXPECT_TRUE(selfSigned->GetIssuer().authorityKeyIdentifier.empty());
  EXPECT_TRUE(selfSigned->VerifySignature(*publicKey));

  EXPECT_FALSE(GetVerifier()->VerifyCertificate(*selfSigned, kNow, {kDevice, kServerDevice}).Code().failed());
  EXPECT_FALSE(GetVerifier()->VerifyCertificate(*selfSigned, kNow, {}).Code().failed());
}

TEST_F(DeviceCertificateTest, VerifyCertificateRefusesWrongNamesTimesAndIssuers) {
  auto otherKey = GetSigningKey()->CreateSigningKey();
  kslowlevelx509::SerialNumber serial{};
  serial.back() = 7;
  auto issued = GetCreator()
                    ->CreateSignedCertificate(kDevice, {}, serial, kValidity,
                                              std::shared_ptr<const kslowlevelcrypto::ISigningPublicKey>(
                                                  otherKey->GetPublicKey()),
                                              *selfSigned, *key)
                    .Value();
  struct Case {
    const char* name;
    const kslowlevelx509::ICertificate* certificate;
    ptime time;
    std::vector<std::int64_t> ids;
    ErrorCode code;
  };
  const Case cases[] = {
      {"ID not named", selfSigned.get(), kNow, {kDevice, 100002}, ErrorCode::CertificateVerificationError},
      {"server ID under the client domain", selfSigned.get(), kNow, {kServerDevice + 100000},
       ErrorCode::CertificateVerificationError},
      {"before notBefore", selfSigned.get(), Time("2024-12-31 23:59:59"), {kDevice}, ErrorCode::ValidityError},
      {"after notAfter", selfSigned.get(), Time("2030-01-01 00:00:01"), {kDevice}, ErrorCode::ValidityError},
      {"issued by another key", issued.get(), kNow, {kDevice}, ErrorCode::CertificateVerificationError},
  };
  for (const Case& c : cases) {
    const ksresult::Error error = GetVerifier()->VerifyCertificate(*c.certificate, c.time, c.ids);
    EXPECT_TRUE(HasX509Code(error, c.code)) << c.name << ": " << error;
  }
}

TEST_F(DeviceCertificateTest, IssuedCertificateNamesItsIssuerButDeviceCertificatesCannotIssue) {
  auto deviceKey = GetSigningKey()->CreateSigningKey();
  std::shared_ptr<const kslowlevelcrypto::ISigningPublicKey> devicePublicKey(deviceKey->GetPublicKey());
  kslowlevelx509::SerialNumber serial{};
  serial[0] = 0x80;
  serial[19] = 0x01;
  auto issued = GetCreator()->CreateSignedCertificate(200002, {200003}, serial, kValidity, devicePublicKey,
                                                      *selfSigned, *key);
  ASSERT_TRUE(issued) << issued.GetError();
  const auto& certificate = *issued.Value();
  EXPECT_EQ(certificate.GetIssuer().name, selfSigned->GetSubject().name);
  EXPECT_TRUE(certificate.GetIssuer().authorityKeyIdentifier.empty());
  EXPECT_EQ(certificate.GetProperties().serialNumber, serial);
  EXPECT_THAT(certificate.GetProperties().keyUsage, ElementsAre(kslowlevelx509::digitalSignature));
  EXPECT_THAT(certificate.GetSubject().subjectAltName, ElementsAre(Fqdn(200002), Fqdn(200003)));
  EXPECT_EQ(certificate.GetSubject().name, kslowlevelx509::CreateCommonName("Kestrune Client 200002"));
  EXPECT_TRUE(certificate.VerifySignature(*publicKey));
  EXPECT_FALSE(certificate.VerifySignature(*devicePublicKey));

  const ksresult::Error chain = GetVerifier()->VerifyChain(*selfSigned, {&certificate}, kNow, {200002});
  EXPECT_TRUE(HasX509Code(chain, ErrorCode::RootCertificateError) ||
              HasX509Code(chain, ErrorCode::ImproperCertificateUsageError))
      << chain;
  EXPECT_THAT(chain.Message(), HasSubstr("issuing cert is not a ca certificate"));
}

TEST_F(DeviceCertificateTest, LoadReadsWhatWasMadeAndRefusesGarbage) {
  const Bytes der = selfSigned->GetEncoded();
  auto loaded = GetCreator()->LoadCertificate(der);
  ASSERT_TRUE(loaded) << loaded.GetError();
  EXPECT_EQ(loaded.Value()->GetEncoded(), der);
  EXPECT_EQ(loaded.Value()->GetSubject().subjectAltName, selfSigned->GetSubject().subjectAltName);
  EXPECT_FALSE(GetVerifier()->VerifyCertificate(*loaded.Value(), kNow, {kDevice}).Code().failed());

  for (const Bytes& garbage : {Bytes{}, Bytes{0x30}, Bytes(der.begin(), der.begin() + der.size() / 2),
                               Bytes{0x30, 0x84, 0xff, 0xff, 0xff, 0xff}}) {
    auto refused = GetCreator()->LoadCertificate(garbage);
    ASSERT_FALSE(refused) << garbage.size();
    EXPECT_TRUE(HasX509Code(refused.GetError(), ErrorCode::ASN1DecodingError)) << refused.GetError();
    EXPECT_EQ(GetCertificatePublicKeyFingerprint(garbage), "");
  }
}

TEST_F(DeviceCertificateTest, SigningKeySavesAndLoadsTheSameKey) {
  auto saved = GetSigningKey()->SaveSigningKey(*key);
  ASSERT_TRUE(saved) << saved.GetError();
  EXPECT_EQ(saved.Value().size(), 48u);
  auto loaded = GetSigningKey()->LoadSigningKey(saved.Value());
  ASSERT_TRUE(loaded) << loaded.GetError();
  EXPECT_EQ(loaded.Value()->GetPublicKey()->EncodePublicKey(), publicKey->EncodePublicKey());
  EXPECT_EQ(GetSigningKey()->SaveSigningKey(*loaded.Value()).Value(), saved.Value());

  Bytes cut(saved.Value().begin(), saved.Value().end() - 1);
  Bytes wrongOid = saved.Value();
  wrongOid[10] ^= 0x01;
  for (const Bytes& bad : {Bytes{}, cut, wrongOid, key->EncodePrivateKey()}) {
    auto refused = GetSigningKey()->LoadSigningKey(bad);
    EXPECT_FALSE(refused) << bad.size();
  }
}

TEST_F(DeviceCertificateTest, FreshKeysDiffer) {
  auto other = GetSigningKey()->CreateSigningKey();
  EXPECT_NE(other->GetPublicKey()->EncodePublicKey(), publicKey->EncodePublicKey());
  EXPECT_NE(GetPublicKeyFingerprint(*other->GetPublicKey()), GetPublicKeyFingerprint(*publicKey));
}

// SHA-256 and Base64 by libcrypto, over the key's BIT STRING as openssl
// itself exports it.
std::string ReferenceFingerprint(const Bytes& subjectPublicKeyInfo) {
  const Bytes bitString(subjectPublicKeyInfo.end() - 35, subjectPublicKeyInfo.end());
  unsigned char digest[32];
  unsigned int size = 0;
  EXPECT_EQ(EVP_Digest(bitString.data(), bitString.size(), digest, &size, EVP_sha256(), nullptr), 1);
  unsigned char base64[45] = {};
  EXPECT_EQ(EVP_EncodeBlock(base64, digest, 32), 44);
  std::string text(reinterpret_cast<const char*>(base64), 44);
  text.pop_back();
  return "SHA256:" + text;
}

TEST_F(DeviceCertificateTest, OpensslReadsTheSavedKeyAndAgreesOnTheFingerprint) {
  ksstd::testing::TempDir dir("ks-device-key");
  dir.WriteFile("key.der", GetSigningKey()->SaveSigningKey(*key).Value());
  auto result = ksstd::testing::RunOpenSslIn(dir.Path(), "pkey -inform DER -in key.der -pubout -outform DER -out pub.der");
  ASSERT_EQ(result.exitCode, 0) << result.output;
  const Bytes spki = dir.ReadFile("pub.der");
  ASSERT_EQ(spki.size(), 44u);
  EXPECT_EQ(Bytes(spki.end() - 35, spki.end()), publicKey->EncodePublicKey());

  const std::string fingerprint = GetPublicKeyFingerprint(*publicKey);
  EXPECT_TRUE(std::regex_match(fingerprint, std::regex("SHA256:[A-Za-z0-9+/]{43}"))) << fingerprint;
  EXPECT_EQ(fingerprint, ReferenceFingerprint(spki));
  EXPECT_EQ(GetCertificatePublicKeyFingerprint(selfSigned->GetEncoded()), fingerprint);
}

TEST_F(DeviceCertificateTest, OpensslParsesOurCertificate) {
  ksstd::testing::TempDir dir("ks-device-cert");
  dir.WriteFile("cert.der", selfSigned->GetEncoded());
  auto text = ksstd::testing::RunOpenSslIn(dir.Path(), "x509 -inform DER -in cert.der -text -noout");
  ASSERT_EQ(text.exitCode, 0) << text.output;
  EXPECT_THAT(text.output, HasSubstr("Version: 3 (0x2)"));
  EXPECT_THAT(text.output, HasSubstr("Serial Number: 0 (0x0)"));
  EXPECT_THAT(text.output, HasSubstr("Signature Algorithm: ED25519"));
  EXPECT_THAT(text.output, HasSubstr("Subject: CN = Kestrune Client 100001"));
  EXPECT_THAT(text.output, HasSubstr("Issuer: CN = Kestrune Client 100001"));
  EXPECT_THAT(text.output, HasSubstr("X509v3 Key Usage: critical\n                Digital Signature, Certificate Sign"));
  EXPECT_THAT(text.output, HasSubstr("TLS Web Server Authentication, TLS Web Client Authentication"));
  EXPECT_THAT(text.output, HasSubstr("X509v3 Basic Constraints: critical\n                CA:FALSE"));
  EXPECT_THAT(text.output,
              HasSubstr("DNS:" + Fqdn(kDevice) + ", DNS:" + Fqdn(kServerDevice) + ", DNS:" + Fqdn(kDevice)));
  EXPECT_THAT(text.output, ::testing::Not(HasSubstr("Key Identifier")));

  // openssl checks the self-signature too.
  auto pem = ksstd::testing::RunOpenSslIn(dir.Path(), "x509 -inform DER -in cert.der -out cert.pem");
  ASSERT_EQ(pem.exitCode, 0) << pem.output;
  auto verify = ksstd::testing::RunOpenSslIn(
      dir.Path(), "verify -CAfile cert.pem -partial_chain -attime 1780000000 -check_ss_sig cert.pem");
  EXPECT_EQ(verify.exitCode, 0) << verify.output;
}

TEST(OpensslCertificateTest, LoadsAndVerifiesAnOpensslMadeDeviceCertificate) {
  ksstd::testing::TempDir dir("ks-openssl-cert");
  dir.WriteText("req.cnf",
                "[req]\n"
                "distinguished_name = dn\n"
                "x509_extensions = ext\n"
                "prompt = no\n"
                "[dn]\n"
                "CN = Kestrune Client 300003\n"
                "[ext]\n"
                "keyUsage = critical, digitalSignature, keyCertSign\n"
                "extendedKeyUsage = serverAuth, clientAuth\n"
                "basicConstraints = critical, CA:FALSE\n"
                "subjectKeyIdentifier = none\n"
                "authorityKeyIdentifier = none\n"
                "subjectAltName = DNS:" + PalliskIDToFqdn(300003) + "\n");
  auto made = ksstd::testing::RunOpenSslIn(
      dir.Path(),
      "req -x509 -newkey ED25519 -nodes -keyout key.pem -config req.cnf -days 30 -outform DER -out cert.der");
  ASSERT_EQ(made.exitCode, 0) << made.output;

  auto loaded = GetCreator()->LoadCertificate(dir.ReadFile("cert.der"));
  ASSERT_TRUE(loaded) << loaded.GetError();
  const auto& certificate = *loaded.Value();
  ASSERT_EQ(certificate.GetSubject().subjectAltName.size(), 1u);
  auto id = PalliskIDFromFqdn(certificate.GetSubject().subjectAltName[0]);
  ASSERT_TRUE(id) << id.GetError();
  EXPECT_EQ(id.Value(), PalliskIDName::FromNumber(300003));

  const ptime now = boost::posix_time::second_clock::universal_time();
  const ksresult::Error verified = GetVerifier()->VerifyCertificate(certificate, now, {300003});
  EXPECT_FALSE(verified.Code().failed()) << verified;
  EXPECT_TRUE(HasX509Code(GetVerifier()->VerifyCertificate(certificate, now, {300004}),
                          ErrorCode::CertificateVerificationError));

  // The fingerprint of the certificate is the one of openssl's own key.
  auto pub = ksstd::testing::RunOpenSslIn(dir.Path(), "pkey -in key.pem -pubout -outform DER -out pub.der");
  ASSERT_EQ(pub.exitCode, 0) << pub.output;
  EXPECT_EQ(GetCertificatePublicKeyFingerprint(dir.ReadFile("cert.der")), ReferenceFingerprint(dir.ReadFile("pub.der")));
}

}  // namespace
}  // namespace kssecurenetworktls::Certificate
