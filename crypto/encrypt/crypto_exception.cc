#include "crypto/encrypt/crypto_exception.h"

#include "base/error_category.h"

namespace ksencrypt {
namespace {

std::string Message(int code) {
  switch (code) {
    case Unknown: return "Unknown error in Crypto";
    case KeyNotFound: return "Key not found";
    case InvalidCipherText: return "Invalid cipher text";
    case InvalidKey: return "Invalid key";
    case DataKeyUsedForImportExport: return "Data key used for import/export";
    case WrappingKeyUsed: return "Wrapping key used";
    case InternalError: return "Internal error in Crypto";
    case InvalidOperation: return "Invalid operation in Crypto";
    case InvalidSize: return "Invalid size in Crypto";
    case UnknownKey: return "Unknown key";
    case NotAMasterKey: return "Not a Master key";
    case VerificationError: return "Verification error";
    case EmptyPassword: return "Empty password";
    case SignError: return "Sign error";
    case FormatError: return "Format error";
    case EntropyError: return "Entropy error";
    default: return "unknown error " + std::to_string(code);
  }
}

const ksstd::FixedErrorCategory& Category() {
  static const ksstd::FixedErrorCategory category("Crypto", Message);
  return category;
}

}  // namespace

boost::system::error_code MakeErrorCode(int code) { return boost::system::error_code(code, Category()); }

}  // namespace ksencrypt
