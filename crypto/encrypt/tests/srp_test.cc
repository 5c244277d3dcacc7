#include "crypto/encrypt/srp.h"

#include <cryptopp/integer.h>
#include <cryptopp/osrng.h>
#include <cryptopp/sha.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/testing/tuple_bytes.h"
#include "crypto/encrypt/crypto_exception.h"
#include "base/testing/hex.h"
#include "base/testing/run_tool.h"

namespace ksencrypt {
namespace {

using CryptoPP::Integer;
using ksstd::testing::Hex;

using ksstd::testing::HexTuple;

using ksstd::testing::HexOf;

TByteArrayPtrTuple Encode(const Integer& value) {
  std::vector<unsigned char> bytes(value.MinEncodedSize());
  value.Encode(bytes.data(), bytes.size());
  return ksstd::ByteArrayTupleFromVector(bytes);
}

Integer Decode(const TByteArrayPtrTuple& bytes) {
  return Integer(ksstd::ByteArrayTupleData(bytes), ksstd::ByteArrayTupleSize(bytes));
}

std::vector<unsigned char> Sha512(const std::vector<TByteArrayPtrTuple>& parts) {
  CryptoPP::SHA512 sha;
  for (const auto& part : parts) sha.Update(ksstd::ByteArrayTupleData(part), ksstd::ByteArrayTupleSize(part));
  std::vector<unsigned char> digest(sha.DigestSize());
  sha.Final(digest.data());
  return digest;
}

// Values computed independently (Python's hashlib and pow) from the definition:
// x = first 20 bytes of SHA-512(s || SHA-512(UTF-8(I ":" P))), v = 2^x mod N.
TEST(SrpVerifierTest, KnownAnswers) {
  const struct {
    const char* salt;
    std::wstring identity;
    std::wstring password;
    const char* verifier;
  } cases[] = {
      {"0102030405060708", L"alice", L"password123",
       "314250541E3FA16A934DBD17D572C9E2C66DCA63E030D1E5E41F941CE74882DBA28B062B42E34B29343C8DD7B734DAC1AB09B66A"
       "E8DEDA386D8063273709E7FD59F185776F308659EEFCFA8AE853813C6290EE898825E46817A17EBB3F70703F1794C61CFCB9AC32"
       "97D17EEA1D67A438BC0018594368C7122504583798E3CABF524769EE837759CA2A41A26A870F6314610781627995E9FCDB29A309"
       "F515CA6CFD07FD231F8B6B1D6296A38CAEAA7852F47A55336F32A2F1433D55A231F837A474066B2733B562CD9CABACCDC2E0BEEA"
       "DA68EF61FDAF20655837C6C83B9370D9D55F59EB21E0C5F9F2CF950ABDBD65DE1A8DD36E4B451A71B22E6D794977B4DA"},
      // Non-ASCII text goes in as UTF-8; a one-byte salt is allowed.
      {"A5", L"4711", L"p\u00e4ssw\u00f6rd\u20ac",
       "602DC817B3613CE933B39526C394A890D68A6BE2729DA629CBD0F83DB5FDE304640822077C9FAA49E08E5EB47BF562D49E35CE3B"
       "614ACB5625F97EB3644E1572271584008C59617BEFE7F5887F21A85A6D7CD427B3BB70AF8BBE86139BC225FEFE29E74E3DF8B6F2"
       "37EA9E899CB94037657C2E483F84AC33CFE0B5A12E5B2888276CB7D942B95D9570B7B793DC53DF8517C3B1A0097F7254AC0DCC0E"
       "03ADCFFFFF509856E04A4E8B33C84F361BF7460789B10B05DBE50E463AE551AD65BA722E3478C3034147CC665F6BEC09CE4FC6A2"
       "58020302393BF4E300795258D2EC4E3022CA8B5EB5B92C7909298D7E716FDD4F640BE23FEAB348948B8F88F0A178E435"},
      {"00FF00FF00FF00FF", L"", L"x",
       "49304631543CB6ED95AFF7F55A7DDEAA1D784A8274B36459DC85FC4E34F63EEC0319B2751FC0CAFDB90832AE0037094B7E68A6F6"
       "62EA5CC441222CA05E124CD9CCDF6A3B880F18CE714D9AD0330545CEDDF9F9259C9CB539526E0070FE19763CCD24DC89B3860C69"
       "7DD9F4F5F66FBDFC96A8B0C09A6F11220352140A52E6BDAC4A6B1D6DC8DABD4DE1AAF54A8718332500C4C1A6B60F5DD574830C86"
       "BF09407464076C727772AC65FDADB3DCD73EF884F7F32618C80A2951E2F18424EF34909AF0940AF06325FD5BFD38EF7B7ED07911"
       "3B273C0FE38AB40FB1E5552E3FECC1D4C47E6188F1B9D820CCB38DD498A45687BD427DC3D26EFE6936A0ED4496FFDD02"},
      // A verifier whose leading byte is zero comes out one byte shorter.
      {"0102030405060708", L"user82", L"pw",
       "792B9131345530885351817A56655D1E824BD30E5C472363F4E0D1DDC446EBFA0E486CDE60A6E7F1498DE073CCABF2C9F389C525"
       "BCF57445B7DA82AD722AE3B7AC3F8673AC5BECDD93DD8E2071A6EA409B8CE96C1958C270910564C37FB1C5169EDC199116F40931"
       "482605A5D2CDE5D69AE79E58D14F6B1987C11A5B839AD82788C5A28BAACBDBC5F2C74692BB2CE71D88B1BCFE42CB6A49095CD59B"
       "E28AE50661180FBA7640069B42D3FD0061F0EA0ABE2E57ABEAC9505E1F022D45956D38657A9CBCF5FDD58E68551C36730AC22F60"
       "4C46709F32CD26D7884423FE581FAF16329AB2736486DFAE931AF44B026064677880AB8EFB40A85671B5D5810FFE74"},
  };
  for (const auto& c : cases) {
    const TByteArrayPtrTuple verifier = SRP::CreatePasswordVerifier(HexTuple(c.salt), c.identity, c.password);
    EXPECT_EQ(HexOf(verifier), c.verifier) << c.salt;
  }
  // Text that is not valid Unicode goes in as empty, each part on its own.
  const TByteArrayPtrTuple salt = HexTuple("0102030405060708");
  EXPECT_EQ(HexOf(SRP::CreatePasswordVerifier(salt, std::wstring(1, wchar_t(0xD800)), L"pw")),
            HexOf(SRP::CreatePasswordVerifier(salt, L"", L"pw")));
  EXPECT_EQ(SRP::CreatePasswordValue(salt, L"id", L"p" + std::wstring(1, wchar_t(0x110000))),
            SRP::CreatePasswordValue(salt, L"id", L""));
  // One character of the identity matters.
  EXPECT_NE(HexOf(SRP::CreatePasswordVerifier(HexTuple("0102030405060708"), L"alicf", L"password123")),
            cases[0].verifier);
}

TEST(SrpVerifierTest, RefusesEmptySaltAndPassword) {
  const struct {
    std::string salt;
    std::wstring password;
    CryptoError code;
    const char* message;
  } cases[] = {
      {"", L"pw", InvalidSize, "SRP::CreatePasswordValue: invalid salt size"},
      {"01", L"", EmptyPassword, "SRP::CreatePasswordVerifier: SRP with empty password"},
  };
  for (const auto& c : cases) {
    try {
      SRP::CreatePasswordVerifier(HexTuple(c.salt), L"id", c.password);
      ADD_FAILURE() << c.message;
    } catch (const CryptoException& e) {
      EXPECT_EQ(e.GetErrorCode(), c.code);
      EXPECT_STREQ(e.what(), c.message);
    }
  }
  EXPECT_THROW(SRP::CreatePasswordValue(TByteArrayPtrTuple(0, nullptr), L"id", L"pw"), CryptoException);
}

// The partner's side of the exchange, written from the protocol rather than
// from the server code: A = g^a, u = first 4 bytes of SHA-512(B),
// S = (B - g^x)^(a + u x), K0 = SHA-512(S).
struct Client {
  Client(const TByteArrayPtrTuple& salt, const std::wstring& identity, const std::wstring& password)
      : x(SRP::CreatePasswordValue(salt, identity, password)) {
    CryptoPP::AutoSeededRandomPool rng;
    a.Randomize(rng, Integer::One(), SRP::GroupPrime() - 1);
    A = Encode(a_exp_b_mod_c(SRP::GroupGenerator(), a, SRP::GroupPrime()));
  }

