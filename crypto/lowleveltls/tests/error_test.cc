#include "crypto/lowleveltls/error.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

namespace kslowleveltls {
namespace {

using Bytes = std::vector<unsigned char>;

TEST(LowLevelTLSErrorTest, CategoryNamesCodesAndKeepsForeignValuesPrintable) {
  EXPECT_STREQ(Category().name(), "LowLevelTLS");
  EXPECT_EQ(Category().message(9), "UnknownCA");
  EXPECT_EQ(Category().message(18), "18");
  EXPECT_EQ(Category().message(-3), "-3");

  EXPECT_FALSE(ksresult::failed(make_error_code(ErrorCode::Success)));
  EXPECT_TRUE(ksresult::failed(make_error_code(ErrorCode::CloseNotify)));

  // The same value in another category is a different failure.
  const boost::system::error_code foreign(8, boost::system::generic_category());
  EXPECT_NE(foreign, make_error_code(ErrorCode::IllegalParameter));
  EXPECT_EQ(boost::system::error_code(8, Category()), ErrorCode::IllegalParameter);
  EXPECT_FALSE(HasCode(ksresult::Error(foreign, "x"), ErrorCode::IllegalParameter));
  EXPECT_TRUE(HasCode(MakeError(ErrorCode::IllegalParameter, "x"), ErrorCode::IllegalParameter));
}

TEST(LowLevelTLSErrorTest, ContextsAndPrintedForm) {
  ksresult::Error error = MakeError(ErrorCode::BadCertificate, "certificate chain empty");
  for (const char* context : {"receive", "server authentication", "client"}) {
    error = ksresult::Error::WithContext(error, context);
  }
  EXPECT_EQ(error.ToString(),
            "LowLevelTLS::BadCertificate: client: server authentication: receive: certificate chain empty");
  EXPECT_EQ(error.Code(), ErrorCode::BadCertificate);

  std::ostringstream printed;
  printed << MakeError(ErrorCode::DecodeError);
  EXPECT_EQ(printed.str(), "LowLevelTLS::DecodeError");

  // A layer above reports the engine error under its own code, keeping the
  // whole engine text.
  const boost::system::error_code outer(5, boost::system::generic_category());
  const ksresult::Error wrapped(outer, MakeError(ErrorCode::DecryptError, "finished verify data"));
  EXPECT_EQ(wrapped.Code(), outer);
  EXPECT_EQ(wrapped.Message(), "LowLevelTLS::DecryptError: finished verify data");
}

TEST(LowLevelTLSErrorTest, AlertBytesForCodes) {
  struct Case {
    int code;
    Bytes alert;
  };
  const Case cases[] = {
      {0, {1, 0}},    {1, {1, 0}},    {2, {2, 10}},   {9, {2, 48}},   {13, {2, 80}},
      {17, {2, 120}}, {18, {2, 80}},  {-1, {2, 80}},  {1000, {2, 80}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(AlertForError(static_cast<ErrorCode>(c.code)), c.alert) << "code " << c.code;
  }
}

TEST(LowLevelTLSErrorTest, EveryFailureCodeSurvivesTheAlertRoundTrip) {
  for (int value = 1; value <= 17; ++value) {
    const auto code = static_cast<ErrorCode>(value);
    const auto decoded = ErrorForAlert(AlertForError(code));
    ASSERT_TRUE(decoded.HasValue()) << "code " << value << ": " << decoded.GetError();
    EXPECT_EQ(decoded.Value(), code);
  }
}

TEST(LowLevelTLSErrorTest, ReceivedAlerts) {
  struct Case {
    Bytes alert;
    ErrorCode code;
    std::string text;  // empty for a decoded alert
  };
  const Case cases[] = {
      {{2, 40}, ErrorCode::HandshakeFailure, ""},
      {{1, 40}, ErrorCode::HandshakeFailure, ""},  // the level is not looked at
      {{1, 0}, ErrorCode::CloseNotify, ""},
      {{2, 120}, ErrorCode::NoApplicationProtocol, ""},
      {{}, ErrorCode::DecodeError, "level"},
      {{2}, ErrorCode::DecodeError, "description"},
      {{2, 40, 0}, ErrorCode::DecodeError, "remaining data"},
      {{2, 41}, ErrorCode::DecodeError, "unknown alert description: 41"},
      {{2, 255}, ErrorCode::DecodeError, "unknown alert description: 255"},
  };
  for (const Case& c : cases) {
    const auto result = ErrorForAlert(c.alert);
    if (c.text.empty()) {
      ASSERT_TRUE(result.HasValue()) << result.GetError();
      EXPECT_EQ(result.Value(), c.code);
    } else {
      ASSERT_TRUE(result.HasError());
      EXPECT_EQ(result.GetError(), MakeError(c.code, c.text));
    }
  }
}

}  // namespace
}  // namespace kslowleveltls
