#include "crypto/encrypt/key_fingerprint.h"

#include <gtest/gtest.h>

#include "crypto/encrypt/crypto_exception.h"
#include "crypto/encrypt/tests/rsa_test_support.h"
#include "wire/bcommand.h"

namespace ksencrypt {
namespace {

using namespace rsatest;

TEST(KeyFingerprintTest, IdentifiesTheRSAPublicPart) {
  const auto key = SharedRsaKey(1024);
  const std::string fingerprint = GetKeyFingerprint(*key);
  EXPECT_EQ(fingerprint.size(), 50u);
  EXPECT_EQ(fingerprint.rfind("SHA256:", 0), 0u);
  EXPECT_EQ(fingerprint.find('='), std::string::npos);
  EXPECT_EQ(GetKeyFingerprint(*PublicHalf(*key)), fingerprint);
  EXPECT_NE(GetKeyFingerprint(*SharedRsaKey(2048)), fingerprint);
}

TEST(KeyFingerprintTest, SymmetricKeysHaveTheFingerprintOfNoBytes) {
  ksrandom::RandomSource random;
  // SHA-256 of the empty string, Base64 without padding.
  EXPECT_EQ(GetKeyFingerprint(CryptoKeyAES(false, random)), "SHA256:47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU");
}

class SignableRepresentationTest : public ::testing::Test {
 protected:
  static constexpr std::uint8_t kList = 200;

  void SetList(const Bytes& ids) { command.SetParamBuffer(kList, ids.data(), ids.size()); }

  ksbcommand::BCommand command{12, 34};
};

TEST_F(SignableRepresentationTest, RecordsFollowTheListOrder) {
  command.SetParamBuffer(1, std::string_view("ab"));
  command.SetParamBuffer(3, std::string_view("xyz"));
  command.SetParamEmpty(4);
  const struct {
    const char* name;
    Bytes list;
    Bytes expected;
  } cases[] = {
      {"listed order, not id order", {3, 1}, {3, 3, 0, 0, 0, 'x', 'y', 'z', 1, 2, 0, 0, 0, 'a', 'b'}},
      {"missing and empty parameters", {9, 4}, {9, 0, 0, 0, 0, 4, 0, 0, 0, 0}},
      {"repeats", {1, 1}, {1, 2, 0, 0, 0, 'a', 'b', 1, 2, 0, 0, 0, 'a', 'b'}},
      {"the list itself", {kList}, {kList, 1, 0, 0, 0, kList}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetList(c.list);
    EXPECT_EQ(Vec(CreateSignableRepresentation(command, kList)), c.expected);
  }
}

TEST_F(SignableRepresentationTest, NoListGivesNoBytes) {
  command.SetParamBuffer(1, std::string_view("ab"));
  EXPECT_EQ(ksstd::ByteArrayTupleSize(CreateSignableRepresentation(command, kList)), 0u);
}

// Values longer than the inline size that the record only points at are
// signed like any other.
TEST_F(SignableRepresentationTest, IncludesBorrowedValues) {
  const std::string value = "a value longer than eight bytes";
  command.SetParamRawString(5, value.data(), value.size());
  SetList({5});
  const Bytes out = Vec(CreateSignableRepresentation(command, kList));
  ASSERT_EQ(out.size(), 5 + value.size());
  EXPECT_EQ(std::string(out.begin() + 5, out.end()), value);
}

// A short list that names one large parameter many times would ask for far
// more memory than the command holds: refused before anything is allocated.
TEST_F(SignableRepresentationTest, RefusesAnOversizedRepresentation) {
  const Bytes large(1 << 20, 0x11);
  command.SetParamBuffer(7, large.data(), large.size());
  SetList(Bytes(3000, 7));
  try {
    CreateSignableRepresentation(command, kList);
    ADD_FAILURE() << "no exception";
  } catch (const CryptoException& e) {
    EXPECT_EQ(e.GetErrorCode(), CryptoError::InvalidSize);
    EXPECT_STREQ(e.what(), "signable representation size overflowed");
  }
}

}  // namespace
}  // namespace ksencrypt
