#include "crypto/securenetworktls/certificate_authentication.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/date_time/posix_time/posix_time.hpp>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/testing/bytes.h"
#include "crypto/lowleveltls/error.h"
#include "crypto/securenetworktls/certificate.h"
#include "crypto/securenetworktls/device_id.h"
#include "crypto/securenetworktls/testing/fake_certificate_data_managers.h"
#include "crypto/x509/extensions.h"
#include "crypto/x509/tests/test_certificates.h"
#include "crypto/x509/x509_error.h"

namespace kssecurenetworktls::Certificate {
// Named, so that the unity build keeps these helpers apart from the
// certificate tests' own.
namespace authentication_test {
namespace {

using boost::posix_time::ptime;
using kslowleveltls::Endpoint;
using kslowleveltls::Crypto::CertificateData;
using kslowleveltls::Crypto::SignatureScheme;
using kslowlevelx509::testing::CertificateSpec;
using kslowlevelx509::testing::TestKey;
using kslowlevelx509::testing::Time;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using Bytes = std::vector<unsigned char>;
using Chain = std::vector<Bytes>;
using TlsCode = kslowleveltls::ErrorCode;

constexpr std::int64_t kPeerDevice = 100001;
constexpr std::int64_t kOtherDevice = 100002;
const std::vector<SignatureScheme> kEd25519{SignatureScheme::ed25519};
// ecdsa_secp256r1_sha256: a real scheme this authentication cannot sign with.
constexpr auto kEcdsa = static_cast<SignatureScheme>(0x0403);

const ptime kNow = Time("2026-06-01 12:00:00");
const kslowlevelx509::Validity kCaValidity{Time("2024-01-01 00:00:00"), Time("2035-01-01 00:00:00")};
const kslowlevelx509::Validity kLeafValidity{Time("2025-01-01 00:00:00"), Time("2030-01-01 00:00:00")};

std::string Fqdn(std::int64_t id) { return PalliskIDToFqdn(id); }

void ExpectTlsError(const ksresult::Error& error, TlsCode code, const std::string& textPart,
                    const std::string& label = {}) {
  EXPECT_TRUE(kslowleveltls::HasCode(error, code)) << label << ": " << error;
  EXPECT_THAT(error.Message(), HasSubstr(textPart)) << label;
}

void ExpectSuccess(const ksresult::Error& error, const std::string& label = {}) {
  EXPECT_TRUE(kslowleveltls::HasCode(error, TlsCode::Success)) << label << ": " << error;
  EXPECT_EQ(error.Message(), "") << label;
}

// Forwards to a real key and counts signatures; its kind can be bent to one
// this authentication does not know.
class CountingKey : public kslowlevelcrypto::ISigningPrivateKey {
 public:
  explicit CountingKey(std::shared_ptr<const kslowlevelcrypto::ISigningPrivateKey> key,
                       kslowlevelcrypto::SigningAlgorithm kind = kslowlevelcrypto::SigningAlgorithm::Ed25519)
      : m_Key(std::move(key)), m_Kind(kind) {}

  std::vector<unsigned char> EncodePrivateKey() const override { return m_Key->EncodePrivateKey(); }
  std::vector<unsigned char> Sign(ksrandom::IRandomSource& random,
                                  const std::vector<unsigned char>& message) const override {
    ++signatures;
    return m_Key->Sign(random, message);
  }
  kslowlevelcrypto::SigningAlgorithm GetAlgorithm() const override { return m_Kind; }
  std::unique_ptr<kslowlevelcrypto::ISigningPublicKey> GetPublicKey() const override { return m_Key->GetPublicKey(); }

  mutable std::atomic<int> signatures{0};

