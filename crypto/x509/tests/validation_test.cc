#include "crypto/x509/validation.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "crypto/testing/ed25519_scalar.h"
#include "crypto/x509/extensions.h"
#include "crypto/x509/tests/openssl_tool.h"
#include "crypto/x509/tests/test_certificates.h"
#include "crypto/x509/x509_error.h"
#include "base/testing/run_tool.h"
#include "base/testing/temp_dir.h"

namespace kslowlevelx509 {
namespace {

using boost::posix_time::microseconds;
using boost::posix_time::ptime;
using testing::CertificateSpec;
using testing::TestKey;
using testing::Time;

const std::vector<std::int32_t> kKeyUsage{digitalSignature};
const std::vector<std::int32_t> kExtendedKeyUsage{serverAuth, clientAuth};

void ExpectError(const ksresult::OptionalError& result, ErrorCode code, const std::string& message) {
  ASSERT_TRUE(result) << "validation passed; expected " << message;
  EXPECT_EQ(result.error().Code(), code) << result.error();
  EXPECT_EQ(result.error().Message(), message);
}

void ExpectOk(const ksresult::OptionalError& result) { EXPECT_TRUE(result.ok()) << result.error(); }

// A real certificate whose properties say something else, for states that
// CreateCertificate refuses to produce (old versions, inverted validity).
class ChangedProperties : public ICertificate {
 public:
  ChangedProperties(const Certificate& certificate, std::function<void(CertificateProperties&)> change)
      : m_Certificate(certificate), m_Properties(certificate.GetProperties()) {
    change(m_Properties);
  }
  std::vector<unsigned char> GetEncoded() const override { return m_Certificate.GetEncoded(); }
  bool VerifySignature(const kslowlevelcrypto::ISigningPublicKey& key) const override {
    return m_Certificate.VerifySignature(key);
  }
  const SubjectData& GetSubject() const override { return m_Certificate.GetSubject(); }
  const IssuerData& GetIssuer() const override { return m_Certificate.GetIssuer(); }
  const CertificateProperties& GetProperties() const override { return m_Properties; }
  SignatureAlgorithm GetSignatureAlgorithm() const override { return m_Certificate.GetSignatureAlgorithm(); }

 private:
  Certificate m_Certificate;
  CertificateProperties m_Properties;
};

// Root, intermediate and leaf, each specified separately so a test can spoil
// exactly one link.
struct ChainSpecs {
  ChainSpecs() {
    const Validity validity{Time("2024-01-01 00:00:00"), Time("2030-01-01 00:00:00")};
    root.subjectName = root.issuerName = "root";
    root.subjectKey = root.issuerKey = TestKey::Generate();
    root.properties = testing::AuthorityProperties(validity);

    intermediate.subjectName = "intermediate";
    intermediate.issuerName = "root";
    intermediate.subjectKey = TestKey::Generate();
    intermediate.issuerKey = root.subjectKey;
    intermediate.properties = testing::AuthorityProperties(validity);

    leaf.subjectName = "leaf";
    leaf.issuerName = "intermediate";
    leaf.subjectKey = TestKey::Generate();
    leaf.issuerKey = intermediate.subjectKey;
    leaf.properties = testing::LeafProperties(validity);
    leaf.dnsNames = {"device-1.example", "device-1.local"};
  }

  ksresult::OptionalError Validate(const std::vector<std::string>& names = {"device-1.example"},
                                   ptime at = Time("2025-06-01 12:00:00")) const {
    const Certificate rootCertificate = root.Make();
    const std::vector<Certificate> chain{leaf.Make(), intermediate.Make()};
    return ValidateCertificateChain(rootCertificate, ToCertificateReferences(chain), at, names, kKeyUsage,
                                    kExtendedKeyUsage);
  }