  std::vector<unsigned char> K0(const TByteArrayPtrTuple& serverValue) const {
    const Integer& N = SRP::GroupPrime();
    const std::vector<unsigned char> digest = Sha512({serverValue});
    const Integer u(digest.data(), 4);
    const Integer gx = a_exp_b_mod_c(SRP::GroupGenerator(), x, N);
    const Integer base = (Decode(serverValue) + N - gx) % N;
    const Integer s = a_exp_b_mod_c(base, a + u * x, N);
    return Sha512({Encode(s)});
  }

  Integer x;
  Integer a;
  TByteArrayPtrTuple A;
};

using ksstd::testing::TupleOf;

TEST(SrpExchangeTest, ClientAndServerAgreeOnKeyAndLabels) {
  const TByteArrayPtrTuple salt = HexTuple("0102030405060708");
  const TByteArrayPtrTuple verifier = SRP::CreatePasswordVerifier(salt, L"device", L"s3cret");
  Client client(salt, L"device", L"s3cret");

  TByteArrayPtrTuple serverValue;
  TByteArrayPtrTuple sessionKey;
  SRP::LabelMap labels{{TupleOf("session"), {}}, {TupleOf("auth"), {}}};
  ksrandom::RandomSource source;
  ASSERT_TRUE(SRP::CreateChallengeAndSecret(client.A, verifier, serverValue, sessionKey, labels, source));

  const Integer B = Decode(serverValue);
  EXPECT_LT(B, SRP::GroupPrime());
  EXPECT_NE(ksstd::ByteArrayTupleData(serverValue)[0], 0);  // minimal length

  const std::vector<unsigned char> k0 = client.K0(serverValue);
  const TByteArrayPtrTuple k0Tuple = ksstd::ByteArrayTupleFromVector(k0);
  const std::vector<unsigned char> k = Sha512({k0Tuple});
  ASSERT_EQ(ksstd::ByteArrayTupleSize(sessionKey), 32u);
  EXPECT_EQ(HexOf(sessionKey), Hex(k.data(), 32));
  for (const auto& [label, value] : labels) {
    const std::vector<unsigned char> expected = Sha512({k0Tuple, label});
    EXPECT_EQ(HexOf(value), Hex(expected.data(), expected.size()));
  }

  // A wrong password on the client side gives another key.
  Client wrong(salt, L"device", L"s3creT");
  TByteArrayPtrTuple otherValue;
  TByteArrayPtrTuple otherKey;
  ASSERT_TRUE(SRP::CreateChallengeAndSecret(wrong.A, verifier, otherValue, otherKey));
  const std::vector<unsigned char> wrongK = Sha512({ksstd::ByteArrayTupleFromVector(wrong.K0(otherValue))});
  EXPECT_NE(HexOf(otherKey), Hex(wrongK.data(), 32));
}

TEST(SrpExchangeTest, ClientValueMatterOnlyModuloN) {
  const TByteArrayPtrTuple verifier = SRP::CreatePasswordVerifier(HexTuple("01"), L"i", L"p");
  const Integer& N = SRP::GroupPrime();
  const struct {
    const char* name;
    TByteArrayPtrTuple value;
    bool accepted;
  } cases[] = {
      {"empty", TByteArrayPtrTuple(0, nullptr), false},
      {"zero", HexTuple("00"), false},
      {"N", Encode(N), false},
      {"2N", Encode(N * 2), false},
      {"N + 1", Encode(N + 1), true},
      {"1", HexTuple("01"), true},
  };
  for (const auto& c : cases) {
    TByteArrayPtrTuple serverValue = HexTuple("AA");
    TByteArrayPtrTuple sessionKey = HexTuple("BB");
    SRP::LabelMap labels{{TupleOf("l"), HexTuple("CC")}};
    ksrandom::RandomSource source;
    EXPECT_EQ(SRP::CreateChallengeAndSecret(c.value, verifier, serverValue, sessionKey, labels, source), c.accepted)
        << c.name;
    if (!c.accepted) {
      EXPECT_EQ(HexOf(serverValue), "AA") << c.name;
      EXPECT_EQ(HexOf(sessionKey), "BB") << c.name;
      EXPECT_EQ(HexOf(labels.begin()->second), "CC") << c.name;
    } else {
      EXPECT_EQ(ksstd::ByteArrayTupleSize(sessionKey), 32u) << c.name;
      EXPECT_EQ(ksstd::ByteArrayTupleSize(labels.begin()->second), 64u) << c.name;
    }
  }
}

// A source that replays the same bytes: the server secret must come from it.
class ReplaySource : public ksrandom::IRandomSource {
  class Generator : public ksrandom::IRandomNumberGenerator {
   public:
    void GenerateBlock(unsigned char* output, std::uint64_t size) override {
      for (std::uint64_t i = 0; i < size; ++i) output[i] = static_cast<unsigned char>(i * 37 + 11);
    }
  };