 private:
  std::shared_ptr<const kslowlevelcrypto::ISigningPrivateKey> m_Key;
  kslowlevelcrypto::SigningAlgorithm m_Kind;
};

ksstd::nn<std::shared_ptr<const kslowlevelcrypto::ISigningPrivateKey>> NonNull(
    std::shared_ptr<const kslowlevelcrypto::ISigningPrivateKey> key) {
  return {ksstd::i_promise_i_checked_for_null, std::move(key)};
}

ksstd::nn<std::shared_ptr<const kslowlevelx509::ICertificate>> NonNull(kslowlevelx509::Certificate certificate) {
  return {ksstd::i_promise_i_checked_for_null,
          std::make_shared<const kslowlevelx509::Certificate>(std::move(certificate))};
}

// A root CA, an intermediate CA and a device leaf for kPeerDevice, each a
// spec so that a case can spoil exactly one of them.
struct PeerChain {
  PeerChain() {
    root.subjectName = root.issuerName = "root";
    root.subjectKey = root.issuerKey = TestKey::Generate();
    root.properties = kslowlevelx509::testing::AuthorityProperties(kCaValidity);

    intermediate.subjectName = "intermediate";
    intermediate.issuerName = "root";
    intermediate.subjectKey = TestKey::Generate();
    intermediate.issuerKey = root.subjectKey;
    intermediate.properties = kslowlevelx509::testing::AuthorityProperties(kCaValidity);

    leaf.subjectName = "Kestrune Client 100001";
    leaf.issuerName = "intermediate";
    leaf.subjectKey = TestKey::Generate();
    leaf.issuerKey = intermediate.subjectKey;
    leaf.properties = kslowlevelx509::testing::LeafProperties(kLeafValidity);
    leaf.dnsNames = {Fqdn(kPeerDevice)};
  }

  Chain Der() const { return {leaf.Make().GetEncoded(), intermediate.Make().GetEncoded()}; }

  CertificateSpec root;
  CertificateSpec intermediate;
  CertificateSpec leaf;
};

class CertificateAuthenticationTest : public ::testing::Test {
 protected:
  CertificateAuthenticationTest()
      : ownKey(GetSigningKey()->CreateSigningKey()),
        ownChain{Bytes{0x30, 0x01, 0x01}, Bytes{0x30, 0x01, 0x02}},
        authentication(std::make_shared<CertificateAuthentication>(
            certificateData, ksstd::nn<std::shared_ptr<IVerifyDataManager>>(ksstd::i_promise_i_checked_for_null,
                                                                            verifyData))) {}

  // Fetches the own chain, with the manager answering `answer`.
  std::optional<ksresult::Result<CertificateData>> Fetch(ksresult::Result<ChainAndKey> answer,
                                                         const std::vector<SignatureScheme>& schemes = kEd25519) {
    std::optional<ksresult::Result<CertificateData>> received;
    ksstd::SignalConnection connection = authentication->GetCertificateChain(
        schemes, [&](ksresult::Result<CertificateData> result) { received.emplace(std::move(result)); });
    EXPECT_FALSE(received) << "answered before the manager did";
    EXPECT_TRUE(certificateData->answers.AnswerOldest(std::move(answer)));
    return received;
  }

  Bytes FetchId(std::shared_ptr<const kslowlevelcrypto::ISigningPrivateKey> key) {
    auto received = Fetch(ChainAndKey{ownChain, NonNull(std::move(key))});
    if (!received || !received->HasValue()) {
      ADD_FAILURE() << "no identifier handed out";
      return {};
    }
    return received->Value().privateKeyId;
  }

  // The identifier a fresh authentication hands out for `key`, without
  // registering anything here.
  Bytes IdElsewhere(std::shared_ptr<const kslowlevelcrypto::ISigningPrivateKey> key) {
    auto manager = std::make_shared<testing::FakeCertificateDataManager>();
    auto probe = std::make_shared<CertificateAuthentication>(
        manager, ksstd::nn<std::shared_ptr<IVerifyDataManager>>(ksstd::i_promise_i_checked_for_null, verifyData));
    Bytes id;
    ksstd::SignalConnection connection = probe->GetCertificateChain(
        kEd25519, [&](ksresult::Result<CertificateData> result) {
          if (result.HasValue()) {
            id = result.Value().privateKeyId;
          }
        });
    manager->answers.AnswerOldest(ChainAndKey{ownChain, NonNull(std::move(key))});
    EXPECT_EQ(id.size(), 32u);
    return id;
  }

