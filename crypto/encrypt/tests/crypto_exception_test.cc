#include "crypto/encrypt/crypto_exception.h"

#include <gtest/gtest.h>

namespace ksencrypt {
namespace {

TEST(CryptoErrorCategoryTest, MessagesAndUnknownCodes) {
  const struct {
    int code;
    const char* text;
  } cases[] = {
      {0, "Unknown error in Crypto"},
      {2, "Invalid cipher text"},
      {4, "Data key used for import/export"},
      {10, "Not a Master key"},
      {15, "Entropy error"},
      {16, "unknown error 16"},
      {InvalidCipherMode, "unknown error 17"},
      {19, "unknown error 19"},
      {-5, "unknown error -5"},
  };
  for (const auto& c : cases) {
    const boost::system::error_code error = MakeErrorCode(c.code);
    EXPECT_STREQ(error.category().name(), "Crypto");
    EXPECT_EQ(error.message(), c.text) << c.code;
    EXPECT_EQ(error.value(), c.code);
    EXPECT_EQ(static_cast<bool>(error), c.code != 0) << c.code;
  }
  EXPECT_EQ(&MakeErrorCode(3).category(), &MakeErrorCode(11).category());
}

TEST(CryptoExceptionTest, CaughtThroughEveryBaseWithItsMessageAndCode) {
  try {
    throw CryptoException("CreateCipher: Unknown KeyType", InvalidCipherMode);
  } catch (const ksstd::CException& caught) {
    EXPECT_STREQ(caught.what(), "CreateCipher: Unknown KeyType");
    EXPECT_EQ(caught.GetCode(), 5);
    const auto* crypto = dynamic_cast<const CryptoException*>(&caught);
    ASSERT_NE(crypto, nullptr);
    EXPECT_EQ(crypto->GetErrorCode(), InvalidCipherMode);
    EXPECT_EQ(MakeErrorCode(crypto->GetErrorCode()).message(), "unknown error 17");
  }

  try {
    throw EncryptionError("plain failure");
  } catch (const ksstd::CException& caught) {
    EXPECT_STREQ(caught.what(), "plain failure");
    EXPECT_EQ(dynamic_cast<const CryptoException*>(&caught), nullptr);
  }

  EXPECT_THROW(throw CryptoException("x", 11), EncryptionError);
  EXPECT_EQ(CryptoException("x", 11).GetErrorCode(), VerificationError);
}

}  // namespace
}  // namespace ksencrypt
