#include "crypto/lowleveltls/key_schedule.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "crypto/lowleveltls/tests/openssl_reference.h"
#include "crypto/lowleveltls/tests/suite_cases.h"

namespace kslowleveltls::Crypto {
namespace {

using testing::Bytes;
using testing::Pattern;
using testing::SuiteCase;

std::shared_ptr<const ICipherSuite> Suite(CipherSuite code) {
  return CreateCrypto(CryptoOptions(), nullptr)->CreateCipherSuite(code);
}

// Every secret the engine derives, computed once by the schedule under test
// and once by OpenSSL's TLS 1.3 KDF.
struct Secrets {
  Bytes clientHandshake, serverHandshake, clientApplication, serverApplication, exporter;
};

Secrets Derived(const ICipherSuite& suite, const Bytes& shared, const Bytes& handshakeHash,
                const Bytes& applicationHash) {
  const auto handshakeSchedule = CreateKeyDerivation(suite, shared);
  const auto applicationSchedule = CreateKeyDerivation(suite, shared);
  return {handshakeSchedule->DeriveHandshakeTrafficSecret(Endpoint::Client, handshakeHash),
          handshakeSchedule->DeriveHandshakeTrafficSecret(Endpoint::Server, handshakeHash),
          applicationSchedule->DeriveApplicationTrafficSecret(Endpoint::Client, applicationHash),
          applicationSchedule->DeriveApplicationTrafficSecret(Endpoint::Server, applicationHash),
          applicationSchedule->DeriveExporterMasterSecret(applicationHash)};
}

Secrets Reference(const SuiteCase& c, const Bytes& shared, const Bytes& handshakeHash, const Bytes& applicationHash) {
  const Bytes zeros(c.hashLength, 0);
  const Bytes early = testing::ReferenceScheduleExtract(c.digest, zeros, std::nullopt, c.hashLength);
  const Bytes handshake = testing::ReferenceScheduleExtract(c.digest, shared, early, c.hashLength);
  const Bytes master = testing::ReferenceScheduleExtract(c.digest, zeros, handshake, c.hashLength);
  auto expand = [&](const Bytes& secret, const char* label, const Bytes& hash) {
    return testing::ReferenceExpandLabel(c.digest, secret, label, hash, c.hashLength);
  };
  return {expand(handshake, "c hs traffic", handshakeHash), expand(handshake, "s hs traffic", handshakeHash),
          expand(master, "c ap traffic", applicationHash), expand(master, "s ap traffic", applicationHash),
          expand(master, "exp master", applicationHash)};
}

struct InputCase {
  const char* name;
  Bytes shared;  // empty: the x25519 output of two fresh key pairs
  bool emptyTranscript;
};

const InputCase kInputs[] = {
    {"all-zero secret, hash of the empty transcript", Bytes(32, 0), true},
    {"all-ones secret", Bytes(32, 0xFF), false},
    {"patterned secret", Pattern(32, 5), false},
    {"x25519 secret", {}, false},
};

TEST(KeyScheduleTest, EverySecretMatchesOpenSSL) {
  for (const SuiteCase& suiteCase : testing::kSuiteCases) {
    const auto suite = Suite(suiteCase.suite);
    ASSERT_NE(suite, nullptr);
    for (const InputCase& input : kInputs) {
      SCOPED_TRACE(std::string(suiteCase.digest) + " suite " +
                   std::to_string(static_cast<int>(suiteCase.suite)) + ": " + input.name);
      Bytes shared = input.shared;
      if (shared.empty()) {
        const auto own = testing::ReferenceX25519KeyPair();
        const auto peer = testing::ReferenceX25519KeyPair();
        shared = testing::ReferenceX25519(own.privateKey, peer.publicKey);
      }
      const Bytes handshakeHash = input.emptyTranscript
                                      ? testing::ReferenceDigest(suiteCase.digest, {})
                                      : testing::ReferenceDigest(suiteCase.digest, Pattern(200, 1));
      const Bytes applicationHash = testing::ReferenceDigest(suiteCase.digest, Pattern(900, 2));

      const Secrets ours = Derived(*suite, shared, handshakeHash, applicationHash);
      const Secrets reference = Reference(suiteCase, shared, handshakeHash, applicationHash);
      EXPECT_EQ(ours.clientHandshake, reference.clientHandshake);
      EXPECT_EQ(ours.serverHandshake, reference.serverHandshake);
      EXPECT_EQ(ours.clientApplication, reference.clientApplication);
      EXPECT_EQ(ours.serverApplication, reference.serverApplication);
      EXPECT_EQ(ours.exporter, reference.exporter);
      EXPECT_EQ(ours.clientHandshake.size(), suiteCase.hashLength);
      EXPECT_NE(ours.clientHandshake, ours.serverHandshake);

      // Record keys and finished values of each traffic secret.
      for (const Bytes* secret : {&ours.clientHandshake, &ours.serverHandshake, &ours.clientApplication,
                                  &ours.serverApplication}) {
        const TrafficKeys keys =
            DeriveTrafficKeys(*suite->GetHkdf(), *secret, suite->GetKeyLength(), suite->GetIvLength());
        EXPECT_EQ(keys.key, testing::ReferenceExpandLabel(suiteCase.digest, *secret, "key", {}, suiteCase.keyLength));
        EXPECT_EQ(keys.iv, testing::ReferenceExpandLabel(suiteCase.digest, *secret, "iv", {}, 12));

        const Bytes finishedKey = DeriveFinishedKey(*suite, *secret);
        EXPECT_EQ(finishedKey,
                  testing::ReferenceExpandLabel(suiteCase.digest, *secret, "finished", {}, suiteCase.hashLength));
        EXPECT_EQ(ComputeVerifyData(*suite, finishedKey, applicationHash),
                  testing::ReferenceHmac(suiteCase.digest, finishedKey, applicationHash));
      }
    }
  }
}

TEST(KeyScheduleTest, AnyEndpointButServerTakesTheClientLabels) {
  const auto suite = Suite(CipherSuite::TLS_AES_128_GCM_SHA256);
  const auto schedule = CreateKeyDerivation(*suite, Pattern(32, 3));
  const Bytes hash = Pattern(32, 4);
  const auto other = static_cast<Endpoint>(7);
  EXPECT_EQ(schedule->DeriveHandshakeTrafficSecret(other, hash),
            schedule->DeriveHandshakeTrafficSecret(Endpoint::Client, hash));
  EXPECT_EQ(schedule->DeriveApplicationTrafficSecret(other, hash),
            schedule->DeriveApplicationTrafficSecret(Endpoint::Client, hash));
}

// The shared secret and the transcript hash must both reach every secret.
TEST(KeyScheduleTest, SecretsDependOnSharedSecretAndTranscript) {
  const auto suite = Suite(CipherSuite::TLS_AES_256_GCM_SHA384);
  const Bytes hash = Pattern(48, 1);
  const auto a = CreateKeyDerivation(*suite, Pattern(32, 1));
  const auto b = CreateKeyDerivation(*suite, Pattern(32, 2));
  EXPECT_NE(a->DeriveHandshakeTrafficSecret(Endpoint::Client, hash),
            b->DeriveHandshakeTrafficSecret(Endpoint::Client, hash));
  EXPECT_NE(a->DeriveExporterMasterSecret(hash), b->DeriveExporterMasterSecret(hash));
  EXPECT_NE(a->DeriveApplicationTrafficSecret(Endpoint::Server, hash),
            a->DeriveApplicationTrafficSecret(Endpoint::Server, Pattern(48, 2)));
}

TEST(KeyScheduleTest, VerifyDataComparison) {
  const Bytes expected = Pattern(32, 8);
  Bytes lastByte = expected;
  lastByte.back() ^= 0x01;
  Bytes firstByte = expected;
  firstByte.front() ^= 0x80;
  struct Case {
    const char* name;
    Bytes received;
    bool equal;
  };
  const Case cases[] = {
      {"same", expected, true},
      {"last byte differs", lastByte, false},
      {"first byte differs", firstByte, false},
      {"one byte short", Bytes(expected.begin(), expected.end() - 1), false},
      {"one byte long", [&] { Bytes b = expected; b.push_back(0); return b; }(), false},
      {"empty", {}, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(VerifyDataEqual(c.received, expected), c.equal) << c.name;
  }
}

}  // namespace
}  // namespace kslowleveltls::Crypto
