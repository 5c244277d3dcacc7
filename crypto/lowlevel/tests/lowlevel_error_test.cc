#include "crypto/lowlevel/lowlevel_error.h"

#include <gtest/gtest.h>

namespace kslowlevelcrypto {
namespace {

TEST(LowLevelCryptoErrorTest, CategoryNameAndMessagesOfEveryCode) {
  const struct {
    int value;
    const char* message;
  } cases[] = {
      {0, "Success"},
      {1, "DataIntegrityError"},
      {2, "EncryptedDataLengthError"},
      {3, "InternalError"},
      {4, "InvalidArgumentError"},
      {5, "InvalidKeyLengthError"},
      {6, "KeyDecodingError"},
      {7, "KeyEncodingError"},
      {8, "KeyValidationError"},
      // Values outside the table print as signed numbers instead of failing.
      {9, "9"},
      {100, "100"},
      {-1, "-1"},
  };
  EXPECT_STREQ(LowLevelCryptoCategory().name(), "LowLevelCrypto");
  for (const auto& c : cases) {
    const auto code = MakeErrorCode(static_cast<LowLevelCryptoError>(c.value));
    EXPECT_EQ(code.value(), c.value);
    EXPECT_EQ(&code.category(), &LowLevelCryptoCategory());
    EXPECT_EQ(code.message(), c.message);
    // Only the zero code counts as success.
    EXPECT_EQ(code.failed(), c.value != 0) << c.value;
  }
}

TEST(LowLevelCryptoErrorTest, CodesCompareEqualOnlyWithinTheCategory) {
  const auto integrity = MakeErrorCode(LowLevelCryptoError::DataIntegrityError);
  EXPECT_EQ(integrity, LowLevelCryptoError::DataIntegrityError);
  EXPECT_NE(integrity, boost::system::error_code(1, boost::system::generic_category()));
  EXPECT_NE(integrity, boost::system::error_code(1, boost::system::system_category()));
  EXPECT_NE(integrity, LowLevelCryptoError::InternalError);
}

TEST(LowLevelCryptoErrorTest, ErrorCarriesCodeAndMessage) {
  const auto error = MakeError(LowLevelCryptoError::InvalidArgumentError, "invalid nonce size: 11");
  EXPECT_EQ(error.Code(), LowLevelCryptoError::InvalidArgumentError);
  EXPECT_EQ(error.Message(), "invalid nonce size: 11");
  EXPECT_EQ(MakeError(LowLevelCryptoError::InvalidKeyLengthError).Message(), "");
}

}  // namespace
}  // namespace kslowlevelcrypto