  CertificateSpec root;
  CertificateSpec intermediate;
  CertificateSpec leaf;
};

class ChainTest : public ::testing::Test, public ChainSpecs {};

TEST_F(ChainTest, ValidChainPasses) {
  ExpectOk(Validate());
  ExpectOk(Validate({"device-1.local", "device-1.example"}));
  // Nothing required, nothing to miss.
  const Certificate rootCertificate = root.Make();
  const std::vector<Certificate> chain{leaf.Make(), intermediate.Make()};
  ExpectOk(ValidateCertificateChain(rootCertificate, ToCertificateReferences(chain), Time("2025-01-01 00:00:00"),
                                    {}, {}, {}));
}

TEST_F(ChainTest, EmptyChain) {
  ExpectError(ValidateCertificateChain(root.Make(), {}, Time("2025-01-01 00:00:00"), {}, {}, {}),
              ErrorCode::EmptyCertificateChainError, "empty chain");
}

TEST_F(ChainTest, BrokenChains) {
  struct Case {
    const char* name;
    std::function<void(ChainSpecs&)> change;
    ErrorCode code;
    const char* message;
    std::vector<std::string> names{"device-1.example"};
  };
  const Case cases[] = {
      {"required name missing", [](ChainSpecs&) {}, ErrorCode::CertificateVerificationError,
       "leaf certificate: subject alt name mismatch", {"device-1.example", "device-2.example"}},
      {"required name in other letter case", [](ChainSpecs&) {}, ErrorCode::CertificateVerificationError,
       "leaf certificate: subject alt name mismatch", {"Device-1.example"}},
      {"leaf without digitalSignature", [](ChainSpecs& t) { t.leaf.properties.keyUsage = {keyAgreement}; },
       ErrorCode::ImproperCertificateUsageError, "leaf certificate: missing permissions"},
      {"anyExtendedKeyUsage is no stand-in",
       [](ChainSpecs& t) { t.leaf.properties.extendedKeyUsage = {anyExtendedKeyUsage, serverAuth}; },
       ErrorCode::ImproperCertificateUsageError, "leaf certificate: missing extended permissions"},
      {"intermediate without keyCertSign",
       [](ChainSpecs& t) { t.intermediate.properties.keyUsage = {digitalSignature, cRLSign}; },
       ErrorCode::ImproperCertificateUsageError, "intermediate certificate 0: issuing cert missing permissions"},
      {"intermediate not a ca", [](ChainSpecs& t) { t.intermediate.properties.basicConstraints.ca = false; },
       ErrorCode::ImproperCertificateUsageError, "intermediate certificate 0: issuing cert is not a ca certificate"},
      {"root path length 0 above an intermediate",
       [](ChainSpecs& t) { t.root.properties.basicConstraints.pathLength = 0; },
       ErrorCode::ImproperCertificateUsageError,
       "intermediate certificate with root: path length constraint exceeded"},
      {"root without keyCertSign", [](ChainSpecs& t) { t.root.properties.keyUsage = {cRLSign}; },
       ErrorCode::ImproperCertificateUsageError, "intermediate certificate with root: issuing cert missing permissions"},
      {"leaf signed by another key", [](ChainSpecs& t) { t.leaf.issuerKey = TestKey::Generate(); },
       ErrorCode::CertificateVerificationError, "intermediate certificate 0: invalid signature"},
      {"intermediate signed by another key", [](ChainSpecs& t) { t.intermediate.issuerKey = TestKey::Generate(); },
       ErrorCode::RootCertificateError, "intermediate certificate with root: invalid signature"},
      {"leaf signature with a flipped bit",
       [](ChainSpecs& t) {
         t.leaf.alterSignature = [](std::vector<unsigned char> signature) {
           signature[40] ^= 0x01;
           return signature;
         };
       },
       ErrorCode::CertificateVerificationError, "intermediate certificate 0: invalid signature"},
      // S + L passes the curve equation like S; RFC 8032 5.1.7 (and openssl
      // verify) refuse it.
      {"leaf signature with S + L",
       [](ChainSpecs& t) { t.leaf.alterSignature = kscryptotesting::Ed25519SignatureWithSPlusL; },
       ErrorCode::CertificateVerificationError, "intermediate certificate 0: invalid signature"},
      {"intermediate signature with S + L",
       [](ChainSpecs& t) { t.intermediate.alterSignature = kscryptotesting::Ed25519SignatureWithSPlusL; },
       ErrorCode::RootCertificateError, "intermediate certificate with root: invalid signature"},
      {"leaf names another issuer", [](ChainSpecs& t) { t.leaf.issuerName = "someone else"; },
       ErrorCode::CertificateVerificationError, "intermediate certificate 0: issuer name and subject name mismatch"},
      {"intermediate names another issuer", [](ChainSpecs& t) { t.intermediate.issuerName = "other root"; },
       ErrorCode::RootCertificateError, "intermediate certificate with root: issuer name and subject name mismatch"},
      {"leaf expired",
       [](ChainSpecs& t) { t.leaf.properties.validity.notAfter = Time("2025-01-01 00:00:00"); },
       ErrorCode::ValidityError, "intermediate certificate 0: validity period exceeded"},
      {"intermediate not yet valid",
       [](ChainSpecs& t) { t.intermediate.properties.validity.notBefore = Time("2026-01-01 00:00:00"); },
       ErrorCode::ValidityError, "intermediate certificate with root: validity period exceeded"},
      {"root expired", [](ChainSpecs& t) { t.root.properties.validity.notAfter = Time("2025-01-01 00:00:00"); },
       ErrorCode::RootCertificateError, "intermediate certificate with root: validity period exceeded"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ChainSpecs test;
    c.change(test);
    ExpectError(test.Validate(c.names), c.code, c.message);
  }
}

TEST_F(ChainTest, PathLengthCountsCertificatesBelowTheIssuer) {
  // One certificate between root and leaf.
  root.properties.basicConstraints.pathLength = 1;
  intermediate.properties.basicConstraints.pathLength = 0;
  ExpectOk(Validate());

  // A leaf straight under a root that may sign only leaves: position 0.
  root.properties.basicConstraints.pathLength = 0;
  leaf.issuerName = "root";
  leaf.issuerKey = root.subjectKey;
  const Certificate rootCertificate = root.Make();
  const std::vector<Certificate> chain{leaf.Make()};
  ExpectOk(ValidateCertificateChain(rootCertificate, ToCertificateReferences(chain), Time("2025-01-01 00:00:00"),
                                    {"device-1.example"}, kKeyUsage, kExtendedKeyUsage));

  // The same leaf followed by a certificate it does not belong to.
  const std::vector<Certificate> longer{leaf.Make(), intermediate.Make()};
  ExpectError(ValidateCertificateChain(rootCertificate, ToCertificateReferences(longer),
                                       Time("2025-01-01 00:00:00"), {}, {}, {}),
              ErrorCode::CertificateVerificationError,
              "intermediate certificate 0: issuer name and subject name mismatch");
}

TEST_F(ChainTest, ValidityBoundsAreInclusive) {
  const ptime notBefore = Time("2025-01-01 00:00:00");
  const ptime notAfter = Time("2025-12-31 23:59:59");
  leaf.properties.validity = {notBefore, notAfter};
  ExpectOk(Validate({}, notBefore));
  ExpectOk(Validate({}, notAfter));
  ExpectError(Validate({}, notAfter + microseconds(1)), ErrorCode::ValidityError,
              "intermediate certificate 0: validity period exceeded");
  ExpectError(Validate({}, notBefore - microseconds(1)), ErrorCode::ValidityError,
              "intermediate certificate 0: validity period exceeded");

  ChainSpecs rootBound;
  rootBound.root.properties.validity = {notBefore, notAfter};
  ExpectOk(rootBound.Validate({}, notAfter));
  ExpectError(rootBound.Validate({}, notAfter + microseconds(1)), ErrorCode::RootCertificateError,
              "intermediate certificate with root: validity period exceeded");

  // An unset time is no time at which anything is valid.
  ExpectError(Validate({}, ptime()), ErrorCode::ValidityError,
              "intermediate certificate 0: validity period exceeded");
}

TEST_F(ChainTest, OnlyVersionThreeIsAccepted) {
  const Certificate rootCertificate = root.Make();
  const Certificate leafCertificate = leaf.Make();
  const Certificate intermediateCertificate = intermediate.Make();
  const auto versionOne = [](CertificateProperties& p) { p.version = 1; };
  const ptime at = Time("2025-01-01 00:00:00");

  const ChangedProperties oldLeaf(leafCertificate, versionOne);
  ExpectError(ValidateCertificateChain(rootCertificate, {&oldLeaf, &intermediateCertificate}, at, {}, {}, {}),
              ErrorCode::NotSuportedVersionError, "intermediate certificate 0: unsupported version");

  const ChangedProperties oldIntermediate(intermediateCertificate, versionOne);
  ExpectError(ValidateCertificateChain(rootCertificate, {&leafCertificate, &oldIntermediate}, at, {}, {}, {}),
              ErrorCode::NotSuportedVersionError, "intermediate certificate with root: unsupported version");

  const ChangedProperties oldRoot(rootCertificate, versionOne);
  ExpectError(ValidateCertificateChain(oldRoot, {&leafCertificate, &intermediateCertificate}, at, {}, {}, {}),
              ErrorCode::RootCertificateError, "intermediate certificate with root: unsupported version");
}

TEST_F(ChainTest, InvertedValidityIsNeverValid) {
  const Certificate rootCertificate = root.Make();
  const Certificate leafCertificate = leaf.Make();
  const Certificate intermediateCertificate = intermediate.Make();
  const ChangedProperties inverted(leafCertificate, [](CertificateProperties& p) {
    p.validity = {Time("2026-01-01 00:00:00"), Time("2025-01-01 00:00:00")};
  });
  for (const char* at : {"2024-12-31 00:00:00", "2025-01-01 00:00:00", "2025-06-01 00:00:00",
                         "2026-01-01 00:00:00", "2026-06-01 00:00:00"}) {
    SCOPED_TRACE(at);
    ExpectError(ValidateCertificateChain(rootCertificate, {&inverted, &intermediateCertificate}, Time(at), {}, {}, {}),
                ErrorCode::ValidityError, "intermediate certificate 0: validity period exceeded");
  }
}

struct SelfSignedSpec {
  SelfSignedSpec() {
    self.subjectName = self.issuerName = "device-9";
    self.subjectKey = self.issuerKey = TestKey::Generate();
    // A plain device certificate: no keyCertSign, not a ca.
    self.properties = testing::LeafProperties({Time("2024-01-01 00:00:00"), Time("2030-01-01 00:00:00")});
    self.dnsNames = {"device-9.example"};
  }

  ksresult::OptionalError Validate(const std::vector<std::string>& names = {"device-9.example"},
                                   ptime at = Time("2025-01-01 00:00:00")) const {
    return ValidateSelfSignedCertificate(self.Make(), at, names, kKeyUsage, kExtendedKeyUsage);
  }

  CertificateSpec self;
};

class SelfSignedTest : public ::testing::Test, public SelfSignedSpec {};

TEST_F(SelfSignedTest, IssuerRightsAreNotRequired) { ExpectOk(Validate()); }

TEST_F(SelfSignedTest, Failures) {
  struct Case {
    const char* name;
    std::function<void(CertificateSpec&)> change;
    ErrorCode code;
    const char* message;
    std::vector<std::string> names{"device-9.example"};
  };
  const Case cases[] = {
      {"signed by another key", [](CertificateSpec& s) { s.issuerKey = TestKey::Generate(); },
       ErrorCode::CertificateVerificationError, "invalid signature"},
      {"signature with S + L",
       [](CertificateSpec& s) { s.alterSignature = kscryptotesting::Ed25519SignatureWithSPlusL; },
       ErrorCode::CertificateVerificationError, "invalid signature"},
      {"issuer name is not its own", [](CertificateSpec& s) { s.issuerName = "device-ca"; },
       ErrorCode::CertificateVerificationError, "issuer name and subject name mismatch"},
      {"required name missing", [](CertificateSpec&) {}, ErrorCode::CertificateVerificationError,
       "subject alt name mismatch", {"device-8.example"}},
      {"missing extended right", [](CertificateSpec& s) { s.properties.extendedKeyUsage = {serverAuth}; },
       ErrorCode::ImproperCertificateUsageError, "missing extended permissions"},
      {"expired", [](CertificateSpec& s) { s.properties.validity.notAfter = Time("2024-06-01 00:00:00"); },
       ErrorCode::ValidityError, "validity period exceeded"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SelfSignedSpec test;
    c.change(test.self);
    ExpectError(test.Validate(c.names), c.code, c.message);
  }

  const ChangedProperties versionTwo(self.Make(), [](CertificateProperties& p) { p.version = 2; });
  ExpectError(ValidateSelfSignedCertificate(versionTwo, Time("2025-01-01 00:00:00"), {}, {}, {}),
              ErrorCode::NotSuportedVersionError, "unsupported version");
}

TEST(ValidationInteropTest, OpenSslVerifiesOurChain) {
  const ptime now = boost::posix_time::second_clock::universal_time();
  const Validity validity{now - boost::posix_time::hours(1), now + boost::posix_time::hours(48)};
  CertificateSpec root;
  root.subjectName = root.issuerName = "Kestrune Test Root";
  root.subjectKey = root.issuerKey = TestKey::Generate();
  root.properties = testing::AuthorityProperties(validity, 1);
  CertificateSpec intermediate;
  intermediate.subjectName = "Kestrune Test Intermediate";
  intermediate.issuerName = root.subjectName;
  intermediate.subjectKey = TestKey::Generate();
  intermediate.issuerKey = root.subjectKey;
  intermediate.properties = testing::AuthorityProperties(validity, 0);
  CertificateSpec leaf;
  leaf.subjectName = "device-3";
  leaf.issuerName = intermediate.subjectName;
  leaf.subjectKey = TestKey::Generate();
  leaf.issuerKey = intermediate.subjectKey;
  leaf.properties = testing::LeafProperties(validity);
  leaf.dnsNames = {"device-3.example"};

  ksstd::testing::TempDir dir("ks-x509");
  for (const auto& [name, spec] : {std::pair{"root", &root}, {"intermediate", &intermediate}, {"leaf", &leaf}}) {
    dir.WriteFile(std::string(name) + ".der", spec->Make().GetEncoded());
    ASSERT_EQ(testing::DerToPem(dir, std::string(name) + ".der", std::string(name) + ".pem").exitCode, 0);
  }
  const auto verified =
      ksstd::testing::RunOpenSslIn(dir.Path(), "verify -purpose sslserver -CAfile root.pem -untrusted intermediate.pem leaf.pem");
  EXPECT_EQ(verified.exitCode, 0) << verified.output;
  EXPECT_THAT(verified.output, ::testing::HasSubstr("leaf.pem: OK"));

  // And OpenSSL does look at what we sign.
  CertificateSpec forged = leaf;
  forged.issuerKey = TestKey::Generate();
  dir.WriteFile("forged.der", forged.Make().GetEncoded());
  ASSERT_EQ(testing::DerToPem(dir, "forged.der", "forged.pem").exitCode, 0);
  EXPECT_NE(ksstd::testing::RunOpenSslIn(dir.Path(), "verify -CAfile root.pem -untrusted intermediate.pem forged.pem").exitCode, 0);

  // Nor does it take the leaf's own signature with S + L; neither do we.
  CertificateSpec unreduced = leaf;
  unreduced.alterSignature = kscryptotesting::Ed25519SignatureWithSPlusL;
  const Certificate unreducedLeaf = unreduced.Make();
  dir.WriteFile("unreduced.der", unreducedLeaf.GetEncoded());
  ASSERT_EQ(testing::DerToPem(dir, "unreduced.der", "unreduced.pem").exitCode, 0);
  EXPECT_NE(ksstd::testing::RunOpenSslIn(dir.Path(), "verify -CAfile root.pem -untrusted intermediate.pem unreduced.pem")
                .exitCode,
            0);
  EXPECT_TRUE(leaf.Make().VerifySignature(*intermediate.subjectKey.publicKey));
  EXPECT_FALSE(unreducedLeaf.VerifySignature(*intermediate.subjectKey.publicKey));
}

// A chain made entirely by the openssl tool, with the extensions we use, and
// a few spoiled variants of it.
class OpenSslChainTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir = new ksstd::testing::TempDir("ks-x509");
    dir->WriteText("ca.ext",
                   "basicConstraints=critical,CA:TRUE,pathlen:0\nkeyUsage=critical,keyCertSign,cRLSign\n"
                   "subjectKeyIdentifier=hash\nauthorityKeyIdentifier=keyid\n");
    dir->WriteText("ca-noku.ext",
                   "basicConstraints=critical,CA:TRUE\nsubjectKeyIdentifier=hash\nauthorityKeyIdentifier=keyid\n");
    const std::string leafCommon =
        "basicConstraints=critical,CA:FALSE\nkeyUsage=critical,digitalSignature\n"
        "subjectAltName=DNS:device-7.example\nsubjectKeyIdentifier=hash\nauthorityKeyIdentifier=keyid\n";
    dir->WriteText("leaf.ext", leafCommon + "extendedKeyUsage=serverAuth,clientAuth\n");
    dir->WriteText("leaf-noeku.ext", leafCommon);
    dir->WriteText("leaf-unknown.ext",
                   leafCommon + "extendedKeyUsage=serverAuth,clientAuth\n1.2.3.4=critical,ASN1:UTF8String:x\n");

    Run("req -x509 -newkey ed25519 -nodes -keyout root.key -out root.pem -days 30 -subj /CN=openssl-root "
        "-addext basicConstraints=critical,CA:TRUE,pathlen:1 -addext keyUsage=critical,keyCertSign,cRLSign");
    Run("req -new -newkey ed25519 -nodes -keyout int.key -out int.csr -subj /CN=openssl-int");
    Run("req -new -newkey ed25519 -nodes -keyout leaf.key -out leaf.csr -subj /CN=device-7");
    Issue("int", "int", "root", "root", "ca.ext", 2);
    Issue("leaf", "leaf", "int", "int", "leaf.ext", 3);
    Issue("leaf-noeku", "leaf", "int", "int", "leaf-noeku.ext", 4);
    Issue("leaf-unknown", "leaf", "int", "int", "leaf-unknown.ext", 5);
    // The right name, the wrong key.
    Run("req -x509 -newkey ed25519 -nodes -keyout rogue.key -out rogue.pem -days 30 -subj /CN=openssl-int "
        "-addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign");
    Issue("leaf-rogue", "leaf", "rogue", "rogue", "leaf.ext", 6);
    // The intermediate's key without the right to sign certificates; only the
    // missing right may fail below it.
    Issue("int-noku", "int", "root", "root", "ca-noku.ext", 7);
    Issue("leaf-under-noku", "leaf", "int-noku", "int", "leaf.ext", 8);
    for (const char* name : {"root", "int", "leaf", "leaf-noeku", "leaf-unknown", "rogue", "leaf-rogue", "int-noku",
                             "leaf-under-noku"}) {
      Run(std::string("x509 -in ") + name + ".pem -outform DER -out " + name + ".der");
    }
  }
  static void TearDownTestSuite() {
    delete dir;
    dir = nullptr;
  }

  static void Run(const std::string& arguments) {
    const auto result = ksstd::testing::RunOpenSslIn(dir->Path(), arguments);
    ASSERT_EQ(result.exitCode, 0) << arguments << "\n" << result.output;
  }
  static void Issue(const std::string& name, const std::string& csr, const std::string& caCertificate,
                    const std::string& caKey, const std::string& extensions, int serial) {
    Run("x509 -req -in " + csr + ".csr -CA " + caCertificate + ".pem -CAkey " + caKey + ".key -set_serial " +
        std::to_string(serial) + " -days 10 -extfile " + extensions + " -out " + name + ".pem");
  }

  static Certificate Load(const std::string& name) {
    auto loaded = LoadCertificate(dir->ReadFile(name + ".der"));
    if (!loaded) {
      ADD_FAILURE() << name << ": " << loaded.GetError();
      throw std::runtime_error("cannot load " + name);
    }
    return std::move(loaded).Value();
  }

  static ksresult::OptionalError Validate(const std::string& leafName, const std::string& intermediateName,
                                          std::optional<ptime> at = std::nullopt) {
    const Certificate root = Load("root");
    const std::vector<Certificate> chain{Load(leafName), Load(intermediateName)};
    const ptime time = at ? *at : chain[0].GetProperties().validity.notBefore + boost::posix_time::hours(1);
    return ValidateCertificateChain(root, ToCertificateReferences(chain), time, {"device-7.example"}, kKeyUsage,
                                    kExtendedKeyUsage);
  }

  static ksstd::testing::TempDir* dir;
};

ksstd::testing::TempDir* OpenSslChainTest::dir = nullptr;

TEST_F(OpenSslChainTest, ValidChainPasses) {
  ExpectOk(Validate("leaf", "int"));
  const Certificate root = Load("root");
  ExpectOk(ValidateSelfSignedCertificate(root, root.GetProperties().validity.notAfter, {}, {keyCertSign}, {}));
}

TEST_F(OpenSslChainTest, SpoiledChainsFail) {
  const Certificate leaf = Load("leaf");
  ExpectError(Validate("leaf", "int", leaf.GetProperties().validity.notAfter + boost::posix_time::seconds(1)),
              ErrorCode::ValidityError, "intermediate certificate 0: validity period exceeded");
  ExpectError(Validate("leaf-rogue", "int"), ErrorCode::CertificateVerificationError,
              "intermediate certificate 0: invalid signature");
  ExpectError(Validate("leaf-noeku", "int"), ErrorCode::ImproperCertificateUsageError,
              "leaf certificate: missing extended permissions");
  ExpectError(Validate("leaf-under-noku", "int-noku"), ErrorCode::ImproperCertificateUsageError,
              "intermediate certificate 0: issuing cert missing permissions");
  // The rogue CA as the trusted root: right name, wrong key.
  const Certificate rogue = Load("rogue");
  const std::vector<Certificate> chain{leaf};
  ExpectError(ValidateCertificateChain(rogue, ToCertificateReferences(chain),
                                       leaf.GetProperties().validity.notBefore, {}, {}, {}),
              ErrorCode::RootCertificateError, "intermediate certificate with root: invalid signature");
}

TEST_F(OpenSslChainTest, UnknownCriticalExtensionIsRefused) {
  auto loaded = LoadCertificate(dir->ReadFile("leaf-unknown.der"));
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.GetError().Code(), ErrorCode::ASN1DecodingError);
  EXPECT_EQ(loaded.GetError().Message(), "load tbscertificate: extensions: not supported 1.2.3.4");
}

}  // namespace
}  // namespace kslowlevelx509
