#include "crypto/x509/x509_error.h"

#include <gtest/gtest.h>

#include "crypto/lowlevel/lowlevel_error.h"

namespace kslowlevelx509 {
namespace {

TEST(X509ErrorCategoryTest, NamesEveryCodeAsTheTlsEngineExpects) {
  const struct {
    ErrorCode code;
    int value;
    const char* text;
  } kCases[] = {
      {ErrorCode::Success, 0, "Success"},
      {ErrorCode::CertificateEncodingError, 1, "CertificateEncodingError"},
      {ErrorCode::DistinguishedNameDecodingError, 2, "DistinguishedNameDecodingError"},
      {ErrorCode::ASN1DecodingError, 3, "ASN1DecodingError"},
      {ErrorCode::ImproperCertificateUsageError, 4, "ImproperCertificateUsageError"},
      {ErrorCode::CertificateVerificationError, 5, "CertificateVerificationError"},
      {ErrorCode::NotSuportedVersionError, 6, "NotSuportedVersionError"},
      {ErrorCode::ValidityError, 7, "ValidityError"},
      {ErrorCode::EmptyCertificateChainError, 8, "EmptyCertificateChainError"},
      {ErrorCode::RootCertificateError, 9, "RootCertificateError"},
      {ErrorCode::CertificateRevoked, 10, "CertificateRevoked"},
      {ErrorCode::CRLUpdateRequired, 11, "CRLUpdateRequired"},
      {ErrorCode::CRLInvalid, 12, "CRLInvalid"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    const boost::system::error_code code = MakeErrorCode(c.code);
    EXPECT_EQ(code.value(), c.value);
    EXPECT_EQ(&code.category(), &GetErrorCategory());
    EXPECT_EQ(code.message(), c.text);
    EXPECT_EQ(code.failed(), c.value != 0);
  }
  EXPECT_STREQ(GetErrorCategory().name(), "LowLevelX509");
}

TEST(X509ErrorCategoryTest, ValuesOutsideTheTableAreUnknown) {
  EXPECT_EQ(GetErrorCategory().message(13), "unknown error 13");
  EXPECT_EQ(GetErrorCategory().message(-1), "unknown error -1");
}

TEST(X509ErrorCategoryTest, EqualOnlyWithinItsOwnCategory) {
  EXPECT_NE(MakeErrorCode(ErrorCode::ASN1DecodingError),
            kslowlevelcrypto::MakeErrorCode(kslowlevelcrypto::LowLevelCryptoError::InternalError));
  EXPECT_NE(MakeErrorCode(ErrorCode::ASN1DecodingError),
            boost::system::error_code(3, boost::system::generic_category()));
  // The enumerators convert implicitly, so callers can compare directly.
  EXPECT_EQ(MakeErrorCode(ErrorCode::ValidityError), ErrorCode::ValidityError);
}

TEST(X509ErrorCategoryTest, ErrorValueCarriesCodeAndText) {
  const ksresult::Error error = X509Error(ErrorCode::ASN1DecodingError, "empty key usage");
  EXPECT_EQ(error.Code(), ErrorCode::ASN1DecodingError);
  EXPECT_EQ(error.Message(), "empty key usage");
  EXPECT_EQ(error.ToString(), "LowLevelX509::ASN1DecodingError: empty key usage");
}

}  // namespace
}  // namespace kslowlevelx509
