#pragma once

// Byte-array tuples in tests: their bytes as a vector to compare, and tuples
// written as hex literals.

#include "base/byte_array.h"
#include "base/testing/hex.h"

#include <string>
#include <vector>

namespace ksstd::testing {

inline std::vector<unsigned char> ToBytes(const ksstd::ByteArrayTuple& tuple) {
  const unsigned char* data = ksstd::ByteArrayTupleData(tuple);
  return data ? std::vector<unsigned char>(data, data + ksstd::ByteArrayTupleSize(tuple))
              : std::vector<unsigned char>();
}

inline ksstd::ByteArrayTuple HexTuple(const std::string& hex) {
  const std::vector<unsigned char> bytes = FromHex(hex);
  return ksstd::ByteArrayTupleFromBuffer(bytes.data(), bytes.size());
}

}  // namespace ksstd::testing
