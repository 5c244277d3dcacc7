#include "crypto/lowleveltls/error.h"

#include <array>
#include <optional>
#include <string>
#include <utility>

#include "base/error_category.h"
#include "crypto/lowleveltls/byte_codec.h"

namespace kslowleveltls {

namespace {

struct CodeInfo {
  const char* message;
  std::uint8_t description;
};

// Indexed by code value; the descriptions are those of RFC 8446 section 6.
constexpr std::array<CodeInfo, 18> kCodes{{
    {"Success", 0},
    {"CloseNotify", 0},
    {"UnexpectedMessage", 10},
    {"HandshakeFailure", 40},
    {"BadCertificate", 42},
    {"UnsupportedCertificate", 43},
    {"CertificateRevoked", 44},
    {"CertificateExpired", 45},
    {"IllegalParameter", 47},
    {"UnknownCA", 48},
    {"DecodeError", 50},
    {"DecryptError", 51},
    {"ProtocolVersion", 70},
    {"InternalError", 80},
    {"MissingExtension", 109},
    {"UnsupportedExtension", 110},
    {"CertificateRequired", 116},
    {"NoApplicationProtocol", 120},
}};

constexpr std::uint8_t kWarning = 1;
constexpr std::uint8_t kFatal = 2;
constexpr std::uint8_t kInternalErrorDescription = 80;

bool IsKnown(std::int64_t value) { return value >= 0 && value < static_cast<std::int64_t>(kCodes.size()); }

std::string Message(int value) {
  if (IsKnown(value)) {
    return kCodes[static_cast<std::size_t>(value)].message;
  }
  return std::to_string(value);
}

std::optional<ErrorCode> CodeForDescription(std::uint8_t description) {
  // Description 0 is close_notify; Success is never received as an alert.
  for (std::size_t value = 1; value < kCodes.size(); ++value) {
    if (kCodes[value].description == description) {
      return static_cast<ErrorCode>(value);
    }
  }
  return std::nullopt;
}

}  // namespace

const boost::system::error_category& Category() {
  static const ksstd::FixedErrorCategory category("LowLevelTLS", Message);
  return category;
}

boost::system::error_code make_error_code(ErrorCode code) { return {static_cast<int>(code), Category()}; }

ksresult::Error MakeError(ErrorCode code, std::string text) {
  return ksresult::Error(make_error_code(code), std::move(text));
}

bool HasCode(const ksresult::Error& error, ErrorCode code) { return error.Code() == make_error_code(code); }

std::vector<unsigned char> AlertForError(ErrorCode code) {
  const auto value = static_cast<std::int64_t>(code);
  std::uint8_t level = kFatal;
  std::uint8_t description = kInternalErrorDescription;
  if (IsKnown(value)) {
    description = kCodes[static_cast<std::size_t>(value)].description;
    level = description == 0 ? kWarning : kFatal;
  }
  return {level, description};
}

ksresult::Result<ErrorCode> ErrorForAlert(std::span<const unsigned char> bytes) {
  LowLevel::Utils::ByteReader reader(bytes);
  if (!reader.ReadInteger<1>()) {
    return MakeError(ErrorCode::DecodeError, "level");
  }
  const auto description = reader.ReadInteger<1>();
  if (!description) {
    return MakeError(ErrorCode::DecodeError, "description");
  }
  if (reader.Remaining() != 0) {
    return MakeError(ErrorCode::DecodeError, "remaining data");
  }
  const auto code = CodeForDescription(static_cast<std::uint8_t>(*description));
  if (!code) {
    return MakeError(ErrorCode::DecodeError, "unknown alert description: " + std::to_string(*description));
  }
  return *code;
}

}  // namespace kslowleveltls