  std::optional<ksresult::Error> Verify(const Chain& chain, Endpoint peer, const std::string& name,
                                        ksresult::Result<VerifyData> answer) {
    std::optional<ksresult::Error> received;
    ksstd::SignalConnection connection = authentication->VerifyCertificateChain(
        peer, name, chain, [&](ksresult::Error error) { received.emplace(std::move(error)); });
    EXPECT_FALSE(received) << "answered before the manager did";
    EXPECT_TRUE(verifyData->answers.AnswerOldest(std::move(answer)));
    return received;
  }

  ksresult::Error VerifyAt(const Chain& chain, const kslowlevelx509::Certificate& root, ptime time, Endpoint peer,
                           const std::string& name) {
    auto received = Verify(chain, peer, name, VerifyData{NonNull(root), time});
    if (!received) {
      ADD_FAILURE() << "verification never completed";
      return {};
    }
    return *received;
  }

  SigningKeyPtr ownKey;
  Chain ownChain;
  std::shared_ptr<testing::FakeCertificateDataManager> certificateData =
      std::make_shared<testing::FakeCertificateDataManager>();
  std::shared_ptr<testing::FakeVerifyDataManager> verifyData = std::make_shared<testing::FakeVerifyDataManager>();
  std::shared_ptr<CertificateAuthentication> authentication;
};

TEST_F(CertificateAuthenticationTest, HandsOutTheChainAndAnIdentifierInsteadOfTheKey) {
  auto received = Fetch(ChainAndKey{ownChain, ownKey});
  ASSERT_TRUE(received);
  ASSERT_TRUE(received->HasValue()) << received->GetError();
  const CertificateData& data = received->Value();
  EXPECT_EQ(data.certificateChain, ownChain);

  // The identifier is a digest: neither the key's bytes nor any 8-byte run of
  // its seed appear in it.
  const Bytes exported = ownKey->EncodePrivateKey();
  ASSERT_EQ(exported.size(), 34u);
  ASSERT_EQ(data.privateKeyId.size(), 32u);
  for (std::size_t i = 2; i + 8 <= exported.size(); ++i) {
    EXPECT_EQ(std::search(data.privateKeyId.begin(), data.privateKeyId.end(), exported.begin() + i,
                          exported.begin() + i + 8),
              data.privateKeyId.end());
  }
  // The same key always gets the same identifier, another key another one.
  EXPECT_EQ(FetchId(ownKey.as_nullable()), data.privateKeyId);
  EXPECT_NE(FetchId(GetSigningKey()->CreateSigningKey().as_nullable()), data.privateKeyId);
}

TEST_F(CertificateAuthenticationTest, SignsWithTheRegisteredKeySoThePeerCanVerify) {
  const Bytes id = FetchId(ownKey.as_nullable());
  const Bytes content(130, 0x20);
  auto signature = authentication->Sign(id, content, {kEcdsa, SignatureScheme::ed25519});
  ASSERT_TRUE(signature.HasValue()) << signature.GetError();
  EXPECT_EQ(signature.Value().scheme, SignatureScheme::ed25519);
  EXPECT_EQ(signature.Value().signature.size(), 64u);
  EXPECT_TRUE(ownKey->GetPublicKey()->Verify(content, signature.Value().signature));

  // The peer's view: the signature checks out against our device certificate.
  auto certificate = GetCreator()->CreateSelfSignedCertificate(kPeerDevice, {}, kLeafValidity, *ownKey);
  ASSERT_TRUE(certificate) << certificate.GetError();
  ExpectSuccess(authentication->VerifySignature(SignatureScheme::ed25519, certificate.Value()->GetEncoded(), content,
                                                signature.Value().signature));
}

TEST_F(CertificateAuthenticationTest, SignRefusesIdentifiersItDidNotHandOutAndForeignSchemes) {
  const Bytes id = FetchId(ownKey.as_nullable());
  Bytes flipped = id;
  flipped[31] ^= 0x01;
  Bytes sameStart = id;  // same hash bucket, different identifier
  sameStart[20] ^= 0x80;
  struct Case {
    const char* name;
    Bytes id;
    std::vector<SignatureScheme> schemes;
    TlsCode code;
    const char* text;
  };
  const Case cases[] = {
      {"31 bytes", Bytes(id.begin(), id.end() - 1), kEd25519, TlsCode::InternalError, "invalid private key id"},
      {"33 bytes", ksstd::testing::Concat(id, Bytes{0}), kEd25519, TlsCode::InternalError, "invalid private key id"},
      {"empty", Bytes{}, kEd25519, TlsCode::InternalError, "invalid private key id"},
      {"unknown", Bytes(32, 0x11), kEd25519, TlsCode::InternalError, "private key not found"},
      {"last bit flipped", flipped, kEd25519, TlsCode::InternalError, "private key not found"},
      {"same first bytes", sameStart, kEd25519, TlsCode::InternalError, "private key not found"},
      {"no acceptable scheme", id, {}, TlsCode::UnsupportedCertificate, "SignatureAlgorithm not supported"},
      {"only ecdsa acceptable", id, {kEcdsa}, TlsCode::UnsupportedCertificate, "SignatureAlgorithm not supported"},
  };
  for (const Case& c : cases) {
    auto signature = authentication->Sign(c.id, {1, 2, 3}, c.schemes);
    ASSERT_TRUE(signature.HasError()) << c.name;
    EXPECT_TRUE(kslowleveltls::HasCode(signature.GetError(), c.code)) << c.name << ": " << signature.GetError();
    EXPECT_EQ(signature.GetError().Message(), c.text) << c.name;
  }
}

TEST_F(CertificateAuthenticationTest, KeysThatCannotSignAnAcceptableSchemeAreNeitherHandedOutNorRegistered) {
  const auto unknownKind = std::make_shared<CountingKey>(ownKey.as_nullable(),
                                                         static_cast<kslowlevelcrypto::SigningAlgorithm>(1));
  struct Case {
    const char* name;
    std::shared_ptr<const kslowlevelcrypto::ISigningPrivateKey> key;
    std::vector<SignatureScheme> schemes;
  };
  const Case cases[] = {
      {"key of an unknown kind", unknownKind, kEd25519},
      {"ed25519 not acceptable", ownKey.as_nullable(), {kEcdsa}},
  };
  for (const Case& c : cases) {
    auto received = Fetch(ChainAndKey{ownChain, NonNull(c.key)}, c.schemes);
    ASSERT_TRUE(received) << c.name;
    ASSERT_TRUE(received->HasError()) << c.name;
    ExpectTlsError(received->GetError(), TlsCode::UnsupportedCertificate, "SignatureAlgorithm not supported", c.name);
  }
  // The key behind both refusals was never registered.
  ExpectTlsError(authentication->Sign(IdElsewhere(ownKey.as_nullable()), {1}, kEd25519).GetError(),
                 TlsCode::InternalError, "private key not found");
  EXPECT_EQ(unknownKind->signatures.load(), 0);
}

TEST_F(CertificateAuthenticationTest, ASecondRegistrationOfTheSameKeyKeepsTheFirst) {
  const auto first = std::make_shared<CountingKey>(ownKey.as_nullable());
  const auto second = std::make_shared<CountingKey>(ownKey.as_nullable());
  const Bytes id = FetchId(first);
  EXPECT_EQ(FetchId(second), id);
  ASSERT_TRUE(authentication->Sign(id, {7}, kEd25519).HasValue());
  EXPECT_EQ(first->signatures.load(), 1);
  EXPECT_EQ(second->signatures.load(), 0);
}

TEST_F(CertificateAuthenticationTest, WithoutACertificateDataManagerTheChainRequestFailsAtOnce) {
  auto withoutManager = std::make_shared<CertificateAuthentication>(
      nullptr, ksstd::nn<std::shared_ptr<IVerifyDataManager>>(ksstd::i_promise_i_checked_for_null, verifyData));
  std::optional<ksresult::Result<CertificateData>> received;
  ksstd::SignalConnection connection = withoutManager->GetCertificateChain(
      kEd25519, [&](ksresult::Result<CertificateData> result) { received.emplace(std::move(result)); });
  ASSERT_TRUE(received);
  ASSERT_TRUE(received->HasError());
  ExpectTlsError(received->GetError(), TlsCode::HandshakeFailure, "certificate data not available");
  EXPECT_EQ(received->GetError().Message(), "certificate data not available");
  EXPECT_FALSE(connection.IsConnected());
}

TEST_F(CertificateAuthenticationTest, ManagerErrorsArePassedOnAsInternalErrorsWithTheirText) {
  const ksresult::Error failure =
      kssecurenetworktls::MakeError(kssecurenetworktls::ErrorCode::InternalError, "failed to load root");
  auto chain = Fetch(failure);
  ASSERT_TRUE(chain);
  ASSERT_TRUE(chain->HasError());
  EXPECT_TRUE(kslowleveltls::HasCode(chain->GetError(), TlsCode::InternalError));
  EXPECT_EQ(chain->GetError().Message(), "certificate chain not found: " + failure.ToString());
  EXPECT_THAT(chain->GetError().Message(), HasSubstr("SecureNetworkTLS::InternalError: failed to load root"));

  auto verification = Verify(PeerChain().Der(), Endpoint::Server, Fqdn(kPeerDevice), failure);
  ASSERT_TRUE(verification);
  EXPECT_TRUE(kslowleveltls::HasCode(*verification, TlsCode::InternalError));
  EXPECT_EQ(verification->Message(), "root certificate not found: " + failure.ToString());
}

TEST_F(CertificateAuthenticationTest, ReleasedConnectionsGetNoCompletion) {
  int completions = 0;
  ksstd::SignalConnection chainRequest =
      authentication->GetCertificateChain(kEd25519, [&](ksresult::Result<CertificateData>) { ++completions; });
  ksstd::SignalConnection verification = authentication->VerifyCertificateChain(
      Endpoint::Client, Fqdn(kPeerDevice), PeerChain().Der(), [&](ksresult::Error) { ++completions; });
  EXPECT_TRUE(chainRequest.IsConnected());
  EXPECT_TRUE(verification.IsConnected());
  chainRequest.Disconnect();
  verification.Disconnect();

  const PeerChain peer;
  EXPECT_TRUE(certificateData->answers.AnswerOldest(ChainAndKey{ownChain, ownKey}));
  EXPECT_TRUE(verifyData->answers.AnswerOldest(VerifyData{NonNull(peer.root.Make()), kNow}));
  EXPECT_EQ(completions, 0);
  // Nor was the dropped answer's key registered.
  ExpectTlsError(authentication->Sign(IdElsewhere(ownKey.as_nullable()), {1}, kEd25519).GetError(),
                 TlsCode::InternalError, "private key not found");
}

TEST_F(CertificateAuthenticationTest, AfterTheObjectIsGoneSuccessesAreDroppedButErrorsStillArrive) {
  std::vector<std::string> chainAnswers;
  std::vector<std::string> verifyAnswers;
  const auto recordChain = [&](ksresult::Result<CertificateData> result) {
    chainAnswers.push_back(result.HasValue() ? "value" : result.GetError().Message());
  };
  const auto recordVerify = [&](ksresult::Error error) { verifyAnswers.push_back(error.Message()); };
  const PeerChain peer;
  ksstd::SignalConnection c1 = authentication->GetCertificateChain(kEd25519, recordChain);
  ksstd::SignalConnection c2 = authentication->GetCertificateChain(kEd25519, recordChain);
  ksstd::SignalConnection v1 =
      authentication->VerifyCertificateChain(Endpoint::Server, Fqdn(kPeerDevice), peer.Der(), recordVerify);
  ksstd::SignalConnection v2 =
      authentication->VerifyCertificateChain(Endpoint::Server, Fqdn(kPeerDevice), peer.Der(), recordVerify);
  authentication.reset();

  const ksresult::Error failure = kssecurenetworktls::MakeError(kssecurenetworktls::ErrorCode::InternalError, "gone");
  certificateData->answers.AnswerOldest(ChainAndKey{ownChain, ownKey});
  certificateData->answers.AnswerOldest(failure);
  verifyData->answers.AnswerOldest(VerifyData{NonNull(peer.root.Make()), kNow});
  verifyData->answers.AnswerOldest(failure);
  EXPECT_EQ(chainAnswers, std::vector<std::string>{"certificate chain not found: " + failure.ToString()});
  EXPECT_EQ(verifyAnswers, std::vector<std::string>{"root certificate not found: " + failure.ToString()});
}

TEST_F(CertificateAuthenticationTest, AcceptsAPeerChainForTheRoleItsLeafAllows) {
  struct Case {
    const char* name;
    std::vector<std::int32_t> extendedKeyUsage;
    Endpoint peer;
  };
  const Case cases[] = {
      {"both usages, server", {kslowlevelx509::serverAuth, kslowlevelx509::clientAuth}, Endpoint::Server},
      {"both usages, client", {kslowlevelx509::serverAuth, kslowlevelx509::clientAuth}, Endpoint::Client},
      {"server only", {kslowlevelx509::serverAuth}, Endpoint::Server},
      {"client only", {kslowlevelx509::clientAuth}, Endpoint::Client},
  };
  for (const Case& c : cases) {
    PeerChain peer;
    peer.leaf.properties.extendedKeyUsage = c.extendedKeyUsage;
    ExpectSuccess(VerifyAt(peer.Der(), peer.root.Make(), kNow, c.peer, Fqdn(kPeerDevice)), c.name);
  }
}

TEST_F(CertificateAuthenticationTest, AcceptsADeviceCertificateIssuedDirectlyByTheRoot) {
  const PeerChain peer;
  const kslowlevelx509::Certificate root = peer.root.Make();
  const SigningKeyPtr deviceKey = GetSigningKey()->CreateSigningKey();
  kslowlevelx509::SerialNumber serial{};
  serial.back() = 9;
  auto device = GetCreator()->CreateSignedCertificate(
      kPeerDevice, {kOtherDevice}, serial, kLeafValidity,
      std::shared_ptr<const kslowlevelcrypto::ISigningPublicKey>(deviceKey->GetPublicKey()), root,
      *peer.root.subjectKey.privateKey);
  ASSERT_TRUE(device) << device.GetError();
  const Chain chain{device.Value()->GetEncoded()};
  ExpectSuccess(VerifyAt(chain, root, kNow, Endpoint::Client, Fqdn(kPeerDevice)));
  ExpectSuccess(VerifyAt(chain, root, kNow, Endpoint::Server, Fqdn(kOtherDevice)));
  ExpectTlsError(VerifyAt(chain, root, kNow, Endpoint::Server, Fqdn(42)), TlsCode::BadCertificate,
                 "subject alt name mismatch");
}

TEST_F(CertificateAuthenticationTest, RefusesBrokenPeerChainsWithTheMatchingCode) {
  struct Case {
    const char* name;
    std::function<void(PeerChain&)> spoil;
    TlsCode code;
    std::string text;
    std::function<void(Chain&)> spoilDer = [](Chain&) {};
    ptime time = kNow;
    Endpoint peer = Endpoint::Server;
    std::string expectedName = Fqdn(kPeerDevice);
  };
  const auto flipBit = [](Bytes signature) {
    signature[10] ^= 0x01;
    return signature;
  };
  const auto keepDer = [](Chain&) {};
  const Case cases[] = {
      {"empty chain", [](PeerChain&) {}, TlsCode::CertificateRequired, "empty chain",
       [](Chain& der) { der.clear(); }},
      {"foreign root", [](PeerChain& p) { p.root.subjectKey = p.root.issuerKey = TestKey::Generate(); },
       TlsCode::UnknownCA, "intermediate certificate with root: invalid signature"},
      {"intermediate missing", [](PeerChain&) {}, TlsCode::UnknownCA,
       "intermediate certificate with root: issuer name and subject name mismatch",
       [](Chain& der) { der.pop_back(); }},
      {"leaf expired", [](PeerChain&) {}, TlsCode::CertificateExpired, "validity period exceeded", keepDer,
       Time("2030-01-01 00:00:01")},
      {"leaf not yet valid", [](PeerChain&) {}, TlsCode::CertificateExpired, "validity period exceeded", keepDer,
       Time("2024-12-31 23:59:59")},
      {"root expired", [](PeerChain& p) { p.root.properties.validity.notAfter = Time("2026-01-01 00:00:00"); },
       TlsCode::UnknownCA, "validity period exceeded"},
      {"another device's name", [](PeerChain&) {}, TlsCode::BadCertificate, "subject alt name mismatch", keepDer, kNow,
       Endpoint::Server, Fqdn(kOtherDevice)},
      {"name in upper case", [](PeerChain&) {}, TlsCode::BadCertificate, "subject alt name mismatch", keepDer, kNow,
       Endpoint::Server, "100001.CLIENT.KESTRUNE.COM"},
      {"server-only leaf as client",
       [](PeerChain& p) { p.leaf.properties.extendedKeyUsage = {kslowlevelx509::serverAuth}; },
       TlsCode::BadCertificate, "missing extended permissions", keepDer, kNow, Endpoint::Client},
      {"client-only leaf as server",
       [](PeerChain& p) { p.leaf.properties.extendedKeyUsage = {kslowlevelx509::clientAuth}; },
       TlsCode::BadCertificate, "missing extended permissions", keepDer, kNow, Endpoint::Server},
      {"leaf without digitalSignature",
       [](PeerChain& p) { p.leaf.properties.keyUsage = {kslowlevelx509::keyAgreement}; }, TlsCode::BadCertificate,
       "leaf certificate: missing permissions"},
      {"leaf signature tampered", [&](PeerChain& p) { p.leaf.alterSignature = flipBit; }, TlsCode::BadCertificate,
       "intermediate certificate 0: invalid signature"},
      {"intermediate signature tampered", [&](PeerChain& p) { p.intermediate.alterSignature = flipBit; },
       TlsCode::UnknownCA, "intermediate certificate with root: invalid signature"},
      {"garbage instead of the leaf", [](PeerChain&) {}, TlsCode::BadCertificate,
       "decode certificate chain error: LowLevelX509::ASN1DecodingError",
       [](Chain& der) { der.front() = Bytes{0x30, 0x03, 0x02, 0x01, 0x05}; }},
      {"truncated intermediate", [](PeerChain&) {}, TlsCode::BadCertificate,
       "decode certificate chain error: LowLevelX509::ASN1DecodingError",
       [](Chain& der) { der.back().resize(der.back().size() / 2); }},
      {"empty element", [](PeerChain&) {}, TlsCode::BadCertificate, "decode certificate chain error",
       [](Chain& der) { der.push_back({}); }},
      {"root not self-signed", [](PeerChain& p) { p.root.issuerKey = TestKey::Generate(); }, TlsCode::InternalError,
       "root certificate signature error"},
  };
  for (const Case& c : cases) {
    PeerChain peer;
    c.spoil(peer);
    Chain der = peer.Der();
    c.spoilDer(der);
    const ksresult::Error error = VerifyAt(der, peer.root.Make(), c.time, c.peer, c.expectedName);
    ExpectTlsError(error, c.code, c.text, c.name);
  }
}

TEST_F(CertificateAuthenticationTest, VerifySignatureChecksSchemeLeafAndSignature) {
  const PeerChain peer;
  const Bytes leaf = peer.leaf.Make().GetEncoded();
  const Bytes content{'c', 'o', 'n', 't', 'e', 'n', 't'};
  ksrandom::RandomSource random;
  const Bytes good = peer.leaf.subjectKey.privateKey->Sign(random, content);
  const Bytes byAnotherKey = TestKey::Generate().privateKey->Sign(random, content);
  Bytes flipped = good;
  flipped[63] ^= 0x01;
  struct Case {
    const char* name;
    SignatureScheme scheme;
    Bytes leaf;
    Bytes content;
    Bytes signature;
    TlsCode code;
    std::string text;
  };
  const Case cases[] = {
      {"valid", SignatureScheme::ed25519, leaf, content, good, TlsCode::Success, ""},
      {"other content", SignatureScheme::ed25519, leaf, {'o', 't', 'h', 'e', 'r'}, good, TlsCode::DecryptError,
       "invalid signature"},
      {"bit flipped", SignatureScheme::ed25519, leaf, content, flipped, TlsCode::DecryptError, "invalid signature"},
      {"another key", SignatureScheme::ed25519, leaf, content, byAnotherKey, TlsCode::DecryptError,
       "invalid signature"},
      {"short signature", SignatureScheme::ed25519, leaf, content, Bytes(good.begin(), good.end() - 1),
       TlsCode::DecryptError, "invalid signature"},
      {"empty signature", SignatureScheme::ed25519, leaf, content, {}, TlsCode::DecryptError, "invalid signature"},
      {"ecdsa scheme", kEcdsa, leaf, content, good, TlsCode::UnsupportedCertificate, "unsupported signing algorithm"},
      {"garbage leaf", SignatureScheme::ed25519, {0x04, 0x00}, content, good, TlsCode::BadCertificate,
       "invalid leaf certificate: LowLevelX509::ASN1DecodingError"},
      {"empty leaf", SignatureScheme::ed25519, {}, content, good, TlsCode::BadCertificate,
       "invalid leaf certificate: "},
  };
  for (const Case& c : cases) {
    const ksresult::Error error = authentication->VerifySignature(c.scheme, c.leaf, c.content, c.signature);
    EXPECT_TRUE(kslowleveltls::HasCode(error, c.code)) << c.name << ": " << error;
    if (c.code == TlsCode::Success) {
      EXPECT_EQ(error.Message(), "") << c.name;
    } else {
      EXPECT_THAT(error.Message(), StartsWith(c.text)) << c.name;
    }
  }
}

TEST_F(CertificateAuthenticationTest, AnswersFromAnotherThreadRegisterWhileOthersSign) {
  const Bytes id = FetchId(ownKey.as_nullable());
  std::vector<SigningKeyPtr> newKeys;
  for (int i = 0; i < 8; ++i) {
    newKeys.push_back(GetSigningKey()->CreateSigningKey());
  }
  std::vector<Bytes> handedOut(newKeys.size());
  std::vector<ksstd::SignalConnection> connections;
  for (std::size_t i = 0; i < newKeys.size(); ++i) {
    connections.push_back(authentication->GetCertificateChain(
        kEd25519, [&handedOut, i](ksresult::Result<CertificateData> result) {
          handedOut[i] = result.Value().privateKeyId;
        }));
  }
  std::thread manager([&] {
    for (const SigningKeyPtr& key : newKeys) {
      certificateData->answers.AnswerOldest(ChainAndKey{ownChain, key});
    }
  });
  int signedCount = 0;
  for (int i = 0; i < 200; ++i) {
    signedCount += authentication->Sign(id, {static_cast<unsigned char>(i)}, kEd25519).HasValue() ? 1 : 0;
  }
  manager.join();
  EXPECT_EQ(signedCount, 200);
  for (std::size_t i = 0; i < newKeys.size(); ++i) {
    auto signature = authentication->Sign(handedOut[i], {9}, kEd25519);
    ASSERT_TRUE(signature.HasValue()) << i << ": " << signature.GetError();
    EXPECT_TRUE(newKeys[i]->GetPublicKey()->Verify({9}, signature.Value().signature)) << i;
  }
}

TEST(CertificateErrorMappingTest, ForeignCategoriesAndUnknownCodecCodesAreInternalErrors) {
  struct Case {
    const char* name;
    ksresult::Error error;
    TlsCode code;
  };
  const Case cases[] = {
      {"codec success", kslowlevelx509::X509Error(kslowlevelx509::ErrorCode::Success), TlsCode::Success},
      {"engine code of the same number as RootCertificateError",
       kslowleveltls::MakeError(static_cast<TlsCode>(9)), TlsCode::InternalError},
      {"secure network error", kssecurenetworktls::MakeError(kssecurenetworktls::ErrorCode::PalliskIDParsingError),
       TlsCode::InternalError},
      {"empty error", ksresult::Error(), TlsCode::InternalError},
      {"codec value past the enumeration",
       ksresult::Error(kslowlevelx509::MakeErrorCode(static_cast<kslowlevelx509::ErrorCode>(42)), ""),
       TlsCode::InternalError},
      {"revocation (not checked yet)", kslowlevelx509::X509Error(kslowlevelx509::ErrorCode::CertificateRevoked),
       TlsCode::InternalError},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ToTlsErrorCode(c.error), c.code) << c.name;
  }
}

}  // namespace
}  // namespace authentication_test
}  // namespace kssecurenetworktls::Certificate
