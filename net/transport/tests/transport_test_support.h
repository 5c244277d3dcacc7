#pragma once

// Small byte helpers shared by the transport tests.

#include <initializer_list>
#include <vector>

#include "net/transport/byte_stream_buffer.h"
#include "net/transport/ccommand.h"

namespace ksasiolib::testing {

using Bytes = std::vector<unsigned char>;

inline Bytes Payload(const CCommand& command) {
  Bytes bytes;
  command.ReadBytes(bytes, 0, 0);
  return bytes;
}

inline Bytes Contents(const ByteStreamBuffer& buffer) { return Bytes(buffer.Data(), buffer.Data() + buffer.Size()); }

inline Bytes Concat(std::initializer_list<Bytes> parts) {
  Bytes all;
  for (const auto& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

}  // namespace ksasiolib::testing