 public:
  std::unique_ptr<ksrandom::IRandomNumberGenerator> CreateRandomNumberGenerator() override {
    return std::make_unique<Generator>();
  }
};

TEST(SrpExchangeTest, ServerSecretComesFromTheGivenSource) {
  const TByteArrayPtrTuple verifier = SRP::CreatePasswordVerifier(HexTuple("01"), L"i", L"p");
  const TByteArrayPtrTuple clientValue = HexTuple("1234");
  ReplaySource replay;
  TByteArrayPtrTuple first, firstKey, second, secondKey;
  SRP::LabelMap none;
  ASSERT_TRUE(SRP::CreateChallengeAndSecret(clientValue, verifier, first, firstKey, none, replay));
  ASSERT_TRUE(SRP::CreateChallengeAndSecret(clientValue, verifier, second, secondKey, none, replay));
  EXPECT_EQ(HexOf(first), HexOf(second));
  EXPECT_EQ(HexOf(firstKey), HexOf(secondKey));

  TByteArrayPtrTuple fresh, freshKey;
  ASSERT_TRUE(SRP::CreateChallengeAndSecret(clientValue, verifier, fresh, freshKey));
  EXPECT_NE(HexOf(first), HexOf(fresh));
}

TEST(SrpExchangeTest, EmptyLabelIsRefusedBeforeAnythingIsWritten) {
  const TByteArrayPtrTuple verifier = SRP::CreatePasswordVerifier(HexTuple("01"), L"i", L"p");
  TByteArrayPtrTuple serverValue = HexTuple("AA");
  TByteArrayPtrTuple sessionKey = HexTuple("BB");
  SRP::LabelMap labels{{TByteArrayPtrTuple(0, nullptr), {}}, {TupleOf("ok"), HexTuple("CC")}};
  ksrandom::RandomSource source;
  try {
    SRP::CreateChallengeAndSecret(HexTuple("05"), verifier, serverValue, sessionKey, labels, source);
    ADD_FAILURE() << "an empty label was accepted";
  } catch (const CryptoException& e) {
    EXPECT_EQ(e.GetErrorCode(), InvalidSize);
  }
  EXPECT_EQ(HexOf(serverValue), "AA");
  EXPECT_EQ(HexOf(sessionKey), "BB");
  EXPECT_EQ(HexOf(labels.rbegin()->second), "CC");
}

}  // namespace
}  // namespace ksencrypt
