#include "crypto/lowleveltls/byte_codec.h"

#include <utility>

#include "crypto/lowleveltls/error.h"

namespace kslowleveltls::LowLevel::Utils {

ksresult::Result<Bytes> ByteWriter::Take() && {
  const bool failed = m_Failed;
  Bytes bytes = std::move(m_Bytes);
  m_Bytes.clear();
  m_Failed = false;
  if (failed) {
    return MakeError(ErrorCode::InternalError, "length overflow");
  }
  return bytes;
}

}  // namespace kslowleveltls::LowLevel::Utils
