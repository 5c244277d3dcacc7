#pragma once

// Small pieces the message codecs share; not for use outside the engine's
// message sources.

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "base/result.h"
#include "crypto/lowleveltls/byte_codec.h"
#include "crypto/lowleveltls/error.h"
#include "crypto/lowleveltls/handshake_codec.h"

namespace kslowleveltls::LowLevel::internal {

inline ksresult::Error DecodeFailure(const char* field) { return MakeError(ErrorCode::DecodeError, field); }

// Every structure is exactly its bytes: anything after the last field is a
// decode error of its own.
inline ksresult::OptionalError FinishDecode(const Utils::ByteReader& reader) {
  if (reader.Remaining() != 0) {
    return DecodeFailure("remaining data");
  }
  return {};
}

inline ByteView TextBytes(const std::string& text) {
  return ByteView(reinterpret_cast<const unsigned char*>(text.data()), text.size());
}

// A list of 2-byte codes behind an N-byte byte count.
template <std::size_t N, typename E>
void WriteCodeList(Utils::ByteWriter& writer, const std::vector<E>& values) {
  writer.WriteLengthPrefixed<N>([&values](Utils::ByteWriter& block) {
    for (E value : values) {
      block.WriteInteger<2>(static_cast<std::uint16_t>(value));
    }
  });
}

// The whole of `bytes` as such a list: DecodeError "values" when the list is
// malformed, "remaining data" when bytes follow it.
template <std::size_t N, typename E>
ksresult::Result<std::vector<E>> ReadCodeList(ByteView bytes) {
  Utils::ByteReader reader(bytes);
  auto values = reader.ReadLengthPrefixedEnums<N, E>();
  if (!values) {
    return DecodeFailure("values");
  }
  if (auto error = FinishDecode(reader)) {
    return error.error();
  }
  return std::move(*values);
}

// Appends one extension whose data an encoder produced, or hands back the
// encoder's error.
inline ksresult::OptionalError AddExtension(Extensions& extensions, ExtensionType type, ksresult::Result<Bytes> data) {
  if (data.HasError()) {
    return std::move(data).TakeError();
  }
  extensions.push_back(Extension{type, std::move(data).Value()});
  return {};
}

}  // namespace kslowleveltls::LowLevel::internal
